// Guest code's RTPS, RTPT and NCLIP under each projection setting, run
// interpreted and translated by gcc and tcc (the program gte_cases loads
// every register through its own moves, runs the commands and reads every
// register back). What the guest sees is checked against the host's GTE
// with every setting neutral, the console's arithmetic that the 575
// hardware cases pin down, fed the inputs each setting amounts to (the
// scaled H, the turned camera) or corrected by the setting's own rule (the
// compressed or overridden screen position). Precise positions come from
// the test's precision double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_memory.h"
#include "tests/harness/guest_harness.h"
#include "tests/runtime/core/precision_double.h"

using guest::Machine;
using precisiondouble::state;

namespace {

constexpr const char* k_variants[] = {guest::k_interp, "gcc", "tcc"};

// The program's sequences and its tables (gte_cases.c).
enum Seq : uint32_t { rtps = 1, rtpt = 2, nclip = 3, rtpt_nclip = 4, rtps_at_site = 5 };
constexpr uint32_t k_cases_at = 0x80180000u, k_results_at = 0x80188000u;
constexpr uint32_t k_rtps = 0x0180001u, k_rtpt = 0x0280030u, k_nclip = 0x1400006u;

struct Case {
    uint32_t seq;
    uint32_t ctrl[32];
    uint32_t data[15];
};
struct Regs {
    uint32_t data[32];
    uint32_t ctrl[32];
};

uint32_t pack(int32_t lo, int32_t hi)
{
    return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16);
}
int16_t sx_of(uint32_t sxy) { return (int16_t)sxy; }
int16_t sy_of(uint32_t sxy) { return (int16_t)(sxy >> 16); }

// The identity camera without translation, the screen's centre at
// (160, 120), H as given and a depth cue of DQA 1, DQB 0: MAC0 is the last
// vertex's division.
Case camera(uint32_t seq, uint32_t h)
{
    Case c{};
    c.seq = seq;
    c.ctrl[0] = c.ctrl[2] = c.ctrl[4] = 0x1000;
    c.ctrl[24] = 160u << 16;
    c.ctrl[25] = 120u << 16;
    c.ctrl[26] = h;
    c.ctrl[27] = 1;
    return c;
}
void vertex(Case& c, int i, int16_t x, int16_t y, int16_t z)
{
    c.data[2 * i] = pack(x, y);
    c.data[2 * i + 1] = (uint32_t)(int32_t)z;
}
void screen(Case& c, uint32_t s0, uint32_t s1, uint32_t s2)
{
    c.data[12] = s0;
    c.data[13] = s1;
    c.data[14] = s2;
}

// The cases through the guest program: the registers each left.
std::vector<Regs> run_guest(const std::vector<Case>& cases, const char* variant)
{
    Machine m("gte_cases", variant);
    std::memcpy(g_psx_ram + (k_cases_at & g_psx_ram_mask), cases.data(), cases.size() * sizeof(Case));
    const uint32_t n = (uint32_t)cases.size();
    std::memcpy(g_psx_ram + ((0x801F0000u + 4) & g_psx_ram_mask), &n, 4);
    EXPECT_TRUE(m.run()) << variant << ": " << m.error();
    EXPECT_EQ(m.out(0), n) << variant;
    std::vector<Regs> out(cases.size());
    std::memcpy(out.data(), g_psx_ram + (k_results_at & g_psx_ram_mask), out.size() * sizeof(Regs));
    return out;
}

// The same moves and commands on the host's GTE, every setting neutral.
std::vector<Regs> run_console(const std::vector<Case>& cases)
{
    CPUState ctx{};
    ctx.inflight_target = PSX_LOAD_NONE;
    std::vector<Regs> out;
    for (const Case& c : cases) {
        for (uint8_t r = 0; r < 32; r++)
            gte_write_ctrl(&ctx, r, c.ctrl[r]);
        for (uint8_t r = 0; r < 15; r++) {
            if (r == 0 || r == 2 || r == 4 || r == 6)
                ctx.gte_data[r] = c.data[r];
            else
                gte_write_data(&ctx, r, c.data[r]);
        }
        const uint32_t seq = c.seq;
        if (seq == rtps || seq == rtps_at_site)
            gte_execute(&ctx, k_rtps);
        if (seq == rtpt || seq == rtpt_nclip)
            gte_execute(&ctx, k_rtpt);
        if (seq == nclip || seq == rtpt_nclip)
            gte_execute(&ctx, k_nclip);
        Regs r;
        for (uint8_t i = 0; i < 32; i++) {
            r.data[i] = gte_read_data(&ctx, i);
            r.ctrl[i] = ctx.gte_ctrl[i];
        }
        out.push_back(r);
    }
    return out;
}

