/* The hot helpers of translated code as tcc sees them.
 *
 * tcc inlines nothing: every helper of psx_cyc.h and psx_translated.h is a
 * real call there, with its own frame, and __builtin_memcpy is a call of the
 * C library's memcpy. So for tcc the helpers translated code calls on every
 * block are macros of the same names, each its function's common case
 * written out, falling back to the function itself, called as (name)(...),
 * for anything else. Each macro does exactly what its function does; a
 * change to one of those functions must change its macro here too.
 *
 * The translator passes names and constants, and the macros may evaluate an
 * argument more than once. Constant register masks are cleared register by
 * register with no loop: tcc folds a conditional expression whose condition
 * is constant, so only the registers of the mask cost anything.
 *
 * Included by psx_translated.h, after every function it stands for, only
 * when tcc compiles it.
 */
#ifndef PSX_TRANSLATED_TCC_H
#define PSX_TRANSLATED_TCC_H

#include <stddef.h>

/* The scoreboard read as words at constant offsets from the context (tcc
 * adds each offset of an expression apart, and knows no aliasing rules):
 * the countdowns of r0 to r31 as four words, and the word of the spare
 * countdown, the stall index, the last retired and the load in flight. */
#define PSX_TCC_CD0 offsetof(CPUState, load_countdown)
/* Eight countdown bytes at once: word i holds registers 8i to 8i+7, the lowest register in the
   lowest byte of a little-endian load. r13, for example, is byte 5 of word 1, bits 40 to 47.
   PSX_TCC_CD_WORD_BUT and the constants given to psx_tc_entered rely on this byte order. The
   layout check below keeps the offset a multiple of 8, so the reads stay aligned within the
   context. */
#define PSX_TCC_CD_WORD(ctx, i) (*(const uint64_t*)((const char*)(ctx) + (PSX_TCC_CD0 + 8u * (i))))
/* One OR of the four words replaces 32 byte tests: the result is zero only when no register from
   r0 to r31 still has a countdown. The spare countdown lies behind these 32 bytes and is not part
   of the test, so a latency parked there by an earlier step does not make the scoreboard look
   busy. */
#define PSX_TCC_CD_ZERO(ctx)                                                                               \
    !(PSX_TCC_CD_WORD(ctx, 0) | PSX_TCC_CD_WORD(ctx, 1) | PSX_TCC_CD_WORD(ctx, 2) | PSX_TCC_CD_WORD(ctx, 3))
/* Read little-endian, the spare countdown is bits 0 to 7, the stall index bits 8 to 15, the last
   retired bits 16 to 23 and the load in flight bits 24 to 31. Users mask out what they do not care
   about: 0xFF00E000 keeps the load in flight and the top three bits of the stall index, 0xFF00FF00
   keeps the whole stall index. The typedef below gets a negative array size, and so stops the
   build, if one of these fields moves. */
#define PSX_TCC_SCORE(ctx) (*(const uint32_t*)((const char*)(ctx) + (PSX_TCC_CD0 + 32u)))
typedef char psx_tcc_score_layout[(offsetof(CPUState, stall_index) == PSX_TCC_CD0 + 33u &&
                                   offsetof(CPUState, last_retired) == PSX_TCC_CD0 + 34u &&
                                   offsetof(CPUState, inflight_target) == PSX_TCC_CD0 + 35u && PSX_TCC_CD0 % 8u == 0)
                                      ? 1
                                      : -1];
/* Nothing in flight and the stall index below 32, from the score word. */
#define PSX_TCC_QUIET_SCORE(ctx) ((PSX_TCC_SCORE(ctx) & 0xFF00E000u) == ((uint32_t)PSX_LOAD_NONE << 24))

/* psx_modes_charge_quiet() and psx_cyc_charge_is_batched(). */
#define PSX_TCC_CHARGE_MODES() (psx_modes_word(0) | psx_modes_word(1) | (psx_modes_word(2) ^ PSX_MODES_W2_QUIET))
/* The charge modes are zero only when words 0 and 1 are zero and word 2 equals its quiet pattern,
   since the XOR turns an equal word into 0. Cycles may collect in g_psx_cyc_batch only then, and
   only while a deferring function is active, because its exit is what flushes them. Otherwise
   psx_cyc_charge goes to its cold function, and psx_tc_run and psx_tc_run_load yield 0 without
   touching the scoreboard. */
#define PSX_TCC_BATCHED() (g_psx_cyc_bb_defer > 0 && !PSX_TCC_CHARGE_MODES())

/* psx_tc_modes_quiet(). */
#define psx_tc_modes_quiet()                                                                               \
    (!(PSX_TCC_CHARGE_MODES() | psx_modes_word(3) | (psx_modes_word(4) ^ PSX_MODES_W4_QUIET) |              \
       (psx_modes_word(5) ^ PSX_MODES_W5_QUIET) | psx_modes_word(6) | psx_modes_word(7)))

/* One register's countdown cleared when the constant mask m names it. */
#define PSX_TCC_CLR(cd, m, r) (((m) & (1u << (r))) ? ((cd)[r] = 0) : 0),
/* Eight clears in a row for registers r to r+7. Each PSX_TCC_CLR ends in a comma, so the expansion
   is an unfinished comma expression and needs an operand after it, which is the closing 0 in
   PSX_TCC_CLEAR. With the mask 0x300 and r = 8 only the stores for r8 and r9 remain; the other six
   terms fold to 0. */
