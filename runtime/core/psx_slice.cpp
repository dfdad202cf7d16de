// Precise slices: off unless configured.
#include "runtime/core/psx_translated.h"

extern "C" {
int g_psx_precise_slice = 0;
int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int32_t) { return 0; }
}
