// Render passes on the GPU images, on llvmpipe: a pass draws only inside its
// rectangle and its end leaves the surface (colour and stencil), the raw
// texture and the CPU copy as the begin found them, writes outside the
// rectangle rolled back from the journal; a kept local view keeps only its
// drawn colour; the begin's refusals; the generation slots' images in phase
// order and the pair a present blends (temporal blending's present is the
// test's); the planner over the present schedule and the cost model.
// PSX_RENDER_PASS_VERIFY is on for the suite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_pass.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_switches.h"

namespace {

// Drives the renderer through its own static state: the fixture starts a context, sets the
// blending fields that a pass begin checks, paints VRAM, and the tests compare snapshots taken
// before, during and after a pass. A pass stays open from its begin to its end, whose phase and
// keep flag decide whether an image joins a generation slot. The planner tests set tick counters
// by hand instead of waiting for real time. A slot's present ends in the replacement of
// interp_present_pair below, which leaves its arguments and a running call count in g_presented; a
// fraction of -1 means no call yet.
struct Presented {
    GLuint prev = 0, curr = 0;
    float fraction = -1.0f;
    int n = 0;
} g_presented;

}  // namespace

// The name follows the linker's --wrap convention, by which calls to interp_present_pair are sent
// here. It needs C linkage and a place outside the unnamed namespaces, or the linker would not
// find the symbol. Returning 1 reports the present as done.
extern "C" int __wrap_interp_present_pair(GLuint prev, GLuint curr, float fraction, int)
{
    // The old count is read while the new value is being built, before the assignment replaces it,
    // so n keeps counting across calls.
    g_presented = {prev, curr, fraction, g_presented.n + 1};
    return 1;
}

namespace {

// 15-bit colours with one channel full and bit 15 clear: red is the low five bits, green the
// middle five, blue the top five. A full channel of 31 reads back from the surface as 0xF8.
constexpr uint16_t k_green = 0x03E0, k_red = 0x001F, k_blue = 0x7C00;

// One snapshot of the places a pass could disturb: colour and stencil from the surface, the words
// of the raw texture, and the CPU's words.
struct Images {
    std::vector<uint32_t> rgba;
    std::vector<uint8_t> stencil;
    std::vector<uint16_t> raw, cpu;
};

// Fixture that writes the renderer's statics directly. They outlive a test, so whatever a test or
// start() sets has to be undone in TearDown.
class GlPass : public kv_gl_test::GlDraw {
protected:
    // A member, so it is constructed before SetUp and the test body, and therefore before start()
    // creates the context.
    const kv_gl_test::EnvSwitches verify{{"PSX_RENDER_PASS_VERIFY", "1"}};
    // One test also calls this by hand between its cases, so it has to leave a state from which
    // start() can run again.
    void TearDown() override
    {
        s_interp_enabled = s_interp_source = s_interp_valid = s_interp_w = s_interp_h = 0;
        s_interp_source_hz = 0.0;
        s_interp_source_path = -1;
        s_interp_schedule = FrameInterpolationSchedule{};
        s_cpu_auth_dual = 0;
        s_present_crop_dx = s_present_crop_dy = s_present_crop_w = s_present_crop_h = 0;
        gl_renderer_pass_force_refuse(0);
        g_presented = {};
        GlDraw::TearDown();
    }

    // Temporal blending following flips with a pair captured at w x h.
    void start(int scale, int cap_w, int cap_h)
    {
        init_at(scale);
        s_interp_enabled = 1;
        s_interp_source = 1;
        s_interp_source_hz = 60.0;
        s_interp_valid = 2;
        // For a generation pass the capture size must be the pass's native rectangle times the
        // scale, or the begin refuses with "capture_size": 64 x 48 at 2x needs 128 x 96. A local
        // view opens with 0 x 0.
        s_interp_w = cap_w;
        s_interp_h = cap_h;
        s_interp_source_path = GL_PRESENT_VRAM;
        paint();
    }