#define PSX_TCC_CLR8(cd, m, r)                                                                             \
    PSX_TCC_CLR(cd, m, r) PSX_TCC_CLR(cd, m, r + 1) PSX_TCC_CLR(cd, m, r + 2) PSX_TCC_CLR(cd, m, r + 3)    \
    PSX_TCC_CLR(cd, m, r + 4) PSX_TCC_CLR(cd, m, r + 5) PSX_TCC_CLR(cd, m, r + 6) PSX_TCC_CLR(cd, m, r + 7)
/* psx_cyc_clear_countdowns(cd, mask): unrolled for a constant mask. */
#define PSX_TCC_CLEAR(cd, mask)                                                                            \
    ((void)(__builtin_constant_p(mask)                                                                     \
                ? (PSX_TCC_CLR(cd, mask, 1) PSX_TCC_CLR(cd, mask, 2) PSX_TCC_CLR(cd, mask, 3)              \
                   PSX_TCC_CLR(cd, mask, 4) PSX_TCC_CLR(cd, mask, 5) PSX_TCC_CLR(cd, mask, 6)              \
                   PSX_TCC_CLR(cd, mask, 7) PSX_TCC_CLR8(cd, mask, 8) PSX_TCC_CLR8(cd, mask, 16)           \
                   PSX_TCC_CLR8(cd, mask, 24) 0)                                                           \
                : ((psx_cyc_clear_countdowns)(cd, mask), 0)))

/* psx_cyc_charge(n), for a constant n. */
#define psx_cyc_charge(n)                                                                                  \
    do {                                                                                                   \
        if (PSX_TCC_BATCHED() && g_psx_cyc_batch <= 0xFFFFFFFFu - (uint32_t)(n))                            \
            g_psx_cyc_batch += (n);                                                                        \
        else                                                                                               \
            psx_cyc_charge_cold(n);                                                                        \
    } while (0)

/* psx_cyc_step(ctx, mask). */
#define psx_cyc_step(ctx, mask)                                                                            \
    do {                                                                                                   \
        uint32_t psx_st_i = (ctx)->stall_index, psx_st_t;                                                  \
        if ((ctx)->load_countdown[psx_st_i] != 0)                                                          \
            (ctx)->load_countdown[psx_st_i]--;                                                             \
        else                                                                                               \
            psx_cyc_charge(1);                                                                             \
        PSX_TCC_CLEAR((ctx)->load_countdown, (mask) & ~1u);                                                \
        psx_st_t = (ctx)->inflight_target;                                                                 \
        (ctx)->load_countdown[psx_st_t] = (uint8_t)(ctx)->inflight_latency;                                \
        (ctx)->last_retired = (uint8_t)psx_st_t;                                                           \
        (ctx)->stall_index = (uint8_t)((ctx)->stall_index | (psx_st_t & 31u));                             \
        (ctx)->inflight_target = PSX_LOAD_NONE;                                                            \
    } while (0)

/* The common case of a timed main-RAM load (psx_cyc_load_word/half): no
 * lockstep, recording, bus recovery or poll proof, inside RAM below KSEG2,
 * the load-delay model on and charges batched with room for the load's few cycles. Then the step
 * and psx_cyc_load_fast_timing's charges are one sum. */
#define PSX_TCC_LOAD_FAST(a, p, last)                                                                      \
    (!(PSX_TCC_CHARGE_MODES() | psx_modes_word(3) | (psx_modes_word(4) ^ PSX_MODES_W4_QUIET) |              \
       (psx_modes_word(6) >> 32)) &&                                                                               \
     (p) < 0x800000u - (last) && (a) < 0xC0000000u && g_psx_cyc_bb_defer > 0 && g_psx_cyc_batch < 0xFFFFFF00u)
/* psx_cyc_load_fast_timing(ctx, dest, srcmask) in that case. */
#define PSX_TCC_LOAD_TIMING(ctx, dest, srcmask)                                                            \
    do {                                                                                                   \
        uint32_t psx_lt_i = (ctx)->stall_index, psx_lt_k = (ctx)->load_countdown[psx_lt_i] == 0, psx_lt_d; \
        if (!psx_lt_k)                                                                                     \
            (ctx)->load_countdown[psx_lt_i]--;                                                             \
        PSX_TCC_CLEAR((ctx)->load_countdown, (srcmask) & ~1u);                                             \
        psx_lt_d = (ctx)->inflight_target;                                                                 \
        if (psx_lt_d == (dest))                                                                            \
            psx_lt_d = 0;                                                                                  \
        (ctx)->load_countdown[psx_lt_d] = (uint8_t)(ctx)->inflight_latency;                                \
        (ctx)->last_retired = (uint8_t)psx_lt_d;                                                           \
        (ctx)->load_countdown[psx_lt_i | (psx_lt_d & 31u)] = 0;                                            \
        (ctx)->stall_index = 0;                                                                            \
        (ctx)->inflight_latency = PSX_CYC_RAM_LOAD_LATENCY;                                                \
        (ctx)->inflight_target = (uint8_t)(dest);                                                          \
        g_psx_cyc_batch += psx_lt_k + ((psx_lt_d >> 4) & 2u) + PSX_CYC_RAM_LOAD_LATENCY;                   \
    } while (0)

