/* Dispatch: turns a guest address into the translated function that runs it
 * and keeps the continuation chain going until it ends.
 *
 * Two tables serve it. The active BIOS module carries its own dispatcher
 * (psx_dispatch_impl over the module's sorted table, psx_translated.h); the
 * game module's directly indexed table is served by the second dispatcher
 * only, because game text may be overwritten at run time and is checked
 * against its image before native code runs. psx_dispatch and
 * psx_dispatch_call are the only ways host code enters guest code.
 *
 * Emulation thread only; plain globals, no locks.
 */
#ifndef PSX_DISPATCH_H
#define PSX_DISPATCH_H

#include "runtime/core/psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants of the console's BIOS ABI --------------------------------- */

/* The A0, B0 and C0 call vectors: the BIOS places a three- or four-word
 * jump there, which the dispatcher performs itself. */
#define PSX_VECTOR_A0 0xA0u
#define PSX_VECTOR_B0 0xB0u
#define PSX_VECTOR_C0 0xC0u
/* EPC used when no valid resume PC exists at exception entry. */
#define PSX_EXC_RETURN_SENTINEL 0x80000048u

/* ---- state ------------------------------------------------------------------ */

extern int32_t  g_psx_dispatch_depth;  /* BIOS dispatcher frames on the host stack */
extern int32_t  g_psx_call_bail;       /* a dispatch call ended away from its return point */
extern uint64_t g_psx_bail_first;      /* bails raised */
extern uint64_t g_psx_bail_resolved;   /* bails that reached their return point */
extern uint64_t g_psx_bail_flattened;  /* bails absorbed by the outermost dispatcher */
extern uint64_t g_dispatch_static_hits;
/* The last address at which the dispatcher entered translated code (a BIOS
 * table row or a game row); translated code keeps no mark of its own blocks,
 * which would cost a store in every one. */
extern uint32_t g_psx_last_block;

/* The depth at which a game function may enter another directly (see
 * psx_dispatch.cpp); recomputed by the refresh, which whatever changes the
 * BIOS back end, its hooks or the fast form calls. */
void psx_dispatch_direct_refresh(void);

/* ---- running guest code -------------------------------------------------- */

/* Runs guest code from addr until the chain ends, through the active BIOS
 * back end; with none active (a bare guest program), through the second
 * dispatcher. */
void psx_dispatch(CPUState* ctx, uint32_t addr);
/* Runs guest code from addr until control returns to return_addr at the
 * stack pointer it had on entry. */
void psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t return_addr);

/* ---- the game module ---------------------------------------------------- */

void psx_game_module_register(const PsxGameModule* module);
const PsxGameModule* psx_game_module(void);
/* The row for exactly this address (all 32 bits), or null. */
const GameDispatchRow* psx_game_lookup(uint32_t addr);
int psx_game_is_function_entry(uint32_t addr);
/* 1 when the physical address, rounded down to 512 bytes, lies in the game
 * module's translated text. */
int psx_game_address_in_text(uint32_t addr);
/* 1 when addr is a row whose code ranges still match the text image; the
 * _full form uses the second dispatcher's range test. */
int psx_game_text_native_ok_full(uint32_t addr);
/* Runs the game module at addr if its text is intact: 1 when it ran, 0 when
 * the caller must interpret. */
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
