/* Inline cycle helpers.
 *
 * Every guest instruction costs at least one cycle, so charging one must be a
 * handful of host instructions. These helpers are defined here, once, and
 * compiled into every translated source file as file-local functions (tcc and
 * gcc alike); the runtime, the dispatcher's trampoline emulation and the
 * interpreter use the same copies. Charges collect in a 32-bit batch that
 * reaches the 64-bit clock only at block ends (inside translated code) or at
 * a small bound (outside it), where device deadlines are tested.
 *
 * C, so that tcc-compiled translated code can include it.
 */
#ifndef PSX_CYC_H
#define PSX_CYC_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- modes: whether the fast paths may run ---------------------------
 * Every switch the fast paths of translated code test is a field of one
 * aligned block, so that "every mode quiet" is a few wide compares of its
 * words against a constant pattern instead of a chain of a dozen loads. The
 * old names stay lvalues of the fields (the defines below), so every reader
 * and writer is unchanged. The fields are grouped so that each helper's
 * conditions fill whole 8-byte words: the flush's (words 0 and 1), a
 * batched charge's (words 0 to 2), a RAM load's (words 3 and 4). The
 * switches hold the values their comments give; the quiet value of a word
 * is 0 but for the three below. */
typedef struct PsxModes {
    uint32_t* local_acc;               /* optional external accumulator, null when none */
    int       event_step_conservative; /* slow mode: commits go through psx_advance_cycles_slow */
    int32_t   ls_replay_active;        /* lockstep replay */
    uint32_t  gcs_recip_q16;           /* guest cycle scale, Q16 factor, 0x10000 = scale 1 */
    int       in_device_service;       /* the devices are being serviced */
    int32_t   ls_mode;                 /* lockstep verification */
    int       ds_recording;            /* data-shard recording */
    int       load_delay;              /* load-delay model: -1 unread, 0 off, 1 on */
    int       bus_recovering;          /* an I/O read's bus recovery may be running */
    int       fast_form;               /* translated code's fast form: 1 on (default), 0 the exact form */
    int       pgxp_active;             /* precision geometry recording */
    int       precise_slice;           /* precise slices on */
    int32_t   poll_proof;              /* cycles added to a main-RAM load: -1 unread, 0 none */
    int32_t   spare[2];                /* always 0 */
}
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((aligned(64)))
#endif
PsxModes;

extern PsxModes g_psx_modes;

#define g_psx_cyc_local_acc       (g_psx_modes.local_acc)
#define g_event_step_conservative (g_psx_modes.event_step_conservative)
#define g_ls_replay_active        (g_psx_modes.ls_replay_active)
#define psx_in_device_service     (g_psx_modes.in_device_service)
#define g_psx_gcs_recip_q16       (g_psx_modes.gcs_recip_q16)
#define g_ls_mode                 (g_psx_modes.ls_mode)
#define g_ds_recording            (g_psx_modes.ds_recording)
#define g_psx_bus_recovering      (g_psx_modes.bus_recovering)
#define g_psx_load_delay          (g_psx_modes.load_delay)
#define g_psx_fast_form           (g_psx_modes.fast_form)
#define g_pgxp_active             (g_psx_modes.pgxp_active)
#define g_psx_precise_slice       (g_psx_modes.precise_slice)
#define g_psx_poll_proof          (g_psx_modes.poll_proof)

/* The quiet values of the words that are not 0, each small enough for an
 * instruction's immediate: word 2, scale 1 and no device service; word 4,
 * the load-delay model on and no bus recovery; word 5, the fast form on
 * and no precision geometry. */
#define PSX_MODES_W2_QUIET ((uint64_t)0x10000u)
#define PSX_MODES_W4_QUIET ((uint64_t)1u)
#define PSX_MODES_W5_QUIET ((uint64_t)1u)

/* ---- state of the batch (owned here) --------------------------------- */
extern uint32_t  g_psx_cyc_batch;       /* charged, not yet in psx_cycle_count */
extern uint32_t  g_psx_cyc_batch_limit; /* outside translated code: commit bound */
extern int32_t   g_psx_cyc_bb_defer;    /* depth of translated functions in progress */

/* ---- clock and deadlines (cycle accounting) --------------------------- */
extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle; /* 0 = service at the next charge */
void psx_devices_service_to_now(void);
void psx_advance_cycles_slow(uint32_t n);