/* A timed load of a T (n bytes) from main RAM, the functions' own uncommon
 * path the fallback: the common case of psx_cyc_load_word and
 * psx_cyc_load_half. */
#define PSX_TCC_LOAD(ctx, addr, dest, srcmask, T, n)                                                       \
    ({                                                                                                     \
        uint32_t psx_lw_a = (addr), psx_lw_p = psx_lw_a & 0x1FFFFFFFu;                                     \
        T psx_lw_v;                                                                                        \
        if (PSX_TCC_LOAD_FAST(psx_lw_a, psx_lw_p, (n) - 1u)) {                                                       \
            PSX_TCC_LOAD_TIMING(ctx, dest, srcmask);                                                       \
            psx_lw_v = *(const T*)(g_psx_ram + (psx_lw_p & g_psx_ram_mask));                               \
        } else {                                                                                           \
            psx_lw_v = (T)psx_cyc_load_other(ctx, psx_lw_a, dest, srcmask, n);                             \
        }                                                                                                  \
        psx_lw_v;                                                                                          \
    })
/* With n = 4 the physical address must be below 0x7FFFFD, so that the last byte of the word still
   lies under 0x800000; the RAM mask then folds the mirrors. The charge is the load latency, plus 1
   if the stall index had no countdown to pay the step, plus 2 if the retired target has bit 5 set,
   as the spare index past r31 does. A target from r0 to r31 adds nothing there, and neither does a
   load in flight to the same dest, which is retired as r0. */
#define psx_cyc_load_word(ctx, addr, dest, srcmask)                                                        \
    PSX_TCC_LOAD(ctx, addr, dest, srcmask, uint32_t, 4u)
/* The value has the type uint16_t on both paths, so it arrives zero-extended and a sign-extending
   load must widen it itself, through int16_t. With n = 2 the limit on the physical address is
   0x7FFFFF, one byte less than the end, so that both bytes lie inside. */
#define psx_cyc_load_half(ctx, addr, dest, srcmask)                                                        \
    PSX_TCC_LOAD(ctx, addr, dest, srcmask, uint16_t, 2u)

/* psx_cyc_batch_flush(). */
#define psx_cyc_batch_flush()                                                                              \
    do {                                                                                                   \
        uint32_t psx_fl_b;                                                                                 \
        if ((psx_modes_word(0) | psx_modes_word(1)) != 0) {                                                \
            psx_cyc_batch_flush_cold();                                                                    \
        } else if ((psx_fl_b = g_psx_cyc_batch) != 0) {                                                    \
            g_psx_cyc_batch = 0;                                                                           \
            g_psx_cyc_batch_limit = 0;                                                                     \
            psx_cycle_count += psx_fl_b;                                                                   \
            if (psx_cycle_count >= psx_next_service_cycle && !psx_in_device_service)                       \
                psx_devices_service_to_now();                                                              \
        }                                                                                                  \
    } while (0)

/* psx_cyc_bb_defer_cleanup(). */
#define psx_cyc_bb_defer_cleanup()                                                                         \
    do {                                                                                                   \
        if (g_psx_cyc_bb_defer > 0)                                                                        \
            g_psx_cyc_bb_defer--;                                                                          \
        if (g_psx_cyc_bb_defer == 0)                                                                       \
            psx_cyc_batch_flush();                                                                         \
    } while (0)

/* The module's psx_tc_exit() at every function's end: the call is the
 * cleanup itself, and the module's own definition, psx_tc_exit(void),
 * defines an unused psx_tc_exit_outline instead. */
#define psx_tc_exit(...) PSX_TCC_EXIT_##__VA_ARGS__
/* psx_tc_exit pastes its argument onto the prefix PSX_TCC_EXIT_. The word void in the definition's
   parameter list therefore selects this name, which turns the definition's head into that of
   another function. Without it the definition itself would expand to the cleanup statement and not
   compile. */
#define PSX_TCC_EXIT_void psx_tc_exit_outline(void)
/* An empty argument list pastes nothing and lands here. The cleanup is a do-while statement, so
   psx_tc_exit() can stand only as a statement, not inside an expression. From a deferral depth of
   2 it only counts down to 1 and the batch stays; from 1 it reaches 0 and flushes the batch into
   the cycle count. */
#define PSX_TCC_EXIT_ psx_cyc_bb_defer_cleanup()

/* psx_tc_fetch(ctx, pc). */
#define psx_tc_fetch(ctx, pc)                                                                              \
    do {                                                                                                   \
        if (g_psx_icache_tv[((pc) >> 2) & 0x3FFu] != (pc))                                                 \
            psx_icache_fetch_miss(ctx, pc);                                                                \
    } while (0)

/* psx_tc_irq_pending(ctx). */
#define psx_tc_irq_pending(ctx)                                                                            \
    (((i_stat & i_mask) | g_psx_irq_busy |                                                                 \
      (*(const uint32_t*)((const char*)(ctx) + (offsetof(CPUState, cop0) + 4u * 13u)) &                      \
       *(const uint32_t*)((const char*)(ctx) + (offsetof(CPUState, cop0) + 4u * 12u)) & 0x300u)) != 0)

