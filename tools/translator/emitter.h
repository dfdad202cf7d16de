// The emitter behind emit_c.h: one class that writes a module's C, with the
// state of the function and the block being written. Its members are
// defined by concern, one file each:
//   emit_insn.cpp      the exact form: each instruction's body and step,
//                      straight runs charged as one sum, and the exact
//                      helpers' calls of a cold exact form
//   emit_flow.cpp      a block's branch, and the calls, tail jumps and table
//                      jumps game code makes itself
//   emit_static.cpp    a block's static form for one entry state
//   emit_chain.cpp     a function's static forms together: the entry state
//                      each is worked out for, the chains between them, the
//                      state a chained end leaves to the next, each form's end
//   emit_function.cpp  the host function around the blocks, and the copies of
//                      small functions put in place of their calls
//   emit_module.cpp    the game module: its head, stubs, tables and files
//   emit_bios.cpp      the BIOS form's module: guards, tables and identity
// Only those files include it; the translator's mains use emit_c.h.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/translator/block_model.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/mips_decode.h"
#include "tools/translator/program.h"

namespace KestravinV4::translator::emit {

inline constexpr unsigned k_max_split = 256;   // files of functions one module may have

// The cycle helpers every file of a module carries (emit_module.cpp).
extern const char k_module_helpers[];

// 64-bit FNV-1a: one byte into h, and h over the generator version.
inline uint64_t fnv1a(uint64_t h, uint8_t b) { return (h ^ b) * 0x100000001B3ull; }
uint64_t fnv1a_version();

// A function and the program whose text it is translated from.
struct Piece {
    const Program* p;
    const Function* f;
};

inline uint32_t insn_count(const Function& f)
{
    uint32_t n = 0;
    for (const Block& b : f.blocks)
        n += b.count;
    return n;
}

// Spreads functions over n files for compile time: the largest first, each
// to the file with the fewest instructions so far (the lowest on a tie).
// Every file keeps the input's order, which is address order.
std::vector<std::vector<Piece>> spread(const std::vector<Piece>& all, unsigned n);

// An ALU instruction as result = expr of operands a and b (the values the
// precision-geometry hook receives) into dest, with its step's mask; false
// for every other instruction.
struct AluForm {
    unsigned dest = 0;
    uint32_t mask = 0;
    std::string a, b, expr;
};

bool alu_form(const Insn& i, AluForm& f);
// a and b of an ALU expression replaced by the operands.
std::string substitute(const std::string& e, const std::string& a, const std::string& b);

// Register work or a main-RAM load that leaves ra as it is.
bool plain_keeping_ra(const Insn& i);

// A multiply or divide's results in hi and lo from its operands s and t, as
// lines of C, and its busy time as C; false for every other instruction.
// Division never reaches the host divider with a divisor of 0 or with
// 0x80000000 / -1: both have fixed results instead of a trap.
bool muldiv_form(const Insn& i, std::vector<std::string>& lines, std::string& latency);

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
    void overlay_module(uint64_t pair_id);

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
        put("    %s(ctx, 0x%Xu);\n", inline_step() ? "psx_cyc_step" : "psx_tc_step", mask & ~1u);
    }
    void fetch(uint32_t a)
    {
        if (m_run_left > 0) {
            run_record(true, a);
            return;
        }
        put("    %s(ctx, 0x%08Xu);\n", m_cold ? "psx_tc_fetch_cold" : "psx_tc_fetch", a);
    }
    // The step and the timed loads and stores are inline in the exact form
    // unless its function is too large or the exact form is cold.
    bool inline_step() const { return m_inline_step && !m_cold; }
    // An instruction of a cold exact form as one call of the module's exact
    // helpers; false where it has none (see emit_insn.cpp).
    bool cold_insn(const Insn& i, uint32_t pc);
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
    void flush() { put("    %s();\n", inline_step() ? "psx_cyc_batch_flush" : "psx_tc_flush"); }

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
    bool in_kernel() const { return m_bios && m_p == &m_bios->kernel; }
    bool overlay() const { return m_o.form == ModuleForm::Overlay; }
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
        if (game() || overlay())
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
        return game() ? "clear = (clear & 1u) ? 1u : psx_tc_irq_test(ctx, " + next + "); known &= 0u - clear;"
                      : "psx_tc_irq(ctx, " + next + ");";
    }
    static std::string irq(uint32_t next, bool game)
    {
        char b[128];
        std::snprintf(b, sizeof b,
                      game ? "clear = (clear & 1u) ? 1u : psx_tc_irq_test(ctx, 0x%08Xu); known &= 0u - clear;"
                           : "psx_tc_irq(ctx, 0x%08Xu);",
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
        std::vector<uint32_t> at;   // the instructions it leaves for the exact form before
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
        // The one-character form: gcc 12 warns falsely on the string one.
        if (at != std::string::npos)
            body.replace(at, std::strlen(k_batch_mark), 1, p.batch_in ? '1' : '0');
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
    void warm_blocks(const Function& f);
    // Where the compiled exact form of the block being emitted is labelled
    // for its static form to continue there (a warm block, see warm_blocks).
    void fast_label(uint32_t a)
    {
        if (std::find(m_fast_at.begin(), m_fast_at.end(), a) != m_fast_at.end())
            put("Q_%08X:\n", a);
    }
    void exact_run(const Block& b, bool bails);
    void function(const Function& f, bool leaf_copy = false);
    bool leaf(const Function& f) const;
    bool plain_leaf(const Function& f) const;
    bool plain_entry(uint32_t leaf, uint32_t link);
    void call_returned(const Function& f, uint32_t link, const char* site, const char* in, bool cold);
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
    // The exact form being written is cold: its block has a static form,
    // which runs in its place wherever its test holds, and is not warm, or
    // its function is too large to inline the step (game form alone). From
    // the block's head to the commit at its end.
    bool m_cold = false;
    // The block's exact form is the run of its words (it has a static form
    // and is not warm): its branch's code is the block end alone.
    bool m_exact_run = false;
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
    // The static form of the block being emitted: whether it continues at
    // the exact form's block end, and while it is worked out, its block, the
    // instructions at which it leaves for the exact form, the scoreboard of
    // each entry variant at its entry and now, the cycles charged so far,
    // its code and its continuations.
    static constexpr int k_variants = 4;
    uint32_t m_fast_start = 0;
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
    std::set<uint32_t> m_warm;              // its blocks whose exact form stays compiled
    // Its blocks whose static form's test is made inline (see hot_heads);
    // every other one calls the module's copy of the test.
    std::set<uint32_t> m_hot;
    void hot_heads(const Function& f);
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

}  // namespace KestravinV4::translator::emit