/* ---- guest cycle scale (the factor is g_psx_gcs_recip_q16) ------------ */
extern uint32_t g_psx_gcs_frac;         /* low 16 bits carry the remainder */

/* ---- load timing and RAM ---------------------------------------------- */
int             psx_load_delay_enabled(void);
extern uint8_t* g_psx_ram;
extern uint32_t g_psx_ram_mask;
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);
uint32_t psx_cyc_load_lanes(CPUState* ctx, uint32_t addr, uint32_t lanes, uint32_t dest, uint32_t srcmask);
uint8_t  psx_cyc_load_byte_slow(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask);

#if defined(__GNUC__) && !defined(__TINYC__)
#define PSX_CYC_INLINE static inline __attribute__((always_inline, unused))
#define PSX_CYC_COLD static __attribute__((noinline, unused))
#define PSX_CYC_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_CYC_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define PSX_CYC_INLINE static inline
#define PSX_CYC_COLD static
#define PSX_CYC_LIKELY(x) (x)
#define PSX_CYC_UNLIKELY(x) (x)
#endif

/* Word k (0 to 7) of the modes. */
#if defined(__TINYC__)
#define psx_modes_word(k) (((const uint64_t*)&g_psx_modes)[k])
#else
PSX_CYC_INLINE uint64_t psx_modes_word(uint32_t k)
{
    uint64_t w;
    __builtin_memcpy(&w, (const char*)&g_psx_modes + 8u * k, 8);
    return w;
}
#endif

/* No accumulator and no slow mode: a flush only commits the batch. */
PSX_CYC_INLINE int psx_modes_flush_quiet(void)
{
    return (psx_modes_word(0) | psx_modes_word(1)) == 0;
}

/* That, no device service and scale 1: inside translated code (or the
 * interpreter's stretches) a charge only adds to the batch. */
PSX_CYC_INLINE int psx_modes_charge_quiet(void)
{
    return (psx_modes_word(0) | psx_modes_word(1) | (psx_modes_word(2) ^ PSX_MODES_W2_QUIET)) == 0;
}

/* No lockstep, no data-shard recording, no bus recovery, the load-delay
 * model on and no cycles added to main-RAM loads (the poll-proof count, the
 * high half of word 6): a load from main RAM is read and timed inline. */
PSX_CYC_INLINE int psx_modes_load_quiet(void)
{
    return (psx_modes_word(3) | (psx_modes_word(4) ^ PSX_MODES_W4_QUIET) | (psx_modes_word(6) >> 32)) == 0;
}

/* 1 when every mode the fast paths of translated code need holds: charges
 * batched (scale 1, no slow mode, no device service, no accumulator), the
 * RAM loads' fast path (no lockstep, no data-shard recording, no bus
 * recovery, the load-delay model on), the fast form on, precision geometry
 * off and precise slices off. Inside a translated function's body the depth
 * is positive by construction (the prologue counts the function in, and
 * only the escapes that abandon its frame set the depth back), so there,
 * while this holds, a charge only adds to the batch. The block is compared
 * whole with its quiet pattern: a switch at a value other than those its
 * field lists reads as not quiet. */
#if defined(__GNUC__) && !defined(__TINYC__)
PSX_CYC_INLINE int psx_tc_modes_quiet(void)
{
    typedef uint64_t v2 __attribute__((vector_size(16), may_alias));
    const v2* m = (const v2*)(const void*)&g_psx_modes;
    const v2 q1 = {PSX_MODES_W2_QUIET, 0}, q2 = {PSX_MODES_W4_QUIET, PSX_MODES_W5_QUIET};
    v2 x = m[0] | m[3] | (m[1] ^ q1) | (m[2] ^ q2);
    return (x[0] | x[1]) == 0;
}
#else
PSX_CYC_INLINE int psx_tc_modes_quiet(void)
{
    return (psx_modes_word(0) | psx_modes_word(1) | (psx_modes_word(2) ^ PSX_MODES_W2_QUIET) | psx_modes_word(3) |
            (psx_modes_word(4) ^ PSX_MODES_W4_QUIET) | (psx_modes_word(5) ^ PSX_MODES_W5_QUIET) | psx_modes_word(6) |
            psx_modes_word(7)) == 0;
}
#endif

/* Deadline due: the clock has reached it (no deadline set, 0, always has). */
PSX_CYC_INLINE int psx_cyc_deadline_due(void)
{
    return psx_cycle_count >= psx_next_service_cycle;
}

