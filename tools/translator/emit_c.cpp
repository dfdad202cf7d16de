// C emission: one host function per guest function, in continuation style.
//
// A function counts its nesting depth on entry, resumes at a block head when
// the dispatcher names one in pc, and leaves with the next guest address in
// pc. Guest state lives in the context across every runtime call; the only
// host locals are per-instruction temporaries and the branch decision,
// which a jump context may abandon with the frame.
#include "tools/translator/emit_c.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_memory.h"

#include "tools/translator/block_model.h"
#include "tools/translator/mips_decode.h"

namespace KestravinV4::translator {

static constexpr uint32_t k_vector_boot = 0xBFC00180u;   // exception vector with BEV set
static constexpr uint32_t k_vector_ram = 0x80000080u;
static constexpr uint32_t k_max_rows = 65535;            // index entries are 1 + row in 16 bits
static constexpr unsigned k_max_split = 256;             // files of functions one module may have
// Inlining the step everywhere multiplies code size and makes gcc's time on
// a large function grow faster than its length; past this many instructions
// a function calls the module's own copy of the step instead.
static constexpr uint32_t k_inline_step_limit = 500;
// The largest function (in instructions) a caller's file copies to have it
// in place of its calls, when it calls nothing, and the most calls of it a
// file may have for that (each is a copy to compile).
static constexpr uint32_t k_leaf_limit = 8;
static constexpr uint32_t k_leaf_sites = 4;

// File-local copies of the cycle helpers. Loads, flushes and exits call
// them (a load is rare enough that the call is lost in its own checks); the
// step is inlined except in the largest functions.
static const char k_module_helpers[] =
    "/* The module's own copies of the cycle helpers. */\n"
    "#if defined(__GNUC__) && !defined(__TINYC__)\n"
    "#define PSX_TC_OUTLINE static __attribute__((noinline, unused))\n"
    "#else\n"
    "#define PSX_TC_OUTLINE static\n"
    "#endif\n"
    "#if defined(__GNUC__) && !defined(__TINYC__)\n"
    "#define PSX_TC_LEAF static inline __attribute__((always_inline, unused))\n"
    "#else\n"
    "#define PSX_TC_LEAF static\n"
    "#endif\n"
    "PSX_TC_OUTLINE void psx_tc_step(CPUState* ctx, uint32_t mask) { psx_cyc_step(ctx, mask); }\n"
    "PSX_TC_OUTLINE int psx_tc_run_outline(CPUState* ctx, const uint32_t* masks, uint32_t n, uint32_t used)\n"
    "{ return psx_tc_run(ctx, masks, n, used); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_load_word(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_word(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint16_t psx_tc_load_half(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_half(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint8_t psx_tc_load_byte(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_byte(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_lwl(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_lwl(ctx, addr, rt, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_lwr(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_lwr(ctx, addr, rt, dest, srcmask); }\n"
    "/* A straight run's steps and fetches one by one, in their order (a fetch\n"
    " * has bit 0 set): the run's uncommon path, one call in place of a step\n"
    " * and a fetch test per instruction. */\n"
    "PSX_TC_OUTLINE void psx_tc_run_steps(CPUState* ctx, const uint32_t* seq, uint32_t n)\n"
    "{\n"
    "    uint32_t k;\n"
    "    for (k = 0; k < n; k++) {\n"
    "        if (seq[k] & 1u)\n"
    "            psx_tc_fetch(ctx, seq[k] & ~1u);\n"
    "        else\n"
    "            psx_cyc_step(ctx, seq[k]);\n"
    "    }\n"
    "}\n"
    "PSX_TC_OUTLINE void psx_tc_flush(void) { psx_cyc_batch_flush(); }\n"
    "PSX_TC_OUTLINE void psx_tc_exit(void) { psx_cyc_bb_defer_cleanup(); }\n\n";

static uint64_t fnv1a(uint64_t h, uint8_t b) { return (h ^ b) * 0x100000001B3ull; }

static uint64_t fnv1a_version()
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char* s = k_generator_version; *s; s++)
        h = fnv1a(h, (uint8_t)*s);
    return h;
}

uint64_t codegen_hash(const Text& text)
{
    uint64_t h = fnv1a_version();
    for (uint32_t w : text.words)
        for (int k = 0; k < 4; k++)
            h = fnv1a(h, (uint8_t)(w >> (8 * k)));
    return h;
}

namespace {

// Registers a GTE data access reaches through the GTE's functions (their
// view or side effects differ from the plain register); the others are
// read or written in the context directly.
constexpr uint32_t k_gte_write_via_fn = 0xF08FFFAAu;   // 1,3,5,7-19,23,28-31
constexpr uint32_t k_gte_read_via_fn = 0xB08F8FAAu;    // 1,3,5,7-11,15-19,23,28,29,31

// A function and the program whose text it is translated from.
struct Piece {
    const Program* p;
    const Function* f;
};

uint32_t insn_count(const Function& f)
{
    uint32_t n = 0;
    for (const Block& b : f.blocks)
        n += b.count;
    return n;
}

// Spreads functions over n files for compile time: the largest first, each
// to the file with the fewest instructions so far (the lowest on a tie).
// Every file keeps the input's order, which is address order.
std::vector<std::vector<Piece>> spread(const std::vector<Piece>& all, unsigned n)
{
    std::vector<size_t> order(all.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return insn_count(*all[x].f) > insn_count(*all[y].f); });
    std::vector<uint64_t> load(n, 0);
    std::vector<unsigned> file(all.size(), 0);
    for (size_t k : order) {
        unsigned best = 0;
        for (unsigned j = 1; j < n; j++)
            if (load[j] < load[best])
                best = j;
        file[k] = best;
        load[best] += insn_count(*all[k].f);
    }
    std::vector<std::vector<Piece>> files(n);
    for (size_t k = 0; k < all.size(); k++)
        files[file[k]].push_back(all[k]);
    return files;
}

// An ALU instruction as result = expr of operands a and b (the values the
// precision-geometry hook receives) into dest, with its step's mask; false
// for every other instruction.
struct AluForm {
    unsigned dest = 0;
    uint32_t mask = 0;
    std::string a, b, expr;
};

static bool alu_form(const Insn& i, AluForm& f)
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

// Register work or a main-RAM load that leaves ra as it is.
static bool plain_keeping_ra(const Insn& i)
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
static bool muldiv_form(const Insn& i, std::vector<std::string>& lines, std::string& latency)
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

// The scoreboard a static form leaves at one of its ways out, field by
// field, as a function of the one it was entered with: fields 0-32 the
// countdowns, then the stall index, last retired, load in flight and
// latency; each unchanged, a constant or a copy of an entry field.
struct StateOut {
    enum Kind : uint8_t { Same, Const, Copy };
    enum { k_cd32 = 32, k_stall, k_last, k_target, k_latency, k_fields };
    static constexpr uint64_t k_all = (1ull << k_fields) - 1;
    Kind kind[k_fields] = {};
    uint32_t v[k_fields] = {};   // a constant, or the field copied
    uint64_t written() const;
    // The fields that must hold their entry values where it writes its
    // stores: those it leaves and those it copies.
    uint64_t reads() const;
    // The written fields of need, with every copy that reads one of them
    // (its stores read entry values, so a copy goes with its source).
    uint64_t closed(uint64_t need) const;
    // The stores of the fields in only, as C (copies first).
    std::string c(uint64_t only = k_all) const;
};

class Emitter {
public:
    Emitter(const Program& p, const EmitOptions& o, std::string& out, std::vector<std::string>* parts)
        : m_p(&p), m_o(o), m_out(&out), m_parts(parts)
    {
    }
    Emitter(const BiosModuleInput& in, const EmitOptions& o, std::string& out, std::vector<std::string>* parts)
        : m_p(&in.rom), m_o(o), m_out(&out), m_parts(parts), m_bios(&in)
    {
    }

    void module();
    void bios_module();

private:
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void put(const char* fmt, ...)
    {
        char buf[512];
        va_list ap, again;
        va_start(ap, fmt);
        va_copy(again, ap);
        int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        if (n > 0 && (size_t)n < sizeof buf) {
            m_out->append(buf, (size_t)n);
        } else if (n > 0) {
            std::string big((size_t)n + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, again);
            m_out->append(big.data(), (size_t)n);
        }
        va_end(again);
        va_end(ap);
    }

    // Operand text of a general register: r0 reads as the constant 0.
    static std::string reg(unsigned r) { return r == 0 ? "0u" : "ctx->gpr[" + std::to_string(r) + "]"; }

    static uint32_t bit(unsigned r) { return (1u << r) & ~1u; }

    void step(uint32_t mask)
    {
        if (m_run_left > 0) {
            run_record(false, mask & ~1u);
            return;
        }
        put("    %s(ctx, 0x%Xu);\n", m_inline_step ? "psx_cyc_step" : "psx_tc_step", mask & ~1u);
    }
    void fetch(uint32_t a)
    {
        if (m_run_left > 0) {
            run_record(true, a);
            return;
        }
        put("    psx_tc_fetch(ctx, 0x%08Xu);\n", a);
    }
    // ---- straight runs: steps of instructions that neither load, store nor
    // read the clock, charged as one sum ----
    static bool run_member(const Insn& i, bool game);
    void run_begin(const Block& b, uint32_t k);
    void run_record(bool is_fetch, uint32_t v);
    // Every run ends within its block.
    void run_check() const
    {
        if (m_run_left != 0) {
            std::fprintf(stderr, "translator: a straight run outlived its block\n");
            std::abort();
        }
    }
    // Block ends commit the batch inline where the step is inline too.
    void flush() { put("    %s();\n", m_inline_step ? "psx_cyc_batch_flush" : "psx_tc_flush"); }

    // "base + offset" as C, with the offset folded in as a constant.
    std::string address(const Insn& i)
    {
        char b[64];
        int32_t off = (int16_t)i.imm;
        if (i.rs == 0)
            std::snprintf(b, sizeof b, "0x%08Xu", (uint32_t)off);
        else if (off == 0)
            std::snprintf(b, sizeof b, "ctx->gpr[%u]", i.rs);
        else if (off < 0)
            std::snprintf(b, sizeof b, "ctx->gpr[%u] - %du", i.rs, -off);
        else
            std::snprintf(b, sizeof b, "ctx->gpr[%u] + %du", i.rs, off);
        return b;
    }

    bool game() const { return m_o.form == ModuleForm::Game; }
    const Text& text() const { return m_p->text; }

    // ---- names and addresses of the BIOS form ----
    bool in_kernel() const { return m_p == &m_bios->kernel; }
    static uint32_t key(uint32_t a) { return a & 0x1FFFFFFFu; }
    // The name a resume point is known by: kernel code by the KSEG1 address
    // of the same instruction in the ROM it is copied from.
    uint32_t resume_name(uint32_t a) const
    {
        return in_kernel() ? k_bios_rom_kseg1 + m_bios->kernel_rom_off + (a - m_bios->kernel_ram) : a;
    }
    std::string fn_name(uint32_t entry) const
    {
        char b[64];
        if (game())
            std::snprintf(b, sizeof b, "func_%08X", entry);
        else
            std::snprintf(b, sizeof b, "%s_func_%08X", m_bios->prefix.c_str(), key(entry));
        return b;
    }
    // A game function's body (see function()).
    std::string body_name(uint32_t entry) const { return fn_name(entry) + "_body"; }
    std::string cont_name(uint32_t entry, uint32_t a) const
    {
        char b[32];
        std::snprintf(b, sizeof b, "_cont_%08X", resume_name(a));
        return fn_name(entry) + b;
    }
    int guard_at(uint32_t a) const;
    void guard_check(uint32_t a, uint32_t at);
    void trap_leave(const char* call);

    // ---- the BIOS form's module ----
    void bios_head(int part);
    void bios_guards();
    void bios_functions(const Program& p);
    void bios_tables();

