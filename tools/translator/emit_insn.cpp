// The exact form of an instruction: its step, then its body as plain C on the
// context, with the precision-geometry hooks and, in the BIOS form, the
// traps. A straight run of instructions that neither load, store nor read
// the clock is charged as one sum ahead of its bodies where every fetch in
// it hits, else step by step.
#include "tools/translator/emitter.h"

#include <cctype>

#include "runtime/core/psx_memory.h"

namespace KestravinV4::translator::emit {

static constexpr uint32_t k_vector_boot = 0xBFC00180u;   // exception vector with BEV set
static constexpr uint32_t k_vector_ram = 0x80000080u;

// Registers a GTE data access reaches through the GTE's functions (their
// view or side effects differ from the plain register); the others are
// read or written in the context directly.
constexpr uint32_t k_gte_write_via_fn = 0xF08FFFAAu;   // 1,3,5,7-19,23,28-31
constexpr uint32_t k_gte_read_via_fn = 0xB08F8FAAu;    // 1,3,5,7-11,15-19,23,28,29,31

bool alu_form(const Insn& i, AluForm& f)
{
    char imm[16], sa[16], expr[96];
    std::snprintf(sa, sizeof sa, "%uu", i.sa);
    std::string rs = i.rs == 0 ? "0u" : "ctx->gpr[" + std::to_string(i.rs) + "]";
    std::string rt = i.rt == 0 ? "0u" : "ctx->gpr[" + std::to_string(i.rt) + "]";
    auto bit = [](unsigned r) { return (1u << r) & ~1u; };
    uint32_t rtype = bit(i.rs) | bit(i.rt) | bit(i.rd);
    uint32_t itype = bit(i.rs) | bit(i.rt);
    auto set = [&f](unsigned dest, uint32_t mask, const std::string& a, const std::string& b, const std::string& e) {
        f.dest = dest;
        f.mask = mask;
        f.a = a;
        f.b = b;
        f.expr = e;
        return true;
    };
    if (i.word == 0)
        return false;
    switch (i.op) {
    // Shifts by the sa field: operands rt and the shift amount.
    case Op::Sll: return set(i.rd, bit(i.rt) | bit(i.rd), rt, sa, "a << b");
    case Op::Srl: return set(i.rd, bit(i.rt) | bit(i.rd), rt, sa, "a >> b");
    case Op::Sra: return set(i.rd, bit(i.rt) | bit(i.rd), rt, sa, "(uint32_t)((int32_t)a >> b)");
    // Variable shifts: operands rt and rs.
    case Op::Sllv: return set(i.rd, rtype, rt, rs, "a << (b & 31u)");
    case Op::Srlv: return set(i.rd, rtype, rt, rs, "a >> (b & 31u)");
    case Op::Srav: return set(i.rd, rtype, rt, rs, "(uint32_t)((int32_t)a >> (b & 31u))");
    // Game code wraps ADD and SUB like ADDU and SUBU: no overflow trap.
    case Op::Add: case Op::Addu: return set(i.rd, rtype, rs, rt, "a + b");
    case Op::Sub: case Op::Subu: return set(i.rd, rtype, rs, rt, "a - b");
    case Op::And: return set(i.rd, rtype, rs, rt, "a & b");
    case Op::Or: return set(i.rd, rtype, rs, rt, "a | b");
    case Op::Xor: return set(i.rd, rtype, rs, rt, "a ^ b");
    case Op::Nor: return set(i.rd, rtype, rs, rt, "~(a | b)");
    case Op::Slt: return set(i.rd, rtype, rs, rt, "(uint32_t)((int32_t)a < (int32_t)b)");
    case Op::Sltu: return set(i.rd, rtype, rs, rt, "(uint32_t)(a < b)");
    case Op::Addi: case Op::Addiu:
        std::snprintf(imm, sizeof imm, "0x%08Xu", i.simm());
        return set(i.rt, itype, rs, imm, "a + b");
    // SLTI and SLTIU compare with the sign-extended immediate; the hook
    // receives it zero-extended.
    case Op::Slti:
        std::snprintf(imm, sizeof imm, "0x%04Xu", i.imm);
        std::snprintf(expr, sizeof expr, "(uint32_t)((int32_t)a < %d)", (int32_t)(int16_t)i.imm);
        return set(i.rt, itype, rs, imm, expr);
    case Op::Sltiu:
        std::snprintf(imm, sizeof imm, "0x%04Xu", i.imm);
        std::snprintf(expr, sizeof expr, "(uint32_t)(a < 0x%08Xu)", i.simm());
        return set(i.rt, itype, rs, imm, expr);
    case Op::Andi:
        std::snprintf(imm, sizeof imm, "0x%04Xu", i.imm);
        return set(i.rt, itype, rs, imm, "a & b");
    case Op::Ori:
        std::snprintf(imm, sizeof imm, "0x%04Xu", i.imm);
        return set(i.rt, itype, rs, imm, "a | b");
    case Op::Xori:
        std::snprintf(imm, sizeof imm, "0x%04Xu", i.imm);
        return set(i.rt, itype, rs, imm, "a ^ b");
    default:
        return false;
    }
}

// a and b of an ALU expression replaced by the operands.
std::string substitute(const std::string& e, const std::string& a, const std::string& b)
{
    std::string out;
    for (size_t k = 0; k < e.size(); k++) {
        char c = e[k];
        bool word = (k > 0 && (std::isalnum((unsigned char)e[k - 1]) || e[k - 1] == '_')) ||
                    (k + 1 < e.size() && (std::isalnum((unsigned char)e[k + 1]) || e[k + 1] == '_'));
        if ((c == 'a' || c == 'b') && !word)
            out += "(" + (c == 'a' ? a : b) + ")";
        else
            out += c;
    }
    return out;
}

// Register work or a main-RAM load that leaves ra as it is.
bool plain_keeping_ra(const Insn& i)
{
    AluForm af;
    if (i.word == 0 || i.op == Op::Mthi || i.op == Op::Mtlo)
        return true;
    if (alu_form(i, af))
        return af.dest != 31;
    return (i.op == Op::Lui || i.op == Op::Lw || i.op == Op::Lh || i.op == Op::Lhu) && i.rt != 31;
}

// A multiply or divide's results in hi and lo from its operands s and t, as
// lines of C, and its busy time as C; false for every other instruction.
// Division never reaches the host divider with a divisor of 0 or with
// 0x80000000 / -1: both have fixed results instead of a trap.
bool muldiv_form(const Insn& i, std::vector<std::string>& lines, std::string& latency)
{
    switch (i.op) {
    case Op::Mult:
        lines = {"uint64_t p = (uint64_t)((int64_t)(int32_t)s * (int32_t)t); ctx->hi = (uint32_t)(p >> 32); ctx->lo = (uint32_t)p;"};
        latency = "psx_mult_latency_s(s)";
        return true;
    case Op::Multu:
        lines = {"uint64_t p = (uint64_t)s * t; ctx->hi = (uint32_t)(p >> 32); ctx->lo = (uint32_t)p;"};
        latency = "psx_mult_latency_u(s)";
        return true;
    case Op::Div:
        lines = {"if (t == 0) { ctx->lo = (int32_t)s >= 0 ? 0xFFFFFFFFu : 1u; ctx->hi = s; }",
                 "else if (s == 0x80000000u && t == 0xFFFFFFFFu) { ctx->lo = 0x80000000u; ctx->hi = 0; }",
                 "else { ctx->lo = (uint32_t)((int32_t)s / (int32_t)t); ctx->hi = (uint32_t)((int32_t)s % (int32_t)t); }"};
        latency = "37";
        return true;
    case Op::Divu:
        lines = {"if (t == 0) { ctx->lo = 0xFFFFFFFFu; ctx->hi = s; } else { ctx->lo = s / t; ctx->hi = s % t; }"};
        latency = "37";
        return true;
    default:
        return false;
    }
}

// ALU result r from operands a and b (the values the PGXP hook receives).
// In the BIOS form ADD, ADDI and SUB trap on signed overflow and leave the
// destination unwritten.
void Emitter::alu(const Insn& i, unsigned dest, uint32_t mask, const char* a, const char* b, const char* expr)
{
    step(mask);
    const char* overflow = nullptr;
    if (!game() && (i.op == Op::Add || i.op == Op::Addi))
        overflow = "~(a ^ b) & (a ^ r) & 0x80000000u";
    else if (!game() && i.op == Op::Sub)
        overflow = "(a ^ b) & (a ^ r) & 0x80000000u";
    if (overflow) {
        // The trap reports the faulting instruction's address through pc.
        put("    { uint32_t a = %s, b = %s, r = %s;\n", a, b, expr);
        put("      if (%s) { ctx->pc = 0x%08Xu; psx_arith_overflow(ctx); goto L_exit; }\n", overflow, m_pc);
        if (dest != 0)
            put("      ctx->gpr[%u] = r; if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, r, a, b);\n", dest, i.word);
        put("    }\n");
        return;
    }
    if (dest == 0)
        return;
    put("    { uint32_t a = %s, b = %s, r = %s; ctx->gpr[%u] = r;"
        " if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, r, a, b); }\n",
        a, b, expr, dest, i.word);
}

// A trap call in the BIOS form: the runtime stops the process, and the
// function leaves should it ever return.
void Emitter::trap_leave(const char* call) { put("    { %s; goto L_exit; }\n", call); }

// The BIOS form tests word and half-word accesses for alignment; a
// misaligned one is an address error, raised before the access.
static uint32_t align_mask(Op op)
{
    switch (op) {
    case Op::Lw: case Op::Sw: case Op::Lwc2: case Op::Swc2: return 3;
    case Op::Lh: case Op::Lhu: case Op::Sh: return 1;
    default: return 0;
    }
}

void Emitter::load(const Insn& i)
{
    uint32_t src = bit(i.rs);
    std::string addr = address(i);
    char call[160];
    switch (i.op) {
    // Loads inline their RAM fast path where the step is inline too; large
    // functions call the module's out-of-line copies.
    case Op::Lb:
        std::snprintf(call, sizeof call, "(uint32_t)(int32_t)(int8_t)%s(ctx, a, %u, 0x%Xu)",
                      inline_step() ? "psx_cyc_load_byte" : "psx_tc_load_byte", i.rt, src);
        break;
    case Op::Lbu:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", inline_step() ? "psx_cyc_load_byte" : "psx_tc_load_byte",
                      i.rt, src);
        break;
    case Op::Lh:
        std::snprintf(call, sizeof call, "(uint32_t)(int32_t)(int16_t)%s(ctx, a, %u, 0x%Xu)",
                      inline_step() ? "psx_cyc_load_half" : "psx_tc_load_half", i.rt, src);
        break;
    case Op::Lhu:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", inline_step() ? "psx_cyc_load_half" : "psx_tc_load_half",
                      i.rt, src);
        break;
    case Op::Lw:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", inline_step() ? "psx_cyc_load_word" : "psx_tc_load_word",
                      i.rt, src);
        break;
    case Op::Lwl:
    case Op::Lwr:
        std::snprintf(call, sizeof call, "psx_tc_%s(ctx, a, %s, %u, 0x%Xu)", i.op == Op::Lwl ? "lwl" : "lwr",
                      reg(i.rt).c_str(), i.rt, src);
        break;
    default:
        return;
    }
    uint32_t mask = game() ? 0 : align_mask(i.op);
    if (mask != 0) {
        put("    { uint32_t a = %s;\n", addr.c_str());
        put("      if (a & %uu) { psx_unaligned_access(ctx, a, 0x%08Xu); goto L_exit; }\n", mask, m_pc);
        if (i.rt == 0)
            put("      (void)%s; }\n", call);
        else
            put("      { uint32_t v = %s; ctx->gpr[%u] = v; if (g_pgxp_active) psx_pgxp_load(ctx, 0x%08Xu, a, v); } }\n",
                call, i.rt, i.word);
        return;
    }
    if (i.rt == 0) {
        // The read still happens (device side effects); the value is dropped.
        put("    { uint32_t a = %s; (void)%s; }\n", addr.c_str(), call);
        return;
    }
    put("    { uint32_t a = %s, v = %s; ctx->gpr[%u] = v;"
        " if (g_pgxp_active) psx_pgxp_load(ctx, 0x%08Xu, a, v); }\n",
        addr.c_str(), call, i.rt, i.word);
}

