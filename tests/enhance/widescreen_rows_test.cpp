// The culling sites with rows of their own: view cones with their guard
// band, hysteresis and queue guard, cull angles, forced and scaled
// comparisons, masked rejects and NCLIP rows, each against the game's own
// result at 4:3.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

// Each test drives the widescreen entry points directly, with hand-encoded MIPS words and a site
// address instead of a running game. A row is registered for an address and the word expected
// there, the site is then asked for its result, and the aspect is switched in mid-test to see the
// same row fall back to the plain comparison at 4:3. Rows, aspect and guard width are process-wide
// state, so the fixture sets up the display and aspect before a test and takes them down after it.
// In the cone site and comparison tests 1 is the comparison's true result and 0 its false one.
constexpr uint32_t k_forward = 0x80020000u, k_object = 0x80030000u, k_queue = 0x80040000u;
constexpr uint32_t k_site = 0x80012340u;
constexpr uint32_t k_slt = 0x0085102Au;    // slt v0, a0, a1
constexpr uint32_t k_bne = 0x14800004u;    // bne a0, zero, +4
constexpr uint32_t k_addiu = 0x24080200u;  // addiu t0, zero, 512

// Writes into emulated RAM at the address's offset within 2 MiB, so the segment bits of a
// 0x8002xxxx address drop out.
void put_half(uint32_t addr, uint16_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFFu), &v, 2); }

// A count of 0 with null arrays empties a table. The tables outlive a test, so a table added to
// these tests needs its own line here, or its rows stay active in the next test.
void clear_rows()
{
    gpu_ws_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
    gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
    gpu_ws_set_cull_scale_sites(nullptr, nullptr, nullptr, nullptr, 0);
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
    psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);
}

class WidescreenRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_init();
        // The margin M depends on this width: 320 * (16/9) / (4/3) is about 426, and half of the
        // extra 106 is 53 a side.
        gpu_write_gp1(0x08000001u);  // 320 pixels wide
        gpu_ws_set_full_2d(1);
        wide();
    }
    void TearDown() override
    {
        clear_rows();
        gpu_ws_set_cull_guard_pixels(0);
        gpu_ws_set_full_2d(0);
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
    }
    // 16:9 squeezed into 320 pixels: M = 53. At 4:3, M = 0.
    static void wide() { gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED); }
    // Stays in scaled mode and leaves the rows registered, so a test can compare the same row
    // widened and at 4:3.
    static void narrow() { gpu_ws_configure(4, 3, 0, 0, WS_MODE_SCALED); }
};

TEST_F(WidescreenRows, ConeContainmentWidensTheHalfWidthByTheMargin)
{
    // Straight ahead at depth 1000, forward along z.
    for (int32_t c : {1, 512, 724, 1023}) {
        // The order is x, z, y for the position and for the forward vector, then cosine and
        // margin. Straight ahead is inside for cosines from 1 to 1023, and straight behind is
        // outside even for the widest cone.
        EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 0, 0, 4096, 0, c, 0), 1) << c;
        EXPECT_EQ(psx_ws_aspect_cone_contains(0, -1000, 0, 0, 4096, 0, c, 0), 0) << c;
    }
    // Cosine 724 (45 degrees): the half-width at depth 1000 is about 1000;
    // 1.2 times it lies inside only the cone widened by 213/160.
    EXPECT_EQ(psx_ws_aspect_cone_contains(1200, 1000, 0, 0, 4096, 0, 724, 0), 0);
    EXPECT_EQ(psx_ws_aspect_cone_contains(1200, 1000, 0, 0, 4096, 0, 724, 53), 1);
    EXPECT_EQ(psx_ws_aspect_cone_contains(-1200, 1000, 0, 0, 4096, 0, 724, 53), 1);
    // The vertical extent is not widened.
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 1200, 0, 4096, 0, 724, 53), 0);
    struct Bad {
        const char* what;
        int32_t fx, fz, cosine, margin;
    } bad[] = {{"cosine 0", 0, 4096, 0, 53}, {"cosine 1024", 0, 4096, 1024, 53},
               {"negative margin", 0, 4096, 724, -1}, {"no horizontal forward", 0, 0, 724, 53}};
    // The point is the straight-ahead one accepted above, so a 0 here can only come from the bad
    // argument.
    for (const Bad& b : bad)
        EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 0, b.fx, b.fz, 0, b.cosine, b.margin), 0) << b.what;
}