    void alu(const Insn& i, unsigned dest, uint32_t mask, const char* a, const char* b, const char* expr);
    void load(const Insn& i);
    void store(const Insn& i, uint32_t pc);
    void insn(const Insn& i, uint32_t pc);
    void reserved(uint32_t pc);
    void cop_helper();
    void cop_usable(const Insn& i, uint32_t pc);
    void branch(const Function& f, const Block& b, const Insn& i, uint32_t pc, const Block* following);
    // A block end's interrupt test at next (C), as a statement; game code
    // skips it where its `clear` says it would find nothing.
    std::string irq(const std::string& next) const
    {
        return game() ? "clear = psx_tc_irq_clear(ctx, " + next + ", clear); known &= 0u - clear;"
                      : "psx_tc_irq(ctx, " + next + ");";
    }
    static std::string irq(uint32_t next, bool game)
    {
        char b[80];
        std::snprintf(b, sizeof b,
                      game ? "clear = psx_tc_irq_clear(ctx, 0x%08Xu, clear); known &= 0u - clear;" : "psx_tc_irq(ctx, 0x%08Xu);",
                      next);
        return b;
    }
    static uint32_t branch_step(const Insn& i, std::string& cond);
    static std::string continue_at(const Function& f, uint32_t target, bool leave_only);
    // The number of a's row in the game module's table (as its index holds
    // it), 0 when a has none.
    uint32_t row_number(uint32_t a) const
    {
        const std::vector<DispatchRow>& rows = m_p->rows;
        auto it = std::lower_bound(rows.begin(), rows.end(), a,
                                   [](const DispatchRow& r, uint32_t x) { return r.address < x; });
        return it != rows.end() && it->address == a ? (uint32_t)(it - rows.begin()) + 1 : 0;
    }
    static std::string resume_at(const Function& f, uint32_t link);
    bool direct_call(const Function& f, uint32_t target, uint32_t link);
    bool direct_call_to(const Function& f, uint32_t link);
    void direct_tail(const Function& f, uint32_t target);
    std::vector<uint32_t> jump_targets(const Function& f, uint32_t pc) const;
    bool direct_jump(const Function& f, uint32_t pc);
    struct FastPlan;
    void jump_cases(const std::vector<uint32_t>& to, const std::set<uint32_t>& chained, const char* in,
                    const FastPlan* p = nullptr);
    void direct_jump_end(const Function& f, const Block& b);
    // The cases a table jump's static end enters past their state tests.
    std::set<uint32_t> jump_chains(const Function& f, const Block& b) const;
    void block(const Function& f, const Block& b, const Block* following);
    // The entry state a block's static form is worked out for: countdowns
    // of r0..r31 and the load in flight, the stall index and latency where
    // known (-1: any).
    struct FastEntry {
        uint8_t cd[32] = {};
        uint8_t target = 32;
        int stall = -1;
        int64_t latency = -1;
        bool quiet() const
        {
            static const uint8_t zero[32] = {};
            return target == 32 && std::memcmp(cd, zero, sizeof cd) == 0;
        }
    };
    struct FastPlan {
        std::string test;    // the entry state's test
        std::string body;    // its instructions and the state it leaves
        std::string bails;
        std::vector<uint32_t> at;
        int end = 0;   // its exit: 0 the next block, 1 at the exact form's block end, 2 after its flush
        uint32_t cycles = 0;
        FastEntry entry;
        Score exit[4];
        bool quiet = false;           // worked out for the quiet entry
        std::vector<uint32_t> hits;   // the words its head tests for cache hits
        // Entered from other static forms past its state test (C_ label),
        // and by a way that stores the whole state it is entered with.
        bool chained = false;
        bool whole = false;
        // Static forms its end goes on in past their state tests.
        std::set<uint32_t> chain;
        // The bit of `known` that says its words hit (0: none; see fast_plan).
        uint32_t tag = 0;
        // Its table jump's J_ entry: the bit of `known` that says the
        // entry's tests held there (0: none; see direct_jump_end).
        uint32_t jump_bit = 0;
        // The state it leaves at its end, and the fields that must hold
        // their entry values at its head for its ways out (its end and its
        // bails) to store the state they leave right.
        StateOut out;
        uint64_t reads = 0;
        // The forms its end enters chained that store part of the state it
        // leaves themselves: the fields it stores before it goes there, and
        // the D_ entry of that form that stores the rest on a way out of
        // it before its body (see fast_plan).
        std::map<uint32_t, std::pair<uint64_t, int>> defer;
        // Its D_ entries: the stores each makes where its words miss.
        std::vector<std::string> later;
        // A table jump's end: the fields stored before J_, and the stores
        // of the rest J_ makes where it does not enter a case chained.
        uint64_t jump_write = StateOut::k_all;
        std::string jump_rest;
        // Its body commits the batch before its end.
        bool settled = false;
        // Entered past its test from a linear static end, whose cycles are
        // in the batch: its first commit takes the batch; every other way
        // in has it at 0 (see psx_tc_quiet).
        bool batch_in = false;
        // Guest registers (bit r for r1..r31): those it writes; those it
        // writes before any way out, and of those the ones it reads first;
        // those it writes twice; those written since a store instruction.
        uint32_t regs = 0, regs_in = 0, regs_load = 0, regs_twice = 0, regs_dirty = 0;
        // The registers its end leaves unstored in their locals (grN) for
        // each form in defer, which writes them before any way out.
        std::map<uint32_t, uint32_t> defer_regs;
        // The registers it keeps in their locals: those its end leaves so and
        // those it writes twice; each way out (and a store instruction) stores
        // those it wrote since. The registers whose entry values it takes
        // from their locals: those a chained end leaves it; every other way
        // in loads the ones it reads.
        uint32_t local = 0, local_in = 0;
    };
    bool fast_block(const Block& b, const FastEntry& e, FastPlan& plan);
    void fast_plan(const Function& f);
    std::map<uint32_t, std::vector<FastEntry>> fast_into(const Function& f) const;
    bool fast_quiet_exit(const FastPlan& p) const;
    bool fast_chains(const FastPlan& from, uint32_t to) const;
    static std::string fast_hits(const FastPlan& p);
    void fast_end(const Function& f, const Block& b, const FastPlan& p);
    // The label a static form's end goes on at in block a.
    std::string fast_next(uint32_t a, const FastPlan& p) const
    {
        return (p.chain.count(a) ? "C_" : "L_") + hex8(a);
    }
    static std::string hex8(uint32_t a)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", a);
        return b;
    }
    bool fast_insn(const Insn& i, uint32_t a);
    // Whether a static form's commit takes the batch, as the helpers' b:
    // a form's first commit stands for its plan's batch_in (put in by
    // fast_batch_in once the chains are known); a later one finds it empty.
    const char* fast_batch() const { return m_fast_settled ? "0" : k_batch_mark; }
    static const char* fast_batch(const FastPlan& p) { return !p.settled && p.batch_in ? "1" : "0"; }
    static std::string fast_batch_in(std::string body, const FastPlan& p)
    {
        size_t at = body.find(k_batch_mark);
        if (at != std::string::npos)
            body.replace(at, std::strlen(k_batch_mark), p.batch_in ? "1" : "0");
        return body;
    }
    static constexpr const char* k_batch_mark = "@batch@";
    // A static form's commit of k cycles (b as above) that services the
    // devices where one is due, as a condition true after a service; the
    // form's clock loaded again after a commit made in memory.
    static std::string fast_commit(uint32_t k, const char* b)
    {
        return "PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, " + std::to_string(k) + "u, " + b + ") && psx_tc_service(&clk, &lim))";
    }
    static constexpr const char* k_clock_in0 = "        psx_tc_clock(&clk, &lim, 0u);\n";
    static constexpr const char* k_clock_in = "        psx_tc_clock(&clk, &lim, clear);\n";
    bool fast_step(uint32_t c[]);
    bool fast_state(StateOut& out) const;
    std::string fast_go(uint32_t a, const FastPlan& p) const;
    void fast_defer(const Function& f);
    void fast_bail(uint32_t a);
    // Where the exact form of the block being emitted is labelled for its
    // static form to continue there.
    void fast_label(uint32_t a)
    {
        if (std::find(m_fast_at.begin(), m_fast_at.end(), a) != m_fast_at.end())
            put("Q_%08X:\n", a);
    }
    void function(const Function& f, bool leaf_copy = false);
    bool leaf(const Function& f) const;
    bool plain_leaf(const Function& f) const;
    bool plain_entry(uint32_t leaf, uint32_t link);
    void call_returned(const Function& f, uint32_t link, const char* site, const char* in);
    void call_return(const Function& f, const char* target, uint32_t link, uint32_t vl, const char* in);
    void leaf_copies(const std::vector<const Function*>& fs);
    void stub(uint32_t addr);
    void game_head(int part);
    // Spreads the functions over the split files; head(k) opens file k.
    template <class Head>
    void split_functions(const std::vector<Piece>& all, Head head)
    {
        std::vector<std::vector<Piece>> files = spread(all, m_o.split);
        std::string* whole = m_out;
        m_parts->assign(files.size(), std::string());
        for (size_t k = 0; k < files.size(); k++) {
            m_out = &(*m_parts)[k];
            head((int)k);
            std::vector<const Function*> fs;
            for (const Piece& pc : files[k])
                if (pc.p == m_p)
                    fs.push_back(pc.f);
            leaf_copies(fs);
            for (const Piece& pc : files[k]) {
                m_p = pc.p;
                function(*pc.f);
            }
        }
        m_out = whole;
    }
    void tables();

    const Program* m_p;
    const EmitOptions& m_o;
    std::string* m_out;                    // the file being written
    std::vector<std::string>* m_parts;     // files of functions when split
    const BiosModuleInput* m_bios = nullptr;
    bool m_inline_step = true;
    // The run being recorded: steps still to come, its steps and fetches in
    // order ({fetch?, mask or address}), the output it was started on.
    uint32_t m_run_left = 0;
    std::vector<std::pair<bool, uint32_t>> m_run;
    std::string m_run_body;
    std::string* m_run_out = nullptr;
    uint32_t m_run_load = 0;  // the register the instruction before the run loads, 0 = none
    uint32_t m_pc = 0;   // the instruction being emitted
    uint32_t m_slot_of = 0;   // the branch whose delay slot is being emitted, else 0
    bool m_cu2_tested = false;   // CU2 already tested in this block, SR unchanged since
    // The static form of the block being emitted: the instructions at
    // which it may continue in the exact form, whether it continues at the
    // exact form's block end, and while it is worked out, the scoreboard
    // of each entry variant at its entry and now, the cycles charged so far,
    // its code and its continuations.
    static constexpr int k_variants = 4;
    std::vector<uint32_t> m_fast_at;
    int m_fast_end = 0;   // as FastPlan::end
    Score m_fast_entry[k_variants];
    Score m_fast_now[k_variants];
    uint32_t m_fast_cycles = 0;
    bool m_fast_bad = false;
    // The static form's RAM loads that share one address test: the first of
    // each group maps to the offset the test is made at and its bound, the
    // others are in m_load_shared.
    std::map<uint32_t, std::pair<uint16_t, uint32_t>> m_load_test;
    std::set<uint32_t> m_load_shared;
    void load_tests(const Block& b);
    bool load_test(const Insn& i, uint32_t a);
    uint64_t m_fast_reads = 0;   // StateOut::reads of its bails so far
    // Its guest registers so far (see FastPlan::regs): written, written
    // before any way out, read before written, not stored since written;
    // and whether a way out (a
    // bail) came yet.
    uint32_t m_fast_regs = 0, m_fast_regs_in = 0, m_fast_regs_read = 0, m_fast_twice = 0, m_fast_dirty = 0;
    bool m_fast_way = false;
    void fast_regs(size_t from);
    void fast_sync(const Insn& i);
    static std::string reg_stores(uint32_t regs);
    static std::string reg_loads(uint32_t regs);
    static std::string fast_resolve(const std::string& c, const FastPlan& p);
    // The registers a way out of p stores, and those a way in loads.
    static uint32_t fast_stored(const FastPlan& p) { return p.regs_dirty & p.local; }
    static uint32_t fast_loaded(const FastPlan& p) { return p.regs_load & p.local_in; }
    // The static form being worked out has committed the batch (a byte
    // load's or the multiply unit's commit): later commits find it empty.
    bool m_fast_settled = false;
    std::string m_fast_body, m_fast_bails;
    std::map<uint32_t, FastPlan> m_plans;   // the function's static forms by block
    std::vector<uint32_t> m_jump_to;        // the open table jump site's cases
    std::set<uint32_t> m_leaf_here;   // entries of the leaves the file being written copies
    std::set<uint32_t> m_emitted;     // the blocks of the function being written so far
    bool m_leaf_copy = false;         // a leaf's copy is being written
    // The bits of `known` the function's J_ entries have (see fast_plan):
    // a judge at any site of it clears them, as it may move the generation.
    uint32_t m_jump_bits = 0;
    // The function has a proven table jump (its static forms' stores then
    // tell one made out of line, see fast_insn).
    bool m_jump_site = false;
    const char* judge_clears() const { return m_jump_bits ? "known &= 1u, " : ""; }
    // The copies that may come back having called nothing (see plain_leaf),
    // by entry: true where they leave the scoreboard quiet.
    std::map<uint32_t, bool> m_leaf_plain;
    bool m_leaf_plain_now = false;    // such a copy is being written
    // The return points of the function being written whose static form
    // such a copy's return enters past its quiet test (see plain_entry).
    std::set<uint32_t> m_plain_links;
};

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
                      m_inline_step ? "psx_cyc_load_byte" : "psx_tc_load_byte", i.rt, src);
        break;
    case Op::Lbu:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", m_inline_step ? "psx_cyc_load_byte" : "psx_tc_load_byte",
                      i.rt, src);
        break;
    case Op::Lh:
        std::snprintf(call, sizeof call, "(uint32_t)(int32_t)(int16_t)%s(ctx, a, %u, 0x%Xu)",
                      m_inline_step ? "psx_cyc_load_half" : "psx_tc_load_half", i.rt, src);
        break;
    case Op::Lhu:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", m_inline_step ? "psx_cyc_load_half" : "psx_tc_load_half",
                      i.rt, src);
        break;
    case Op::Lw:
        std::snprintf(call, sizeof call, "%s(ctx, a, %u, 0x%Xu)", m_inline_step ? "psx_cyc_load_word" : "psx_tc_load_word",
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
    bool inline_store = m_inline_step && pc != PSX_GUARDED_STORE_PC;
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

void Emitter::insn(const Insn& i, uint32_t pc)
{
    if (i.word == 0) {
        put("    /* %08X nop */\n", pc);
        step(0);
        return;
    }
    put("    /* %08X %s */\n", pc, mnemonic(i.op));
    m_pc = pc;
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

// Continue at a block of this function, or leave with pc = target.
std::string Emitter::continue_at(const Function& f, uint32_t target, bool leave_only)
{
    char b[64];
    if (!leave_only && f.block_at(target))
        std::snprintf(b, sizeof b, "goto L_%08X;", target);
    else
        std::snprintf(b, sizeof b, "ctx->pc = 0x%08Xu; goto L_exit;", target);
    return b;
}

// Where a call that came back goes on (pc holds the resume address): the
// block at the link address itself, as the resume switch would choose it.
// What the call ran is not known here (the resume switch clears `clear`).
std::string Emitter::resume_at(const Function& f, uint32_t link)
{
    char b[64];
    if (link != f.entry && f.block_at(link))
        std::snprintf(b, sizeof b, "{ ctx->pc = 0; clear = known = 0u; goto L_%08X; }", link);
    else
        std::snprintf(b, sizeof b, "goto L_enter;");
    return b;
}

// psx_tc_jump_ok at a site that may go on inside self, held in bit 0 of
// `known` while only static forms and copies' quiet returns run.
static const char* const k_jump_known = "((known & 1u) || (psx_tc_jump_ok() && (known |= 1u)))";

// A call to a known function of this module, made inline where the
// dispatcher would do nothing but enter it: the site keeps the generation
// at which the runtime judged its target and link direct, so the common case
// tests two words, enters the callee with a plain call and, back at the
// link, goes on at the link's block. Anything else falls to the call below.
// The block end has committed the batch; a site whose interrupt test finds
// nothing makes the entry without its check.
bool Emitter::direct_call(const Function& f, uint32_t target, uint32_t link)
{
    uint32_t vt = row_number(target), vl = row_number(link);
    if (vt == 0 || vl == 0 || link == f.entry || !f.block_at(link))
        return false;
    const DispatchRow& t = m_p->rows[vt - 1];
    const DispatchRow& l = m_p->rows[vl - 1];
    if (m_p->functions[l.function].entry != f.entry || l.resume != link)
        return false;
    uint32_t t_entry = m_p->functions[t.function].entry;
    std::string fn = fn_name(t_entry), self = fn_name(f.entry);
    bool copy = t.resume == 0 && m_leaf_here.count(t_entry);
    // A copy that may come back having called nothing out of line has the
    // whole of the return's test made before the call: what it tests then
    // holds after such a return.
    Insn slot = decode(text().word(link - 4));
    bool plain = copy && m_leaf_plain.count(t_entry) && (is_store(slot.op) || plain_keeping_ra(slot));
    put("    if (((clear & 1u) || psx_tc_irq_quiet(ctx, 0x%08Xu)) && %s) {\n        static uint32_t s_site;\n", target,
        plain ? k_jump_known : "((known & 1u) || psx_tc_direct_ok())");
    put("        if (s_site == g_text_guard_gen ||\n"
        "            (%spsx_game_call_judge(&s_site, 0x%08Xu, 0x%08Xu, %s, 0x%08Xu, %s, 0x%08Xu))) {\n",
        judge_clears(), target, link, fn.c_str(), t.resume, self.c_str(), vt | vl << 16);
    std::string resume = resume_at(f, link);
    put("            ctx->pc = 0x%08Xu;\n", t.resume);
    // A copy is entered with the interrupt test known to find nothing and,
    // in bit 1, whether psx_tc_quiet holds (see fast_end). Back from a
    // quiet return nothing is pending.
    // A body is told the same where the call enters it at its entry.
    std::string callee = copy ? fn + "_leaf(ctx, clear | 1u, &clk, &lim)"
                              : body_name(t_entry) + (t.resume == 0 ? "(ctx, (clear & 2u) | 1u)" : "(ctx, 0u)");
    put("            switch (%s) {\n", callee.c_str());
    if (plain) {
        // Back at link with nothing run since the copy's interrupt test
        // found nothing: where the copy leaves the scoreboard quiet, the
        // static form there needs only its cache hits.
        put("            case 2:\n                ctx->pc = 0;\n                clear = 1u;\n");
        if (plain_entry(t_entry, link))
            put("                if (%s) goto P_%08X;\n", fast_hits(m_plans[link]).c_str(), link);
        put("                goto L_%08X;\n", link);
    }
    // A plain copy's return where ra was moved is only a quiet one.
    if (!plain && copy && m_leaf_plain.count(t_entry))
        put("            case 2:\n");
    put("            case 1:\n                if (psx_tc_back(ctx, 0x%08Xu, s_site)) { ctx->pc = 0; clear = 1u; known = 0u; goto L_%08X; }\n"
        "                break;\n",
        link, link);
    put("            default:\n");
    call_returned(f, link, "s_site", "                ");
    put("                break;\n            }\n");
    char to[16];
    std::snprintf(to, sizeof to, "0x%08Xu", target);
    call_return(f, to, link, vl, "            ");
    put("        }\n    }\n");
    return true;
}

// After an inline call whose callee did not leave quietly: the commit its
// exit would have made, then its common way back.
void Emitter::call_returned(const Function& f, uint32_t link, const char* site, const char* in)
{
    put("%s%s();\n%sif (psx_tc_returned(ctx, 0x%08Xu, %s)) %s\n", in, m_inline_step ? "psx_cyc_batch_flush" : "psx_tc_flush",
        in, link, site, resume_at(f, link).c_str());
}

// The rest of the way back as the dispatcher judges it, else leave.
void Emitter::call_return(const Function& f, const char* target, uint32_t link, uint32_t vl, const char* in)
{
    put("%sif (psx_game_call_return(ctx, %s, 0x%08Xu, %s, %uu)) %s\n%sgoto L_exit;\n", in, target, link,
        fn_name(f.entry).c_str(), vl, resume_at(f, link).c_str(), in);
}

// The same at a call through a register: the site keeps the last target
// it judged, with the function and resume address its row holds.
bool Emitter::direct_call_to(const Function& f, uint32_t link)
{
    uint32_t vl = row_number(link);
    if (vl == 0 || link == f.entry || !f.block_at(link))
        return false;
    const DispatchRow& l = m_p->rows[vl - 1];
    if (m_p->functions[l.function].entry != f.entry || l.resume != link)
        return false;
    std::string self = fn_name(f.entry);
    put("    if (((clear & 1u) || psx_tc_irq_quiet(ctx, bt)) && ((known & 1u) || psx_tc_direct_ok())) {\n"
        "        static PsxCallSite s_site;\n");
    put("        if ((s_site.gen == g_text_guard_gen && s_site.target == bt) ||\n"
        "            psx_game_call_judge_to(&s_site, bt, 0x%08Xu, %s, %uu)) {\n",
        link, self.c_str(), vl);
    put("            ctx->pc = s_site.resume;\n            s_site.fn(ctx);\n");
    call_returned(f, link, "s_site.gen", "            ");
    call_return(f, "bt", link, vl, "            ");
    put("        }\n    }\n");
    return true;
}

// A jump out of f into another function, made inline where the dispatcher,
// once f had left, would do nothing but enter it: f then leaves as the
// target does, quietly when it did. No check is made on the way in (the
// test finds nothing pending); otherwise f leaves as it always did.
void Emitter::direct_tail(const Function& f, uint32_t target)
{
    uint32_t vt = row_number(target);
    if (f.block_at(target) || vt == 0)
        return;
    const DispatchRow& t = m_p->rows[vt - 1];
    uint32_t t_entry = m_p->functions[t.function].entry;
    if (t_entry == f.entry)
        return;
    put("    if (((clear & 1u) || psx_tc_irq_none(ctx)) && ((known & 1u) || psx_tc_jump_ok())) {\n"
        "        static uint32_t s_site;\n");
    put("        if (s_site == g_text_guard_gen || psx_game_tail_judge(&s_site, 0x%08Xu, %s, 0x%08Xu, %uu)) {\n", target,
        fn_name(t_entry).c_str(), t.resume, vt);
    put("            ctx->pc = 0x%08Xu;\n            if (%s(ctx, 0u))\n                return %s;\n            goto L_exit;\n        }\n    }\n",
        t.resume, body_name(t_entry).c_str(), m_leaf_copy ? "1" : "psx_tc_leave_quiet()");
}

// The targets of the proven table jump at pc that the dispatcher, entered
// there, would do nothing but resume f at.
std::vector<uint32_t> Emitter::jump_targets(const Function& f, uint32_t pc) const
{
    std::vector<uint32_t> to;
    auto it = f.tables.find(pc);
    if (it == f.tables.end())
        return to;
    for (uint32_t t : it->second) {
        uint32_t v = row_number(t);
        if (v == 0 || t == f.entry || !f.block_at(t))
            continue;
        const DispatchRow& r = m_p->rows[v - 1];
        if (m_p->functions[r.function].entry == f.entry && r.resume == t)
            to.push_back(t);
    }
    return to;
}

// A table jump's block b whose static form commits at its end: the cases
// whose static forms expect exactly the state it leaves.
std::set<uint32_t> Emitter::jump_chains(const Function& f, const Block& b) const
{
    std::set<uint32_t> in;
    auto it = m_plans.find(b.start);
    if (b.end != BlockEnd::Jump || b.count < 2 || it == m_plans.end() || it->second.end != 2)
        return in;
    uint32_t pc = b.start + 4 * (b.count - 2);
    Insn i = decode(text().word(pc));
    if (i.op != Op::Jr || i.rs == 31)
        return in;
    for (uint32_t t : jump_targets(f, pc))
        if (fast_chains(it->second, t))
            in.insert(t);
    return in;
}

// A proven table jump goes straight to its target's block where the
// dispatcher would do nothing but resume this function there: the site
// keeps the generation at which the runtime judged every target so. Its
// block is left open for the dispatcher's way (direct_jump_end).
bool Emitter::direct_jump(const Function& f, uint32_t pc)
{
    std::vector<uint32_t> to = jump_targets(f, pc);
    if (to.empty())
        return false;
    std::string list;
    for (uint32_t t : to) {
        char c[16];
        std::snprintf(c, sizeof c, "%s0x%08Xu", list.empty() ? "" : ", ", t);
        list += c;
    }
    put("    {\n    static uint32_t s_site;\n    static const uint32_t k_to[%zu] = {%s};\n", to.size(), list.c_str());
    put("    if (((clear & 1u) || psx_tc_irq_quiet(ctx, bt)) && %s) {\n", k_jump_known);
    put("        if (s_site == g_text_guard_gen || (%spsx_game_jump_judge(&s_site, k_to, %zuu, %s))) {\n", judge_clears(), to.size(),
        fn_name(f.entry).c_str());
    jump_cases(to, {}, "            ");
    put("        }\n    }\n");
    m_jump_to = to;
    return true;
}

// The word index of bt from the first target, rotated so that a misaligned
// one falls past the last case; the cases in `chained` entered past their
// state tests, with pc already 0 (else each case makes it 0).
void Emitter::jump_cases(const std::vector<uint32_t>& to, const std::set<uint32_t>& chained, const char* in,
                         const FastPlan* p)
{
    put("%suint32_t jd = bt - 0x%08Xu;\n%sswitch ((jd >> 2) | (jd << 30)) {\n", in, to.front(), in);
    for (uint32_t t : to) {
        // The site block's static end left part of its state to the
        // chained cases (see fast_defer); any other way stores the rest.
        auto d = p ? p->defer.find(t) : std::map<uint32_t, std::pair<uint64_t, int>>::const_iterator();
        if (p && d != p->defer.end())
            put("%scase %uu:\n%s%s        goto D%d_%08X;\n", in, (t - to.front()) >> 2,
                p->out.c(d->second.first & ~p->jump_write).c_str(), reg_loads(fast_loaded(m_plans.at(t))).c_str(),
                d->second.second, t);
        else if (p && !p->jump_rest.empty())
            put("%scase %uu:\n%s        goto %s_%08X;\n", in, (t - to.front()) >> 2, p->jump_rest.c_str(),
                chained.count(t) ? "C" : "L", t);
        else
            put("%scase %uu: %sgoto %s_%08X;\n", in, (t - to.front()) >> 2, chained.empty() ? "ctx->pc = 0; " : "",
                chained.count(t) ? "C" : "L", t);
    }
    put("%sdefault: break;\n%s}\n", in, in);
}

// The end of a table jump's site. Its block's static end, with no device
// serviced and the interrupt test skipped, comes in at J_: there, while the
// generation is still the one judged, the cases that expect the state that
// end leaves are entered past their state tests; anything else takes the
// whole site. Every way on from J_ writes pc before anything reads it (a
// case 0, the site's way with `clear` set: its cases 0, else the
// dispatcher's jump the target), so pc is made 0 once, before the switch.
// Where J_ has a bit of `known` (p.jump_bit), a J_ whose tests held sets
// it; while it stays set pc is still the 0 made then (nothing that keeps
// `known` writes pc but a copy's quiet return, whose site makes it 0
// again) and the generation has not moved (everything that can move it
// clears the bit: a judge, a store made out of line, a service, a call
// that did not come back quiet from a copy), so J_ then tests the bit alone.
void Emitter::direct_jump_end(const Function& f, const Block& b)
{
    std::set<uint32_t> chained = jump_chains(f, b);
    if (!chained.empty()) {
        const FastPlan& p = m_plans[b.start];
        if (p.jump_bit)
            // Marked likely: gcc then lays the switch out on the bit's way
            // (the same instructions, measured faster on the wall).
            put("  J_%08X:\n    if (PSX_CYC_LIKELY((known & 0x%Xu) != 0) ||\n"
                "        (ctx->pc = 0, %s && s_site == g_text_guard_gen && (known |= 0x%Xu))) {\n",
                b.start, p.jump_bit, k_jump_known, p.jump_bit);
        else
            put("  J_%08X:\n    ctx->pc = 0;\n    if (%s && s_site == g_text_guard_gen) {\n", b.start, k_jump_known);
        jump_cases(m_jump_to, chained, "        ", &p);
        put("    }\n%s    goto Q_flushed_%08X;\n", p.jump_rest.c_str(), b.start);
    }
    put("    }\n");
    m_jump_to.clear();
}

// A branch's step mask and, but for J and JAL, its decision as C.
uint32_t Emitter::branch_step(const Insn& i, std::string& cond)
{
    std::string rs = reg(i.rs), rt = reg(i.rt);
    uint32_t link = is_call(i.op) ? bit(31) : 0;
    switch (i.op) {
    case Op::Beq: cond = rs + " == " + rt; return bit(i.rs) | bit(i.rt);
    case Op::Bne: cond = rs + " != " + rt; return bit(i.rs) | bit(i.rt);
    case Op::Blez: cond = "(int32_t)" + rs + " <= 0"; return bit(i.rs);
    case Op::Bgtz: cond = "(int32_t)" + rs + " > 0"; return bit(i.rs);
    case Op::Bltz: case Op::Bltzal: cond = "(int32_t)" + rs + " < 0"; return bit(i.rs) | link;
    case Op::Bgez: case Op::Bgezal: cond = "(int32_t)" + rs + " >= 0"; return bit(i.rs) | link;
    case Op::J: return 0;
    case Op::Jal: return bit(31);
    case Op::Jr: cond = rs; return bit(i.rs);
    case Op::Jalr: cond = rs; return bit(i.rs) | bit(i.rd);
    default: return 0;
    }
}

// A block end: the branch decision and the link are made before the delay
// slot runs; after it the batch is flushed and interrupts are checked at the
// address that runs next. Game code makes calls and computed jumps itself
// where the dispatcher would do nothing but enter the target; otherwise they
// leave, the dispatcher enters the callee and the caller again at the return
// address.
void Emitter::branch(const Function& f, const Block& b, const Insn& i, uint32_t pc, const Block* following)
{
    bool leave_only = b.end == BlockEnd::JumpNoSlot;
    uint32_t link = pc + 8;
    // A reserved word in the slot raises its exception before the decision
    // is used; the decision is then not kept.
    bool slot_reserved = !leave_only && decode(text().word(pc + 4)).op == Op::Invalid;
    std::string cond;
    put("    /* %08X %s */\n", pc, mnemonic(i.op));
    step(branch_step(i, cond));
    if (!cond.empty() && !slot_reserved)
        put("    bt = %s;\n", cond.c_str());
    unsigned link_reg = i.op == Op::Jalr ? i.rd : is_call(i.op) ? 31 : 0;
    if (link_reg != 0)
        put("    ctx->gpr[%u] = 0x%08Xu;\n", link_reg, link);

    if (leave_only) {
        put("    /* the delay slot cannot run here: the function leaves after the branch */\n");
    } else {
        uint32_t s = pc + 4;
        Insn slot = decode(text().word(s));
        if (slot.op == Op::Invalid) {
            reserved(s);
            return;
        }
        fast_label(s);
        if ((s & 15u) == 0 || guard_at(s) >= 0)
            fetch(s);
        m_slot_of = pc;
        insn(slot, s);
        m_slot_of = 0;
    }

    if (m_fast_end == 1)
        put("Q_end_%08X:\n", b.start);
    flush();
    if (m_fast_end == 2)
        put("Q_flushed_%08X:\n", b.start);
    switch (i.op) {
    case Op::J:
        if (game() && !leave_only)
            direct_tail(f, i.jump_target(pc));
        put("    %s\n", irq(i.jump_target(pc), game()).c_str());
        put("    %s\n", continue_at(f, i.jump_target(pc), leave_only).c_str());
        break;
    // Game code enters the callee itself, and goes on at the return
    // address, wherever the dispatcher would do nothing else.
    case Op::Jal:
        if (!(game() && !leave_only && direct_call(f, i.jump_target(pc), link)))
            put("    %s\n", irq(i.jump_target(pc), game()).c_str());
        if (game() && !leave_only)
            put("    if (psx_game_call_at(ctx, 0x%08Xu, 0x%08Xu, %s, 0x%08Xu)) %s\n    goto L_exit;\n", i.jump_target(pc),
                link, fn_name(f.entry).c_str(), row_number(i.jump_target(pc)) | row_number(link) << 16,
                resume_at(f, link).c_str());
        else
            put("    ctx->pc = 0x%08Xu; goto L_exit;\n", i.jump_target(pc));
        break;
    case Op::Jr:
    case Op::Jalr:
        // A return tells a caller that made the call inline when nothing
        // ran after its interrupt test found nothing.
        if (game() && !leave_only && i.op == Op::Jr && i.rs == 31) {
            put("    if ((clear & 1u) || psx_tc_irq_none(ctx)) { ctx->pc = bt; return %s; }\n",
                m_leaf_copy ? "1" : "psx_tc_leave_quiet()");
            put("    psx_check_interrupts_at(ctx, bt);\n    ctx->pc = bt; goto L_exit;\n");
            break;
        }
        if (!(game() && !leave_only && (i.op == Op::Jalr ? direct_call_to(f, link) : i.rs != 31 && direct_jump(f, pc))))
            put("    %s\n", irq("bt").c_str());
        if (game() && !leave_only && i.op == Op::Jalr)
            put("    if (psx_game_call(ctx, bt, 0x%08Xu, %s)) %s\n    goto L_exit;\n", link, fn_name(f.entry).c_str(),
                resume_at(f, link).c_str());
        else if (game() && !leave_only && i.rs != 31) {
            put("    if (psx_game_jump(ctx, bt, %s)) goto L_enter;\n    goto L_exit;\n", fn_name(f.entry).c_str());
            if (!m_jump_to.empty())
                direct_jump_end(f, b);
        }
        else
            put("    ctx->pc = bt; goto L_exit;\n");
        break;
    default: {
        uint32_t t = i.branch_target(pc);
        // A taken BLTZAL/BGEZAL is a call; not taken, it runs on like a branch.
        std::string taken = continue_at(f, t, leave_only || is_call(i.op));
        put("    if (bt) { %s %s }\n", irq(t, game()).c_str(), taken.c_str());
        put("    %s\n", irq(link, game()).c_str());
        if (leave_only || !following || following->start != link)
            put("    %s\n", continue_at(f, link, leave_only).c_str());
        break;
    }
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
    if (m_run_load != 0 && m_inline_step) {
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
            m_inline_step ? "psx_tc_run" : "psx_tc_run_outline", steps, used);
    }
    put("        static const uint32_t k_seq[%zu] = {%s};\n", m_run.size(), seq.c_str());
    put("        psx_tc_run_steps(ctx, k_seq, %zuu);\n", m_run.size());
    put("    } }\n");
    *m_out += m_run_body;
    m_run_body.clear();
}

// ---- a block's static form ----------------------------------------------------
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
// at that instruction, with the state the exact form would have there.

// a and b of an ALU expression replaced by the operands.
static std::string substitute(const std::string& e, const std::string& a, const std::string& b)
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
// the registers written so far.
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
    std::snprintf(b, sizeof b, "        goto Q_%08X;\n", a);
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

// A static form's end. Inside a static form nothing changes what the
// interrupt test reads or the modes (no I/O store, no COP0 write), and a
// hit changes no tag; only a device service at the commit may. So with no
// service and `clear` set, a branch skips the test, and where the next
// block's static form expects the state this one leaves, goes on past its
// state test (its fetches are still tested). A call or return says in bit 1
// of `clear` whether psx_tc_quiet holds for the site or the caller.
void Emitter::fast_end(const Function& f, const Block& b, const FastPlan& p)
{
    // Where a next form is entered chained and stores part of the state
    // this one leaves itself, the state is stored on each way on after
    // the commit (a device service reads no scoreboard), only in part on
    // those ways; otherwise it is stored once, first.
    bool part = !p.defer.empty();
    if (!part)
        *m_out += p.out.c() + reg_stores(fast_stored(p));
    if (p.end == 0) {
        *m_out += part ? fast_go(b.next, p) : "        " + fast_go(b.next, p) + "\n";
        return;
    }
    if (p.end == 1) {
        put("        clear = known = 0u;\n        goto Q_end_%08X;\n", b.start);
        return;
    }
    uint32_t pc = b.start + 4 * (b.count - 2);
    Insn i = decode(text().word(pc));
    if (m_leaf_plain_now && p.quiet) {
        // A small function's copy that ran this far called nothing: when
        // no device is due and no interrupt either, it tells its caller so.
        // Short of lim, bit 0 of `clear` is set.
        put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
            "            if (psx_tc_service(&clk, &lim)) { clear = known = 0u; goto Q_flushed_%08X; }\n"
            "            if (psx_tc_irq_none(ctx)) { *up_clk = clk; *up_lim = lim; ctx->pc = bt; return 2; }\n"
            "            goto Q_flushed_%08X;\n        }\n"
            "        *up_clk = clk;\n        *up_lim = lim;\n        ctx->pc = bt;\n        return 2;\n",
            p.cycles, fast_batch(p), b.start, b.start);
        return;
    }
    if (i.op == Op::Jal || i.op == Op::Jalr || i.op == Op::Jr) {
        // Bit 1 is for a callee alone: past a table jump or a return no
        // one reads it (a call's own end sets it again).
        const char* keep = fast_quiet_exit(p) && i.op != Op::Jr ? "clear = (clear & 1u) | 2u;" : "clear &= 1u;";
        if (jump_chains(f, b).empty()) {
            put("        if (%s) clear = known = 0u;\n        else %s\n", fast_commit(p.cycles, fast_batch(p)).c_str(), keep);
        } else {
            // The commit short of lim goes on at J_ (bit 0 of `clear` set).
            put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
                "            if (psx_tc_service(&clk, &lim)) clear = known = 0u;\n            else %s\n        } else {\n"
                "            %s\n%s            goto J_%08X;\n        }\n",
                p.cycles, fast_batch(p), keep, keep,
                part ? (p.out.c(p.jump_write) + reg_stores(fast_stored(p))).c_str() : "", b.start);
        }
    } else {
        std::string go;
        if (i.op == Op::J) {
            if (f.block_at(i.jump_target(pc)))
                go = fast_go(i.jump_target(pc), p);
        } else {
            uint32_t t = i.branch_target(pc);
            bool taken = !is_call(i.op) && f.block_at(t), on = f.block_at(pc + 8) != nullptr;
            if (taken)
                go = part ? "        if (bt) {\n" + fast_go(t, p) + "        }\n" : "if (bt) " + fast_go(t, p) + (on ? " " : "");
            if (on)
                go += taken || part ? fast_go(pc + 8, p) : "if (!bt) " + fast_go(pc + 8, p);
            if (part && on && !taken)
                go = "        if (!bt) {\n" + go + "        }\n";
        }
        // The commit short of lim: no device due and bit 0 of `clear` set.
        if (go.empty())
            put("        if (%s) clear = known = 0u;\n", fast_commit(p.cycles, fast_batch(p)).c_str());
        else
            put("        if (PSX_CYC_UNLIKELY(psx_tc_tick(&clk, lim, %uu, %s))) {\n"
                "            if (psx_tc_service(&clk, &lim)) clear = known = 0u;\n        }\n%s",
                p.cycles, fast_batch(p), (part ? "        else {\n" + go + "        }\n" : "        else { " + go + " }\n").c_str());
    }
    if (part)
        *m_out += p.out.c() + reg_stores(fast_stored(p));
    put("        goto Q_flushed_%08X;\n", b.start);
}

