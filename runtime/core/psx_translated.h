/* The contract between translated guest code and the runtime.
 *
 * A translated function takes the CPU context and returns nothing; it reads
 * ctx->pc as its resume address on entry and leaves the next guest address
 * there on return. Everything that is not register arithmetic goes through
 * the operations declared here. Generated modules include only this header,
 * so it is C and compiles with tcc as well as gcc.
 */
#ifndef PSX_TRANSLATED_H
#define PSX_TRANSLATED_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_cyc.h"
#include "psx_dirty_ram.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PsxTranslatedFn)(CPUState* ctx);

/* ---- globals translated code touches ---------------------------------- */
/* (g_psx_precise_slice, g_pgxp_active and g_psx_fast_form are fields of
 * psx_cyc.h's modes.) */
extern uint32_t g_psx_last_fn_entry;   /* last function entered */
extern uint32_t g_debug_last_store_pc; /* store instruction being executed */
extern uint32_t g_psx_cps_mode;        /* 1: linked modules use continuation style */

/* ---- block heads -------------------------------------------------------- */
int  psx_slice_block_impl(CPUState* ctx, uint32_t block, uint32_t count, int32_t force);
void psx_icache_fetch(CPUState* ctx, uint32_t pc);
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
extern uint32_t g_psx_icache_tv[1024];

/* The fetch with its hit test inline: a word whose tag is its own address
 * costs nothing whatever the model's state, so only the others go out. */
PSX_CYC_INLINE void psx_tc_fetch(CPUState* ctx, uint32_t pc)
{
    if (PSX_CYC_UNLIKELY(g_psx_icache_tv[(pc >> 2) & 0x3FFu] != pc))
        psx_icache_fetch_miss(ctx, pc);
}

/* ---- loads ------------------------------------------------------------- */
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);

/* ---- stores --------------------------------------------------------------- */
/* The n (1, 2 or 4) bytes of v into RAM at offset o. */
PSX_CYC_INLINE void psx_tc_ram_put(uint32_t o, uint32_t v, uint32_t n)
{
    if (n == 4) {
        __builtin_memcpy(g_psx_ram + o, &v, 4);
    } else if (n == 2) {
        uint16_t h = (uint16_t)v;
        __builtin_memcpy(g_psx_ram + o, &h, 2);
    } else {
        g_psx_ram[o] = (uint8_t)v;
    }
}

/* The bus's usual store of n (1, 2 or 4) bytes of v at a, made inline
 * exactly as the bus makes it: lockstep verification and data-shard
 * recording off (word 3 of the modes holds both), the cache not
 * isolated, main RAM short of the buffer's last word and, for a word, away
 * from the low guarded words and the watched one (a store from the guarded
 * kernel instruction is never emitted this way). 0: nothing done, the
 * context's callback makes the store. */
PSX_CYC_INLINE int psx_tc_store_ram(uint32_t a, uint32_t v, uint32_t n)
{
    uint32_t p = a & 0x1FFFFFFFu, o;
    if (PSX_CYC_UNLIKELY((psx_modes_word(3) | (*g_psx_sr & 0x10000u)) != 0 || a >= PSX_KSEG2_BASE ||
                         p > PSX_RAM_BUFFER_SIZE - 4u))
        return 0;
    o = p & g_psx_ram_mask;
    if (n == 4 && (o <= 15u || o == PSX_D44_WATCH_OFFSET))
        return 0;
    g_guest_store_count++;
    dirty_ram_note_store(o, v, n);
    psx_tc_ram_put(o, v, n);
    return 1;
}

/* psx_tc_store_ram out of line. */
int psx_tc_store_ram_out(uint32_t a, uint32_t v, uint32_t n);

/* The same decided by the class of a's page: a RAM page with no attention
 * needs the write alone, and a settled word of a page whose only attention
 * is the text needs nothing else either while the store leaves it
 * different from the image; every other store takes the full path, and
 * answers 2 where it made the store (the text guard's generation may have
 * moved), 0 where it did not. */
PSX_CYC_INLINE int psx_tc_store_class(uint32_t a, uint32_t v, uint32_t n)
{
    const uint32_t c = g_psx_store_class[a >> 12], o = a & g_psx_ram_mask;
    if (PSX_CYC_UNLIKELY((psx_modes_word(3) | (*g_psx_sr & 0x10000u)) != 0))
        return 0;
    if (c != PSX_STORE_RAM &&
        !(c == (PSX_STORE_RAM | PSX_DIRTY_ATTN_TEXT) && (o & 3u) + n <= 4u && dirty_ram_text_store_settled(o, v, n)))
        return psx_tc_store_ram_out(a, v, n) << 1;
    g_guest_store_count++;
    psx_tc_ram_put(o, v, n);
    return 1;
}

/* The inline stores alone: 1 when made inline, 2 when made out of line,
 * 0 (nothing done) where the callback would make it. */