/* psx_tc_irq_none(ctx) and psx_tc_irq(ctx, next). */
#define psx_tc_irq_none(ctx) (g_psx_fast_form && !psx_tc_irq_pending(ctx))
/* The call is skipped only when the fast form is on and nothing is pending: no enabled bit in
   i_stat, no g_psx_irq_busy and no software interrupt, which is bit 8 or 9 set in both Cause (cop0
   13) and SR (cop0 12). SR's interrupt enable bit is not looked at here, so making the call does
   not yet mean that an interrupt is taken. */
#define psx_tc_irq(ctx, next)                                                                              \
    do {                                                                                                   \
        if (!psx_tc_irq_none(ctx))                                                                         \
            psx_check_interrupts_at(ctx, next);                                                            \
    } while (0)

/* psx_tc_irq_clear(ctx, next, clear). */
#define psx_tc_irq_clear(ctx, next, clear)                                                                 \
    ((((clear) & 1u) || psx_tc_irq_none(ctx)) ? 1u : ((psx_tc_irq_clear)(ctx, next, clear)))

/* psx_tc_irq_quiet(ctx, next). */
#define psx_tc_irq_quiet(ctx, next) ((g_psx_fast_form && !psx_tc_irq_pending(ctx)) ? 1 : (psx_tc_irq_quiet)(ctx, next))

/* The inline direct call's psx_tc_direct_ok(), psx_tc_enter(ctx, at,
 * resume) and psx_tc_returned(ctx, link, site). */
#define psx_tc_direct_ok() (g_psx_direct_depth == g_psx_dispatch_depth && g_psx_cyc_bb_defer < PSX_DIRECT_DEPTH)
/* Folds four conditions into one test against zero: the XOR of the two depths is 0 only when they
   are equal, and a call bail or a pending RFE escape sets bits of its own. It asks for more than
   psx_tc_direct_ok, which ignores those two flags. The deferral count must also be below
   PSX_DIRECT_DEPTH, which bounds how deep inline calls can nest. */
#define psx_tc_jump_ok()                                                                                   \
    (!((uint32_t)(g_psx_direct_depth ^ g_psx_dispatch_depth) | (uint32_t)(g_psx_call_bail | g_rfe_escape_pending)) && \
     g_psx_cyc_bb_defer < PSX_DIRECT_DEPTH)
/* The order matters: pc is 0 while the interrupt check runs for the entry at "at", and resume is
   written last, so pc holds resume afterwards whatever the check left in it. Written as a comma
   expression so that psx_tc_returned can use it inside a conditional. The pending test stands
   alone here, without g_psx_fast_form. */
#define psx_tc_enter(ctx, at, resume)                                                                      \
    ((ctx)->pc = 0, psx_tc_irq_pending(ctx) ? psx_check_interrupts_dispatch_entry(ctx, at) : (void)0,     \
     (ctx)->pc = (resume), (void)0)
/* Yields 1 when the callee really came back to link and the caller may carry on inline. pc is
   compared first, since psx_tc_enter overwrites it. The generation the call site holds must still
   be the current one: with a site value of 5 and g_text_guard_gen at 6 the result is 0, although
   pc matches. On 0 nothing has been changed, so pc still says where to go on; on 1 the return
   point has had its interrupt check and pc is link again. */
#define psx_tc_returned(ctx, link, site)                                                                   \
    (((ctx)->pc != (link) || (g_psx_call_bail | g_rfe_escape_pending) || !psx_tc_direct_ok() ||            \
      (site) != g_text_guard_gen)                                                                          \
         ? 0                                                                                               \
         : (psx_tc_enter(ctx, link, link), 1))

/* psx_tc_leave_quiet() and psx_tc_back(ctx, link, site). */
#define psx_tc_leave_quiet() (g_psx_cyc_bb_defer > 0 ? g_psx_cyc_bb_defer-- : 0, 1)
/* The same conditions as psx_tc_returned, turned round, but a pure test: it makes no interrupt
   check and writes no pc. A caller that needs the check at the return point has to make it
   separately. Its counterpart psx_tc_leave_quiet likewise does less than the full exit: it lowers
   the deferral count and does not flush the batch, even when the count reaches 0. */
#define psx_tc_back(ctx, link, site)                                                                       \
    ((ctx)->pc == (link) && !(g_psx_call_bail | g_rfe_escape_pending) && psx_tc_direct_ok() &&             \
     (site) == g_text_guard_gen)

/* psx_tc_run_charge(k); a constant k needs no local. */
#define PSX_TCC_RUN_CHARGE_ANY(k)                                                                          \
    ({                                                                                                     \
        uint32_t psx_rc_k = (k), psx_rc_s = g_psx_cyc_batch + psx_rc_k;                                    \
        if (psx_rc_s >= psx_rc_k)                                                                          \
            g_psx_cyc_batch = psx_rc_s;                                                                    \
        else                                                                                               \
            psx_cyc_charge_cold(psx_rc_k);                                                                 \
    })
/* Adds k to the batch, or hands it to the cold function when the 32-bit sum would wrap. For the
   constant 5 the largest batch that still takes it is 0xFFFFFFFA. For a variable k the sum is
   formed first, and a wrap shows as a sum smaller than k. There is no test of the modes here, so
   the caller must already have found PSX_TCC_BATCHED true, as psx_tc_run and psx_tc_run_load do. */