// The way from a static form's end into block a: the jump, and where the
// form stores its state in part (see fast_end), first the stores of the
// way, only those a's static form needs where a is entered chained and
// stores the rest itself (at its D_ entry), as lines.
std::string Emitter::fast_go(uint32_t a, const FastPlan& p) const
{
    if (p.defer.empty())
        return "goto " + fast_next(a, p) + ";";
    auto it = p.defer.find(a);
    if (it == p.defer.end())
        return p.out.c() + reg_stores(fast_stored(p)) + "        goto " + fast_next(a, p) + ";\n";
    char t[48];
    std::snprintf(t, sizeof t, "        goto D%d_%08X;\n", it->second.second, a);
    auto r = p.defer_regs.find(a);
    uint32_t left = r != p.defer_regs.end() ? r->second : 0;
    return p.out.c(it->second.first) + reg_stores(fast_stored(p) & ~left) +
           reg_loads(fast_loaded(m_plans.at(a)) & ~(p.regs & p.local)) + t;
}

// The blocks of f a branch or a run of its own enters after b (not its
// calls' returns nor its jumps through registers).
static std::vector<uint32_t> successors(const Program& p, const Function& f, const Block& b)
{
    std::vector<uint32_t> to;
    if (b.end == BlockEnd::Linear)
        to.push_back(b.next);
    if (b.end == BlockEnd::Jump) {
        uint32_t a = b.start + 4 * (b.count - 2);
        Insn i = decode(p.text.word(a));
        if (i.op == Op::J)
            to.push_back(i.jump_target(a));
        else if (is_branch(i.op) && !is_call(i.op)) {
            to.push_back(i.branch_target(a));
            to.push_back(a + 8);
        }
    }
    std::vector<uint32_t> in;
    for (uint32_t t : to)
        if (f.block_at(t))
            in.push_back(t);
    return in;
}

