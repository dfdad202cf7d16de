// The renderer layer: back-end selection and its fallback line, optional
// slots, and the replacement-texture notices around draws, fills, copies and
// uploads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/gpu/gpu_renderer.h"
#include "tests/runtime/gpu/renderer_doubles.h"

using rdouble::log;

namespace {

// A table that draws with the software rasteriser but records the slots the
// tests look at, and has the two slots the software table leaves empty.
void rec_copy(int sx, int sy, int dx, int dy, int w, int h)
{
    log.push_back("copy " + std::to_string(sx) + " " + std::to_string(sy) + " " + std::to_string(dx) + " " +
                  std::to_string(dy) + " " + std::to_string(w) + " " + std::to_string(h));
}
void rec_flat_rect(int x, int y, int w, int h, uint16_t)
{
    log.push_back("flat_rect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                  std::to_string(h));
}
void rec_transfer_in(int x, int y, int w, int h, const uint16_t*)
{
    log.push_back("transfer_in " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                  std::to_string(h));
}
// Logs first, then really initialises the software rasteriser, because the slots make_gl_like
// leaves alone still draw with it and need the VRAM pointer.
void rec_init(uint16_t* vram)
{
    log.push_back("init");
    sw_renderer_init(vram);
}
// Writes the kind and then all six numbers, so kinds that use fewer show trailing zeros, as in
// "note 4 0 0 0 0 0 0".
void rec_note(int kind, int a, int b, int c, int d, int e, int f)
{
    std::string s = "note " + std::to_string(kind);
    for (int v : {a, b, c, d, e, f})
        s += " " + std::to_string(v);
    log.push_back(s);
}
void rec_upload_open(int open) { log.push_back("upload_open " + std::to_string(open)); }

// Starts from a copy of the software table, so each slot not replaced here keeps working.
// with_notes decides how the layer reports texture changes: with hd_texture_note filled they
// arrive as "note" entries, and without it the layer calls the gpu_hd_textures doubles directly.
// The name pointer is stored as it is, so the string must outlive the table.
GrBackend make_gl_like(const char* name, bool with_notes)
{
    GrBackend t = SW_BACKEND;
    t.name = name;
    t.init = rec_init;
    t.copy_rect = rec_copy;
    t.draw_flat_rect = rec_flat_rect;
    t.vram_transfer_in = rec_transfer_in;
    if (with_notes) {
        t.hd_texture_note = rec_note;
        t.vram_upload_open = rec_upload_open;
    }
    return t;
}

// Both tables carry the same name, so tests tell them apart by address or by the entries they log.
const GrBackend k_direct = make_gl_like("opengl", false);
const GrBackend k_threaded = make_gl_like("opengl", true);

std::string select_and_capture(int id)
{
    testing::internal::CaptureStdout();
    gr_set_backend(id);
    return testing::internal::GetCapturedStdout();
}

// Gives each test its own zeroed VRAM with software selected at scale 1. The selected back end,
// the doubles and log are global, so they are put back around every test.
class Renderer : public ::testing::Test {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);

    void SetUp() override
    {
        // Comes first so that no OpenGL table or texture flag from an earlier test is still set
        // while the layer is initialised.
        rdouble::reset();
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gr_init(vram.data());
        sw_renderer_set_scale(1);
        // Has to be last: gr_init has just logged "set_vram", which would otherwise head every
        // expected list.
        log.clear();
    }
    void TearDown() override
    {
        // The selection outlives the test body, and one test installs a table local to its body,
        // so software is selected again here.
        rdouble::reset();
        gr_set_backend(GR_BACKEND_SOFTWARE);
    }
    void use_gl(const GrBackend* table)
    {
        // The table must be in place before the selection, which asks gl_backend_get for it.
        // gr_init then hands the VRAM to the new back end, and the entries that causes are
        // dropped. hd_active and hd_dump keep their values.
        rdouble::gl_table = table;
        select_and_capture(GR_BACKEND_OPENGL);
        gr_init(vram.data());
        log.clear();
    }
};

TEST_F(Renderer, AnUnavailableRendererPrintsTheFallbackLineOnceAndKeepsSoftware)
{
    // reset left gl_table null, so the lookup finds no OpenGL table and the layer stays on
    // software.
    const std::string gl = select_and_capture(GR_BACKEND_OPENGL);
    EXPECT_EQ(gl, "kestravin: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n");
    // The size counts bytes: 55 before the dash, 3 for the dash in UTF-8 and 26 after it, newline
    // included.
    EXPECT_EQ(gl.size(), 84u);
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(gr_active_table(), &SW_BACKEND);

    EXPECT_EQ(select_and_capture(GR_BACKEND_VULKAN),
              "kestravin: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(select_and_capture(GR_BACKEND_SOFTWARE), "");
    EXPECT_EQ(select_and_capture(7), "");
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
}

TEST_F(Renderer, AnAvailableRendererIsNamedAndRefreshFollowsItsCurrentTable)
{
    rdouble::gl_table = &k_direct;
    EXPECT_EQ(select_and_capture(GR_BACKEND_OPENGL), "kestravin: renderer = opengl (opengl)\n");
    EXPECT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    EXPECT_EQ(gr_active_table(), &k_direct);

    // Only the lookup's answer changes; gr_set_backend is not called again, so the new table can
    // only come from the refresh.
    rdouble::gl_table = &k_threaded;  // the render thread started
    gr_refresh_backend();
    EXPECT_EQ(gr_active_table(), &k_threaded);

    // gl_table still holds k_threaded, so a refresh that ignored the selection would switch away
    // from software here.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gr_refresh_backend();  // software stays software
    EXPECT_EQ(gr_active_table(), &SW_BACKEND);
}

TEST_F(Renderer, MissingOptionalSlotsAreNoOpsAndWideSupportFollowsTheTable)
{
    gr_set_dither(1);
    gr_set_depth_triangle(1, 1.0f, 2.0f, 3.0f);
    // Nothing is expected of these three calls beyond returning. The software table has no
    // vram_upload_open, so this one meets an empty slot.
    gr_vram_upload_set_open(1);
    EXPECT_EQ(gr_wide_supported(), 1);

    // The layer is given the address of this local table, so it has to live as long as the calls
    // below.
    GrBackend bare = SW_BACKEND;
    bare.wide_configure = nullptr;
    bare.wide_set_target = nullptr;
    bare.render_wide_display = nullptr;
    bare.wide_dump_full = nullptr;
    use_gl(&bare);
    EXPECT_EQ(gr_wide_supported(), 0);
    gr_wide_configure(400, 40);
    gr_wide_set_target(0);
    // Left uninitialised because only the returned 0 is checked, not the contents.
    uint32_t px[4];
    uint32_t w = 1, h = 1;
    EXPECT_EQ(gr_render_wide_display(px, 16, 0, 0, 1), 0);
    EXPECT_EQ(gr_wide_dump_full(px, 4, &w, &h, 0), 0);
}

TEST_F(Renderer, SoftwareHasWideSurfacesThroughTheLayer)
{
    gr_wide_configure(8, 2);
    gr_wide_set_target(0);
    gr_wide_clear(0, 0, 512, 0x7FFF);
    std::vector<uint32_t> px(8 * 2);
    // px holds two rows of eight pixels, hence a pitch of 8 * 4 bytes and a result of 16. The
    // clear colour 0x7FFF has all three 5-bit channels full and comes out with every bit set.
    EXPECT_EQ(gr_render_wide_display(px.data(), 8 * 4, 0, 10, 2), 16);
    EXPECT_EQ(px[0], 0xFFFFFFFFu);
    // SetUp does not touch the wide configuration, so it is undone here or later tests would
    // inherit it.
    gr_wide_configure(0, 0);
}

TEST_F(Renderer, InitTellsReplacementTexturesTheVramBeforeTheBackEnd)
{
    use_gl(&k_direct);
    // use_gl has already initialised once and cleared the log, so this second call is the one
    // whose order is checked.
    gr_init(vram.data());
    EXPECT_EQ(log, (std::vector<std::string>{"set_vram", "init"}));
}

TEST_F(Renderer, DrawsInvalidateOnlyWhatLandsInsideTheDrawingArea)
{
    rdouble::hd_active = 1;
    // Both corners are inclusive: the area covers 100 to 199 on each axis.
    gr_set_draw_area(100, 100, 199, 199);

    gr_draw_flat_triangle(0, 0, 50, 0, 0, 50, 1);  // wholly outside
    EXPECT_TRUE(log.empty());
    // The triangle's bounding box runs from 90 to 150 on both axes; cut to the area it is 100 to
    // 150, which is 51 pixels each way.
    gr_draw_flat_triangle(90, 150, 150, 90, 150, 150, 1);  // partly inside
    EXPECT_EQ(log, (std::vector<std::string>{"invalidate 100 100 51 51"}));
    log.clear();

    // x 190 to 250 is cut at 199, leaving 10 columns; y 120 to 130 lies inside and counts both
    // ends, giving 11 rows.
    gr_draw_line(190, 120, 250, 130, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"invalidate 190 120 10 11"}));
    log.clear();