PSX_CYC_INLINE int psx_tc_sw_ram(CPUState* ctx, uint32_t a, uint32_t v)
{
    return ctx->write_word == psx_write_word ? psx_tc_store_class(a, v, 4) : 0;
}
PSX_CYC_INLINE int psx_tc_sh_ram(CPUState* ctx, uint32_t a, uint32_t v)
{
    return ctx->write_half == psx_write_half ? psx_tc_store_class(a, v & 0xFFFFu, 2) : 0;
}
PSX_CYC_INLINE int psx_tc_sb_ram(CPUState* ctx, uint32_t a, uint32_t v)
{
    return ctx->write_byte == psx_write_byte ? psx_tc_store_class(a, v & 0xFFu, 1) : 0;
}
/* SH and SB through the context's callback; the bus's own takes the store's
 * whole register rt, as the console's 32-bit I/O registers do. */
void psx_sh(CPUState* ctx, uint32_t a, uint32_t rt);
void psx_sb(CPUState* ctx, uint32_t a, uint32_t rt);

/* Translated SW, SH and SB: inline where the context's callback is the
 * bus's own, else through the callback. */
PSX_CYC_INLINE void psx_tc_sw(CPUState* ctx, uint32_t a, uint32_t v)
{
    if (!psx_tc_sw_ram(ctx, a, v))
        ctx->write_word(a, v);
}

PSX_CYC_INLINE void psx_tc_sh(CPUState* ctx, uint32_t a, uint32_t v)
{
    if (!psx_tc_sh_ram(ctx, a, v))
        psx_sh(ctx, a, v);
}

PSX_CYC_INLINE void psx_tc_sb(CPUState* ctx, uint32_t a, uint32_t v)
{
    if (!psx_tc_sb_ram(ctx, a, v))
        psx_sb(ctx, a, v);
}

/* ---- precision geometry hooks (cheap when inactive) --------------------- */
void psx_pgxp_alu(const CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_load(const CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_store(const CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_muldiv(const CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt);
void psx_pgxp_cop2(const CPUState* ctx, uint32_t insn, uint32_t value, uint32_t addr);

/* ---- multiply/divide and GTE timing ------------------------------------ */
uint32_t psx_mult_latency_s(uint32_t rs);
uint32_t psx_mult_latency_u(uint32_t rs);
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
void psx_muldiv_stall(CPUState* ctx);
void psx_gte_stall(CPUState* ctx);
void psx_gte_read(CPUState* ctx, uint32_t dest);

/* ---- GTE ----------------------------------------------------------------- */
void     gte_execute(CPUState* ctx, uint32_t command);
uint32_t gte_read_data(CPUState* ctx, uint8_t reg);
void     gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value);
void     gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value);
void     gte_precision_store_word(uint32_t addr, uint8_t reg);

/* ---- traps ----------------------------------------------------------------- */
int  psx_syscall(CPUState* ctx, uint32_t arg);
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
void psx_arith_overflow(CPUState* ctx);
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t key);

/* ---- block ends, exception return and dispatch ------------------------- */
void psx_check_interrupts_at(CPUState* ctx, uint32_t next);
/* The interrupt controller's lines (I_STAT, I_MASK) and whether a check has
 * work of its own (an exception or a deferred thread switch in progress, or
 * idle-loop skipping watching the checks): with none of them and no enabled
 * software interrupt, a check finds nothing to do. */
extern uint32_t i_stat;
extern uint32_t i_mask;
extern uint32_t g_psx_irq_busy;
/* The enabled lines pending and the software interrupts SR enables. */
PSX_CYC_INLINE uint32_t psx_irq_wanted(const CPUState* ctx)
{
    return (i_stat & i_mask) | (ctx->cop0[13] & ctx->cop0[12] & 0x300u);
}
PSX_CYC_INLINE int psx_tc_irq_pending(const CPUState* ctx)
{
    return (psx_irq_wanted(ctx) | g_psx_irq_busy) != 0;
}
/* An interrupt is deliverable: one is wanted, no handler runs (in_exception
 * 0), IEc is set, and IM2 is set or a software interrupt is wanted. What
 * precise slices and idle-loop skipping go by (the check itself also keeps
 * the cooldown after a handler and the one level of nesting). */
PSX_CYC_INLINE int psx_irq_deliverable(const CPUState* ctx, int in_exception)
{
    const uint32_t sr = ctx->cop0[12], sw = ctx->cop0[13] & sr & 0x300u;
    return psx_irq_wanted(ctx) != 0 && !in_exception && (sr & 1u) && ((sr & 0x400u) || sw);
}
/* 1 when a block end's check would find nothing to do (and is skipped). */
PSX_CYC_INLINE int psx_tc_irq_none(const CPUState* ctx)
{
    return g_psx_fast_form && !psx_tc_irq_pending(ctx);
}
PSX_CYC_INLINE void psx_tc_irq(CPUState* ctx, uint32_t next)
{
    if (!psx_tc_irq_none(ctx))
        psx_check_interrupts_at(ctx, next);
}
/* A game function's block end: its local `clear` (bit 0) says that the last
 * block end's test found nothing and that since then only static forms ran,
 * which neither store to I/O nor write COP0, and no device service; the test
 * would find nothing again and is skipped. 1 when nothing is pending (the
 * new clear), else 0 once the check is made. */
