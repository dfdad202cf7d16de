// The OpenGL renderer's rules that need no driver: the environment
// switches, the scale and window choice with the lines it prints, the
// surface allocation that steps the scale down, the back-end table's state
// operations and the textured batching policy, and the Vulkan interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_backend.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_scale.h"
#include "render/gl/vk_renderer.h"

namespace {

// Budgets are byte counts, while the environment text and the printed lines use MiB. The constant
// is 64-bit, so products such as 16777216 * k_mib (2^44) do not overflow an int.
constexpr uint64_t k_mib = 1ull << 20;

// ---- the environment ---------------------------------------------------------------------

TEST(GlEnvironment, TheBudgetIsDigitsThatEndTheTextElse2048MiB)
{
    // Rejected text and "0" are different results. Anything that is not digits up to its end falls
    // back to 2048 MiB, a leading space included, while "0" is accepted and the scale rows further
    // down use it as no budget. In the last two rows 2000000 is still below the bound, so an
    // eighth digit is read; 20000000 is above it, so a ninth is left over and the text no longer
    // counts as ended.
    struct Case {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {nullptr, 2048 * k_mib},
        {"", 2048 * k_mib},
        {"64", 64 * k_mib},
        {"64x", 2048 * k_mib},
        {"abc", 2048 * k_mib},
        {"-5", 2048 * k_mib},
        {" 64", 2048 * k_mib},
        {"0", 0},
        {"16777216", 16777216 * k_mib},
        // The digit that passes 16,777,216 may end the text; one more is not read.
        {"20000000", 20000000 * k_mib},
        {"200000000", 2048 * k_mib},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gl_budget_from_env(c.text), c.bytes) << (c.text ? c.text : "(unset)");
}

TEST(GlEnvironment, TheMaximumDimensionOnlyLowersTheLimit)
{
    // Trailing letters are tolerated here, unlike in the budget: "4096abc" gives 4096. A value
    // counts only when it is positive and below the limit, so 20000 and the twenty nines leave
    // 16384 alone. A limit of 0 means unknown, and then the variable supplies the limit by itself.
    struct Case {
        int limit;
        const char* text;
        int result;
    } cases[] = {
        {16384, nullptr, 16384}, {16384, "4096", 4096}, {16384, "4096abc", 4096}, {16384, "20000", 16384},
        {16384, "0", 16384},     {16384, "-5", 16384},  {16384, "abc", 16384},    {0, "4096", 4096},
        {16384, "99999999999999999999", 16384},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gl_limit_with_env(c.limit, c.text), c.result) << c.limit << " " << (c.text ? c.text : "(unset)");
}

TEST(GlEnvironment, TheWindowSettingIsItsFirstCharacter)
{
    // The three results feed the last argument of gl_scale_plan: 1 forces the high-resolution
    // window, 0 forbids it and -1 leaves the choice automatic. Unset, empty and unrecognised text
    // all mean automatic.
    EXPECT_EQ(gl_window_setting("1"), 1);
    EXPECT_EQ(gl_window_setting("10"), 1);
    EXPECT_EQ(gl_window_setting("0"), 0);
    EXPECT_EQ(gl_window_setting("01"), 0);
    EXPECT_EQ(gl_window_setting("yes"), -1);
    EXPECT_EQ(gl_window_setting(""), -1);
    EXPECT_EQ(gl_window_setting(nullptr), -1);
}

// ---- the scale choice ----------------------------------------------------------------------

std::string plan_line(const GlScalePlan& p, int limit, uint64_t budget)
{
    // The capture surrounds the log call alone, so the returned text is exactly what that call
    // printed, or an empty string if it stayed silent. Captures cannot be nested: reading the text
    // ends this one before the next row starts another.
    testing::internal::CaptureStdout();
    gl_scale_plan_log(&p, limit, budget);
    return testing::internal::GetCapturedStdout();
}

TEST(GlScale, TheSurfacesFollowTheLimitTheBudgetAndTheWindowSetting)
{
    // Full VRAM is 1024x512, so its width stops it at 8192 / 1024 = 8x, while the window is
    // bounded by its height and reaches 8192 / 512 = 16x.
    const std::string window_16 =
        "kestravin: GL internal scale 16x: the full-VRAM surface stops at 8x here (GPU max texture 8192, budget "
        "2048 MiB); keeping VRAM at 1x and the displayed area at 16x (high-resolution window)\n";
    // The columns full, reasons and window_scale describe what each surface could reach; windowed,
    // out, hr and clamp describe the choice made. With the window, hr stays at 1 and out takes the
    // window's scale; without it, both equal the full surface's scale. In automatic mode the
    // window opens only when the full surface falls short of the request.
    struct Case {
        const char* what;
        int requested, limit;
        const char* budget;
        const char* window;
        int full, reasons, window_scale, windowed, out, hr, clamp;
        std::string line;
    } cases[] = {
        {"16x on an 8192 GPU: the window reaches 16x", 16, 8192, nullptr, nullptr, 8, GL_CLAMP_TEXTURE_LIMIT, 16, 1,
         16, 1, 0, window_16},
        {"the same with the window forbidden", 16, 8192, nullptr, "0", 8, GL_CLAMP_TEXTURE_LIMIT, 16, 0, 8, 8,
         GL_CLAMP_TEXTURE_LIMIT,
         "kestravin: GL internal scale 16x clamped to 8x (texture limit ; GPU max texture 8192, budget 2048 MiB)\n"},
        // PSX_GL_MAX_DIM=4096 on a larger GPU: with the window automatic the
        // window takes 8x; forbidden, the texture limit alone is named.
        {"8x at 4096, window forbidden", 8, 4096, nullptr, "0", 4, GL_CLAMP_TEXTURE_LIMIT, 8, 0, 4, 4,
         GL_CLAMP_TEXTURE_LIMIT,
         "kestravin: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, budget 2048 MiB)\n"},
        {"8x at 4096, window automatic", 8, 4096, nullptr, nullptr, 4, GL_CLAMP_TEXTURE_LIMIT, 8, 1, 8, 1, 0,
         "kestravin: GL internal scale 8x: the full-VRAM surface stops at 4x here (GPU max texture 4096, budget "
         "2048 MiB); keeping VRAM at 1x and the displayed area at 8x (high-resolution window)\n"},
        {"a 64 MiB budget stops the full surface at 4x", 8, 16384, "64", "0", 4, GL_CLAMP_MEMORY_BUDGET, 7, 0, 4, 4,
         GL_CLAMP_MEMORY_BUDGET,
         "kestravin: GL internal scale 8x clamped to 4x (memory budget ; GPU max texture 16384, budget 64 MiB)\n"},
        {"64 and a letter is the default budget", 8, 16384, "64x", nullptr, 8, 0, 8, 0, 8, 8, 0, ""},
        {"no budget at all", 16, 16384, "0", "0", 16, 0, 16, 0, 16, 16, 0, ""},
        {"scale 1 never opens the window", 1, 16384, nullptr, "1", 1, 0, 0, 0, 1, 1, 0, ""},
        {"a forced window when the full surface fits", 2, 8192, nullptr, "1", 2, 0, 2, 1, 2, 1, 0,
         "kestravin: GL internal scale 2x: the full-VRAM surface stops at 2x here (GPU max texture 8192, budget "
         "2048 MiB); keeping VRAM at 1x and the displayed area at 2x (high-resolution window)\n"},
        // 8 MiB holds the window at 2x (5 MiB) and not at 3x (11.25 MiB).
        {"a forced window at what the budget allows", 4, 16384, "8", "1", 1, GL_CLAMP_MEMORY_BUDGET, 2, 1, 2, 1, 1,
         "kestravin: GL internal scale 4x: the full-VRAM surface stops at 1x here (GPU max texture 16384, budget 8 "
         "MiB); keeping VRAM at 1x and the displayed area at 2x (high-resolution window)\n"},
        {"no limit and no budget known", 6, 0, "0", nullptr, 6, 0, 6, 0, 6, 6, 0, ""},
        {"above the ceiling", 40, 0, "0", "0", 32, GL_CLAMP_CEILING, 32, 0, 32, 32, GL_CLAMP_CEILING,
         "kestravin: GL internal scale 40x clamped to 32x (ceiling ; GPU max texture 0, budget 0 MiB)\n"},
    };
    for (const Case& c : cases) {
        // Rows hold raw environment text, so the parsers and the plan are tested together: "64x"
        // reaches the plan as 2048 MiB and a null window as -1.
        const uint64_t budget = gl_budget_from_env(c.budget);
        const GlScalePlan p = gl_scale_plan(c.requested, c.limit, budget, gl_window_setting(c.window));
        EXPECT_EQ(p.full_scale, c.full) << c.what;
        EXPECT_EQ(p.full_reasons, c.reasons) << c.what;
        // The window's scale is checked even where the window is not used. In the 64 MiB row it is
        // 7: its cost grows with the square of the scale, 1.25 MiB at 1x, so 7x needs 61.25 MiB
        // and 8x would need 80.
        EXPECT_EQ(p.window_scale, c.window_scale) << c.what;
        EXPECT_EQ(p.windowed, c.windowed) << c.what;
        EXPECT_EQ(p.out_scale, c.out) << c.what;
        EXPECT_EQ(p.hr_scale, c.hr) << c.what;
        // This is the reason the displayed scale falls short of the request, not the full
        // surface's own reason. In the first row the full surface hits the texture limit, yet the
        // window delivers 16x and the result is 0.
        EXPECT_EQ(p.clamp_reason, c.clamp) << c.what;
        // The line is compared whole, so a change of wording or spacing in the log fails here. An
        // empty expectation requires silence: no window and nothing clamped.
        EXPECT_EQ(plan_line(p, c.limit, budget), c.line) << c.what;
    }
}

TEST(GlScale, TheReportedMaximumCountsTheWindowsHeightBound)
{
    EXPECT_EQ(gl_max_scale(0, 0), 32);
    // The full surface would stop at 8192 / 1024 = 8x; the height bound gives 8192 / 512 = 16x.
    EXPECT_EQ(gl_max_scale(8192, 2048 * k_mib), 16);
    EXPECT_EQ(gl_max_scale(16384, 0), 32);
    // The budget does not lower the window's part of this maximum: 4096 / 512 = 8 is reported,
    // although the plan above allows the window only 7x in 64 MiB.
    EXPECT_EQ(gl_max_scale(4096, 64 * k_mib), 8);
    EXPECT_EQ(gl_max_scale(0, 4 * k_mib), 1);
    // 256 is smaller than VRAM itself at 1x, yet the result does not go below 1.
    EXPECT_EQ(gl_max_scale(256, 0), 1);
}

// ---- allocation ----------------------------------------------------------------------------

struct FakeSurface {
    int fits_at;  // the largest scale that allocates; 0 none
    std::vector<int> tried;
};

// Stands in for the driver's allocation: nonzero means success. The scale is noted before the
// verdict, so failed attempts appear in the list too.
int fake_alloc(int scale, void* user)
{
    auto* f = static_cast<FakeSurface*>(user);
    f->tried.push_back(scale);
    return scale <= f->fits_at;
}

TEST(GlScale, ASurfaceThatDoesNotFitIsTriedOneScaleLowerWithALineEachTime)
{
    FakeSurface f{2, {}};
    int hr = 4, out = 4, retries = 0;
    testing::internal::CaptureStdout();
    // The return value is the scale that was allocated, or 0 when none was. The scales and the
    // retry count are passed by address because the call updates them on its way down.
    EXPECT_EQ(gl_surface_alloc_retry(&hr, &out, &retries, fake_alloc, &f), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: GL hr surface 4096x2048 (4x) failed to allocate; retrying at 3x\n"
              "kestravin: GL hr surface 3072x1536 (3x) failed to allocate; retrying at 2x\n");
    EXPECT_EQ(f.tried, (std::vector<int>{4, 3, 2}));
    EXPECT_EQ(hr, 2);
    EXPECT_EQ(out, 2);
    // Only attempts after the first count: 4x to 3x and 3x to 2x make two.
    EXPECT_EQ(retries, 2);

    FakeSurface none{0, {}};
    hr = out = 2;
    retries = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_surface_alloc_retry(&hr, &out, &retries, fake_alloc, &none), 0);
    // Two attempts fail but one line is printed, because after 1x there is no lower scale to
    // announce.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: GL hr surface 2048x1024 (2x) failed to allocate; retrying at 1x\n");
    EXPECT_EQ(none.tried, (std::vector<int>{2, 1}));
    EXPECT_EQ(retries, 1);
}

