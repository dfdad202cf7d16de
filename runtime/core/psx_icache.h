/* Instruction-cache model.
 *
 * The R3000A fetches through a 4 KiB direct-mapped instruction cache with
 * 16-byte lines; KSEG1 code is never cached. Translated code fetches nothing,
 * so only the timing is modelled: one tag word per cached instruction word,
 * and a refill charge whenever code is about to run a word the cache does not
 * hold. Stores made while the cache is isolated write tags, which is how the
 * guest invalidates it. PSX_ICACHE=0 switches the model off.
 *
 * C, so that tcc-compiled translated code can include it.
 */
#ifndef PSX_ICACHE_H
#define PSX_ICACHE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the tag array (savestate section 16, render-pass checkpoints) ------ */

/* 1024 tag words indexed by address bits 2-11; a valid word holds the full
 * address of the instruction it caches, an invalid one has bit 0 or 1 set.
 * Stored format: 4096 bytes, little-endian, in index order; cannot change. */
#define PSX_ICACHE_WORDS 1024u
#define PSX_ICACHE_SECTION_SIZE 4096u
extern uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];

/* -1 undecided, 0 off, 1 on. */
extern int g_psx_icache_active;

/* ---- init and reset ------------------------------------------------------- */

/* Decides the model from PSX_ICACHE and invalidates every tag word. */
void psx_icache_reset(void);
/* The decided PSX_ICACHE switch. */
int psx_icache_enabled(void);

/* ---- fetches -------------------------------------------------------------- */

/* Before an instruction runs at pc (block heads, each new 16-byte line). */
void psx_icache_fetch(CPUState* ctx, uint32_t pc);
/* The same, for native overlay code. */
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc);
/* The whole fetch, hit test included; the interpreter calls it on a miss. */
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);

/* ---- guest cache maintenance ---------------------------------------------- */

/* A CPU store with the cache isolated (SR bit 16); cache_ctrl is the value of
 * the cache control register at 0xFFFE0130. */
void psx_icache_isc_store(uint32_t cache_ctrl, uint32_t addr, uint32_t value);

/* ---- savestate section 16 ------------------------------------------------- */

/* Writes the tags (exactly PSX_ICACHE_SECTION_SIZE bytes); returns the size. */
uint32_t psx_icache_save_tags(uint8_t out[PSX_ICACHE_SECTION_SIZE]);
/* 0 on success; -1 when size is wrong (the tags are then unchanged). */
int psx_icache_load_tags(const uint8_t* data, uint32_t size);

/* ---- lockstep shadow ------------------------------------------------------ */

/* Record begin keeps the tags as they are; replay begin runs the replay on
 * that copy and keeps the live tags aside; replay end and abort put the live
 * tags back. The begin calls answer 0 when the shadow is busy. */
int psx_icache_shadow_record_begin(void);
int psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

#ifdef __cplusplus
}
#endif

#endif