#define psx_tc_run_charge(k)                                                                               \
    ((void)(__builtin_constant_p(k) ? (g_psx_cyc_batch <= 0xFFFFFFFFu - (uint32_t)(k)                      \
                                           ? (void)(g_psx_cyc_batch += (k))                                \
                                           : psx_cyc_charge_cold(k))                                       \
                                    : PSX_TCC_RUN_CHARGE_ANY(k)))

/* psx_tc_run(ctx, masks, n, used). With no countdown running at all, the
 * usual case, the steps pay their issue cycles; with only the stall index's
 * running, its register unused by the run, that countdown pays the first. */
#define psx_tc_run(ctx, masks, n, used)                                                                    \
    ((g_psx_fast_form && PSX_TCC_BATCHED()) ? ({                                                           \
        if (PSX_TCC_QUIET_SCORE(ctx) && PSX_TCC_CD_ZERO(ctx)) {                                            \
            (ctx)->load_countdown[PSX_LOAD_NONE] = (uint8_t)(ctx)->inflight_latency;                       \
            (ctx)->last_retired = PSX_LOAD_NONE;                                                           \
            psx_tc_run_charge(n);                                                                          \
        } else if (PSX_TCC_QUIET_SCORE(ctx) && !(((used) >> (ctx)->stall_index) & 1u)) {                   \
            /* The stall index's countdown set aside while the others are tested. */                      \
            uint32_t psx_ru_s = (ctx)->stall_index, psx_ru_c = (ctx)->load_countdown[psx_ru_s], psx_ru_m;  \
            (ctx)->load_countdown[psx_ru_s] = 0;                                                           \
            if (PSX_TCC_CD_ZERO(ctx)) {                                                                    \
                psx_ru_m = psx_ru_c > (n) ? (n) : psx_ru_c;                                                \
                (ctx)->load_countdown[psx_ru_s] = (uint8_t)(psx_ru_c - psx_ru_m);                          \
                (ctx)->load_countdown[PSX_LOAD_NONE] = (uint8_t)(ctx)->inflight_latency;                   \
                (ctx)->last_retired = PSX_LOAD_NONE;                                                       \
                psx_tc_run_charge((n) - psx_ru_m);                                                         \
            } else {                                                                                       \
                (ctx)->load_countdown[psx_ru_s] = (uint8_t)psx_ru_c;                                       \
                psx_tc_run_charge(psx_tc_run_cycles(ctx, masks, n));                                       \
            }                                                                                              \
        } else {                                                                                           \
            psx_tc_run_charge(psx_tc_run_cycles(ctx, masks, n));                                           \
        }                                                                                                  \
        1;                                                                                                 \
    })                                                                                                     \
                                            : 0)

/* Countdown word i without register d's byte (d constant). */
#define PSX_TCC_CD_WORD_BUT(ctx, i, d)                                                                     \
    ((uint32_t)(d) >> 3 == (i) ? (PSX_TCC_CD_WORD(ctx, i) & ~((uint64_t)0xFFu << (8u * ((d) & 7u))))         \
                               : PSX_TCC_CD_WORD(ctx, i))

/* psx_tc_run_load(ctx, masks, n, d, lim, use), for constant d, lim, use. */
#define psx_tc_run_load(ctx, masks, n, d, lim, use)                                                        \
    ((g_psx_fast_form && PSX_TCC_BATCHED()) ? ({                                                           \
        uint32_t psx_rl_c;                                                                                 \
        if ((PSX_TCC_SCORE(ctx) & 0xFF00FF00u) == ((uint32_t)(d) << 24) &&                                 \
            !(PSX_TCC_CD_WORD_BUT(ctx, 0, d) | PSX_TCC_CD_WORD_BUT(ctx, 1, d) | PSX_TCC_CD_WORD_BUT(ctx, 2, d) | \
              PSX_TCC_CD_WORD_BUT(ctx, 3, d))) {                                                           \
            psx_rl_c = (uint8_t)(ctx)->inflight_latency;                                                   \
            if (psx_rl_c < (lim)) {                                                                        \
                (ctx)->load_countdown[d] = 0;                                                              \
                psx_rl_c = (n) - psx_rl_c;                                                                 \
            } else {                                                                                       \
                (ctx)->load_countdown[d] = (uint8_t)((use) ? 0 : psx_rl_c - (lim));                        \
                psx_rl_c = (n) - (lim);                                                                    \
            }                                                                                              \
            (ctx)->load_countdown[PSX_LOAD_NONE] = (uint8_t)(ctx)->inflight_latency;                       \
            (ctx)->last_retired = PSX_LOAD_NONE;                                                           \
            (ctx)->stall_index = (uint8_t)(d);                                                             \
            (ctx)->inflight_target = PSX_LOAD_NONE;                                                        \
            psx_tc_run_charge(psx_rl_c);                                                                   \
        } else {                                                                                           \
            psx_tc_run_charge(psx_tc_run_cycles(ctx, masks, n));                                           \
        }                                                                                                  \
        1;                                                                                                 \
    })                                                                                                     \
                                            : 0)

/* psx_tc_sw_ram and its kin: psx_tc_store_class's store of the T (n bytes)
 * in v where the context's callback cb is the bus's own fn, 1 when made
 * inline, 2 out of line;
 * psx_tc_sw and its kin: that, else the callback (for SH and SB psx_sh and
 * psx_sb, which hand the bus the whole register). PSX_TCC_SETTLED is
 * dirty_ram_text_store_settled (the word the store leaves against the
 * image's). */