PSX_CYC_INLINE uint32_t psx_tc_irq_clear(CPUState* ctx, uint32_t next, uint32_t clear)
{
    if ((clear & 1u) || psx_tc_irq_none(ctx))
        return 1;
    psx_check_interrupts_at(ctx, next);
    return 0;
}
/* The same at a call or jump a site may make inline: 1 when the test finds
 * nothing, so that the entry's own check, nothing run in between, would
 * find nothing either; else 0 once the check is made and what it charged
 * committed (the entry commits the batch first; after the block end's
 * commit only a check that ran can have charged), for the way that makes
 * the entry's check. */
PSX_CYC_INLINE int psx_tc_irq_quiet(CPUState* ctx, uint32_t next)
{
    if (PSX_CYC_LIKELY(g_psx_fast_form && !psx_tc_irq_pending(ctx)))
        return 1;
    psx_check_interrupts_at(ctx, next);
    psx_cyc_batch_flush();
    return 0;
}
/* ---- a block's static form ------------------------------------------------ */
/* Every fast-path mode, the batch and its limit at 0, and a quiet
 * scoreboard: no countdown of r0 to r31 running and nothing in flight, the
 * state a block's static form was worked out for. With the batch at 0 on the
 * way in, only linear static ends before a form fill the batch its end
 * commits (see psx_tc_commit_due); the limit stays 0 through static forms. */
PSX_CYC_INLINE int psx_tc_quiet(const CPUState* ctx)
{
#if defined(__GNUC__) && !defined(__TINYC__)
    typedef uint64_t v2 __attribute__((vector_size(16), may_alias, aligned(1)));
    const v2* cd = (const v2*)(const void*)ctx->load_countdown;
    v2 x = cd[0] | cd[1];
    uint64_t z = x[0] | x[1];
#else
    uint64_t w[4], z;
    __builtin_memcpy(w, ctx->load_countdown, sizeof w);
    z = w[0] | w[1] | w[2] | w[3];
#endif
    return psx_tc_modes_quiet() && (g_psx_cyc_batch | g_psx_cyc_batch_limit) == 0 && ctx->inflight_target == PSX_LOAD_NONE &&
           z == 0;
}
/* The same for a block whose static form was worked out for another entry
 * state: the countdowns of r0 to r31 the little-endian words c0 to c3, the
 * word of the spare countdown, stall index, last retired and load in flight
 * s under mask m, and the latency l under mask lm. */
PSX_CYC_INLINE int psx_tc_entered(const CPUState* ctx, uint64_t c0, uint64_t c1, uint64_t c2, uint64_t c3, uint32_t m,
                                  uint32_t s, uint32_t lm, uint32_t l)
{
    uint64_t w[4];
    uint32_t score;
    __builtin_memcpy(w, ctx->load_countdown, sizeof w);
    __builtin_memcpy(&score, ctx->load_countdown + 32, 4);
    return psx_tc_modes_quiet() && (g_psx_cyc_batch | g_psx_cyc_batch_limit) == 0 &&
           ((w[0] ^ c0) | (w[1] ^ c1) | (w[2] ^ c2) | (w[3] ^ c3)) == 0 && (score & m) == s &&
           (ctx->inflight_latency & lm) == l;
}
/* A static form's end at a branch: its k (> 0) cycles and the batch
 * committed as psx_cyc_batch_flush commits them while every mode is quiet;
 * 1 when a device is due, whose service the caller makes. The batch is
 * read only where b says linear static ends may have filled it since the
 * last commit (else it is 0, as is the limit, which so needs no store). */
PSX_CYC_INLINE int psx_tc_commit_due(uint32_t k, int b)
{
    if (b) {
        psx_cycle_count += g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
    }
    psx_cycle_count += k;
    return psx_cyc_deadline_due();
}
PSX_CYC_INLINE void psx_tc_commit(uint32_t k)
{
    if (PSX_CYC_UNLIKELY(psx_tc_commit_due(k, 1)))
        psx_devices_service_to_now();
}
/* A static form's byte load: the batch (where b says it may hold cycles,
 * as above) and its latency's k (> 0) cycles committed as psx_cpu_charge
 * commits them while every mode is quiet; 1 when that serviced the
 * devices. */
