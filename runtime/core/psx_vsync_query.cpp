// VSync-query shortcut. Minimal form: unconfigured, it answers 0.
#include "runtime/core/psx_vsync_query.h"

extern "C" {
int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }
int psx_vsync_query_hle_claims(uint32_t) { return 0; }
}