#define PSX_TCC_LANE(o, n) ((uint32_t)((n) == 2 ? 0xFFFFu : 0xFFu) << (((o) & 3u) * 8u))
/* The whole aligned word as it would read after the store, worked out before anything is written.
   A narrow store replaces only its lane: SH of 0xABCD at offset 0x102 has the lane 0xFFFF0000, so
   the result is 0xABCD0000 with the old low half. The store must not run past the word, which
   PSX_TCC_STORE_RAM checks beforehand with (offset & 3) + n <= 4. */
#define PSX_TCC_STORED_WORD(o, v, n)                                                                       \
    ((n) == 4 ? (uint32_t)(v)                                                                              \
              : (*(const uint32_t*)(g_psx_ram + ((o) & ~3u)) & ~PSX_TCC_LANE(o, n)) |                      \
                    (((uint32_t)(v) << (((o) & 3u) * 8u)) & PSX_TCC_LANE(o, n)))
/* Each RAM word has an 8-byte entry, so the word at offset 0x100 is looked up at byte 0x200 of the
   table. The subtraction covers two kinds of entry in one compare. With a high half of 0, a stored
   word equal to the low half gives 0 - 1, whose high half is not zero, so only a different word is
   settled. With a high half of 1, an equal word gives 0xFFFFFFFF and is settled, while a different
   one is not. A larger high half is never settled. */
#define PSX_TCC_SETTLED(o, v, n)                                                                           \
    ((((*(const uint64_t*)(g_text_settled_base + 2u * ((o) & ~3u)) ^ PSX_TCC_STORED_WORD(o, v, n)) - 1u) >> 32) == 0)
/* The inline path needs the bus's own callback in the context, modes word 3 at zero and SR bit 16
   (cache isolated) clear; failing one of these gives 0 with nothing stored. The class is looked up
   per 4 KB page, so 0x80012345 uses entry 0x80012. Plain RAM is written at once, a text page only
   if the store stays within one word and leaves it settled. Everything else goes to
   psx_tc_store_ram_out, whose result is doubled, so its 0 remains 0 and tells the caller that the
   store is still to be made. */
#define PSX_TCC_STORE_RAM(ctx, cb, fn, T, n, a, v)                                                         \
    ({                                                                                                     \
        uint32_t psx_sr_a = (a), psx_sr_v = (T)(v), psx_sr_k = 0;                                          \
        if ((ctx)->cb == fn && (psx_modes_word(3) | (*g_psx_sr & 0x10000u)) == 0) {                        \
            uint32_t psx_sr_c = g_psx_store_class[psx_sr_a >> 12], psx_sr_o = psx_sr_a & g_psx_ram_mask;   \
            if (psx_sr_c == PSX_STORE_RAM ||                                                               \
                (psx_sr_c == (PSX_STORE_RAM | PSX_DIRTY_ATTN_TEXT) && (psx_sr_o & 3u) + (n) <= 4u &&       \
                 PSX_TCC_SETTLED(psx_sr_o, psx_sr_v, n))) {                                                \
                g_guest_store_count++;                                                                     \
                *(T*)(g_psx_ram + psx_sr_o) = (T)psx_sr_v;                                                 \
                psx_sr_k = 1;                                                                              \
            } else {                                                                                       \
                psx_sr_k = psx_tc_store_ram_out(psx_sr_a, psx_sr_v, n) << 1;                               \
            }                                                                                              \
        }                                                                                                  \
        psx_sr_k;                                                                                          \
    })
/* Makes the store exactly once: the callback runs only after a 0 from PSX_TCC_STORE_RAM, since 1
   and 2 both mean it is done. The address and value expressions are evaluated a second time on
   that path, so they must have no side effects. */
#define PSX_TCC_STORE(ctx, cb, fn, T, n, a, v)                                                             \
    do {                                                                                                   \
        if (!PSX_TCC_STORE_RAM(ctx, cb, fn, T, n, a, v))                                                   \
            (ctx)->cb((a), (T)(v));                                                                        \
    } while (0)
/* Differs from PSX_TCC_STORE in passing v on without narrowing. For SB of a register holding
   0x12345678 the RAM path writes 0x78, while the out function receives the full 0x12345678. A cast
   to T here would lose the upper bits that the bus is meant to see. */
#define PSX_TCC_STORE_NARROW(ctx, cb, fn, T, n, out, a, v)                                                 \
    do {                                                                                                   \
        if (!PSX_TCC_STORE_RAM(ctx, cb, fn, T, n, a, v))                                                   \
            out((ctx), (a), (v));                                                                          \
    } while (0)
/* The _ram forms leave the fallback to the caller, who must test for 0. With n = 4 only an aligned
   word can take the settled path on a text page, because any other offset has (offset & 3) + 4
   above 4 and goes out of line. */
#define psx_tc_sw_ram(ctx, a, v) PSX_TCC_STORE_RAM(ctx, write_word, psx_write_word, uint32_t, 4, a, v)
/* On a text page a half-word at byte 3 of a word would cross into the next one, 3 + 2 being 5, and
   so goes out of line. */
