// The BIOS modules carried in the executable: our own BIOS, translated at
// build time from bios/openbios.bin.
#include "runtime/core/psx_bios_registry.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;

const PsxBiosBackend* const psx_bios_builtin_registry[] = {&OpenBIOS_psx_bios_backend};
const uint32_t psx_bios_builtin_registry_count = 1;
}
