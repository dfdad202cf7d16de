// The precision tracker's CPU hooks, called as translated code calls them
// (the instruction word, then the result and operands it computed).
#include "tests/enhance/pgxp_test.h"
#include "overlay/overlay_loader.h"

using namespace pgxptest;

namespace {

// Opcodes and functions.
constexpr uint32_t k_addiu = 0x09, k_ori = 0x0D, k_lui = 0x0F, k_lh = 0x21, k_lw = 0x23, k_sh = 0x29, k_sw = 0x2B;
constexpr uint32_t k_sll = 0x00, k_sra = 0x03, k_mfhi = 0x10, k_mflo = 0x12, k_mult = 0x18, k_multu = 0x19,
                   k_div = 0x1A, k_addu = 0x21, k_or = 0x25;
constexpr uint32_t t0 = 8, t1 = 9, t2 = 10, t3 = 11, a0 = 4;

// The hook is handed the finished result and both operands, so each caller does the guest's
// arithmetic itself; the first argument is null throughout these tests.
void alu(uint32_t insn, uint32_t result, uint32_t a, uint32_t b) { psx_pgxp_alu(nullptr, insn, result, a, b); }

// Flags are compared whole, so an unexpected z flag fails too. A shadow without precision must
// still be current, with no flags and zero coordinates: the hook has recorded the new value, not
// skipped the register.
void expect_precise(const Shadow& s, int32_t x, int32_t y, uint32_t flags, const char* what)
{
    EXPECT_TRUE(s.current) << what;
    EXPECT_EQ(s.flags, flags) << what;
    EXPECT_EQ(s.x, x) << what;
    EXPECT_EQ(s.y, y) << what;
}

TEST_F(Tracking, LuiThenOriBuildsAnExactConstant)
{
    alu(itype(k_lui, 0, t0, 0x0005), 0x00050000u, 0, 0);
    alu(itype(k_ori, t0, t0, 0x1234), 0x00051234u, 0x00050000u, 0x1234);
    // The low half 0x1234 is x and the high half 5 is y, both whole numbers, so 16.16 is a plain
    // multiplication by 65536. The fixture leaves CPU mode off, so constants are followed without
    // it.
    expect_precise(reg(t0), 0x1234 * 65536, 5 * 65536, k_x | k_y, "lui+ori");
    EXPECT_EQ(reg(t0).value, 0x00051234u);
}

// A packed XY of (10.5, -20.75) in t0, shifted by 15 and 16 both ways.
TEST_F(Tracking, ShiftsBySixteenMoveAPreciseHalfOnlyInCpuMode)
{
    // The integer halves are the floors of the precise ones: 10.5 gives 10 and -20.75 gives -21,
    // the word 0xFFEB000A. An arithmetic shift right by 16 leaves 0xFFFFFFEB, so the old y becomes
    // x and the sign-filled high half 0xFFFF reads as y = -1.0, which is -65536.
    const uint32_t xy = pack(10, -21);
    const int32_t x = fix(10.5), y = fix(-20.75);
    struct Case {
        const char* what;
        int cpu;
        uint32_t insn, result;
        uint32_t flags;
        int32_t x, y;
    } cases[] = {
        {"sra 16", 1, rtype(k_sra, 0, t0, t1, 16), 0xFFFFFFEBu, k_x | k_y, y, -65536},
        {"sra 15", 1, rtype(k_sra, 0, t0, t1, 15), 0xFFFFFFD6u, 0, 0, 0},
        {"sll 16", 1, rtype(k_sll, 0, t0, t1, 16), 0x000A0000u, k_x | k_y, 0, x},
        {"sra 16 without cpu mode", 0, rtype(k_sra, 0, t0, t1, 16), 0xFFFFFFEBu, 0, 0, 0},
    };
    for (const Case& c : cases) {
        pgxp_set_cpu_mode(c.cpu);
        // Only t0 is seeded again. t1 still holds the previous case's precise result, so the
        // expected zero flags for the shift by 15 show that an unfollowed shift overwrites its
        // destination.
        seed(t0, xy, x, y);
        // The shift amount sits in bits 6 to 10 of the instruction word and is passed as the
        // second operand.
        alu(c.insn, c.result, xy, (c.insn >> 6) & 31);
        expect_precise(reg(t1), c.x, c.y, c.flags, c.what);
        EXPECT_EQ(reg(t1).value, c.result) << c.what;
    }
}

// Only a sum that leaves the high half alone may stay precise. 5 - 10 turns the low half into
// 0xFFFB and the high half from 30 into 29; 0xFFF0 + 0x20 gives 0x0010 and carries, making the
// high half 31. Both lose x and y. Adding 0 is a move and needs no CPU mode.
TEST_F(Tracking, AddImmediateMovesThePreciseLowHalfUnlessItWouldBorrow)
{
    struct Case {
        const char* what;
        int cpu;
        int16_t low, k;
        bool precise;
    } cases[] = {
        {"100 - 10", 1, 100, -10, true},
        {"5 - 10 borrows", 1, 5, -10, false},
        {"0xFFF0 + 0x20 carries", 1, -16, 0x20, false},
        {"100 - 10 without cpu mode", 0, 100, -10, false},
        {"100 + 0 without cpu mode", 0, 100, 0, true},
    };
    for (const Case& c : cases) {
        pgxp_set_cpu_mode(c.cpu);
        const uint32_t v = pack(c.low, 30);
        // The quarter shows that the fraction survives: 100.25 - 10 must come out as 90.25, with y
        // still 30.5.
        seed(t0, v, fix(c.low + 0.25), fix(30.5));
        // ADDIU sign-extends its immediate, so -10 is added as 0xFFFFFFF6 across the whole word,
        // and that is what carries or borrows between the halves.
        const uint32_t r = v + (uint32_t)(int32_t)c.k;
        alu(itype(k_addiu, t0, t1, (uint16_t)c.k), r, v, (uint32_t)(int32_t)c.k);
        const Shadow s = reg(t1);
        if (c.precise)
            expect_precise(s, fix(c.low + 0.25) + c.k * 65536, fix(30.5), k_x | k_y, c.what);
        else
            expect_precise(s, 0, 0, 0, c.what);
    }
}

TEST_F(Tracking, RegisterAdditionCopiesMovesAlwaysAndAddsOnlyInCpuMode)
{
    // Neither half carries when these are added (10 + 3 = 13, 20 + 4 = 24), so in CPU mode both
    // precise halves can be summed on their own: 10.5 + 3.25 = 13.75 and 20.5 + 4.0 = 24.5.
    const uint32_t a = pack(10, 20), b = pack(3, 4);
    for (int cpu : {0, 1}) {
        pgxp_set_cpu_mode(cpu);
        seed(t0, a, fix(10.5), fix(20.5));
        seed(t1, b, fix(3.25), fix(4.0));
        alu(rtype(k_addu, t0, 0, t2), a, a, 0);
        expect_precise(reg(t2), fix(10.5), fix(20.5), k_x | k_y, "addu t2, t0, r0");
        // The other operand order: register zero is rs here and rt in the ADDU above, and either
        // way the instruction is a plain copy.
        alu(rtype(k_or, 0, t1, t3), b, 0, b);
        expect_precise(reg(t3), fix(3.25), fix(4.0), k_x | k_y, "or t3, r0, t1");
        // t2 is still precise from the copy above, so without CPU mode the hook has to clear it; a
        // stale 10.5 would otherwise pass for the sum.
        alu(rtype(k_addu, t0, t1, t2), a + b, a, b);
        if (cpu)
            expect_precise(reg(t2), fix(13.75), fix(24.5), k_x | k_y, "addu t2, t0, t1");
        else
            expect_precise(reg(t2), 0, 0, 0, "addu t2, t0, t1 without cpu mode");
    }
}

TEST_F(Tracking, AWordLoadKeepsOnlyTheHalvesThatStillHoldTheirValue)
{
    seed(t0, pack(10, 20), fix(10.5), fix(20.25), 300);
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), 0x80001000u, pack(10, 20));
    // The loaded word differs from the stored one in its high half only, 99 for 20, as if memory
    // had changed without the tracker seeing it.
    psx_pgxp_load(nullptr, itype(k_lw, a0, t1, 0), 0x80001000u, pack(10, 99));
    const Shadow s = reg(t1);
    // y keeps its number 20.25 but loses its flag, so a reader has to go by the flags and not by
    // the coordinates. The z of 300 seeded with the register is not flagged either.
    expect_precise(s, fix(10.5), fix(20.25), k_x, "high half changed");
    EXPECT_EQ(s.value, pack(10, 99));
}

