// The debug server's command families through real TCP clients, with the
// guest program running on the harness's emulation thread: argument forms
// and limits, the refusals' texts, and what the guest sees of a write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "enhance/text_xlate.h"
#include "mods/launch_timing.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::cmd;
using debug_test::count_of;
using debug_test::Harness;
using debug_test::member;
using debug_test::request;

namespace {

class DebugCommands : public ::testing::Test {
protected:
    Harness h;
};

// A byte the client writes is the guest's: the program counts its frames in
// s_frame and stores frame << 4 into DMA channel 0's address register every
// frame, so once the count's second byte reads 0x34 the guest's own store
// shows it. Only the low byte of val is written.
TEST_F(DebugCommands, WriteRamIsSeenByTheGuest)
{
    const uint32_t counter = h.symbol("s_frame");
    ASSERT_NE(counter, 0u);
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08X", counter);
    // The low byte to 0 first, so that the count stays below 0x3500 for 255
    // frames after the second write.
    ASSERT_EQ(cmd(h, "write_ram", std::string(",\"addr\":\"") + addr + "\",\"val\":\"0\""), "{\"id\":1,\"ok\":true}\n");
    // The address as a bare decimal number, val as a quoted hexadecimal text.
    ASSERT_EQ(cmd(h, "write_ram", ",\"addr\":" + std::to_string(counter + 1) + ",\"val\":\"0x1234\""),
              "{\"id\":1,\"ok\":true}\n");
    const std::string mine = cmd(h, "read_ram", std::string(",\"addr\":\"") + addr + "\",\"len\":4");
    EXPECT_EQ(member(mine, "hex").substr(2, 2), "34") << mine;

    // Two frames on, the guest has stored the count it read back.
    const uint64_t now = h.frames();
    while (h.frames() < now + 2)
        ;
    const std::string madr = cmd(h, "mem_words", ",\"addr\":\"1F801080\",\"count\":1");
    ASSERT_EQ(madr.rfind("{\"id\":1,\"ok\":true,\"addr\":\"0x1F801080\",\"words\":[\"0x", 0), 0u) << madr;
    const uint32_t word = static_cast<uint32_t>(std::stoul(member(madr, "words").substr(2, 10), nullptr, 16));
    EXPECT_EQ((word >> 4) & 0xFF00u, 0x3400u) << madr;
}

TEST_F(DebugCommands, MemWordsReadsUpTo256WordsThroughTheBus)
{
    struct Case {
        const char* args;
        size_t words;
    } cases[] = {{"", 16}, {",\"count\":300", 256}, {",\"count\":0", 1}, {",\"count\":-4", 1}, {",\"count\":\"0x20\"", 32}};
    for (const Case& c : cases) {
        const std::string reply = cmd(h, "mem_words", std::string(",\"addr\":\"80010000\"") + c.args);
        ASSERT_EQ(reply.rfind("{\"id\":1,\"ok\":true,\"addr\":\"0x80010000\",\"words\":[", 0), 0u) << reply;
        EXPECT_EQ(count_of(reply, "\"0x"), c.words + 1) << c.args;  // the address too
        EXPECT_EQ(reply.substr(reply.size() - 3), "]}\n") << c.args;
    }
    // The program's first code word, as the bus reads it (code is never
    // rewritten).
    char first[16];
    std::snprintf(first, sizeof first, "0x%08X", psx_read_word(0x80010000u));
    EXPECT_EQ(member(cmd(h, "mem_words", ",\"addr\":2147549184,\"count\":1"), "words"), std::string("[\"") + first + "\"");
}

TEST_F(DebugCommands, GetRegistersReadsTheContextStartUpHandsOver)
{
    EXPECT_EQ(cmd(h, "get_registers"), "{\"id\":1,\"ok\":false,\"error\":\"no cpu\"}\n");
    debug_server_set_cpu(h.cpu());
    const std::string reply = cmd(h, "get_registers");
    debug_server_set_cpu(nullptr);
    ASSERT_EQ(reply.rfind("{\"id\":1,\"ok\":true,\"frame\":", 0), 0u) << reply;
    EXPECT_EQ(count_of(reply, "\"0x"), 32u + 8u) << reply;
    EXPECT_EQ(member(reply, "gpr").substr(0, 13), "[\"0x00000000\"") << reply;  // r0
    EXPECT_NE(member(reply, "pc"), "<absent>");
}

// The sampler's 64 buckets hold at most 62 whole seconds besides the
// running one.
TEST_F(DebugCommands, ProfilesAndSwitchesKeepTheirLimits)
{
    EXPECT_EQ(member(cmd(h, "phase_profile", ",\"window\":100"), "window_s"), "62");
    EXPECT_EQ(member(cmd(h, "phase_profile", ",\"window\":0"), "window_s"), "1");
    EXPECT_EQ(member(cmd(h, "phase_profile"), "window_s"), "10");

    const std::string before = member(cmd(h, "idle_skip"), "enabled");
    EXPECT_EQ(member(cmd(h, "idle_skip", ",\"enable\":2"), "enabled"), before);

    EXPECT_EQ(cmd(h, "starv_ring", ",\"count\":99999"), "{\"id\":1,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n");
    EXPECT_EQ(cmd(h, "host_profile"), "{\"id\":1,\"ok\":true,\"supported\":0,\"seq\":0,\"image_base\":\"0x0\","
                                      "\"samples\":0,\"unbinned\":0,\"top\":[]}\n");
    EXPECT_EQ(cmd(h, "vk_perf"), "{\"id\":1,\"ok\":true,\"vk_perf\":[]}\n");
    // Only the first letter of the set counts.
    EXPECT_EQ(member(cmd(h, "phase_hot", ",\"set\":\"stat\""), "set"), "static");
    EXPECT_EQ(member(cmd(h, "phase_hot", ",\"set\":\"x\""), "set"), "native");

    const std::string watch = cmd(h, "xprobe_watch");
    EXPECT_EQ(member(watch, "count"), "0");
    EXPECT_NE(watch.find("\"watching\":[],\"note\":\"no targets watched"), std::string::npos) << watch;

    const std::string lockstep = cmd(h, "lockstep", ",\"lo\":5,\"record_only\":-1");
    EXPECT_EQ(lockstep.rfind("{\"id\":1,\"ok\":true,\"lockstep\":{", 0), 0u) << lockstep;
    // The control replies end in a line feed of their own.
    EXPECT_EQ(cmd(h, "parity_ctl", ",\"arm\":2"), "{\"id\":1,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n\n");
    EXPECT_EQ(cmd(h, "devtrace_ctl", ",\"reset\":1,\"arm\":1"), "{\"id\":1,\"ok\":true,\"armed\":1,\"total\":0}\n\n");
    // Armed, it keeps the interrupt lines the guest's frames raise.
    const uint64_t armed_at = h.frames();
    while (h.frames() < armed_at + 3)
        ;
    const std::string disarmed = cmd(h, "devtrace_ctl", ",\"arm\":0");
    EXPECT_EQ(member(disarmed, "armed"), "0");
    EXPECT_GT(std::stoull(member(disarmed, "total")), 0u) << disarmed;
    const std::string events = cmd(h, "devtrace_dump", ",\"src\":0,\"count\":4");
    EXPECT_EQ(count_of(events, "\"src\":\"") , std::stoull(member(events, "emitted"))) << events;
    EXPECT_EQ(member(cmd(h, "devtrace_dump", ",\"cyc_lo\":\"0xFFFFFFFFFFFFFFF0\""), "emitted"), "0");
}

// The translator's own report, whole: without sub it is the stats one.
TEST_F(DebugCommands, XlateAnswersTheTranslatorsStatus)
{
    static char want[1 << 20];
    text_xlate_debug_json("stats", want, sizeof want);
    ASSERT_NE(want[0], '\0');
    EXPECT_EQ(cmd(h, "xlate", "", 8), std::string("{\"id\":8,\"ok\":true,\"xlate\":") + want + "}\n");
    EXPECT_EQ(cmd(h, "xlate", ",\"sub\":\"stats\"", 8), std::string("{\"id\":8,\"ok\":true,\"xlate\":") + want + "}\n");
}

// A mark freezes once and reports the first capture until released; the
// release keeps the mark's frame.
TEST_F(DebugCommands, CaptureMarkFreezesOnceAndReleases)
{
    EXPECT_EQ(cmd(h, "capture_mark", ",\"op\":\"stop\""),
              "{\"id\":1,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n");
    const std::string first = cmd(h, "capture_mark", ",\"op\":\"mark\"");
    EXPECT_EQ(member(first, "frozen"), "1") << first;
    const std::string mark_frame = member(first, "mark_frame");
    while (h.frames() < std::stoull(mark_frame) + 2)
        ;
    const std::string second = cmd(h, "capture_mark", ",\"op\":\"mark\"");
    EXPECT_EQ(member(second, "mark_frame"), mark_frame);
    EXPECT_EQ(member(second, "count"), member(first, "count"));
    EXPECT_EQ(member(cmd(h, "capture_mark", ",\"op\":\"release\""), "frozen"), "0");
    const std::string status = cmd(h, "capture_mark");
    EXPECT_EQ(member(status, "frozen"), "0");
    EXPECT_EQ(member(status, "mark_frame"), mark_frame);
}

// Launch-stage labels come from mod packages: they are escaped, and the
// reply never holds more than the ring's 256 records.
TEST_F(DebugCommands, LaunchTimingsAreCappedAndTheirLabelsEscaped)
{
    {
        KestravinV4::HostLaunchTimingScope scope(KestravinV4::k_launch_stage_plugin_callback, "pk\"g\\1", "f\x01x");
        scope.set_ok(true);
    }
    const std::string all = cmd(h, "host_launch_timings", ",\"count\":1000");
    EXPECT_EQ(member(all, "capacity"), "256") << all.substr(0, 200);
    EXPECT_LE(count_of(all, "\"scope_id\":"), 256u);
    const std::string one = cmd(h, "host_launch_timings", ",\"count\":1");
    EXPECT_EQ(count_of(one, "\"scope_id\":"), 1u) << one;
    EXPECT_NE(one.find("\"stage\":\"plugin_callback\""), std::string::npos) << one;
    EXPECT_NE(one.find("\"package\":\"pk\\\"g\\\\1\",\"feature\":\"f\\u0001x\""), std::string::npos) << one;
    EXPECT_EQ(member(cmd(h, "host_launch_timings", ",\"count\":0"), "capacity"), "256");
}

// Every refusal of these families, each with its own text; a file a client
// names stays inside the debug folder.
TEST_F(DebugCommands, ArgumentErrorsGiveTheirTexts)
{
    struct Case {
        const char* name;
        const char* args;
        const char* reply;
    } cases[] = {
        {"write_ram", ",\"val\":\"12\"", "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}"},
        {"write_ram", ",\"addr\":\"80100000\"", "{\"id\":1,\"ok\":false,\"error\":\"missing val\"}"},
        {"mem_words", ",\"count\":4", "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}"},
        {"read_ram", ",\"len\":4", "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}"},
        {"capture_mark", ",\"op\":\"Mark\"", "{\"id\":1,\"ok\":false,\"error\":\"op must be status|mark|release\"}"},
        {"resident_events", ",\"count\":0", "{\"id\":1,\"ok\":false,\"error\":\"count must be positive\"}"},
        {"present_image_ring_get", ",\"path\":\"x.png\"",
         "{\"id\":1,\"ok\":false,\"error\":\"need frame or sequence and path\"}"},
        {"present_image_ring_get", ",\"frame\":3", "{\"id\":1,\"ok\":false,\"error\":\"need frame or sequence and path\"}"},
        {"present_image_ring_get", ",\"frame\":3,\"path\":\"x.png\"",
         "{\"id\":1,\"ok\":false,\"error\":\"image not in presented-image ring\"}"},
        {"present_image_ring_get", ",\"sequence\":0,\"path\":\"../x.png\"",
         "{\"id\":1,\"ok\":false,\"error\":\"output path must stay inside the debug folder (relative, no '..')\"}"},
        {"gcp_ring", ",\"path\":\"/tmp/x.csv\"",
         "{\"id\":1,\"ok\":false,\"error\":\"output path must stay inside the debug folder (relative, no '..')\"}"},
        {"window_size", ",\"w\":63,\"h\":480", "{\"id\":1,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}"},
        {"window_size", ",\"w\":640,\"h\":480", "{\"id\":1,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}"},
        {"display_aspect", ",\"num\":3,\"den\":4",
         "{\"id\":1,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}"},
        {"debug_key", ",\"key\":5", "{\"id\":1,\"ok\":false,\"state\":\"unavailable (debug tools not built)\"}"},
        {"debug_key", ",\"key\":42", "{\"id\":1,\"ok\":false,\"state\":\"\"}"},
        {"ws_aspect", ",\"num\":16,\"den\":0", "{\"id\":1,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}"},
        {"ws_hud_mode", "", "{\"id\":1,\"ok\":false,\"error\":\"missing tag_rects (0|1)\"}"},
        {"ws_margin", "", "{\"id\":1,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}"},
        {"ws_margin", ",\"value\":-2", "{\"id\":1,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}"},
        {"ws_aspect_cone_site", "", "{\"id\":1,\"ok\":false,\"error\":\"missing address\"}"},
        {"ws_aspect_cone_site", ",\"address\":\"80001234\"",
         "{\"id\":1,\"ok\":false,\"error\":\"aspect-cone site not configured\"}"},
        {"ws_census", ",\"start\":3", "{\"id\":1,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}"},
        {"ws_census", ",\"action\":\"On\",\"end\":3",
         "{\"id\":1,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}"},
        {"ws_dome", ",\"on\":0", "{\"id\":1,\"ok\":true,\"on\":0,\"num\":16,\"den\":9}"},
        {"record_frame", ",\"frame\":-7", nullptr},
        {"frame_fingerprint", ",\"reset_on_load\":1", "{\"id\":1,\"ok\":true,\"armed\":1}"},
        {"netplay_status", "",
         "{\"id\":1,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\",\"max_players\":0,"
         "\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\",\"remote_lead\":0,\"desync\":0,"
         "\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}"},
    };
    for (const Case& c : cases) {
        const std::string reply = cmd(h, c.name, c.args);
        if (c.reply)
            EXPECT_EQ(reply, std::string(c.reply) + "\n") << c.name << c.args;
        else
            EXPECT_EQ(member(reply, "armed_frame"), "-1") << reply;
    }
    KestravinV4::dbg::g_fp_reset_on_load = false;
}

// What the fingerprint ring and the read recording hold in this build: the
// ring fills only while a frame hook runs, the recording only RAM reads.
TEST_F(DebugCommands, FingerprintsAndRecordingsAreListedWithinTheirRings)
{
    const std::string fp = cmd(h, "frame_fingerprint", ",\"count\":0");
    EXPECT_EQ(fp.rfind("{\"id\":1,\"ok\":true,\"total\":", 0), 0u) << fp;
    EXPECT_EQ(fp.substr(fp.size() - 4), "]}\n\n");
    EXPECT_EQ(cmd(h, "record_reads_dump", ",\"offset\":-3"),
              "{\"id\":1,\"ok\":true,\"frame\":-1,\"total\":0,\"offset\":0,\"entries\":[]}\n\n");
    EXPECT_EQ(cmd(h, "record_frame_dump", ",\"count\":99999,\"kind\":2"),
              "{\"id\":1,\"ok\":true,\"frame\":-1,\"total\":0,\"overflow\":0,\"offset\":0,\"entries\":[]}\n\n");
}

// Precision geometry's views stop at what its rings and shadows hold.
TEST_F(DebugCommands, PrecisionGeometryViewsStayInsideTheirRings)
{
    EXPECT_EQ(cmd(h, "pgxp_store_ring"),
              "{\"id\":1,\"ok\":false,\"error\":\"pgxp store ring not allocated (engine never armed)\"}\n");
    const std::string misses = cmd(h, "pgxp_miss_ring", ",\"count\":0");
    EXPECT_NE(misses.find(",\"entries\":[]}\n"), std::string::npos) << misses;
    // Two GTE data registers from 30: the lookup refuses the index past the
    // last.
    const std::string gte = cmd(h, "pgxp_shadow", ",\"space\":\"gte\",\"index\":30,\"count\":5");
    EXPECT_EQ(count_of(gte, "\"key\":"), 2u) << gte;
    const std::string culling = member(cmd(h, "pgxp"), "culling");
    EXPECT_EQ(member(cmd(h, "pgxp", ",\"culling\":-1"), "culling"), culling);
    const std::string tris = cmd(h, "pgxp_tri_ring", ",\"x1\":-5000,\"y1\":-5000,\"count\":0");
    EXPECT_EQ(tris.rfind("{\"id\":1,\"ok\":true,\"total\":", 0), 0u) << tris;
    EXPECT_NE(cmd(h, "geom_correction").find("\"word\":{\"lookups\":"), std::string::npos);
}

// The GPU's own answers, read while the guest is held between frames.
TEST_F(DebugCommands, GpuStateIsTheGpusAndTheWidescreenEnginesState)
{
    const std::string running = cmd(h, "gpu_state");
    const uint64_t seen = h.frames();
    while (h.frames() < seen + 2)
        ;  // the guest draws at least one whole frame after that answer
    h.hold(true);
    uint32_t gpustat = 0;
    GpuDisplayInfo d{};
    h.on_emulation([&] {
        gpustat = gpu_read_gpustat();
        gpu_get_display_info(&d);
    });
    const std::string held = cmd(h, "gpu_state");
    h.hold(false);
    char stat[16];
    std::snprintf(stat, sizeof stat, "0x%08X", gpustat);
    EXPECT_EQ(member(held, "gpustat"), stat) << held;
    EXPECT_EQ(member(held, "width"), std::to_string(d.width));
    EXPECT_EQ(member(held, "display_x"), std::to_string(d.display_x));
    EXPECT_EQ(member(held, "depth"), "15");
    EXPECT_GT(std::stoull(member(held, "gp0_writes")), std::stoull(member(running, "gp0_writes")))
        << "the guest writes GP0 every frame";
    EXPECT_NE(held.find("\"draw_area\":[0,0,1023,511],\"draw_offset\":[0,0]"), std::string::npos) << held;
    EXPECT_NE(held.find("\"ws\":{\"configured\":0,\"active\":0,"), std::string::npos) << held;
    EXPECT_EQ(held.substr(held.size() - 4), "}}}\n") << "the backdrop group closes the ws object";
}

// Each widescreen switch is the engine's: the reply reads it back from its
// owner after the change, and an absent argument leaves it.
TEST_F(DebugCommands, WidescreenSwitchesAreSetAndReadBackFromTheEngine)
{
    EXPECT_EQ(cmd(h, "ws_margin", ",\"value\":12"),
              "{\"id\":1,\"ok\":true,\"override\":12,\"x_margin\":12,\"activation_margin\":12,\"active\":0}\n");
    EXPECT_EQ(cmd(h, "ws_margin", ",\"value\":-1"),
              "{\"id\":1,\"ok\":true,\"override\":-1,\"x_margin\":0,\"activation_margin\":0,\"active\":0}\n");

    const std::string nw = cmd(h, "ws_nw", ",\"on\":1,\"projection_correction\":1");
    EXPECT_EQ(member(nw, "native_wide"), "1") << nw;
    EXPECT_EQ(member(nw, "projection_correction"), "1");
    EXPECT_EQ(member(nw, "oversize_triangles"), "0");
    EXPECT_EQ(member(cmd(h, "ws_nw", ",\"on\":-1"), "native_wide"), "1");
    const std::string off = cmd(h, "ws_nw", ",\"on\":0,\"projection_correction\":0");
    EXPECT_EQ(member(off, "native_wide"), "0");
    EXPECT_EQ(member(off, "projection_correction"), "0");

    struct Margin {
        const char* args;
        const char* margin;
        const char* mode;
    } margins[] = {
        {"", "0", "off"},           {",\"m\":-2", "-2", "adaptive"}, {",\"m\":-5", "-5", "whole-row"},
        {",\"m\":7", "7", "widen-cols"}, {"", "7", "widen-cols"},    {",\"m\":0", "0", "off"},
    };
    for (const Margin& m : margins) {
        const std::string r = cmd(h, "ws_backdrop_margin", m.args);
        EXPECT_EQ(member(r, "margin"), m.margin) << m.args;
        EXPECT_EQ(member(r, "mode"), m.mode) << m.args;
    }

    EXPECT_EQ(cmd(h, "ws_backdrop_stretch"),
              "{\"id\":1,\"ok\":true,\"on\":1,\"pct\":0,\"thresh\":24,\"mode\":1,\"dbg\":{\"applied\":0,\"prims\":0,"
              "\"wide_cur\":0,\"base\":0,\"wide_w\":0,\"off\":0,\"bd_lo\":\"00000000\",\"bd_hi\":\"00000000\","
              "\"src_lo\":\"00000000\",\"src_hi\":\"00000000\"}}\n");
    const std::string stretch = cmd(h, "ws_backdrop_stretch", ",\"on\":0,\"pct\":-1,\"thresh\":30,\"mode\":0");
    EXPECT_NE(stretch.find("\"on\":0,\"pct\":0,\"thresh\":30,\"mode\":0,"), std::string::npos) << stretch;

    // A selector mode switches the stretch on in phase mode; addresses are
    // physical, a text without a digit leaves its value.
    EXPECT_EQ(cmd(h, "ws_dbg_stretch", ",\"mode\":2,\"pct\":150,\"lo\":\"0x80010000\",\"hi\":\"801FFFFF\","
                                       "\"clut\":\"17fc0\""),
              "{\"id\":1,\"ok\":true,\"mode\":2,\"on\":1,\"pct\":150,\"lo\":\"00010000\",\"hi\":\"001fffff\","
              "\"clut\":\"7fc0\",\"matched\":0,\"matched_tagged\":0,\"applied\":0}\n");
    const std::string kept = cmd(h, "ws_dbg_stretch", ",\"lo\":\"zz\",\"hi\":4096");
    EXPECT_EQ(member(kept, "lo"), "00010000") << kept;
    EXPECT_EQ(member(kept, "hi"), "00001000") << "a bare number is the hexadecimal of its value";
    EXPECT_NE(cmd(h, "ws_backdrop_stretch").find("\"on\":1,\"pct\":150,\"thresh\":30,\"mode\":1,"),
              std::string::npos);

    cmd(h, "ws_backdrop_stretch", ",\"pct\":0,\"thresh\":24");
    cmd(h, "ws_dbg_stretch", ",\"mode\":0,\"lo\":\"0\",\"hi\":\"0\",\"clut\":\"0\"");
}

// A launch with a disc hashes it once; the counter is listed afterwards.
TEST(DebugCommandsLaunch, ModCountersListTheDiscHashOfALaunch)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(KV_TEST_OUT) / "debug_commands_launch";
    fs::remove_all(dir);
    fs::create_directories(dir / "mods");
    std::ofstream(dir / "disc.bin", std::ios::binary) << std::string(2352, '\0');
    std::string error;
    ASSERT_TRUE(KestravinV4::mod_runtime_initialize(dir / "mods", "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
    ASSERT_TRUE(KestravinV4::mod_runtime_commit((dir / "disc.bin").string(), &error, true)) << error;

    Harness h;
    const std::string reply = request(h.port(), "{\"cmd\":\"mod_counters\",\"id\":2}\n");
    EXPECT_EQ(reply.rfind("{\"id\":2,\"ok\":true,\"frame\":", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"name\":\"startup.disc_hash\",\"count\":1,"), std::string::npos) << reply;
    EXPECT_NE(reply.find("],\"overflow\":0}\n"), std::string::npos) << reply;
}

}  // namespace
