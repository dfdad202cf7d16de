// The exact form of a translated game block that has a static form, run from
// the block's words. It runs wherever the static form cannot (its state or
// modes not as the form was worked out for, a word not cached, a load or
// store the form leaves to the exact form), so it is the cold side of
// every such block, and one copy here costs the module nothing to compile.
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

// The step's mask, the result and the hook's operands of register work:
// false for any other word.
struct Alu {
    uint32_t dest, mask, r, a, b;
};

bool alu(const CPUState* ctx, uint32_t w, Alu& x)
{
    const uint32_t op = w >> 26, rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, rd = (w >> 11) & 31u;
    const uint32_t sa = (w >> 6) & 31u, imm = w & 0xFFFFu, simm = (uint32_t)(int32_t)(int16_t)imm;
    const uint32_t s = ctx->gpr[rs], t = ctx->gpr[rt];
    const uint32_t rtype = bit(rs) | bit(rt) | bit(rd), itype = bit(rs) | bit(rt);
    if (op == 0) {
        x.dest = rd;
        x.mask = rtype;
        switch (w & 63u) {
        // Shifts by the sa field: operands rt and the shift amount.
        case 0: x = {rd, bit(rt) | bit(rd), t << sa, t, sa}; return true;
        case 2: x = {rd, bit(rt) | bit(rd), t >> sa, t, sa}; return true;
        case 3: x = {rd, bit(rt) | bit(rd), (uint32_t)((int32_t)t >> sa), t, sa}; return true;
        // Variable shifts: operands rt and rs.
        case 4: x.r = t << (s & 31u); x.a = t; x.b = s; return true;
        case 6: x.r = t >> (s & 31u); x.a = t; x.b = s; return true;
        case 7: x.r = (uint32_t)((int32_t)t >> (s & 31u)); x.a = t; x.b = s; return true;
        // Game code wraps ADD and SUB like ADDU and SUBU.
        case 32: case 33: x.r = s + t; break;
        case 34: case 35: x.r = s - t; break;
        case 36: x.r = s & t; break;
        case 37: x.r = s | t; break;
        case 38: x.r = s ^ t; break;
        case 39: x.r = ~(s | t); break;
        case 42: x.r = (uint32_t)((int32_t)s < (int32_t)t); break;
        case 43: x.r = (uint32_t)(s < t); break;
        default: return false;
        }
        x.a = s;
        x.b = t;
        return true;
    }
    // SLTI and SLTIU compare with the sign-extended immediate; the hook
    // receives it zero-extended, as it does the logical ones'.
    switch (op) {
    case 8: case 9: x = {rt, itype, s + simm, s, simm}; return true;
    case 10: x = {rt, itype, (uint32_t)((int32_t)s < (int32_t)simm), s, imm}; return true;
    case 11: x = {rt, itype, (uint32_t)(s < simm), s, imm}; return true;
    case 12: x = {rt, itype, s & imm, s, imm}; return true;
    case 13: x = {rt, itype, s | imm, s, imm}; return true;
    case 14: x = {rt, itype, s ^ imm, s, imm}; return true;
    default: return false;
    }
}

[[noreturn]] void refused(uint32_t pc, uint32_t w)
{
    std::fprintf(stderr, "psx_tc_exact: %08X: %08X is no instruction of a static form\n", pc, w);
    std::abort();
}

