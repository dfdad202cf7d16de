// The largest request of resident_test_util.h, kept by the operator new of
// replaced_new.cpp.
#include "resident_test_util.h"
#include "tests/support/replaced_new.h"

size_t g_largest_new = 0;

void kv_test::note_new(std::size_t n)
{
    if (n > g_largest_new)
        g_largest_new = n;
}