// ---- the table's state operations -------------------------------------------------------------

TEST(GlBackendState, SettersStoreWhatTheDrawPathReadsAndKeepTheTwinInStep)
{
    std::vector<uint16_t> vram(1024 * 512);
    // The table keeps this pointer instead of copying the words, so the buffer has to outlive the
    // calls that use it.
    GL_BACKEND.init(vram.data());
    EXPECT_EQ(s_vram, vram.data());

    // The same argument is treated differently on each side: the GL table turns an unknown filter
    // into 0, while the software twin only distinguishes zero from nonzero.
    GL_BACKEND.set_texture_filter(7);
    EXPECT_EQ(GL_BACKEND.texture_filter(), 0);
    EXPECT_EQ(sw_texture_filter(), 1) << "the twin filters: 7 is not 0";
    GL_BACKEND.set_texture_filter(3);
    EXPECT_EQ(GL_BACKEND.texture_filter(), 3);
    GL_BACKEND.set_texture_filter(-1);
    EXPECT_EQ(GL_BACKEND.texture_filter(), 0);
    GL_BACKEND.set_texture_filter(0);
    EXPECT_EQ(sw_texture_filter(), 0);

    // Requests are clamped to 1 through 32, so 0 becomes 1 and 99 becomes 32.
    GL_BACKEND.set_scale(0);
    EXPECT_EQ(s_req_scale, 1);
    GL_BACKEND.set_scale(99);
    EXPECT_EQ(s_req_scale, 32);
    EXPECT_EQ(sw_renderer_scale(), 1) << "the twin draws the CPU copy at 1x";
    GL_BACKEND.set_scale(4);
    EXPECT_EQ(s_req_scale, 4);

    // Only modes 0 to 3 exist; 6 is binary 110 and its low two bits give 2.
    GL_BACKEND.set_semi_transparency(1, 6);
    EXPECT_EQ(s_semi_en, 1);
    EXPECT_EQ(s_semi_mode, 2);
    // Four five-bit fields, from the lowest bit up: mask x, mask y, offset x, offset y. Each gets
    // a different value so that swapped fields would show.
    GL_BACKEND.set_texture_window((3u << 15) | (2u << 10) | (31u << 5) | 1u);
    EXPECT_EQ(s_tw_mask_x, 1);
    EXPECT_EQ(s_tw_mask_y, 31);
    EXPECT_EQ(s_tw_off_x, 2);
    EXPECT_EQ(s_tw_off_y, 3);
    GL_BACKEND.set_dither(5);
    EXPECT_EQ(s_dither_bit, 1);
    GL_BACKEND.set_dither(0);
    // The flags are stored as 0 or 1 whatever nonzero value comes in. Passing 2 proves it, since
    // taking its lowest bit would store 0.
    GL_BACKEND.set_mask_bits(2, 1);
    EXPECT_EQ(s_mask_set, 1);
    EXPECT_EQ(s_mask_check, 1);
    GL_BACKEND.set_mask_bits(0, 0);

    // Coordinates are 16.16 fixed point in x, y order per vertex: 0x18000 / 65536 = 1.5, 0x8000 /
    // 65536 = 0.5 and -(1 << 15) / 65536 = -0.5.
    GL_BACKEND.set_precise_triangle(1, 0x18000, 0x8000, 3 << 16, 4 << 16, -(1 << 15), 0);
    EXPECT_EQ(s_pc_valid, 1);
    EXPECT_FLOAT_EQ(s_pc_x[0], 1.5f);
    EXPECT_FLOAT_EQ(s_pc_y[0], 0.5f);
    EXPECT_FLOAT_EQ(s_pc_x[2], -0.5f);
    GL_BACKEND.set_perspective_triangle(1, 1.0f, 0.0f, 2.0f);
    EXPECT_EQ(s_pq_valid, 0) << "a weight of 0 is no perspective";
    GL_BACKEND.set_depth_triangle(1, 3.0f, 4.0f, 5.0f);
    EXPECT_EQ(s_pz_valid, 1);
    GL_BACKEND.set_depth_triangle(0, 3.0f, 4.0f, 5.0f);
    EXPECT_EQ(s_pz_valid, 0);
}

