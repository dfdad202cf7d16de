// BIOS shortcuts. Minimal form: neither tier exists yet, so the hook stays
// empty whatever is asked.
#include "runtime/core/psx_bios_hle.h"

extern "C" {
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

int psx_bios_hle_configure(int, int)
{
    g_psx_bios_hle_hook = nullptr;
    return 0;
}
}
