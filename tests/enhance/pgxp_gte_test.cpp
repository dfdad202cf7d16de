// Where precise positions are born and consumed: the GTE's SXY FIFO, its
// re-projection, precise NCLIP and loads, and the GPU's per-vertex lookup
// with its acceptance test.
#include "tests/enhance/pgxp_test.h"

using namespace pgxptest;

namespace {

constexpr uint32_t k_sw = 0x2B, t0 = 8, a0 = 4;

// One checked FIFO lookup: the call's result and the position in 16.16 fixed point, which stays 0
// if the call leaves it unset.
struct FifoSlot {
    int ok;
    int32_t x, y;
};
FifoSlot slot(int i, uint32_t sxy)
{
    FifoSlot s{};
    // The packed integer pair goes in with the index, since a slot is answered just for the value
    // it was pushed with.
    s.ok = pgxp_get_gte_sxy_checked(i, sxy, 1, &s.x, &s.y);
    return s;
}

// A word at address holding value with the precise position (x, y).
void precise_word(uint32_t address, uint32_t value, int32_t x, int32_t y, uint32_t z = 0)
{
    // The position is given to a register first and reaches memory by the store, the way a guest
    // program would carry it. A z of 0 stands for no depth.
    seed(t0, value, x, y, z);
    psx_pgxp_store(nullptr, itype(k_sw, a0, t0, 0), address, value);
}

class Precision : public Tracking {
protected:
    void TearDown() override
    {
        // The setters take no context, so a changed tolerance would carry over into the next test.
        // They are put back before the base class tears down its own state.
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(1);
        pgxp_set_preserve_projection(0);
        Tracking::TearDown();
    }
};

TEST_F(Precision, PushesComeBackFromTheFifoInOrder)
{
    const uint32_t s0 = pack(10, 20), s1 = pack(11, 21), s2 = pack(12, 22);
    pgxp_gte_push_sxy(fix(10.5), fix(20.25), 0, s0);
    pgxp_gte_push_sxy(fix(11), fix(21), 0, s1);
    pgxp_gte_push_sxy(fix(12.75), fix(22), 0, s2);
    const int32_t want[3][2] = {{fix(10.5), fix(20.25)}, {fix(11), fix(21)}, {fix(12.75), fix(22)}};
    const uint32_t sxy[3] = {s0, s1, s2};
    for (int i = 0; i < 3; i++) {
        // After three pushes slot 0 holds the oldest and slot 2 the newest.
        const FifoSlot s = slot(i, sxy[i]);
        EXPECT_TRUE(s.ok && s.x == want[i][0] && s.y == want[i][1]) << "SXY" << i;
    }
    // Index 3 reads the same entry as SXY2.
    EXPECT_EQ(slot(3, s2).x, fix(12.75));
    // A CPU write of SXYP pushes a plain value: SXY2 holds nothing precise
    // until the CPU hook brings the register's shadow.
    pgxp_gte_reg_written(15, pack(1, 1));
    // The write shifted the FIFO by one, so the former SXY2 is now found in slot 1.
    EXPECT_EQ(slot(1, s2).x, fix(12.75));
    EXPECT_FALSE(slot(2, pack(1, 1)).ok);
    EXPECT_FALSE(slot(3, pack(1, 1)).ok);
}

// With tolerance 0.5 a precise x of 10.75 for the integer 10.
TEST_F(Precision, TheAcceptanceTestWeighsTheIntegerAndTheTolerance)
{
    // Verdict 0 accepts, 1 says the position does not belong to the integer, and 2 says it lies
    // beyond the tolerance. Without the flag 11.25 truncates to 11, not 10, and gets 1. With
    // k_xoff the integer may be one off, so 11.6 is measured from 11 and is 0.6 out, past 0.5. A
    // negative tolerance drops the distance test but keeps the integer test.
    struct Case {
        const char* what;
        float tolerance;
        int32_t x;
        uint32_t flags;
        int verdict;
    } cases[] = {
        {"off-integer: within [0, 1]", 0.5f, fix(10.75), k_xoff, 0},
        {"truncated: 0.75 beyond 0.5", 0.5f, fix(10.75), 0, 2},
        {"no tolerance test", -1.0f, fix(10.75), 0, 0},
        {"not that integer's", -1.0f, fix(11.25), 0, 1},
        {"off-integer, 1.6 above", 0.5f, fix(11.6), k_xoff, 2},
        {"off-integer, beyond 2", -1.0f, fix(12.1), k_xoff, 1},
    };
    for (const Case& c : cases) {
        pgxp_set_tolerance(c.tolerance);
        EXPECT_EQ(pgxp_accept(c.x, fix(20), 10, 20, pack(10, 20), c.flags), c.verdict) << c.what;
    }
}

TEST_F(Precision, ReprojectionIsRefusedWhereTheDivisionWouldOverflow)
{
    // mac3 is sz3 shifted left by 12, so the precise depth and the integer one agree and the
    // division limit alone decides.
    const uint32_t sz3 = 0x0FFF;
    const int64_t mac3 = 0x0FFF000;
    int32_t x = 0, y = 0;
    // One below twice the depth is the largest distance that still divides. The quotient is 8189 /
    // 4095, just under 2.
    EXPECT_EQ(pgxp_project_precise(100 << 12, 50 << 12, mac3, 12, 100, 50, sz3, 2 * sz3 - 1, 160 << 16, 120 << 16, 1,
                                   1, &x, &y),
              1);
    // 100 * 8189 / 4095 truncates to 199, so the whole pixel is 359.
    EXPECT_EQ(x >> 16, 160 + (100 * (2 * 0x0FFF - 1)) / 0x0FFF);
    // At exactly twice the depth the GTE's division overflows, and the precise projection is
    // refused with it.
    EXPECT_EQ(pgxp_project_precise(100 << 12, 50 << 12, mac3, 12, 100, 50, sz3, 2 * sz3, 160 << 16, 120 << 16, 1, 1,
                                   &x, &y),
              0);
}

// The GPU takes 11 bits of each coordinate: a half with more set above
// them gives a vertex that many pixels away, and its precise x moves too.
TEST_F(Precision, APreciseVertexFollowsTheGpusElevenBitCoordinates)
{
    // 0x0805 is 2053, whose low 11 bits are 5; the precise 2053.25 moves by the same 2048 to 5.25.
    // In the last case the half is -2043 as a signed number, and the vertex falls back to the
    // integer position with no depth.
    struct Case {
        const char* what;
        uint32_t packet_x;
        int32_t precise_x;
        int result;
        int32_t out_x;
    } cases[] = {
        {"plain", 5, fix(5.25), 2, fix(5.25)},
        {"bit 11 set above 5", 0x0805, fix(2053.25), 2, fix(5.25)},
        {"bits 11-15 all set", 0xF805, fix(-2042.75), 0, fix(5)},
    };
    for (const Case& c : cases) {
        const uint32_t value = (30u << 16) | c.packet_x;
        precise_word(0x80002000u, value, c.precise_x, fix(30.5), 400);
        int32_t x = 0, y = 0;
        uint16_t z = 0;
        // The word is looked up by its full packet value, while 5 and 30 are the coordinates the
        // GPU ends up with. Result 2 comes with precise x, y and depth; on 0 the outputs still
        // hold a usable integer position.
        EXPECT_EQ(pgxp_get_precise_vertex(0x80002000u, value, 5, 30, &x, &y, &z), c.result) << c.what;
        EXPECT_EQ(x, c.out_x) << c.what;
        EXPECT_EQ(y, c.result ? fix(30.5) : fix(30)) << c.what;
        EXPECT_EQ(z, c.result ? 400u : 0u) << c.what;
    }
}

TEST_F(Precision, AVertexBeyondTheToleranceKeepsItsIntegerPositionAndItsDepth)
{
    // The precise x is 0.5 from the integer, so a tolerance of 0.1 turns it down although the word
    // itself matches.
    pgxp_set_tolerance(0.1f);
    precise_word(0x80002000u, pack(5, 30), fix(5.5), fix(30), 400);
    int32_t x = 0, y = 0;
    uint16_t z = 0;
    PGXPStats before, after;
    pgxp_get_stats(&before);
    // Result 0 speaks of the position alone: the depth of 400 is still delivered, so a caller
    // cannot take 0 to mean that z is empty.
    EXPECT_EQ(pgxp_get_precise_vertex(0x80002000u, pack(5, 30), 5, 30, &x, &y, &z), 0);
    pgxp_get_stats(&after);
    EXPECT_EQ(x, fix(5));
    EXPECT_EQ(z, 400u);
    // The counters run on from earlier work, so differences are compared and not totals.
    EXPECT_EQ(after.counter[6] - before.counter[6], 1u);  // tolerance_reject
    EXPECT_EQ(after.counter[7] - before.counter[7], 1u);  // depth_only
    // The probe answers alike and counts nothing.
    EXPECT_EQ(pgxp_probe_precise_vertex(0x80002000u, pack(5, 30), 5, 30), 0);
    // before is read anew here and compared with the older after: equal counts show that the probe
    // left the lookup counter alone.
    pgxp_get_stats(&before);
    EXPECT_EQ(before.counter[0], after.counter[0]);
}

TEST_F(Precision, APreciseLoadNeedsTheWholePositionAndADepth)
{
    // A reason of 0 marks the case that succeeds and must log no miss; the others name the reason
    // expected in the ring.
    struct Case {
        const char* what;
        uint32_t z, asked;
        int result;
        uint8_t reason;
    } cases[] = {
        {"with depth", 300, pack(5, 30), 1, 0},
        {"without depth", 0, pack(5, 30), 0, 4},
        {"another value", 300, pack(6, 30), 0, 2},
    };
    for (const Case& c : cases) {
        precise_word(0x80002000u, pack(5, 30), fix(5.5), fix(30.5), c.z);
        // The running total is also the number of the next record, so a miss in this case lands at
        // misses % size. Null pointers ask for the total alone.
        const uint64_t misses = pgxp_word_miss_ring(nullptr, nullptr);
        int32_t x = 0, y = 0;
        uint16_t z = 0;
        EXPECT_EQ(pgxp_load_precise_word(0x80002000u, c.asked, &x, &y, &z), c.result) << c.what;
        const PgxpWordMiss* ring = nullptr;
        uint32_t size = 0;
        const uint64_t total = pgxp_word_miss_ring(&ring, &size);
        if (c.reason) {
            // A failed load adds exactly one record; the check has to pass before the ring is
            // indexed.
            ASSERT_EQ(total, misses + 1) << c.what;
            EXPECT_EQ(ring[misses % size].reason, c.reason) << c.what;
        } else {
            EXPECT_EQ(total, misses) << c.what;
            EXPECT_TRUE(x == fix(5.5) && y == fix(30.5) && z == 300) << c.what;
        }
    }
    // A word that was not given a position fails before the outputs matter, so null pointers are
    // accepted here.
    EXPECT_EQ(pgxp_load_precise_word(0x80003000u, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(Precision, PreciseNclipIsTheAreaOfTheFifosPositions)
{
    // The integer triangle has legs of 10 and 10, the precise one 10 and 10.5, so the integer
    // product 100 and the precise 105 can be told apart.
    const uint32_t s0 = pack(0, 0), s1 = pack(10, 0), s2 = pack(0, 10);
    pgxp_gte_push_sxy(fix(0.5), fix(0), 0, s0);
    pgxp_gte_push_sxy(fix(10.5), fix(0), 0, s1);
    pgxp_gte_push_sxy(fix(0.5), fix(10.5), 0, s2);
    int64_t area = 0;
    ASSERT_EQ(pgxp_gte_nclip_precise(s0, s1, s2, &area), 1);
    // The product of two 16.16 values has 32 fraction bits. The cast comes before the
    // multiplication because the result does not fit in 32 bits.
    EXPECT_EQ(area, static_cast<int64_t>(fix(10.5)) * fix(10));
    // The third value no longer matches its slot, and one mismatch is enough to refuse the whole
    // area.
    EXPECT_EQ(pgxp_gte_nclip_precise(s0, s1, pack(1, 10), &area), 0);
}

// MVMVA of the rotation (the identity) with IR, where IR1 came from a
// register holding 10 with the precise 10.5: MAC1's scalar is 10.5, and a
// word stored from it after MFC2 carries it.
TEST_F(Precision, MvmvaRecomputesARowFromPreciseInputsInCpuMode)
{
    pgxp_set_cpu_mode(1);
    seed(t0, 10, fix(10.5), 0);
    // The move carries the register's precise 10.5 into IR1; the integer 10 passed along is what
    // the shadow is checked against.
    psx_pgxp_cop2(nullptr, cop2(4, t0, 9), 10, 0);  // MTC2 t0, IR1
    PgxpMvmvaRecord r{};
    r.mx = 0;
    r.v = 3;
    r.cv = 3;
    r.shift = 12;
    // With a shift of 12, 4096 is 1.0, so the first row gives 1.0 * 10.5 + 0 * 20 + 0 * 30 = 10.5,
    // which still truncates to the integer result 10 set below.
    r.matrix[0] = r.matrix[4] = r.matrix[8] = 4096;
    r.vector[0] = 10;
    r.vector[1] = 20;
    r.vector[2] = 30;
    r.mac[0] = r.ir[0] = 10;
    r.mac[1] = r.ir[1] = 20;
    r.mac[2] = r.ir[2] = 30;
    pgxp_gte_mvmva(&r);
    pgxp_gte_op_end(0x12);
    // Register 25 is MAC1. Its scalar can be seen only after it has gone to a CPU register and
    // from there to memory, where word() reads the shadow.
    psx_pgxp_cop2(nullptr, cop2(0, 9, 25), 10, 0);  // MFC2 t1, MAC1
    psx_pgxp_store(nullptr, itype(k_sw, a0, 9, 0), 0x80002000u, 10);
    EXPECT_EQ(word(0x80002000u).x, fix(10.5));
    // Without CPU mode MAC1 has no scalar.
    pgxp_set_cpu_mode(0);
    // The mode is off for the operation alone and on again for the move and the store, so the
    // empty shadow comes from the operation and not from the transfer.
    pgxp_gte_mvmva(&r);
    pgxp_set_cpu_mode(1);
    psx_pgxp_cop2(nullptr, cop2(0, 9, 25), 10, 0);
    psx_pgxp_store(nullptr, itype(k_sw, a0, 9, 0), 0x80002000u, 10);
    EXPECT_EQ(word(0x80002000u).flags, 0u);
}

// Projection records follow SXY2 into the FIFO and, by SWC2, into a word;
// each is found only with its value and while projection tracking is on.
TEST_F(Precision, ProjectionRecordsAreFoundWithTheirSlotOrWordAndValue)
{
    // Switched on before the push, since the record belongs to the entry just pushed.
    pgxp_set_projection_tracking(1);
    const uint32_t sxy = pack(40, 50);
    pgxp_gte_push_sxy(fix(40.5), fix(50.25), 900, sxy);
    const PgxpProjection rec{1.5f, -2.0f, 900.0f, 160.0f};
    // The record attaches to the newest entry, so the push has to come first.
    pgxp_gte_set_projection(&rec);
    PgxpProjection out{};
    ASSERT_EQ(pgxp_get_gte_projection(2, sxy, &out), 1);
    EXPECT_TRUE(out.x == 1.5f && out.y == -2.0f && out.z == 900.0f && out.w == 160.0f);
    EXPECT_EQ(pgxp_get_gte_projection(2, pack(41, 50), &out), 0) << "another value";
    EXPECT_EQ(pgxp_get_gte_projection(1, sxy, &out), 0) << "a slot without a record";
    int32_t x = 0, y = 0;
    // This lookup takes no value to compare and goes by the index alone; 4 is past the last index,
    // 3.
    EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
    EXPECT_TRUE(x == fix(40.5) && y == fix(50.25));
    EXPECT_EQ(pgxp_get_gte_sxy(4, &x, &y), 0);

    // Register 14 is SXY2; storing it takes the projection record along to the word.
    pgxp_store_gte_reg(0x80003000u, 14);
    // Cleared so that the 160 left from the FIFO lookup cannot satisfy the check below.
    out = {};
    ASSERT_EQ(pgxp_load_projection(0x80003000u, sxy, &out), 1);
    EXPECT_EQ(out.w, 160.0f);
    EXPECT_EQ(pgxp_load_projection(0x80003000u, pack(40, 51), &out), 0);
    pgxp_set_projection_tracking(0);
    EXPECT_EQ(pgxp_load_projection(0x80003000u, sxy, &out), 0) << "tracking off";
    EXPECT_EQ(pgxp_get_gte_projection(2, sxy, &out), 0) << "tracking off";
}

// An SXY register stored with other bits 11-15 in a half: the word's shadow
// is the register's moved by the integer difference of each half.
TEST_F(Precision, AFlaggedSxyStoreMovesTheShadowByTheIntegerDifference)
{
    // A half may differ from the register in bits 11-15 alone. 0x0805 - 5 is 2048, so 5.25 becomes
    // 2053.25; 0xF81E is 2048 below 30 as a signed half, so 30.5 becomes -2017.5. In the last case
    // y would move from 32767 up by 32768, more than 16.16 can hold, and the store is refused.
    struct Case {
        const char* name;
        uint32_t r, addr, reg_value, stored;
        uint32_t z;
        int32_t y;  // the register's precise y
        int result;
        int32_t want_x, want_y;
    } cases[] = {
        {"bit 11 of x", 14, 0x80004000u, pack(5, 30), pack(0x0805, 30), 400, fix(30.5), 1, fix(2053.25), fix(30.5)},
        {"bits 11-15 of y", 14, 0x80004000u, pack(5, 30), pack(5, 0xF81E), 400, fix(30.5), 1, fix(5.25),
         fix(30.5 - 0x10000 + 0xF800)},
        {"another low bit", 14, 0x80004000u, pack(5, 30), pack(6, 30), 400, fix(30.5), 0, 0, 0},
        {"no depth", 14, 0x80004000u, pack(5, 30), pack(0x0805, 30), 0, fix(30.5), 0, 0, 0},
        {"not an SXY register", 11, 0x80004000u, pack(5, 30), pack(0x0805, 30), 400, fix(30.5), 0, 0, 0},
        {"unaligned", 14, 0x80004002u, pack(5, 30), pack(0x0805, 30), 400, fix(30.5), 0, 0, 0},
        {"register value differs", 14, 0x80004000u, pack(5, 31), pack(0x0805, 31), 400, fix(30.5), 0, 0, 0},
        {"y past 32 bits", 14, 0x80004000u, pack(5, 0x8000), pack(5, 0), 400, 0x7FFF0000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The cases share an address, so a shadow left by an earlier one has to go before its
        // absence can be tested.
        pgxp_invalidate_all();
        // The register holds pack(5, 30) where the caller's value says otherwise.
        const uint32_t held = c.reg_value == pack(5, 31) ? pack(5, 30) : c.reg_value;
        pgxp_gte_push_sxy(fix(5.25), c.y, c.z, held);
        EXPECT_EQ(pgxp_store_flagged_gte_sxy(c.addr, c.r, c.reg_value, c.stored), c.result) << c.name;
        // Masked for the unaligned case, to look at the word the store would have touched.
        const Shadow w = word(c.addr & ~3u);
        EXPECT_EQ(w.current && w.value == c.stored, c.result == 1) << c.name;
        if (c.result) {
            EXPECT_TRUE(w.x == c.want_x && w.y == c.want_y && w.z == 400u) << c.name << " " << w.x << " " << w.y;
        }
    }
}

TEST_F(Precision, TheTriangleRingNumbersItsRecordsAndMarksAnOpenCheckpoint)
{
    // Other tests may have added records, so numbers are taken relative to the total found here.
    const uint64_t start = pgxp_tri_ring(nullptr, nullptr);
    PgxpTriangleDetail d{};
    // A number the ring must replace with its own; the check on a.sequence would show it if it
    // were copied.
    d.sequence = 0xDEAD;
    d.frame = 7;
    d.source = 0x80100000u;
    d.opcode = 0x20;
    d.word[2] = 0x12345678u;
    d.x16[1] = -5;
    d.depth[0] = 300;
    EXPECT_EQ(pgxp_note_triangle_detail(&d), start);
    pgxp_checkpoint_begin();
    EXPECT_EQ(pgxp_note_triangle_detail(&d), start + 1);
    pgxp_checkpoint_rollback();
    const PgxpTriangleDetail* base = nullptr;
    uint32_t size = 0;
    // The rollback does not take back the record made inside the checkpoint: both still count.
    EXPECT_EQ(pgxp_tri_ring(&base, &size), start + 2);
    ASSERT_EQ(size, 65536u) << "made by the first record";
    // A record's place is its number modulo the ring's size, so it stays readable until 65536
    // newer ones have come round.
    const PgxpTriangleDetail& a = base[start % size];
    const PgxpTriangleDetail& b = base[(start + 1) % size];
    EXPECT_EQ(a.sequence, start);
    EXPECT_EQ(a.pass, 0);
    EXPECT_EQ(b.sequence, start + 1);
    // pass tells a record made inside an open checkpoint, 1, from one made outside, 0.
    EXPECT_EQ(b.pass, 1);
    EXPECT_TRUE(b.frame == 7 && b.source == 0x80100000u && b.opcode == 0x20 && b.word[2] == 0x12345678u &&
                b.x16[1] == -5 && b.depth[0] == 300);
}

}  // namespace