#define psx_tc_sh_ram(ctx, a, v) PSX_TCC_STORE_RAM(ctx, write_half, psx_write_half, uint16_t, 2, a, v)
/* A byte always fits its word, even at byte 3, so on a text page only the settled test decides
   between the inline store and the call. */
#define psx_tc_sb_ram(ctx, a, v) PSX_TCC_STORE_RAM(ctx, write_byte, psx_write_byte, uint8_t, 1, a, v)
/* The value is already the full register width, so the cast to uint32_t in the fallback drops
   nothing and the callback can be called directly, without a helper such as psx_sh. */
#define psx_tc_sw(ctx, a, v) PSX_TCC_STORE(ctx, write_word, psx_write_word, uint32_t, 4, a, v)
/* The callback compared against is write_half, but the fallback goes through psx_sh, which gets
   the context and the uncut register. */
#define psx_tc_sh(ctx, a, v) PSX_TCC_STORE_NARROW(ctx, write_half, psx_write_half, uint16_t, 2, psx_sh, a, v)
/* Works like psx_tc_sh with a lane of one byte: the callback compared is write_byte and the
   fallback is psx_sb. */
#define psx_tc_sb(ctx, a, v) PSX_TCC_STORE_NARROW(ctx, write_byte, psx_write_byte, uint8_t, 1, psx_sb, a, v)

/* A block's static form: psx_tc_quiet(ctx), psx_tc_entered, psx_tc_commit_due,
 * psx_tc_commit, psx_tc_advance, the form's clock (psx_tc_clock, psx_tc_tick,
 * psx_tc_service, psx_tc_linear), the multiply unit's start and wait and the
 * RAM reads. */
#define psx_tc_quiet(ctx)                                                                                  \
    (psx_tc_modes_quiet() && (g_psx_cyc_batch | g_psx_cyc_batch_limit) == 0 &&                              \
     (ctx)->inflight_target == PSX_LOAD_NONE &&                                                             \
     PSX_TCC_CD_ZERO(ctx))
/* The general form of psx_tc_quiet, for a form worked out for a particular scoreboard instead of
   an empty one. Every countdown must match exactly: c1 = 0x200 means that r9 has 2 left and the
   rest of r8 to r15 none. The masks m and lm choose which bits of the score word and of the
   latency count, and a mask of 0 with a value of 0 leaves that part untested. Batch and limit must
   be 0, so that psx_cycle_count alone is the current time. */
#define psx_tc_entered(ctx, c0, c1, c2, c3, m, s, lm, l)                                                   \
    (psx_tc_modes_quiet() && (g_psx_cyc_batch | g_psx_cyc_batch_limit) == 0 && PSX_TCC_CD_WORD(ctx, 0) == (c0) && \
     PSX_TCC_CD_WORD(ctx, 1) == (c1) && PSX_TCC_CD_WORD(ctx, 2) == (c2) && PSX_TCC_CD_WORD(ctx, 3) == (c3) &&  \
     (PSX_TCC_SCORE(ctx) & (m)) == (s) && ((ctx)->inflight_latency & (lm)) == (l))
/* Only moves the clock and reports whether a service is due; the caller makes the service. With b
   set the batch is folded in first and emptied, so its cycles count exactly once: a count of 100,
   a batch of 5 and k = 7 give 112, due if the next service is at 112 or earlier. With b clear a
   batch stays where it is and is not part of the comparison. */
#define psx_tc_commit_due(k, b)                                                                            \
    ((b) ? (void)(psx_cycle_count += g_psx_cyc_batch, g_psx_cyc_batch = 0) : (void)0,                       \
     psx_cycle_count += (k), psx_cycle_count >= psx_next_service_cycle)
/* Brings the clock up to date including the batch, then lets the devices catch up if their time
   has come. Unlike psx_cyc_batch_flush it looks at neither the modes words nor
   psx_in_device_service, and it leaves g_psx_cyc_batch_limit as it is. */
#define psx_tc_commit(k)                                                                                   \
    do {                                                                                                   \
        if (psx_tc_commit_due(k, 1))                                                                       \
            psx_devices_service_to_now();                                                                  \
    } while (0)
/* As psx_tc_commit, but with the batch optional and the outcome returned. A result of 1 tells the
   caller that the devices ran, so whatever it had derived from the clock or from device state
   before this point may no longer hold. */
#define psx_tc_advance(k, b)                                                                               \
    ({                                                                                                     \
        int psx_ad_r = psx_tc_commit_due(k, b);                                                            \
        if (psx_ad_r)                                                                                      \
            psx_devices_service_to_now();                                                                  \
        psx_ad_r;                                                                                          \
    })
/* Starts the form's local copy of the clock. If bit 0 of clear is not set the limit becomes 0,
   which every clock value reaches, so each psx_tc_tick then reports and the caller goes on to
   psx_tc_service, which compares with the real service time. With the bit set, ticks stay silent
   until that time. */
#define psx_tc_clock(clk, lim, clear)                                                                      \
    (*(clk) = psx_cycle_count, *(lim) = ((clear) & 1u) ? psx_next_service_cycle : 0)
/* Adds k to the local clock and publishes it. With b the batch is dropped, not added, because
   psx_tc_linear has already counted those cycles in the local clock: from 1000, a linear 6 gives
   clock 1006 and batch 6, and a tick of 4 then publishes 1010 and empties the batch. Adding the
   batch as well would count the 6 twice. The result says only that the limit is reached, not that
   a service is due. */
