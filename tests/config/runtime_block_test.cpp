// The runtime block of game.toml: defaults, the [runtime] table's checks and
// messages, warm routes and the order in which the tables are read.
#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::RuntimeConfig;

namespace {


// Builds count array-of-tables entries whose arms run upward from first_arm, each with the single
// LBA 20. routes(2) gives arms 1000 and 1001. Because the arms differ, no two entries share an arm
// and first LBA, so a count test is not cut short by the duplicate check. The text opens with a
// table header, so whatever is put in front of it must end in a newline.
std::string routes(int count, int first_arm = 1000)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(first_arm + i) +
             "\nlbas = [20]\n";
    return s;
}

// Gives the TOML array of 0 to count - 1, so lba_list(3) is "[0, 1, 2]" and lba_list(0) is "[]".
// The values are small valid LBAs, which leaves the length as the only thing a case can fail on.
std::string lba_list(int count)
{
    std::string s = "[";
    for (int i = 0; i < count; ++i)
        s += (i ? ", " : "") + std::to_string(i);
    return s + "]";
}

}  // namespace

TEST(RuntimeBlock, AnEmptyDocumentGivesExactlyTheDefaults)
{
    const RuntimeConfig parsed = runtime_of("");
    // Both sides come from the struct's own initialisers, so this proves that the parser changes
    // nothing, but it would still pass if a default itself were changed. The literal checks below
    // catch that.
    EXPECT_EQ(parsed, RuntimeConfig{});
    // The defaults start-up depends on most, spelt out.
    EXPECT_EQ(parsed.language, "en");
    EXPECT_EQ(parsed.renderer, 1);
    EXPECT_EQ(parsed.vsync, 1);
    EXPECT_EQ(parsed.buffer_ms, 180);
    EXPECT_TRUE(parsed.openbios);
    EXPECT_TRUE(parsed.bios_hle);
    EXPECT_TRUE(parsed.hle_scheduler);
    EXPECT_FALSE(parsed.overlay_cache);
    EXPECT_EQ(parsed.tamboro_mode, "stock");
    EXPECT_EQ(parsed.p1_mode, 1);
    EXPECT_EQ(parsed.aspect_w, 4);
    EXPECT_EQ(parsed.aspect_h, 3);
    // Unknown keys and unknown tables are ignored.
    EXPECT_EQ(runtime_of("[runtime]\nno_such_key = 1\n[elsewhere]\nx = 2\n"), RuntimeConfig{});
}