PSX_CYC_INLINE int psx_tc_advance(uint32_t k, int b)
{
    if (PSX_CYC_UNLIKELY(psx_tc_commit_due(k, b))) {
        psx_devices_service_to_now();
        return 1;
    }
    return 0;
}
/* A static form's clock, kept in the body's locals across a chain of forms:
 * clk, psx_cycle_count plus the batch that linear static ends left since the
 * last commit (every commit writes it through, so memory holds the clock
 * wherever anything else can look), and lim, the deadline where bit 0 of
 * clear says the interrupt test finds nothing, else 0, so that one
 * comparison at a block end finds both a device due and a test to make.
 * Loaded wherever a form is entered other than from a chained end (the
 * batch is 0 there). */
PSX_CYC_INLINE void psx_tc_clock(uint64_t* clk, uint64_t* lim, uint32_t clear)
{
    *clk = psx_cycle_count;
    *lim = (clear & 1u) ? psx_next_service_cycle : 0;
}
/* A static form's commit of its k (> 0) cycles, the batch (where b says
 * linear static ends may have filled it, as in psx_tc_commit_due) with
 * them: 1 when the clock reached lim, a device due or bit 0 of clear not
 * set (psx_tc_service tells them apart). */
PSX_CYC_INLINE int psx_tc_tick(uint64_t* clk, uint64_t lim, uint32_t k, int b)
{
    *clk += k;
    psx_cycle_count = *clk;
    if (b)
        g_psx_cyc_batch = 0;
    return PSX_CYC_UNLIKELY(*clk >= lim);
}
/* After a tick that reached lim: 1 when a device was due, serviced, with
 * the clock reloaded and lim 0 (the caller clears `clear`). */
PSX_CYC_INLINE int psx_tc_service(uint64_t* clk, uint64_t* lim)
{
    if (!psx_cyc_deadline_due())
        return 0;
    psx_devices_service_to_now();
    psx_tc_clock(clk, lim, 0u);
    return 1;
}
/* A linear static end's k cycles: into the batch, as the exact form's
 * charges batch them, and into the form's clock. */
PSX_CYC_INLINE void psx_tc_linear(uint64_t* clk, uint32_t k)
{
    *clk += k;
    g_psx_cyc_batch += k;
}
/* The commit a static form's multiply unit start or wait opens with: its
 * k cycles so far and the batch, or only the batch's flush when it has none
 * of its own. */
PSX_CYC_INLINE void psx_tc_muldiv_commit(uint32_t k)
{
    if (k != 0)
        psx_tc_commit(k);
    else
        psx_cyc_batch_flush();
}
/* A static form's multiply or divide: its k cycles so far and the batch
 * committed as psx_muldiv_set's flush commits them while every mode is
 * quiet, then the cycle the results are ready on. */
PSX_CYC_INLINE void psx_tc_muldiv_set(CPUState* ctx, uint32_t k, uint32_t latency)
{
    psx_tc_muldiv_commit(k);
    ctx->muldiv_ready = psx_cycle_count + latency;
}
/* A static form's MFHI or MFLO, no overlap running at the stall index: the
 * commit, then what is left of the unit's operation charged as
 * psx_muldiv_stall charges it. */
PSX_CYC_INLINE void psx_tc_muldiv_wait(CPUState* ctx, uint32_t k)
{
    uint64_t now, ready;
    psx_tc_muldiv_commit(k);
    now = psx_cycle_count;
    ready = ctx->muldiv_ready;
    if (ready <= now)
        return;
    if (ready == now + 1) {
        ctx->muldiv_ready = now;
        return;
    }
    psx_tc_advance((uint32_t)(ready - now), 0);
}
/* 1 where a static form's load at a, whose address's low 29 bits must stay
 * below lim, leaves for the exact form: a is in none of main RAM's views
 * below KSEG2. KSEG0, where nearly every load is, takes one comparison:
 * as a signed word, a is below 0x80000000 + lim (lim is at most 8 MiB)
 * exactly where a - 0x80000000 is below lim. */
PSX_CYC_INLINE int psx_tc_ram_out(uint32_t a, uint32_t lim)
{
    return PSX_CYC_UNLIKELY((int32_t)a >= (int32_t)(0x80000000u + lim)) && ((a & 0x1FFFFFFFu) >= lim || a >= 0xC0000000u);
}
/* A main-RAM read at guest address a (the caller has tested it). The mask
 * (the RAM size less one, 2 or 8 MiB) has no bit of the segment's. */
PSX_CYC_INLINE uint32_t psx_tc_ram_word(uint32_t a) { return psx_cyc_ram_word(a & g_psx_ram_mask); }
PSX_CYC_INLINE uint32_t psx_tc_ram_half(uint32_t a) { return psx_cyc_ram_half(a & g_psx_ram_mask); }
/* A byte read in two steps, the offset (made before a commit) and the read. */
PSX_CYC_INLINE uint32_t psx_tc_ram_off(uint32_t a) { return a & g_psx_ram_mask; }
PSX_CYC_INLINE uint32_t psx_tc_ram_byte_at(uint32_t o) { return g_psx_ram[o]; }
/* The exact form of a game block that has a static form, from its word
 * `from` of n at guest address start: each instruction's fetch, step, work
 * and hook as the inline exact form makes them, the branch and its delay
 * slot included; returns the branch's decision (for JR and JALR the
 * target, 0 where there is none). The cold side of every static form, run
 * from the block's words instead of compiled into each module. */