    gr_fill_rect(0, 0, 16, 8, 1);  // fills are not clipped
    EXPECT_EQ(log, (std::vector<std::string>{"invalidate 0 0 16 8"}));
    log.clear();

    gr_vram_write(5, 6, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"invalidate 5 6 1 1"}));
    log.clear();

    rdouble::hd_active = 0;
    gr_draw_flat_triangle(90, 150, 150, 90, 150, 150, 1);
    gr_fill_rect(0, 0, 16, 8, 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(Renderer, AnEmptyFlatRectangleReachesTheBackEndButInvalidatesNothing)
{
    use_gl(&k_direct);
    rdouble::hd_active = 1;
    gr_draw_flat_rect(10, 10, 0, 5, 1);
    gr_draw_flat_rect(10, 10, 5, 0, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"flat_rect 10 10 0 5", "flat_rect 10 10 5 0"}));
    log.clear();
    gr_draw_flat_rect(10, 10, 5, 3, 1);
    // The order matters too: the notice follows the back end's draw.
    EXPECT_EQ(log, (std::vector<std::string>{"flat_rect 10 10 5 3", "invalidate 10 10 5 3"}));
}

TEST_F(Renderer, CopiesAreBracketedOnlyWhileReplacementTexturesAreActive)
{
    use_gl(&k_direct);
    gr_copy_rect(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(log, (std::vector<std::string>{"copy 1 2 3 4 5 6"}));
    log.clear();

    rdouble::hd_active = 1;
    gr_copy_rect(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(log, (std::vector<std::string>{"begin_copy 1 2 3 4 5 6", "copy 1 2 3 4 5 6", "end_copy"}));
    log.clear();

    use_gl(&k_threaded);  // a back end that orders the notices with its own work
    gr_copy_rect(1, 2, 3, 4, 5, 6);
    // The opening note puts the destination first: 3 4 is where the copy lands, 5 6 its size and 1
    // 2 its source, whereas begin_copy keeps the order of the call.
    EXPECT_EQ(log, (std::vector<std::string>{"note 3 3 4 5 6 1 2", "copy 1 2 3 4 5 6", "note 4 0 0 0 0 0 0"}));
}

TEST_F(Renderer, UploadsOpenTransferNoteAndCloseInOrder)
{
    const uint16_t px[4] = {1, 2, 3, 4};
    use_gl(&k_threaded);
    gr_vram_upload_begin(8, 9, 2, 2);
    gr_vram_upload_commit(8, 9, 2, 2, px);
    // With replacement textures inactive the upload is still opened and closed, but no notes
    // appear between.
    EXPECT_EQ(log, (std::vector<std::string>{"upload_open 1", "transfer_in 8 9 2 2", "upload_open 0"}));
    log.clear();

    rdouble::hd_active = 1;
    gr_vram_upload_begin(8, 9, 2, 2);
    gr_vram_upload_commit(8, 9, 2, 2, px);
    gr_vram_transfer_in(0, 0, 2, 2, px);
    // Any nonzero value should reach the back end as 1, hence "upload_open 1" for this 5.
    gr_vram_upload_set_open(5);
    gr_fill_rect(1, 1, 2, 2, 0);
    // Note 2 precedes a bracketed transfer and note 1 follows any transfer; the plain
    // gr_vram_transfer_in gets only note 1 and no open or close. The fill's invalidation arrives
    // as note 0.
    EXPECT_EQ(log, (std::vector<std::string>{"upload_open 1", "note 2 8 9 2 2 0 0", "transfer_in 8 9 2 2",
                                             "note 1 8 9 2 2 0 0", "upload_open 0", "transfer_in 0 0 2 2",
                                             "note 1 0 0 2 2 0 0", "upload_open 1", "note 0 1 1 2 2 0 0"}));
    log.clear();

    // k_direct has neither optional slot, so the open and close entries vanish and the notices
    // come from the doubles under their own names.
    use_gl(&k_direct);
    gr_vram_upload_begin(8, 9, 2, 2);
    gr_vram_upload_commit(8, 9, 2, 2, px);
    EXPECT_EQ(log, (std::vector<std::string>{"begin_upload 8 9 2 2", "transfer_in 8 9 2 2", "track_upload 8 9 2 2"}));
}

TEST_F(Renderer, TextureDumpingObservesTexturedDrawsWithTheirBoxWindowAndSemiFlag)
{
    rdouble::hd_dump = 1;
    gr_set_texture_window(0x12345);
    gr_set_semi_transparency(1, 2);
    gr_draw_textured_rect(0, 0, 16, 8, 32, 40, 0, 480, 0x85);
    // 133 is 0x85 and 74565 is 0x12345. The box is inclusive: 32 + 16 - 1 = 47 and 40 + 8 - 1 =
    // 47. The last 1 is the semi-transparency flag; the mode 2 is not passed on.
    EXPECT_EQ(log, (std::vector<std::string>{"observe 133 0 480 32 40 47 47 74565 1"}));
    log.clear();

    // A triangle whose u grows to the right along x loses its last column;
    // with perspective weights the whole range counts.
    gr_draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0, 480, 0x85);
    EXPECT_EQ((std::vector<int>(rdouble::last_box, rdouble::last_box + 4)), (std::vector<int>{0, 0, 15, 15}));
    gr_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    gr_draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0, 480, 0x85);
    EXPECT_EQ((std::vector<int>(rdouble::last_box, rdouble::last_box + 4)), (std::vector<int>{0, 0, 16, 16}));
    // The weights lived for that one triangle.
    gr_draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0, 480, 0x85);
    // Index 2 is the box's upper u, back at 15 from 16.
    EXPECT_EQ(rdouble::last_box[2], 15);
    log.clear();

    // hd_dump is still 1, so the empty log comes from the change of back end and not from dumping
    // being off.
    use_gl(&k_direct);  // OpenGL observes its own draws
    gr_draw_textured_rect(0, 0, 16, 8, 32, 40, 0, 480, 0x85);
    EXPECT_TRUE(log.empty());
}

}  // namespace
