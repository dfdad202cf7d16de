// GTE behaviour the hardware cases do not pin down on their own: the
// division's edges, register-move views, FLAG rules, the projection hook,
// timing and the unknown commands the console runs past.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/core/gte.h"
#include "runtime/core/psx_translated.h"
#include "tests/runtime/core/timing_fixture.h"

using namespace Kestravin::GTE;

namespace {

constexpr uint32_t k_rtps = 0x01, k_rtpt = 0x30, k_mvmva = 0x12;
constexpr uint32_t k_sf = 1u << 19;
constexpr uint32_t k_flag_div = 1u << 17;
constexpr uint32_t k_flag_mac1_pos = 1u << 30;

class Gte : public TimingTest {
protected:
    void SetUp() override
    {
        TimingTest::SetUp();
        g_psx_projection_command = nullptr;
    }
    void TearDown() override
    {
        g_psx_projection_command = nullptr;
        TimingTest::TearDown();
    }
    void ctc2(unsigned r, uint32_t v) { gte_write_ctrl(&ctx, (uint8_t)r, v); }
    void mtc2(unsigned r, uint32_t v) { gte_write_data(&ctx, (uint8_t)r, v); }
    uint32_t cfc2(unsigned r) { return ctx.gte_ctrl[r]; }
    // Identity rotation (1.0 = 0x1000), no translation.
    void identity_camera()
    {
        ctc2(0, 0x1000);
        ctc2(2, 0x1000);
        ctc2(4, 0x1000);
    }
    void vertex0(int16_t x, int16_t y, int16_t z)
    {
        ctx.gte_data[0] = (uint16_t)x | ((uint32_t)(uint16_t)y << 16);
        mtc2(1, (uint16_t)z);
    }
    // H / SZ3 as RTPT divides it for each of its three vertices (all at
    // depth sz3), read back through MAC0 = DQB + DQA * quotient with DQA 1.
    uint32_t rtpt_quotient(uint32_t h, uint32_t sz3)
    {
        std::memset(ctx.gte_data, 0, sizeof ctx.gte_data);
        std::memset(ctx.gte_ctrl, 0, sizeof ctx.gte_ctrl);
        ctc2(7, sz3);
        ctc2(26, h);
        ctc2(27, 1);
        gte_execute(&ctx, k_rtpt | k_sf);
        return ctx.gte_data[24];
    }
};

TEST_F(Gte, DivisionTableIsThePublishedOne)
{
    const uint8_t head[16] = {0xFF, 0xFD, 0xFB, 0xF9, 0xF7, 0xF5, 0xF3, 0xF1,
                              0xEF, 0xEE, 0xEC, 0xEA, 0xE8, 0xE6, 0xE4, 0xE3};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(gte_div_table_entry(i), head[i]) << i;
    EXPECT_EQ(gte_div_table_entry(255), 0);
    EXPECT_EQ(gte_div_table_entry(256), 0);
    for (int i = 1; i < 257; i++)
        EXPECT_LE(gte_div_table_entry(i), gte_div_table_entry(i - 1)) << i;
}

TEST_F(Gte, DivisionOverflowsWhenHIsNotBelowTwiceSz3)
{
    struct {
        uint32_t h, sz3;
        bool overflow;
        uint32_t q;  // 0: any value below 0x1FFFF
    } cases[] = {{0x1000, 0x800, true, 0x1FFFF}, {0, 0, true, 0x1FFFF}, {0x1000, 0x801, false, 0},
                 {0xFFFF, 0x8000, false, 0},
                 // The refinement rounds up to 0x20000 here: clamped, no flag.
                 {0xE383, 0x71C2, false, 0x1FFFF}};
    for (const auto& c : cases) {
        GTEState s{};
        uint32_t q = gte_divide(s, c.h, c.sz3);
        EXPECT_EQ((s.FLAG & k_flag_div) != 0, c.overflow) << c.h << "/" << c.sz3;
        if (c.q)
            EXPECT_EQ(q, c.q) << c.h << "/" << c.sz3;
        else
            EXPECT_LT(q, 0x1FFFFu) << c.h << "/" << c.sz3;
        EXPECT_EQ(rtpt_quotient(c.h, c.sz3), q) << "RTPT " << c.h << "/" << c.sz3;
        EXPECT_EQ((cfc2(31) & k_flag_div) != 0, c.overflow) << "RTPT " << c.h << "/" << c.sz3;
    }
}

TEST_F(Gte, DivisionRoundsLikeTheConsoleNotLikeAHostDivide)
{
    // The refined table seed stays within two units of the rounded exact
    // quotient, and differs from it often enough that a host divide shows.
    // RTPT, which divides its three depths at once, gives the same.
    GTEState s{};
    EXPECT_EQ(gte_divide(s, 0x1000, 0x1234), 0xE105u);  // exact: 0xE104
    EXPECT_EQ(gte_divide(s, 0x1000, 0x1000), 0x10000u);
    int differ = 0, total = 0;
    for (uint32_t sz3 = 1; sz3 <= 0xFFFF; sz3 += 7) {
        for (uint32_t h : {1u, 0x155u, 0x1000u, 0x8000u, 0xFFFFu}) {
            if (h >= 2 * sz3)
                continue;
            int64_t exact = (int64_t)((((uint64_t)h << 17) / sz3 + 1) / 2);
            int64_t q = gte_divide(s, h, sz3);
            ASSERT_LE(std::llabs(q - exact), 2) << h << "/" << sz3;
            ASSERT_EQ(rtpt_quotient(h, sz3), (uint32_t)q) << "RTPT " << h << "/" << sz3;
            differ += q != exact;
            total++;
        }
    }
    EXPECT_GT(differ, total / 20);
    EXPECT_EQ(s.FLAG, 0u);
}

TEST_F(Gte, RtpsAtTheDivisionLimitSetsFlag17AndTheSummary)
{
    identity_camera();
    ctc2(26, 0x1000);
    vertex0(0, 0, 0x800);
    gte_execute(&ctx, k_rtps | k_sf);
    EXPECT_EQ(ctx.gte_data[19], 0x800u);
    EXPECT_EQ(cfc2(31), 0x80000000u | k_flag_div);
}

// The projection's usual case is one test of every limit at once: each limit
// saturates and flags one step past it and not at it, for RTPS and RTPT.
TEST_F(Gte, ProjectionSaturatesOneStepPastEachLimitAndNotAtIt)
{
    constexpr uint32_t ir1 = 1u << 24, ir2 = 1u << 23, ir3 = 1u << 22, sz = 1u << 18, div = 1u << 17,
                       mac0_pos = 1u << 16, sx = 1u << 14;
    struct {
        int32_t trx, try_, trz, h, ofx;
        bool lm;
        int32_t want_ir1, want_ir3, want_sz3, want_sx;
        uint32_t flag;
    } cases[] = {
        // IR1 and IR2 (MAC = TR with a zero vertex; H = 0 leaves SX = OFX >> 16).
        {-0x8001, 0, 0x1000, 0, 0, false, -0x8000, 0x1000, 0x1000, 0, ir1},
        {-0x8000, 0, 0x1000, 0, 0, false, -0x8000, 0x1000, 0x1000, 0, 0},
        {0x7FFF, 0, 0x1000, 0, 0, false, 0x7FFF, 0x1000, 0x1000, 0, 0},
        {0x8000, 0, 0x1000, 0, 0, false, 0x7FFF, 0x1000, 0x1000, 0, ir1},
        {-1, 0, 0x1000, 0, 0, true, 0, 0x1000, 0x1000, 0, ir1},
        {0, 0, 0x1000, 0, 0, true, 0, 0x1000, 0x1000, 0, 0},
        {0, 0x8000, 0x1000, 0, 0, false, 0, 0x1000, 0x1000, 0, ir2},
        {0, -1, 0x1000, 0, 0, true, 0, 0x1000, 0x1000, 0, ir2},
        // The depth: IR3's flag follows the depth, not lm; SZ3 0..0xFFFF.
        {0, 0, -1, 0, 0, false, 0, -1, 0, 0, sz | div},
        {0, 0, -1, 0, 0, true, 0, 0, 0, 0, sz | div},
        {0, 0, 0x7FFF, 0, 0, false, 0, 0x7FFF, 0x7FFF, 0, 0},
        {0, 0, 0x8000, 0, 0, false, 0, 0x7FFF, 0x8000, 0, ir3},
        {0, 0, 0xFFFF, 0, 0, false, 0, 0x7FFF, 0xFFFF, 0, ir3},
        {0, 0, 0x10000, 0, 0, false, 0, 0x7FFF, 0xFFFF, 0, ir3 | sz},
        // The screen: IR1 = 1 and H = SZ3 put x = OFX + 0x10000.
        {1, 0, 0x1000, 0x1000, -0x4010001, false, 1, 0x1000, 0x1000, -0x400, sx},
        {1, 0, 0x1000, 0x1000, -0x4010000, false, 1, 0x1000, 0x1000, -0x400, 0},
        {1, 0, 0x1000, 0x1000, 0x3FEFFFF, false, 1, 0x1000, 0x1000, 0x3FF, 0},
        {1, 0, 0x1000, 0x1000, 0x3FF0000, false, 1, 0x1000, 0x1000, 0x3FF, sx},
        // MAC0 at its 32-bit limit, off the screen either way.
        {1, 0, 0x1000, 0x1000, 0x7FFEFFFF, false, 1, 0x1000, 0x1000, 0x3FF, sx},
        {1, 0, 0x1000, 0x1000, 0x7FFF0000, false, 1, 0x1000, 0x1000, 0x3FF, sx | mac0_pos},
    };
    for (const auto& c : cases) {
        for (uint32_t command : {k_rtps, k_rtpt}) {
            std::memset(ctx.gte_data, 0, sizeof ctx.gte_data);
            std::memset(ctx.gte_ctrl, 0, sizeof ctx.gte_ctrl);
            identity_camera();
            ctc2(5, (uint32_t)c.trx);
            ctc2(6, (uint32_t)c.try_);
            ctc2(7, (uint32_t)c.trz);
            ctc2(24, (uint32_t)c.ofx);
            ctc2(25, (uint32_t)-0x4000000);  // SY at its lower limit, y = OFY: inside
            ctc2(26, (uint32_t)c.h);
            gte_execute(&ctx, command | k_sf | (c.lm ? 1u << 10 : 0));
            const uint32_t want_flag = c.flag | (c.flag & GTE_FLAG_SUMMARY ? GTE_FLAG_ERROR : 0);
            const std::string where = std::to_string(command) + " TR " + std::to_string(c.trx) + "," +
                                      std::to_string(c.try_) + "," + std::to_string(c.trz) + " OFX " +
                                      std::to_string(c.ofx) + (c.lm ? " lm" : "");
            EXPECT_EQ(cfc2(31), want_flag) << where;
            EXPECT_EQ(gte_read_data(&ctx, 9), (uint32_t)c.want_ir1) << where;
            EXPECT_EQ(gte_read_data(&ctx, 11), (uint32_t)c.want_ir3) << where;
            EXPECT_EQ(gte_read_data(&ctx, 19), (uint32_t)c.want_sz3) << where;
            EXPECT_EQ((int16_t)ctx.gte_data[14], c.want_sx) << where;
            EXPECT_EQ(ctx.gte_data[14] >> 16, 0xFC00u) << where;
        }
    }
}

// A matrix row whose first two entries are -0x8000 meets vertices at
// (-0x8000, -0x8000): those two products alone sum to 2^31, one past what a
// 32-bit sum holds, and the row's MAC is 2^19 + TR.
TEST_F(Gte, ProjectionSumsTheMostNegativeProductsWithoutWrapping)
{
    constexpr uint32_t ir_flag[3] = {1u << 24, 1u << 23, 1u << 22}, sz = 1u << 18;
    struct {
        int32_t tr, want_mac;
    } cases[] = {
        {0x80100, 0x100100},  // wrapped, the sum would leave MAC at 0x100
        {-0x7FF00, 0x100},
    };
    for (unsigned row = 0; row < 3; row++) {
        for (const auto& c : cases) {
            for (uint32_t command : {k_rtps, k_rtpt}) {
                std::memset(ctx.gte_data, 0, sizeof ctx.gte_data);
                std::memset(ctx.gte_ctrl, 0, sizeof ctx.gte_ctrl);
                if (row == 1) {
                    ctc2(1, 0x80000000u);  // RT21
                    ctc2(2, 0x8000u);      // RT22
                } else {
                    ctc2(row == 0 ? 0 : 3, 0x80008000u);
                }
                ctc2(5 + row, (uint32_t)c.tr);
                if (row != 2)
                    ctc2(7, 0x1000);  // a depth to divide by (H = 0: the screen stays at 0)
                for (unsigned i = 0; i < 3; i++)
                    ctx.gte_data[2 * i] = 0x80008000u;
                gte_execute(&ctx, command | k_sf);
                const bool sat = c.want_mac > 0x7FFF;
                uint32_t want_flag = sat ? ir_flag[row] | (row == 2 ? sz : 0) : 0;
                want_flag |= want_flag & GTE_FLAG_SUMMARY ? GTE_FLAG_ERROR : 0;
                const std::string where = "row " + std::to_string(row) + " TR " + std::to_string(c.tr) +
                                          (command == k_rtpt ? " RTPT" : " RTPS");
                EXPECT_EQ(ctx.gte_data[25 + row], (uint32_t)c.want_mac) << where;
                EXPECT_EQ(gte_read_data(&ctx, (uint8_t)(9 + row)), sat ? 0x7FFFu : (uint32_t)c.want_mac) << where;
                EXPECT_EQ(cfc2(31), want_flag) << where;
                if (row == 2) {
                    EXPECT_EQ(gte_read_data(&ctx, 19), sat ? 0xFFFFu : (uint32_t)c.want_mac) << where;
                }
            }
        }
    }
}

// RTPT is RTPS three times over: the FIFOs, the last vertex's MAC and IR
// values and every flag any of the three vertices sets. With DQA = 0 the
// depth cue flags nothing, so FLAG is the union of the three RTPS flags.
// Random cameras and vertices of every size, TR near the limits the fast
// forms test, sf and lm either way.
TEST_F(Gte, RtptProjectsAsThreeRtpsInARow)
{
    std::mt19937 rng(23);
    const auto bits = [&](int most) {
        const int n = (int)(rng() % (unsigned)(most + 1));
        const int32_t v = (int32_t)(rng() & ((1u << n) - 1));
        return rng() & 1 ? -v : v;
    };
    for (int trial = 0; trial < 4000; trial++) {
        std::memset(ctx.gte_data, 0, sizeof ctx.gte_data);
        std::memset(ctx.gte_ctrl, 0, sizeof ctx.gte_ctrl);
        const int rt_bits = 8 + (int)(rng() % 9), v_bits = 4 + (int)(rng() % 13);
        for (unsigned r = 0; r < 4; r++)
            ctc2(r, (uint16_t)bits(rt_bits) | ((uint32_t)(uint16_t)bits(rt_bits) << 16));
        ctc2(4, (uint32_t)bits(rt_bits));
        for (unsigned r = 5; r < 8; r++) {
            static const int32_t near[] = {0, 0x7FFF, -0x8000, 0xFFFF, 0x40000000, -0x40000000};
            ctc2(r, (uint32_t)(rng() % 2 ? bits(31) : near[rng() % 6] + bits(12)));
        }
        ctc2(24, (uint32_t)bits(27));
        ctc2(25, (uint32_t)bits(27));
        ctc2(26, rng() & 0xFFFF);
        ctc2(28, rng() % 0x1000000);  // DQB; DQA stays 0
        uint32_t xy[3], z[3];
        for (unsigned i = 0; i < 3; i++) {
            xy[i] = (uint16_t)bits(v_bits) | ((uint32_t)(uint16_t)bits(v_bits) << 16);
            z[i] = (uint32_t)bits(v_bits);
            ctx.gte_data[2 * i] = xy[i];
            mtc2(1 + 2 * i, z[i]);
        }
        const uint32_t command = (rng() % 4 ? k_sf : 0) | (rng() % 3 ? 0 : 1u << 10);
        uint32_t three[32], flag = 0;
        CPUState start = ctx;
        gte_execute(&ctx, k_rtpt | command);
        std::memcpy(three, ctx.gte_data, sizeof three);
        const uint32_t rtpt_flag = cfc2(31);
        ctx = start;
        for (unsigned i = 0; i < 3; i++) {
            ctx.gte_data[0] = xy[i];
            mtc2(1, z[i]);
            gte_execute(&ctx, k_rtps | command);
            flag |= cfc2(31);
        }
        for (unsigned r = 8; r < 32; r++)
            EXPECT_EQ(three[r], ctx.gte_data[r]) << "trial " << trial << " data register " << r;
        EXPECT_EQ(rtpt_flag, flag) << "trial " << trial;
        if (HasFailure())
            break;
    }
}

TEST_F(Gte, HReadsSignExtendedButProjectsUnsigned)
{
    ctc2(26, 0x8000);
    EXPECT_EQ(cfc2(26), 0xFFFF8000u);
    identity_camera();
    vertex0(0x100, -0x80, 0x7000);
    gte_execute(&ctx, k_rtps | k_sf);
    EXPECT_EQ(cfc2(31) & k_flag_div, 0u);
    GTEState s{};
    int64_t q = gte_divide(s, 0x8000, 0x7000);
    EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, (uint32_t)((0x100 * q) >> 16));
    EXPECT_EQ((int16_t)(gte_read_data(&ctx, 14) >> 16), (int16_t)((-0x80 * q) >> 16));
    EXPECT_EQ(cfc2(26), 0xFFFF8000u);
}

