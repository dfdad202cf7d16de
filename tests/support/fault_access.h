// Accesses that fault on purpose, for the tests of the crash handlers. The
// undefined-behaviour sanitizer checks every access for a null pointer and
// would stop the program itself; these are left unchecked, so that the
// access is made and the handler under test meets its signal. The address
// goes through a volatile, so that the compiler never sees a null and turns
// the access into a trap of its own.
#pragma once

#include <cstdint>

namespace kv_test {

__attribute__((noinline, no_sanitize("null"))) inline int fault_read(uintptr_t address)
{
    volatile uintptr_t a = address;
    return *reinterpret_cast<volatile int*>(a);
}

__attribute__((noinline, no_sanitize("null"))) inline void fault_write(uintptr_t address)
{
    volatile uintptr_t a = address;
    *reinterpret_cast<volatile int*>(a) = 1;
}

}  // namespace kv_test