TEST(RuntimeBlock, EveryRefusalOfTheRuntimeTableHasItsMessage)
{
    // Numeric limits are probed one step outside: 65536 for the port, 4097 for the frame limit, 17
    // routes, 65 LBAs. Route entries are numbered from 0, so a bad second entry is reported as
    // entry 1. The controller name is quoted in lower case ("Analog" gives 'analog'). A region
    // floor is echoed as text when written as text, in hex when it is an integer of 32 bits, and
    // in decimal when it does not fit: 0x100000000 appears as 4294967296.
    const struct {
        std::string toml;
        std::string message;
    } cases[] = {
        {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ncontroller = \"Analog\"",
         "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame = 0",
         "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\ninstant_max_per_frame = 4097",
         "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
        {routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = 3", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = [{arm_lba = 1, lbas = [2]}, 7]",
         "[[runtime.warm_cd_routes]] entries must be tables"},
        {routes(1) + "[[runtime.warm_cd_routes]]\narm_lba = 5\n",
         "[[runtime.warm_cd_routes]] entry 1 arm_lba and lbas are required"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 2147483648\nlbas = [1]",
         "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: 2147483648"},
        {"[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]",
         "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = " + lba_list(65),
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [3, 2147483648]",
         "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [3]\ninstant_max_per_frame = 0",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1000\nlbas = [20, 30]\n"
         "[[runtime.warm_cd_routes]]\narm_lba = 1000\nlbas = [20, 40]",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1000 / first LBA 20"},
        {"[runtime.warm_cd_route]\narm_lba = 1\n",
         "[runtime.warm_cd_route] arm_lba and lbas are required"},
        {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"",
         "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        {"[runtime]\noverlay_capture_persist_dir = \"/x\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"../x\"",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_region_floor = 0x8000FFFF",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
         "prefix allowed): 0x8000FFFF"},
        {"[runtime]\noverlay_region_floor = \"0x00800000\"",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
         "prefix allowed): 0x00800000"},
        {"[runtime]\noverlay_region_floor = 0x100000000",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
         "prefix allowed): 4294967296"},
        {"[runtime]\noverlay_region_floor = -5",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
         "prefix allowed): -5"},
        {"[runtime]\noverlay_region_floor = \"lowest\"",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'lowest' (stoul: "
         "no conversion)"},
        {"[runtime]\noverlay_native_block = [\"80010000\", \"0x1FFFFFFFF\"]",
         "config field 'runtime.overlay_native_block': expected hex string, got '0x1FFFFFFFF' "
         "(stoul: out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // The case with the legacy [runtime.warm_cd_route] table can print its deprecation warning
        // before it is refused. Capturing keeps such output out of the test log, and the text is
        // dropped because only the exception's message matters here.
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_error_of([&] { runtime_of(c.toml); }), c.message);
        // Google Test allows one stderr capture at a time, so each must be closed before the next
        // round opens another. The check above is an EXPECT, which does not leave the loop when it
        // fails.
        testing::internal::GetCapturedStderr();
    }
}

TEST(RuntimeBlock, RuntimeKeysAreStoredWithTheirFlags)
{
    // The switches whose defaults are pinned in the first test are given the opposite value here:
    // openbios, bios_hle and hle_scheduler go to false and overlay_cache to true. A key the parser
    // failed to read would therefore show up. debug_port and instant_max_per_frame sit on their
    // upper limits, which are accepted.
    const RuntimeConfig rc = runtime_of(R"(
[runtime]
language = "de"
debug_port = 65535
window_title = "Title"
controller = "DualShock"
memcard_dir = "cards"
disc_speed = "2x"
instant_max_per_frame = 4096
fast_boot = true
openbios = false
bios_hle = false
bios_hle_keep_intro = true
hide_hidden_mod_features = true
hle_scheduler = false
overlay_cache = true
overlay_capture_history = true
overlay_capture_persist_dir = "a..b/c"
turbo_loads = false
offer_turbo_loads = true
turbo_audio_sink = true
idle_skip = true
overlay_autocompile_cmd = "python3 build.py"
overlay_autocompile_cmd_tcc = ""
overlay_backend = "tcc"
overlay_region_floor = 0x80010000
overlay_native_block = ["80010000", "0x80020000"]
)");
    EXPECT_EQ(rc.language, "de");
    EXPECT_TRUE(rc.has_debug_port);
    EXPECT_EQ(rc.debug_port, 65535);
    EXPECT_TRUE(rc.has_window_title);
    EXPECT_EQ(rc.window_title, "Title");
    EXPECT_TRUE(rc.has_controller);
    // The name is matched without regard to case and stored in lower case.
    EXPECT_EQ(rc.controller, "dualshock");
    EXPECT_TRUE(rc.has_memcard_dir);
    // A relative memcard_dir is joined to the project root on reading, whereas
    // overlay_capture_persist_dir below is kept exactly as written.
    EXPECT_EQ(rc.memcard_dir, k_root / "cards");
    EXPECT_TRUE(rc.has_disc_speed);
    EXPECT_EQ(rc.disc_speed, "2x");
    EXPECT_TRUE(rc.has_instant_max_per_frame);
    EXPECT_EQ(rc.instant_max_per_frame, 4096);
    EXPECT_TRUE(rc.fast_boot);
    EXPECT_FALSE(rc.openbios);
    EXPECT_FALSE(rc.bios_hle);
    EXPECT_TRUE(rc.bios_hle_keep_intro);
    EXPECT_TRUE(rc.hide_hidden_mod_features);
    EXPECT_FALSE(rc.hle_scheduler);
    EXPECT_TRUE(rc.overlay_cache);
    EXPECT_TRUE(rc.overlay_capture_history);
    // Two dots inside a component are ordinary characters; only a component that is exactly ".."
    // leaves the directory.
    EXPECT_EQ(rc.overlay_capture_persist_dir, "a..b/c");
    // The has_ flag records that the key was present, not that it is true, so an explicit false
    // can be told from an absent key.
    EXPECT_TRUE(rc.has_turbo_loads);
    EXPECT_FALSE(rc.turbo_loads);
    EXPECT_TRUE(rc.has_offer_turbo_loads);
    EXPECT_TRUE(rc.offer_turbo_loads);
    EXPECT_TRUE(rc.turbo_audio_sink);
    EXPECT_TRUE(rc.idle_skip);
    EXPECT_TRUE(rc.has_overlay_autocompile_cmd);
    EXPECT_EQ(rc.overlay_autocompile_cmd, "python3 build.py");
    // An empty command leaves the flag unset although the key is present.
    EXPECT_FALSE(rc.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(rc.overlay_backend, "tcc");
    EXPECT_TRUE(rc.has_overlay_region_floor);
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    // The "0x" prefix is optional in the text form: "80010000" is read as hex, not as a decimal
    // number.
    EXPECT_EQ(rc.overlay_native_block, (std::vector<uint32_t>{0x80010000u, 0x80020000u}));

    // An absolute memcard_dir stays as written; a text floor keeps its segment.
    const RuntimeConfig other = runtime_of(
        "[runtime]\nmemcard_dir = \"/cards\"\noverlay_region_floor = \"0xA0010000\"\n"
        "overlay_native_block = []\n");
    EXPECT_EQ(other.memcard_dir, fs::path("/cards"));
    EXPECT_EQ(other.overlay_region_floor, 0xA0010000u);
    // An empty block list is accepted, unlike an empty warm_cd_routes, which is refused.
    EXPECT_TRUE(other.overlay_native_block.empty());
}

TEST(RuntimeBlock, ProjectRelativeDirectoriesRefuseEveryRootedOrEscapingSpelling)
{
    // Backslashes are unescaped twice, by C++ and then by TOML: "..\\\\x" in this source reaches
    // the parser as ..\x, and the server case begins with two backslashes. "1:x" passes because a
    // drive prefix needs a letter, and "..x" and "..." pass because they are not the component
    // "..". "a/../b" is refused although it would resolve inside the project, so the check looks
    // at the spelling and not at the resolved path.
    const struct {
        const char* text;
        const char* verdict;  // "" when accepted
    } cases[] = {
        {"captures/run1", ""},
        {"", ""},
        {"a..b/c", ""},
        {"./x/.../y", ""},
        {"1:x", ""},
        {"..x", ""},
        {"../x", "must stay inside the project"},
        {"a/../b", "must stay inside the project"},
        {"..\\\\x", "must stay inside the project"},
        {"a\\\\..\\\\b", "must stay inside the project"},
        {"a/..", "must stay inside the project"},
        {"C:/x", "must be project-relative"},
        {"c:x", "must be project-relative"},
        {"/x", "must be project-relative"},
        {"\\\\\\\\server\\\\share", "must be project-relative"},
        {"\\\\x", "must be project-relative"},
    };
    for (const auto& c : cases) {
        const std::string toml =
            std::string("[runtime]\noverlay_capture_persist_dir = \"") + c.text + "\"\n";
        SCOPED_TRACE(toml);
        // An empty verdict has its terminator as first character, which marks the spelling as
        // accepted.
        if (*c.verdict == 0) {
            EXPECT_NO_THROW(runtime_of(toml));
        } else {
            EXPECT_EQ(runtime_error_of([&] { runtime_of(toml); }),
                      std::string("runtime.overlay_capture_persist_dir ") + c.verdict);
        }
    }
}

TEST(RuntimeBlock, RegionFloorAcceptsTheWindowInAnySegment)
{
    // Each value is pasted in as TOML source, so the one with inner quotes is a string and the
    // others are integers. The range applies to the address without its top three bits: 0x80010000
    // and 0xE0010000 both become 0x10000, the lowest allowed, and 0xA07FFFFF becomes 0x7FFFFF, the
    // highest.
    for (const char* v : {"0x10000", "0x80010000", "\"0xA07FFFFF\"", "0x007FFFFF", "0xE0010000"}) {
        SCOPED_TRACE(v);
        const RuntimeConfig rc = runtime_of(std::string("[runtime]\noverlay_region_floor = ") + v);
        EXPECT_TRUE(rc.has_overlay_region_floor);
    }
    // Without its top three bits this is 0x1FFF0000, far above 0x7FFFFF, so a segment prefix alone
    // does not make an address valid.
    EXPECT_EQ(runtime_error_of([] { runtime_of("[runtime]\noverlay_region_floor = \"0x9FFF0000\""); }),
              "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
              "prefix allowed): 0x9FFF0000");
}

TEST(RuntimeBlock, WarmRoutesKeepTheirOrderDefaultsAndTheLegacyTable)
{
    testing::internal::CaptureStderr();
    const RuntimeConfig rc = runtime_of(R"(
[runtime.warm_cd_route]
arm_lba = 1000
lbas = [20, 21]
instant_max_per_frame = 8

[[runtime.warm_cd_routes]]
arm_lba = 1000
lbas = [21, 22]

[[runtime.warm_cd_routes]]
arm_lba = 7
lbas = )" + lba_list(64) + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so a second warning or a repeated one would fail as well.
    EXPECT_EQ(err, "kestravin: warning: [runtime.warm_cd_route] is deprecated; use "
                   "[[runtime.warm_cd_routes]]\n");
    // This must be an ASSERT, since the lines below index the vector and would read past its end
    // if routes were missing.
    ASSERT_EQ(rc.warm_cd_routes.size(), 3u);
    // The legacy table's route is stored ahead of the array's routes.
    EXPECT_EQ(rc.warm_cd_routes[0].arm_lba, 1000);
    EXPECT_EQ(rc.warm_cd_routes[0].lbas, (std::vector<int32_t>{20, 21}));
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 8);
    // This route shares arm 1000 with the legacy one, but its first LBA is 21 and not 20, so it is
    // no duplicate. That 21 also stands second in the legacy list does not count.
    EXPECT_EQ(rc.warm_cd_routes[1].lbas.front(), 21);
    // The route gives no limit of its own and gets 32; the legacy route's 8 does not carry over.
    EXPECT_EQ(rc.warm_cd_routes[1].instant_max_per_frame, 32);
    EXPECT_EQ(rc.warm_cd_routes[2].lbas.size(), 64u);

    // The legacy route counts for the duplicate test of the array's routes...
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_of([] {
                  runtime_of("[runtime.warm_cd_route]\narm_lba = 1000\nlbas = [20]\n" + routes(1));
              }),
              "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 1000 / first LBA 20");
    testing::internal::GetCapturedStderr();

    // ...but not for the array's limit: a full array and the legacy table make 17.
    testing::internal::CaptureStderr();
    // The sixteen array routes use arms 1000 to 1015, so the legacy arm 1 cannot collide with
    // them.
    const RuntimeConfig full =
        runtime_of("[runtime.warm_cd_route]\narm_lba = 1\nlbas = [1]\n" + routes(16));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(full.warm_cd_routes.size(), 17u);
}

TEST(RuntimeBlock, WrongTomlTypesEndTheReadWithTheLibrarysOwnError)
{
    // Nothing is converted between types: 1 is not a boolean, 2.0 is not an integer and "80" is
    // not a port. The entries without a table header give a plain value to a name that should be a
    // table.
    for (const char* text : {
             "runtime = 1",
             "[runtime]\ndebug_port = \"80\"",
             "[runtime]\nfast_boot = 1",
             "[runtime]\ninstant_max_per_frame = 2.0",
             "[runtime]\nlanguage = 3",
             "[runtime]\noverlay_region_floor = true",
             "[runtime]\nwarm_cd_route = 5",
             "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1.5]",
             "video = 2",
             "localization = \"fr\"",
         }) {
        SCOPED_TRACE(text);
        testing::internal::CaptureStderr();
        // The expected type is the library's own, so callers that catch only std::runtime_error
        // must not count on seeing these failures as configuration messages.
        EXPECT_THROW(runtime_of(text), toml::type_error);
        testing::internal::GetCapturedStderr();
    }
}