    // Bands of colour over all of VRAM, and a triangle with its mask bit
    // set, so that colour, stencil and raw words all vary.
    void paint()
    {
        const GrBackend& b = GL_BACKEND;
        reset_state(b);
        // 0x0421 is one step in each of the three channels, so the eight 128-column bands are
        // greys of level 1 to 8 and together span the 1024 columns.
        for (int i = 0; i < 8; i++)
            b.fill_rect(i * 128, 0, 128, 512, uint16_t(0x0421 * (i + 1)));
        b.set_mask_bits(1, 0);
        b.draw_flat_triangle(0, 0, 1023, 100, 300, 511, k_blue);
        b.set_mask_bits(0, 0);
        gl_renderer_sync_cpu();
    }

    // Everything drawn in the whole VRAM, with its mask bit.
    static void cover(uint16_t c)
    {
        // Two triangles split along one diagonal cover the area. The tests count on this filling
        // the whole pass rectangle, whatever its place, and on the pass alone to keep the draw
        // inside it. The mask bit makes the draw touch the stencil and not just the colour.
        const GrBackend& b = GL_BACKEND;
        b.set_mask_bits(1, 0);
        b.draw_flat_triangle(0, 0, 1023, 0, 0, 511, c);
        b.draw_flat_triangle(1023, 0, 1023, 511, 0, 511, c);
        b.set_mask_bits(0, 0);
    }

    Images images()
    {
        // Draws may still be waiting in the batches; without the flush a snapshot would miss them.
        // Taken during a pass, this also puts the pass's draws on the surface before its end.
        flush_batches_at(GL_SITE_READBACK_FLAT, GL_SITE_READBACK_TEX);
        Images im;
        im.rgba = surface_rgba(0, 0, 1024, 512);
        im.stencil = surface_stencil(0, 0, 1024, 512);
        im.raw = kv_gl_test::texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1);
        im.cpu = vram;
        return im;
    }

    // Compares whole vectors, so a different size fails too. The expectations do not stop the
    // test, so one run names every image that differs.
    static void expect_same(const Images& a, const Images& b, const char* what)
    {
        EXPECT_TRUE(a.rgba == b.rgba) << what << ": surface colour";
        EXPECT_TRUE(a.stencil == b.stencil) << what << ": surface stencil";
        EXPECT_TRUE(a.raw == b.raw) << what << ": raw texture";
        EXPECT_TRUE(a.cpu == b.cpu) << what << ": CPU copy";
    }

    // Surface pixels (at scale) that differ, inside and outside the native
    // rectangle.
    struct Changed {
        // Counted in surface pixels: a native w x h rectangle that changes completely gives w * h
        // * scale * scale.
        long inside = 0, outside = 0;
    };
    // Walks the length of a and indexes b with it, so both must be full surfaces read at the same
    // scale. An empty rectangle puts every difference in outside.
    static Changed changed(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int x, int y, int w, int h)
    {
        const int s = s_hr_scale, W = 1024 * s;
        Changed c;
        for (size_t i = 0; i < a.size(); i++) {
            if (a[i] == b[i])
                continue;
            // From index to surface column and row, then down to native. At 2x a row is 2048
            // pixels, so index 2048 * 101 + 201 is surface (201, 101) and native (100, 50).
            const int px = int(i % W) / s, py = int(i / W) / s;
            (px >= x && px < x + w && py >= y && py < y + h ? c.inside : c.outside)++;
        }
        return c;
    }

    // The buffer is sized from the slot's capture size, which must match the texture, because
    // glGetTexImage writes the whole level. Image 0 is the base frame; the others follow in phase
    // order.
    static std::vector<uint32_t> slot_image(int slot, int image)
    {
        const PassGenSlot& g = s_pgen[slot];
        std::vector<uint32_t> px(size_t(g.cap_w) * g.cap_h);
        glBindTexture(GL_TEXTURE_2D, s_pgen_tex[slot][image]);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return px;
    }

