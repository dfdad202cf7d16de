// Counts the allocations a test binary makes: linking alloc_counter.cpp and
// replaced_new.cpp replaces the global operator new, which counts every call
// and otherwise allocates as usual. A test takes the count before and after the code it
// watches, with nothing of its own allocating in between.
#pragma once

#include <cstdint>

namespace kv_test {

uint64_t allocations();

}  // namespace kv_test
