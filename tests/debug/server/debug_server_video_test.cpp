// The video, HD-texture, dynamic-resolution and GPU dump commands through
// real TCP clients, with the guest program running on the harness's
// emulation thread (the software back end, no window, no texture pack
// unless a test opens one).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enhance/hd_textures.h"
#include "runtime/gpu/gpu_diag.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::member;
using debug_test::error_of;

namespace {

class VideoCommands : public ::testing::Test {
protected:
    Harness h;
};

TEST_F(VideoCommands, VideoInfoOnTheSoftwareBackEnd)
{
    const std::string info = cmd(h, "video_info");
    EXPECT_EQ(info.rfind("{\"id\":1,\"ok\":true,\"dynamic\":0,\"level\":", 0), 0u) << info;
    EXPECT_EQ(member(info, "backend"), "software");
    EXPECT_EQ(member(info, "gl"), "0");
    EXPECT_EQ(member(info, "alloc_scale"), "0");
    EXPECT_EQ(member(info, "window_w"), "0");
    EXPECT_NE(info.find(",\"hires_window_mib\":"), std::string::npos) << info;
}

// Refusals come before anything changes: a bad flag, then a missing pack.
// With a dump session open, a dump request switches dumping alone and a
// bad flag leaves it as it was.
TEST_F(VideoCommands, HdTexturesChecksFlagsBeforeChangingAnything)
{
    const std::string plain = cmd(h, "hd_textures");
    EXPECT_EQ(member(plain, "root"), "") << plain;
    EXPECT_EQ(member(plain, "backend"), "software");
    EXPECT_EQ(member(plain, "replacement_backend_supported"), "false");
    EXPECT_EQ(cmd(h, "hd_textures", ",\"replacements\":2"), error_of(1, "replacements and dump must be 0 or 1"));
    EXPECT_EQ(cmd(h, "hd_textures", ",\"dump\":-2"), error_of(1, "replacements and dump must be 0 or 1"));
    const std::string none = "no texture pack is configured; enable the mod and click Play";
    EXPECT_EQ(cmd(h, "hd_textures", ",\"dump\":1"), error_of(1, none));
    EXPECT_EQ(cmd(h, "hd_textures", ",\"reload\":1"), error_of(1, none));

    namespace fs = std::filesystem;
    const fs::path pack = fs::path(KV_TEST_OUT) / "hd_dump_session";
    fs::remove_all(pack);
    fs::create_directories(pack);
    int opened = 0;
    char err[256] = "";
    h.on_emulation([&] { opened = gpu_hd_textures_configure(pack.string().c_str(), 0, 1, err, sizeof err); });
    ASSERT_EQ(opened, 1) << err;
    const std::string open = cmd(h, "hd_textures");
    EXPECT_EQ(member(open, "root"), pack.string()) << open;
    EXPECT_EQ(member(open, "dump"), "true");
    EXPECT_EQ(member(open, "replacements"), "false");
    EXPECT_EQ(member(cmd(h, "hd_textures", ",\"dump\":0"), "dump"), "false");
    EXPECT_EQ(cmd(h, "hd_textures", ",\"replacements\":1,\"dump\":3"), error_of(1, "replacements and dump must be 0 or 1"));
    EXPECT_EQ(member(cmd(h, "hd_textures"), "dump"), "false");
    const std::string again = cmd(h, "hd_textures", ",\"replacements\":0,\"dump\":1");
    EXPECT_EQ(member(again, "dump"), "true") << again;
    h.on_emulation([] { gpu_hd_textures_shutdown(); });
}

// Dynamic resolution is off without the OpenGL renderer: its commands say
// so after checking their arguments.
TEST_F(VideoCommands, DynamicResolutionRefusalsWhileOff)
{
    const struct {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"dynres_force", "", "need scale (0 releases)"},
        {"dynres_force", ",\"scale\":-1", "need scale (0 releases)"},
        {"dynres_force", ",\"scale\":0", "dynamic resolution is not on"},
        {"dynres_force", ",\"scale\":2", "dynamic resolution is not on"},
        {"dynres_check", "", "need seq"},
        {"dynres_check", ",\"seq\":\"2,4\"", "runtime scale steps are not available"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name, c.args), error_of(1, c.error)) << c.name << c.args;
    const std::string status = cmd(h, "dynres");
    EXPECT_EQ(status.rfind("{\"id\":1,\"ok\":true,\"", 0), 0u) << status;
    EXPECT_EQ(status.substr(status.size() - 2), "}\n") << status;
}

// The opcode counters list every opcode the guest's frames used, and only
// those; the command ring records nothing.
TEST_F(VideoCommands, GpuOpcodesAndTheEmptyCommandRing)
{
    std::string expected;
    h.hold(true);
    h.on_emulation([&] {
        for (uint32_t op = 0; op < 256; op++)
            if (const uint32_t n = gpu_get_opcode_count(op)) {
                char m[32];
                std::snprintf(m, sizeof m, "%s\"0x%02X\":%u", expected.empty() ? "" : ",", op, n);
                expected += m;
            }
    });
    EXPECT_FALSE(expected.empty()) << "the guest program draws";
    EXPECT_EQ(cmd(h, "gpu_opcodes"), "{\"id\":1,\"ok\":true,\"opcodes\":{" + expected + "}}\n");
    h.hold(false);
    EXPECT_EQ(cmd(h, "gpu_ring_stats"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,\"newest_frame\":0}\n");
    EXPECT_EQ(cmd(h, "gpu_frame_dump"), error_of(1, "missing frame"));
    EXPECT_EQ(cmd(h, "gpu_frame_dump", ",\"frame\":-3"), error_of(1, "missing frame"));
    EXPECT_EQ(cmd(h, "gpu_frame_dump", ",\"frame\":5,\"count\":0"),
              "{\"id\":1,\"ok\":true,\"frame\":5,\"count\":0,\"max_words\":12,\"entries\":[]}\n");
}

}  // namespace
