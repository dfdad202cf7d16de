// How guest text becomes functions, blocks and dispatch rows, and what the
// emitter refuses or routes specially. Programs are a few hand-encoded words
// at 0x80010000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;

namespace {

constexpr uint32_t k_base = 0x80010000u;
constexpr unsigned a0 = 4, t0 = 8, t1 = 9, t2 = 10, ra = 31;

uint32_t A(int k) { return k_base + 4u * (uint32_t)k; }
uint32_t addiu(unsigned rt, unsigned rs, int imm) { return 9u << 26 | rs << 21 | rt << 16 | (uint16_t)imm; }
// Branches name the word index they sit at and the one they go to.
uint32_t beq(unsigned rs, unsigned rt, int at, int to) { return 4u << 26 | rs << 21 | rt << 16 | (uint16_t)(to - at - 1); }
uint32_t bne(unsigned rs, unsigned rt, int at, int to) { return 5u << 26 | rs << 21 | rt << 16 | (uint16_t)(to - at - 1); }
uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x03FFFFFFu); }
uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03FFFFFFu); }
uint32_t jr(unsigned rs) { return rs << 21 | 8u; }
uint32_t sltiu(unsigned rt, unsigned rs, int imm) { return 11u << 26 | rs << 21 | rt << 16 | (uint16_t)imm; }
uint32_t sll(unsigned rd, unsigned rt, unsigned sa) { return rt << 16 | rd << 11 | sa << 6; }
uint32_t lui(unsigned rt, uint32_t imm) { return 15u << 26 | rt << 16 | (imm & 0xFFFFu); }
uint32_t addu(unsigned rd, unsigned rs, unsigned rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21u; }
uint32_t lw(unsigned rt, int off, unsigned base) { return 35u << 26 | base << 21 | rt << 16 | (uint16_t)off; }
uint32_t lbu(unsigned rt, int off, unsigned base) { return 36u << 26 | base << 21 | rt << 16 | (uint16_t)off; }
uint32_t b(int at, int to) { return beq(0, 0, at, to); }
constexpr uint32_t nop = 0;
constexpr uint32_t beql = 0x50000001u;

ElfImage image(std::vector<uint32_t> words, std::vector<uint32_t> symbols = {}, uint32_t base = k_base)
{
    ElfImage e;
    e.entry = base;
    e.text.push_back({base, std::move(words)});
    e.func_symbols = std::move(symbols);
    return e;
}

DataChunk rodata(uint32_t addr, const std::vector<uint32_t>& words)
{
    DataChunk c;
    c.addr = addr;
    for (uint32_t w : words)
        for (int k = 0; k < 4; k++)
            c.bytes.push_back((uint8_t)(w >> (8 * k)));
    return c;
}

const Function* function_at(const Program& p, uint32_t entry)
{
    for (const Function& f : p.functions)
        if (f.entry == entry)
            return &f;
    return nullptr;
}

std::vector<uint32_t> heads(const Function& f)
{
    std::vector<uint32_t> h;
    for (const Block& b : f.blocks)
        h.push_back(b.start);
    return h;
}

}  // namespace

