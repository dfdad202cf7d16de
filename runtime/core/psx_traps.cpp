// CPU traps and the unknown-address stop. Minimal form.
#include "runtime/core/psx_translated.h"

extern "C" {
int psx_syscall(CPUState*, uint32_t) { return 0; }
void psx_break(CPUState* ctx, uint32_t, uint32_t) { ctx->pc = 0; }
void psx_arith_overflow(CPUState* ctx) { ctx->pc = 0; }
void psx_unaligned_access(CPUState* ctx, uint32_t, uint32_t) { ctx->pc = 0; }
void psx_unknown_dispatch(CPUState* ctx, uint32_t, uint32_t) { ctx->pc = 0; }
}