// The entry states the static forms of f leave for each block they run
// into (a table jump's cases included): one for each such form that leaves
// the same countdowns and load in flight in every entry variant, with its
// stall index and latency where those are constants.
std::map<uint32_t, std::vector<Emitter::FastEntry>> Emitter::fast_into(const Function& f) const
{
    std::map<uint32_t, std::vector<FastEntry>> into;
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end())
            continue;
        const Score* x = it->second.exit;
        FastEntry e;
        bool ok = true;
        for (int v = 1; v < k_variants; v++)
            ok = ok && std::memcmp(x[v].cd, x[0].cd, 32) == 0 && x[v].target == x[0].target;
        if (!ok)
            continue;
        std::memcpy(e.cd, x[0].cd, sizeof e.cd);
        e.target = x[0].target;
        bool stall = true, latency = true;
        for (int v = 1; v < k_variants; v++) {
            stall = stall && x[v].stall == x[0].stall;
            latency = latency && x[v].latency == x[0].latency;
        }
        e.stall = stall ? x[0].stall : -1;
        e.latency = latency ? (int64_t)x[0].latency : -1;
        for (uint32_t t : successors(*m_p, f, b))
            into[t].push_back(e);
        if (it->second.end == 2 && decode(text().word(b.start + 4 * (b.count - 2))).op == Op::Jr)
            for (uint32_t t : jump_targets(f, b.start + 4 * (b.count - 2)))
                into[t].push_back(e);
    }
    return into;
}

