/* A small overlay library in the translated-code form, answering as its
 * build says:
 *
 *   FIX_ABI        the ABI tag overlay_abi answers (default: the runtime's)
 *   FIX_PAIR       overlay_pair_id is exported and answers this id
 *   FIX_NO_INIT    overlay_init is not exported
 *   FIX_NO_FLUSH   overlay_flush_cycles is not exported
 *   FIX_WRONG_FUNC func_80020004 is exported in place of func_80020000
 *
 * Its functions: func_80020000 (v0 = a0 + 1, v1 = the pc it was entered
 * with: its resume point) and func_80030000 (v0 = a0 * 2), each returning
 * to ra. fixture_inits and fixture_table tell what its
 * initialisation saw; fixture_flushes counts the cycle flushes. */
#include "overlay/overlay_abi.h"

#ifndef FIX_ABI
#define FIX_ABI OVERLAY_ABI_TAG
#endif

#define EXPORT __attribute__((visibility("default")))

static const OverlayCallbacks* s_table;
static int s_inits, s_flushes;

EXPORT uint32_t overlay_abi(void) { return FIX_ABI; }
#ifdef FIX_PAIR
EXPORT uint64_t overlay_pair_id(void) { return FIX_PAIR; }
#endif
#ifndef FIX_NO_INIT
EXPORT void overlay_init(const OverlayCallbacks* table)
{
    s_table = table;
    s_inits++;
}
#endif
#ifndef FIX_NO_FLUSH
EXPORT void overlay_flush_cycles(void) { s_flushes++; }
#endif

EXPORT int fixture_inits(void) { return s_inits; }
EXPORT const OverlayCallbacks* fixture_table(void) { return s_table; }
EXPORT int fixture_flushes(void) { return s_flushes; }

#ifdef FIX_WRONG_FUNC
EXPORT void func_80020004(CPUState* ctx)
#else
EXPORT void func_80020000(CPUState* ctx)
#endif
{
    ctx->gpr[2] = ctx->gpr[4] + 1u;
    ctx->gpr[3] = ctx->pc;
    ctx->pc = ctx->gpr[31];
}

EXPORT void func_80030000(CPUState* ctx)
{
    ctx->gpr[2] = ctx->gpr[4] * 2u;
    ctx->pc = ctx->gpr[31];
}
