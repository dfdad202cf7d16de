// The BIOS modules carried in the executable. Empty until the built-in BIOS
// module is linked in; its descriptor is then the one entry here.
#include "runtime/core/psx_bios_registry.h"

extern "C" {
const PsxBiosBackend* const psx_bios_builtin_registry[] = {nullptr};
const uint32_t psx_bios_builtin_registry_count = 0;
}
