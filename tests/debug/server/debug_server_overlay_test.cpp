// The overlay pipeline commands through real TCP clients, with the guest
// program running on the harness's emulation thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "tests/debug/server/debug_server_requests.h"
#include "tests/guest/overlay_cache_fixture.h"
#include "tests/support/scratch_dir.h"

using debug_test::Harness;
using debug_test::array_member;
using debug_test::cmd;
using debug_test::error_of;
using debug_test::member;

namespace {

namespace fs = std::filesystem;

// Each test gets a new Harness, while the loader, capture store and dirty-page bitmap are reached
// through free functions and globals. Tests that change those put them back or reset them on the
// emulation thread before they end.
class OverlayCommands : public ::testing::Test {
protected:
    Harness h;
};

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives the file name expected for a RAM range: eight hex digits of its CRC and `.bin`, 13 bytes
// with the terminator. It reads guest RAM directly, so it must run while the guest cannot write
// there. Callers take the first eight characters as the CRC shown in the reply.
std::string crc_name(uint32_t offset, uint32_t size)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", crc32_compute(g_psx_ram + offset, size));
    return name;
}

// Two runs of written pages above the default first page, one below it:
// each run from 0x98000 up is one file named after its CRC in the overlays
// folder of the server's output folder, and listed once written; a KSEG0
// lo lies past the bitmap and lists nothing.
TEST_F(OverlayCommands, DumpWritesEachRunOfWrittenPagesAsItsCrc)
{
    // The hold covers the whole test: the bitmap set below, the RAM behind the CRCs and the files
    // written must all describe the same moment.
    h.hold(true);
    std::vector<uint32_t> saved(dirty_ram_get_bitmap_word_count());
    std::string first, second;
    h.on_emulation([&] {
        // The real bitmap is kept so that the end of the test can put it back; the made-up one
        // would otherwise stay in force for the guest.
        for (uint32_t i = 0; i < saved.size(); i++)
            saved[i] = dirty_ram_get_bitmap_word(i);
        std::vector<uint32_t> words(saved.size(), 0);
        words[0] = 1u << 3;                 // page 3: below the first page
        // Pages are 4096 bytes, so page 152 starts at 0x98000. It is bit 24 of word 4, and the
        // value 3 also sets page 153, giving one run of 0x2000 bytes.
        words[152 / 32] |= 3u << (152 % 32);  // pages 152-153
        // Page 160 is bit 0 of word 5 and starts at 0xA0000. The clear pages 154 to 159 between
        // them keep it a separate run.
        words[160 / 32] |= 1u << (160 % 32);  // page 160
        dirty_ram_set_bitmap_words(words.data(), uint32_t(words.size()));
        // The names are computed in the same stop as the bitmap is set, from the ranges those bits
        // stand for.
        first = crc_name(0x98000, 0x2000);
        second = crc_name(0xA0000, 0x1000);
    });
    const fs::path dir = fs::path("debug") / "overlays";
    // Removing the folder first means that the files checked below can only come from this dump.
    fs::remove_all(dir);
    const std::string reply = cmd(h, "overlay_dump");
    EXPECT_EQ(reply, "{\"id\":1,\"ok\":true,\"regions\":[{\"addr\":\"0x00098000\",\"size\":8192,\"crc32\":\"0x" +
                         first.substr(0, 8) + "\",\"file\":\"" + first + "\"},{\"addr\":\"0x000A0000\",\"size\":4096,"
                         "\"crc32\":\"0x" + second.substr(0, 8) + "\",\"file\":\"" + second + "\"}]}\n\n");
    EXPECT_EQ(fs::file_size(dir / first), 8192u);
    std::ifstream f(dir / second, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size is asserted, not just expected, because the `memcmp` below reads 4096 bytes from
    // the vector.
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(std::memcmp(bytes.data(), g_psx_ram + 0xA0000, 4096), 0);

    EXPECT_EQ(cmd(h, "overlay_dump", ",\"lo\":\"0x80098000\""), "{\"id\":1,\"ok\":true,\"regions\":[]}\n\n");
    // Here a refusal ends in one newline, while the successful replies of this command end in two;
    // the exact comparisons depend on it.
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"../out\""),
              "{\"id\":1,\"ok\":false,\"error\":\"output path must stay inside the debug folder (relative, no '..')\"}\n");
    // A run whose file cannot be made (a folder holds its name) is not
    // listed, and the reply says so; a folder that cannot be made refuses.
    const fs::path part = fs::path("debug") / "partial";
    fs::remove_all(part);
    // A folder with the second run's file name makes only that file fail to open, so the first run
    // is still written and listed.
    fs::create_directories(part / second);
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"partial\""),
              "{\"id\":1,\"ok\":true,\"regions\":[{\"addr\":\"0x00098000\",\"size\":8192,\"crc32\":\"0x" +
                  first.substr(0, 8) + "\",\"file\":\"" + first + "\"}],\"error\":\"regions not written: 1\"}\n\n");
    fs::remove_all(part);
    // A plain file with the name of the wanted folder makes creating that folder fail, which
    // refuses the whole dump instead of single regions.
    std::ofstream(fs::path("debug") / "blocked") << "a file";
    EXPECT_EQ(cmd(h, "overlay_dump", ",\"dir\":\"blocked\""),
              "{\"id\":1,\"ok\":false,\"error\":\"cannot create the debug folder\"}\n");
    fs::remove(fs::path("debug") / "blocked");
    // The saved bitmap goes back before the hold ends, so the guest resumes with its own dirty
    // pages.
    h.on_emulation([&] { dirty_ram_set_bitmap_words(saved.data(), uint32_t(saved.size())); });
    h.hold(false);
}