void Emitter::store(const Insn& i, uint32_t pc)
{
    step(bit(i.rs) | bit(i.rt));
    std::string addr = address(i);
    const char* call = "";
    // Byte, half-word and word stores make the bus's usual RAM store inline
    // where the step is inline too; the bus guards stores from one kernel
    // instruction by its address, so that one always goes to the bus. Byte
    // and half-word stores hand the bus the whole register (psx_sb, psx_sh).
    bool inline_store = inline_step() && pc != PSX_GUARDED_STORE_PC;
    switch (i.op) {
    case Op::Sb: call = inline_store ? "psx_tc_sb(ctx, a, v)" : "psx_sb(ctx, a, v)"; break;
    case Op::Sh: call = inline_store ? "psx_tc_sh(ctx, a, v)" : "psx_sh(ctx, a, v)"; break;
    case Op::Sw: call = inline_store ? "psx_tc_sw(ctx, a, v)" : "ctx->write_word(a, v)"; break;
    case Op::Swl: call = "psx_swl(ctx, a, v)"; break;
    case Op::Swr: call = "psx_swr(ctx, a, v)"; break;
    default: return;
    }
    uint32_t mask = game() ? 0 : align_mask(i.op);
    if (mask != 0) {
        put("    { uint32_t a = %s;\n", addr.c_str());
        put("      if (a & %uu) { psx_unaligned_access(ctx, a, 0x%08Xu); goto L_exit; } }\n", mask, pc);
    }
    put("    g_debug_last_store_pc = 0x%08Xu;\n", pc);
    put("    { uint32_t a = %s, v = %s; %s; if (g_pgxp_active) psx_pgxp_store(ctx, 0x%08Xu, a, v); }\n",
        addr.c_str(), reg(i.rt).c_str(), call, i.word);
}