// What the guest reads of data registers and FLAG; the control registers
// are its own inputs.
void expect_seen(const Regs& got, const Regs& want, const std::string& what)
{
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(got.data[i], want.data[i]) << what << ": data register " << i;
    EXPECT_EQ(got.ctrl[31], want.ctrl[31]) << what << ": FLAG";
}

// Screen words replaced as the FIFO holds them after RTPT (or RTPS: slot 2).
void set_screen(Regs& r, int slot, uint32_t sxy)
{
    r.data[12 + slot] = sxy;
    if (slot == 2)
        r.data[15] = sxy;
}

uint32_t division(uint32_t h, uint32_t sz3)
{
    Kestravin::GTE::GTEState s{};
    return Kestravin::GTE::gte_divide(s, h, sz3);
}

class GuestGte : public ::testing::Test {
protected:
    void SetUp() override { precisiondouble::reset(); }
    void TearDown() override { precisiondouble::reset(); }
};

TEST_F(GuestGte, TheFieldOfViewScalesHAsTheProjectionDividesIt)
{
    // H 512 at 1000/1500 divides as 341, H 1 as 1, H 0 as 0.
    const struct {
        uint32_t h, scaled;
        int16_t z;
    } hs[] = {{512, 341, 341}, {1, 1, 1}, {0, 0, 300}, {0x8000, 0x5555, 0x4000}};
    std::vector<Case> cases, console;
    for (const auto& h : hs) {
        Case c = camera(rtps, h.h);
        vertex(c, 0, 100, 50, h.z);
        cases.push_back(c);
        c.ctrl[26] = h.scaled;
        console.push_back(c);
    }
    Case t = camera(rtpt, 512);
    vertex(t, 0, -30, 20, 200);
    vertex(t, 1, 40, -10, 341);
    vertex(t, 2, 5, 5, 1000);
    cases.push_back(t);
    t.ctrl[26] = 341;
    console.push_back(t);
    const std::vector<Regs> want = run_console(console);
    EXPECT_EQ(want[0].data[14], pack(260, 170)) << "341 / 341 divides to 1.0";
    for (const char* v : k_variants) {
        gte_set_fov_scale(1000, 1500);
        const std::vector<Regs> got = run_guest(cases, v);
        for (size_t i = 0; i < cases.size(); i++)
            expect_seen(got[i], want[i], std::string(v) + " case " + std::to_string(i));
        EXPECT_EQ(got[0].ctrl[26], 512u) << "H itself stays";
    }
}

TEST_F(GuestGte, SixteenByNineCompressesScreenXTruncatingTowardZero)
{
    // H 1 over depth 9362 divides to 7: IR1 -143 makes IR1 * q -1001, which
    // 3:4 makes -750 (a floor would give -751); OFX 750 then lands on 0.
    ASSERT_EQ(division(1, 9362), 7u);
    Case a = camera(rtps, 1);
    a.ctrl[24] = 750;
    a.ctrl[25] = 0;
    vertex(a, 0, -143, 10, 9362);
    Case t = camera(rtpt, 300);
    vertex(t, 0, -101, 7, 300);
    vertex(t, 1, 77, -33, 257);
    vertex(t, 2, -3, 90, 411);
    const std::vector<Case> cases = {a, t};
    std::vector<Regs> want = run_console(cases);
    set_screen(want[0], 2, pack(0, 0));
    for (int i = 0; i < 3; i++) {
        const int16_t x = sx_of(t.data[2 * i]), z = (int16_t)t.data[2 * i + 1];
        const int64_t p = (int64_t)x * division(300, (uint32_t)z);
        const int64_t sx = ((int64_t)t.ctrl[24] + p * 3 / 4) >> 16;  // C++ division truncates
        set_screen(want[1], i, pack((int32_t)sx, sy_of(want[1].data[12 + i])));
    }
    for (const char* v : k_variants) {
        state().wide = true;
        gte_set_display_aspect(16, 9);
        gte_geometry_correction_set(1);
        const std::vector<Regs> got = run_guest(cases, v);
        expect_seen(got[0], want[0], std::string(v) + " RTPS");
        expect_seen(got[1], want[1], std::string(v) + " RTPT");
        int32_t x = -1;
        EXPECT_EQ(gte_geometry_correction_lookup(pack(0, 0), &x, nullptr), 1) << v;
        EXPECT_EQ(x, 0) << v << ": the compressed numerator is kept exactly";
        gte_geometry_correction_set(0);
    }
}