TEST(Analysis, CallsMakeEntriesStubsAndResumePointsAtTheirReturnAddress)
{
    Program p = analyse(image({
        jal(A(8)), nop,              // 0: main
        addiu(t0, t0, 1),            // 2: return address of the first call
        jal(0x80300000u), nop,       // 3: a call out of the text
        jr(ra), nop,                 // 5: return address of the second
        nop,                         // 7: reached by nothing
        beq(t0, 0, 8, 11), nop,      // 8: callee
        addiu(t1, t1, 1),            // 10: not taken
        jr(ra), nop,                 // 11: taken, and run into from 10
    }));
    ASSERT_EQ(p.functions.size(), 2u);
    EXPECT_EQ(p.stubs, std::vector<uint32_t>{0x80300000u});

    const Function* main = function_at(p, A(0));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(heads(*main), (std::vector<uint32_t>{A(0), A(2), A(5)}));
    EXPECT_EQ(main->blocks[1].count, 3u);
    EXPECT_EQ(main->blocks[1].end, BlockEnd::Jump);
    EXPECT_EQ(main->lo, A(0));
    EXPECT_EQ(main->hi, A(7));

    const Function* callee = function_at(p, A(8));
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(heads(*callee), (std::vector<uint32_t>{A(8), A(10), A(11)}));
    EXPECT_EQ(callee->blocks[1].end, BlockEnd::Linear);
    EXPECT_EQ(callee->blocks[1].next, A(11));

    struct { uint32_t addr, resume, function; } want[] = {
        {A(0), 0, 0}, {A(2), A(2), 0}, {A(5), A(5), 0}, {A(8), 0, 1}, {A(10), A(10), 1}, {A(11), A(11), 1},
    };
    ASSERT_EQ(p.rows.size(), std::size(want));
    for (size_t k = 0; k < p.rows.size(); k++) {
        EXPECT_EQ(p.rows[k].address, want[k].addr) << k;
        EXPECT_EQ(p.rows[k].resume, want[k].resume) << k;
        EXPECT_EQ(p.rows[k].function, want[k].function) << k;
    }
    EXPECT_EQ(p.resume_rows, 4u);
}

TEST(Analysis, FunctionsStopAtOtherEntriesAndShareCodeReachedFromSeveral)
{
    Program p = analyse(image({
        addiu(t0, t0, 1),            // 0: f runs into g
        addiu(t0, t0, 2),            // 1: g
        bne(t0, 0, 2, 0), nop,       // 2: to f's entry: leaves g
        jr(ra), nop,                 // 4
        beq(0, 0, 6, 4), nop,        // 6: h, into g's code
    }, {A(1), A(6)}));
    ASSERT_EQ(p.functions.size(), 3u);
    const Function& f = p.functions[0];
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0].end, BlockEnd::FallThrough);
    EXPECT_EQ(f.blocks[0].next, A(1));
    EXPECT_EQ(f.hi, A(1));

    EXPECT_EQ(heads(p.functions[1]), (std::vector<uint32_t>{A(1), A(4)}));
    EXPECT_EQ(heads(p.functions[2]), (std::vector<uint32_t>{A(4), A(6)}));
    // The resume point both contain goes to the lowest entry.
    auto shared = std::find_if(p.rows.begin(), p.rows.end(), [](const DispatchRow& r) { return r.address == A(4); });
    ASSERT_NE(shared, p.rows.end());
    EXPECT_EQ(shared->resume, A(4));
    EXPECT_EQ(shared->function, 1u);
}

TEST(Analysis, OddFlowEndsBlocksSafely)
{
    Program p = analyse(image({
        beq(t0, t1, 0, 4),           // 0: its delay slot holds a jump
        j(A(6)),
        addiu(t0, t0, 1),            // 2: not-taken successor, runs into 4
        nop,
        beql,                        // 4: taken successor: no R3000A word
        nop,
        addiu(t0, t0, 1),            // 6: the last word runs off the text
    }));
    const Function& f = p.functions[0];
    EXPECT_EQ(heads(f), (std::vector<uint32_t>{A(0), A(2), A(4)}));
    EXPECT_EQ(f.blocks[0].end, BlockEnd::JumpNoSlot);
    EXPECT_EQ(f.blocks[0].count, 1u);
    EXPECT_EQ(f.blocks[1].end, BlockEnd::Linear);
    EXPECT_EQ(f.blocks[2].end, BlockEnd::Reserved);
    EXPECT_EQ(f.blocks[2].count, 1u);
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_NE(p.warnings[0].find("0x80010000"), std::string::npos);

    Program q = analyse(image({addiu(t0, t0, 1), addiu(t0, t0, 1)}));
    EXPECT_EQ(q.functions[0].blocks[0].end, BlockEnd::OffText);
    EXPECT_EQ(q.functions[0].blocks[0].next, A(2));

    // A branch in the last word has no delay slot to run.
    Program r = analyse(image({addiu(t0, t0, 1), bne(t0, 0, 1, 0)}));
    EXPECT_EQ(r.functions[0].blocks[0].end, BlockEnd::JumpNoSlot);
    EXPECT_EQ(r.warnings.size(), 1u);
}