// Reserved Instruction exception, raised before any step or fetch for the
// word; no flush and no interrupt check on this path.
void Emitter::reserved(uint32_t pc)
{
    put("    /* %08X: reserved instruction %08X */\n", pc, text().word(pc));
    put("    ctx->cop0[14] = 0x%08Xu;\n", pc);
    put("    ctx->cop0[13] = (ctx->cop0[13] & 0x7FFFFF83u) | (10u << 2);\n");
    put("    ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] & 0x0Fu) << 2);\n");
    put("    ctx->pc = (ctx->cop0[12] & 0x00400000u) ? 0x%08Xu : 0x%08Xu;\n", k_vector_boot, k_vector_ram);
    put("    goto L_exit;\n");
}

// The Coprocessor Unusable exception (ExcCode 11, the coprocessor in CE);
// in a delay slot EPC names the branch and BD is set.
void Emitter::cop_helper()
{
    put("PSX_TC_OUTLINE void psx_tc_cop_unusable(CPUState* ctx, uint32_t epc, uint32_t cause)\n{\n");
    put("    ctx->cop0[14] = epc;\n");
    put("    ctx->cop0[13] = (ctx->cop0[13] & 0x4FFFFF83u) | cause;\n");
    put("    ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] & 0x0Fu) << 2);\n");
    put("    ctx->pc = (ctx->cop0[12] & 0x00400000u) ? 0x%08Xu : 0x%08Xu;\n}\n\n", k_vector_boot, k_vector_ram);
}

