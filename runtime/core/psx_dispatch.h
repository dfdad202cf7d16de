/* Dispatch: turns a guest address into the translated function that runs it
 * and keeps the continuation chain going until it ends. */
#ifndef PSX_DISPATCH_H
#define PSX_DISPATCH_H

#include "runtime/core/psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the game module ---------------------------------------------------- */
void psx_game_module_register(const PsxGameModule* module);
const PsxGameModule* psx_game_module(void);
/* The row for exactly this address (all 32 bits), or null. */
const GameDispatchRow* psx_game_lookup(uint32_t addr);
int psx_game_is_function_entry(uint32_t addr);

/* ---- running guest code -------------------------------------------------- */
/* Runs guest code from addr until the chain ends (pc 0). */
void psx_dispatch(CPUState* ctx, uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