uint32_t psx_tc_exact(CPUState* ctx, const uint32_t* words, uint32_t start, uint32_t from, uint32_t n);
/* psx_cyc_steps_cycles out of line: a run's uncommon start, kept out of
 * every run's code. */
uint32_t psx_tc_run_cycles(CPUState* ctx, const uint32_t* masks, uint32_t n);
/* A run's charge while charges are batched: it only adds, short of an
 * overflow. */
PSX_CYC_INLINE void psx_tc_run_charge(uint32_t k) { psx_cyc_charge_batched(k); }
/* A straight run of n steps (masks in order) of instructions that neither
 * load, store nor read the clock, its fetches all hits (the caller tests
 * them); used is the union of the masks. While charges are batched its
 * cycles are charged as one sum, the scoreboard left as n steps leave it,
 * and 1 returned; 0: the caller makes the steps and fetches one by one. */
PSX_CYC_INLINE int psx_tc_run(CPUState* ctx, const uint32_t* masks, uint32_t n, uint32_t used)
{
    uint64_t w[4];
    uint32_t k, s, c;
    if (!(psx_cyc_charge_is_batched() && g_psx_fast_form))
        return 0;
    __builtin_memcpy(w, ctx->load_countdown, sizeof w);
    s = ctx->stall_index;
    if (PSX_CYC_LIKELY(ctx->inflight_target == PSX_LOAD_NONE && s < 32u)) {
        /* Nothing in flight and no countdown running but perhaps the stall
         * index's, whose register no step uses, the usual case: that
         * countdown pays for the first steps' issue cycles, the others pay
         * their own, and each retires nothing. */
        c = ctx->load_countdown[s];
        w[s >> 3] &= ~((uint64_t)0xFFu << (8u * (s & 7u)));
        if (!(w[0] | w[1] | w[2] | w[3]) && (c == 0 || !((used >> s) & 1u))) {
            if (c > n)
                c = n;
            ctx->load_countdown[s] = (uint8_t)(ctx->load_countdown[s] - c);
            ctx->load_countdown[PSX_LOAD_NONE] = (uint8_t)ctx->inflight_latency;
            ctx->last_retired = PSX_LOAD_NONE;
            psx_tc_run_charge(n - c);
            return 1;
        }
    }
    k = psx_tc_run_cycles(ctx, masks, n);
    psx_tc_run_charge(k);
    return 1;
}
/* A straight run that follows a load into register d (1 to 31), as
 * psx_tc_run. In the state a main-RAM load leaves - that load in flight, the
 * stall index 0, no other countdown running - the run's steps reduce to two
 * numbers the translator works out from the masks: lim, the index of the
 * run's first later step that uses d (use 1), else n - 1 (use 0). The load's
 * latency pays for the steps before that one, up to lim of them; any other
 * state takes the general path. */
PSX_CYC_INLINE int psx_tc_run_load(CPUState* ctx, const uint32_t* masks, uint32_t n, uint32_t d, uint32_t lim,
                                   uint32_t use)
{
    uint64_t w[4];
    uint32_t k, c, m;
    if (!(psx_cyc_charge_is_batched() && g_psx_fast_form))
        return 0;
    __builtin_memcpy(w, ctx->load_countdown, sizeof w);
    w[d >> 3] &= ~((uint64_t)0xFFu << (8u * (d & 7u)));
    if (ctx->inflight_target == d && ctx->stall_index == 0 && !(w[0] | w[1] | w[2] | w[3])) {
        c = (uint8_t)ctx->inflight_latency;
        m = c < lim ? c : lim;
        k = n - m;
        ctx->load_countdown[d] = (uint8_t)(use && c >= lim ? 0 : c - m);
        ctx->load_countdown[PSX_LOAD_NONE] = (uint8_t)ctx->inflight_latency;
        ctx->last_retired = PSX_LOAD_NONE;
        ctx->stall_index = (uint8_t)d;
        ctx->inflight_target = PSX_LOAD_NONE;
    } else {
        k = psx_tc_run_cycles(ctx, masks, n);
    }
    psx_tc_run_charge(k);
    return 1;
}
void psx_rfe_mark_escape(void);
void psx_restore_state_escape(void);
int  psx_game_text_native_ok(uint32_t next);

/* ---- direct entries between game functions ----------------------------- */
/* g_psx_fast_form 0: every call, return and computed jump leaves for the
 * dispatcher and every block end checks interrupts (the exact form the fast
 * one is checked against); 1 (default): they enter their target directly
 * where the dispatcher would do nothing else, and a check that would find
 * nothing is skipped. */
