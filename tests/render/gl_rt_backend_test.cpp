// The recording table over a ring whose execute callback keeps every
// record: each slot recorded as its command with its payload, the queries
// answered from the mirror, the slots that take the renderer (and what a
// hold does to the rest), the widescreen view state and draw tags, and the
// direct fallbacks: a transfer too large for the ring, and any record the
// ring refuses, run at once after an acquire and are never dropped. Also
// the present record with its overlay images. No GL here: what runs
// directly runs the software twin into the CPU copy in use.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "tests/render/gl_rt_fixture.h"

// The save-state menu's image, when the test sets one.
static std::vector<uint32_t> g_menu;
static int g_menu_w = 0, g_menu_h = 0;
extern "C" int __wrap_psx_savestate_menu_overlay_image(const uint32_t** px, int* w, int* h)
{
    if (g_menu.empty())
        return 0;
    *px = g_menu.data();
    *w = g_menu_w;
    *h = g_menu_h;
    return 1;
}

// The engine's tag of the drawn primitive: its own answer unless a test
// sets one (0 or 1).
static int g_prim_tagged = -1;
extern "C" int __real_psx_ws_prim_is_tagged(void);
extern "C" int __wrap_psx_ws_prim_is_tagged(void)
{
    return g_prim_tagged >= 0 ? g_prim_tagged : __real_psx_ws_prim_is_tagged();
}