TEST_F(Gte, Mac44BitOverflowIsCheckedAfterEveryTerm)
{
    // TR + M11*Vx passes the 44-bit limit and M12*Vy brings the sum back:
    // only a check after each term sees the overflow.
    ctc2(0, 0x7FFF | (0x8001u << 16));  // RT11 = 0x7FFF, RT12 = -0x7FFF
    ctc2(5, 0x7FFFFFFF);
    vertex0(0x7FFF, 0x7FFF, 0);
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_NE(cfc2(31) & k_flag_mac1_pos, 0u);
    EXPECT_NE(cfc2(31) & 0x80000000u, 0u);
}

// The colour stages' adder overflows only where BK or FC comes near the
// 44-bit limit; just inside 2^30 no partial sum can reach it.
TEST_F(Gte, LightingFlagsTheAdderOnlyWhereAColourCanLeaveIt)
{
    constexpr uint32_t k_ncs = 0x1E, k_nccs = 0x1B, k_ncds = 0x13, k_ncdt = 0x16;
    constexpr uint32_t k_flag_mac1_neg = 1u << 27;
    struct {
        uint32_t cmd, bk, fc;
        uint16_t lr1;
        uint32_t flags;  // of MAC1's two
    } cases[] = {
        // IR1 = 0x7FFF meets LR1 on top of BK << 12.
        {k_ncs, 0x7FFFFFFF, 0, 0x7FFF, k_flag_mac1_pos},
        {k_nccs, 0x7FFFFFFF, 0, 0x7FFF, k_flag_mac1_pos},
        {k_ncdt, 0x7FFFFFFF, 0, 0x7FFF, k_flag_mac1_pos},
        {k_ncds, 0x80000000, 0, 0x8001, k_flag_mac1_neg},
        {k_ncds, 0x3FFFFFFF, 0, 0x7FFF, 0},
        {k_ncds, 0xC0000000, 0, 0x8001, 0},
        {k_ncds, 0x40000000, 0, 0x7FFF, 0},
        // IR1 = -0x1000 from BK makes the depth cue's input negative.
        {k_ncds, 0xFFFFF000, 0x7FFFFFFF, 0, k_flag_mac1_pos},
        {k_ncdt, 0xFFFFF000, 0x7FFFFFFF, 0, k_flag_mac1_pos},
        {k_ncds, 0xFFFFF000, 0x3FFFFFFF, 0, 0},
        {k_ncs, 0xFFFFF000, 0x7FFFFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        std::memset(ctx.gte_data, 0, sizeof ctx.gte_data);
        std::memset(ctx.gte_ctrl, 0, sizeof ctx.gte_ctrl);
        ctc2(8, 0x1000);  // L11
        ctc2(16, c.lr1);
        for (unsigned r = 13; r < 16; r++)
            ctc2(r, c.bk);
        for (unsigned r = 21; r < 24; r++)
            ctc2(r, c.fc);
        mtc2(6, 0x00000080);  // RGBC: R = 0x80
        vertex0(0x7FFF, 0, 0);
        gte_execute(&ctx, c.cmd | k_sf);
        EXPECT_EQ(cfc2(31) & (k_flag_mac1_pos | k_flag_mac1_neg), c.flags)
            << std::hex << c.cmd << " BK " << c.bk << " FC " << c.fc;
    }
}

TEST_F(Gte, MvmvaFarColourKeepsOnlyTheFirstColumnsFlags)
{
    ctc2(8, 0x7FFF);  // L11
    ctc2(21, 0x7FFFFFFF);
    vertex0(0x7FFF, 0, 0);
    gte_execute(&ctx, k_mvmva | (1u << 17) | (2u << 13) | k_sf);
    EXPECT_NE(cfc2(31) & k_flag_mac1_pos, 0u);
    EXPECT_EQ(ctx.gte_data[25], 0u);  // MAC1 = L12*VY + L13*VZ
}

TEST_F(Gte, FlagWritesKeepBits12To30AndRecomputeTheSummary)
{
    struct {
        uint32_t written, stored;
    } cases[] = {{0x00000FFFu, 0}, {0x00001000u, 0x00001000u}, {0x00400000u, 0x00400000u},
                 {0x00800000u, 0x80800000u}, {0x80000000u, 0}, {0x00002000u, 0x80002000u},
                 {0x00040000u, 0x80040000u}, {0x00020000u, 0x80020000u}, {0xFFFFFFFFu, 0xFFFFF000u}};
    for (const auto& c : cases) {
        ctc2(31, c.written);
        EXPECT_EQ(cfc2(31), c.stored) << std::hex << c.written;
    }
}

TEST_F(Gte, EveryCommandStartsFromAClearFlag)
{
    ctc2(31, 0x7FFFF000u);
    gte_execute(&ctx, 0x28);  // SQR of zero IR
    EXPECT_EQ(cfc2(31), 0u);
}

TEST_F(Gte, ScreenFifoThroughRegister15)
{
    mtc2(12, 0x11111111u);
    mtc2(13, 0x22222222u);
    mtc2(14, 0x33333333u);
    EXPECT_EQ(gte_read_data(&ctx, 15), 0x33333333u);
    mtc2(15, 0x44444444u);
    EXPECT_EQ(ctx.gte_data[12], 0x22222222u);
    EXPECT_EQ(ctx.gte_data[13], 0x33333333u);
    EXPECT_EQ(ctx.gte_data[14], 0x44444444u);
    EXPECT_EQ(gte_read_data(&ctx, 15), 0x44444444u);
}

TEST_F(Gte, IrgbExpandsIntoIrAndPacksBack)
{
    mtc2(28, 0xFFFF7FFFu);
    for (unsigned r = 9; r <= 11; r++)
        EXPECT_EQ(gte_read_data(&ctx, (uint8_t)r), 0xF80u);
    EXPECT_EQ(gte_read_data(&ctx, 28), 0x7FFFu);
    EXPECT_EQ(gte_read_data(&ctx, 29), 0x7FFFu);
    mtc2(9, 0xFFFF);   // negative IR1 packs as 0
    mtc2(10, 0x1000);  // above 0xF80 packs as 31
    mtc2(11, 0x0100);
    EXPECT_EQ(gte_read_data(&ctx, 29), 0u | (31u << 5) | (2u << 10));
    mtc2(29, 0);  // ORGB is read-only
    EXPECT_EQ(gte_read_data(&ctx, 29), 0u | (31u << 5) | (2u << 10));
}

TEST_F(Gte, LeadingBitCountOfLzcs)
{
    struct {
        uint32_t lzcs, lzcr;
    } cases[] = {{0, 32}, {0xFFFFFFFFu, 32}, {1, 31}, {0x80000000u, 1}, {0x7FFFFFFFu, 1}, {0xFFFF0000u, 16}};
    for (const auto& c : cases) {
        mtc2(30, c.lzcs);
        EXPECT_EQ(gte_read_data(&ctx, 31), c.lzcr) << std::hex << c.lzcs;
        mtc2(31, 5);  // read-only
        EXPECT_EQ(ctx.gte_data[31], c.lzcr);
    }
}

TEST_F(Gte, HalfWordRegistersReadBackExtended)
{
    mtc2(1, 0x12348000u);
    mtc2(7, 0xFFFF8000u);
    mtc2(17, 0xABCDFFFFu);
    ctc2(27, 0x0000FFFEu);
    EXPECT_EQ(gte_read_data(&ctx, 1), 0xFFFF8000u);
    EXPECT_EQ(gte_read_data(&ctx, 7), 0x8000u);
    EXPECT_EQ(gte_read_data(&ctx, 17), 0xFFFFu);
    EXPECT_EQ(cfc2(27), 0xFFFFFFFEu);
    EXPECT_EQ(gte_read_ctrl(&ctx, 27), 0xFFFFFFFEu);
}

TEST_F(Gte, IndicesAbove31ReadZeroAndWriteNothing)
{
    CPUState before = ctx;
    mtc2(32, 0xFFFFFFFFu);
    ctc2(40, 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
    EXPECT_EQ(gte_read_data(&ctx, 32), 0u);
    EXPECT_EQ(gte_read_ctrl(&ctx, 255), 0u);
}

TEST_F(Gte, CanonicalizeAfterRestoreRewritesRawWords)
{
    ctx.gte_data[1] = 0x0001FFFFu;
    ctx.gte_data[7] = 0xFFFF0001u;
    ctx.gte_data[14] = 0x00050006u;
    ctx.gte_data[15] = 0;
    ctx.gte_data[30] = 1;
    ctx.gte_ctrl[26] = 0x00008000u;
    gte_canonicalize_cpu_state(&ctx);
    EXPECT_EQ(ctx.gte_data[1], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_data[7], 1u);
    EXPECT_EQ(ctx.gte_data[15], 0x00050006u);
    EXPECT_EQ(ctx.gte_data[31], 31u);
    EXPECT_EQ(ctx.gte_ctrl[26], 0xFFFF8000u);
}

// Commands keep the control registers unpacked between them: a change made
// by a move, by a raw write (as a restore makes) or by running another
// context must reach the next command, and a raw word is packed back in its
// canonical form.
TEST_F(Gte, CommandsSeeEveryControlChangeAndCanonicalizeRawWords)
{
    identity_camera();
    vertex0(0x10, 0x20, 0x100);
    gte_execute(&ctx, k_mvmva | k_sf);  // RT * V0 + TR
    EXPECT_EQ(ctx.gte_data[25], 0x10u);
    ctc2(5, 0x7);  // TRX by a move
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x17u);
    ctx.gte_ctrl[0] = 0x2000;  // RT11 = 2.0, written raw
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x27u);

    CPUState other = ctx;
    gte_write_ctrl(&other, 5, 0);
    gte_execute(&other, k_mvmva | k_sf);
    EXPECT_EQ(other.gte_data[25], 0x20u);
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x27u) << "the other context's camera is not this one's";

    ctx.gte_ctrl[26] = 0x00008000u;  // H, raw: not sign-extended
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_ctrl[26], 0xFFFF8000u);
}