TEST_F(GuestGte, PastTheFarThresholdTheDomeRuleExpandsCallSitesAndSuppressedViews)
{
    // Depth = H: each vertex divides to 1.0, P = IR1 in 16.16.
    const auto at = [](uint32_t seq, int16_t x, int16_t z) {
        Case c = camera(seq, (uint32_t)z);
        vertex(c, 0, x, 0, z);
        return c;
    };
    const std::vector<Case> cases = {
        at(rtps_at_site, 60, 1000),  // a dome site, far: 60 * 48 / 36 = 80
        at(rtps_at_site, 60, 800),   // a dome site, near: as it is, not compressed
        at(rtps, 60, 1000),          // elsewhere: compressed, 60 * 3 / 4 = 45
    };
    ASSERT_EQ(division(1000, 1000), 0x10000u);
    ASSERT_EQ(division(800, 800), 0x10000u);
    std::vector<Regs> want = run_console(cases);
    set_screen(want[0], 2, pack(240, 120));
    set_screen(want[2], 2, pack(205, 120));
    const uint32_t site = guest::elf_symbol(guest::program_dir() + "/gte_cases.elf", "gte_dome_call_site");
    ASSERT_NE(site, 0u);
    for (const char* v : k_variants) {
        precisiondouble::reset();
        state().wide = true;
        gte_set_display_aspect(16, 9);
        gte_ws_set_dome_expand(1, 16, 9);
        gte_ws_configure_dome_sites(&site, 1);
        gte_dome_probe(1, 900);
        const std::vector<Regs> got = run_guest(cases, v);
        for (size_t i = 0; i < cases.size(); i++)
            expect_seen(got[i], want[i], std::string(v) + " case " + std::to_string(i));
        int32_t lo, hi;
        uint32_t n, far;
        gte_ws_get_sz_stats(&lo, &hi, &n, &far);
        EXPECT_EQ(n, 2u) << v << ": the site's projections";
        EXPECT_EQ(far, 1u) << v;
        EXPECT_EQ(lo, 800) << v;
        EXPECT_EQ(hi, 1000) << v;
        uint32_t ra[48], count[48];
        int32_t deepest[48];
        ASSERT_EQ(gte_dome_probe_dump(ra, count, deepest, 48), 2) << v << ": filed by return address";
        EXPECT_EQ(ra[0], (site + 8) & 0x1FFFFFFFu) << v;
        EXPECT_EQ(count[0], 1u) << v;
        EXPECT_EQ(deepest[0], 1000) << v;
        EXPECT_NE(ra[1], ra[0]) << v;
    }

    // Suppressed: near vertices compressed, far ones take the dome rule.
    Case t = camera(rtpt, 900);
    vertex(t, 0, 40, 0, 800);
    vertex(t, 1, 40, 0, 900);
    vertex(t, 2, -40, 0, 1200);
    std::vector<Regs> suppressed = run_console({t});
    const int64_t q[3] = {division(900, 800), division(900, 900), division(900, 1200)};
    const int64_t p[3] = {40 * q[0] * 3 / 4, 40 * q[1] * 48 / 36, -40 * q[2] * 48 / 36};
    for (int i = 0; i < 3; i++)
        set_screen(suppressed[0], i, pack((int32_t)(((160 << 16) + p[i]) >> 16), 120));
    for (const char* v : k_variants) {
        precisiondouble::reset();
        state().wide = true;
        gte_set_display_aspect(16, 9);
        gte_ws_set_dome_expand(1, 16, 9);
        gte_ws_set_suppress(1);
        expect_seen(run_guest({t}, v)[0], suppressed[0], std::string(v) + " suppressed");
        uint32_t n, far;
        gte_ws_get_sz_stats(nullptr, nullptr, &n, &far);
        EXPECT_EQ(n, 3u) << v;
        EXPECT_EQ(far, 2u) << v;
    }
}