    // The surface's pixels of a native rectangle, rows top first.
    static std::vector<uint32_t> crop(const std::vector<uint32_t>& rgba, int x, int y, int w, int h)
    {
        // At 2x the rectangle (100, 50, 64, 48) takes surface rows 100 to 195 and 128 pixels from
        // column 200. The result is 128 x 96, laid out like a slot image, so the two compare
        // directly.
        const int s = s_hr_scale;
        std::vector<uint32_t> out;
        for (int r = y * s; r < (y + h) * s; r++)
            out.insert(out.end(), rgba.begin() + size_t(r) * 1024 * s + x * s,
                       rgba.begin() + size_t(r) * 1024 * s + (x + w) * s);
        return out;
    }

    // The reason pointer can be null, and building a std::string from null is undefined, hence the
    // substitute text.
    static std::string reason()
    {
        PassBeginDiag d;
        gl_renderer_pass_begin_diag(&d);
        return d.reason ? d.reason : "(none)";
    }
};

TEST_F(GlPass, APassDrawsOnlyInsideItsRectangleAndItsEndPutsEveryImageBack)
{
    start(2, 64 * 2, 48 * 2);
    const Images before = images();
    ASSERT_EQ(gl_renderer_pass_begin(100, 50, 64, 48, 1, 1, 0), 1) << reason();
    EXPECT_EQ(s_pass_active, 1);
    cover(k_green);
    const Images during = images();
    const Changed c = changed(before.rgba, during.rgba, 100, 50, 64, 48);
    EXPECT_EQ(c.outside, 0) << "nothing outside the rectangle";
    // The 4 is the 2 x 2 surface pixels of one native pixel at 2x. No band or triangle of the
    // painting is pure green, so every covered pixel counts as changed.
    EXPECT_EQ(c.inside, 64L * 48 * 4) << "all of it inside";
    EXPECT_TRUE(during.cpu == before.cpu) << "the pass draws on the GPU alone";

    // The phase is a fraction of 65536, so 32768 is halfway between two frames. The 1 keeps the
    // image; 0 would end the pass and add nothing to the slot.
    gl_renderer_pass_end(32768, 1);
    EXPECT_EQ(s_pass_active, 0);
    expect_same(before, images(), "after the end");
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
    EXPECT_EQ(gl_renderer_pass_leaks(), 0u);

    const PassGenSlot& g = s_pgen[s_pgen_write];
    // Two images from one pass: the begin stores the untouched frame at phase 0, and the end adds
    // the drawn one.
    ASSERT_EQ(g.count, 2u);
    EXPECT_EQ(g.alpha_q16[0], 0u);
    EXPECT_EQ(g.alpha_q16[1], 32768u);
    EXPECT_TRUE(slot_image(s_pgen_write, 0) == crop(before.rgba, 100, 50, 64, 48)) << "the base: the frame as it was";
    EXPECT_TRUE(slot_image(s_pgen_write, 1) == crop(during.rgba, 100, 50, 64, 48)) << "the pass's image";
}