// The data registers are kept unpacked between commands too, and a command
// writes back only what it computes: a word changed in between, by a move, a
// raw store or another context, reaches the next command, and a raw word
// that is not in canonical form still comes back canonical.
TEST_F(Gte, CommandsSeeEveryDataChangeAndCanonicalizeRawWords)
{
    identity_camera();
    vertex0(0x10, 0x20, 0x100);
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x10u);
    ctx.gte_data[0] = 0x00400030u;  // VX0, VY0 as translated code stores them
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x30u);
    EXPECT_EQ(ctx.gte_data[26], 0x40u);
    mtc2(1, 0x200);  // VZ0 by a move
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[27], 0x200u);

    CPUState other = ctx;
    other.gte_data[0] = 0x00010001u;
    gte_execute(&other, k_mvmva | k_sf);
    EXPECT_EQ(other.gte_data[25], 1u);
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[25], 0x30u) << "the other context's vertex is not this one's";

    // Raw words a command does not compute: VZ0, IR1 (with the IRGB view
    // that follows it), SXYP, LZCR.
    ctx.gte_data[1] = 0x00018000u;
    ctx.gte_data[9] = 0x00012345u;
    ctx.gte_data[15] = 0;
    ctx.gte_data[31] = 0;
    gte_execute(&ctx, 0x06);  // NCLIP computes MAC0 only
    EXPECT_EQ(ctx.gte_data[1], 0xFFFF8000u);
    EXPECT_EQ(ctx.gte_data[9], 0x2345u);
    EXPECT_EQ(ctx.gte_data[15], ctx.gte_data[14]);
    EXPECT_EQ(ctx.gte_data[28], gte_read_data(&ctx, 28));
    EXPECT_EQ(ctx.gte_data[28] & 0x1Fu, 0x1Fu);
    EXPECT_EQ(ctx.gte_data[31], gte_read_data(&ctx, 31));
    gte_execute(&ctx, k_mvmva | k_sf);
    EXPECT_EQ(ctx.gte_data[27], 0xFFFF8000u) << "VZ0 as the command saw it";
}