/* A call from self to target returning to link: 1 when the callee came
 * back to link and self continues there (pc holds it, the resume address);
 * 0: leave with pc as it is (target, when the call was not made here). */
int psx_game_call(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self);
/* The same call where the translator knows the module's row numbers (as its
 * index holds them, 0 = none) of target, in the low half of rows, and of
 * link, in the high half: the dispatcher's look-ups become one comparison. */
int psx_game_call_at(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self, uint32_t rows);
/* A computed jump from self to target: 1 when self continues at pc (the
 * target) itself; 0: leave with pc = target. */
int psx_game_jump(CPUState* ctx, uint32_t target, PsxTranslatedFn self);

/* The same entries made inline at a site that knows its target. The
 * dispatcher's own conditions hold at one depth (-1 never), refreshed
 * wherever an input changes; the host stack allows PSX_DIRECT_DEPTH
 * translated functions in progress. A site keeps the text guard's
 * generation at which its target and return point were judged direct as
 * the dispatcher judges them (the generation also moves when the game or
 * the outer BIOS module changes): while it holds, the judging is skipped. */
#define PSX_DIRECT_DEPTH 48
extern int32_t  g_psx_direct_depth;
extern int32_t  g_psx_dispatch_depth;
extern int32_t  g_psx_call_bail;
extern int32_t  g_rfe_escape_pending;
extern uint32_t g_text_guard_gen;
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
void psx_rfe_escape_check(CPUState* ctx);
PSX_CYC_INLINE int psx_tc_direct_ok(void)
{
    return g_psx_direct_depth == g_psx_dispatch_depth && g_psx_cyc_bb_defer < PSX_DIRECT_DEPTH;
}
/* The same and nothing pending a dispatcher would act on after self
 * returned, for a computed jump inside self, or after a callee returned,
 * for a call of a small function's copy that may come back having called
 * nothing out of line (then nothing of this can have changed). */
PSX_CYC_INLINE int psx_tc_jump_ok(void)
{
    return !((uint32_t)(g_psx_direct_depth ^ g_psx_dispatch_depth) | (uint32_t)(g_psx_call_bail | g_rfe_escape_pending)) &&
           g_psx_cyc_bb_defer < PSX_DIRECT_DEPTH;
}
/* The dispatcher's entry at `at` (its check skipped where it would find
 * nothing), leaving pc = resume. */
PSX_CYC_INLINE void psx_tc_enter(CPUState* ctx, uint32_t at, uint32_t resume)
{
    ctx->pc = 0;
    if (psx_tc_irq_pending(ctx))
        psx_check_interrupts_dispatch_entry(ctx, at);
    ctx->pc = resume;
}
/* 1 when a call from self to target, its target's row holding fn with
 * resume and link a resume point of self, may be made inline now (the
 * batch committed); *site: the generation it was judged at, 0 when not.
 * rows: as psx_game_call_at's. */
int psx_game_call_judge(uint32_t* site, uint32_t target, uint32_t link, PsxTranslatedFn fn, uint32_t resume,
                        PsxTranslatedFn self, uint32_t rows);
/* After an inline call of target has come back (the batch committed): as
 * psx_game_call_at decides it after its call. */
int psx_game_call_return(CPUState* ctx, uint32_t target, uint32_t link, PsxTranslatedFn self, uint32_t link_row);
/* A call site through a register: the target it last judged, at the
 * generation in gen (0 = none), with its row's function and resume. */
typedef struct PsxCallSite {
    uint32_t gen;
    uint32_t target;
    uint32_t resume;
    PsxTranslatedFn fn;
} PsxCallSite;
/* As psx_game_call_judge for a target any row may hold; fills the site. */
int psx_game_call_judge_to(PsxCallSite* site, uint32_t target, uint32_t link, PsxTranslatedFn self,
                           uint32_t link_row);
/* As psx_game_call_judge for a jump that leaves self for target, whose row
 * (row: its number, as psx_game_call_at's) holds fn with resume: the way
 * the dispatcher would take once self has left. */
int psx_game_tail_judge(uint32_t* site, uint32_t target, PsxTranslatedFn fn, uint32_t resume, uint32_t row);
/* 1 when a computed jump of self may go straight to any of the n targets
 * (each a resume point of self) now; *site as psx_game_call_judge's. */
int psx_game_jump_judge(uint32_t* site, const uint32_t* targets, uint32_t n, PsxTranslatedFn self);
/* Its common case inline: back at link, nothing pending, the site's
 * judgement still current. 0 changes nothing. */
PSX_CYC_INLINE int psx_tc_returned(CPUState* ctx, uint32_t link, uint32_t site)
{
    if (ctx->pc != link || (g_psx_call_bail | g_rfe_escape_pending) || !psx_tc_direct_ok() ||
        site != g_text_guard_gen)
        return 0;
    psx_tc_enter(ctx, link, link);
    return 1;
}

