/* Load timing.
 *
 * Guest loads cost what their region charges: main RAM four wait states, I/O
 * registers their device's, the scratchpad nothing. The R3000A overlaps a
 * load's latency with the following independent instructions; the CPU
 * context's load-delay scoreboard models that overlap. Translated code times
 * its main-RAM word, half-word and byte loads inline (psx_cyc.h) and comes
 * here for every other load; the interpreter uses the same functions, so
 * every path charges a load alike.
 *
 * Switches, read from the environment once: PSX_LOAD_DELAY (on; "0..." off),
 * PSX_MMIO_WAIT (on; "0..." gives I/O registers no wait states) and
 * PSX_POLL_PROOF (a cycle count added to every main-RAM load; 0 = off).
 *
 * C, so that tcc-compiled translated code can include it.
 */
#ifndef PSX_LOAD_TIMING_H
#define PSX_LOAD_TIMING_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_cyc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- switches ------------------------------------------------------------- */

/* g_psx_load_delay (psx_cyc.h's modes): -1 unread, 0 off, 1 on. */
int psx_load_delay_enabled(void);

/* ---- timed loads (addr virtual; dest 0-31; srcmask bit r per source) ----- */

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
/* The aligned word at addr, timed as a load of only the bytes an LWL or LWR
 * keeps (lanes): a narrow bus makes only the accesses those need. */
uint32_t psx_cyc_load_lanes(CPUState* ctx, uint32_t addr, uint32_t lanes, uint32_t dest, uint32_t srcmask);
/* (LB and LBU are psx_cyc.h's psx_cyc_load_byte, its slower path
 * psx_cyc_load_byte_slow.) */
/* LWC2: always timed, with base latency 1 and no issue step of its own. */
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);
/* The timing of a word load that the caller performs itself. */
void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);

/* ---- the two steps of a load's timing ------------------------------------- */

/* Issue cycle, source countdowns, retire of the previous load, then readmem
 * with base latency 2. Does nothing with the load-delay model off. */
void psx_cyc_load_timing(CPUState* ctx, uint32_t addr, uint32_t size, uint32_t dest, uint32_t srcmask);
/* Region wait states for phys, the charge, and the new in-flight load. */
void psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest);

#ifdef __cplusplus
}
#endif

#endif