// RTPS and RTPT write their own words canonical; a raw word a host left in
// one they do not write comes back canonical after them all the same.
TEST_F(Gte, ProjectionsCanonicalizeRawWordsTheyDoNotWrite)
{
    for (uint32_t command : {k_rtps | k_sf, k_rtpt | k_sf, k_rtpt}) {
        identity_camera();
        vertex0(0x10, 0x20, 0x100);
        ctx.gte_data[5] = 0x00018000u;  // VZ2
        ctx.gte_data[7] = 0xFFFF0001u;  // OTZ
        ctx.gte_data[30] = 1;           // LZCS, LZCR left stale
        ctx.gte_ctrl[27] = 0x00008000u;  // DQA
        gte_execute(&ctx, command);
        EXPECT_EQ(ctx.gte_data[5], 0xFFFF8000u) << command;
        EXPECT_EQ(ctx.gte_data[7], 1u) << command;
        EXPECT_EQ(ctx.gte_data[31], 31u) << command;
        EXPECT_EQ(ctx.gte_ctrl[27], 0xFFFF8000u) << command;
        EXPECT_EQ(ctx.gte_data[15], ctx.gte_data[14]) << command;
        EXPECT_EQ(ctx.gte_data[28], gte_read_data(&ctx, 28)) << command;
    }
}