// The entry state each block's static form is worked out for: quiet, or,
// where no block with a static form that runs into it leaves it quiet, the
// state most of them leave (the first of those). A form worked out for a
// new entry state leaves a new state in its turn, so the choice is made
// again over a few rounds, until it settles.
void Emitter::fast_plan(const Function& f)
{
    m_plans.clear();
    m_jump_bits = 0;
    m_jump_site = false;
    for (const Block& b : f.blocks)
        if (b.end == BlockEnd::Jump && b.count >= 2) {
            uint32_t pc = b.start + 4 * (b.count - 2);
            Insn i = decode(text().word(pc));
            m_jump_site |= i.op == Op::Jr && i.rs != 31 && !jump_targets(f, pc).empty();
        }
    FastEntry quiet;
    for (const Block& b : f.blocks) {
        FastPlan plan;
        if (fast_block(b, quiet, plan))
            m_plans[b.start] = plan;
    }
    auto same = [](const FastEntry& a, const FastEntry& b) {
        return std::memcmp(a.cd, b.cd, sizeof a.cd) == 0 && a.target == b.target && a.stall == b.stall &&
               a.latency == b.latency;
    };
    for (int round = 0; round < 4; round++) {
        bool moved = false;
        for (const auto& [start, entries] : fast_into(f)) {
            const FastEntry* want = &quiet;
            if (std::none_of(entries.begin(), entries.end(), [](const FastEntry& e) { return e.quiet(); })) {
                size_t most = 0;
                for (const FastEntry& e : entries) {
                    size_t n = std::count_if(entries.begin(), entries.end(), [&](const FastEntry& o) { return same(o, e); });
                    if (n > most) {
                        most = n;
                        want = &e;
                    }
                }
            }
            auto it = m_plans.find(start);
            if (it != m_plans.end() ? same(it->second.entry, *want) : !want->quiet())
                continue;
            FastPlan plan;
            if (fast_block(*f.block_at(start), *want, plan)) {
                m_plans[start] = plan;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end() || it->second.end == 1)
            continue;
        for (uint32_t t : successors(*m_p, f, b))
            if (fast_chains(it->second, t)) {
                it->second.chain.insert(t);
                m_plans[t].chained = true;
            }
    }
    for (const Block& b : f.blocks)
        for (uint32_t t : jump_chains(f, b))
            m_plans[t].chained = true;
    fast_defer(f);
    for (auto& [a, p] : m_plans)
        if (p.end == 0)
            for (uint32_t t : p.chain)
                m_plans[t].batch_in = true;
    // Bits 1 up of a body's `known` for the table jumps' J_ entries, then
    // for the forms that test more than one word, those entered from other
    // forms first (a copy has none).
    if (m_leaf_copy)
        return;
    uint64_t tag = 2;
    for (const Block& b : f.blocks)
        if (!jump_chains(f, b).empty() && tag <= 0x80000000u) {
            m_plans[b.start].jump_bit = (uint32_t)tag;
            m_jump_bits |= (uint32_t)tag;
            tag <<= 1;
        }
    for (bool chained : {true, false})
        for (auto& [a, p] : m_plans)
            if (p.chained == chained && p.hits.size() >= 2 && tag <= 0x80000000u) {
                p.tag = (uint32_t)tag;
                tag <<= 1;
            }
}

// A static form whose end enters the next form chained stores only the
// fields of the state it leaves that the next form's ways out read (those
// they leave as they are and those they copy): each of those ways out
// writes the rest as it writes its own state, so the stores the chain's
// forms overwrite unread are made once, where it is left. The next form
// is then entered at a D_ entry of its own, which, where its words miss,
// stores the rest before its exact form runs; one D_ entry for each rest
// its chained ways in leave. The fields a form's ways out read are right
// whichever way it was entered, so what a form stores is right too.
void Emitter::fast_defer(const Function& f)
{
    auto later = [this](uint32_t t, const std::string& rest) {
        std::vector<std::string>& l = m_plans[t].later;
        auto it = std::find(l.begin(), l.end(), rest);
        if (it != l.end())
            return (int)(it - l.begin());
        l.push_back(rest);
        return (int)l.size() - 1;
    };
    // Only a form whose end goes on chained itself gains: any other stores
    // the whole state at its end in any case.
    auto goes_on = [&](uint32_t t) {
        const FastPlan& n = m_plans[t];
        return !n.chain.empty() || !jump_chains(f, *f.block_at(t)).empty();
    };
    for (auto& [a, p] : m_plans)
        p.local = p.regs_twice;
    for (const Block& b : f.blocks) {
        auto it = m_plans.find(b.start);
        if (it == m_plans.end())
            continue;
        FastPlan& p = it->second;
        uint64_t w = p.out.written();
        for (uint32_t t : p.chain) {
            uint64_t s = p.out.closed(m_plans[t].reads);
            uint32_t regs = p.regs_dirty & m_plans[t].regs_in;
            bool state = (w & ~s) != 0 && goes_on(t);
            if (!state && regs == 0) {
                m_plans[t].whole = true;
                continue;
            }
            if (!state)
                s = w;
            p.defer[t] = {s, later(t, p.out.c(w & ~s) + reg_stores(regs))};
            p.defer_regs[t] = regs;
            p.local |= regs;
            m_plans[t].local_in |= regs;
        }
        // A table jump's end stores before J_ what every case it enters
        // chained needs, each case the rest of what it needs.
        uint64_t all = w;
        for (uint32_t t : jump_chains(f, b)) {
            uint64_t s = p.out.closed(m_plans[t].reads);
            if ((w & ~s) == 0 || !goes_on(t)) {
                m_plans[t].whole = true;
                continue;
            }
            all &= s;
            p.defer[t] = {s, later(t, p.out.c(w & ~s))};
        }
        if (all != w) {
            p.jump_write = all;
            p.jump_rest = p.out.c(w & ~all);
        }
    }
}

void Emitter::block(const Function& f, const Block& b, const Block* following)
{
    put("L_%08X:\n", b.start);
    m_cu2_tested = false;
    if (game())
        put("    if (g_psx_precise_slice && psx_slice_block_impl(ctx, 0x%08Xu, %uu, 0)) goto L_exit;\n", b.start, b.count);
    m_fast_at.clear();
    m_fast_end = 0;
    if (auto it = m_plans.find(b.start); it != m_plans.end()) {
        const FastPlan& p = it->second;
        // Entered by its test, the form loads its clock (see psx_tc_clock);
        // every other way in but a chained end's loads it itself.
        if (p.chained && p.whole)
            put("    if (%s) {\n%s      C_%08X:\n        if (%s) {\n", p.test.c_str(), k_clock_in, b.start, fast_hits(p).c_str());
        else
            put("    if (%s && %s) {\n%s", p.test.c_str(), fast_hits(p).c_str(), k_clock_in);
        if (m_plain_links.count(b.start))
            put("P_%08X:\n", b.start);
        *m_out += reg_loads(fast_loaded(p));
        if (!p.later.empty())
            put("      H_%08X:\n", b.start);
        *m_out += fast_batch_in(fast_resolve(p.body, p), p);
        fast_end(f, b, p);
        *m_out += fast_resolve(p.bails, p);
        for (size_t k = 0; k < p.later.size(); k++)
            put("      D%zu_%08X:\n        if (%s) goto H_%08X;\n%s        goto X_%08X;\n", k, b.start,
                fast_hits(p).c_str(), b.start, p.later[k].c_str(), b.start);
        put(p.chained && p.whole ? "        }\n    }\n" : "    }\n");
        if (!p.later.empty())
            put("X_%08X:\n", b.start);
        m_fast_at = p.at;
        m_fast_end = p.end;
    }
    // The exact form may change what the interrupt test reads.
    if (game())
        put("    clear = known = 0u;\n");
    for (uint32_t k = 0; k < b.count; k++) {
        uint32_t a = b.start + 4 * k;
        Insn i = decode(text().word(a));
        if (i.op == Op::Invalid) {
            reserved(a);
            return;
        }
        // A guarded branch is checked together with its delay slot, so that
        // a patched slot never runs after its branch was decided.
        uint32_t slot = has_delay_slot(i.op) && b.end == BlockEnd::Jump ? a + 4 : 0;
        bool guarded = guard_at(a) >= 0 || (slot != 0 && guard_at(slot) >= 0);
        if (guarded)
            guard_check(a, slot);
        fast_label(a);
        if (k == 0 || (a & 15u) == 0 || guarded)
            fetch(a);
        if (m_run_left == 0)
            run_begin(b, k);
        if (has_delay_slot(i.op)) {
            branch(f, b, i, a, following);
            run_check();
            return;
        }
        insn(i, a);
    }
    run_check();
    switch (b.end) {
    case BlockEnd::Linear:
        if (!following || following->start != b.next)
            put("    goto L_%08X;\n", b.next);
        break;
    // Straight into the next function: a direct host call when its text is
    // still the translated one, else the dispatcher takes it from pc. No
    // flush and no interrupt check here.
    case BlockEnd::FallThrough:
        if (m_fast_end == 1)
            put("Q_end_%08X:\n", b.start);
        if (game()) {
            put("    if (psx_game_text_native_ok(0x%08Xu)) func_%08X(ctx); else ctx->pc = 0x%08Xu;\n", b.next, b.next,
                b.next);
            put("    goto L_exit;\n");
        } else {
            // The BIOS form never calls across functions: running into the
            // next one is a block end like any other.
            flush();
            put("    psx_tc_irq(ctx, 0x%08Xu);\n", b.next);
            put("    ctx->pc = 0x%08Xu; goto L_exit;\n", b.next);
        }
        break;
    case BlockEnd::OffText:
        put("    /* runs off the end of the text */\n");
        put("    ctx->pc = 0x%08Xu; goto L_exit;\n", b.next);
        break;
    default:
        break;
    }
}

// Game code that enters other functions itself (calls, computed jumps)
// comes back through the resume test at the head.
static bool enters_directly(const Program& p, const Function& f)
{
    for (const Block& b : f.blocks) {
        if (b.end != BlockEnd::Jump)
            continue;
        if (decode(p.text.word(b.start + 4 * (b.count - 1))).op == Op::Invalid)
            continue;
        Insn i = decode(p.text.word(b.start + 4 * (b.count - 2)));
        if (i.op == Op::Jal || i.op == Op::Jalr || (i.op == Op::Jr && i.rs != 31))
            return true;
    }
    return false;
}

static bool uses_branch_value(const Program& p, const Function& f)
{
    for (const Block& b : f.blocks) {
        if (b.end != BlockEnd::Jump && b.end != BlockEnd::JumpNoSlot)
            continue;
        uint32_t a = b.start + 4 * (b.end == BlockEnd::Jump ? b.count - 2 : b.count - 1);
        Op op = decode(p.text.word(a)).op;
        bool slot_reserved = b.end == BlockEnd::Jump && decode(p.text.word(a + 4)).op == Op::Invalid;
        if (op != Op::J && op != Op::Jal && !slot_reserved)
            return true;
    }
    return false;
}

// A function small enough to copy that calls nothing: no call, register
// jump or run into the next function.
bool Emitter::leaf(const Function& f) const
{
    if (!game() || insn_count(f) > k_leaf_limit)
        return false;
    for (const Block& b : f.blocks) {
        if (b.end == BlockEnd::FallThrough)
            return false;
        if (b.end != BlockEnd::Jump || b.count < 2)
            continue;
        Insn i = decode(text().word(b.start + 4 * (b.count - 2)));
        if (i.op == Op::Jal || i.op == Op::Jalr || (i.op == Op::Jr && i.rs != 31))
            return false;
    }
    return true;
}

// A leaf whose copy may come back to its caller having called nothing out
// of line: one block of register work and main-RAM loads (no store, which
// may move the text guard's generation) ending at jr ra, with ra written by
// nothing in it, so that it returns to its link. Its static form tells the
// caller when it ran to the end with no device due and no interrupt.
bool Emitter::plain_leaf(const Function& f) const
{
    if (f.blocks.size() != 1)
        return false;
    const Block& b = f.blocks.front();
    if (b.start != f.entry || b.end != BlockEnd::Jump || b.count < 2)
        return false;
    for (uint32_t k = 0; k < b.count; k++) {
        Insn i = decode(text().word(b.start + 4 * k));
        if (k + 2 == b.count ? i.op != Op::Jr || i.rs != 31 : !plain_keeping_ra(i))
            return false;
    }
    return true;
}

// Whether the return point link of a call of the copy of leaf has a static
// form worked out for the quiet entry, which such a copy's return enters
// past its quiet test (label P_): the modes and the batch are as the copy's
// test and commit left them, its scoreboard quiet. The return point comes
// after the call, so its form is still to be written.
bool Emitter::plain_entry(uint32_t leaf, uint32_t link)
{
    auto it = m_plans.find(link);
    if (!m_leaf_plain[leaf] || it == m_plans.end() || !it->second.quiet)
        return false;
    if (m_emitted.count(link))
        return false;
    m_plain_links.insert(link);
    return true;
}

// The static copies of the leaves the functions fs call from few enough
// sites, for the compiler to put in place of the calls: the same code, so
// the same behaviour.
void Emitter::leaf_copies(const std::vector<const Function*>& fs)
{
    std::map<uint32_t, uint32_t> sites;
    m_leaf_here.clear();
    m_leaf_plain.clear();
    for (const Function* g : fs)
        for (const Block& b : g->blocks) {
            if (b.end != BlockEnd::Jump || b.count < 2)
                continue;
            uint32_t pc = b.start + 4 * (b.count - 2);
            Insn i = decode(text().word(pc));
            uint32_t v = i.op == Op::Jal ? row_number(i.jump_target(pc)) : 0;
            if (v == 0 || m_p->rows[v - 1].resume != 0)
                continue;
            const Function& t = m_p->functions[m_p->rows[v - 1].function];
            if (t.entry == i.jump_target(pc) && leaf(t))
                sites[t.entry]++;
        }
    for (const Function& f : m_p->functions) {
        auto it = sites.find(f.entry);
        if (it != sites.end() && it->second <= k_leaf_sites) {
            m_leaf_here.insert(f.entry);
            function(f, true);
        }
    }
}

void Emitter::function(const Function& f, bool leaf_copy)
{
    uint32_t count = 0;
    for (const Block& b : f.blocks)
        count += b.count;
    m_inline_step = count <= k_inline_step_limit;
    // A game function is its body, which tells a caller that made the call
    // inline whether it left quietly, and the entry the tables hold.
    // clear (bit 0): the interrupt test would find nothing (see fast_end);
    // a copy is entered with it set and, in bit 1, whether psx_tc_quiet
    // holds (the caller's static form left it so), and tells its caller the
    // same of its return. known (bit 0): psx_tc_jump_ok held at a call site
    // and only static forms and copies' quiet returns ran since (they change
    // no depth, bail or escape); bits 1 up: a static form's words are cached
    // (see fast_hits). It is cleared wherever `clear` is, and where an
    // interrupt test ran. A copy entered so takes its caller's form's clock
    // (see psx_tc_clock) from up_clk and up_lim, and its quiet return gives
    // its own back.
    if (leaf_copy)
        put("PSX_TC_LEAF int %s_leaf(CPUState* ctx, uint32_t clear, uint64_t* up_clk, uint64_t* up_lim)\n{\n",
            fn_name(f.entry).c_str());
    else if (game())
        put("int %s(CPUState* ctx, uint32_t clear)\n{\n", body_name(f.entry).c_str());
    else
        put("void %s(CPUState* ctx)\n{\n", fn_name(f.entry).c_str());
    if (uses_branch_value(*m_p, f))
        put("    uint32_t bt = 0;\n");
    if (game())
        put("    uint32_t known = 0;\n    uint64_t clk = 0, lim = 0;\n    (void)clear;\n    (void)known;\n    (void)clk;\n    (void)lim;\n%s",
            leaf_copy ? "    (void)up_clk;\n    (void)up_lim;\n" : "");
    // A copy in place of a call is part of its caller's body (which counts
    // the depth), and it adds no host frame.
    m_leaf_copy = leaf_copy;
    m_leaf_plain_now = leaf_copy && plain_leaf(f);
    fast_plan(f);
    // The locals of the registers static forms write (see fast_regs).
    uint32_t regs = 0;
    for (const auto& [a, p] : m_plans)
        regs |= p.local | p.local_in;
    for (unsigned r = 1; r < 32; r++)
        if (regs >> r & 1u)
            put("    uint32_t gr%u = 0;\n", r);
    // An entry block whose static form was worked out for the quiet entry
    // is entered past its slice and quiet tests where the caller says, in
    // bit 1, that they hold (its own static form ran up to the call).
    auto entry = m_plans.find(f.entry);
    bool known = game() && entry != m_plans.end() && entry->second.entry.quiet();
    if (known)
        entry->second.chained = entry->second.whole = true;
    if (!leaf_copy)
        put("    g_psx_cyc_bb_defer++;\n");
    // A body is entered so at its entry only (pc 0), with bits 0 and 1.
    if (game() && !leaf_copy) {
        if (known)
            put("    if (clear & 2u) {\n        g_psx_last_fn_entry = 0x%08Xu;\n%s        goto C_%08X;\n    }\n", f.entry,
                k_clock_in, f.entry);
        put("    clear = 0u;\n");
    }
    // The label goes again below when no site of the body came to use it.
    std::string* enter_out = nullptr;
    size_t enter_at = 0;
    if (game() && enters_directly(*m_p, f)) {
        enter_out = m_out;
        enter_at = m_out->size();
        put("L_enter:\n    clear = known = 0u;\n");
    }
    // The BIOS form names its key at every entry, a resume included.
    if (!game())
        put("    g_psx_last_fn_entry = 0x%08Xu;\n", key(f.entry));
    // A resume address this function does not know is a normal entry.
    put("    if (ctx->pc != 0) {\n        uint32_t r = ctx->pc;\n        ctx->pc = 0;\n%s        switch (r) {\n",
        leaf_copy ? "        clear = known = 0u;\n" : "");
    for (const Block& b : f.blocks)
        put("        case 0x%08Xu: goto L_%08X;\n", game() ? b.start : resume_name(b.start), b.start);
    put("        default: break;\n        }\n    }\n");
    if (game())
        put("    g_psx_last_fn_entry = 0x%08Xu;\n", f.entry);
    if (leaf_copy && known)
        put("    if (clear & 2u) {\n        clk = *up_clk;\n        lim = *up_lim;\n        goto C_%08X;\n    }\n", f.entry);
    if (f.blocks.front().start != f.entry)
        put("    goto L_%08X;\n", f.entry);
    if (m_leaf_plain_now) {
        auto it = m_plans.find(f.entry);
        if (it != m_plans.end() && it->second.quiet && it->second.end == 2)
            m_leaf_plain[f.entry] = fast_quiet_exit(it->second);
    }
    m_plain_links.clear();
    m_emitted.clear();
    for (size_t k = 0; k < f.blocks.size(); k++) {
        block(f, f.blocks[k], k + 1 < f.blocks.size() ? &f.blocks[k + 1] : nullptr);
        m_emitted.insert(f.blocks[k].start);
    }
    if (enter_out == m_out && m_out->find("goto L_enter;", enter_at) == std::string::npos)
        m_out->erase(enter_at, std::strlen("L_enter:\n    clear = known = 0u;\n"));
    put("L_exit:\n");
    m_leaf_copy = false;
    m_leaf_plain_now = false;
    if (!leaf_copy)
        put("    %s();\n", m_inline_step ? "psx_cyc_bb_defer_cleanup" : "psx_tc_exit");
    if (leaf_copy)
        put("    return 0;\n}\n\n");
    else if (game())
        put("    return 0;\n}\n\nvoid %s(CPUState* ctx)\n{\n    (void)%s(ctx, 0u);\n}\n\n", fn_name(f.entry).c_str(),
            body_name(f.entry).c_str());
    else
        put("}\n\n");
}

// An entry whose body was not translated: the unknown-address stop takes it
// with its address and key (for BIOS kernel code, the address of its ROM
// copy, where it lies in the image).
void Emitter::stub(uint32_t addr)
{
    uint32_t named = game() ? addr : resume_name(addr);
    put("void %s(CPUState* ctx) { psx_unknown_dispatch(ctx, 0x%08Xu, 0x%08Xu); }\n", fn_name(addr).c_str(), named,
        addr & 0x1FFFFFFFu);
}

void Emitter::tables()
{
    const Text& t = m_p->text;
    put("\nstatic const uint32_t k_psx_game_text[%zu] = {\n", t.words.size());
    for (size_t k = 0; k < t.words.size(); k++)
        put("%s0x%08Xu,%s", k % 8 == 0 ? "    " : " ", t.words[k], k % 8 == 7 || k + 1 == t.words.size() ? "\n" : "");
    put("};\n\n");

    put("static const GameCodeRange k_psx_game_code_ranges[%zu] = {\n", m_p->functions.size());
    for (const Function& f : m_p->functions)
        put("    {0x%08Xu, %uu},\n", f.lo, f.hi - f.lo);
    put("};\n\n");

    put("static const GameDispatchRow k_psx_game_dispatch[%zu] = {\n", m_p->rows.size());
    for (const DispatchRow& r : m_p->rows)
        put("    {0x%08Xu, 0x%08Xu, %uu, 1u, func_%08X},\n", r.address, r.resume, r.function,
            m_p->functions[r.function].entry);
    put("};\n\n");

    uint32_t base = m_p->rows.front().address;
    uint32_t count = (m_p->rows.back().address - base) / 4 + 1;
    std::vector<uint16_t> index(count, 0);
    for (size_t k = 0; k < m_p->rows.size(); k++)
        index[(m_p->rows[k].address - base) / 4] = (uint16_t)(k + 1);
    put("static const uint16_t k_psx_game_dispatch_index[%u] = {\n", count);
    for (uint32_t k = 0; k < count; k++)
        put("%s%u,%s", k % 16 == 0 ? "    " : " ", index[k], k % 16 == 15 || k + 1 == count ? "\n" : "");
    put("};\n\n");

    put("static const PsxGameModule k_psx_game_module = {\n");
    put("    .abi_version = PSX_GAME_MODULE_ABI,\n");
    put("    .rows = k_psx_game_dispatch,\n    .row_count = %zuu,\n", m_p->rows.size());
    put("    .ranges = k_psx_game_code_ranges,\n    .range_count = %zuu,\n", m_p->functions.size());
    put("    .index = k_psx_game_dispatch_index,\n    .index_base = 0x%08Xu,\n    .index_count = %uu,\n", base, count);
    put("    .text_start = 0x%08Xu,\n    .text_size = %uu,\n    .text_image = k_psx_game_text,\n", t.start,
        t.end - t.start);
    put("    .function_count = %zuu,\n    .resume_count = %uu,\n    .unknown_body_count = %zuu,\n",
        m_p->functions.size(), m_p->resume_rows, m_p->stubs.size());
    put("    .codegen_hash = 0x%016llXull,\n};\n\n", (unsigned long long)codegen_hash(t));

    // tcc runs no constructors in shared objects: the init function sets the
    // mode too, and the loader calls it.
    put("#if defined(__GNUC__) && !defined(__TINYC__)\n");
    put("__attribute__((constructor)) static void psx_game_module_ctor(void) { g_psx_cps_mode = 1; }\n");
    put("#endif\n\n");
    put("const PsxGameModule* psx_game_module_init(void)\n{\n    g_psx_cps_mode = 1;\n    return &k_psx_game_module;\n}\n");
}

void Emitter::game_head(int part)
{
    if (part < 0)
        put("/* Generated by %s from guest text 0x%08X-0x%08X: %zu functions, %u resume points, %zu unknown bodies.\n"
            " * Do not edit. */\n",
            k_generator_version, m_p->text.start, m_p->text.end, m_p->functions.size(), m_p->resume_rows,
            m_p->stubs.size());
    else
        put("/* Generated by %s from guest text 0x%08X-0x%08X: file %d of %u of its functions.\n * Do not edit. */\n",
            k_generator_version, m_p->text.start, m_p->text.end, part, m_o.split);
    put("#include \"psx_translated.h\"\n\n");
    *m_out += k_module_helpers;
    cop_helper();
    for (const Function& f : m_p->functions)
        put("int %s(CPUState* ctx, uint32_t clear);\nvoid func_%08X(CPUState* ctx);\n", body_name(f.entry).c_str(),
            f.entry);
    for (uint32_t s : m_p->stubs)
        put("void func_%08X(CPUState* ctx);\n", s);
    put("\n");
}

void Emitter::module()
{
    game_head(-1);
    for (uint32_t s : m_p->stubs)
        stub(s);
    if (!m_p->stubs.empty())
        put("\n");
    if (m_o.split <= 1) {
        std::vector<const Function*> fs;
        for (const Function& f : m_p->functions)
            fs.push_back(&f);
        leaf_copies(fs);
        for (const Function& f : m_p->functions)
            function(f);
    } else {
        std::vector<Piece> all;
        for (const Function& f : m_p->functions)
            all.push_back({m_p, &f});
        split_functions(all, [this](int k) { game_head(k); });
    }
    tables();
}

// ---- the BIOS form -----------------------------------------------------------

int Emitter::guard_at(uint32_t a) const
{
    if (!m_bios)
        return -1;
    for (size_t k = 0; k < m_bios->guards.size(); k++)
        if (a >= m_bios->guards[k].start && a < m_bios->guards[k].end)
            return (int)k;
    return -1;
}

// Before a guarded instruction: leave with pc at it, uncharged, when the
// window no longer holds the words this code was translated from, so that
// the patched code runs through the second dispatcher instead.
void Emitter::guard_check(uint32_t a, uint32_t slot)
{
    int g1 = guard_at(a), g2 = slot != 0 ? guard_at(slot) : -1;
    std::string cond;
    if (g1 >= 0)
        cond = "psx_guard_changed_" + std::to_string(g1) + "(ctx)";
    if (g2 >= 0 && g2 != g1)
        cond += (cond.empty() ? "" : " || ") + std::string("psx_guard_changed_") + std::to_string(g2) + "(ctx)";
    put("    if (%s) { psx_tc_flush(); psx_check_interrupts_at(ctx, 0x%08Xu); ctx->pc = 0x%08Xu; goto L_exit; }\n",
        cond.c_str(), a, a);
}

void Emitter::bios_functions(const Program& p)
{
    m_p = &p;
    for (const Function& f : p.functions)
        function(f);
}

void Emitter::bios_tables()
{
    const BiosModuleInput& in = *m_bios;
    const std::string& pre = in.prefix;
    std::map<uint32_t, std::string> rows;   // key -> host function
    std::vector<std::string> conts;         // continuation stubs, in row order
    uint32_t functions = 0, unknown = 0;
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        functions += (uint32_t)p->functions.size();
        for (const DispatchRow& r : p->rows) {
            const Function& f = p->functions[r.function];
            if (r.resume == 0) {
                rows[key(r.address)] = fn_name(f.entry);
                continue;
            }
            std::string name = cont_name(f.entry, r.address);
            put("void %s(CPUState* ctx) { ctx->pc = 0x%08Xu; %s(ctx); }\n", name.c_str(), resume_name(r.address),
                fn_name(f.entry).c_str());
            rows[key(r.address)] = name;
            conts.push_back(name);
        }
    }
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (rows.emplace(key(st), fn_name(st)).second)
                unknown++;
    }
    put("\n");

    put("static const BiosDispatchRow k_%s_dispatch_table[%zu] = {\n", pre.c_str(), rows.size());
    for (const auto& [k, fn] : rows)
        put("    {0x%08Xu, 0u, %s},\n", k, fn.c_str());
    put("};\n\n");

    // The kernel copy check compares the RAM copy of each kernel body with
    // the ROM and skips the windows the kernel patches itself. Every kernel
    // row has one, a resume point with the range of its function.
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> bodies;
    for (const DispatchRow& r : in.kernel.rows) {
        const Function& f = in.kernel.functions[r.function];
        bodies.push_back({key(r.address), {f.lo, f.hi}});
    }
    std::sort(bodies.begin(), bodies.end());
    if (!bodies.empty()) {
        put("static const KernelBodyRow k_%s_kernel_bodies[%zu] = {\n", pre.c_str(), bodies.size());
        for (const auto& [k, r] : bodies)
            put("    {0x%08Xu, 0x%08Xu, 0x%08Xu},\n", k, r.first, r.second);
        put("};\n\n");
    }
    std::vector<GuardWindow> patches;
    for (const GuardWindow& g : in.guards)
        if (in.kernel_size != 0 && g.start >= in.kernel_ram && g.end <= in.kernel_ram + in.kernel_size)
            patches.push_back(g);
    std::sort(patches.begin(), patches.end(), [](const GuardWindow& x, const GuardWindow& y) { return x.start < y.start; });
    if (!patches.empty()) {
        put("static const KernelPatchRange k_%s_kernel_patch_ranges[%zu] = {\n", pre.c_str(), patches.size());
        for (const GuardWindow& g : patches)
            put("    {0x%08Xu, 0x%08Xu},\n", g.start, g.end);
        put("};\n\n");
    }

    // Identity of the ROM, from the image itself.
    const std::vector<uint8_t>& img = in.image;
    uint32_t sum = 0;
    for (size_t k = 0; k + 4 <= img.size(); k += 4)
        sum += (uint32_t)img[k] | (uint32_t)img[k + 1] << 8 | (uint32_t)img[k + 2] << 16 | (uint32_t)img[k + 3] << 24;
    uint8_t digest[32];
    psx_sha256_compute(img.data(), img.size(), digest);
    char sha[65];
    for (int k = 0; k < 32; k++)
        std::snprintf(sha + 2 * k, 3, "%02x", digest[k]);

    uint64_t h = fnv1a_version();
    for (uint8_t b : img)
        h = fnv1a(h, b);
    for (const GuardWindow& g : in.guards)
        for (uint32_t v : {g.start, g.end})
            for (int k = 0; k < 4; k++)
                h = fnv1a(h, (uint8_t)(v >> (8 * k)));
    for (const Program* p : {&in.kernel, &in.rom})
        for (const Function& f : p->functions)
            for (int k = 0; k < 4; k++)
                h = fnv1a(h, (uint8_t)(f.entry >> (8 * k)));

    put("static const PsxBiosModule k_%s_module = {\n", pre.c_str());
    put("    .abi_version = PSX_BIOS_MODULE_ABI,\n");
    put("    .rows = k_%s_dispatch_table,\n    .row_count = %zuu,\n", pre.c_str(), rows.size());
    put("    .kernel_rom = 0x%08Xu,\n    .kernel_size = 0x%Xu,\n    .kernel_key = 0x%08Xu,\n",
        key(k_bios_rom_kseg1) + in.kernel_rom_off, in.kernel_size, in.kernel_ram);
    put("    .shell_ram = 0u,\n    .shell_size = 0u,\n    .shell_key = 0u,\n");
    put("    .function_count = %uu,\n    .stub_count = %zuu,\n    .unknown_body_count = %uu,\n", functions,
        conts.size(), unknown);
    put("    .codegen_hash = 0x%016llXull,\n};\n\n", (unsigned long long)h);

    put("void %s_psx_dispatch(CPUState* ctx, uint32_t addr) { psx_dispatch_impl(&k_%s_module, ctx, addr, 0); }\n",
        pre.c_str(), pre.c_str());
    put("void %s_psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t return_addr)\n"
        "{\n    psx_dispatch_impl(&k_%s_module, ctx, addr, return_addr);\n}\n\n",
        pre.c_str(), pre.c_str());

    put("static const PsxBiosImage k_%s_image = {\n", pre.c_str());
    put("    .kbless_ram_lo = 0x%08Xu,\n    .kbless_ram_hi = 0x%08Xu,\n    .kbless_rom_off = 0x%08Xu,\n",
        in.kernel_ram, in.kernel_ram + in.kernel_size, in.kernel_rom_off);
    put("    .shell_entry_phys = 0x%08Xu,\n    .deliver_event_ret = 0x%08Xu,\n", in.shell_entry_phys,
        in.deliver_event_ret);
    put("    .size = 0x%08Xu,\n    .crc32 = 0x%08Xu,\n    .image_wordsum = 0x%08Xu,\n", (uint32_t)img.size(),
        crc32_compute(img.data(), img.size()), sum);
    put("    .sha256 = \"%s\",\n    .image_id = \"%s\",\n    .bundled = %uu,\n    .pad_bundled = 0u,\n};\n\n", sha,
        in.image_id.c_str(), in.bundled ? 1u : 0u);

    put("const PsxBiosBackend %s_psx_bios_backend = {\n", pre.c_str());
    put("    .image = &k_%s_image,\n    .dispatch = %s_psx_dispatch,\n    .dispatch_call = %s_psx_dispatch_call,\n",
        pre.c_str(), pre.c_str(), pre.c_str());
    if (bodies.empty())
        put("    .kernel_bodies = 0,\n    .kernel_body_count = 0u,\n");
    else
        put("    .kernel_bodies = k_%s_kernel_bodies,\n    .kernel_body_count = %zuu,\n", pre.c_str(), bodies.size());
    put("    .pad_body_count = 0u,\n");
    if (patches.empty())
        put("    .kernel_patch_ranges = 0,\n    .kernel_patch_range_count = 0u,\n");
    else
        put("    .kernel_patch_ranges = k_%s_kernel_patch_ranges,\n    .kernel_patch_range_count = %zuu,\n", pre.c_str(),
            patches.size());
    put("    .pad_patch_range_count = 0u,\n};\n\n");

    put("#if defined(__GNUC__) && !defined(__TINYC__)\n");
    put("__attribute__((constructor)) static void %s_module_ctor(void) { g_psx_cps_mode = 1; }\n", pre.c_str());
    put("#endif\n");
}