TEST_F(Tracking, HalfwordsCarryTheirPrecisionBetweenRegisterAndWord)
{
    // The high half of a precise word, loaded sign-extended.
    seed(t0, pack(10, -20), fix(10.5), fix(-19.75));
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), 0x80001000u, pack(10, -20));
    // 0xFFFFFFEC is -20 sign-extended. The word's y moves into the register's x, and the high half
    // 0xFFFF becomes y = -1.0.
    psx_pgxp_load(nullptr, itype(k_lh, a0, t1, 2), 0x80001002u, 0xFFFFFFECu);
    expect_precise(reg(t1), fix(-19.75), -65536, k_x | k_y, "lh of the high half");
    // A precise x stored into the high half leaves the word's x alone.
    seed(t2, pack(7, 0), fix(7.5), 0);
    // SH writes the register's low half, so t2's x of 7.5 lands in the word's y, while the word's
    // x of 10.5 stays as SW left it.
    psx_pgxp_store(nullptr, itype(k_sh, a0, t2, 2), 0x80001002u, pack(7, 0));
    const Shadow w = word(0x80001000u);
    expect_precise(w, fix(10.5), fix(7.5), k_x | k_y, "sh into the high half");
    EXPECT_EQ(w.value, pack(10, 7));
}

// Scalars show where a 16-bit value is stored whole: its precise part
// becomes the word's x.
TEST_F(Tracking, MultiplyAndDivideGiveLoAPreciseScalarInCpuMode)
{
    pgxp_set_cpu_mode(1);
    struct Case {
        const char* what;
        uint32_t funct, rs, rt, lo;
        // The fraction that rs carries beyond its integer value; rt is a whole number. So 10.5 * 3
        // must give 31.5 although the integer LO is 30, and 21.5 / 2 must give 10.75 where LO is
        // 10.
        double rs_precise;
        bool scalar;
        double expect;
    } cases[] = {
        {"mult", k_mult, 10, 3, 30, 10.5, true, 31.5},
        {"div", k_div, 21, 2, 10, 21.5, true, 10.75},
        // Read as signed, 10.5 * -1 would fit the low word -10.
        {"multu of an operand with bit 31", k_multu, 10, 0xFFFFFFFFu, 0xFFFFFFF6u, 10.5, false, 0},
    };
    for (const Case& c : cases) {
        seed(t0, c.rs, fix(c.rs_precise), 0);
        alu(itype(k_addiu, 0, t1, c.rt), c.rt, 0, c.rt);
        // LO's shadow is not read directly: MFLO copies it to t2, SW stores t2 whole, and the
        // word's x is then compared.
        psx_pgxp_muldiv(nullptr, rtype(c.funct, t0, t1, 0), 0, c.lo, c.rs, c.rt);
        alu(rtype(k_mflo, 0, 0, t2), c.lo, c.lo, 0);
        psx_pgxp_store(nullptr, itype(k_sw, a0, t2, 0), 0x80001000u, c.lo);
        const Shadow w = word(0x80001000u);
        if (c.scalar) {
            EXPECT_EQ(w.x, fix(c.expect)) << c.what;
            EXPECT_EQ(w.flags & (k_x | k_y), k_x | k_y) << c.what;
        } else {
            EXPECT_EQ(w.flags, 0u) << c.what;
        }
    }
}