TEST_F(Gte, WorkingRecordMovesFollowTheSameRules)
{
    GTEState s{};
    gte_ctc2(s, 26, 0x8000);
    EXPECT_EQ(s.H, 0x8000);
    EXPECT_EQ(gte_cfc2(s, 26), 0xFFFF8000u);
    gte_mtc2(s, 14, 7);
    gte_mtc2(s, 15, 9);
    EXPECT_EQ(s.SXY1, 7u);
    EXPECT_EQ(gte_mfc2(s, 15), 9u);
}

int s_hook_calls;
int substitute_camera(CPUState* ctx, uint32_t, int)
{
    s_hook_calls++;
    ctx->gte_ctrl[5] = 0x40;  // TRX
    return 1;
}

TEST_F(Gte, SubstitutedCameraLastsOneCommand)
{
    identity_camera();
    ctc2(26, 0x100);
    uint32_t camera[8];
    std::memcpy(camera, ctx.gte_ctrl, sizeof camera);
    s_hook_calls = 0;
    g_psx_projection_command = substitute_camera;
    vertex0(0, 0, 0x100);
    gte_execute(&ctx, k_rtpt | k_sf);
    EXPECT_EQ(s_hook_calls, 1);
    EXPECT_EQ(std::memcmp(camera, ctx.gte_ctrl, sizeof camera), 0);
    EXPECT_EQ(ctx.gte_data[9], 0x40u);  // IR1 of the last vertex saw TRX
    gte_execute(&ctx, k_mvmva);
    EXPECT_EQ(s_hook_calls, 1);  // only projections consult it
}

