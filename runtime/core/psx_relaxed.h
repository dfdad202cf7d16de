// Reads of the runtime's counters from another thread (the freeze
// watchdog, the crash report): a relaxed atomic load of a word the
// emulation thread writes with plain stores, so that a value is never torn
// and the compiler keeps the read. C++ only.
#pragma once

#include <atomic>

template <typename T>
inline T psx_relaxed_load(const T& v)
{
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
