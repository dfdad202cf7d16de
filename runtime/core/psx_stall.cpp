// Multiply/divide and GTE stall timing. Minimal form: results are ready at once.
#include "runtime/core/psx_translated.h"

extern "C" {
uint32_t psx_mult_latency_s(uint32_t) { return 13; }
uint32_t psx_mult_latency_u(uint32_t) { return 13; }
void psx_muldiv_set(CPUState* ctx, uint32_t latency) { ctx->muldiv_ready = psx_cycle_count + latency; }
void psx_muldiv_stall(CPUState*) {}
void psx_gte_stall(CPUState*) {}
void psx_gte_read(CPUState*, uint32_t) {}
}