// After a coprocessor instruction's step: leave through the exception when
// SR does not let it run. Coprocessor 0's own instructions run in kernel
// mode whatever CU0 says; its loads and stores and everything of the others
// need their CU bit. CU2 is tested once a block until something may change SR.
void Emitter::cop_usable(const Insn& i, uint32_t pc)
{
    unsigned z = cop_number(i);
    if (z == 2 && m_cu2_tested)
        return;
    m_cu2_tested = m_cu2_tested || z == 2;
    uint32_t cause = (11u << 2) | (z << 28) | (m_slot_of ? 0x80000000u : 0);
    if (z == 0 && !cop_transfer(i))
        put("    if (PSX_CYC_UNLIKELY((ctx->cop0[12] & 0x10000002u) == 2u))");
    else
        put("    if (PSX_CYC_UNLIKELY(!(ctx->cop0[12] & 0x%08Xu)))", 0x10000000u << z);
    put(" { psx_tc_cop_unusable(ctx, 0x%08Xu, 0x%08Xu); goto L_exit; }\n", m_slot_of ? m_slot_of : pc, cause);
}

// The cold exact form's instructions: each one call of the module's exact
// helpers, which make the step, the work and the precision-geometry hook as
// the inline form makes them (operands are read before the step, which
// touches no general register). Multiplies, unaligned loads and stores,
// coprocessor work and traps keep their own form.
bool Emitter::cold_insn(const Insn& i, uint32_t pc)
{
    AluForm af;
    if (alu_form(i, af)) {
        if (af.dest == 0)
            step(af.mask);
        else
            put("    psx_tc_exact_alu(ctx, 0x%Xu, &ctx->gpr[%u], %s, %s, %s, 0x%08Xu);\n", af.mask & ~1u, af.dest,
                substitute(af.expr, af.a, af.b).c_str(), af.a.c_str(), af.b.c_str(), i.word);
        return true;
    }
    uint32_t itype = bit(i.rs) | bit(i.rt);
    switch (i.op) {
    case Op::Lui:
        if (i.rt == 0)
            step(itype);
        else
            put("    psx_tc_exact_alu(ctx, 0x%Xu, &ctx->gpr[%u], 0x%08Xu, 0u, 0u, 0x%08Xu);\n", itype, i.rt,
                (uint32_t)i.imm << 16, i.word);
        return true;
    case Op::Mthi: case Op::Mtlo:
        put("    psx_tc_exact_alu(ctx, 0x%Xu, &ctx->%s, %s, %s, 0u, 0x%08Xu);\n", bit(i.rs), i.op == Op::Mthi ? "hi" : "lo",
            reg(i.rs).c_str(), reg(i.rs).c_str(), i.word);
        return true;
    case Op::Mfhi: case Op::Mflo:
        put("    psx_tc_exact_mf(ctx, 0x%Xu, %uu, %uu, 0x%08Xu);\n", bit(i.rd), i.op == Op::Mflo ? 1u : 0u, i.rd, i.word);
        return true;
    case Op::Lw: case Op::Lh: case Op::Lhu: case Op::Lb: case Op::Lbu: {
        static const Op kinds[] = {Op::Lw, Op::Lh, Op::Lhu, Op::Lb, Op::Lbu};
        unsigned kind = (unsigned)(std::find(std::begin(kinds), std::end(kinds), i.op) - std::begin(kinds));
        put("    psx_tc_exact_load(ctx, %s, %uu, 0x%Xu, %uu, 0x%08Xu);\n", address(i).c_str(), i.rt, bit(i.rs), kind, i.word);
        return true;
    }
    case Op::Sw: case Op::Sh: case Op::Sb:
        if (pc == PSX_GUARDED_STORE_PC)
            return false;
        put("    psx_tc_exact_store(ctx, 0x%Xu, %s, %s, %uu, 0x%08Xu, 0x%08Xu);\n", itype, address(i).c_str(),
            reg(i.rt).c_str(), i.op == Op::Sw ? 4u : i.op == Op::Sh ? 2u : 1u, pc, i.word);
        return true;
    default:
        return false;
    }
}