TEST_F(WidescreenRows, ConeSitesKeepGuardBandObjectsWhileTheQueuesHaveRoom)
{
    // Guard 20 (M = 53 + 20): visible within M - 20, guarded within M, kept
    // ones held within M + 20. At cosine 724 and depth 1000 those
    // half-widths are about 1331, 1456 and 1581.
    gpu_ws_set_cull_guard_pixels(20);
    put_half(k_forward, 0);
    put_half(k_forward + 2, 4096);
    put_half(k_forward + 4, 0);
    // Type 2 selects bit 2 of a queue's mask, which ties this object to the first queue; the 4
    // passed after k_forward below is this byte's offset in the object.
    g_psx_ram[(k_object + 4) & 0x1FFFFFu] = 2;  // the object's type
    put_half(k_queue, 0);
    // Capacity 10 less the reserve of 2 passed below gives a limit of 8: guard band objects are
    // turned away once the queue holds 8.
    const uint32_t addr = k_site, word = k_slt, counts[3] = {k_queue, 0, 0}, caps[3] = {10, 0, 0},
                   masks[3] = {1u << 2, 0, 0};
    const int32_t cosine = 724, obj = 4, x = 5, z = 6, y = 7;
    ASSERT_EQ(gpu_ws_set_aspect_cone(&addr, &word, &cosine, &obj, &x, &z, &y, nullptr, 1, k_forward, 4, 20, 2, counts,
                                     caps, masks),
              1);
    EXPECT_EQ(g_ws_interp_hooks, 1);

    // Here 1 culls and 0 keeps, the reverse of the containment test. The 0xA0000000 bits show that
    // a site is found through another segment's alias of its address.
    const auto at = [](int32_t vanilla, int32_t px) {
        return psx_ws_aspect_cone_result(k_site | 0xA0000000u, vanilla, k_object, px, 1000, 0);
    };
    struct Step {
        // The order matters, since each answer sets whether the object counts as kept for the
        // next. The first step keeps it, so 1500 passes under 1581; 1650 then drops it, so the
        // same 1500 fails against 1456. At 1400 it lies between 1331 and 1456, where the queue
        // decides even for an object kept before: 7 passes, 8 does not. At 1200 it is visible and
        // the queue is not consulted.
        const char* what;
        int32_t vanilla, x, queue, want;
    } steps[] = {
        {"the game keeps it: never asked", 0, 99999, 0, 0},
        {"kept before, within the hysteresis", 1, 1500, 0, 0},
        {"outside everything", 1, 1650, 0, 1},
        {"not kept: the hysteresis does not hold", 1, 1500, 0, 1},
        {"guard band", 1, 1400, 0, 0},
        {"guard band, queue at capacity less reserve", 1, 1400, 8, 1},
        {"visible, full queue", 1, 1200, 10, 0},
        {"guard band, queue below the limit", 1, 1400, 7, 0},
    };
    for (const Step& s : steps) {
        put_half(k_queue, static_cast<uint16_t>(s.queue));
        EXPECT_EQ(at(s.vanilla, s.x), s.want) << s.what;
    }
    WsAspectConeSiteDebug d{};
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(k_site, &d), 1);
    EXPECT_EQ(d.address, (k_site & 0x1FFFFFFFu) | 0x80000000u);
    // The outcomes are exclusive and add up to the eight steps: 1 + 1 + 2 + 2 + 1 + 1.
    EXPECT_EQ(d.n.calls, 8u);
    EXPECT_EQ(d.n.vanilla_keep, 1u);
    EXPECT_EQ(d.n.hysteresis_keep, 1u);
    EXPECT_EQ(d.n.outside_reject, 2u);
    EXPECT_EQ(d.n.guard_keep, 2u);
    EXPECT_EQ(d.n.queue_reject, 1u);
    EXPECT_EQ(d.n.visible_keep, 1u);
    uint32_t qmax[3];
    gpu_ws_get_aspect_cone_debug(nullptr, qmax);
    EXPECT_EQ(qmax[0], 10u);

    // Falling back to 4:3 gives the game's result and forgets who was kept:
    // the next widened phase starts without hysteresis.
    put_half(k_queue, 0);
    // Leaves the object kept, so without the reset at 4:3 the 1500 below would still pass under
    // 1581.
    EXPECT_EQ(at(1, 1400), 0);
    narrow();
    EXPECT_EQ(at(1, 1400), 1);
    EXPECT_EQ(at(0, 99999), 0);
    wide();
    EXPECT_EQ(at(1, 1500), 1);
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(k_site, &d), 1);
    EXPECT_EQ(d.n.identity_43, 2u);

    // Through the interpreter's entry: registers by number, positions as
    // their low halves sign-extended; another word is not this site.
    CPUState ctx{};
    ctx.gpr[4] = k_object;
    ctx.gpr[5] = 0x12340000u | 1400u;
    ctx.gpr[6] = 1000;
    int32_t out = -1;
    ASSERT_EQ(psx_ws_aspect_cone_site(&ctx, k_site, k_slt, 1, &out), 1);
    EXPECT_EQ(out, 0);
    // The low half is 0xF98E, which sign-extends to -1650, past the hysteresis limit of 1581 on
    // the left. Read unsigned it would be 63886.
    ctx.gpr[5] = 0xFFFFu & static_cast<uint32_t>(-1650);
    ASSERT_EQ(psx_ws_aspect_cone_site(&ctx, k_site, 0, 1, &out), 1) << "word 0 matches any";
    EXPECT_EQ(out, 1);
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, k_site, k_slt + 1, 1, &out), 0);
    EXPECT_EQ(psx_ws_aspect_cone_site(&ctx, k_site + 4, k_slt, 1, &out), 0);
    // The object is dead centre, yet without a row the game's 1 is returned unchanged.
    EXPECT_EQ(psx_ws_aspect_cone_result(k_site + 4, 1, k_object, 0, 1000, 0), 1);
}