// The order of the rollback matters because the two fills overlap in columns 40 to 75, rows 8 to
// 11. The second entry saved red there; undoing the oldest first would restore the painting and
// then put that red back.
TEST_F(GlPass, WritesOutsideTheRectangleAreJournalledAndRolledBackNewestFirst)
{
    start(2, 64 * 2, 64 * 2);
    const Images before = images();
    const GrBackend& b = GL_BACKEND;
    const uint64_t j0 = gl_renderer_pass_journaled();
    ASSERT_EQ(gl_renderer_pass_begin(960, 0, 64, 64, 1, 1, 0), 1) << reason();
    // 1000 + 100 passes column 1023, so columns 1000 to 1023 fall inside the pass rectangle and
    // the rest wraps to the left edge, outside it. Only that outside part needs the journal.
    b.fill_rect(1000, 8, 100, 16, k_red);  // from inside across the right edge to columns 0..75
    b.fill_rect(40, 4, 100, 8, k_green);   // over part of that
    b.copy_rect(0, 0, 300, 300, 32, 32);
    const std::vector<uint16_t> words(64, 0x1234);
    b.vram_transfer_in(500, 400, 8, 8, words.data());
    b.vram_write(700, 10, 0x4321);
    b.fill_rect(970, 10, 8, 8, k_blue);  // inside: no entry
    const std::vector<uint32_t> drawn = surface_rgba(0, 0, 1024, 512);
    // The empty rectangle counts every change as outside. This shows that the writes really
    // landed, without which the comparison after the end would prove nothing.
    EXPECT_NE(changed(before.rgba, drawn, 0, 0, 0, 0).outside, 0);
    // Five entries: the two outside fills, the copy, the upload and the single word. The wrapped
    // fill counts once.
    EXPECT_EQ(gl_renderer_pass_journaled() - j0, 5u);

    gl_renderer_pass_end(1000, 1);
    expect_same(before, images(), "after the end");
    EXPECT_EQ(gl_renderer_pass_leaks(), 0u);
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
}

// A local view differs from a generation pass: it needs no capture size and opens under dual
// authority, which makes a generation begin refuse.
TEST_F(GlPass, AKeptLocalViewKeepsItsDrawnColourAndNothingElse)
{
    start(2, 0, 0);
    s_cpu_auth_dual = 1;
    // Clears the dirty marks of all VRAM, given by inclusive corners. The dirty rectangle found
    // after the view's end must then come from that end and not from the painting.
    present_dirty_rect(0, 0, 1023, 511, 0);
    const Images before = images();
    ASSERT_EQ(gl_renderer_local_view_begin(200, 100, 32, 32), 1) << reason();
    cover(k_green);
    const Images during = images();
    EXPECT_TRUE(during.cpu == before.cpu) << "no twin during a pass, dual authority or not";
    ASSERT_EQ(gl_renderer_local_view_end(1), 1);
    const Images after = images();
    const Changed c = changed(before.rgba, after.rgba, 200, 100, 32, 32);
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(c.inside, 32L * 32 * 4) << "the drawn colour stays";
    EXPECT_TRUE(after.stencil == before.stencil);
    EXPECT_TRUE(after.raw == before.raw);
    EXPECT_TRUE(after.cpu == before.cpu);
    EXPECT_EQ(gl_renderer_present_rect_dirty(200, 100, 32, 32), 1) << "to be presented";
    EXPECT_EQ(gl_renderer_present_rect_dirty(600, 300, 32, 32), 0);
    EXPECT_EQ(gl_renderer_local_view_end(1), 0) << "none open";
}

