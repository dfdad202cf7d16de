// Projected screen positions carried with their precision, run interpreted
// and translated by gcc and tcc: through CPU registers and RAM (the program
// pgxp_flow: the GTE pushes SXY2's precise position, MFC2 takes it to a
// register, SW to a word and LW back), and on to the GPU (gpu_cube: RTPT,
// packets in an ordering table, channel 2 into GP0).
#include <gtest/gtest.h>

#include <cstring>

#include "enhance/pgxp_hooks.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/guest/cube_run.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

constexpr uint32_t k_buffer = 0x80100000u;

struct Shadow {
    int found = 0, current = 0;
    uint32_t value = 0, flags = 0;
    int32_t x = 0, y = 0;
    uint32_t z = 0;
};
Shadow shadow(int kind, uint32_t index)
{
    Shadow s;
    s.found = pgxp_debug_shadow(kind, index, &s.current, &s.value, &s.flags, &s.x, &s.y, &s.z);
    return s;
}

class GuestPgxp : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override
    {
        pgxp_set_cpu_mode(0);
        pgxp_set_enabled(0);
    }
};

TEST_P(GuestPgxp, AStoredAndReloadedScreenWordKeepsItsPrecisePosition)
{
    Machine m("pgxp_flow", GetParam());
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    pgxp_set_cpu_mode(1);
    m.ctx.gpr[4] = k_buffer;
    m.call(m.symbol("sxy_roundtrip"));

    // SXY2 as the GTE pushed it: (171.79, 113.93), between pixels.
    const uint32_t sxy = m.ctx.gte_data[14];
    ASSERT_EQ(sxy, (113u << 16) | 171u);
    const Shadow g = shadow(2, 14);
    ASSERT_TRUE(g.current);
    ASSERT_EQ(g.flags & 3u, 3u);
    EXPECT_EQ(g.x >> 16, 171);
    EXPECT_EQ(g.y >> 16, 113);
    EXPECT_NE(g.x & 0xFFFF, 0);
    EXPECT_NE(g.y & 0xFFFF, 0);

    // The word and the register it was loaded into, through every alias.
    EXPECT_EQ(m.word(k_buffer), sxy);
    for (uint32_t alias : {k_buffer, 0xA0100000u, 0x00100000u, 0x80300000u}) {
        const Shadow w = shadow(0, alias);
        EXPECT_TRUE(w.current && w.value == sxy && w.x == g.x && w.y == g.y) << std::hex << alias;
    }
    const Shadow t1 = shadow(1, 9);
    EXPECT_TRUE(t1.current);
    EXPECT_EQ(t1.value, sxy);
    EXPECT_EQ(t1.flags & 3u, 3u);
    EXPECT_EQ(t1.x, g.x);
    EXPECT_EQ(t1.y, g.y);

    // SRA 16 makes the precise y the low half; LUI and ORI an exact constant.
    const Shadow t3 = shadow(1, 11);
    EXPECT_EQ(m.ctx.gpr[11], 113u);
    EXPECT_TRUE(t3.current);
    EXPECT_EQ(t3.x, g.y);
    const Shadow t2 = shadow(1, 10);
    EXPECT_EQ(m.ctx.gpr[10], 0x00051234u);
    EXPECT_TRUE(t2.current && t2.x == 0x1234 * 65536 && t2.y == 5 * 65536 && t2.flags == 3u);

    EXPECT_EQ(m.ctx.gpr[0], 0u);
    EXPECT_FALSE(shadow(1, 0).current);
}

// Geometry correction arms tracking; the cube's triangles reach the back
// end with every vertex precise from its packet word's shadow.
TEST_P(GuestPgxp, ProjectedTrianglesReachTheGpuWithPreciseVertices)
{
    Machine m("gpu_cube", GetParam());
    cube_run::devices(3);
    cube_run::arm_precision();
    ASSERT_EQ(pgxp_active(), 1);
    PGXPStats before, after;
    pgxp_get_stats(&before);
    const uint64_t ring_before = pgxp_tri_ring(nullptr, nullptr);
    EXPECT_TRUE(m.run()) << m.error();
    pgxp_get_stats(&after);
    const PgxpTriangleDetail* ring = nullptr;
    uint32_t size = 0;
    const uint64_t ring_after = pgxp_tri_ring(&ring, &size);
    cube_run::disarm_precision();
    const uint64_t precise = after.counter[13] - before.counter[13], mixed = after.counter[14] - before.counter[14];
    const uint64_t from_words = after.counter[1] - before.counter[1];
    EXPECT_GT(m.out(2), 0u);
    EXPECT_GE(precise, 2u * m.out(2));
    EXPECT_EQ(mixed, 0u);
    EXPECT_GE(from_words, 3 * precise);
    // Every triangle left its record: the last one precise at every vertex
    // from its word, at the position it was drawn.
    const uint64_t native = after.counter[15] - before.counter[15];
    ASSERT_EQ(ring_after - ring_before, precise + mixed + native);
    const PgxpTriangleDetail& last = ring[(ring_after - 1) % size];
    EXPECT_EQ(last.sequence, ring_after - 1);
    for (int k = 0; k < 3; k++) {
        EXPECT_TRUE(last.lookup[k] == 2 && last.precise[k] == 1) << "vertex " << k;
        EXPECT_EQ(last.x16[k] >> 16, last.x[k]) << "vertex " << k;
        EXPECT_EQ(last.y16[k] >> 16, last.y[k]) << "vertex " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, GuestPgxp, ::testing::Values(guest::k_interp, "gcc", "tcc"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
