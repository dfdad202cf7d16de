// The debug server's renderer commands against a live GL pipeline on
// llvmpipe: the coherence-log window and its frame filter, the GL-against-CPU
// comparison, the read-back of GL VRAM with the upload and pack state, and
// the switches that keep the renderer's own state. Requests run through the
// server's dispatch as the poll runs them, replies read from its buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "debug/debug_server_internal.h"
#include "render/gl/gl_postfx.h"
#include "tests/render/gl_draw.h"

namespace dbg = KestravinV4::dbg;

namespace {

std::string reply_of(const std::string& line)
{
    dbg::run_line(line.c_str());
    return dbg::s_resp_buf ? std::string(dbg::s_resp_buf, dbg::s_resp_len) : std::string();
}

class GlDebugCommands : public kv_gl_test::GlDraw {};

TEST_F(GlDebugCommands, CoherenceWindowAndFrameFilter)
{
    init_at(1);
    reset_state(GL_BACKEND);
    GL_BACKEND.fill_rect(0, 0, 16, 16, 0x1111);
    GL_BACKEND.fill_rect(32, 0, 16, 16, 0x2222);
    GL_BACKEND.fill_rect(64, 0, 16, 16, 0x3333);
    const uint64_t total = gl_renderer_coh_total();
    ASSERT_GE(total, 3u);
    const std::string window = reply_of("{\"cmd\":\"gl_coh_ring\",\"id\":3,\"n\":2}");
    char head[96];
    std::snprintf(head, sizeof head, "{\"id\":3,\"ok\":true,\"total\":%llu,\"events\":[[%llu,",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(total - 2));
    EXPECT_EQ(window.rfind(head, 0), 0u) << window;
    EXPECT_NE(window.find(",\"fill\",64,0,79,15]]}\n"), std::string::npos) << window;
    EXPECT_EQ(window.find("[" + std::to_string(total - 3) + ","), std::string::npos) << "only the newest two";
    // A window of one: the newest event alone, however long the opening.
    const std::string one = reply_of("{\"cmd\":\"gl_coh_ring\",\"id\":3,\"n\":1}");
    std::snprintf(head, sizeof head, "{\"id\":3,\"ok\":true,\"total\":%llu,\"events\":[[%llu,",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(total - 1));
    EXPECT_EQ(one.rfind(head, 0), 0u) << one;
    EXPECT_TRUE(one.ends_with(",\"fill\",64,0,79,15]]}\n")) << one;

    // A frame after every event's: nothing listed, the total still there.
    std::snprintf(head, sizeof head, "{\"id\":0,\"ok\":true,\"total\":%llu,\"events\":[]}\n",
                  static_cast<unsigned long long>(total));
    EXPECT_EQ(reply_of("{\"cmd\":\"gl_coh_ring\",\"frame_min\":4000000000}"), head);
}

// The present log lists each present with its path and rectangles; the
// post-effect switches answer what the renderer holds.
TEST_F(GlDebugCommands, PresentLogAndPostEffectSwitches)
{
    init_at(1);
    reset_state(GL_BACKEND);
    GL_BACKEND.fill_rect(0, 0, 320, 240, 0x7C00);
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    const uint64_t total = gl_renderer_pres_total();
    ASSERT_GE(total, 1u);
    const std::string log = reply_of("{\"cmd\":\"gl_present_ring\",\"n\":2}");
    char head[64];
    std::snprintf(head, sizeof head, "{\"id\":0,\"ok\":true,\"total\":%llu,\"now_ms\":",
                  static_cast<unsigned long long>(total));
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    // The log's sequence runs on from the presents made before in this
    // process: the window of two starts at the one before the newest.
    const std::string first = "\"events\":[[" + std::to_string(total >= 2 ? total - 2 : 0) + ",";
    const std::string seq = "\"events\":[[" + std::to_string(total - 1) + ",";
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_NE(log.find("[" + std::to_string(total - 1) + ",0,\"vram\","), std::string::npos) << "the newest: " << log;
    EXPECT_NE(log.find(",\"vram\","), std::string::npos) << log;
    EXPECT_NE(log.find(",[0,0,320,240],["), std::string::npos) << "the source rectangle: " << log;
    EXPECT_NE(reply_of("{\"cmd\":\"gl_present_ring\",\"n\":1}").find(seq), std::string::npos)
        << "a window of one lists the newest present";

    EXPECT_EQ(reply_of("{\"cmd\":\"post_aa\",\"mode\":1}"), "{\"id\":0,\"ok\":true,\"mode\":1,\"passes\":0,\"gpu_us\":0.0}\n");
    EXPECT_EQ(gl_renderer_post_aa(), 1);
    reply_of("{\"cmd\":\"post_aa\",\"mode\":0}");
    const float strength = gl_renderer_get_bloom();
    const std::string bloom = reply_of("{\"cmd\":\"bloom\",\"strength\":1.25,\"threshold\":0.5}");
    EXPECT_NE(bloom.find("\"strength\":1.250,\"threshold\":0.500,"), std::string::npos) << bloom;
    EXPECT_NE(reply_of("{\"cmd\":\"bloom\",\"strength\":3}").find("\"strength\":1.250,"), std::string::npos)
        << "a strength above 2 is refused and the current one reported";
    gl_renderer_set_bloom(strength);
}

TEST_F(GlDebugCommands, VramDiffAndFboPeek)
{
    init_at(1);
    reset_state(GL_BACKEND);
    EXPECT_EQ(reply_of("{\"cmd\":\"gl_vram_diff\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"mismatches\":0,\"bbox\":[1024,512,-1,-1],\"gpu_dirty\":0,"
              "\"samples_xy_fbo_cpu\":[]}\n");

    // A primitive only the GPU holds: it differs from the CPU copy, and a
    // peek reads it back (packed first), its box in the pack state.
    GL_BACKEND.draw_flat_rect(10, 10, 2, 1, 0x2345);
    const std::string peek = reply_of("{\"cmd\":\"gl_fbo_peek\",\"x\":9,\"y\":10,\"w\":4}");
    EXPECT_NE(peek.find("\"hex\":\"0000234523450000\"}"), std::string::npos) << peek;
    EXPECT_NE(peek.find("\"gpu_dirty\":1,"), std::string::npos) << peek;
    const std::string diff = reply_of("{\"cmd\":\"gl_vram_diff\"}");
    EXPECT_EQ(diff, "{\"id\":0,\"ok\":true,\"mismatches\":2,\"bbox\":[10,10,11,10],\"gpu_dirty\":1,"
                    "\"samples_xy_fbo_cpu\":[[10,10,\"0x2345\",\"0x0000\"]]}\n");

    for (const char* bad : {"\"x\":-1", "\"x\":1020,\"w\":8", "\"y\":512"})
        EXPECT_EQ(reply_of(std::string("{\"cmd\":\"gl_fbo_peek\",") + bad + "}"),
                  "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}\n")
            << bad;
}

// A switch changes only when its argument is there and not negative; the
// reply shows the value the renderer holds afterwards.
TEST_F(GlDebugCommands, SwitchesReportWhatTheRendererHolds)
{
    init_at(1);
    struct Case {
        const char* request;
        const char* reply_tail;
    } cases[] = {
        {"{\"cmd\":\"gl_ws_ablate\",\"mode\":2}", "\"mode\":2}\n"},
        {"{\"cmd\":\"gl_ws_ablate\"}", "\"mode\":2}\n"},
        {"{\"cmd\":\"gl_ws_ablate\",\"mode\":4}", "\"mode\":0}\n"},
        {"{\"cmd\":\"dithering\",\"mode\":2}", "\"mode\":2}\n"},
        {"{\"cmd\":\"dithering\",\"mode\":-1}", "\"mode\":2}\n"},
        {"{\"cmd\":\"accurate_blending\",\"on\":0}", "\"on\":0}\n"},
        {"{\"cmd\":\"texture_lod\",\"mode\":1,\"aniso\":8}", "\"mode\":1,\"aniso\":8}\n"},
        {"{\"cmd\":\"texture_lod\",\"aniso\":4}", "\"mode\":1,\"aniso\":4}\n"},
        {"{\"cmd\":\"gl_texwin_batch\",\"on\":1}", "\"on\":1}\n"},
        {"{\"cmd\":\"fmv_chroma\",\"on\":1}", "\"on\":1,\"frames\":0}\n"},
    };
    for (const Case& c : cases) {
        const std::string reply = reply_of(c.request);
        EXPECT_EQ(reply.rfind("{\"id\":0,\"ok\":true,", 0), 0u) << c.request;
        EXPECT_EQ(reply.substr(reply.size() - std::strlen(c.reply_tail)), c.reply_tail) << c.request << " -> " << reply;
    }
    reply_of("{\"cmd\":\"gl_ws_ablate\",\"mode\":0}");
    reply_of("{\"cmd\":\"fmv_chroma\",\"on\":0}");
    reply_of("{\"cmd\":\"texture_lod\",\"mode\":0,\"aniso\":1}");
    reply_of("{\"cmd\":\"gl_texwin_batch\",\"on\":0}");
}

}  // namespace