namespace {

using kv_gl_test::last_acquire;

struct Record {
    RtCommandHeader h;
    std::vector<uint8_t> payload;
    uint32_t word(int i) const
    {
        uint32_t v;
        std::memcpy(&v, payload.data() + 4 * i, 4);
        return v;
    }
};

std::vector<Record> g_records;

void capture(void*, const RtCommandHeader* h, const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    g_records.push_back(Record{*h, std::vector<uint8_t>(b, b + h->payload)});
}

void no_context(void*, int32_t) {}

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class RtBackend : public ::testing::Test {
protected:
    const GrBackend& T = GL_RT_BACKEND;
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    kv_gl_test::Threaded th;

    void SetUp() override
    {
        g_records.clear();
        g_menu.clear();
        GL_BACKEND.init(vram.data());
        th.begin(capture, no_context, nullptr);
    }
    void TearDown() override { th.end(); }
    // What the render thread has executed so far.
    const std::vector<Record>& executed()
    {
        rt_drain();
        return g_records;
    }
};

TEST_F(RtBackend, EverySlotRecordsItsCommandWithItsPayload)
{
    EXPECT_EQ(gl_backend_get(), &GL_RT_BACKEND) << "the threaded table while the render thread runs";
    struct Case {
        const char* what;
        std::function<void(const GrBackend&)> call;
        uint16_t op;
        std::vector<uint32_t> words;
    };
    const std::vector<Case> cases = {
        {"semi-transparency", [](const GrBackend& b) { b.set_semi_transparency(1, 2); }, 1, {1, 2}},
        {"mask bits", [](const GrBackend& b) { b.set_mask_bits(1, 0); }, 2, {1, 0}},
        {"texture window", [](const GrBackend& b) { b.set_texture_window(0xE2012345u); }, 3, {0xE2012345u}},
        {"colour modulation", [](const GrBackend& b) { b.set_color_modulation(10, 20, 30, 1); }, 4, {10, 20, 30, 1}},
        {"precise triangle", [](const GrBackend& b) { b.set_precise_triangle(1, 65536, -65536, 3, 4, 5, 6); }, 5,
         {1, 65536, uint32_t(-65536), 3, 4, 5, 6}},
        {"perspective triangle", [](const GrBackend& b) { b.set_perspective_triangle(1, 1.5f, 2.0f, 0.25f); }, 6,
         {1, bits(1.5f), bits(2.0f), bits(0.25f)}},
        {"dither", [](const GrBackend& b) { b.set_dither(7); }, 41, {1}},
        {"fill", [](const GrBackend& b) { b.fill_rect(1000, 500, 100, 20, 0xFFFF); }, 7, {1000, 500, 100, 20, 0xFFFF}},
        {"copy", [](const GrBackend& b) { b.copy_rect(1, 2, 3, 4, 5, 6); }, 8, {1, 2, 3, 4, 5, 6}},
        {"flat triangle", [](const GrBackend& b) { b.draw_flat_triangle(-1, 2, 3, 4, 5, 6, 0x8001); }, 9,
         {uint32_t(-1), 2, 3, 4, 5, 6, 0x8001}},
        {"gouraud triangle",
         [](const GrBackend& b) { b.draw_gouraud_triangle(1, 2, 0xFFFFFF, 3, 4, 0x123456, 5, 6, 0); }, 10,
         {1, 2, 0xFFFFFF, 3, 4, 0x123456, 5, 6, 0}},
        {"textured triangle",
         [](const GrBackend& b) { b.draw_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 768, 511, 0x1FF); },
         11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 768, 511, 0x1FF}},
        {"shaded textured triangle",
         [](const GrBackend& b) {
             b.draw_shaded_textured_triangle(1, 2, 3, 4, 0x10, 5, 6, 7, 8, 0x20, 9, 10, 11, 12, 0x30, 16, 17, 0x3F, 1);
         },
         12, {1, 2, 3, 4, 0x10, 5, 6, 7, 8, 0x20, 9, 10, 11, 12, 0x30, 16, 17, 0x3F, 1}},
        {"flat rectangle", [](const GrBackend& b) { b.draw_flat_rect(1, 2, 3, 4, 0x7C00); }, 13, {1, 2, 3, 4, 0x7C00}},
        {"textured rectangle", [](const GrBackend& b) { b.draw_textured_rect(1, 2, 3, 4, 5, 6, 7, 8, 0x3000); }, 14,
         {1, 2, 3, 4, 5, 6, 7, 8, 0x3000}},
        {"scaled textured rectangle",
         [](const GrBackend& b) { b.draw_textured_rect_scaled(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11); }, 15,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"line", [](const GrBackend& b) { b.draw_line(1, 2, 3, 4, 0xABCDEF); }, 16, {1, 2, 3, 4, 0xABCDEF}},
        {"shaded line", [](const GrBackend& b) { b.draw_shaded_line(1, 2, 0x11, 3, 4, 0x22); }, 17,
         {1, 2, 0x11, 3, 4, 0x22}},
        {"VRAM write", [](const GrBackend& b) { b.vram_write(5, 6, 0x8000); }, 18, {5, 6, 0x8000}},
        {"empty transfer", [](const GrBackend& b) { b.vram_transfer_in(4, 5, 0, 3, nullptr); }, 19, {4, 5, 0, 3}},
        {"drawing area", [](const GrBackend& b) { b.set_draw_area(1, 2, 300, 200); }, 20, {1, 2, 300, 200}},
        {"drawing offset", [](const GrBackend& b) { b.set_draw_offset(-5, 7); }, 21, {uint32_t(-5), 7}},
        {"wide configure", [](const GrBackend& b) { b.wide_configure(640, 64); }, 22, {640, 64}},
        {"wide view", [](const GrBackend& b) { b.wide_set_view(1, 2, 3, 4); }, 23, {1, 2, 3, 4}},
        {"wide target", [](const GrBackend& b) { b.wide_set_target(512); }, 24, {512}},
        {"wide target off", [](const GrBackend& b) { b.wide_disable_target(); }, 25, {0}},
        {"wide clear", [](const GrBackend& b) { b.wide_clear(0, 1, 2, 0x7FFF); }, 26, {0, 1, 2, 0x7FFF}},
        {"wide clear margins", [](const GrBackend& b) { b.wide_clear_margins(0, 1, 2, 0x1F, 3); }, 27,
         {0, 1, 2, 0x1F, 3}},
        {"depth triangle", [](const GrBackend& b) { b.set_depth_triangle(1, 0.5f, 0.25f, 2.0f); }, 39,
         {1, bits(0.5f), bits(0.25f), bits(2.0f)}},
        {"replacement-texture note", [](const GrBackend& b) { b.hd_texture_note(3, 1, 2, 3, 4, 5, 6); }, 40,
         {3, 1, 2, 3, 4, 5, 6}},
    };
    const std::vector<uint16_t> before = vram;
    for (const Case& c : cases)
        c.call(T);
    const std::vector<Record>& got = executed();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(got[i].h.opcode, c.op) << c.what;
        EXPECT_EQ(got[i].h.flags, 0) << c.what << ": no wide surface, no draw tag";
        ASSERT_EQ(got[i].h.payload, 4 * c.words.size()) << c.what;
        for (size_t k = 0; k < c.words.size(); k++)
            EXPECT_EQ(got[i].word(int(k)), c.words[k]) << c.what << " field " << k;
    }
    EXPECT_EQ(vram, before) << "nothing ran on the emulation thread";
    EXPECT_EQ(rt_held(), 0);
}