TEST_F(Tracking, NoHookEverWritesRegisterZero)
{
    // CPU mode is on so that the additions and shifts followed only in that mode are tried against
    // register zero as well.
    pgxp_set_cpu_mode(1);
    seed(t0, pack(1, 2), fix(1.5), fix(2.5));
    alu(itype(k_lui, 0, 0, 0x1234), 0x12340000u, 0, 0);
    alu(itype(k_ori, t0, 0, 0x1), pack(1, 2) | 1, pack(1, 2), 1);
    alu(rtype(k_addu, t0, t0, 0), pack(2, 4), pack(1, 2), pack(1, 2));
    alu(rtype(k_sra, 0, t0, 0, 16), 2, pack(1, 2), 16);
    alu(rtype(k_mfhi, 0, 0, 0), 0, 0, 0);
    psx_pgxp_load(nullptr, itype(k_lw, a0, 0, 0), 0x80001000u, 0);
    psx_pgxp_cop2(nullptr, cop2(0, 0, 14), pack(1, 2), 0);
    // The fixture's invalidation left this shadow stale, so finding it current would mean that one
    // of the calls above wrote it.
    EXPECT_FALSE(reg(0).current);
}

TEST_F(Tracking, SwitchedOffTheHooksRecordNothing)
{
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_active(), 0);
    alu(itype(k_lui, 0, t0, 0x0005), 0x00050000u, 0, 0);
    EXPECT_FALSE(reg(t0).current);
}

