// A block's static form, worked out for one entry state.
//
// Entered quiet - every fast-path mode on, no countdown of r0..r31 running,
// nothing in flight - a block's charges and the scoreboard it leaves are
// constants, worked out here by the runtime's own helpers (block_model)
// from four entry variants that differ in what quiet leaves open (stall
// index, last retired, spare countdown, latency): each charge must agree
// across them, and each field left must be unchanged, a constant, or one of
// those entry fields. The static form then is its plain C, one charge and
// the state left, taken when its fetches all hit; a load away from plain RAM
// or a store the bus's inline path does not make continues in the exact form
// at that instruction, with the state the exact form would have there. That
// exact form, the form's cold side, is no code of the module: the runtime
// runs the block's words (psx_tc_exact, see exact_run).
//
// Its RAM loads from one base register, up to the first instruction that
// writes it, share one address test made at their lowest address against
// the tightest bound (load_tests); a KSEG0 address passes it in one
// comparison. A byte load, a multiply or divide and MFHI/MFLO commit the
// cycles so far where the exact form commits them: the byte load as a block
// end does, through the form's clock (clk, lim), the multiply unit in memory,
// after which the form loads its clock again.
#include "tools/translator/emitter.h"

#include <cctype>

#include "runtime/core/psx_memory.h"