TEST_F(RtBackend, QueriesAnswerFromTheMirror)
{
    dyn_producer_seed(3);  // in force, no step on its way
    EXPECT_EQ(T.scale(), 3);
    T.set_draw_area(11, 12, 13, 14);
    int a[4];
    T.get_draw_area(&a[0], &a[1], &a[2], &a[3]);
    EXPECT_EQ(std::vector<int>(a, a + 4), (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(rt_held(), 0) << "no query acquires";

    // A mirrored base is current even where a new surface would be refused.
    const uint8_t raster = s_raster_ok;
    const int max_dim = s_gl_max_dim;
    s_raster_ok = 1;
    s_rthm_wide_w = 640;
    s_rthm_base[0] = 512;
    s_gl_max_dim = 100;
    T.wide_set_target(512);
    EXPECT_EQ(s_rthm_cur, 1);
    T.wide_set_target(0);
    EXPECT_EQ(s_rthm_cur, 0) << "too large for the GPU";
    s_gl_max_dim = 0;
    T.wide_set_target(0);
    EXPECT_EQ(s_rthm_cur, 1);
    EXPECT_EQ(s_rthm_base[1], 0);
    T.wide_configure(320, 8);
    EXPECT_EQ(s_rthm_base[0], -1) << "a new width forgets the surfaces";
    EXPECT_EQ(s_rthm_cur, 0);
    EXPECT_EQ(s_rthm_wide_off, 8);
    s_raster_ok = raster;
    s_gl_max_dim = max_dim;
    s_rthm_wide_w = 0;
}

TEST_F(RtBackend, WideSurfaceSendsTheViewStateWhenItChangesAndTagsDraws)
{
    s_rthm_wide_w = 640;
    T.draw_flat_rect(1, 1, 2, 2, 1);
    T.draw_flat_rect(1, 1, 2, 2, 1);
    T.fill_rect(0, 0, 1, 1, 0);
    g_ws_bd_stretch_on = 0;
    T.draw_flat_rect(1, 1, 2, 2, 1);
    g_ws_bd_stretch_on = 1;
    s_rthm_wide_w = 0;
    const std::vector<Record>& got = executed();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].h.opcode, RTH_WS_VIEW_STATE) << "the stored values start unknown";
    EXPECT_EQ(got[0].h.payload, 12u);
    EXPECT_EQ(got[1].h.opcode, RTH_FLAT_RECT);
    EXPECT_EQ(got[1].h.flags, RTH_TAG_VALID);
    EXPECT_EQ(got[2].h.opcode, RTH_FLAT_RECT) << "sent again only when a value changes";
    EXPECT_EQ(got[3].h.flags, 0) << "a fill carries no tag";
    EXPECT_EQ(got[4].h.flags, 0) << "no backdrop stretching, no tag";
}

// What the replay's mirror sees of each record on the render thread: the
// flat-backdrop gate and the local viewport width, from the view state the
// replay keeps.
struct Seen {
    uint16_t opcode, flags;
    int flat_gate, local_width;
};
std::vector<Seen> g_seen;

void view_probe(void*, const RtCommandHeader* h, const void* p)
{
    if (h->opcode == RTH_WS_VIEW_STATE)
        rth_exec_record(h, p);
    g_seen.push_back(Seen{h->opcode, h->flags, bd_prim_gate(nullptr, 0, 0), ws_view_local_width()});
}