void Emitter::insn(const Insn& i, uint32_t pc)
{
    if (i.word == 0) {
        put("    /* %08X nop */\n", pc);
        step(0);
        return;
    }
    put("    /* %08X %s */\n", pc, mnemonic(i.op));
    m_pc = pc;
    if (m_cold && cold_insn(i, pc))
        return;
    AluForm af;
    if (alu_form(i, af)) {
        alu(i, af.dest, af.mask, af.a.c_str(), af.b.c_str(), af.expr.c_str());
        return;
    }
    std::string rs_s = reg(i.rs), rt_s = reg(i.rt);
    const char* rs = rs_s.c_str();
    const char* rt = rt_s.c_str();
    uint32_t itype = bit(i.rs) | bit(i.rt);
    switch (i.op) {
    case Op::Lui:
        step(itype);
        if (i.rt != 0)
            put("    ctx->gpr[%u] = 0x%08Xu; if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, 0x%08Xu, 0, 0);\n",
                i.rt, (uint32_t)i.imm << 16, i.word, (uint32_t)i.imm << 16);
        break;

    case Op::Mfhi: case Op::Mflo: {
        const char* src = i.op == Op::Mfhi ? "hi" : "lo";
        step(bit(i.rd));
        if (i.rd == 0) {
            put("    psx_muldiv_stall(ctx);\n");
            break;
        }
        put("    { uint32_t r = ctx->%s; ctx->gpr[%u] = r; psx_muldiv_stall(ctx);"
            " if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, r, r, 0); }\n",
            src, i.rd, i.word);
        break;
    }
    case Op::Mthi: case Op::Mtlo:
        step(bit(i.rs));
        put("    { uint32_t a = %s; ctx->%s = a; if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, a, a, 0); }\n",
            rs, i.op == Op::Mthi ? "hi" : "lo", i.word);
        break;
    case Op::Mult: case Op::Multu: case Op::Div: case Op::Divu: {
        std::vector<std::string> lines;
        std::string latency;
        muldiv_form(i, lines, latency);
        step(itype);
        put("    { uint32_t s = %s, t = %s;\n", rs, rt);
        for (const std::string& l : lines)
            put("      %s\n", l.c_str());
        put("      psx_muldiv_set(ctx, %s); if (g_pgxp_active) psx_pgxp_muldiv(ctx, 0x%08Xu, ctx->hi, ctx->lo, s, t); }\n",
            latency.c_str(), i.word);
        break;
    }

    // The result is ignored in game code: the handler returns and the block
    // goes on.
    // The BIOS form hands the call number over in v0 and leaves when the
    // runtime says so (a thread switch or an exception moved pc on).
    case Op::Syscall:
        step(0);
        m_cu2_tested = false;
        if (game()) {
            put("    ctx->pc = 0x%08Xu;\n", pc);
            put("    (void)psx_syscall(ctx, 0x%05Xu);\n", (i.word >> 6) & 0xFFFFFu);
        } else {
            put("    ctx->pc = 0x%08Xu;\n", pc);
            put("    if (psx_syscall(ctx, ctx->gpr[2])) goto L_exit;\n");
        }
        break;
    // BREAK and RFE have no effect in game code beyond their cycle: the
    // game's exceptions are delivered and returned from by the BIOS, whose
    // module carries the trap and the SR pop.
    case Op::Break:
        step(0);
        m_cu2_tested = false;
        if (!game()) {
            char call[64];
            std::snprintf(call, sizeof call, "psx_break(ctx, 0x%05Xu, 0x%08Xu)", (i.word >> 6) & 0xFFFFFu, pc);
            trap_leave(call);
        }
        break;
    // RFE pops the mode stack - bits 4 and 5 are cleared, not kept - and
    // marks the handler's return; the JR it sits behind ends the block.
    case Op::Rfe:
        step(0);
        cop_usable(i, pc);
        m_cu2_tested = false;
        if (!game())
            put("    ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] >> 2) & 0x0Fu); psx_rfe_mark_escape();\n");
        break;

    case Op::Mfc0:
        step(0);
        cop_usable(i, pc);
        if (i.rt != 0)
            put("    { uint32_t r = ctx->cop0[%u]; ctx->gpr[%u] = r; if (g_pgxp_active) psx_pgxp_alu(ctx, 0x%08Xu, r, 0, 0); }\n",
                i.rd, i.rt, i.word);
        break;
    // No call after MTC0: the next interrupt check sees the new SR.
    case Op::Mtc0:
        step(0);
        cop_usable(i, pc);
        m_cu2_tested = false;
        put("    ctx->cop0[%u] = %s;\n", i.rd, rt);
        break;

    case Op::Mfc2: case Op::Cfc2: {
        step(0);
        cop_usable(i, pc);
        put("    psx_gte_read(ctx, %u);\n", i.rt);
        if (i.rt == 0)
            break;
        char src[48];
        if (i.op == Op::Cfc2)
            std::snprintf(src, sizeof src, "ctx->gte_ctrl[%u]", i.rd);
        else if (k_gte_read_via_fn >> i.rd & 1)
            std::snprintf(src, sizeof src, "gte_read_data(ctx, %u)", i.rd);
        else
            std::snprintf(src, sizeof src, "ctx->gte_data[%u]", i.rd);
        put("    { uint32_t v = %s; ctx->gpr[%u] = v; if (g_pgxp_active) psx_pgxp_cop2(ctx, 0x%08Xu, v, 0); }\n",
            src, i.rt, i.word);
        break;
    }
    case Op::Mtc2: case Op::Ctc2: {
        step(0);
        cop_usable(i, pc);
        put("    psx_gte_stall(ctx);\n");
        char dst[64];
        if (i.op == Op::Ctc2)
            std::snprintf(dst, sizeof dst, "gte_write_ctrl(ctx, %u, v)", i.rd);
        else if (k_gte_write_via_fn >> i.rd & 1)
            std::snprintf(dst, sizeof dst, "gte_write_data(ctx, %u, v)", i.rd);
        else
            std::snprintf(dst, sizeof dst, "ctx->gte_data[%u] = v", i.rd);
        put("    { uint32_t v = %s; %s; if (g_pgxp_active) psx_pgxp_cop2(ctx, 0x%08Xu, v, 0); }\n", rt, dst, i.word);
        break;
    }
    case Op::Cop2:
        step(0);
        cop_usable(i, pc);
        put("    gte_execute(ctx, 0x%07Xu);\n", i.word & 0x01FFFFFFu);
        break;
    case Op::Lwc2: {
        step(0);
        cop_usable(i, pc);
        put("    psx_gte_stall(ctx);\n");
        char dst[64];
        if (k_gte_write_via_fn >> i.rt & 1)
            std::snprintf(dst, sizeof dst, "gte_write_data(ctx, %u, v)", i.rt);
        else
            std::snprintf(dst, sizeof dst, "ctx->gte_data[%u] = v", i.rt);
        put("    { uint32_t a = %s, v = psx_cyc_lwc2_read(ctx, a); %s; if (g_pgxp_active) psx_pgxp_cop2(ctx, 0x%08Xu, v, a); }\n",
            address(i).c_str(), dst, i.word);
        break;
    }
    case Op::Swc2: {
        step(0);
        cop_usable(i, pc);
        put("    psx_gte_stall(ctx);\n");
        put("    g_debug_last_store_pc = 0x%08Xu;\n", pc);
        char src[48];
        if (k_gte_read_via_fn >> i.rt & 1)
            std::snprintf(src, sizeof src, "gte_read_data(ctx, %u)", i.rt);
        else
            std::snprintf(src, sizeof src, "ctx->gte_data[%u]", i.rt);
        put("    { uint32_t a = %s, v = %s; ctx->write_word(a, v); gte_precision_store_word(a, %u);"
            " if (g_pgxp_active) psx_pgxp_cop2(ctx, 0x%08Xu, v, a); }\n",
            address(i).c_str(), src, i.rt, i.word);
        break;
    }
    // Nothing else happens on this CPU once the usable bit lets it through.
    case Op::Cop:
        step(0);
        cop_usable(i, pc);
        break;

    default:
        if (is_load(i.op))
            load(i);
        else if (is_store(i.op))
            store(i, pc);
        break;
    }
}