TEST(Emit, RefusesProgramsThatCannotBeAGameModule)
{
    std::string out, err;
    Program bios = analyse(image({jr(ra), nop}, {}, 0xBFC00000u));
    EXPECT_FALSE(emit_module(bios, EmitOptions{}, out, err));
    EXPECT_EQ(err, "game text must lie in KSEG0 (0x80000000-0x9FFFFFFF)");

    std::vector<uint32_t> words(65536, nop), symbols;
    for (int k = 0; k < 65536; k++)
        symbols.push_back(A(k));
    Program big = analyse(image(words, symbols));
    ASSERT_EQ(big.rows.size(), 65536u);
    EXPECT_FALSE(emit_module(big, EmitOptions{}, out, err));
    EXPECT_EQ(err, "too many dispatch rows for a 16-bit index (65536, at most 65535)");

    EmitOptions bios_form;
    bios_form.form = ModuleForm::Bios;
    EXPECT_FALSE(emit_module(analyse(image({jr(ra), nop})), bios_form, out, err));
}

// GTE data registers whose reads or writes have their own view or side
// effects go through the GTE's functions; the rest are plain context words.
TEST(Emit, GteMovesGoThroughTheGteFunctionsForExactlyTheListedRegisters)
{
    const std::vector<unsigned> write_fn{1, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 28, 29, 30, 31};
    const std::vector<unsigned> read_fn{1, 3, 5, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 23, 28, 29, 31};
    std::vector<uint32_t> words;
    for (unsigned n = 0; n < 32; n++) {
        words.push_back(0x48880000u | n << 11);          // mtc2 t0, $n
        words.push_back(0x48080000u | n << 11);          // mfc2 t0, $n
        words.push_back(0xC8000000u | 29u << 21 | n << 16);   // lwc2 $n, 0(sp)
        words.push_back(0xE8000000u | 29u << 21 | n << 16);   // swc2 $n, 0(sp)
    }
    words.push_back(jr(ra));
    words.push_back(nop);
    std::string out, err;
    ASSERT_TRUE(emit_module(analyse(image(words)), EmitOptions{}, out, err)) << err;

    auto code_of = [&](uint32_t addr, const char* name) {
        char tag[48];
        std::snprintf(tag, sizeof tag, "/* %08X %s */", addr, name);
        size_t at = out.find(tag);
        EXPECT_NE(at, std::string::npos) << tag;
        size_t end = out.find("/* ", at + 1);
        return out.substr(at, end - at);
    };
    auto has = [](const std::vector<unsigned>& v, unsigned n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    for (unsigned n = 0; n < 32; n++) {
        std::string w = "gte_write_data(ctx, " + std::to_string(n) + ", v)";
        std::string wd = "ctx->gte_data[" + std::to_string(n) + "] = v";
        std::string r = "gte_read_data(ctx, " + std::to_string(n) + ")";
        std::string rd = "v = ctx->gte_data[" + std::to_string(n) + "]";
        uint32_t a = A(4 * (int)n);
        for (const std::string& code : {code_of(a, "mtc2"), code_of(a + 8, "lwc2")}) {
            EXPECT_EQ(code.find(w) != std::string::npos, has(write_fn, n)) << code;
            EXPECT_EQ(code.find(wd) != std::string::npos, !has(write_fn, n)) << code;
        }
        for (const std::string& code : {code_of(a + 4, "mfc2"), code_of(a + 12, "swc2")}) {
            EXPECT_EQ(code.find(r) != std::string::npos, has(read_fn, n)) << code;
            EXPECT_EQ(code.find(rd) != std::string::npos, !has(read_fn, n)) << code;
        }
    }
}

// A switch as gcc compiles it: bound check, index * 4, table base, load, jr.
// The table lies in read-only data at 0x80020000.
namespace {

constexpr uint32_t k_table = 0x80020000u;

std::vector<uint32_t> switch_words()
{
    return {
        sltiu(t1, a0, 3),            // 0
        beq(t1, 0, 1, 12),           // 1: out of range: the default
        sll(a0, a0, 2),              // 2
        lui(t0, k_table >> 16),      // 3
        addiu(t0, t0, 0),            // 4
        addu(t0, t0, a0),            // 5
        lw(t0, 0, t0),               // 6
        nop,                         // 7
        jr(t0), nop,                 // 8
        jr(ra), nop,                 // 10: case 0
        jr(ra), nop,                 // 12: default
        jr(ra), nop,                 // 14: case 1
        jr(ra), nop,                 // 16: case 2
        jr(ra), nop,                 // 18: another function
    };
}

}  // namespace

TEST(Analysis, JumpTableTargetsBecomeResumePointsOfTheFunction)
{
    ElfImage e = image(switch_words(), {A(18)});
    e.rodata.push_back(rodata(k_table, {A(10), A(14), A(16), A(11)}));
    Program p = analyse(e, true);
    const Function* f = function_at(p, A(0));
    ASSERT_NE(f, nullptr);
    // The bound stops the table before the fourth word.
    EXPECT_EQ(heads(*f), (std::vector<uint32_t>{A(0), A(3), A(10), A(12), A(14), A(16)}));
    for (int k : {10, 14, 16}) {
        auto row = std::find_if(p.rows.begin(), p.rows.end(), [&](const DispatchRow& r) { return r.address == A(k); });
        ASSERT_NE(row, p.rows.end()) << k;
        EXPECT_EQ(row->resume, A(k));
        EXPECT_EQ(row->function, 0u);
    }
    // The jump itself still leaves through pc.
    EXPECT_EQ(f->block_at(A(3))->end, BlockEnd::Jump);
    EXPECT_EQ(f->block_at(A(3))->count, 7u);

    // Without the bound check the table ends at the first word that is no
    // text address of the function.
    std::vector<uint32_t> w = switch_words();
    w[0] = w[1] = w[2] = sll(a0, a0, 2);
    ElfImage u = image(w, {A(18)});
    u.rodata.push_back(rodata(k_table, {A(10), A(14), A(16), 0x00400000u, A(11)}));
    Program q = analyse(u, true);
    EXPECT_EQ(heads(q.functions[0]), (std::vector<uint32_t>{A(0), A(10), A(14), A(16)}));

    // A bound on another register does not bound the index.
    w = switch_words();
    w[0] = sltiu(t1, t2, 3);
    ElfImage o = image(w, {A(18)});
    o.rodata.push_back(rodata(k_table, {A(10), A(14), A(16), A(11)}));
    Program r = analyse(o, true);
    EXPECT_EQ(heads(r.functions[0]), (std::vector<uint32_t>{A(0), A(3), A(10), A(11), A(12), A(14), A(16)}));
}

TEST(Analysis, JumpTablesThatCannotBeProvenAddNothing)
{
    const std::vector<uint32_t> table{A(10), A(14), A(16)};
    struct Case {
        const char* what;
        int word;                 // replaced in the switch, or -1
        uint32_t with;
        std::vector<uint32_t> table;
        bool jump_tables;
    } cases[] = {
        {"the BIOS form does not look for tables", -1, 0, table, false},
        {"the branch runs on when out of range", 1, bne(t1, 0, 1, 12), table, true},
        {"the jr reads the loaded register in its load delay", 7, jr(t0), table, true},
        {"the index code is jumped into", 12, j(A(5)), table, true},
        {"a table word leaves the function", -1, 0, {A(10), A(18), A(16)}, true},
        {"the table runs past the read-only data", -1, 0, {A(10), A(14)}, true},
        {"the base is not a table", 4, addiu(t0, t0, 2), table, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> w = switch_words();
        if (c.word >= 0)
            w[(size_t)c.word] = c.with;
        ElfImage e = image(w, {A(18)});
        e.rodata.push_back(rodata(k_table, c.table));
        Program p = analyse(e, c.jump_tables);
        std::vector<uint32_t> h = heads(p.functions[0]);
        for (int k : {10, 14, 16})
            EXPECT_EQ(std::count(h.begin(), h.end(), A(k)), 0) << c.what << ": " << k;
    }
}

// A switch inside a loop as gcc compiles it: the table base and the first
// bound check come before the loop, the loop's way back computes the bound
// again in a branch's delay slot, and the jump's own block has neither.
TEST(Analysis, ASwitchInsideALoopIsProvenOverEveryWayIn)
{
    constexpr unsigned v1 = 3, a1 = 5, a2 = 6, a3 = 7;
    std::vector<uint32_t> w = {
        beq(a0, 0, 0, 19),            // 0: no iterations
        lui(a3, k_table >> 16),       // 1
        addu(v1, 0, 0),               // 2
        addiu(a3, a3, 0),             // 3
        sltiu(a2, v1, 3),             // 4
        beq(a2, 0, 5, 13),            // 5: the loop head: out of range, the default
        sll(v1, v1, 2),               // 6
        addu(v1, a3, v1),             // 7
        lw(v1, 0, v1),                // 8
        nop,                          // 9
        jr(v1), nop,                  // 10
        addiu(a1, a1, 1),             // 12: case 0, runs on into the latch
        lbu(v1, 0, a0),               // 13: default and latch: the next index
        addiu(a0, a0, 1),             // 14
        b(15, 5),                     // 15
        sltiu(a2, v1, 3),             // 16: the bound again, in the slot
        j(A(13)), nop,                // 17: case 1
        jr(ra), nop,                  // 19
        jr(ra), nop,                  // 21: case 2... of nothing: past the bound
    };
    ElfImage e = image(w, {A(21)});
    e.rodata.push_back(rodata(k_table, {A(12), A(17), A(19), A(21)}));
    Program p = analyse(e, true);
    std::vector<uint32_t> h = heads(p.functions[0]);
    for (int k : {12, 17, 19})
        EXPECT_EQ(std::count(h.begin(), h.end(), A(k)), 1) << k;

    // A way in that skips the bound (the latch jumps past the second check)
    // leaves the jump unproven.
    w[15] = b(15, 6);
    ElfImage u = image(w, {A(21)});
    u.rodata.push_back(rodata(k_table, {A(12), A(17), A(19), A(21)}));
    Program q = analyse(u, true);
    h = heads(q.functions[0]);
    EXPECT_EQ(std::count(h.begin(), h.end(), A(12)), 0) << "case 0 is reached only through the table";
}

// The compiler's own output: every word of a table in the read-only data
// that names code of the function holding it becomes one of its resume rows,
// and those rows exist only because of the tables.
TEST(Analysis, CompiledSwitchTablesGetDispatchRows)
{
    ElfImage e;
    std::string err;
    ASSERT_TRUE(read_elf_file(KV_TRANSLATOR_FIXTURES "/jump_table.elf", e, err)) << err;
    ASSERT_FALSE(e.rodata.empty());
    Program with = analyse(e, true), without = analyse(e, false);
    auto row_at = [](const Program& p, uint32_t a) {
        auto it = std::lower_bound(p.rows.begin(), p.rows.end(), a,
                                   [](const DispatchRow& r, uint32_t x) { return r.address < x; });
        return it != p.rows.end() && it->address == a ? &*it : nullptr;
    };
    for (const char* name : {"bounded", "unbounded"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(e.symbols.count(name), 1u);
        uint32_t lo = e.symbols.at(name);
        auto next = std::upper_bound(e.func_symbols.begin(), e.func_symbols.end(), lo);
        ASSERT_NE(next, e.func_symbols.end());
        std::set<uint32_t> targets;
        for (const DataChunk& c : e.rodata)
            for (size_t k = 0; k + 4 <= c.bytes.size(); k += 4) {
                uint32_t word;
                ASSERT_TRUE(rodata_word(e, c.addr + (uint32_t)k, word));
                if (word > lo && word < *next)
                    targets.insert(word);
            }
        EXPECT_GE(targets.size(), 6u);
        size_t missing_without = 0;
        for (uint32_t t : targets) {
            const DispatchRow* r = row_at(with, t);
            ASSERT_NE(r, nullptr) << std::hex << t;
            EXPECT_EQ(r->resume, t);
            EXPECT_EQ(with.functions[r->function].entry, lo);
            missing_without += row_at(without, t) == nullptr;
        }
        EXPECT_GT(missing_without, 0u);
    }
    EXPECT_TRUE(with.warnings.empty());
}