void Emitter::bios_head(int part)
{
    const BiosModuleInput& in = *m_bios;
    size_t functions = in.rom.functions.size() + in.kernel.functions.size();
    if (part < 0)
        put("/* Generated by %s from a %zu-byte BIOS ROM (%s): %zu functions.\n * Do not edit. */\n",
            k_generator_version, in.image.size(), in.image_id.c_str(), functions);
    else
        put("/* Generated by %s from a %zu-byte BIOS ROM (%s): file %d of %u of its functions.\n * Do not edit. */\n",
            k_generator_version, in.image.size(), in.image_id.c_str(), part, m_o.split);
    put("#include \"psx_translated.h\"\n\n");
    *m_out += k_module_helpers;
    cop_helper();

    // Every name first: stubs, functions and continuation stubs refer to
    // each other in any order.
    std::vector<uint32_t> entries;
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (const Function& f : p->functions) {
            put("void %s(CPUState* ctx);\n", fn_name(f.entry).c_str());
            entries.push_back(key(f.entry));
        }
    }
    std::sort(entries.begin(), entries.end());
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (!std::binary_search(entries.begin(), entries.end(), key(st)))
                put("void %s(CPUState* ctx);\n", fn_name(st).c_str());
    }
    put("\n");
}

// The guard checks are file-local: every file of functions has its copy.
void Emitter::bios_guards()
{
    const BiosModuleInput& in = *m_bios;
    for (size_t k = 0; k < in.guards.size(); k++) {
        const GuardWindow& g = in.guards[k];
        const Program& p = in.kernel.text.contains(g.start) ? in.kernel : in.rom;
        put("static const uint32_t k_guard_words_%zu[%u] = {", k, (g.end - g.start) / 4);
        for (uint32_t a = g.start; a < g.end; a += 4)
            put("%s0x%08Xu", a == g.start ? "" : ", ", p.text.word(a));
        put("};\n");
        put("static int psx_guard_changed_%zu(CPUState* ctx)\n{\n", k);
        put("    uint32_t i;\n    for (i = 0; i < %uu; i++)\n", (g.end - g.start) / 4);
        put("        if (ctx->read_word(0x%08Xu + 4u * i) != k_guard_words_%zu[i])\n            return 1;\n", g.start, k);
        put("    return 0;\n}\n\n");
    }
}