// A camera that is not the identity, and a translation.
Case turned_scene()
{
    Case c = camera(rtpt, 300);
    c.ctrl[0] = pack(0xE00, -0x300);
    c.ctrl[1] = pack(0x200, 0x300);
    c.ctrl[2] = pack(0xF00, 0x100);
    c.ctrl[3] = pack(-0x200, 0x80);
    c.ctrl[4] = 0xF80;
    c.ctrl[5] = 10;
    c.ctrl[6] = (uint32_t)-20;
    c.ctrl[7] = 600;
    vertex(c, 0, 120, -40, 60);
    vertex(c, 1, -90, 30, -100);
    vertex(c, 2, 15, 110, 200);
    return c;
}

TEST_F(GuestGte, ARotatingPoseTurnsTheCameraAndItsViewMovesIt)
{
    // A quarter turn about z: x' = -y, y' = x; each turned sum is exact, so
    // the console's camera with its rows turned and the view added to its
    // translation sees the same.
    GteRenderPose pose{};
    pose.size = sizeof pose;
    pose.rotation[1] = -4096;
    pose.rotation[3] = 4096;
    pose.rotation[8] = 4096;
    pose.view_offset[0] = 5;
    pose.view_offset[1] = -7;
    pose.view_offset[2] = 100;
    const Case c = turned_scene();
    Case turned = c;
    int16_t rt[10], out[10];  // RT11 RT12 RT13 RT21 ... RT33, as control words 0-4 hold them
    std::memcpy(rt, c.ctrl, sizeof rt);
    std::memcpy(out, rt, sizeof out);
    for (int k = 0; k < 3; k++) {
        out[k] = (int16_t)-rt[3 + k];
        out[3 + k] = rt[k];
    }
    std::memcpy(turned.ctrl, out, sizeof out);
    turned.ctrl[5] = (uint32_t)(-(int32_t)c.ctrl[6] + 5);
    turned.ctrl[6] = c.ctrl[5] - 7;
    turned.ctrl[7] = c.ctrl[7] + 100;
    const Regs want_turned = run_console({turned})[0];

    // The identity rotation with a view offset only moves the camera.
    GteRenderPose moved = pose;
    std::memset(moved.rotation, 0, sizeof moved.rotation);
    moved.rotation[0] = moved.rotation[4] = moved.rotation[8] = 4096;
    Case shifted = c;
    shifted.ctrl[5] += 5;
    shifted.ctrl[6] -= 7;
    shifted.ctrl[7] += 100;
    const Regs want_moved = run_console({shifted})[0];
    for (const char* v : k_variants) {
        gte_render_pose_set(&pose);
        const Regs got = run_guest({c}, v)[0];
        expect_seen(got, want_turned, std::string(v) + " turned");
        for (int r = 0; r < 8; r++)
            EXPECT_EQ(got.ctrl[r], c.ctrl[r]) << v << ": the guest's camera stays, control " << r;
        gte_render_pose_set(&moved);
        expect_seen(run_guest({c}, v)[0], want_moved, std::string(v) + " moved");
        gte_render_pose_set(nullptr);
        gte_render_view_set(5, -7, 100);
        expect_seen(run_guest({c}, v)[0], want_moved, std::string(v) + " render view");
        gte_render_view_set(0, 0, 0);
    }
}

TEST_F(GuestGte, TheProjectionOverrideFallsBackWhereSz3IsZero)
{
    Case c = camera(rtpt, 256);
    vertex(c, 0, 10, 10, -50);  // behind the camera: SZ3 0
    vertex(c, 1, 20, -30, 256);
    vertex(c, 2, -40, 16, 512);
    const Regs console = run_console({c})[0];
    GteRenderPose pose{};
    pose.size = sizeof pose;
    pose.rotation[0] = pose.rotation[4] = pose.rotation[8] = 4096;
    pose.project_override = 1;
    pose.project_scale_x = 256 << 16;
    pose.project_scale_y = 128 << 16;
    pose.project_offset_x = 5 << 16;
    pose.project_offset_y = -3 << 16;
    const struct {
        int32_t divisor;
        uint32_t v1, v2;  // (OFX + 5 + IR1 * 256 / SZ3 [* 256 / divisor], OFY - 3 + IR2 * 128 / SZ3 [...])
    } cases[] = {
        {0, pack(185, 102), pack(145, 121)},
        {512, pack(175, 109), pack(155, 119)},  // the quotients * H' / 512: halved
    };
    for (const auto& k : cases) {
        Regs want = console;
        set_screen(want, 1, k.v1);
        set_screen(want, 2, k.v2);
        for (const char* v : k_variants) {
            pose.project_divisor = k.divisor;
            gte_render_pose_set(&pose);
            expect_seen(run_guest({c}, v)[0], want, std::string(v) + " divisor " + std::to_string(k.divisor));
        }
    }
}

