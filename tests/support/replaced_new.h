// The global operator new and delete of a test program that watches its
// allocations (replaced_new.cpp, linked into it): every form allocates with
// malloc or aligned_alloc and frees with free, and every new first tells
// kv_test::note_new its size, which the program defines once.
#pragma once

#include <cstddef>

namespace kv_test {

void note_new(std::size_t size);

}  // namespace kv_test