void Emitter::bios_module()
{
    const BiosModuleInput& in = *m_bios;
    bios_head(-1);
    std::vector<uint32_t> entries;
    for (const Program* p : {&in.kernel, &in.rom})
        for (const Function& f : p->functions)
            entries.push_back(key(f.entry));
    std::sort(entries.begin(), entries.end());
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (!std::binary_search(entries.begin(), entries.end(), key(st)))
                stub(st);
    }
    put("\n");

    if (m_o.split <= 1) {
        bios_guards();
        bios_functions(in.kernel);
        bios_functions(in.rom);
    } else {
        std::vector<Piece> all;
        for (const Program* p : {&in.kernel, &in.rom})
            for (const Function& f : p->functions)
                all.push_back({p, &f});
        split_functions(all, [this](int k) {
            bios_head(k);
            bios_guards();
        });
    }
    bios_tables();
}

}  // namespace

bool emit_module(const Program& program, const EmitOptions& options, std::string& out, std::string& error,
                 std::vector<std::string>* parts)
{
    out.clear();
    if (parts)
        parts->clear();
    if (options.split < 1 || options.split > k_max_split || (options.split > 1 && !parts)) {
        error = "the split must be 1 to " + std::to_string(k_max_split) + " files";
        return false;
    }
    if (options.form != ModuleForm::Game) {
        error = "the BIOS form is emitted by emit_bios_module";
        return false;
    }
    if (program.text.start < 0x80000000u || program.text.end > 0xA0000000u) {
        error = "game text must lie in KSEG0 (0x80000000-0x9FFFFFFF)";
        return false;
    }
    if (program.functions.empty()) {
        error = "no function entry in the text";
        return false;
    }
    if (program.rows.size() > k_max_rows) {
        error = "too many dispatch rows for a 16-bit index (" + std::to_string(program.rows.size()) + ", at most 65535)";
        return false;
    }
    Emitter(program, options, out, parts).module();
    return true;
}