// Each case changes one thing in an otherwise acceptable setup. A waiting triangle serves as the
// probe for how far the begin got: early refusals leave it in its batch, later ones come after the
// batches were drawn.
TEST_F(GlPass, ARefusedBeginNamesItsReasonAndTouchesNothing)
{
    const struct {
        const char* what;
        // Lambdas without captures convert to a plain function pointer; they can reach the
        // renderer's statics but nothing local to the test.
        void (*arrange)();
        int x, y, w, h, open;
        const char* reason;
        uint32_t status;
        bool flushed;  // the checks passed, the batches were drawn
    } cases[] = {
        {"blending off", [] { s_interp_enabled = 0; }, 0, 0, 64, 48, 1, "gl_status", RENDER_PASS_GL_CANNOT, false},
        {"no frame yet", [] { s_interp_valid = 0; }, 0, 0, 64, 48, 1, "gl_status", RENDER_PASS_BUSY, false},
        {"refusal switch", [] { gl_renderer_pass_force_refuse(1); }, 0, 0, 64, 48, 1, "gl_status",
         RENDER_PASS_GL_REFUSES, false},
        {"dual authority", [] { s_cpu_auth_dual = 1; }, 0, 0, 64, 48, 1, "gl_status", RENDER_PASS_GL_REFUSES,
         false},
        {"past the right edge", [] {}, 1000, 0, 64, 48, 1, "rect_range", 0, false},
        {"past the bottom", [] {}, 0, 500, 64, 48, 1, "rect_range", 0, false},
        {"no width", [] {}, 0, 0, 0, 48, 1, "rect_range", 0, false},
        {"negative", [] {}, -1, 0, 64, 48, 1, "rect_range", 0, false},
        {"no open generation", [] {}, 0, 0, 64, 48, 0, "generation_state", 0, true},
        {"another capture size", [] { s_interp_w = 100; }, 0, 0, 64, 48, 1, "capture_size", 0, true},
        {"a crop above the rectangle", [] { s_present_crop_dy = -1, s_present_crop_w = 64, s_present_crop_h = 48; },
         0, 0, 64, 48, 1, "present_crop", 0, true},
    };
    // The loop opens with a TearDown, so the first case needs a context to tear down.
    start(1, 64, 48);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        start(1, 64, 48);
        c.arrange();
        // Queued after the case is arranged and before the begin, so that a flush by the begin
        // shows as an empty batch.
        GL_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, k_red);
        ASSERT_GT(s_fb_n, 0);
        const uint32_t allocs = s_pass_allocs;
        EXPECT_EQ(gl_renderer_pass_begin(c.x, c.y, c.w, c.h, c.open, 1, 0), 0);
        PassBeginDiag d;
        gl_renderer_pass_begin_diag(&d);
        ASSERT_NE(d.reason, nullptr);
        EXPECT_STREQ(d.reason, c.reason);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(s_pass_active, 0);
        EXPECT_EQ(s_pass_allocs, allocs) << "nothing made";
        EXPECT_EQ(s_fb_n == 0, c.flushed);
    }
    TearDown();
    start(1, 64, 48);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 0), 1);
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 0), 0);
    EXPECT_EQ(reason(), "gl_active");
    // The refused second begin leaves the first pass open, so it still has to be ended.
    gl_renderer_pass_end(0, 0);
}

// The later phase is drawn first, so the second image has to be inserted between the base and the
// first one, its texture moving together with its phase.
TEST_F(GlPass, ThePassesOfOnePlanFillOneSlotInPhaseOrder)
{
    start(1, 64, 48);
    const Images before = images();
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 0), 1) << reason();
    const int slot = s_pgen_write;
    cover(k_red);
    gl_renderer_pass_end(40000, 1);
    const uint64_t reused = gl_renderer_pass_backups_reused();
    // With the open flag at 0 the begin goes on filling the slot of the previous pass; with 1 it
    // takes a new one.
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 0, 1, 1), 1) << reason();
    EXPECT_EQ(gl_renderer_pass_backups_reused() - reused, 1u) << "nothing changed since the restore";
    cover(k_green);
    gl_renderer_pass_end(20000, 1);
    expect_same(before, images(), "after two passes");

    const PassGenSlot& g = s_pgen[slot];
    ASSERT_EQ(g.count, 3u);
    EXPECT_EQ((std::vector<uint32_t>(g.alpha_q16, g.alpha_q16 + 3)), (std::vector<uint32_t>{0, 20000, 40000}));
    // Bytes are red, green, blue, alpha from the lowest up, so full green is 0xF8 in the second
    // byte. Alpha is 0xFF because cover() draws with the mask bit set.
    EXPECT_EQ(slot_image(slot, 1)[0], 0xFF00F800u) << "the green pass, drawn second";
    EXPECT_EQ(slot_image(slot, 2)[0], 0xFF0000F8u) << "the red one";

    // A discarded pass adds nothing; a promoted slot takes no more.
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 0, 1, 1), 1);
    gl_renderer_pass_end(30000, 0);
    EXPECT_EQ(g.count, 3u);
    // Set by hand, standing in for the moment a slot becomes the one being shown, after which its
    // images must not change.
    s_pgen[slot].promoted = 1;
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 0, 1, 1), 0);
    EXPECT_EQ(reason(), "generation_state");
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 1), 1) << "a new plan takes another slot";
    EXPECT_NE(s_pgen_write, slot);
    gl_renderer_pass_end(0, 0);
}