#define psx_tc_tick(clk, lim, k, b)                                                                        \
    (*(clk) += (k), psx_cycle_count = *(clk), (b) ? (void)(g_psx_cyc_batch = 0) : (void)0, *(clk) >= (lim))
/* Follows a tick that reported, when psx_cycle_count is current. After a service the local clock
   is read again, as the devices may have moved the global one, and the limit is set to 0, so from
   then on every tick reports and comes back here. When nothing is due it yields 0 and leaves both
   locals alone. */
#define psx_tc_service(clk, lim)                                                                           \
    (psx_cycle_count >= psx_next_service_cycle                                                             \
         ? (psx_devices_service_to_now(), *(clk) = psx_cycle_count, *(lim) = 0, 1)                         \
         : 0)
/* Advances the local clock without publishing it: psx_cycle_count stays behind by just the cycles
   held in the batch. That keeps the state right for code that flushes the batch, while a later
   psx_tc_tick with b set publishes the sum and clears it. There is no test for a due service or
   for a batch that wraps. */
#define psx_tc_linear(clk, k) (*(clk) += (k), g_psx_cyc_batch += (k))
/* Makes psx_cycle_count current before it is compared with or copied into muldiv_ready. A k of 0
   still needs the flush, since earlier cycles may be waiting in the batch; it then follows the
   flush's own tests of the modes and of a running device service. */
#define psx_tc_muldiv_commit(k)                                                                            \
    do {                                                                                                   \
        if ((k) != 0)                                                                                      \
            psx_tc_commit(k);                                                                              \
        else                                                                                               \
            psx_cyc_batch_flush();                                                                         \
    } while (0)
/* The latency is evaluated once and before the commit; the ready time is counted from the clock
   after it. With a count of 500, a batch of 3, k = 2 and a latency of 37, the clock becomes 505
   and the unit is ready at 542, if no device service moves the clock in between. Setting the time
   first would let the pending 5 cycles run off the latency. */
#define psx_tc_muldiv_set(ctx, k, latency)                                                                 \
    do {                                                                                                   \
        uint32_t psx_ms_l = (latency);                                                                     \
        psx_tc_muldiv_commit(k);                                                                           \
        (ctx)->muldiv_ready = psx_cycle_count + psx_ms_l;                                                  \
    } while (0)
/* Waits until the multiply unit is ready, charging the cycles left: ready at 542 and now at 520
   advances 22. Exactly one cycle left is a case of its own: it costs nothing, and the ready time
   is pulled back to now so that a second read does not wait either. A ready time already reached
   changes nothing. The advance passes b = 0 because the commit before it has dealt with the batch. */
#define psx_tc_muldiv_wait(ctx, k)                                                                         \
    do {                                                                                                   \
        uint64_t psx_mw_n, psx_mw_r;                                                                       \
        psx_tc_muldiv_commit(k);                                                                           \
        psx_mw_n = psx_cycle_count;                                                                        \
        psx_mw_r = (ctx)->muldiv_ready;                                                                    \
        if (psx_mw_r == psx_mw_n + 1)                                                                      \
            (ctx)->muldiv_ready = psx_mw_n;                                                                \
        else if (psx_mw_r > psx_mw_n)                                                                      \
            psx_tc_advance((uint32_t)(psx_mw_r - psx_mw_n), 0);                                            \
    } while (0)
/* True for an address outside the first lim bytes of RAM in each of its segments. The signed
   compare settles the usual case in one test: with lim = 0x200000, 0x80100000 is below 0x80200000
   and is at once known to be inside. 0x00100000 and 0xA0100000 pass that test and are found inside
   by their physical address, while 0x1F801810 is outside. The last term rejects addresses from
   0xC0000000 up, whose low 29 bits could look like RAM. */
#define psx_tc_ram_out(a, lim)                                                                             \
    ((int32_t)(a) >= (int32_t)(0x80000000u + (lim)) && (((a) & 0x1FFFFFFFu) >= (lim) || (a) >= 0xC0000000u))
/* A bare read with no range test, timing or scoreboard work. The mask turns any address into some
   RAM offset, so an I/O address would quietly read RAM; the caller must have ruled that out, for
   example with psx_tc_ram_out, and must account for the load's cycles itself. */
#define psx_tc_ram_word(a) (*(const uint32_t*)(g_psx_ram + ((a) & g_psx_ram_mask)))
/* Gives the half-word zero-extended; a signed load has to pass it through int16_t. The same
   condition holds as for psx_tc_ram_word: the address must already be known to lie in RAM. */
#define psx_tc_ram_half(a) (*(const uint16_t*)(g_psx_ram + ((a) & g_psx_ram_mask)))
/* Splits the masking from the read, so that one offset can serve several psx_tc_ram_byte_at reads. */
#define psx_tc_ram_off(a) ((a) & g_psx_ram_mask)
/* Takes an offset from psx_tc_ram_off, not an address, and masks nothing. An amount added to the
   offset afterwards does not wrap at the end of RAM, so the sum must stay inside it. */
#define psx_tc_ram_byte_at(o) ((uint32_t)g_psx_ram[(o)])

#endif