// The cases run in order against shared state. A rate limit of 0 is raised to 1, while 5 is kept.
// `Conservative` with a capital C is not refused but answers `normal`. In `overlay_native_block`
// the clear comes before the add, so a request with both leaves exactly one address; the next
// request adds a second, and the last clear leaves the list empty. Addresses are stored without
// their segment bits.
TEST_F(OverlayCommands, SwitchesTakeTheirValues)
{
    const struct {
        const char* name;
        const char* args;
        const char* reply;
    } cases[] = {
        {"overlay_irq_ratelimit", ",\"n\":0", "{\"id\":1,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n\n"},
        {"overlay_irq_ratelimit", ",\"n\":5", "{\"id\":1,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":5}\n\n"},
        {"overlay_irq_suppress_off", "", "{\"id\":1,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n\n"},
        {"overlay_native_event_granularity", "", "{\"id\":1,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
        {"overlay_native_event_granularity", ",\"mode\":\"Conservative\"",
         "{\"id\":1,\"ok\":true,\"event_granularity\":\"normal\"}\n\n"},
        {"overlay_native_block", ",\"clear\":1,\"addr\":\"0x80012340\"",
         "{\"id\":1,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00012340\"]}\n\n"},
        {"overlay_native_block", ",\"addr\":\"0x80012344\"",
         "{\"id\":1,\"ok\":true,\"count\":2,\"hits\":0,\"blocked\":[\"0x00012340\",\"0x00012344\"]}\n\n"},
        {"overlay_native_block", ",\"clear\":1", "{\"id\":1,\"ok\":true,\"count\":0,\"hits\":0,\"blocked\":[]}\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name, c.args), c.reply) << c.name << c.args;
}

// A footprint file that cannot be written is a failure, not entries -1.
TEST_F(OverlayCommands, FootprintFileFailureIsAnError)
{
    // A folder at the output path makes opening the file fail. Creating it again on a later run is
    // no error, so the test can be repeated in the same working folder.
    fs::create_directories(fs::path("debug") / "fp_is_a_folder");
    EXPECT_EQ(cmd(h, "overlay_fp_dump", ",\"path\":\"fp_is_a_folder\""),
              "{\"id\":1,\"ok\":false,\"error\":\"overlay_fp file write failed\"}\n");
    // Without a path the default file is used. Only the start of the reply is compared, since the
    // number of entries is not fixed here.
    const std::string written = cmd(h, "overlay_fp_dump");
    EXPECT_EQ(written.rfind("{\"id\":1,\"ok\":true,\"file\":\"debug/overlay_fp.json\",\"entries\":", 0), 0u) << written;
    EXPECT_TRUE(fs::exists(fs::path("debug") / "overlay_fp.json"));
}

// With nothing started (the harness's run has no overlay cache) each
// command answers its fixed form, and what the loader refuses is an error.
TEST_F(OverlayCommands, InactivePipelineAnswersItsFixedForms)
{
    // The replies are owned strings because some are built by `error_of`, and a pointer into such
    // a result would not outlive the table's construction.
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"overlay_static_entries", error_of(1, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)")},
        {"overlay_shadow_dump",
         "{\"id\":1,\"ok\":true,\"shadow\":{\"diff_mode\":0,\"shadow_calls\":0,\"divergences\":0,\"skipped_device\":0,"
         "\"interior_gated\":0,\"in_shadow\":0,\"native_exec\":1,\"escapes\":0,\"escapes_native\":0,\"records\":[]}}\n\n"},
        {"overlay_shadow_detail",
         "{\"id\":1,\"ok\":true,\"detail\":{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],\"hi\":{\"native\":"
         "\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}}\n\n"},
        {"overlay_native_ring",
         "{\"id\":1,\"ok\":true,\"ring\":{\"native_exec\":1,\"calls_total\":0,\"would_run\":0,\"in_progress\":"
         "\"0x00000000\",\"recent\":[]}}\n"},
        {"overlay_candidates", "{\"id\":1,\"ok\":true,\"candidates\":[]}\n\n"},
        {"overlay_capture_dump", error_of(1, "overlay capture file not written")},
        {"overlay_rescan", error_of(1, "overlay loader not active")},
        {"autocompile_run", "{\"id\":1,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name), c.reply) << c.name;

    // The status of a loader never started: no checked list, nothing warmed.
    const std::string status = cmd(h, "overlay_loader_status", "", 7);
    EXPECT_EQ(status.rfind("{\"id\":7,\"ok\":true,\"active\":0,\"registered\":0,\"regions_checked\":0,\"last_crc\":"
                           "\"0x00000000\",\"file_found\":0,\"cache_dir\":\"\",\"game_id\":\"\",\"last_msg\":\"\","
                           "\"regions\":0,\"loads\":0,",
                           0),
              0u)
        << status;
    // `member` gives `<absent>` for a key that is not in the reply, so the list is left out
    // altogether here, not sent empty.
    EXPECT_EQ(member(status, "checked"), "<absent>");
    EXPECT_TRUE(ends_with(status, ",\"image_warm_loaded\":0,\"image_warm_pending\":0}\n\n")) << status;
    // For these keys only their presence is required; their values are left open.
    for (const char* key : {"r0_fn_lo", "gen_fastpath", "segment_native", "irq_need_delivery", "irq_skip_nested"})
        EXPECT_NE(member(status, key), "<absent>") << key;
}

// A loader started on a cache holding the fixture library: its status,
// candidates, lazy manifests, native ring and probe as the commands list
// them, the texts escaped (the game id holds a double quote), and a rescan
// that finds a library added since.
TEST_F(OverlayCommands, StartedLoaderListsItsLibraryAndRescansTheCache)
{
    kv_test::ScratchDir cache("ovl_cmds_", KV_TEST_OUT);
    // The quote ends up both in the cache folder's path and in the replies, so each text holding
    // either must be escaped to remain valid JSON.
    const char* game = "OVL\"DBG";
    const fs::path lib_dir = kv_test::overlay_cache_dir(cache.path(), game, 0x1234ABCDu);
    h.hold(true);
    // The region floor is a global that is lowered below, so its value is kept for the clean-up at
    // the end.
    const uint32_t floor = g_overlay_region_floor;
    uint32_t base = 0, v0 = 0;
    int ran = 0;
    std::string so;
    h.on_emulation([&] {
        // Resetting the loader first gives the exact counts below, such as one load and one call,
        // a known start.
        kv_overlay::loader_reset();
        g_overlay_region_floor = 0x10000u;
        // The library must be in the cache before `overlay_loader_init`, which picks up what is
        // there; one added later is not listed until a rescan.
        so = kv_test::overlay_cache_put(lib_dir, KV_OVERLAY_FIXTURE_GOOD, 0x20000u, 0x80020000u, 0x80020010u).string();
        ASSERT_EQ(overlay_loader_init(cache.path().c_str(), game, 0x1234ABCDu), 1);
        base = kv_overlay::lazy_region_base(0x20000u);
    });
    std::string status = cmd(h, "overlay_loader_status");
    std::string escaped_root;
    // Builds the path as the reply should show it, with a backslash before each quote or
    // backslash.
    for (char c : cache.path().string()) {
        if (c == '"' || c == '\\')
            escaped_root += '\\';
        escaped_root += c;
    }
    // Starting the loader only lists the library's manifest: one lazy manifest, but nothing
    // registered, checked or loaded until a dispatch asks for it.
    EXPECT_EQ(status.rfind("{\"id\":1,\"ok\":true,\"active\":1,\"registered\":0,\"regions_checked\":0,", 0), 0u) << status;
    EXPECT_NE(status.find("\"cache_dir\":\"" + escaped_root + "\",\"game_id\":\"OVL\\\"DBG\","), std::string::npos)
        << status;
    EXPECT_EQ(member(status, "lazy_manifests"), "1");
    EXPECT_EQ(member(status, "loads"), "0");

    // The first dispatch of the function loads its library and runs it.
    h.on_emulation([&] {
        // By the MIPS calling convention register 4 is the first argument, 31 the return address
        // and 2 the result. The fixture function returns its argument plus one, so 41 gives 42.
        CPUState ctx{};
        ctx.gpr[4] = 41;
        ctx.gpr[31] = 0x80010000u;
        ran = overlay_loader_dispatch(&ctx, 0x80020000u);
        v0 = ctx.gpr[2];
    });
    // Asserted out here because an ASSERT inside the lambda would leave only the lambda, and the
    // test would go on without a loaded library.
    ASSERT_EQ(ran, 1);
    EXPECT_EQ(v0, 42u);
    status = cmd(h, "overlay_loader_status");
    char checked[32];
    // The quotes are part of the expected text, since `array_member` is compared with the raw
    // contents of the JSON array.
    std::snprintf(checked, sizeof checked, "\"0x%08X\"", base);
    EXPECT_EQ(array_member(status, "checked"), checked);
    // The first element spells out `std::pair` to fix the list's type; the bare braces after it
    // convert to that type. These values are the effect of the single dispatch above.
    for (const auto& [key, value] : {std::pair{"active", "1"}, {"registered", "1"}, {"regions_checked", "1"},
                                     {"file_found", "1"}, {"loads", "1"}, {"regions", "1"}, {"dispatch_native", "1"},
                                     {"dispatch_interp_fallback", "0"}})
        EXPECT_EQ(member(status, key), value) << key;
    // The path is cut at its first quote and continued with the escaped form, so `.../OVL"DBG/...`
    // is expected as `.../OVL\"DBG/`. The file name after it is not compared.
    EXPECT_NE(status.find("\"last_msg\":\"loaded " + so.substr(0, so.find('"')) + "\\\"DBG/"), std::string::npos)
        << status;

    const std::string ring = cmd(h, "overlay_native_ring");
    EXPECT_EQ(ring.rfind("{\"id\":1,\"ok\":true,\"ring\":{\"native_exec\":1,\"calls_total\":1,\"would_run\":0,"
                         "\"in_progress\":\"0x00000000\",\"recent\":[{\"addr\":\"0x80020000\",",
                         0),
              0u)
        << ring;
    EXPECT_TRUE(ends_with(ring, "\"returned\":1}]}}\n")) << ring;

    const std::string all = cmd(h, "overlay_candidates");
    EXPECT_EQ(all.rfind("{\"id\":1,\"ok\":true,\"candidates\":[{\"addr\":\"0x80020000\",\"state\":0,\"nranges\":1,", 0), 0u)
        << all;
    EXPECT_EQ(member(all, "match"), "1");
    // The pc is read as hex even without `0x`. Asking for one pc also changes the form of the
    // entry, which then begins with its index and segment.
    const std::string at = cmd(h, "overlay_candidates", ",\"pc\":\"80020000\"");
    EXPECT_EQ(at.rfind("{\"id\":1,\"ok\":true,\"candidates\":[{\"index\":0,\"seg\":\"0x80000000\",\"addr\":\"0x80020000\"", 0),
              0u)
        << at;
    EXPECT_EQ(member(at, "device_touch"), "0");
    // 0x80030000 lies outside the only library's 0x80020000 to 0x80020010, and no match is an
    // empty list, not an error.
    EXPECT_EQ(cmd(h, "overlay_candidates", ",\"pc\":\"0x80030000\""), "{\"id\":1,\"ok\":true,\"candidates\":[]}\n\n");
    const std::string lazy = cmd(h, "overlay_candidates", ",\"pc\":\"0x80020000\",\"lazy\":1");
    char region[48];
    std::snprintf(region, sizeof region, "\"recovered_region\":\"0x%08X\"", base);
    EXPECT_NE(lazy.find(region), std::string::npos) << lazy;
    // The lazy entry names the file alone, without its folder.
    EXPECT_EQ(member(lazy, "file"), fs::path(so).filename().string());
    EXPECT_EQ(member(lazy, "loaded"), "1");

    // Setting a probe stores the physical address. No dispatch has reached it yet, so the counts
    // are 0 and the other results still hold their negative starting values.
    EXPECT_EQ(cmd(h, "overlay_cps_probe", ",\"addr\":\"0x8001A000\""),
              "{\"id\":1,\"ok\":true,\"probe_pc\":\"0x0001A000\",\"count\":0,\"chosen_addr\":\"0x00000000\",\"ci\":-2,"
              "\"chosen_nranges\":-1,\"cands_in_range\":0,\"crc_matched\":-1,\"outcome\":-1}\n\n");
    // The second request leaves the address alone, which makes it the way to read results without
    // arming the probe anew.
    EXPECT_EQ(member(cmd(h, "overlay_cps_probe"), "probe_pc"), "0x0001A000") << "without addr: read only";

    // A library published since start-up is found by a rescan; a frozen
    // loader refuses one.
    h.on_emulation([&] { kv_test::overlay_cache_put(lib_dir, KV_OVERLAY_FIXTURE_GOOD, 0x30000u, 0x80030000u, 0x80030010u); });
    h.on_emulation([] { overlay_loader_set_load_freeze(1); });
    // The refused rescan must also leave the list as it was, which the next check confirms.
    EXPECT_EQ(cmd(h, "overlay_rescan"), error_of(1, "overlay loading is frozen"));
    EXPECT_EQ(member(cmd(h, "overlay_loader_status"), "lazy_manifests"), "1");
    h.on_emulation([] { overlay_loader_set_load_freeze(0); });
    EXPECT_EQ(cmd(h, "overlay_rescan"), "{\"id\":1,\"ok\":true}\n\n");
    EXPECT_EQ(member(cmd(h, "overlay_loader_status"), "lazy_manifests"), "2");

    // The loader is reset while the scratch folder still exists, since `cache` is removed only
    // when the test returns. The floor then goes back before the guest is let run.
    h.on_emulation([&] {
        kv_overlay::loader_reset();
        g_overlay_region_floor = floor;
    });
    h.hold(false);
}

// The capture file is written where the capture store was set up, and a
// run of the code provider is started once while one is running.
TEST_F(OverlayCommands, CaptureDumpAndAutocompileRunReachTheirWorkers)
{
    kv_test::ScratchDir dir("ovl_capture_", KV_TEST_OUT);
    const fs::path file = dir / "overlay_captures.json";
    // A capture path is what this test adds to the inactive case, where the same command answers
    // that the file was not written.
    h.on_emulation([&] { ASSERT_EQ(overlay_capture_set_path(file.c_str()), 1); });
    EXPECT_EQ(cmd(h, "overlay_capture_dump"), "{\"id\":1,\"ok\":true,\"capture_entries\":0}\n\n");
    // Even with 0 entries a file with content is written, so an empty store does not count as a
    // failure.
    EXPECT_GT(fs::file_size(file), 0u);
    // The store is reset before the scratch folder holding its file goes away at the end of the
    // test.
    h.on_emulation([] { kv_overlay::capture_store_reset(); });

    std::string compile;
    // The compile status is read straight from its source so that the command's reply can be
    // checked to embed it unchanged. This is done before any run starts, as a run would alter it
    // between the two reads.
    h.on_emulation([&] {
        char buf[4096];
        autocompile_status_json(buf, sizeof buf);
        compile = buf;
    });
    const std::string status = cmd(h, "autocompile_status");
    // The comparison stops inside the `gate` text, which is left open.
    EXPECT_EQ(status.rfind("{\"id\":1,\"ok\":true,\"autocapture_enabled\":0,\"triggers\":0,\"futile_skips\":0,"
                           "\"backoff_mult\":1,\"last_pressure\":0,\"last_insns_pressure\":0,\"autocapture\":{"
                           "\"wedged\":0,\"gate\":\"",
                           0),
              0u)
        << status;
    EXPECT_TRUE(ends_with(status, "},\"compile\":" + compile + "}\n")) << status;

    // Once a command is configured a run can start; in the inactive test the same request answers
    // `started` 0.
    h.on_emulation([] { autocompile_configure("true", ""); });
    EXPECT_EQ(cmd(h, "autocompile_run"), "{\"id\":1,\"ok\":true,\"started\":1,\"backend\":\"gcc\"}\n\n");
    // A request during a run is still ok, but starts nothing and is not counted: `runs` is 1 below
    // after two requests.
    EXPECT_EQ(cmd(h, "autocompile_run"), "{\"id\":1,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n\n")
        << "one run at a time";
    EXPECT_EQ(member(cmd(h, "autocompile_status"), "runs"), "1");
    // The worker is shut down before the test ends, so that its run does not carry on into another
    // test.
    h.on_emulation([] { autocompile_shutdown(); });
}

}  // namespace