static bool valid_name(const std::string& s)
{
    if (s.empty() || s.size() > 32 || !(std::isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!std::isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

bool emit_bios_module(const BiosModuleInput& in, std::string& out, std::string& error, unsigned split,
                      std::vector<std::string>* parts)
{
    out.clear();
    if (parts)
        parts->clear();
    if (split < 1 || split > k_max_split || (split > 1 && !parts)) {
        error = "the split must be 1 to " + std::to_string(k_max_split) + " files";
        return false;
    }
    if (!valid_name(in.prefix)) {
        error = "the name prefix must be a C identifier of at most 32 characters";
        return false;
    }
    for (char c : in.image_id) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            error = "the image id must be printable text without quotes or backslashes";
            return false;
        }
    }
    if (in.image.empty() || in.image.size() % 4 != 0 || in.image.size() > 0x80000u) {
        error = "the ROM image must be whole words, at most 512 KiB";
        return false;
    }
    if (in.rom.functions.empty()) {
        error = "no function entry in the ROM";
        return false;
    }
    for (const Function& f : in.rom.functions) {
        if (f.entry < k_bios_rom_kseg1 || f.entry - k_bios_rom_kseg1 >= in.image.size()) {
            error = "ROM code must lie in the image at its KSEG1 address";
            return false;
        }
    }
    for (const Function& f : in.kernel.functions) {
        if (f.entry - in.kernel_ram >= in.kernel_size) {
            error = "kernel code must lie in the kernel copy window";
            return false;
        }
    }
    for (const GuardWindow& g : in.guards) {
        const Text& t = in.kernel.text.contains(g.start) ? in.kernel.text : in.rom.text;
        bool ok = g.start < g.end && ((g.start | g.end) & 3u) == 0;
        for (uint32_t a = g.start; ok && a < g.end; a += 4)
            ok = t.contains(a);
        if (!ok) {
            char b[96];
            std::snprintf(b, sizeof b, "guard window 0x%08X-0x%08X is not whole words of translated text", g.start, g.end);
            error = b;
            return false;
        }
    }
    EmitOptions o;
    o.form = ModuleForm::Bios;
    o.split = split;
    Emitter(in, o, out, parts).bios_module();
    return true;
}

}  // namespace KestravinV4::translator