PSX_CYC_INLINE void psx_cyc_service_if_due(void)
{
    if (PSX_CYC_UNLIKELY(psx_cyc_deadline_due()) && !psx_in_device_service)
        psx_devices_service_to_now();
}

/* Commit k cycles to the clock (slow modes hand them over instead). */
PSX_CYC_INLINE void psx_cyc_commit(uint32_t k)
{
    if (psx_modes_word(1) != 0) { /* slow mode or lockstep replay */
        psx_advance_cycles_slow(k);
        return;
    }
    psx_cycle_count += k;
    psx_cyc_service_if_due();
}

/* Add n unscaled cycles, folding any batch first. */
PSX_CYC_INLINE void psx_advance_cycles(uint32_t n)
{
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if ((uint32_t)(b + n) < b) {
            /* The fold alone ignores slow mode; n is committed as it was. */
            psx_cycle_count += b;
            psx_cyc_service_if_due();
        } else {
            n = b + n;
        }
    }
    psx_cyc_commit(n);
}

/* Charge n cycles scaled by the guest cycle scale, unbatched. */
PSX_CYC_INLINE void psx_cpu_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != 0x10000u) {
        uint64_t t = (uint64_t)n * g_psx_gcs_recip_q16 + (g_psx_gcs_frac & 0xFFFFu);
        g_psx_gcs_frac = (uint32_t)(t & 0xFFFFu);
        n = (uint32_t)(t >> 16);
        if (n == 0)
            return;
    }
    psx_advance_cycles(n);
}

/* Commit the local accumulator (detached meanwhile) and the batch. */
PSX_CYC_COLD void psx_cyc_batch_flush_cold(void)
{
    uint32_t* acc = g_psx_cyc_local_acc;
    uint32_t b;
    if (acc && *acc != 0) {
        uint32_t v = *acc;
        *acc = 0;
        g_psx_cyc_local_acc = 0;
        psx_advance_cycles(v);
        g_psx_cyc_local_acc = acc;
    }
    b = g_psx_cyc_batch;
    if (b == 0)
        return;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_cyc_commit(b);
}

/* The same, its common case inline: no accumulator and no slow mode. */
PSX_CYC_INLINE void psx_cyc_batch_flush(void)
{
    uint32_t b;
    if (PSX_CYC_UNLIKELY(!psx_modes_flush_quiet())) {
        psx_cyc_batch_flush_cold();
        return;
    }
    b = g_psx_cyc_batch;
    if (b == 0)
        return;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_cycle_count += b;
    psx_cyc_service_if_due();
}

/* Out of line: the rarely taken paths of a charge. */
PSX_CYC_COLD void psx_cyc_charge_cold(uint32_t n)
{
    uint32_t* acc;
    uint32_t b, s;

    if (g_psx_gcs_recip_q16 != 0x10000u) {
        psx_cpu_charge(n);
        return;
    }
    if (g_event_step_conservative || g_ls_replay_active) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    acc = g_psx_cyc_local_acc;
    if (acc) {
        uint32_t v = *acc;
        s = v + n;
        if (s >= v && s <= 0x0FFFFFFFu) {
            *acc = s;
            return;
        }
        *acc = 0;
        g_psx_cyc_local_acc = 0;
        if (v != 0)
            psx_advance_cycles(v);
        g_psx_cyc_local_acc = acc;
        *acc = n;
        return;
    }
    b = g_psx_cyc_batch;
    s = b + n;
    if (s < b) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycle_count += b;
        psx_cyc_service_if_due();
        psx_cyc_commit(n);
        return;
    }
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = s;
        return;
    }
    if (b != 0) {
        if (s < g_psx_cyc_batch_limit) {
            g_psx_cyc_batch = s;
            return;
        }
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cyc_commit(s);
        return;
    }
    {
        uint32_t limit = 1;
        if (psx_next_service_cycle > psx_cycle_count) {
            uint64_t d = psx_next_service_cycle - psx_cycle_count;
            limit = d < 64 ? (uint32_t)d : 64;
        }
        g_psx_cyc_batch_limit = limit;
        if (n < limit) {
            g_psx_cyc_batch = n;
            return;
        }
        psx_cyc_commit(n);
    }
}

/* Charge n cycles, batched: the charge of every instruction step. The test
 * below is the common case inside translated code: scale 1, no slow mode,
 * no device service, no accumulator, depth positive, no 32-bit overflow. */