TEST_F(Tracking, WordStoresAreRecordedInTheStoreRing)
{
    const PgxpStoreRecord* ring = nullptr;
    uint32_t size = 0;
    // The return value is a running count of records, so before modulo size is the slot the next
    // store fills. Either pointer may be null when only the count is wanted.
    const uint64_t before = pgxp_store_ring(&ring, &size);
    ASSERT_NE(ring, nullptr);
    seed(t0, pack(10, 20), fix(10.5), fix(20.25));
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), 0x80001000u, pack(10, 20));
    ASSERT_EQ(pgxp_store_ring(nullptr, nullptr), before + 1);
    const PgxpStoreRecord& r = ring[before % size];
    EXPECT_EQ(r.opcode, 43);
    EXPECT_EQ(r.reg, t0);
    EXPECT_EQ(r.address, 0x80001000u);
    EXPECT_EQ(r.flags, k_x | k_y);
    EXPECT_EQ(r.x, fix(10.5));
    EXPECT_TRUE(r.pc == 0 && r.frame == 0) << "no trace source";

    // With trace sources the record takes the last store's pc and the frame.
    const uint32_t pc = 0x80012344u;
    // The source counter has 64 bits and the record keeps the low 32: 0x100000007 is recorded as
    // 7.
    const uint64_t frame = 0x100000007ull;
    pgxp_set_trace_sources(&pc, &frame);
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), 0x80001004u, pack(10, 20));
    // The tracker was given pointers to locals of this test, so they must be taken away before it
    // returns.
    pgxp_set_trace_sources(nullptr, nullptr);
    const PgxpStoreRecord& t = ring[(before + 1) % size];
    EXPECT_EQ(t.pc, pc);
    EXPECT_EQ(t.frame, 7u);
}

// Native overlay code calls the hooks through the service table, in the
// order load, store, ALU, multiply/divide, COP2.
TEST(PgxpHookTable, TheOverlayServiceTableHoldsTheFiveHooksInOrder)
{
    const PgxpHookTable* t = overlay_loader_callbacks()->pgxp_hooks;
    // Fatal on a mismatch, because the checks below read through t.
    ASSERT_EQ(t, &pgxp_hooks_table);
    EXPECT_EQ(t->load, &psx_pgxp_load);
    EXPECT_EQ(t->store, &psx_pgxp_store);
    EXPECT_EQ(t->alu, &psx_pgxp_alu);
    EXPECT_EQ(t->muldiv, &psx_pgxp_muldiv);
    EXPECT_EQ(t->cop2, &psx_pgxp_cop2);
}

}  // namespace