/* A game function's body returns 1 when it left at a block end whose batch
 * commit and interrupt test found nothing, with nothing run since: its exit
 * is the depth's decrement alone (an outermost exit's commit would find
 * the batch empty). */
PSX_CYC_INLINE int psx_tc_leave_quiet(void)
{
    int32_t d = g_psx_cyc_bb_defer;
    if (d > 0)
        g_psx_cyc_bb_defer = d - 1;
    return 1;
}
/* psx_tc_returned after a callee that left so: the batch is empty and the
 * entry's check at link would find nothing, so neither is made. */
PSX_CYC_INLINE int psx_tc_back(const CPUState* ctx, uint32_t link, uint32_t site)
{
    return ctx->pc == link && !(g_psx_call_bail | g_rfe_escape_pending) && psx_tc_direct_ok() &&
           site == g_text_guard_gen;
}

/* ---- unaligned word access ---------------------------------------------- */
/* LWL/LWR read the aligned word through the timed load and merge it with the
 * old rt; outside RAM they are timed by the bytes they keep. SWL/SWR read the
 * memory word untimed, merge and store it. */
PSX_CYC_INLINE uint32_t psx_lwlr_word(CPUState* ctx, uint32_t addr, uint32_t lanes, uint32_t dest, uint32_t srcmask)
{
    uint32_t a = addr & ~3u;
    if ((a & 0x1FFFFFFFu) < 0x800000u)
        return psx_cyc_load_word(ctx, a, dest, srcmask);
    return psx_cyc_load_lanes(ctx, a, lanes, dest, srcmask);
}

PSX_CYC_INLINE uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)
{
    uint32_t w = psx_lwlr_word(ctx, addr, (addr & 3u) + 1u, dest, srcmask);
    switch (addr & 3u) {
    case 0: return (rt & 0x00FFFFFFu) | (w << 24);
    case 1: return (rt & 0x0000FFFFu) | (w << 16);
    case 2: return (rt & 0x000000FFu) | (w << 8);
    default: return w;
    }
}

PSX_CYC_INLINE uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)
{
    uint32_t w = psx_lwlr_word(ctx, addr, 4u - (addr & 3u), dest, srcmask);
    switch (addr & 3u) {
    case 0: return w;
    case 1: return (rt & 0xFF000000u) | (w >> 8);
    case 2: return (rt & 0xFFFF0000u) | (w >> 16);
    default: return (rt & 0xFFFFFF00u) | (w >> 24);
    }
}

PSX_CYC_INLINE void psx_swl(CPUState* ctx, uint32_t addr, uint32_t rt)
{
    uint32_t a = addr & ~3u;
    uint32_t m = ctx->read_word(a);
    switch (addr & 3u) {
    case 0: m = (m & 0xFFFFFF00u) | (rt >> 24); break;
    case 1: m = (m & 0xFFFF0000u) | (rt >> 16); break;
    case 2: m = (m & 0xFF000000u) | (rt >> 8); break;
    default: m = rt; break;
    }
    ctx->write_word(a, m);
}

PSX_CYC_INLINE void psx_swr(CPUState* ctx, uint32_t addr, uint32_t rt)
{
    uint32_t a = addr & ~3u;
    uint32_t m = ctx->read_word(a);
    switch (addr & 3u) {
    case 0: m = rt; break;
    case 1: m = (m & 0x000000FFu) | (rt << 8); break;
    case 2: m = (m & 0x0000FFFFu) | (rt << 16); break;
    default: m = (m & 0x00FFFFFFu) | (rt << 24); break;
    }
    ctx->write_word(a, m);
}

/* ---- module descriptors ------------------------------------------------ */

/* Rows of the game module's table (binary layout: 24 bytes). */
typedef struct GameDispatchRow {
    uint32_t address;     /* KSEG0 guest address */
    uint32_t resume;      /* 0 for an entry, == address for a resume point */
    uint32_t first_range; /* index into the code ranges */
    uint32_t range_count;
    PsxTranslatedFn function;
} GameDispatchRow;

typedef struct GameCodeRange {
    uint32_t start;  /* KSEG0 */
    uint32_t length; /* bytes */
} GameCodeRange;

/* What a game module tells the runtime about itself. Everything that
 * describes a particular translation comes from here, never from constants. */
typedef struct PsxGameModule {
    uint32_t abi_version;              /* PSX_GAME_MODULE_ABI */
    const GameDispatchRow* rows;
    uint32_t row_count;
    const GameCodeRange* ranges;
    uint32_t range_count;
    const uint16_t* index;             /* one entry per word from index_base, 0 = none */
    uint32_t index_base;               /* KSEG0 address of index entry 0 */
    uint32_t index_count;
    uint32_t text_start;               /* KSEG0 start of the translated text */
    uint32_t text_size;                /* bytes */
    const uint32_t* text_image;        /* the words the module was translated from */
    uint32_t function_count;
    uint32_t resume_count;
    uint32_t unknown_body_count;
    uint64_t codegen_hash;             /* identity of the generator and its input */
} PsxGameModule;