namespace KestravinV4::translator::emit {

// One charge of every variant; they must agree.
bool Emitter::fast_step(uint32_t c[])
{
    for (int v = 1; v < k_variants; v++)
        if (c[v] != c[0])
            return false;
    m_fast_cycles += c[0];
    return true;
}

// The scoreboard of the variants now over the entry's, field by field;
// false when a field is none of unchanged, a constant or an entry field.
bool Emitter::fast_state(StateOut& out) const
{
    using F = StateOut;
    auto value = [](const Score& s, int f) -> uint32_t {
        if (f <= F::k_cd32)
            return s.cd[f];
        return f == F::k_stall ? s.stall : f == F::k_last ? s.last : f == F::k_target ? s.target : s.latency;
    };
    uint64_t copy_to = 0, copy_from = 0;
    for (int f = 0; f < F::k_fields; f++) {
        uint32_t width = f == F::k_latency ? 0xFFFFFFFFu : 0xFFu;
        bool same = true, constant = true;
        for (int v = 0; v < k_variants; v++) {
            same = same && value(m_fast_now[v], f) == value(m_fast_entry[v], f);
            constant = constant && value(m_fast_now[v], f) == value(m_fast_now[0], f);
        }
        out.kind[f] = F::Same;
        if (same)
            continue;
        if (constant) {
            out.kind[f] = F::Const;
            out.v[f] = value(m_fast_now[0], f);
            continue;
        }
        int from = -1;
        for (int g : {(int)F::k_cd32, (int)F::k_stall, (int)F::k_last, (int)F::k_latency}) {
            bool all = true;
            for (int v = 0; v < k_variants; v++)
                all = all && value(m_fast_now[v], f) == (value(m_fast_entry[v], g) & width);
            if (all) {
                from = g;
                break;
            }
        }
        if (from < 0)
            return false;
        out.kind[f] = F::Copy;
        out.v[f] = (uint32_t)from;
        copy_to |= 1ull << f;
        copy_from |= 1ull << from;
    }
    // Copies read the entry's fields: none of them may be written first.
    return (copy_to & copy_from) == 0;
}

uint64_t StateOut::written() const
{
    uint64_t m = 0;
    for (int f = 0; f < k_fields; f++)
        if (kind[f] != Same)
            m |= 1ull << f;
    return m;
}

uint64_t StateOut::reads() const
{
    uint64_t m = k_all & ~written();
    for (int f = 0; f < k_fields; f++)
        if (kind[f] == Copy)
            m |= 1ull << v[f];
    return m;
}

uint64_t StateOut::closed(uint64_t need) const
{
    uint64_t s = written() & need;
    for (int f = 0; f < k_fields; f++)
        if (kind[f] == Copy && (s >> v[f] & 1u))
            s |= 1ull << f;
    return s;
}

std::string StateOut::c(uint64_t only) const
{
    static const char* const names[] = {"ctx->stall_index", "ctx->last_retired", "ctx->inflight_target",
                                        "ctx->inflight_latency"};
    auto name = [](int f) {
        return f <= k_cd32 ? "ctx->load_countdown[" + std::to_string(f) + "]" : std::string(names[f - k_stall]);
    };
    std::string copies, consts;
    for (int f = 0; f < k_fields; f++) {
        if (!(only >> f & 1u))
            continue;
        if (kind[f] == Copy)
            copies += "        " + name(f) + " = (" + (f == k_latency ? "uint32_t" : "uint8_t") + ")" + name((int)v[f]) + ";\n";
        else if (kind[f] == Const)
            consts += "        " + name(f) + " = " + std::to_string(v[f]) + "u;\n";
    }
    return copies + consts;
}

// The guest registers in the text the static form's last instruction added
// (from on) become marks that fast_resolve makes memory or the register's
// local once the chains are known: @wN@ a write or a read of a value this
// form wrote, @eN@ a read of an entry value, @sN@ a store of the local.
void Emitter::fast_regs(size_t from)
{
    static const std::string k = "ctx->gpr[";
    std::string& s = m_fast_body;
    uint32_t wrote = 0;
    for (size_t at = s.find(k, from); at != std::string::npos; at = s.find(k, at)) {
        size_t close = s.find(']', at);
        unsigned r = (unsigned)std::stoul(s.substr(at + k.size(), close - at - k.size()));
        size_t line = s.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        bool write = s.find_first_not_of(' ', line) == at && s.compare(close + 1, 3, " = ") == 0;
        std::string name = "@w" + std::to_string(r) + "@";
        if (write)
            wrote |= bit(r);
        else if (!(m_fast_regs & bit(r))) {
            m_fast_regs_read |= bit(r);
            name[1] = 'e';
        }
        s.replace(at, close + 1 - at, name);
        at += name.size();
    }
    m_fast_twice |= m_fast_regs & wrote;
    m_fast_regs |= wrote;
    m_fast_dirty |= wrote;
    if (!m_fast_way)
        m_fast_regs_in |= wrote;
}

// Before a store instruction, whose inline path may call out, the registers
// written so far are stored: else gcc keeps them all live across that call
// for the stores at the form's ways out.
void Emitter::fast_sync(const Insn& i)
{
    if (i.op != Op::Sw && i.op != Op::Sh && i.op != Op::Sb)
        return;
    for (unsigned r = 1; r < 32; r++)
        if (m_fast_dirty >> r & 1u)
            m_fast_body += "@s" + std::to_string(r) + "@";
    m_fast_dirty = 0;
}

std::string Emitter::fast_resolve(const std::string& c, const FastPlan& p)
{
    std::string out;
    size_t at = 0;
    for (size_t m = c.find('@'); m != std::string::npos; m = c.find('@', at)) {
        char k = m + 2 < c.size() ? c[m + 1] : 0;
        if ((k != 'w' && k != 'e' && k != 's') || !std::isdigit((unsigned char)c[m + 2])) {
            out.append(c, at, m + 1 - at);
            at = m + 1;
            continue;
        }
        out.append(c, at, m - at);
        size_t close = c.find('@', m + 1);
        std::string n = c.substr(m + 2, close - m - 2);
        bool local = (((k == 'e' ? p.local_in : p.local) >> std::stoul(n)) & 1u) != 0;
        if (k == 's')
            out += local ? "        ctx->gpr[" + n + "] = gr" + n + ";\n" : "";
        else
            out += local ? "gr" + n : "ctx->gpr[" + n + "]";
        at = close + 1;
    }
    return out + c.substr(at);
}

std::string Emitter::reg_stores(uint32_t regs)
{
    std::string c;
    for (unsigned r = 1; r < 32; r++)
        if (regs >> r & 1u)
            c += "        ctx->gpr[" + std::to_string(r) + "] = gr" + std::to_string(r) + ";\n";
    return c;
}

std::string Emitter::reg_loads(uint32_t regs)
{
    std::string c;
    for (unsigned r = 1; r < 32; r++)
        if (regs >> r & 1u)
            c += "        gr" + std::to_string(r) + " = ctx->gpr[" + std::to_string(r) + "];\n";
    return c;
}

// Where the static form leaves for the exact form before the instruction at
// a: the cycles charged so far, the scoreboard the exact form has there and
// the registers written so far, then the run of the block's words from a
// (see exact_run), or in a warm block its compiled exact form there.
void Emitter::fast_bail(uint32_t a)
{
    char b[96];
    std::snprintf(b, sizeof b, "      Q_b_%08X:\n        clear = known = 0u;\n", a);
    m_fast_bails += b;
    if (m_fast_cycles != 0) {
        std::snprintf(b, sizeof b, "        g_psx_cyc_batch += %uu;\n", m_fast_cycles);
        m_fast_bails += b;
    }
    StateOut st;
    if (!fast_state(st))
        m_fast_bad = true;
    m_fast_reads |= st.reads();
    m_fast_bails += st.c();
    for (unsigned r = 1; r < 32; r++)
        if (m_fast_dirty >> r & 1u)
            m_fast_bails += "@s" + std::to_string(r) + "@";
    m_fast_way = true;
    if (m_warm.count(m_fast_start))
        std::snprintf(b, sizeof b, "        goto Q_%08X;\n", a);
    else
        std::snprintf(b, sizeof b, "        xi = %uu;\n        goto E_%08X;\n", (a - m_fast_start) / 4, m_fast_start);
    m_fast_bails += b;
    m_fast_at.push_back(a);
}

// A RAM load's lim: the bound of its address's low 29 bits.
static uint32_t load_lim(Op op)
{
    switch (op) {
    case Op::Lw: return 0x800000u - 3u;
    case Op::Lh: case Op::Lhu: return 0x800000u - 1u;
    case Op::Lb: case Op::Lbu: return 0x800000u;
    default: return 0;
    }
}

// The loads of b that share one address test: a load and the later ones
// from the same base register, up to the first instruction that writes it.
// Where the lowest address x of them has (x & 0x1FFFFFFF) below each
// load's bound less its distance from x, and x is below KSEG2, no address
// of them carries out of the low 29 bits, so each passes its own test. A
// group that fails the shared test leaves for the exact form at its first
// load, before any of them ran.
void Emitter::load_tests(const Block& b)
{
    m_load_test.clear();
    m_load_shared.clear();
    for (uint32_t k = 0; k < b.count; k++) {
        uint32_t a = b.start + 4 * k;
        Insn i = decode(text().word(a));
        if (load_lim(i.op) == 0 || m_load_shared.count(a))
            continue;
        int32_t lo = (int16_t)i.imm, hi = lo;
        std::vector<Insn> group{i};
        std::vector<uint32_t> at;
        for (uint32_t j = k + 1; written_gpr(i) != (int)i.rs && j < b.count; j++) {
            Insn n = decode(text().word(b.start + 4 * j));
            if (load_lim(n.op) != 0 && n.rs == i.rs) {
                int32_t o = (int16_t)n.imm;
                if (std::max(hi, o) - std::min(lo, o) < 0x1000) {
                    lo = std::min(lo, o);
                    hi = std::max(hi, o);
                    group.push_back(n);
                    at.push_back(b.start + 4 * j);
                }
            }
            if (written_gpr(n) == (int)i.rs)
                break;
        }
        uint32_t lim = 0x800000u;
        for (const Insn& n : group)
            lim = std::min(lim, load_lim(n.op) - (uint32_t)((int16_t)n.imm - lo));
        m_load_test[a] = {(uint16_t)lo, lim};
        m_load_shared.insert(at.begin(), at.end());
    }
}

// The address test of the load i at a, where it makes one (see load_tests).
bool Emitter::load_test(const Insn& i, uint32_t a)
{
    if (m_load_shared.count(a))
        return true;
    auto it = m_load_test.find(a);
    if (it == m_load_test.end())
        return false;
    Insn at = i;
    at.imm = it->second.first;
    std::string x = address(at);
    fast_bail(a);
    char t[160];
    std::snprintf(t, sizeof t, "        if (psx_tc_ram_out(%s, 0x%Xu)) goto Q_b_%08X;\n", x.c_str(), it->second.second, a);
    m_fast_body += t;
    return true;
}

// One instruction of the static form (not a branch); false where it has none.
bool Emitter::fast_insn(const Insn& i, uint32_t a)
{
    uint32_t c[k_variants];
    char t[384];
    auto steps = [&](uint32_t mask) {
        for (int v = 0; v < k_variants; v++)
            c[v] = model_step(m_fast_now[v], mask & ~1u);
        return fast_step(c);
    };
    if (i.word == 0)
        return steps(0);
    AluForm af;
    if (alu_form(i, af)) {
        if (af.dest != 0)
            m_fast_body += "        ctx->gpr[" + std::to_string(af.dest) + "] = " + substitute(af.expr, af.a, af.b) + ";\n";
        return steps(af.mask);
    }
    std::string addr = address(i);
    switch (i.op) {
    case Op::Lui:
        if (i.rt != 0) {
            std::snprintf(t, sizeof t, "        ctx->gpr[%u] = 0x%08Xu;\n", i.rt, (uint32_t)i.imm << 16);
            m_fast_body += t;
        }
        return steps(bit(i.rs) | bit(i.rt));
    case Op::Mthi: case Op::Mtlo:
        m_fast_body += std::string("        ctx->") + (i.op == Op::Mthi ? "hi" : "lo") + " = " + reg(i.rs) + ";\n";
        return steps(bit(i.rs));
    // Loads from plain RAM below KSEG2: the address test alone (or none where
    // an earlier load's covered this one), the modes tested once.
    case Op::Lw: case Op::Lh: case Op::Lhu: {
        bool w = i.op == Op::Lw;
        if (!load_test(i, a))
            return false;
        if (i.rt != 0) {
            std::snprintf(t, sizeof t, "        ctx->gpr[%u] = %spsx_tc_ram_%s(%s);\n", i.rt,
                          i.op == Op::Lh ? "(uint32_t)(int32_t)(int16_t)" : "", w ? "word" : "half", addr.c_str());
            m_fast_body += t;
        }
        for (int v = 0; v < k_variants; v++)
            c[v] = model_ram_load(m_fast_now[v], i.rt, bit(i.rs));
        return fast_step(c);
    }
    // A multiply or divide: the cycles so far, its own step's included,
    // committed as the exact form's start of the unit commits them, then
    // the results and the cycle they are ready on.
    case Op::Mult: case Op::Multu: case Op::Div: case Op::Divu: {
        if (!steps(bit(i.rs) | bit(i.rt)))
            return false;
        std::vector<std::string> lines;
        std::string latency;
        muldiv_form(i, lines, latency);
        m_fast_body += "        { uint32_t s = " + reg(i.rs) + ", t = " + reg(i.rt) + ";\n";
        for (const std::string& l : lines)
            m_fast_body += "          " + l + "\n";
        // Its commit may service the devices: the block end tests again.
        std::snprintf(t, sizeof t, "          psx_tc_muldiv_set(ctx, %uu, %s); }\n        clear = known = 0u;\n%s", m_fast_cycles,
                      latency.c_str(), k_clock_in0);
        m_fast_body += t;
        m_fast_cycles = 0;
        m_fast_settled = true;
        return true;
    }
    // MFHI and MFLO with no overlap running at the stall index after their
    // step (a wait would run it down): the value, then the commit and the
    // wait for the unit as the exact form makes them.
    case Op::Mfhi: case Op::Mflo: {
        if (!steps(bit(i.rd)))
            return false;
        for (int v = 0; v < k_variants; v++)
            if (m_fast_now[v].cd[m_fast_now[v].stall] != 0)
                return false;
        if (i.rd != 0) {
            std::snprintf(t, sizeof t, "        ctx->gpr[%u] = ctx->%s;\n", i.rd, i.op == Op::Mfhi ? "hi" : "lo");
            m_fast_body += t;
        }
        std::snprintf(t, sizeof t, "        psx_tc_muldiv_wait(ctx, %uu);\n        clear = known = 0u;\n%s", m_fast_cycles,
                      k_clock_in0);
        m_fast_body += t;
        m_fast_cycles = 0;
        m_fast_settled = true;
        return true;
    }
    // Byte loads from main RAM below KSEG2: the address test, then the
    // cycles so far and the load's own reach the clock as the exact form's
    // load commits them, then the read (the commit may service the devices;
    // the offset in RAM, made before it, is what no service changes).
    case Op::Lb: case Op::Lbu: {
        if (!load_test(i, a))
            return false;
        uint32_t lat[k_variants];
        for (int v = 0; v < k_variants; v++)
            c[v] = model_ram_byte_load(m_fast_now[v], i.rt, bit(i.rs), lat[v]);
        if (!fast_step(c) || !fast_step(lat))
            return false;
        // With cycles before it the batch is not 0 as the latency's charge
        // commits it: then that is a block end's commit.
        m_fast_cycles -= lat[0];
        if (i.rt != 0) {
            std::snprintf(t, sizeof t, "        { const uint32_t o = psx_tc_ram_off(%s);\n", addr.c_str());
            m_fast_body += t;
        }
        // A service there may raise an interrupt or change a mode.
        std::snprintf(t, sizeof t, "        if (%s) clear = known = 0u;\n",
                      fast_commit(m_fast_cycles + lat[0], fast_batch()).c_str());
        m_fast_body += t;
        m_fast_cycles = 0;
        m_fast_settled = true;
        if (i.rt != 0) {
            std::snprintf(t, sizeof t, "        ctx->gpr[%u] = %spsx_tc_ram_byte_at(o); }\n", i.rt,
                          i.op == Op::Lb ? "(uint32_t)(int32_t)(int8_t)" : "");
            m_fast_body += t;
        }
        return true;
    }
    // Stores the bus's inline path makes; any other goes to the exact form.
    case Op::Sw: case Op::Sh: case Op::Sb: {
        if (a == PSX_GUARDED_STORE_PC)
            return false;
        fast_bail(a);
        const char* n = i.op == Op::Sw ? "sw" : i.op == Op::Sh ? "sh" : "sb";
        // One made out of line may move the text guard's generation, which
        // a J_ entry's bit stands for.
        if (m_jump_site)
            std::snprintf(t, sizeof t,
                          "        g_debug_last_store_pc = 0x%08Xu;\n"
                          "        { int s = psx_tc_%s_ram(ctx, %s, %s); if (PSX_CYC_UNLIKELY(s != 1)) { if (!s) goto Q_b_%08X; known = 0u; } }\n",
                          a, n, addr.c_str(), reg(i.rt).c_str(), a);
        else
            std::snprintf(t, sizeof t, "        g_debug_last_store_pc = 0x%08Xu;\n        if (!psx_tc_%s_ram(ctx, %s, %s)) goto Q_b_%08X;\n",
                          a, n, addr.c_str(), reg(i.rt).c_str(), a);
        m_fast_body += t;
        return steps(bit(i.rs) | bit(i.rt));
    }
    default:
        return false;
    }
}

// The static form of b for entry state e, where it has one: its code, the
// instructions at which it continues in the exact form, and the state it
// leaves in each entry variant.
bool Emitter::fast_block(const Block& b, const FastEntry& e, FastPlan& plan)
{
    m_fast_at.clear();
    m_fast_start = b.start;
    if (!game() || !m_inline_step ||
        (b.end != BlockEnd::Jump && b.end != BlockEnd::Linear && b.end != BlockEnd::FallThrough))
        return false;
    static const uint8_t stall[k_variants] = {0, 31, 9, 16}, last[k_variants] = {32, 0, 17, 31},
                         spare[k_variants] = {9, 5, 200, 0};
    static const uint32_t latency[k_variants] = {6, 0, 0x1FE, 2};
    for (int v = 0; v < k_variants; v++) {
        Score s;
        std::memcpy(s.cd, e.cd, sizeof e.cd);
        s.target = e.target;
        s.stall = e.stall >= 0 ? (uint8_t)e.stall : stall[v];
        s.last = last[v];
        s.cd[32] = spare[v];
        s.latency = e.latency >= 0 ? (uint32_t)e.latency : latency[v];
        m_fast_entry[v] = m_fast_now[v] = s;
    }
    m_fast_cycles = 0;
    m_fast_bad = false;
    m_fast_reads = 0;
    m_fast_regs = m_fast_regs_in = m_fast_regs_read = m_fast_twice = m_fast_dirty = 0;
    m_fast_way = false;
    m_fast_settled = false;
    m_fast_body.clear();
    m_fast_bails.clear();
    load_tests(b);
    auto hit = [&plan](uint32_t a) { plan.hits.push_back(a); };
    bool ok = true;
    for (uint32_t k = 0; ok && k < b.count; k++) {
        uint32_t a = b.start + 4 * k;
        Insn i = decode(text().word(a));
        if (i.op == Op::Invalid || guard_at(a) >= 0)
            return false;
        if (k == 0 || (a & 15u) == 0)
            hit(a);
        if (!has_delay_slot(i.op)) {
            fast_sync(i);
            size_t from = m_fast_body.size();
            ok = fast_insn(i, a);
            fast_regs(from);
            continue;
        }
        // The block's branch: its decision and link, then the delay slot.
        if (b.end != BlockEnd::Jump || k + 2 != b.count)
            return false;
        Insn slot = decode(text().word(a + 4));
        if (slot.op == Op::Invalid || has_delay_slot(slot.op))
            return false;
        std::string cond;
        uint32_t mask = branch_step(i, cond);
        uint32_t c[k_variants];
        for (int v = 0; v < k_variants; v++)
            c[v] = model_step(m_fast_now[v], mask);
        if (!fast_step(c))
            return false;
        size_t from = m_fast_body.size();
        if (!cond.empty())
            m_fast_body += "        bt = " + cond + ";\n";
        unsigned link_reg = i.op == Op::Jalr ? i.rd : is_call(i.op) ? 31 : 0;
        if (link_reg != 0) {
            char t[64];
            std::snprintf(t, sizeof t, "        ctx->gpr[%u] = 0x%08Xu;\n", link_reg, a + 8);
            m_fast_body += t;
        }
        fast_regs(from);
        if (((a + 4) & 15u) == 0)
            hit(a + 4);
        fast_sync(slot);
        from = m_fast_body.size();
        ok = fast_insn(slot, a + 4);
        fast_regs(from);
        break;
    }
    StateOut st;
    if (!ok || m_fast_bad || !fast_state(st))
        return false;
    char t[256];
    if (e.quiet()) {
        plan.test = "psx_tc_quiet(ctx)";
    } else {
        uint64_t w[4];
        std::memcpy(w, e.cd, sizeof w);
        uint32_t mask = 0xFF000000u | (e.stall >= 0 ? 0xFF00u : 0), score = (uint32_t)e.target << 24 |
                        (uint32_t)(e.stall >= 0 ? e.stall : 0) << 8;
        std::snprintf(t, sizeof t,
                      "psx_tc_entered(ctx, 0x%llXull, 0x%llXull, 0x%llXull, 0x%llXull, 0x%08Xu, 0x%08Xu, %uu, %uu)",
                      (unsigned long long)w[0], (unsigned long long)w[1], (unsigned long long)w[2],
                      (unsigned long long)w[3], mask, score, e.latency >= 0 ? 0xFFFFFFFFu : 0u,
                      e.latency >= 0 ? (uint32_t)e.latency : 0u);
        plan.test = t;
    }
    plan.body = m_fast_body;
    plan.regs = m_fast_regs;
    plan.regs_twice = m_fast_twice;
    plan.regs_in = m_fast_regs_in;
    plan.regs_load = m_fast_regs_in & m_fast_regs_read;
    plan.regs_dirty = m_fast_dirty;
    // A branch's block end commits the block's cycles with the batch itself
    // (the modes quiet, as tested) and goes on after the exact form's flush.
    bool commit = b.end == BlockEnd::Jump && m_fast_cycles != 0;
    if (m_fast_cycles != 0 && !commit) {
        std::snprintf(t, sizeof t, "        psx_tc_linear(&clk, %uu);\n", m_fast_cycles);
        plan.body += t;
    }
    plan.out = st;
    plan.reads = m_fast_reads | st.reads();
    plan.cycles = m_fast_cycles;
    plan.settled = m_fast_settled;
    plan.end = commit ? 2 : b.end == BlockEnd::Linear ? 0 : 1;
    plan.bails = m_fast_bails;
    plan.at = m_fast_at;
    plan.entry = e;
    std::memcpy(plan.exit, m_fast_now, sizeof plan.exit);
    plan.quiet = e.quiet();
    return true;
}

// The state every entry variant leaves is quiet: no countdown of r0..r31
// and nothing in flight (with the modes as tested and the batch committed,
// psx_tc_quiet holds after its end).
bool Emitter::fast_quiet_exit(const FastPlan& p) const
{
    static const uint8_t zero[32] = {};
    for (const Score& x : p.exit)
        if (x.target != 32 || std::memcmp(x.cd, zero, sizeof zero) != 0)
            return false;
    return true;
}

// The static form of block `to` expects exactly the state `from` leaves, in
// every entry variant of `from`: its countdowns, load in flight, and stall
// index and latency where it tests them.
bool Emitter::fast_chains(const FastPlan& from, uint32_t to) const
{
    auto it = m_plans.find(to);
    if (it == m_plans.end())
        return false;
    const FastEntry& e = it->second.entry;
    for (const Score& x : from.exit) {
        if (std::memcmp(x.cd, e.cd, sizeof e.cd) != 0 || x.target != e.target)
            return false;
        if (e.stall >= 0 && x.stall != (uint8_t)e.stall)
            return false;
        if (e.latency >= 0 && x.latency != (uint32_t)e.latency)
            return false;
    }
    return true;
}

// The test that a static form's words are cached, as C. With a bit of
// `known` of its own, a test that passed sets it, and while it stays set
// the test is not made again: only static forms ran since, each of which
// found its own words cached, so no fetch replaced a tag and nothing else
// wrote one (an isolated store leaves for the exact form). Every other way
// (an exact form, a bail, a service, an interrupt test that ran, a call
// other than a copy's quiet return) clears `known` before it reaches a
// block.
std::string Emitter::fast_hits(const FastPlan& p)
{
    std::string h;
    for (uint32_t a : p.hits) {
        char t[64];
        std::snprintf(t, sizeof t, "%sg_psx_icache_tv[0x%03Xu] == 0x%08Xu", h.empty() ? "" : " && ", (a >> 2) & 0x3FFu, a);
        h += t;
    }
    if (p.tag == 0)
        return h;
    char t[40];
    std::snprintf(t, sizeof t, "0x%Xu", p.tag);
    return std::string("((known & ") + t + ") || (" + h + " && (known |= " + t + ")))";
}

}  // namespace KestravinV4::translator::emit
