// The exact form of a translated game block that has a static form, run from
// the block's words. It runs wherever the static form cannot (its state or
// modes not as the form was worked out for, a word not cached, a load or
// store the form leaves to the exact form), so it is the cold side of
// every such block, and one copy here costs the module nothing to compile.
// It is warm in one place: a loop that polls an I/O register leaves its
// static form at the load on every round, so each instruction is decoded in
// one switch and computes only what it needs.
//
// Each instruction makes what the translator's inline exact form makes, in
// the same order: the fetch (at the block's first word and at each 16-byte
// line), the step or the timed load, the work and the precision-geometry
// hook (operands are read before the step, which touches no general
// register). Only what a static form may hold comes here: register arithmetic
// and shifts, LUI, the multiply unit and its moves, the word, half-word and
// byte loads and stores, and the block's branch with its delay slot. Game
// code has no overflow traps and no alignment checks.
#include "runtime/core/psx_translated.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t bit(uint32_t r) { return (1u << r) & ~1u; }

[[noreturn]] void refused(uint32_t pc, uint32_t w)
{
    std::fprintf(stderr, "psx_tc_exact: %08X: %08X is no instruction of a static form\n", pc, w);
    std::abort();
}

// Register work into d (r0: the step alone) with the hook's operands a, b.
inline void alu(CPUState* ctx, uint32_t w, uint32_t mask, uint32_t d, uint32_t r, uint32_t a, uint32_t b)
{
    psx_cyc_step(ctx, mask);
    if (d == 0)
        return;
    ctx->gpr[d] = r;
    if (g_pgxp_active)
        psx_pgxp_alu(ctx, w, r, a, b);
}

// A timed load's value v (its step made) from a into rt; into r0 the read
// alone.
inline void loaded(CPUState* ctx, uint32_t w, uint32_t rt, uint32_t a, uint32_t v)
{
    if (rt == 0)
        return;
    ctx->gpr[rt] = v;
    if (g_pgxp_active)
        psx_pgxp_load(ctx, w, a, v);
}

// A store of n bytes (4, 2, 1) from the instruction at pc.
inline void store(CPUState* ctx, uint32_t pc, uint32_t w, uint32_t rs, uint32_t rt, uint32_t n)
{
    psx_cyc_step(ctx, bit(rs) | bit(rt));
    g_debug_last_store_pc = pc;
    const uint32_t a = ctx->gpr[rs] + (uint32_t)(int32_t)(int16_t)(w & 0xFFFFu), v = ctx->gpr[rt];
    if (n == 4)
        psx_tc_sw(ctx, a, v);
    else if (n == 2)
        psx_tc_sh(ctx, a, v);
    else
        psx_tc_sb(ctx, a, v);
    if (g_pgxp_active)
        psx_pgxp_store(ctx, w, a, v);
}