// The engine's values change again before the render thread draws: the
// replay reads the copies sent with the draws, and each draw's tag holds
// its own backdrop class.
TEST_F(RtBackend, TheReplayTakesTheViewStateAndBackdropClassRecordedWithTheDraw)
{
    th.end();
    th.begin(view_probe, no_context, nullptr);
    g_seen.clear();
    s_rthm_wide_w = 426;
    const int wide_w = g_wide_w;
    g_wide_w = 426;
    gpu_ws_set_nw_flat_backdrop(1);
    T.draw_flat_rect(1, 1, 2, 2, 1);
    gpu_ws_set_nw_flat_backdrop(0);
    gpu_ws_set_nw_phase_backdrop(1);  // every primitive before the 3D phase is backdrop
    T.draw_flat_rect(1, 1, 2, 2, 1);
    gpu_ws_set_nw_phase_backdrop(0);
    T.draw_flat_rect(1, 1, 2, 2, 1);
    gpu_ws_set_nw_flat_backdrop(1);  // after the last draw: never sent
    rt_drain();
    gpu_ws_set_nw_flat_backdrop(0);
    s_rthm_wide_w = 0;
    g_wide_w = wide_w;

    struct Want {
        uint16_t opcode, flags;
        int flat_gate;
    } want[] = {
        {RTH_WS_VIEW_STATE, 0, 1},
        {RTH_FLAT_RECT, RTH_TAG_VALID, 1},
        {RTH_WS_VIEW_STATE, 0, 0},
        {RTH_FLAT_RECT, RTH_TAG_VALID | (1 << 2), 0},
        {RTH_FLAT_RECT, RTH_TAG_VALID, 0},
    };
    ASSERT_EQ(g_seen.size(), std::size(want));
    for (size_t i = 0; i < g_seen.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_seen[i].opcode, want[i].opcode);
        EXPECT_EQ(g_seen[i].flags, want[i].flags);
        EXPECT_EQ(g_seen[i].flat_gate, want[i].flat_gate);
        EXPECT_EQ(g_seen[i].local_width, 0);
    }
}

// What the replay's backdrop gate answers for each flat rectangle (x, w
// from its payload), from the tag it was recorded with.
struct Gated {
    uint16_t flags;
    int gate;
};
std::vector<Gated> g_gated;

void gate_probe(void*, const RtCommandHeader* h, const void* p)
{
    if (h->opcode != RTH_FLAT_RECT)
        return;
    int32_t f[3];
    std::memcpy(f, p, sizeof f);
    const int xs[2] = {f[0], f[0] + f[2]};
    rth_take_draw_tag(h->flags);
    g_gated.push_back(Gated{h->flags, bd_prim_gate(xs, 2, 0)});
    s_rthx_prim = 0;
}

// In phase mode a tag carries only the backdrop class the gate stretches
// by; otherwise only the tagged bit, and the gate stretches an untagged
// primitive lying on the 4:3 columns of the wide surface (24 pixels either
// side allowed).
TEST_F(RtBackend, TheDrawTagCarriesWhatTheBackdropGateOfItsModeAsks)
{
    th.end();
    th.begin(gate_probe, no_context, nullptr);
    g_gated.clear();
    const int wide[3] = {g_wide_w, g_wide_off, g_wide_cur_base};
    s_rthm_wide_w = g_wide_w = 426;
    g_wide_off = 53;
    g_wide_cur_base = 0;
    gpu_ws_set_nw_phase_backdrop(1);  // every primitive before the 3D phase is backdrop
    g_prim_tagged = 1;
    T.draw_flat_rect(10, 0, 20, 4, 1);
    rt_drain();
    g_ws_bd_phase_mode = 0;
    T.draw_flat_rect(10, 0, 20, 4, 1);
    g_prim_tagged = 0;
    const struct {
        int x, w;
    } rects[] = {{10, 20}, {-24, 10}, {-25, 10}, {330, 14}, {330, 15}};
    for (const auto& r : rects)
        T.draw_flat_rect(r.x, 0, r.w, 4, 1);
    rt_drain();
    g_prim_tagged = -1;
    g_ws_bd_phase_mode = 1;
    gpu_ws_set_nw_phase_backdrop(0);
    s_rthm_wide_w = 0;
    g_wide_w = wide[0], g_wide_off = wide[1], g_wide_cur_base = wide[2];

    const uint16_t v = RTH_TAG_VALID;
    const std::vector<std::pair<uint16_t, int>> want = {
        {v | 1 << 2, 1},         // phase mode: the class, no tagged bit
        {v | RTH_TAG_TAGGED, 0},  // no class, and tagged: left alone
        {v, 1},                   // x 10..30
        {v, 1},                   // from -24
        {v, 0},                   // from -25
        {v, 1},                   // up to 344 (320 + 24)
        {v, 0},                   // up to 345
    };
    ASSERT_EQ(g_gated.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_gated[i].flags, want[i].first);
        EXPECT_EQ(g_gated[i].gate, want[i].second);
    }
}