// The slot holds phases 0, 0.25 and 0.5. The present time is turned into a phase by subtracting
// base_time and dividing by period, and the images on either side are blended.
TEST_F(GlPass, APresentBlendsThePairAroundItsPhaseAndAPhasePastFourExpiresTheSlot)
{
    start(1, 64, 48);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 0), 1);
    const int slot = s_pgen_write;
    gl_renderer_pass_end(16384, 1);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 0, 1, 1), 1);
    gl_renderer_pass_end(32768, 1);
    PassGenSlot& g = s_pgen[slot];
    ASSERT_EQ(g.count, 3u);
    RenderPassDiag d0, d;
    // The counters run on across tests, so only differences from this reading mean anything.
    gl_renderer_pass_diag(&d0);
    EXPECT_EQ(pass_gen_present(300), 0) << "not promoted yet";
    s_pgen_cur = slot;
    g.promoted = 1;
    // With base and period both 1000, time 1300 is phase 0.3 and time 5500 is phase 4.5.
    g.base_time = 1000.0;
    g.period = 1000.0;

    ASSERT_EQ(pass_gen_present(1300), 1);
    EXPECT_EQ(g_presented.prev, s_pgen_tex[slot][1]);
    EXPECT_EQ(g_presented.curr, s_pgen_tex[slot][2]);
    // Phase 0.3 lies between 0.25 and 0.5: (0.3 - 0.25) / (0.5 - 0.25) = 0.2.
    EXPECT_NEAR(g_presented.fraction, 0.2f, 1e-6);
    ASSERT_EQ(pass_gen_present(1250), 1);
    EXPECT_EQ(g_presented.prev, s_pgen_tex[slot][1]) << "0.25 is the image's own phase";
    EXPECT_EQ(g_presented.curr, s_pgen_tex[slot][1]);
    gl_renderer_pass_diag(&d);
    EXPECT_EQ(d.pass_presents - d0.pass_presents, 2u);
    // Of the two presents only the first mixes different images; the second passes the same
    // texture twice and is not counted as blended.
    EXPECT_EQ(d.blended_presents - d0.blended_presents, 1u);
    EXPECT_EQ(d.frame_images, 3u);

    // Phase 4.5 is past the limit of four, so the slot becomes invalid and nothing reaches the
    // present call, whose count stays at 2.
    EXPECT_EQ(pass_gen_present(5500), 0);
    EXPECT_EQ(g.valid, 0);
    gl_renderer_pass_diag(&d);
    EXPECT_EQ(d.expired - d0.expired, 1u);
    EXPECT_EQ(g_presented.n, 2);
}

TEST_F(GlPass, ASlotHoldsWhatFitsIn256MiBOfThreeSlots)
{
    // At four bytes a pixel an image is 1,228,800 bytes and three slots take 3,686,400 for each
    // image they hold, which goes into 256 MiB 72 times. The cap of 17 applies first.
    EXPECT_EQ(pass_gen_cap(640, 480), 17) << "72 fit";
    // 12 MiB an image, 36 MiB over three slots: 256 / 36 gives 7, so the reservation of 8 below is
    // refused before any texture is made.
    EXPECT_EQ(pass_gen_cap(2048, 1536), 7);
    EXPECT_EQ(pass_gen_cap(0, 480), 0);
    start(1, 64, 48);
    EXPECT_EQ(pass_gen_reserve(0, 8, 2048, 1536), 0);
    EXPECT_STREQ(s_pass_begin_diag.resource, "generation_slot_cap");
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 0u);
    EXPECT_EQ(pass_gen_reserve(0, 2, 64, 48), 1);
    uint64_t bytes = 0;
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 2u);
    EXPECT_EQ(bytes, 2u * 64 * 48 * 4);
}