PSX_CYC_INLINE void psx_cyc_charge(uint32_t n)
{
    uint32_t s = g_psx_cyc_batch + n;
    if (PSX_CYC_LIKELY(g_psx_cyc_bb_defer > 0 && psx_modes_charge_quiet() && s >= n)) {
        g_psx_cyc_batch = s;
        return;
    }
    psx_cyc_charge_cold(n);
}

/* A charge known to be batched (psx_cyc_charge_is_batched holds): it only
 * adds, short of an overflow. */
PSX_CYC_INLINE void psx_cyc_charge_batched(uint32_t k)
{
    uint32_t s = g_psx_cyc_batch + k;
    if (PSX_CYC_LIKELY(s >= k))
        g_psx_cyc_batch = s;
    else
        psx_cyc_charge_cold(k);
}

/* Zeroes the countdowns of the registers in mask (r0's never). */
PSX_CYC_INLINE void psx_cyc_clear_countdowns(uint8_t* cd, uint32_t mask)
{
    mask &= ~1u;
    while (mask) {
#if defined(__GNUC__) && !defined(__TINYC__)
        uint32_t r = (uint32_t)__builtin_ctz(mask);
#else
        /* No builtin here (tcc): the lowest set bit's index by multiplying
         * it with a de Bruijn sequence. */
        static const uint8_t k_low_bit[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20, 15, 25, 17, 4,  8,
                                              31, 27, 13, 23, 21, 19, 16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
        uint32_t r = k_low_bit[((mask & (0u - mask)) * 0x077CB531u) >> 27];
#endif
        cd[r] = 0;
        mask &= mask - 1;
    }
}

/* Issue cycle and source countdowns: steps 1 and 2 of an instruction step. */
PSX_CYC_INLINE void psx_cyc_issue(CPUState* ctx, uint32_t mask)
{
    uint8_t* cd = ctx->load_countdown;
    uint32_t i = ctx->stall_index;
    if (cd[i] != 0)
        cd[i]--;
    else
        psx_cyc_charge(1);
    psx_cyc_clear_countdowns(cd, mask);
}

/* The step of one instruction: issue cycle, source countdowns, retire. */
PSX_CYC_INLINE void psx_cyc_step(CPUState* ctx, uint32_t mask)
{
    uint32_t t;
    psx_cyc_issue(ctx, mask);
    t = ctx->inflight_target;
    ctx->load_countdown[t] = (uint8_t)ctx->inflight_latency;
    ctx->last_retired = (uint8_t)t;
    ctx->stall_index = (uint8_t)(ctx->stall_index | (t & 31u));
    ctx->inflight_target = PSX_LOAD_NONE;
}

/* Whether a charge now only adds to the batch: inside translated code (or
 * the interpreter's stretches), scale 1, no slow mode, no device service, no
 * accumulator. While it holds, charges may be summed and made as one. */
PSX_CYC_INLINE int psx_cyc_charge_is_batched(void)
{
    return g_psx_cyc_bb_defer > 0 && psx_modes_charge_quiet();
}

/* The scoreboard side of n (> 0) steps of instructions that neither load nor
 * read the clock, their masks in order; returns the cycles they charge. Only
 * the first can retire a load; the others then only count down or charge.
 * Exactly n psx_cyc_step calls while charges are batched. */
PSX_CYC_INLINE uint32_t psx_cyc_steps_cycles(CPUState* ctx, const uint32_t* masks, uint32_t n)
{
    uint8_t* cd = ctx->load_countdown;
    uint32_t i, s, c, t, k, z = 0;
    /* The first step, its charge counted. */
    s = ctx->stall_index;
    k = cd[s] == 0;
    if (!k)
        cd[s]--;
    psx_cyc_clear_countdowns(cd, masks[0]);
    t = ctx->inflight_target;
    cd[t] = (uint8_t)ctx->inflight_latency;
    ctx->last_retired = (uint8_t)t;
    s |= t & 31u;
    ctx->stall_index = (uint8_t)s;
    ctx->inflight_target = PSX_LOAD_NONE;
    if (n == 1)
        return k;
    /* The overlap at the stall index pays for the first of the later steps
     * until it runs out or one of them uses its register; the rest charge. */
    c = cd[s];
    for (i = 1; i < n && c != 0; i++) {
        c--;
        if (((masks[i] & ~1u) >> s) & 1u)
            c = 0;
    }
    k += n - i;
    /* The later steps end the countdowns of the registers they use; only
     * countdowns still running besides the stall index's need the walk. */
    {
        uint64_t w[4];
        __builtin_memcpy(w, cd, sizeof w);
        if (s < 32u)
            w[s >> 3] &= ~((uint64_t)0xFFu << (8u * (s & 7u)));
        if (w[0] | w[1] | w[2] | w[3]) {
            for (i = 1; i < n; i++)
                z |= masks[i];
            psx_cyc_clear_countdowns(cd, z);
        }
    }
    cd[s] = (uint8_t)c;
    /* What each of the later steps' retire of nothing writes. */
    cd[PSX_LOAD_NONE] = (uint8_t)ctx->inflight_latency;
    ctx->last_retired = PSX_LOAD_NONE;
    return k;
}

/* n steps of instructions that neither load nor read the clock: exactly what
 * n psx_cyc_step calls do, their cycles charged as one sum while charges are
 * batched. The interpreter runs straight stretches of decoded code through
 * it. */
PSX_CYC_INLINE void psx_cyc_steps(CPUState* ctx, const uint32_t* masks, uint32_t n)
{
    uint32_t i, k;
    if (n == 0)
        return;
    if (!psx_cyc_charge_is_batched()) {
        for (i = 0; i < n; i++)
            psx_cyc_step(ctx, masks[i]);
        return;
    }
    k = psx_cyc_steps_cycles(ctx, masks, n);
    if (k != 0)
        psx_cyc_charge(k);
}

/* Exit sequence of a translated function. */
PSX_CYC_INLINE void psx_cyc_bb_defer_cleanup(void)
{
    int32_t d = g_psx_cyc_bb_defer;
    if (d > 0) {
        d--;
        g_psx_cyc_bb_defer = d;
    }
    if (d == 0)
        psx_cyc_batch_flush();
}

/* Main RAM's wait states on a read. A console's load from RAM holds the
 * pipeline about five cycles even when nothing waits for its value. */
#define PSX_CYC_RAM_READ_WAIT 4u
/* A main-RAM load's latency: a load's base latency of 2 and the wait. */
#define PSX_CYC_RAM_LOAD_LATENCY (2u + PSX_CYC_RAM_READ_WAIT)

/* Timing of a main-RAM load with the load-delay model on: the step with the
 * same-target retire rule, then the load's own latency. While charges are
 * batched the issue cycle and the latency are one addition to the batch;
 * otherwise each is its own charge, as two steps would make them. */
PSX_CYC_INLINE void psx_cyc_load_timing_as(CPUState* ctx, uint32_t dest, uint32_t srcmask, int batched)
{
    uint8_t* cd = ctx->load_countdown;
    uint32_t i = ctx->stall_index, t, d, x, k = 0;
    if (cd[i] != 0)
        cd[i]--;
    else if (batched)
        k = 1;
    else
        psx_cyc_charge(1);
    psx_cyc_clear_countdowns(cd, srcmask);
    t = ctx->inflight_target;
    d = (t == dest) ? 0 : t;
    cd[d] = (uint8_t)ctx->inflight_latency;
    ctx->last_retired = (uint8_t)d;
    x = ctx->stall_index | (d & 31u);
    ctx->inflight_target = PSX_LOAD_NONE;
    cd[x] = 0;
    ctx->stall_index = 0;
    ctx->inflight_latency = PSX_CYC_RAM_LOAD_LATENCY;
    k += ((uint32_t)(ctx->last_retired >> 4) & 2u) + PSX_CYC_RAM_LOAD_LATENCY;
    if (PSX_CYC_LIKELY(batched))
        psx_cyc_charge_batched(k);
    else
        psx_cyc_charge(k);
    ctx->inflight_target = (uint8_t)dest;
}

PSX_CYC_INLINE void psx_cyc_load_fast_timing(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_timing_as(ctx, dest, srcmask, psx_cyc_charge_is_batched());
}

/* The step of a load: the issue cycle and source countdowns, then the
 * retire of the load in flight, where one into the same register retires
 * into countdown 0 instead (the later load's result overwrites it). */
PSX_CYC_INLINE void psx_cyc_load_step(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    uint32_t t;
    psx_cyc_issue(ctx, srcmask);
    t = ctx->inflight_target;
    if (t == dest)
        t = 0;
    ctx->load_countdown[t] = (uint8_t)ctx->inflight_latency;
    ctx->last_retired = (uint8_t)t;
    ctx->stall_index = (uint8_t)(ctx->stall_index | (t & 31u));
    ctx->inflight_target = PSX_LOAD_NONE;
}

/* After its step, a main-RAM load stalls the pipeline (the overlap running
 * ends) and goes in flight with its latency; returns what that charges:
 * two more when no load was in flight as it issued. */
PSX_CYC_INLINE uint32_t psx_cyc_ram_load_start(CPUState* ctx)
{
    ctx->load_countdown[ctx->stall_index] = 0;
    ctx->stall_index = 0;
    ctx->inflight_latency = PSX_CYC_RAM_LOAD_LATENCY;
    return PSX_CYC_RAM_LOAD_LATENCY + (((uint32_t)ctx->last_retired >> 4) & 2u);
}

/* Timing of a main-RAM byte load with the load-delay model on and nothing
 * added to it: as the bus's load timing makes it, the latency charged
 * unbatched, so that it reaches the clock with the batch. */
PSX_CYC_INLINE void psx_cyc_load_byte_timing(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    psx_cyc_load_step(ctx, dest, srcmask);
    psx_cpu_charge(psx_cyc_ram_load_start(ctx));
    ctx->inflight_target = (uint8_t)dest;
}

/* Little-endian host reads of guest RAM (the host is little-endian too). */
PSX_CYC_INLINE uint32_t psx_cyc_ram_word(uint32_t off)
{
    uint32_t v;
    __builtin_memcpy(&v, g_psx_ram + off, 4);
    return v;
}

PSX_CYC_INLINE uint16_t psx_cyc_ram_half(uint32_t off)
{
    uint16_t v;
    __builtin_memcpy(&v, g_psx_ram + off, 2);
    return v;
}

/* Timed loads. Main RAM (and its mirrors) is read directly; a misaligned
 * access in the last bytes of the 8 MiB buffer would read past it and goes
 * to the slow path like every other region, as does every load while the
 * bus may still be recovering from an I/O read. The usual case - every load
 * and charge mode quiet, charges batched - is inline; the rest, each mode
 * tested as it comes, is one call (n: 4 for a word, 2 for a half-word). */
PSX_CYC_COLD uint32_t psx_cyc_load_other(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask, uint32_t n)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    if (g_psx_load_delay < 0)
        psx_load_delay_enabled();
    if ((g_ls_mode | g_ds_recording | g_psx_bus_recovering | g_psx_poll_proof) != 0 || addr >= 0xC0000000u ||
        p >= 0x800000u - (n - 1u))
        return n == 4 ? psx_cyc_load_word_slow(ctx, addr, dest, srcmask)
                      : psx_cyc_load_half_slow(ctx, addr, dest, srcmask);
    if (g_psx_load_delay)
        psx_cyc_load_fast_timing(ctx, dest, srcmask);
    return n == 4 ? psx_cyc_ram_word(p & g_psx_ram_mask) : psx_cyc_ram_half(p & g_psx_ram_mask);
}