// The instructions whose emitted code touches nothing but general registers
// (and the hooks that only watch them) between their step and the next one:
// their steps may be made together ahead of their bodies. Branches count by
// their own step; the BIOS form's trapping arithmetic does not.
bool Emitter::run_member(const Insn& i, bool game)
{
    if (i.word == 0)
        return true;
    switch (i.op) {
    case Op::Add: case Op::Addi: case Op::Sub:
        return game;
    case Op::Sll: case Op::Srl: case Op::Sra: case Op::Sllv: case Op::Srlv: case Op::Srav:
    case Op::Addu: case Op::Subu: case Op::And: case Op::Or: case Op::Xor: case Op::Nor:
    case Op::Slt: case Op::Sltu: case Op::Addiu: case Op::Slti: case Op::Sltiu: case Op::Andi:
    case Op::Ori: case Op::Xori: case Op::Lui: case Op::Mthi: case Op::Mtlo:
    case Op::Beq: case Op::Bne: case Op::Blez: case Op::Bgtz: case Op::Bltz: case Op::Bgez:
    case Op::Bltzal: case Op::Bgezal: case Op::J: case Op::Jal: case Op::Jr: case Op::Jalr:
        return true;
    default:
        return false;
    }
}

// Starts recording a run at instruction k of b when two or more members
// follow in a row (a branch's delay slot included): the members' steps and
// fetches are collected as they are emitted, their bodies held back until
// the last step is known.
void Emitter::run_begin(const Block& b, uint32_t k)
{
    uint32_t n = 0;
    for (uint32_t j = k; j < b.count; j++) {
        uint32_t a = b.start + 4 * j;
        Insn i = decode(text().word(a));
        // A guard check flushes and may leave: never inside a run.
        if (guard_at(a) >= 0 || (has_delay_slot(i.op) && guard_at(a + 4) >= 0) || !run_member(i, game()))
            break;
        n++;
    }
    if (n < 2)
        return;
    m_run_left = n;
    m_run_load = 0;
    if (k > 0) {
        Insn p = decode(text().word(b.start + 4 * (k - 1)));
        bool load = p.op == Op::Lw || p.op == Op::Lh || p.op == Op::Lhu || p.op == Op::Lb || p.op == Op::Lbu ||
                    p.op == Op::Lwl || p.op == Op::Lwr;
        if (load && p.rt != 0)
            m_run_load = p.rt;
    }
    m_run.clear();
    m_run_body.clear();
    m_run_out = m_out;
    m_out = &m_run_body;
}

