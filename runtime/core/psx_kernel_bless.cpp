// Kernel copy check. Minimal form: the comparison with the ROM comes with the
// check itself; until then only its switch is honoured.
#include "runtime/core/psx_kernel_bless.h"

#include <cstdlib>

extern "C" {
static int s_kbless_enabled = -1;

int psx_kernel_bless_dispatchable(uint32_t)
{
    if (s_kbless_enabled < 0) {
        const char* v = std::getenv("PSX_KERNEL_BLESS");
        s_kbless_enabled = !(v && v[0] == '0');
    }
    return s_kbless_enabled;
}
}