// The precision inputs hold for one triangle; before the pipeline is ready
// only textured triangles consume them.
TEST(GlBackendState, ATriangleConsumesTheNextTrianglesPrecisionInputs)
{
    std::vector<uint16_t> vram(1024 * 512);
    GL_BACKEND.init(vram.data());
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    // The weights must be nonzero, or the perspective input would be refused and never armed. The
    // projected texture coordinates are armed through their flag directly.
    auto arm = [] {
        GL_BACKEND.set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
        GL_BACKEND.set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
        GL_BACKEND.set_depth_triangle(1, 1.0f, 1.0f, 1.0f);
        s_projected_uv_valid = 1;
    };
    // Each flag is 0 or 1, so 4 means all inputs are still waiting and 0 means all were consumed.
    auto armed = [] { return s_pc_valid + s_pq_valid + s_pz_valid + s_projected_uv_valid; };

    s_raster_ok = 0;
    arm();
    GL_BACKEND.draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x7FFF);
    EXPECT_EQ(armed(), 4) << "untextured, not ready: kept";
    GL_BACKEND.draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0x100);
    EXPECT_EQ(armed(), 0);

    s_raster_ok = 1;
    arm();
    GL_BACKEND.draw_gouraud_triangle(0, 0, 0xFFFFFF, 8, 0, 0xFFFFFF, 0, 8, 0xFFFFFF);
    EXPECT_EQ(armed(), 0) << "ready: every triangle consumes them";
    // The flag is shared state; it goes back to not ready so that later tests do not inherit a
    // pipeline that was never built.
    s_raster_ok = 0;
}