// Once the last step is recorded: the run charged as one sum when charges
// are batched and every fetch in it hits (only then is the sum the same as
// the steps made one by one), else the steps and fetches in their order;
// then the bodies held back.
void Emitter::run_record(bool is_fetch, uint32_t v)
{
    m_run.push_back({is_fetch, v});
    if (is_fetch || --m_run_left > 0)
        return;
    m_out = m_run_out;
    std::string masks, hits, seq;
    uint32_t steps = 0, used = 0;
    for (const auto& [f, x] : m_run) {
        char b[48];
        if (f) {
            std::snprintf(b, sizeof b, "g_psx_icache_tv[0x%03Xu] == 0x%08Xu && ", (x >> 2) & 0x3FFu, x);
            hits += b;
        } else {
            std::snprintf(b, sizeof b, "%s0x%Xu", steps ? ", " : "", x);
            masks += b;
            used |= x;
            steps++;
        }
        std::snprintf(b, sizeof b, "%s0x%Xu", seq.empty() ? "" : ", ", f ? x | 1u : x);
        seq += b;
    }
    put("    { static const uint32_t k_run[%u] = {%s};\n", steps, masks.c_str());
    if (m_run_load != 0 && inline_step()) {
        // Where the load's latency stops paying: at the first later step
        // that uses its register, else after the last step.
        uint32_t lim = steps - 1, use = 0, j = 0;
        for (const auto& [f, x] : m_run) {
            if (f)
                continue;
            if (j > 0 && ((x >> m_run_load) & 1u)) {
                lim = j;
                use = 1;
                break;
            }
            j++;
        }
        put("      if (!(%spsx_tc_run_load(ctx, k_run, %uu, %uu, %uu, %uu))) {\n", hits.c_str(), steps, m_run_load, lim,
            use);
    } else {
        put("      if (!(%s%s(ctx, k_run, %uu, 0x%Xu))) {\n", hits.c_str(),
            inline_step() ? "psx_tc_run" : "psx_tc_run_outline", steps, used);
    }
    put("        static const uint32_t k_seq[%zu] = {%s};\n", m_run.size(), seq.c_str());
    put("        psx_tc_run_steps(ctx, k_seq, %zuu);\n", m_run.size());
    put("    } }\n");
    *m_out += m_run_body;
    m_run_body.clear();
}

}  // namespace KestravinV4::translator::emit
