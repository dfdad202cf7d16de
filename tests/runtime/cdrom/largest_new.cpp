// The test program's global operator new, which notes the largest request.
// In a file of its own, so that no caller sees new and free inlined together.
#include <cstdlib>
#include <new>

#include "resident_test_util.h"

size_t g_largest_new = 0;

void* operator new(size_t n)
{
    if (n > g_largest_new)
        g_largest_new = n;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
