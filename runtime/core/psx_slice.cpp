// Precise slices: off unless configured (minimal form: see the header).
#include "runtime/core/psx_slice.h"

#include "runtime/core/psx_translated.h"

extern "C" {
int32_t g_precise_mode = 0;
int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int32_t) { return 0; }

uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_want = 0;
}