TEST_F(GlPass, AChangedCpuPixelOutsideTheJournalFailsVerification)
{
    start(1, 64, 48);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 1, 1, 0), 1);
    // Column 400, row 400 lies outside the 64 x 48 rectangle, and a direct write leaves no journal
    // entry, so the end cannot put it back. Flipping the same bit again later restores the word.
    vram[400 * 1024 + 400] ^= 1;  // behind the renderer's back
    gl_renderer_pass_end(0, 0);
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 0);
    vram[400 * 1024 + 400] ^= 1;
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 64, 48, 0, 1, 1), 1);
    gl_renderer_pass_end(0, 0);
    // The result belongs to the latest pass; an earlier failure does not stick.
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
}

TEST_F(GlPass, TheDumpTakesOnlyAPlainFolderNameInsideTheDumpFolder)
{
    const struct {
        const char* dir;
        int32_t count, armed;
    } cases[] = {
        {"run1", 3, 3},       {"run1", 0, 0},   {nullptr, 3, 0},   {"", 3, 0},      {"..", 3, 0},
        {"../etc", 3, 0},     {"/tmp/x", 3, 0}, {"a/b", 3, 0},     {"a\\b", 3, 0},  {".hidden", 3, 0},
        {"c:x", 3, 0},        {"tab\there", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "null");
        // Armed with another folder first, so that a refusal or a count of 0 is seen to clear the
        // old folder and count rather than leave them in force.
        gl_renderer_pass_dump_arm("earlier", 5);
        EXPECT_EQ(gl_renderer_pass_dump_arm(c.dir, c.count), c.armed);
        EXPECT_EQ(s_pdump_left, c.armed);
        EXPECT_EQ(std::string(s_pdump_dir), c.armed ? std::string(PASS_DUMP_ROOT "/") + c.dir : "");
    }
    // sizeof counts the root's terminating zero, which here makes room for the slash, so root,
    // slash and name come to exactly 400 characters.
    const std::string longest(400 - sizeof PASS_DUMP_ROOT, 'a');
    EXPECT_EQ(gl_renderer_pass_dump_arm(longest.c_str(), 1), 1);
    EXPECT_EQ(std::strlen(s_pdump_dir), 400u);
    EXPECT_EQ(gl_renderer_pass_dump_arm((longest + "a").c_str(), 1), 0) << "no silent cut";
}

TEST_F(GlPass, ThePlannerSpendsTheIdleTimeOnThePresentsOfTheWindow)
{
    start(1, 64, 48);
    render_pass_reset_session();
    RenderPassPlanDiag d0, d;
    gl_renderer_pass_plan_diag(&d0);
    // A 60 Hz source shown at 240 Hz: presents 4.17 ms apart, the first
    // just after the frame's end.
    const double f = double(gl_renderer_perf_frequency());
    // Times are in ticks of the performance counter. A 60 Hz frame holds four presents at 240 Hz;
    // the first falls almost on the frame itself, which leaves three in between, near phases 0.25,
    // 0.5 and 0.75.
    s_interp_schedule.frame_end = 1e9;
    s_interp_schedule.period = f / 240.0;
    s_interp_schedule.next_slot = 1e9 + 1000.0;
    s_intervals_since_plan = 1;
    s_idle_ticks_accum = uint64_t(f * 0.005);
    s_pass_ticks_accum = 0;  // the earlier tests' passes
    uint32_t phases[16];
    // Three passes are wanted, but with no measured cost just one is planned, and it goes to the
    // middle phase.
    ASSERT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 1u) << "no estimate yet: one pass to measure";
    EXPECT_NEAR(phases[0] / 65536.0, 0.5, 0.001);
    gl_renderer_pass_plan_diag(&d);
    EXPECT_EQ(d.plans - d0.plans, 1u);
    EXPECT_EQ(d.wanted, 3u);
    EXPECT_EQ(d.planned, 1u);
    EXPECT_NEAR(d.budget_ms, 4.0, 0.01) << "80 % of the idle 5 ms";
    EXPECT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 0u) << "no present since the last plan";

    // The first plan used up both the present interval and the idle time. Giving back the interval
    // alone gets past the check for a present and reaches the one for credit.
    s_intervals_since_plan = 1;  // and no idle time: no credit
    EXPECT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 0u);
    gl_renderer_pass_plan_diag(&d);
    EXPECT_EQ(d.zero_credit_refusals - d0.zero_credit_refusals, 1u);
    RenderPassStats st;
    render_pass_get_stats(&st);
    // Two calls above returned nothing, yet one refusal is counted: asking again before another
    // present is not one.
    EXPECT_EQ(st.refused, 1u);
    EXPECT_EQ(st.plans, 1u);
    EXPECT_EQ(psx_mod_render_pass_plan(9, 0, phases, 16), 0u) << "at most 8 frames";
}