// One instruction at pc that is not a branch: false for a branch or jump.
bool insn(CPUState* ctx, uint32_t pc, uint32_t w)
{
    const uint32_t op = w >> 26, rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, rd = (w >> 11) & 31u;
    const uint32_t off = (uint32_t)(int32_t)(int16_t)(w & 0xFFFFu);
    Alu x;
    if (w == 0) {
        psx_cyc_step(ctx, 0);
        return true;
    }
    if (alu(ctx, w, x)) {
        psx_cyc_step(ctx, x.mask);
        if (x.dest != 0) {
            ctx->gpr[x.dest] = x.r;
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, x.r, x.a, x.b);
        }
        return true;
    }
    const uint32_t a = ctx->gpr[rs] + off;   // a load's or store's address
    uint32_t v;
    switch (op) {
    case 0:
        switch (w & 63u) {
        case 8: case 9: return false;
        case 16: case 18: {   // MFHI, MFLO
            psx_cyc_step(ctx, bit(rd));
            if (rd == 0) {
                psx_muldiv_stall(ctx);
                return true;
            }
            const uint32_t r = (w & 2u) ? ctx->lo : ctx->hi;
            ctx->gpr[rd] = r;
            psx_muldiv_stall(ctx);
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, r, r, 0);
            return true;
        }
        case 17: case 19: {   // MTHI, MTLO
            psx_cyc_step(ctx, bit(rs));
            const uint32_t s = ctx->gpr[rs];
            *((w & 2u) ? &ctx->lo : &ctx->hi) = s;
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, s, s, 0);
            return true;
        }
        case 24: case 25: case 26: case 27: {   // MULT, MULTU, DIV, DIVU
            psx_cyc_step(ctx, bit(rs) | bit(rt));
            const uint32_t s = ctx->gpr[rs], t = ctx->gpr[rt];
            uint32_t latency = 37;
            if ((w & 63u) == 24) {
                const uint64_t p = (uint64_t)((int64_t)(int32_t)s * (int32_t)t);
                ctx->hi = (uint32_t)(p >> 32);
                ctx->lo = (uint32_t)p;
                latency = psx_mult_latency_s(s);
            } else if ((w & 63u) == 25) {
                const uint64_t p = (uint64_t)s * t;
                ctx->hi = (uint32_t)(p >> 32);
                ctx->lo = (uint32_t)p;
                latency = psx_mult_latency_u(s);
            } else if ((w & 63u) == 26) {
                // No trap on the host divider: a divisor of 0 and
                // 0x80000000 / -1 have fixed results.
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
            return true;
        }
        default: refused(pc, w);
        }
    case 15:   // LUI
        psx_cyc_step(ctx, bit(rt));
        if (rt != 0) {
            ctx->gpr[rt] = (w & 0xFFFFu) << 16;
            if (g_pgxp_active)
                psx_pgxp_alu(ctx, w, (w & 0xFFFFu) << 16, 0, 0);
        }
        return true;
    // The timed loads make their own step.
    case 32: v = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, a, rt, bit(rs)); break;
    case 33: v = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(ctx, a, rt, bit(rs)); break;
    case 35: v = psx_cyc_load_word(ctx, a, rt, bit(rs)); break;
    case 36: v = psx_cyc_load_byte(ctx, a, rt, bit(rs)); break;
    case 37: v = psx_cyc_load_half(ctx, a, rt, bit(rs)); break;
    case 40: case 41: case 43: {   // SB, SH, SW
        psx_cyc_step(ctx, bit(rs) | bit(rt));
        g_debug_last_store_pc = pc;
        const uint32_t s = ctx->gpr[rt];
        if (op == 43)
            psx_tc_sw(ctx, a, s);
        else if (op == 41)
            psx_tc_sh(ctx, a, s);
        else
            psx_tc_sb(ctx, a, s);
        if (g_pgxp_active)
            psx_pgxp_store(ctx, w, a, s);
        return true;
    }
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: return false;
    default: refused(pc, w);
    }
    // A load: the value into rt, the read alone into r0.
    if (rt != 0) {
        ctx->gpr[rt] = v;
        if (g_pgxp_active)
            psx_pgxp_load(ctx, w, a, v);
    }
    return true;
}

// The branch or jump at pc: its step, its decision (for a conditional
// branch whether it is taken, for JR and JALR the target) and its link.
uint32_t branch(CPUState* ctx, uint32_t pc, uint32_t w)
{
    const uint32_t op = w >> 26, rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, rd = (w >> 11) & 31u;
    uint32_t bt = 0;
    switch (op) {
    case 0:   // JR, JALR: the target is read before the link is written.
        psx_cyc_step(ctx, (w & 63u) == 9 ? bit(rs) | bit(rd) : bit(rs));
        bt = ctx->gpr[rs];
        if ((w & 63u) == 9 && rd != 0)
            ctx->gpr[rd] = pc + 8;
        return bt;
    case 1: {   // BLTZ, BGEZ, BLTZAL, BGEZAL
        const bool link = (rt & 16u) != 0;
        psx_cyc_step(ctx, bit(rs) | (link ? bit(31) : 0));
        bt = (rt & 1u) ? (int32_t)ctx->gpr[rs] >= 0 : (int32_t)ctx->gpr[rs] < 0;
        if (link)
            ctx->gpr[31] = pc + 8;
        return bt;
    }
    case 2: psx_cyc_step(ctx, 0); return 0;
    case 3: psx_cyc_step(ctx, bit(31)); ctx->gpr[31] = pc + 8; return 0;
    case 4: psx_cyc_step(ctx, bit(rs) | bit(rt)); return ctx->gpr[rs] == ctx->gpr[rt];
    case 5: psx_cyc_step(ctx, bit(rs) | bit(rt)); return ctx->gpr[rs] != ctx->gpr[rt];
    case 6: psx_cyc_step(ctx, bit(rs)); return (int32_t)ctx->gpr[rs] <= 0;
    case 7: psx_cyc_step(ctx, bit(rs)); return (int32_t)ctx->gpr[rs] > 0;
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
        if (!insn(ctx, pc, words[k]))
            bt = branch(ctx, pc, words[k]);
    }
    return bt;
}