#define PSX_GAME_MODULE_ABI 1u

/* Exported by every game module: announces continuation style and returns
 * the module's descriptor. */
typedef const PsxGameModule* (*PsxGameModuleInitFn)(void);
#define PSX_GAME_MODULE_INIT_SYMBOL "psx_game_module_init"

/* ---- the BIOS module -------------------------------------------------------- */

/* Rows of a BIOS module's dispatch table (binary layout: 16 bytes), sorted
 * ascending by key without duplicates. The function is a translated function
 * or a continuation stub that stores its resume address in pc first. */
typedef struct BiosDispatchRow {
    uint32_t key;      /* physical address after the module's key translation */
    uint32_t reserved; /* 0 */
    PsxTranslatedFn function;
} BiosDispatchRow;

/* What a BIOS module's dispatcher knows about its translation: the table and
 * the two copy windows through which the BIOS runs code away from where it
 * was translated. Generated with the module; the runtime never assumes any of
 * these numbers. A key k of the kernel copy [kernel_key, kernel_key +
 * kernel_size) is a kernel body, which runs natively only while its RAM copy
 * is intact. */
typedef struct PsxBiosModule {
    uint32_t abi_version;           /* PSX_BIOS_MODULE_ABI */
    const BiosDispatchRow* rows;
    uint32_t row_count;
    uint32_t kernel_rom;            /* physical ROM address of the bytes the BIOS copies into RAM */
    uint32_t kernel_size;           /* bytes */
    uint32_t kernel_key;            /* RAM key of the copy's first byte */
    uint32_t shell_ram;             /* physical RAM address the shell is copied to */
    uint32_t shell_size;            /* bytes */
    uint32_t shell_key;             /* ROM key of the shell's first byte */
    uint32_t function_count;
    uint32_t stub_count;            /* continuation stubs */
    uint32_t unknown_body_count;
    uint64_t codegen_hash;          /* identity of the generator and its input */
} PsxBiosModule;

#define PSX_BIOS_MODULE_ABI 1u

/* The dispatcher of a BIOS module: runs guest code from addr until the chain
 * ends or, with ret non-zero, until control comes back to ret at the stack
 * pointer it had on entry. A module's two dispatch entries call it with their
 * own descriptor (ret 0 for the plain dispatch). */
void psx_dispatch_impl(const PsxBiosModule* module, CPUState* ctx, uint32_t addr, uint32_t ret);

/* Identity of the ROM a BIOS module was translated from (binary layout: 56
 * bytes; the field names are the debug server's keys). */
typedef struct PsxBiosImage {
    uint32_t kbless_ram_lo;     /* start of the kernel's RAM copy */
    uint32_t kbless_ram_hi;     /* its end, exclusive */
    uint32_t kbless_rom_off;    /* ROM offset of the bytes copied there */
    uint32_t shell_entry_phys;  /* physical shell entry, the boot-skip anchor; 0 = none */
    uint32_t deliver_event_ret; /* return address inside DeliverEvent; 0 = none */
    uint32_t size;              /* ROM bytes */
    uint32_t crc32;
    uint32_t image_wordsum;     /* 32-bit sum of all ROM words */
    const char* sha256;         /* 64 lower-case hex digits */
    const char* image_id;       /* short identifier */
    uint32_t bundled;           /* 1: carried in the executable; 0: a user module */
    uint32_t pad_bundled;
} PsxBiosImage;

/* Kernel bodies (12 bytes, sorted by key) and the RAM ranges the kernel
 * patches at run time (8 bytes), for the kernel copy check. */
typedef struct KernelBodyRow {
    uint32_t key;   /* a translated kernel function's entry in the RAM copy */
    uint32_t start; /* its body */
    uint32_t end;   /* exclusive */
} KernelBodyRow;

typedef struct KernelPatchRange {
    uint32_t start;
    uint32_t end;   /* exclusive */
} KernelPatchRange;

/* The descriptor of a BIOS module, constant data of the module (binary
 * layout: seven 8-byte slots; user BIOS modules address it by offset). */
typedef struct PsxBiosBackend {
    const PsxBiosImage* image;  /* never null */
    void (*dispatch)(CPUState* ctx, uint32_t addr);
    void (*dispatch_call)(CPUState* ctx, uint32_t addr, uint32_t return_addr);
    const KernelBodyRow* kernel_bodies;
    uint32_t kernel_body_count;
    uint32_t pad_body_count;
    const KernelPatchRange* kernel_patch_ranges;
    uint32_t kernel_patch_range_count;
    uint32_t pad_patch_range_count;
} PsxBiosBackend;

#ifdef __cplusplus
}
#endif

/* tcc inlines nothing: the hot helpers above as macros for it. */
#if defined(__TINYC__)
#include "psx_translated_tcc.h"
#endif

#endif
