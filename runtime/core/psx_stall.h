/* Multiply/divide and GTE stall timing.
 *
 * The R3000A's multiplier/divider and the GTE run beside the CPU: starting
 * one records the cycle its result is ready (muldiv_ready, gte_ready in the
 * CPU context), and only an instruction that needs the result waits for the
 * rest. Translated code, the interpreter and native overlay code call these
 * at every MULT/DIV, MFHI/MFLO, COP2 command, register move and LWC2/SWC2.
 *
 * C, so that tcc-compiled translated code can include it.
 */
#ifndef PSX_STALL_H
#define PSX_STALL_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_cyc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- latency tables (console timings) ----------------------------------- */

/* Multiply latency by the count of leading zeros of (magnitude | 0x400):
 * magnitudes below 0x800 take 7 cycles, below 0x100000 10, the rest 14. */
extern const uint8_t PSX_MULT_TAB24[32];
/* GTE command latency by function code (low 6 bits of the command). */
extern const uint8_t PSX_GTE_LAT_M1[64];

/* DIV and DIVU take this long whatever the operands. */
#define PSX_DIV_LATENCY 37u

/* ---- multiply/divide ------------------------------------------------------ */

/* Latency of MULT (signed rs) and MULTU (unsigned rs). */
uint32_t psx_mult_latency_s(uint32_t rs);
uint32_t psx_mult_latency_u(uint32_t rs);
/* A multiply or divide starts; an unfinished earlier one is not waited for. */
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
/* Before MFHI/MFLO: charges what is left of the running operation. */
void psx_muldiv_stall(CPUState* ctx);

/* ---- GTE ------------------------------------------------------------------ */

uint32_t psx_gte_cmd_latency(uint32_t cmd);
/* A command starts: waits for the previous one, then marks the GTE busy for
 * latency (scaled) cycles; returns the new ready cycle. */
uint64_t psx_gte_set(CPUState* ctx, uint32_t latency);
/* psx_gte_set's usual case inline: no slow mode, accumulator, device
 * service or cycle scale, and no device due by the time the command starts.
 * Then the batch's flush and the wait would only add to the clock, so the
 * clock is set to the start at once. 0 when the general form must run. */
PSX_CYC_INLINE int psx_gte_set_quiet(CPUState* ctx, uint32_t latency)
{
    const uint32_t b = g_psx_cyc_batch;
    const uint64_t now = psx_cycle_count + b;
    const uint64_t ready = ctx->gte_ready;
    const uint64_t start = ready > now ? ready : now;
    if (PSX_CYC_UNLIKELY(!psx_modes_charge_quiet() || start >= psx_next_service_cycle))
        return 0;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }
    psx_cycle_count = start;
    ctx->gte_ready = start + latency;
    return 1;
}
/* Before MTC2, CTC2, LWC2, SWC2: waits until the GTE is idle. */
void psx_gte_stall(CPUState* ctx);
/* Before MFC2/CFC2 into general register reg: the wait becomes the in-flight
 * latency of reg, retired by the next instruction step. */
void psx_gte_read(CPUState* ctx, uint32_t reg);

#ifdef __cplusplus
}
#endif

#endif
