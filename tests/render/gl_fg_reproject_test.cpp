// Depth reprojection on llvmpipe, fed as gl_fg_feed.h describes: a pan
// of the frame-generation scene with a small flat element (a needle) that
// moves 12 pixels a frame below it, over a blue clear. The pair the
// in-between frames are made from is frames 1 (buffer 256) and 2 (buffer
// 0); both were accepted, so both real pictures are kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/framegen/fg_flip.h"
#include "render/framegen/fg_record.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_reproject.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_fg_feed.h"
#include "tests/render/gl_fg_keep.h"
#include "tests/render/gl_program_wrap.h"

namespace {

using kv_gl_test::fg_exec;
using kv_gl_test::k_ms;

constexpr int k_blue = 0x7C00, k_yellow = 0x03FF;

// Frame i into buffer (i odd: 256, else 0) and its flip, 16 ms after the
// last: the scene turned by 0.03 rad a frame and the needle at x = 240 +
// 12 i, y 200..220.
void frame(int i, bool needle)
{
    const int y0 = i % 2 ? 256 : 0;
    fg_exec(RTH_DRAW_AREA, {0, y0, 319, y0 + 239});
    fg_exec(RTH_FILL, {0, y0, 320, 240, k_blue});
    kv_gl_test::fg_draw_scene(0.03 * i, y0);
    if (needle) {
        const int x = 240 + 12 * i;
        fg_exec(RTH_FLAT_TRI, {x, y0 + 200, x + 20, y0 + 200, x, y0 + 220, k_yellow});
    }
    kv_gl_test::g_fg_clock += 16 * k_ms;
    kv_gl_test::fg_present(0, y0, 320, 240);
}

using Picture = std::vector<uint8_t>;

Picture picture(GLuint tex) { return kv_gl_test::texture<uint8_t>(tex, GL_RGBA, GL_UNSIGNED_BYTE, 4); }

const uint8_t* at(const Picture& p, int x, int y) { return &p[4 * (size_t(y) * 1024 + x)]; }

// Each of red, green and blue as H (above 200), L (below 50) or ?.
std::string rgb(const uint8_t* c)
{
    std::string s;
    for (int i = 0; i < 3; i++)
        s += c[i] > 200 ? 'H' : c[i] < 50 ? 'L' : '?';
    return s;
}

// Pixels of a 320 x 240 picture at rows ya of a and yb of b whose
// colours differ (neighbouring triangles of the scene differ by 8 in red).
int differing(const Picture& a, int ya, const Picture& b, int yb)
{
    int n = 0;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            for (int c = 0; c < 3; c++)
                if (std::abs(int(at(a, x, ya + y)[c]) - int(at(b, x, yb + y)[c])) > 4) {
                    n++;
                    break;
                }
    return n;
}

class GlFgReproject : public kv_gl_test::GlDraw {
protected:
    // Every test runs on a second context, made after one that replayed a
    // flip with frame generation on, as when the renderer is started again
    // in one process: nothing of the first may reach the second.
    void SetUp() override
    {
        GlDraw::SetUp();
        for (const char* v : {"PSX_FRAME_GEN_FORCE", "PSX_RP_DEBUG", "PSX_RP_NOPREV"})
            unsetenv(v);
        init_at(1);
        begin(1);
        kv_gl_test::fg_present(0, 0, 320, 240);
        gl_renderer_shutdown();
        init_at(1);
        // The GPU's drawing state outlives a context; the frames here draw
        // without setting it.
        reset_state(GL_BACKEND);
        begin(1);
        gl_renderer_frame_gen_configure(144.0, 59.94);
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "before any pan";
    }
    void TearDown() override
    {
        kv_gl_test::g_fg_clock = 0;
        kv_gl_test::g_fail_fs_with = nullptr;
        s_fg_pending = 0;
        gl_renderer_set_frame_generation_method(0);
        gl_renderer_set_frame_generation(0);
        glb_wide_configure(0, 0);
        s_fg_nbuf = 0;
        for (const char* v : {"PSX_RP_DEBUG", "PSX_RP_NOPREV"})
            unsetenv(v);
        keep.restore();
        GlDraw::TearDown();
    }
    const kv_gl_test::FgThrottleKeep keep;
    // Frame generation started afresh with a method, a while after
    // anything before: no cadence carries over.
    void begin(int method)
    {
        s_fg_pending = 0;
        s_fg_nbuf = 0;
        gl_renderer_set_frame_generation(0);
        gl_renderer_set_frame_generation(1);
        gl_renderer_set_frame_generation_method(method);
        static uint64_t start = 0;
        start += 10000 * k_ms;
        kv_gl_test::g_fg_clock = start;
    }
    // Three frames; the last flip is accepted and its first in-between
    // frame drawn at once (into the generation surface at buffer 0), at
    // phase step / period: the sequence before is ended first and its
    // cadence dropped. Counts from there in generated0, frames0 and
    // fallback0.
    void pan(bool needle)
    {
        kv_gl_test::fg_present(0, 0, 320, 240);
        kv_gl_test::fg_present(0, 256, 320, 240);
        frame(0, needle);
        frame(1, needle);
        fg_present_real();
        s_fg_due = 0;
        generated0 = s_fg_generated.load();
        frames0 = s_rp_frames;
        fallback0 = s_rp_fallback;
        frame(2, needle);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "left queued by the pan";
    }
    std::string json()
    {
        char buf[4096];
        gl_renderer_frame_gen_json(buf, sizeof buf);
        return buf;
    }
    uint64_t generated0 = 0, frames0 = 0, fallback0 = 0;
};

// The warp carries the newer picture along the camera's path: its
// in-between frame agrees with the one the replay draws clearly better
// than the unmoved newer picture does (it keeps the newer outline of the
// scene, where nothing is drawn around it). The rest of the sequence is warped too,
// and the diagnostics count it.
TEST_F(GlFgReproject, APanIsWarpedAsTheReplayWouldDrawIt)
{
    begin(0);
    pan(false);
    ASSERT_EQ(s_fg_generated.load(), generated0 + 1) << s_fg_noplan_why << s_fg_reject_why;
    const Picture replayed = picture(s_fg_hr_tex);
    // The replay may have placed the older frame: its picture is drawn in
    // that frame's rows (the fresh surface's other rows stay black).
    const int ry = at(replayed, 20, 20)[2] > 200 ? 0 : 256;
    ASSERT_EQ(rgb(at(replayed, 20, ry + 20)), "LLH");
    const Picture newer = picture(s_hr_tex);
    fg_present_real();

    begin(1);
    pan(false);
    ASSERT_EQ(s_fg_generated.load(), generated0 + 1) << s_fg_noplan_why << s_fg_reject_why;
    EXPECT_EQ(s_rp_frames, frames0 + 1) << "drawn through the warp";
    EXPECT_EQ(s_rp_fallback, fallback0);
    EXPECT_GE(s_rp_zn, 150u) << "the scene's 50 triangles are in the class map";
    const Picture warped = picture(s_fg_hr_tex);
    const int moved = differing(newer, 0, replayed, ry), off = differing(warped, 0, replayed, ry);
    EXPECT_GT(moved, 500) << "the in-between frame shows the scene elsewhere";
    EXPECT_LT(off * 2, moved) << "warped " << off << " pixels off, the newer picture " << moved;

    uint64_t t = s_fg_due;
    for (int i = 0; i < 8 && s_fg_pending; i++) {
        kv_gl_test::g_fg_clock = t;
        if (!(t = fg_tick(nullptr, t)))
            break;
    }
    EXPECT_EQ(s_fg_pending, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "left queued by the rest of the sequence";
    EXPECT_EQ(s_rp_frames - frames0, s_fg_generated.load() - generated0) << "every in-between frame was warped";
    const std::string j = json();
    EXPECT_NE(j.find("\"reproject\":1,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"reprojected\":" + std::to_string(s_rp_frames) + ","), std::string::npos) << j;
    EXPECT_EQ(j.find("\"rp_zn\":0,"), std::string::npos) << j;
}

// A program that does not build: the driver's complaint is printed, the
// method falls back to replay and the in-between frame is replayed;
// setting the method again tries once more.
TEST_F(GlFgReproject, AProgramThatDoesNotBuildFallsBackToReplay)
{
    kv_gl_test::g_fail_fs_with = "u_has_prev";
    testing::internal::CaptureStdout();
    pan(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: GL shader compile failed: "), std::string::npos) << out;
    EXPECT_EQ(s_fg_reproject, 0);
    EXPECT_EQ(gl_renderer_frame_generation_method(), 0);
    EXPECT_EQ(s_fg_generated.load(), generated0 + 1) << "replayed instead";
    EXPECT_EQ(s_rp_frames, frames0);
    EXPECT_NE(json().find("\"reproject\":0,"), std::string::npos);

    kv_gl_test::g_fail_fs_with = nullptr;
    gl_renderer_set_frame_generation_method(1);
    EXPECT_EQ(rp_resources(), 1);
    EXPECT_EQ(s_fg_reproject, 1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// PSX_RP_DEBUG=2 paints the classes (world green, the newer picture
// black, the older picture blue); the objects-only replay then draws only
// the needle over them, between its two places, and no scene triangle.
TEST_F(GlFgReproject, TheClassesInFalseColourWithOnlyTheNeedleReplayedOverThem)
{
    setenv("PSX_RP_DEBUG", "2", 1);
    pan(true);
    ASSERT_EQ(s_rp_frames, frames0 + 1) << s_fg_noplan_why << s_fg_reject_why;
    const Picture p = picture(s_fg_hr_tex);
    EXPECT_EQ(rgb(at(p, 160, 120)), "LHL") << "world geometry, not replayed";
    EXPECT_EQ(rgb(at(p, 20, 20)), "LLL") << "nothing drawn there: the newer picture";
    EXPECT_EQ(rgb(at(p, 280, 201)), "LLH") << "under the newer needle only: the older picture";
    EXPECT_EQ(rgb(at(p, 265, 202)), "HHL") << "the needle, replayed";
}

// PSX_RP_DEBUG=1 shows where the warp fetched from as a 32-pixel checker
// in blue: at (140, 120) the source column lies in 128..159, row in 96..127.
TEST_F(GlFgReproject, TheWarpsSourcePositionsAsAPattern)
{
    setenv("PSX_RP_DEBUG", "1", 1);
    pan(false);
    ASSERT_EQ(s_rp_frames, frames0 + 1) << s_fg_noplan_why << s_fg_reject_why;
    const Picture p = picture(s_fg_hr_tex);
    EXPECT_EQ(int(at(p, 140, 120)[2]), 255);
}

// Under the newer needle, away from where it is replayed: the older
// picture's blue clear, or with PSX_RP_NOPREV the newer needle itself.
TEST_F(GlFgReproject, NoPrevShowsTheNewerPictureUnderAMovingFlatElement)
{
    const struct {
        const char* noprev;
        const char* seen;
    } cases[] = {{nullptr, "LLH"}, {"1", "HHL"}, {"0", "LLH"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noprev ? c.noprev : "unset");
        if (c.noprev)
            setenv("PSX_RP_NOPREV", c.noprev, 1);
        else
            unsetenv("PSX_RP_NOPREV");
        begin(1);  // the programs are built again, with the switch read
        pan(true);
        ASSERT_EQ(s_rp_frames, frames0 + 1) << s_fg_noplan_why << s_fg_reject_why;
        EXPECT_EQ(rgb(at(picture(s_fg_hr_tex), 280, 201)), c.seen);
        fg_present_real();
    }
}

// A VRAM present keeps the VRAM picture even where a native-wide surface
// has its base at the display's x: a wide picture would never match the
// frame's width, and every in-between frame would fall back.
TEST_F(GlFgReproject, AVramPresentBesideAWideSurfaceKeepsTheVramPicture)
{
    glb_wide_configure(428, 54);
    ASSERT_NE(wide_fbo_for(0), 0u);
    pan(false);
    EXPECT_EQ(s_rp_frames, frames0 + 1);
    EXPECT_EQ(s_rp_fallback, fallback0);
    EXPECT_EQ(s_rp_ls_w[s_rp_ls_new], 320);
}

// A context torn down while frame generation runs (by either method) and
// a new one made: frame generation stays on, none of the old context's
// names is used again, and the same pan is generated as before, into
// surfaces, kept pictures and programs of the new context.
TEST_F(GlFgReproject, ANewContextMakesItsOwnGenerationResources)
{
    for (int method : {0, 1}) {
        SCOPED_TRACE(method ? "reprojection" : "replay");
        begin(method);
        pan(false);
        ASSERT_EQ(s_fg_generated.load(), generated0 + 1) << s_fg_noplan_why << s_fg_reject_why;
        ASSERT_EQ(s_rp_frames, frames0 + uint64_t(method));
        const Picture first = picture(s_fg_hr_tex);

        gl_renderer_shutdown();
        EXPECT_EQ(s_fg_on, 1);
        EXPECT_EQ(s_fg_pending, 0) << "the held frame went with the context";
        for (GLuint name : {s_fg_hr_fbo, s_fg_hr_tex, s_fg_hr_rb, s_fg_real_fbo, s_fg_real_tex, s_rp_ls_fbo[0],
                            s_rp_ls_fbo[1], s_rp_ls_tex[0], s_rp_ls_tex[1], s_rp_zfbo, s_rp_ztex})
            EXPECT_EQ(name, 0u);
        EXPECT_EQ(s_rp_ls_li[0], -1);
        EXPECT_EQ(s_rp_ls_li[1], -1);

        init_at(1);
        kv_gl_test::g_fg_clock += 10000 * k_ms;
        pan(false);
        ASSERT_EQ(s_fg_generated.load(), generated0 + 1) << s_fg_noplan_why << s_fg_reject_why;
        EXPECT_EQ(s_rp_frames, frames0 + uint64_t(method)) << "warped again";
        EXPECT_EQ(s_rp_fallback, fallback0);
        EXPECT_EQ(s_fg_reproject, method);
        ASSERT_TRUE(glIsTexture(s_fg_hr_tex));
        EXPECT_NE(s_fg_hr_fbo, s_hr_fbo);
        EXPECT_NE(s_fg_hr_tex, s_hr_tex);
        if (method) {
            EXPECT_TRUE(glIsTexture(s_rp_ls_tex[s_rp_ls_new]));
        }
        const Picture again = picture(s_fg_hr_tex);
        EXPECT_EQ(differing(first, 0, again, 0), 0);
        EXPECT_EQ(differing(first, 256, again, 256), 0);
        fg_present_real();
    }
}

// An object moving on its own: all three vertices move on their own and
// the camera does not carry one of them to where it was in the other
// frame, by more than 4 % of its depth (plus one unit).
TEST_F(GlFgReproject, AnObjectIsATriangleTheCameraDoesNotCarry)
{
    FgPrim p{};
    const float pos[9] = {0, 0, 100, 10, 0, 100, 0, 10, 100};
    std::memcpy(p.pos, pos, sizeof pos);
    FgPrimList list{&p, 1, 1};
    const FgCamFit fit = s_fg_fit;
    FgVertexFit* const verts = s_fg_verts;
    const uint32_t cap = s_fg_verts_cap;
    s_fg_fit = FgCamFit{};
    s_fg_fit.ok = 1, s_fg_fit.nviews = 1;
    s_fg_fit.views[0].rot[0] = 1;  // the camera stood still
    const struct {
        float dz;      // vertex 2's old place behind its place
        uint8_t kind;  // vertex 0's class
        int8_t view;   // vertex 0's view
        int32_t car;
    } cases[] = {{0, FG_VERT_OWN, 0, 0}, {4.1f, FG_VERT_OWN, 0, 1}, {4.0f, FG_VERT_OWN, 0, 0},
                 {-5, FG_VERT_OWN, 0, 1}, {5, FG_VERT_CAMERA, 0, 0}, {5, FG_VERT_OWN, -1, 0}};
    for (const auto& c : cases) {
        FgVertexFit vf[3];
        for (int k = 0; k < 3; k++)
            vf[k] = FgVertexFit{FG_VERT_OWN, 0, 1, {pos[3 * k], pos[3 * k + 1], pos[3 * k + 2]}};
        vf[0].kind = c.kind, vf[0].view = c.view;
        vf[2].old_pos[2] += c.dz;
        s_fg_verts = vf, s_fg_verts_cap = 3;
        EXPECT_EQ(rp_is_car(&list, 0), c.car) << c.dz << " " << int(c.kind) << " " << int(c.view);
        EXPECT_EQ(rp_is_car(&list, 1), 0) << "past the list";
    }
    s_fg_verts = verts, s_fg_verts_cap = cap;
    s_fg_fit = fit;
}

}  // namespace
