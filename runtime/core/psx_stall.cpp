// Multiply/divide and GTE stall timing: ready cycles in the CPU context, the
// two latency tables, and the waits charged when a result is read too early.
#include "runtime/core/psx_stall.h"


extern "C" {

const uint8_t PSX_MULT_TAB24[32] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,  // magnitude >= 0x100000
    10, 10, 10, 10, 10, 10, 10, 10, 10,              // >= 0x800
    7,                                               // < 0x800 (bit 10 forced)
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,           // unreachable
};

const uint8_t PSX_GTE_LAT_M1[64] = {
    /* 0x00 */ 14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    /* 0x10 */ 7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    /* 0x20 */ 29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    /* 0x30 */ 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
};

}  // extern "C"

// Latencies follow the guest cycle scale; the fraction carries between calls
// so that a long run of operations loses no cycles.
static uint32_t scale_latency(uint32_t latency)
{
    if (g_psx_gcs_recip_q16 == 0x10000u)
        return latency;
    uint64_t t = (uint64_t)latency * g_psx_gcs_recip_q16 + (g_psx_gcs_frac & 0xFFFFu);
    g_psx_gcs_frac = (uint32_t)(t & 0xFFFFu);
    return (uint32_t)(t >> 16);
}

static void charge_wait(uint64_t wait)
{
    while (wait > 0xFFFFFFFFull) {
        psx_advance_cycles(0xFFFFFFFFu);
        wait -= 0xFFFFFFFFull;
    }
    if (wait != 0)
        psx_advance_cycles((uint32_t)wait);
}

static __attribute__((noinline)) uint64_t gte_set_slow(CPUState* ctx, uint32_t latency);
static __attribute__((noinline)) void gte_stall_slow(CPUState* ctx);
static __attribute__((noinline)) void gte_read_slow(CPUState* ctx, uint32_t reg);

static uint32_t mult_latency(uint32_t magnitude)
{
    return PSX_MULT_TAB24[__builtin_clz(magnitude | 0x400u)];
}

extern "C" {

uint32_t psx_mult_latency_s(uint32_t rs)
{
    int32_t x = (int32_t)rs;
    return mult_latency((uint32_t)(x ^ (x >> 31)));
}

uint32_t psx_mult_latency_u(uint32_t rs)
{
    return mult_latency(rs);
}

void psx_muldiv_set(CPUState* ctx, uint32_t latency)
{
    psx_cyc_batch_flush();
    ctx->muldiv_ready = psx_cycle_count + scale_latency(latency);
}

void psx_muldiv_stall(CPUState* ctx)
{
    psx_cyc_batch_flush();
    uint64_t now = psx_cycle_count;
    uint64_t ready = ctx->muldiv_ready;
    if (ready <= now)
        return;
    if (ready == now + 1) {
        // A single cycle left is hidden by the move itself.
        ctx->muldiv_ready = now;
        return;
    }
    uint32_t wait = (uint32_t)(ready - now);
    // The stall also runs down the overlap of a pending load.
    uint8_t* cd = &ctx->load_countdown[ctx->stall_index];
    *cd = *cd > wait ? (uint8_t)(*cd - wait) : 0;
    psx_advance_cycles(wait);
}

uint32_t psx_gte_cmd_latency(uint32_t cmd)
{
    return PSX_GTE_LAT_M1[cmd & 0x3Fu];
}

uint64_t psx_gte_set(CPUState* ctx, uint32_t latency)
{
    if (PSX_CYC_LIKELY(psx_gte_set_quiet(ctx, latency)))
        return ctx->gte_ready;
    return gte_set_slow(ctx, latency);
}

}  // extern "C"

// The general form: the batch's flush, the wait and the scale one by one,
// each with its deadline test.
static uint64_t gte_set_slow(CPUState* ctx, uint32_t latency)
{
    psx_cyc_batch_flush();
    uint64_t now = psx_cycle_count;
    const uint64_t ready = ctx->gte_ready;
    if (ready > now) {
        // A command issued while the last one runs: one charge covers the
        // wait unless it is longer than a charge can be.
        if (__builtin_expect(ready - now <= 0xFFFFFFFFull, 1))
            psx_advance_cycles((uint32_t)(ready - now));
        else
            charge_wait(ready - now);
        now = psx_cycle_count;
    }
    ctx->gte_ready = now + scale_latency(latency);
    return ctx->gte_ready;
}

// The general forms of the moves' waits: the flush, then the wait charged.
static void gte_stall_slow(CPUState* ctx)
{
    psx_cyc_batch_flush();
    if (ctx->gte_ready > psx_cycle_count)
        charge_wait(ctx->gte_ready - psx_cycle_count);
}

static void gte_read_slow(CPUState* ctx, uint32_t reg)
{
    psx_cyc_batch_flush();
    if (ctx->gte_ready > psx_cycle_count) {
        uint64_t wait = ctx->gte_ready - psx_cycle_count;
        ctx->inflight_latency = (uint32_t)wait;
        charge_wait(wait);
    } else {
        ctx->inflight_latency = 0;
    }
    ctx->inflight_target = (uint8_t)reg;
}

extern "C" {

// A move's wait while charges are batched (inside translated code or the
// interpreter's stretches; no slow mode, accumulator, device service or
// scale): when neither the clock with the batch nor the end of the wait has
// reached the next device deadline, the flush would only move the batch
// into the clock and the wait only add to it, so the wait joins the batch.
// 1 when it did (the wait in *wait), 0 for the general form.
static inline __attribute__((always_inline)) int gte_wait_batched(const CPUState* ctx, uint32_t* wait)
{
    if (!psx_cyc_charge_is_batched())
        return 0;
    const uint64_t clock = psx_cycle_count;
    const uint64_t now = clock + g_psx_cyc_batch;
    const uint64_t ready = ctx->gte_ready;
    if (ready <= now) {
        *wait = 0;
        return now < psx_next_service_cycle;
    }
    if (ready >= psx_next_service_cycle || ready - clock > 0xFFFFFFFFull)
        return 0;
    g_psx_cyc_batch = (uint32_t)(ready - clock);
    *wait = (uint32_t)(ready - now);
    return 1;
}

void psx_gte_stall(CPUState* ctx)
{
    uint32_t wait;
    if (PSX_CYC_LIKELY(gte_wait_batched(ctx, &wait)))
        return;
    gte_stall_slow(ctx);
}

void psx_gte_read(CPUState* ctx, uint32_t reg)
{
    uint32_t wait;
    if (PSX_CYC_LIKELY(gte_wait_batched(ctx, &wait))) {
        ctx->inflight_latency = wait;
        ctx->inflight_target = (uint8_t)reg;
        return;
    }
    gte_read_slow(ctx, reg);
}

}  // extern "C"