TEST(GlBatching, TheLlePolicyClassifiesTexturedDraws)
{
    // A draw with a blend mode joins class 4 when it is batchable and check is 0; otherwise its
    // class is the mode itself, as {1, 1, 1} shows by staying in class 1. A semi of -1 gives class
    // -1 here, and mode 2 is the one marked to go alone.
    struct Case {
        int semi, check, batchable, cls, alone;
    } cases[] = {
        {-1, 1, 0, -1, 0}, {0, 0, 1, 4, 0}, {2, 0, 0, 2, 1}, {1, 1, 1, 1, 0}, {3, 0, 1, 4, 0}, {-1, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        const GlBatchClass b = gl_batch_classify(c.semi, c.check, c.batchable);
        EXPECT_EQ(b.cls, c.cls) << c.semi << " " << c.check << " " << c.batchable;
        EXPECT_EQ(b.alone, c.alone) << c.semi << " " << c.check << " " << c.batchable;
    }
    // The other policy puts mode 1 in class 4 even when batchable is 0, where the first policy
    // would keep it in class 1. Mode 2 still goes alone.
    const GlBatchClass hle = gl_batch_policy_hle(1, 0, 0);
    EXPECT_EQ(hle.cls, 4);
    EXPECT_EQ(hle.alone, 0);
    EXPECT_EQ(gl_batch_policy_hle(2, 0, 0).alone, 1);
    // Calling the HLE function directly does not select it: the policy in force is still LLE.
    EXPECT_STREQ(gl_batch_policy_name(), "LLE");
}

// ---- the backdrop gate ------------------------------------------------------------------------

// Outside phase mode a draw is a backdrop when it fits the 4:3 band, give or
// take the threshold; in phase mode the engine's class decides (none here:
// widescreen is off).
TEST(GlBackdropGate, OutsidePhaseModeADrawFittingTheBandWithinTheThresholdIsABackdrop)
{
    // The band is the wide surface less its two margins: 426 - 2 * 53 = 320 columns, starting at
    // base 512 and so ending at 831. With the threshold of 24 that the rows rely on, a draw may
    // reach from 512 - 24 = 488 to 512 + 320 + 24 = 856, and 487 or 857 is out.
    g_wide_w = 426, g_wide_off = 53, g_wide_cur_base = 512;
    struct Case {
        int lo, hi, gate;
    } cases[] = {
        {512, 831, 1},  // the band itself
        {488, 856, 1},  // the threshold on both sides
        {487, 700, 0},
        {600, 857, 0},
        {400, 1000, 0},
    };
    g_ws_bd_phase_mode = 0;
    for (const Case& c : cases) {
        // The largest x comes first and the middle one last, so the gate passes only if it finds
        // the true minimum and maximum in any vertex order.
        const int xs[3] = {c.hi, c.lo, (c.lo + c.hi) / 2};
        EXPECT_EQ(bd_prim_gate(xs, 3, 1), c.gate) << c.lo << ".." << c.hi;
    }
    const int band[2] = {520, 800};
    g_ws_bd_phase_thresh = 0;
    EXPECT_EQ(bd_prim_gate(band, 2, 0), 1);
    // With a threshold of 0 a single column left of 512 is enough to fail.
    const int wider[2] = {511, 800};
    EXPECT_EQ(bd_prim_gate(wider, 2, 0), 0);
    g_ws_bd_phase_thresh = 24;
    g_ws_bd_stretch_on = 0;
    EXPECT_EQ(bd_prim_gate(band, 2, 1), 0) << "nothing without stretching";
    g_ws_bd_stretch_on = 1;
    // Margins of 213 on each side use up all 426 columns, leaving a band of width 0.
    g_wide_off = 213;
    EXPECT_EQ(bd_prim_gate(band, 2, 1), 0) << "no band";
    g_wide_off = 53;
    g_ws_bd_phase_mode = 1;
    EXPECT_EQ(bd_prim_gate(band, 2, 1), 0) << "phase mode: the class of an untagged draw";
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
}

// ---- the Vulkan interface --------------------------------------------------------------------

TEST(VulkanInterface, ReportsItselfUnavailable)
{
    // The text "[]" needs three bytes with its terminator. A size of 2 must therefore write
    // nothing and return 0, and the bytes are compared with memcmp because the buffer holds no
    // terminator at that point.
    char buf[3] = {'x', 'y', 'z'};
    EXPECT_EQ(vk_perf_json(buf, 2), 0);
    EXPECT_EQ(std::memcmp(buf, "xyz", 3), 0) << "left untouched";
    // The returned length leaves out the terminator.
    EXPECT_EQ(vk_perf_json(buf, 3), 2);
    EXPECT_STREQ(buf, "[]");
    EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 1, 0), 0);
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 1), 0);
    // There is no table to call through, so a caller has to test for null before using the result.
    EXPECT_EQ(vk_backend_get(), nullptr);
}

}  // namespace