TEST_F(WidescreenRows, AnglesWidenByTheTangentAndClamp)
{
    // 4096 units make a full turn, so 512 is 45 degrees: tan 45 * 213/160 = 1.331, whose
    // arctangent is 53.1 degrees, or 604. Angles outside the range, negative ones included, become
    // 1023 when widened, but margin 0 returns even 2000 untouched.
    struct Case {
        int32_t angle, margin, want;
    } cases[] = {
        {512, 53, 604}, {256, 53, 329}, {0, 53, 0},     {2000, 53, 1023}, {-5, 53, 1023},
        {1, 53, 1},     {1023, 53, 1023}, {512, 0, 512}, {2000, 0, 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_ws_widen_angle_q12(c.angle, c.margin), c.want) << c.angle << " at " << c.margin;

    const uint32_t addr = k_site, word = k_addiu;
    ASSERT_EQ(gpu_ws_set_angle_sites(&addr, &word, 1), 1);
    int32_t out = 0;
    // No angle is passed in: it comes from the instruction's immediate, 0x200 = 512.
    ASSERT_EQ(psx_ws_angle_site(k_site, k_addiu, &out), 1);
    EXPECT_EQ(out, 604);
    EXPECT_EQ(psx_ws_angle_site(k_site, k_addiu + 1, &out), 0) << "the code changed";
    narrow();
    ASSERT_EQ(psx_ws_angle_site(k_site, k_addiu, &out), 1);
    EXPECT_EQ(out, 512);
    WsAngleDebug d{};
    gpu_ws_get_angle_debug(&d);
    EXPECT_GE(d.calls, 2u);
    EXPECT_GE(d.identity_43, 1u);
    EXPECT_EQ(d.max_vanilla, 512u);
    EXPECT_EQ(d.max_widened, 604u);
}

TEST_F(WidescreenRows, MaskedRejectsAcceptOutcodesOutsideTheMaskWhileWidened)
{
    // 0x0C & 0x03 is 0, so the primitive is accepted; 0x0D leaves bit 0 and is rejected. At 4:3
    // any nonzero outcode rejects.
    EXPECT_EQ(psx_ws_masked_reject(0x0C, 0x03), 0);
    EXPECT_EQ(psx_ws_masked_reject(0x0D, 0x03), 1);
    narrow();
    EXPECT_EQ(psx_ws_masked_reject(0x0C, 0x03), 1);
    EXPECT_EQ(psx_ws_masked_reject(0, 0x03), 0);
    wide();

    // A row replaces the decision passed in, branch keep included; without
    // a row (or with other code there) the decision stands.
    const uint32_t addr = k_site, word = k_bne, mask = 0x03;
    gpu_ws_set_masked_reject_sites(&addr, &word, &mask, 1);
    EXPECT_EQ(psx_ws_masked_reject_site(k_site, k_bne, 0x0C, 1), 0);
    EXPECT_EQ(psx_ws_masked_reject_site(k_site | 0xA0000000u, k_bne, 0x01, 0), 1);
    EXPECT_EQ(psx_ws_masked_reject_site(k_site, k_bne + 1, 0x0C, 1), 1);
    EXPECT_EQ(psx_ws_masked_reject_site(k_site + 4, k_bne, 0x0C, 0), 0);
    narrow();
    // The row still replaces the decision at 4:3, with the unmasked test: 0x0C is nonzero, so the
    // 0 passed in becomes 1.
    EXPECT_EQ(psx_ws_masked_reject_site(k_site, k_bne, 0x0C, 0), 1);
}

TEST_F(WidescreenRows, MoreMaskedRejectRowsThanTheTableHoldsStopTheProgram)
{
    // One more than the 256 rows that fit. EXPECT_DEATH runs the call in a child process, so this
    // process's table is unaffected.
    std::vector<uint32_t> v(257, k_bne);
    EXPECT_DEATH(gpu_ws_set_masked_reject_sites(v.data(), v.data(), v.data(), 257),
                 "kestravin: invalid masked reject site count 257");
}

TEST_F(WidescreenRows, KeepAndScaleRowsReplaceTheComparisonWhileWidened)
{
    const uint32_t addrs[2] = {k_site, k_site + 8}, words[2] = {k_slt, 0x0085102Bu};  // slt, sltu
    const int32_t forced[2] = {5, 0};
    ASSERT_EQ(gpu_ws_set_cull_keep_sites(addrs, words, forced, 2), 2);
    int32_t out = -1;
    ASSERT_EQ(psx_ws_cull_keep_site(k_site, k_slt, 0, &out), 1);
    EXPECT_EQ(out, 1) << "stored as 0 or 1";
    ASSERT_EQ(psx_ws_cull_keep_site(k_site + 8, 0x0085102Bu, 1, &out), 1);
    EXPECT_EQ(out, 0);
    // The word belongs to the other row; address and word must match in the same one.
    EXPECT_EQ(psx_ws_cull_keep_site(k_site, 0x0085102Bu, 0, &out), 0);

    // Half extent 160 at M = 53: 160 becomes 213.
    EXPECT_EQ(psx_ws_cull_scale(160, 160), 213);
    EXPECT_EQ(psx_ws_cull_scale(-160, 160), -213);
    // A half extent of 0 has no ratio to scale by, so the value comes back as it is.
    EXPECT_EQ(psx_ws_cull_scale(160, 0), 160);
    // With half extent 1 the factor is 54, so the extremes must saturate rather than wrap and
    // change sign.
    EXPECT_EQ(psx_ws_cull_scale(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(psx_ws_cull_scale(INT32_MIN, 1), INT32_MIN);
    // Operand 1 scales rt and 0 scales rs, so the slt row widens its limit and the sltu row its
    // left-hand value.
    const int32_t operand[2] = {1, 0}, half[2] = {160, 160};
    ASSERT_EQ(gpu_ws_set_cull_scale_sites(addrs, words, operand, half, 2), 2);
    ASSERT_EQ(psx_ws_cull_scale_site(k_site, k_slt, 200, 160, &out), 1);
    EXPECT_EQ(out, 1) << "200 < 213";
    // SLTU scaling rs: -1 scaled stays -1, unsigned above everything.
    ASSERT_EQ(psx_ws_cull_scale_site(k_site + 8, 0x0085102Bu, -1, 160, &out), 1);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(psx_ws_cull_scale_site(k_site + 8, 0x0085102Bu, 160, 200, &out), 1);
    EXPECT_EQ(out, 0) << "213 < 200 is false";

    narrow();
    // The site still reports itself handled at 4:3, but the result is the game's own comparison,
    // not the forced value.
    ASSERT_EQ(psx_ws_cull_keep_site(k_site, k_slt, 0, &out), 1);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(psx_ws_cull_scale_site(k_site, k_slt, 200, 160, &out), 1);
    EXPECT_EQ(out, 0);
}

TEST_F(WidescreenRows, NclipRowsTakeOnlyBranchesOnASignAndLeaveDecisionsWithoutOne)
{
    const uint32_t addrs[4] = {k_site, k_site + 4, k_site + 8, k_site + 12};
    const uint32_t words[4] = {0x04800004u, 0x04810004u, 0x18800004u, 0x1C800004u};  // bltz, bgez, blez, bgtz
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(addrs, words, 4), 4);
    const uint32_t beq = 0x10800004u, bltzal = 0x04900004u;
    // beq tests equality and has no sign to correct; bltzal tests a sign but also writes the
    // return address. Either one refuses the whole call.
    const uint32_t bad_words[2][1] = {{beq}, {bltzal}};
    for (const auto& w : bad_words)
        EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(addrs, w, 1), -1);
    std::vector<uint32_t> many(257, k_site);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(many.data(), many.data(), 257), -1);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_previous_site(k_site + 8, words[2]), 1) << "the refusals kept the rows";
    EXPECT_EQ(psx_mod_set_native_wide_nclip_previous_site(k_site + 8, words[3]), 0);
    // Precise NCLIP is not configured: every decision stands.
    for (int taken : {0, 1})
        EXPECT_EQ(psx_ws_nclip_branch(k_site, words[0], -5, taken), taken);
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), 0u);
}

}  // namespace