// MULT, MULTU, DIV and DIVU (function field f) of s and t. Division never
// reaches the host divider with a divisor of 0 or with 0x80000000 / -1:
// both have fixed results instead of a trap.
void muldiv(CPUState* ctx, uint32_t w, uint32_t f, uint32_t s, uint32_t t)
{
    uint32_t latency = 37;
    if (f == 24) {
        const uint64_t p = (uint64_t)((int64_t)(int32_t)s * (int32_t)t);
        ctx->hi = (uint32_t)(p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_s(s);
    } else if (f == 25) {
        const uint64_t p = (uint64_t)s * t;
        ctx->hi = (uint32_t)(p >> 32);
        ctx->lo = (uint32_t)p;
        latency = psx_mult_latency_u(s);
    } else if (f == 26) {
        if (t == 0) {
            ctx->lo = (int32_t)s >= 0 ? 0xFFFFFFFFu : 1u;
            ctx->hi = s;
        } else if (s == 0x80000000u && t == 0xFFFFFFFFu) {
            ctx->lo = 0x80000000u;
            ctx->hi = 0;
        } else {
            ctx->lo = (uint32_t)((int32_t)s / (int32_t)t);
            ctx->hi = (uint32_t)((int32_t)s % (int32_t)t);
        }
    } else if (t == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = s;
    } else {
        ctx->lo = s / t;
        ctx->hi = s % t;
    }
    psx_muldiv_set(ctx, latency);
    if (g_pgxp_active)
        psx_pgxp_muldiv(ctx, w, ctx->hi, ctx->lo, s, t);
}

// The instruction w at pc. A branch or jump makes its step, its decision
// (whether a conditional branch is taken, for JR and JALR the target) into
// bt and its link.
void insn(CPUState* ctx, uint32_t pc, uint32_t w, uint32_t& bt)
{
    const uint32_t rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, s = ctx->gpr[rs], t = ctx->gpr[rt];
    const uint32_t imm = w & 0xFFFFu, simm = (uint32_t)(int32_t)(int16_t)imm;
    switch (w >> 26) {
    case 0: {
        const uint32_t rd = (w >> 11) & 31u, sa = (w >> 6) & 31u, f = w & 63u;
        const uint32_t rtype = bit(rs) | bit(rt) | bit(rd);
        switch (f) {
        // Shifts by the sa field: operands rt and the shift amount (SLL
        // of r0 by 0 is the nop, which steps alone).
        case 0:
            if (w == 0)
                psx_cyc_step(ctx, 0);
            else
                alu(ctx, w, bit(rt) | bit(rd), rd, t << sa, t, sa);
            return;
        case 2: alu(ctx, w, bit(rt) | bit(rd), rd, t >> sa, t, sa); return;
        case 3: alu(ctx, w, bit(rt) | bit(rd), rd, (uint32_t)((int32_t)t >> sa), t, sa); return;
        // Variable shifts: operands rt and rs.
        case 4: alu(ctx, w, rtype, rd, t << (s & 31u), t, s); return;
        case 6: alu(ctx, w, rtype, rd, t >> (s & 31u), t, s); return;
        case 7: alu(ctx, w, rtype, rd, (uint32_t)((int32_t)t >> (s & 31u)), t, s); return;
        // JR and JALR: the target is read before the link is written.
        case 8:
            psx_cyc_step(ctx, bit(rs));
            bt = s;
            return;
        case 9:
            psx_cyc_step(ctx, bit(rs) | bit(rd));
            bt = s;
            if (rd != 0)
                ctx->gpr[rd] = pc + 8;
            return;
        case 16: case 18: {   // MFHI, MFLO
            psx_cyc_step(ctx, bit(rd));
            if (rd == 0) {
                psx_muldiv_stall(ctx);
                return;
            }
            const uint32_t r = f == 18 ? ctx->lo : ctx->hi;
            ctx->gpr[rd] = r;
            psx_muldiv_stall(ctx);
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, r, r, 0);
            return;
        }
        case 17: case 19:   // MTHI, MTLO
            psx_cyc_step(ctx, bit(rs));
            *(f == 19 ? &ctx->lo : &ctx->hi) = s;
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, s, s, 0);
            return;
        case 24: case 25: case 26: case 27:
            psx_cyc_step(ctx, bit(rs) | bit(rt));
            muldiv(ctx, w, f, s, t);
            return;
        // Game code wraps ADD and SUB like ADDU and SUBU.
        case 32: case 33: alu(ctx, w, rtype, rd, s + t, s, t); return;
        case 34: case 35: alu(ctx, w, rtype, rd, s - t, s, t); return;
        case 36: alu(ctx, w, rtype, rd, s & t, s, t); return;
        case 37: alu(ctx, w, rtype, rd, s | t, s, t); return;
        case 38: alu(ctx, w, rtype, rd, s ^ t, s, t); return;
        case 39: alu(ctx, w, rtype, rd, ~(s | t), s, t); return;
        case 42: alu(ctx, w, rtype, rd, (uint32_t)((int32_t)s < (int32_t)t), s, t); return;
        case 43: alu(ctx, w, rtype, rd, (uint32_t)(s < t), s, t); return;
        default: refused(pc, w);
        }
    }
    case 1: {   // BLTZ, BGEZ, BLTZAL, BGEZAL
        const bool link = (rt & 16u) != 0;
        psx_cyc_step(ctx, bit(rs) | (link ? bit(31) : 0));
        bt = (rt & 1u) ? (int32_t)s >= 0 : (int32_t)s < 0;
        if (link)
            ctx->gpr[31] = pc + 8;
        return;
    }
    case 2: psx_cyc_step(ctx, 0); return;
    case 3: psx_cyc_step(ctx, bit(31)); ctx->gpr[31] = pc + 8; return;
    case 4: psx_cyc_step(ctx, bit(rs) | bit(rt)); bt = s == t; return;
    case 5: psx_cyc_step(ctx, bit(rs) | bit(rt)); bt = s != t; return;
    case 6: psx_cyc_step(ctx, bit(rs)); bt = (int32_t)s <= 0; return;
    case 7: psx_cyc_step(ctx, bit(rs)); bt = (int32_t)s > 0; return;
    // Immediates: ADDI and ADDIU's sign-extended; SLTI and SLTIU compare
    // with it too, but the hook receives it zero-extended, as it does the
    // logical ones'.
    case 8: case 9: alu(ctx, w, bit(rs) | bit(rt), rt, s + simm, s, simm); return;
    case 10: alu(ctx, w, bit(rs) | bit(rt), rt, (uint32_t)((int32_t)s < (int32_t)simm), s, imm); return;
    case 11: alu(ctx, w, bit(rs) | bit(rt), rt, (uint32_t)(s < simm), s, imm); return;
    case 12: alu(ctx, w, bit(rs) | bit(rt), rt, s & imm, s, imm); return;
    case 13: alu(ctx, w, bit(rs) | bit(rt), rt, s | imm, s, imm); return;
    case 14: alu(ctx, w, bit(rs) | bit(rt), rt, s ^ imm, s, imm); return;
    case 15: alu(ctx, w, bit(rt), rt, imm << 16, 0, 0); return;
    // The timed loads make their own step.
    case 32: loaded(ctx, w, rt, s + simm, (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, s + simm, rt, bit(rs))); return;
    case 33: loaded(ctx, w, rt, s + simm, (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(ctx, s + simm, rt, bit(rs))); return;
    case 35: loaded(ctx, w, rt, s + simm, psx_cyc_load_word(ctx, s + simm, rt, bit(rs))); return;
    case 36: loaded(ctx, w, rt, s + simm, psx_cyc_load_byte(ctx, s + simm, rt, bit(rs))); return;
    case 37: loaded(ctx, w, rt, s + simm, psx_cyc_load_half(ctx, s + simm, rt, bit(rs))); return;
    case 40: store(ctx, pc, w, rs, rt, 1); return;
    case 41: store(ctx, pc, w, rs, rt, 2); return;
    case 43: store(ctx, pc, w, rs, rt, 4); return;
    default: refused(pc, w);
    }
}

}  // namespace

extern "C" uint32_t psx_tc_exact(CPUState* ctx, const uint32_t* words, uint32_t start, uint32_t from, uint32_t n)
{
    uint32_t bt = 0;
    for (uint32_t k = from; k < n; k++) {
        const uint32_t pc = start + 4 * k;
        if (k == 0 || (pc & 15u) == 0)
            psx_tc_fetch(ctx, pc);
        insn(ctx, pc, words[k], bt);
    }
    return bt;
}