TEST_F(Gte, CommandsChargeTheirLatencyUnlessRunForTheHost)
{
    gte_execute(&ctx, k_rtps);
    EXPECT_EQ(ctx.gte_ready, psx_cycle_count + 14);
    gte_execute(&ctx, 0x16);  // NCDT waits for RTPS first
    EXPECT_EQ(charged(), 14u);
    EXPECT_EQ(ctx.gte_ready, psx_cycle_count + 43);
    uint64_t ready = ctx.gte_ready;
    psx_hle_gte_execute(&ctx, k_rtpt);
    EXPECT_EQ(ctx.gte_ready, ready);
    EXPECT_EQ(charged(), 0u);
}

TEST_F(Gte, UnknownFunctionCodesChangeNothing)
{
    for (unsigned r = 0; r < 32; r++) {
        mtc2(r, 0x01010101u * (r + 1));
        ctc2(r, 0x02020202u * (r + 1));
    }
    uint32_t data[32], ctrl[32];
    std::memcpy(data, ctx.gte_data, sizeof data);
    std::memcpy(ctrl, ctx.gte_ctrl, sizeof ctrl);
    const uint64_t ready = ctx.gte_ready;
    for (uint32_t f : {0x00u, 0x02u, 0x1Au, 0x1Fu, 0x3Cu}) {
        gte_execute(&ctx, f);
        EXPECT_EQ(std::memcmp(data, ctx.gte_data, sizeof data), 0) << f;
        EXPECT_EQ(std::memcmp(ctrl, ctx.gte_ctrl, sizeof ctrl), 0) << f;
        EXPECT_EQ(ctx.gte_ready, ready) << f;
    }
    EXPECT_EQ(charged(), 0u);
}

}  // namespace