// A renderer started again (a renderer switch, a context made again)
// crops and plans its passes with nothing of the context before it: the
// rectangle of its last present, what its presents and passes cost and
// the idle time it left.
TEST_F(GlPass, AContextMadeAgainCropsAndPlansWithNothingOfTheOldOne)
{
    start(2, 64 * 2, 48 * 2);
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    for (uint64_t t : {10u, 50u, 20u})
        gl_renderer_pass_note_cost(t);
    const double f = double(gl_renderer_perf_frequency());
    // Leftovers that would distort the next plan if they survived: a large accumulated present
    // time and a present cost of 4 ms.
    s_present_ticks_accum = uint64_t(f * 0.030);
    s_present_cost_ema = f * 0.004;
    ASSERT_EQ(gl_renderer_pass_begin(100, 50, 64, 48, 1, 1, 0), 0) << "the present's 320 x 240 crop";

    // Shuts the renderer down without the fixture's TearDown, which would clear the crop itself.
    // The old state can thus only disappear through the renderer's own shutdown and start.
    gl_renderer_shutdown();
    start(2, 64 * 2, 48 * 2);
    ASSERT_EQ(gl_renderer_pass_begin(100, 50, 64, 48, 1, 1, 0), 1) << reason();
    gl_renderer_pass_end(32768, 1);
    EXPECT_EQ(gl_pass_cost_estimate(), 0.0) << "no pass measured on this context";

    render_pass_reset_session();
    RenderPassPlanDiag d;
    s_interp_schedule.frame_end = 1e9;
    s_interp_schedule.period = f / 240.0;
    s_interp_schedule.next_slot = 1e9 + 1000.0;
    s_intervals_since_plan = 1;
    s_idle_ticks_accum = uint64_t(f * 0.005);
    s_pass_ticks_accum = 0;  // the pass just made
    uint32_t phases[16];
    EXPECT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 1u);
    gl_renderer_pass_plan_diag(&d);
    EXPECT_EQ(d.present_ms, 0.0);
    EXPECT_EQ(d.present_reserve_ms, 0.0);
    EXPECT_NEAR(d.budget_ms, 4.0, 0.01) << "80 % of this context's idle 5 ms";
}

TEST_F(GlPass, TheCostModelBelongsToOneCaptureSize)
{
    start(1, 64, 48);
    // Makes the count of allocations at the begin equal to the present one, so the costs noted
    // below are taken as those of passes that allocated nothing.
    s_pass_allocs_begin = s_pass_allocs;  // passes that made no GL object
    for (uint64_t t : {10u, 50u, 20u})
        gl_renderer_pass_note_cost(t);
    // 20 is the middle one of 10, 50 and 20; their mean would be about 26.7, pulled up by the
    // single slow pass.
    EXPECT_EQ(gl_pass_cost_estimate(), 20.0);
    s_interp_w = 128;
    EXPECT_EQ(gl_renderer_pass_note_cost(30), 0.0) << "a new size starts afresh";
}

}  // namespace