// The renderer's own queries read state the replay writes: each takes the
// renderer first, under its own name.
TEST_F(RtBackend, DiagnosticQueriesAcquireWithTheirReason)
{
    GlCoherenceEvent e;
    GlDiagBox q, p;
    GlPerfAggregate a;
    int dirty = 0;
    double share = 0;
    uint64_t batches[9], site_counts[4];
    int sites[4];
    struct Case {
        const char* reason;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"diag", [&] { gl_renderer_diag(&dirty, &q, &p); }},
        {"perf_prim_split", [&] { gl_renderer_perf_prim_split(&share); }},
        {"perf_aggregate", [&] { gl_renderer_perf_aggregate(-1, &a); }},
        {"coh_total", [&] { gl_renderer_coh_total(); }},
        {"coh_get", [&] { gl_renderer_coh_get(0, &e); }},
        {"sync_cpu", [&] { gl_renderer_sync_cpu(); }},
        {"set_cpu_auth_dual", [&] { gl_renderer_set_cpu_auth_dual(0); }},
        {"batch_diag", [&] { gl_renderer_batch_diag(batches); }},
        {"batch_sites", [&] { gl_renderer_batch_sites(GL_BATCH_FLAT, sites, site_counts, 4); }},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(rt_held(), 1) << c.reason;
        EXPECT_EQ(last_acquire(), c.reason);
        th.release();
    }
}

// Each of these takes the renderer with its own reason; while held, every
// slot runs directly on the public copy.
TEST_F(RtBackend, SlotsThatNeedAnAnswerAcquireWithTheirReason)
{
    std::vector<uint32_t> px(64 * 64);
    std::vector<uint16_t> words(16);
    uint32_t w = 0, h = 0;
    struct Case {
        const char* reason;
        std::function<void()> call;
    };
    uint16_t* const pub = vram.data();
    const std::vector<Case> cases = {
        {"set_scale", [&] { T.set_scale(1); }},
        {"texture_filter", [&] { T.set_texture_filter(0); }},
        {"render_display", [&] { T.render_display(px.data(), 64 * 4, 0, 0, 8, 8); }},
        {"render_display_hires", [&] { T.render_display_hires(px.data(), 64 * 4, 0, 0, 8, 8); }},
        {"vram_read", [&] { T.vram_read(3, 4); }},
        {"vram_transfer_out", [&] { T.vram_transfer_out(0, 0, 4, 4, words.data()); }},
        {"render_wide_display", [&] { T.render_wide_display(px.data(), 64 * 4, 0, 0, 8); }},
        {"wide_dump_full", [&] { T.wide_dump_full(px.data(), uint32_t(px.size()), &w, &h, 0); }},
        {"init", [&] { T.init(pub); }},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(rt_held(), 1) << c.reason;
        EXPECT_EQ(last_acquire(), c.reason);
        EXPECT_EQ(s_vram, pub) << c.reason << ": the public copy in use";
        th.release();
        EXPECT_EQ(s_vram, th.priv.data());
    }

    T.vram_read(0, 0);
    const size_t recorded = executed().size();
    T.fill_rect(8, 8, 2, 2, 0x1234);
    EXPECT_EQ(vram[8 * 1024 + 8], 0x1234) << "held: the fill ran at once";
    EXPECT_EQ(executed().size(), recorded);
    th.release();
    T.fill_rect(8, 8, 2, 2, 0x4321);
    EXPECT_EQ(executed().size(), recorded + 1) << "recording again after the release";
}