// ---- NCLIP with precise positions ----------------------------------------------------------

TEST_F(GuestGte, ExactSignsComeFromThePreciseAreaOfTheLastNclip)
{
    // Integer area 5, precise area negative.
    Case c{};
    c.seq = nclip;
    screen(c, pack(0, 0), pack(5, 0), pack(0, 1));
    for (const char* v : k_variants) {
        precisiondouble::reset();
        state().precise_nclip = true;
        precisiondouble::apply();
        state().precise[pack(0, 0)] = {0, 0};
        state().precise[pack(5, 0)] = {5 << 16, 0};
        state().precise[pack(0, 1)] = {0, -0x8000};
        const Regs got = run_guest({c}, v)[0];
        ASSERT_EQ((int32_t)got.data[24], 5) << v << ": the guest sees the integer area";
        const uint32_t site = 0x80077000u;
        EXPECT_EQ(gte_nclip_exact_sign(5, site), -1) << v;
        EXPECT_EQ(gte_nclip_exact_sign(6, site), 1) << v;
        GteNclipSiteStat row[2];
        ASSERT_EQ(gte_nclip_site_stats(row, 2), 1) << v;
        EXPECT_EQ(row[0].calls, 2u) << v;
        EXPECT_EQ(row[0].sign_changes, 1u) << v;
        EXPECT_EQ(row[0].no_exact_sign, 1u) << v;
        gte_nclip_exact_set_enabled(0);
        EXPECT_EQ(gte_nclip_exact_sign(5, site), 1) << v;
    }
}

TEST_F(GuestGte, PreciseCullingGivesMac0ThePreciseSignAndAtLeastOne)
{
    Case c{};
    c.seq = nclip;
    screen(c, pack(0, 0), pack(1, 1), pack(2, 2));  // collinear: MAC0 0
    const struct {
        bool culling;
        int64_t area;
        int32_t mac0;
    } cases[] = {
        {true, 0x180000000ll, 2}, {true, 0x40000000ll, 1}, {true, -0x40000000ll, -1}, {false, 0x180000000ll, 0},
    };
    for (const auto& k : cases)
        for (const char* v : k_variants) {
            precisiondouble::reset();
            gte_geometry_correction_set(1);
            state().culling = k.culling;
            state().area = k.area;
            const Regs got = run_guest({c}, v)[0];
            EXPECT_EQ((int32_t)got.data[24], k.mac0) << v << " area " << k.area;
            EXPECT_EQ(got.ctrl[31], 0u) << v << ": FLAG is the integer result's";
            EXPECT_EQ(state().nclip_notes, 1) << v << ": the disagreement is noted";
            EXPECT_EQ(state().nclip_culled, k.culling ? 1 : 0) << v;
        }
}

TEST_F(GuestGte, NativeWideSignsNeedAClampedVertexAndTheGeneration)
{
    // The first triangle's right vertex projects to x 1160, clamped to 1023;
    // the second has none clamped.
    Case clamped = camera(rtpt_nclip, 256);
    vertex(clamped, 0, -20, -10, 256);
    vertex(clamped, 1, 1000, 20, 256);
    vertex(clamped, 2, 30, 60, 256);
    Case plain = clamped;
    vertex(plain, 1, 100, 20, 256);
    for (const char* v : k_variants) {
        precisiondouble::reset();
        state().pgxp = true;
        state().precise_nclip = true;
        precisiondouble::apply();
        const std::vector<Regs> got = run_guest({clamped, plain}, v);
        ASSERT_EQ(sx_of(got[0].data[13]), 1023) << v;
        const int32_t first = (int32_t)got[0].data[24], second = (int32_t)got[1].data[24];
        int32_t sign = 0;
        EXPECT_EQ(gte_nclip_native_wide_sign(second, &sign), 0) << v << ": nothing clamped";
        EXPECT_EQ(gte_nclip_native_wide_previous_sign(second, &sign), 0) << v << ": not its value";
        ASSERT_EQ(gte_nclip_native_wide_previous_sign(first, &sign), 1) << v;
        EXPECT_EQ(sign, 1) << v << ": the precise triangle winds as the guest's";
        // A savestate load between the NCLIP and the branch hook.
        CPUState loaded{};
        gte_canonicalize_cpu_state(&loaded);
        EXPECT_EQ(gte_nclip_native_wide_previous_sign(first, &sign), 0) << v;
    }
}

}  // namespace
