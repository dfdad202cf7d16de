// The count of alloc_counter.h, kept by the operator new of replaced_new.cpp.
#include "tests/support/alloc_counter.h"

#include <atomic>

#include "tests/support/replaced_new.h"

namespace {
std::atomic<uint64_t> s_allocations{0};
}

uint64_t kv_test::allocations() { return s_allocations.load(std::memory_order_relaxed); }

void kv_test::note_new(std::size_t) { s_allocations.fetch_add(1, std::memory_order_relaxed); }