PSX_CYC_INLINE uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    if (PSX_CYC_LIKELY(psx_modes_load_quiet() && p < 0x800000u - 3u && addr < 0xC0000000u && psx_cyc_charge_is_batched())) {
        psx_cyc_load_timing_as(ctx, dest, srcmask, 1);
        return psx_cyc_ram_word(p & g_psx_ram_mask);
    }
    return psx_cyc_load_other(ctx, addr, dest, srcmask, 4);
}

PSX_CYC_INLINE uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    if (PSX_CYC_LIKELY(psx_modes_load_quiet() && p < 0x800000u - 1u && addr < 0xC0000000u && psx_cyc_charge_is_batched())) {
        psx_cyc_load_timing_as(ctx, dest, srcmask, 1);
        return psx_cyc_ram_half(p & g_psx_ram_mask);
    }
    return (uint16_t)psx_cyc_load_other(ctx, addr, dest, srcmask, 2);
}

/* LB and LBU: main RAM below KSEG2 read and timed inline while every load
 * and charge mode is quiet and charges are batched, the rest out of line.
 * The read follows the charge, which may service the devices. */
PSX_CYC_INLINE uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    if (PSX_CYC_LIKELY(psx_modes_load_quiet() && p < 0x800000u && addr < 0xC0000000u && psx_cyc_charge_is_batched())) {
        psx_cyc_load_byte_timing(ctx, dest, srcmask);
        return g_psx_ram[p & g_psx_ram_mask];
    }
    return psx_cyc_load_byte_slow(ctx, addr, dest, srcmask);
}

#ifdef __cplusplus
}
#endif

#endif