TEST_F(RtBackend, DepthTwentyFourDisplayRunsDirectly)
{
    gpu_write_gp1(0x08000010);  // display mode: 24-bit
    ASSERT_EQ(gpu_display_is_depth24(), 1);
    T.fill_rect(0, 0, 2, 2, 0x0421);
    gpu_write_gp1(0x08000000);
    EXPECT_EQ(last_acquire(), "depth24");
    EXPECT_EQ(vram[0], 0x0421);
    EXPECT_EQ(executed().size(), 0u);
}

TEST_F(RtBackend, TransfersCarryTheirPixelsAndOversizedOnesRunDirectly)
{
    const uint16_t px[8] = {1, 2, 3, 4, 5, 6, 7, 0x8008};
    T.vram_transfer_in(10, 20, 4, 2, px);
    ASSERT_EQ(executed().size(), 1u);
    const Record& r = g_records[0];
    EXPECT_EQ(r.h.opcode, RTH_TRANSFER_IN);
    ASSERT_EQ(r.h.payload, 16u + sizeof px);
    EXPECT_EQ(0, std::memcmp(r.payload.data() + 16, px, sizeof px));

    // The whole of VRAM does not fit half of a 1 MiB ring.
    std::vector<uint16_t> all(1024 * 512, 0x0BAD);
    T.vram_transfer_in(0, 0, 1024, 512, all.data());
    EXPECT_EQ(last_acquire(), "oversize_upload");
    EXPECT_EQ(vram, all) << "the transfer reached the CPU copy";
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.oversize, 1u);
}

// Records the ring cannot open are not dropped: the renderer is taken and
// the call runs directly. A record left open makes the ring refuse.
TEST_F(RtBackend, RefusedRecordRunsDirectlyAfterAcquiring)
{
    void* open = rt_cmd_begin(35, 0, 0);
    ASSERT_NE(open, nullptr);
    T.fill_rect(100, 100, 3, 3, 0x2222);
    EXPECT_EQ(last_acquire(), "fill_rect");
    EXPECT_EQ(vram[100 * 1024 + 101], 0x2222);
    T.set_draw_offset(1, 1);  // held now: direct without a further acquire
    RtAcquireEvent ev[4];
    EXPECT_EQ(rt_acquire_events(ev, 4), 1);
    rt_cmd_commit();
    th.release();
    ASSERT_EQ(executed().size(), 1u);
    EXPECT_EQ(g_records[0].h.opcode, 35);
}

TEST_F(RtBackend, PresentRecordsItsOverlayImages)
{
    th.end();
    th.begin(capture, no_context, nullptr, 4 * RT_RING_MIN);  // room for the menu's 1.2 MB
    const uint64_t presents = s_rth_presents;
    EXPECT_EQ(gl_renderer_present_vram(0, 8, 320, 240, 1, 0), 1);
    g_menu.assign(640 * 480, 0xFF102030u);
    g_menu_w = 640, g_menu_h = 480;
    EXPECT_EQ(gl_renderer_present_wide_fbo(512, 0, 240, 0), 1);
    const std::vector<Record>& got = executed();
    ASSERT_EQ(got.size(), 2u);

    EXPECT_EQ(got[0].h.opcode, RTH_PRESENT_VRAM);
    EXPECT_EQ(got[0].h.payload, 80u) << "no overlay images";
    EXPECT_EQ(got[0].word(19), 6u) << "argument count";
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(got[0].word(11 + i), (std::vector<uint32_t>{0, 8, 320, 240, 1, 0}[i]));

    EXPECT_EQ(got[1].h.opcode, RTH_PRESENT_WIDE);
    EXPECT_EQ(got[1].h.payload, 1228880u) << "80 + the 640 x 480 menu image";
    EXPECT_EQ(got[1].word(1), 8u) << "the save-state menu's flag";
    EXPECT_EQ(got[1].word(2 + 3), 640u);
    EXPECT_EQ(got[1].word(6 + 3), 480u);
    EXPECT_EQ(got[1].word(19), 4u);
    EXPECT_EQ(got[1].word(11), 512u);
    EXPECT_EQ(got[1].word(20), 0xFF102030u) << "the image follows the record";
    EXPECT_EQ(s_rth_presents, presents + 2);
}

}  // namespace
