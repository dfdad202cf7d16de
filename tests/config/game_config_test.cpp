// The game.toml loader: finding and parsing the file, [game] with the
// executable-header fallback, [netplay], [recompiler] and [data_shards],
// [load_accel], [draw_distance] and the order of the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <sys/stat.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::GameConfig;
using KestravinV4::load_game_config;
using KestravinV4::RuntimeConfig;

// Feeds small TOML texts to load_game_config and compares either the returned GameConfig or the
// exact text of the refusal. Most texts start from k_game and k_recompiler, which load together as
// they stand, so a line added after k_game belongs to [game] and one added after k_recompiler to
// [recompiler], until the text opens another table. Project supplies the directory and the config
// file that its loads write, and files put beside it, such as an executable, stay there for later
// loads of the same test. Texts with several faults at once pin the order of the checks, since the
// first check to fail supplies the message.
TEST(GameConfigLoad, EveryRefusalOfTheFrameAndItsTablesHasItsMessage)
{
    // The executable named here does not exist, so the header supplies nothing and an absent
    // layout key has to show. The two cases built on this leave out load_address and text_size in
    // turn, the two keys that have no fallback value.
    const std::string no_layout = "[game]\nname = \"T\"\nexe = \"absent.exe\"\n";
    // The patch cases also fix the order inside one entry: "nope" is reported although the id is
    // empty, and the empty id is reported although 0x80010002 is misaligned. So the address is
    // converted first, then the id is checked, then the alignment. Duplicate addresses are
    // compared in physical form: 0x80010000 & 0x1FFFFFFF is 0x00010000, which equals the second
    // patch's address and is what the message prints.
    const struct {
        // The text with entry_pc 0x1FFFFFFFF needs 33 bits, so it must be refused even where
        // unsigned long has 64 bits and the conversion itself would succeed. Its message says
        // game.entry_pc although the table is [program], because both table names share one field
        // prefix.
        std::string toml;
        // A message with {path} quotes the path of the config file; one that starts with a plain
        // game.toml carries that name as fixed text, whatever file was loaded.
        std::string message;
    } cases[] = {
        {k_recompiler, "{path}: missing [game] (or [program]) block"},
        {"[game]\nname = \"T\"\nload_address = \"0\"\nentry_pc = \"0\"\ntext_size = \"0\"\n"
         "stack_base = \"0\"\n" + k_recompiler,
         "{path}: [game] missing 'exe' or 'rom' field"},
        {no_layout + "text_size = \"0x1000\"\n" + k_recompiler,
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        {no_layout + "load_address = \"0x80010000\"\n" + k_recompiler,
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = \"T\"\nexe = \"x\"\nload_address = \"zz\"\n" + k_recompiler,
         "config field 'game.load_address': expected hex string, got 'zz' (stoul: no conversion)"},
        {"[program]\nname = \"T\"\nexe = \"x\"\nentry_pc = \"0x1FFFFFFFF\"\n",
         "config field 'game.entry_pc': expected hex string, got '0x1FFFFFFFF' (stoul: out of "
         "range)"},
        {k_game + "disc_crc = \"none\"\n" + k_recompiler,
         "config field 'game.disc_crc': expected hex string, got 'none' (stoul: no conversion)"},
        {k_game, "{path}: missing [recompiler] block"},
        {k_game + "[recompiler]\nstrict = true\n", "{path}: [recompiler] missing 'seeds' field"},
        {k_game + k_recompiler + "discovery = \"Reachable\"\n",
         "{path}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"\"\naddress = \"0x80010002\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "recompiler.patch.id must not be empty"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"p\"\naddress = \"0x80010002\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "{path}: recompiler patch 'p' address 0x80010002 is not instruction-aligned"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"p\"\naddress = \"0x80010000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n"
             "[[recompiler.patch]]\nid = \"p\"\naddress = \"0x80020000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] id 'p'"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n"
             "[[recompiler.patch]]\nid = \"b\"\naddress = \"0x00010000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases "
         "are one site)"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"a\"\naddress = \"0xA0010000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n"
             "[[recompiler.patch]]\nid = \"b\"\naddress = \"0xA0010000\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases "
         "are one site)"},
        {k_game + k_recompiler +
             "[[recompiler.patch]]\nid = \"\"\naddress = \"nope\"\nexpected = \"0\"\n"
             "replacement = \"0\"\n",
         "config field 'recompiler.patch.address': expected hex string, got 'nope' (stoul: no "
         "conversion)"},
        {k_game + k_recompiler + "mod_instruction_sites = [\"0x80010000\", \"0xBFC00000\"]\n",
         "mod instruction site must be aligned main RAM"},
        {k_game + k_recompiler + "hot_funcs = [\"0x80010000\", \"hot\"]\n",
         "config field 'recompiler.hot_funcs': expected hex string, got 'hot' (stoul: no "
         "conversion)"},
        {k_game + k_recompiler + "[data_shards]\nfuncs = [\"q\"]\n",
         "config field 'data_shards.funcs': expected hex string, got 'q' (stoul: no conversion)"},
        {k_game + k_recompiler + "[runtime]\ndebug_port = 70000\n",
         "[runtime] debug_port out of range (0..65535): 70000"},
    };
    Project project;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // Messages without {path} go through with_path as well, so both kinds share one
        // comparison.
        EXPECT_EQ(project.refusal(c.toml), project.with_path(c.message));
    }
}

// A site has to lie in the first 8 MB of physical memory, be reached through KUSEG, KSEG0 or
// KSEG1, and be a multiple of four. The list is checked at load time, so one bad entry refuses the
// whole file.
TEST(GameConfigLoad, ModInstructionSitesMustBeAlignedWordsOfMainRam)
{
    Project project;
    // 0x807FFFFC is the last word inside the 8 MB window and 0x80800000 the first address past it.
    // 0xC0000000 and 0xE0000000 would both become physical 0 under the mask 0x1FFFFFFF, so a check
    // that masks without looking at the segment would wrongly accept them. 0xBFC00000 masks to
    // 0x1FC00000, far above the window.
    const struct {
        const char* site;
        bool ok;
    } cases[] = {
        {"0x807FFFFC", true}, {"0x00010000", true},  {"0xA07FFFFC", true},
        {"0xBFC00000", false}, {"0xC0000000", false}, {"0x80800000", false},
        {"0x80010002", false}, {"0xE0000000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        const std::string text = k_game + k_recompiler + "mod_instruction_sites = [\"" + c.site + "\"]\n";
        if (c.ok) {
            EXPECT_EQ(project.load(text).recompiler_mod_instruction_sites.size(), 1u);
        } else {
            EXPECT_EQ(project.refusal(text), "mod instruction site must be aligned main RAM");
        }
    }
}

// The faults here arise before a table is looked at, so each message is a fixed prefix followed by
// the absolute path. The syntax error alone has the library's text after the path.
TEST(GameConfigLoad, EachFileFaultBeforeTheTablesGivesItsMessage)
{
    Project project;
    // The header lacks its closing bracket, which makes the text itself invalid TOML rather than
    // valid TOML with a bad value.
    write_text(project.root() / "broken.toml", k_game + "[recompiler\n");
    std::string library_text;
    try {
        // The library parses the same file at the same path, so its wording is taken from the run
        // and the expected message does not depend on how the library phrases it.
        toml::parse(project.root() / "broken.toml");
    } catch (const toml::syntax_error& e) {
        library_text = e.what();
    }
    // If the direct parse had not thrown, the text would be empty and the wrapped message would be
    // compared without the part that matters, so the test stops here.
    ASSERT_FALSE(library_text.empty());
    fs::create_directories(project.root() / "dir.toml");
    // A FIFO without a writer blocks whoever opens it for reading, so if the loader opened this
    // one, the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((project.root() / "pipe.toml").c_str(), 0600), 0);

    const struct {
        fs::path arg;   // relative ones are taken from the project directory
        // The path the message must quote. It is absolute even where the argument is relative,
        // which shows that the path is resolved before the file is looked for.
        fs::path shown;
        std::string message;
    } cases[] = {
        {"missing.toml", project.root() / "missing.toml", "game config not found: "},
        {project.root() / "missing.toml", project.root() / "missing.toml",
         "game config not found: "},
        // A syntax error is wrapped around the library's own text.
        {"broken.toml", project.root() / "broken.toml", "TOML syntax error in "},
        // A directory exists, so it passes the first check and then fails
        // as a file the library cannot open.
        {"dir.toml", project.root() / "dir.toml", "toml::parse: file open error -> "},
        // Nothing that is not a regular file is opened: a FIFO would block
        // the read, a device would read as empty or without end.
        {"pipe.toml", project.root() / "pipe.toml", "game config is not a regular file: "},
        {"/dev/null", "/dev/null", "game config is not a regular file: "},
    };
    // The working directory belongs to the whole process, so it is saved here and put back after
    // the loop; otherwise later tests would resolve relative paths against this project's
    // directory.
    const fs::path saved = fs::current_path();
    fs::current_path(project.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string want = c.message + c.shown.string();
        // rfind with position 0 is a prefix test. It is case-sensitive, so it picks the "TOML
        // syntax error" case and not the one that starts with "toml::parse".
        if (c.message.rfind("TOML", 0) == 0)
            want += ": " + library_text;
        EXPECT_EQ(runtime_error_of([&] { load_game_config(c.arg); }), want);
    }
    fs::current_path(saved);
}

TEST(GameConfigLoad, ARelativePathIsMadeAbsoluteAgainstTheWorkingDirectory)
{
    Project project;
    write_text(project.config(), k_game + k_recompiler);
    const fs::path saved = fs::current_path();
    fs::current_path(project.root());
    const GameConfig cfg = load_game_config("game.toml");
    // The directory is restored before the checks, so the expectations below hold for paths
    // already stored as absolute, not for ones that happen to resolve from the current directory.
    fs::current_path(saved);
    EXPECT_EQ(cfg.config_path, project.config());
    // The project root is the directory that holds the config file, and the relative exe and seeds
    // paths are joined to it. They would not follow the working directory if the two differed.
    EXPECT_EQ(cfg.project_root, project.root());
    EXPECT_EQ(cfg.exe_path, project.root() / "GAME.EXE");
    EXPECT_EQ(cfg.recompiler_seeds, project.root() / "seeds.txt");
}

// The loader lets the library's exceptions through unwrapped: an absent required key gives
// std::out_of_range and a value of the wrong type gives toml::type_error. Callers that catch only
// the loader's own runtime errors would not see these as the same kind.
TEST(GameConfigLoad, MissingKeysAndWrongTypesAreTheLibrarysOwnErrors)
{
    Project project;
    // [game] has an exe but no name. The name is required and has no message of its own, unlike an
    // absent exe or rom.
    write_text(project.config(), "[game]\nexe = \"x\"\n" + k_recompiler);
    EXPECT_THROW(load_game_config(project.config()), std::out_of_range);
    // Five texts put a wrong type in a place that is read: a number for a table, a string for a
    // number, a string for a list, a string for a boolean, and a number for a patch table. The
    // sixth is a control that shows an empty [netplay] is accepted.
    for (const std::string& text : {
             "game = 1\n" + k_recompiler,
             k_game + "players = \"2\"\n" + k_recompiler,
             k_game + "discs = \"a.cue\"\n" + k_recompiler,
             k_game + k_recompiler + "strict = \"yes\"\n",
             k_game + k_recompiler + "patch = [1]\n",
             k_game + "[netplay]\n" + k_recompiler,  // fine: a table
         }) {
        SCOPED_TRACE(text);
        write_text(project.config(), text);
        // The control text is recognised by its [netplay] header, so another text containing that
        // header would also be expected to load.
        if (text.find("[netplay]") != std::string::npos)
            EXPECT_NO_THROW(load_game_config(project.config()));
        else
            EXPECT_THROW(load_game_config(project.config()), toml::type_error);
    }
    // A patch entry without its id: the library's missing-key error.
    write_text(project.config(), k_game + k_recompiler +
                                     "[[recompiler.patch]]\naddress = \"0\"\nexpected = \"0\"\n"
                                     "replacement = \"0\"\n");
    EXPECT_THROW(load_game_config(project.config()), std::out_of_range);
}

// [recompiler] is read in two passes with other tables between them. The order these texts
// establish is [game], the first pass with discovery, [video], [data_shards], the second pass with
// the address lists, and then [runtime]. Moving a step changes which fault a user is shown first.
TEST(GameConfigLoad, TablesAreReadInTheirOrder)
{
    Project project;
    // Each file holds faults in several tables; the earliest table's wins.
    const std::string bad_game = "[game]\nname = \"T\"\n";
    // Holds a fault for each pass: "all" is no valid discovery value and "x" is no hex number. The
    // discovery message must win, since the lists are converted later.
    const std::string bad_first_pass = k_recompiler + "discovery = \"all\"\nhot_funcs = [\"x\"]\n";
    // The first pass accepts this text, so its bad hot_funcs entry stays unnoticed until the
    // tables between the passes have been read.
    const std::string bad_second_pass = k_recompiler + "hot_funcs = [\"x\"]\n";
    // offer_vulkan is a number where a boolean is required, so this fault shows as the library's
    // type error and not as a message of the loader.
    const std::string bad_video = "[video]\noffer_vulkan = 1\n";
    const std::string bad_shards = "[data_shards]\nfuncs = [\"s\"]\n";
    const std::string bad_runtime = "[runtime]\ndebug_port = -3\n";

    EXPECT_EQ(project.refusal(bad_game + bad_first_pass + bad_runtime),
              project.with_path("{path}: [game] missing 'exe' or 'rom' field"));
    EXPECT_EQ(project.refusal(k_game + bad_first_pass + bad_video + bad_runtime),
              project.with_path("{path}: [recompiler].discovery must be 'whole-image' or "
                                "'reachable'"));
    write_text(project.config(), k_game + bad_second_pass + bad_video + bad_shards);
    EXPECT_THROW(load_game_config(project.config()), toml::type_error);  // [video] first
    // With [video] out of the way, the shard list is converted before hot_funcs, although
    // hot_funcs stands earlier in the text.
    EXPECT_EQ(project.refusal(k_game + bad_second_pass + bad_shards + bad_runtime),
              "config field 'data_shards.funcs': expected hex string, got 's' (stoul: no "
              "conversion)");
    // With the shards gone too, hot_funcs is reported ahead of debug_port, which places the second
    // pass before [runtime].
    EXPECT_EQ(project.refusal(k_game + bad_second_pass + bad_runtime),
              "config field 'recompiler.hot_funcs': expected hex string, got 'x' (stoul: no "
              "conversion)");
}

TEST(GameConfigLoad, AFileWithoutRuntimeTablesGivesTheDefaultRuntime)
{
    Project project;
    const GameConfig cfg = project.load(k_game + k_recompiler);
    // RuntimeConfig is compared as a whole, so a default applied while loading that differs from
    // the struct's own initial value fails here.
    EXPECT_EQ(cfg.runtime, RuntimeConfig{});
    EXPECT_FALSE(cfg.video_offer_vulkan);
    // [video] offer_vulkan is read for the record itself as well.
    EXPECT_TRUE(project.load(k_game + k_recompiler + "[video]\noffer_vulkan = true\n")
                    .video_offer_vulkan);
}

TEST(GameConfigLoad, ADefaultRecordIsTheLeastFileWithEveryTableAbsentOrEmpty)
{
    Project project;
    // Fields not assigned below keep the initial values of GameConfig, so the loader's defaults
    // and the struct's must agree. stack_base is among them: k_game sets that key, and the loaded
    // value has to equal the struct's default.
    GameConfig want;
    want.config_path = project.config();
    want.project_root = project.root();
    want.name = "Title";
    want.exe_path = project.root() / "GAME.EXE";
    want.load_address = want.entry_pc = 0x80010000u;
    want.text_size = 0x1000u;
    want.recompiler_seeds = project.root() / "seeds.txt";
    want.recompiler_out_dir = project.root() / "generated";
    // The output stem is taken from the executable's file name, with .EXE dropped.
    want.recompiler_out_stem = "GAME";
    EXPECT_TRUE(project.load(k_game + k_recompiler) == want);
    // An empty table must leave the same record as an absent one. For [load_accel.vsync_query]
    // this means that none of its five layout keys is as acceptable as all five; a part of them is
    // refused.
    EXPECT_TRUE(project.load(k_game + k_recompiler +
                             "[netplay]\n[load_accel]\n[load_accel.vsync_query]\n[widescreen]\n"
                             "[widescreen.bg2d]\n[widescreen.backdrop]\n[widescreen.dome]\n"
                             "[draw_distance]\nclamp = []\n") == want);
}

TEST(GameConfigLoad, EveryFuzzSeedLoads)
{
    // The seeds set every key of the tables: one that a check refused would
    // keep the fuzzer away from the tables after it.
    Project project;
    size_t seeds = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(KV_GAME_TOML_SEEDS)) {
        SCOPED_TRACE(e.path());
        // Binary mode hands the seed over byte for byte, so line endings reach the parser as they
        // are stored.
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NO_THROW(project.load(text.str()));
        ++seeds;
    }
    // Without a lower bound the test would pass on an empty directory, as the loop would run zero
    // times and check nothing.
    EXPECT_GE(seeds, 3u);
}

// Each text has faults in two tables and expects the one read first: [netplay] before
// [recompiler], [load_accel] before [widescreen], [widescreen] before [runtime], and [runtime]
// before [draw_distance].
TEST(GameConfigLoad, ChecksOfLaterTablesWaitForEarlierOnes)
{
    Project project;
    const std::string bad_widescreen = "[widescreen]\nauto_ui_size = \"large\"\n";
    const std::string bad_runtime = "[runtime]\ndebug_port = 70000\n";
    const std::string bad_clamp =
        "[[draw_distance.clamp]]\naddress = \"0x80010002\"\nexpected = \"0\"\nreg = 1\nmax = 0\n";
    // Paired below with a [recompiler] that has a bad discovery and no seeds, yet the viewport
    // message is the one reported.
    const std::string bad_netplay = "[netplay]\nlocal_viewport = \"horizontal\"\n";
    // Gives one of the five layout keys, which is enough to trip the all-or-nothing check.
    const std::string bad_load_accel = "[load_accel.vsync_query]\nfunc = \"0x80010000\"\n";
    EXPECT_EQ(project.refusal(k_game + k_recompiler + bad_runtime + bad_clamp),
              "[runtime] debug_port out of range (0..65535): 70000");
    EXPECT_EQ(project.refusal(k_game + k_recompiler + bad_widescreen + bad_runtime),
              project.with_path("{path}: [widescreen] auto_ui_size must be \"original\" or "
                                "\"proportional\", got \"large\""));
    EXPECT_EQ(project.refusal(k_game + k_recompiler + bad_load_accel + bad_widescreen),
              project.with_path("{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, "
                                "timer1_ptr_addr, and timer1_cache_addr must be set together"));
    // [netplay] comes before [recompiler] itself.
    EXPECT_EQ(project.refusal(k_game + bad_netplay + "[recompiler]\ndiscovery = \"all\"\n"),
              "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'");
}

TEST(GameConfigLoad, AValueInATablesPlaceIsTheLibrarysContainsError)
{
    Project project;
    // These lines go in front of k_game because a bare key after a table header would belong to
    // that table: placed after [game], "netplay = 1" would set game.netplay and be no fault. The
    // inline tables put the wrong value one level down, and the two lists with a plain element do
    // so inside an array.
    for (const char* table : {"netplay = 1\n", "load_accel = 1\n", "load_accel = { vsync_query = 2 }\n",
                              "widescreen = \"wide\"\n", "widescreen = { bg2d = 1 }\n",
                              "widescreen = { backdrop = [] }\n", "widescreen = { dome = 3 }\n",
                              "widescreen = { signed_x_bound = [1] }\n", "draw_distance = 1\n",
                              "draw_distance = { clamp = [\"x\"] }\n"}) {
        SCOPED_TRACE(table);
        // Only the start of the message is looked for, since the rest is the library's own
        // description of the value and its place.
        EXPECT_NE(project.type_refusal(std::string(table) + k_game + k_recompiler).find("toml::value::contains(key): "),
                  std::string::npos);
    }
}

TEST(GameConfigGame, KeysAndDefaults)
{
    Project project;
    const GameConfig d = project.load(k_game + k_recompiler);
    EXPECT_EQ(d.name, "Title");
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.region, "");
    EXPECT_EQ(d.players, 1);
    EXPECT_TRUE(d.discs.empty());
    EXPECT_TRUE(d.disc_serials.empty());
    // The flag tells an absent CRC from one written as zero. Both leave disc_crc at 0, so the
    // number alone cannot say whether a CRC was given.
    EXPECT_FALSE(d.has_disc_crc);
    EXPECT_EQ(d.disc_crc, 0u);
    EXPECT_EQ(d.disc_sha1, "");

    // Both discs and disc are present, and discs wins. players is stored without a range check,
    // and the repeated serial is kept, so code that uses these values cannot assume a positive
    // count or distinct serials.
    const GameConfig g = project.load(k_game +
                                      "id = \"SLUS-00001\"\nregion = \"NTSC-U\"\nplayers = -2\n"
                                      "discs = [\"d1.cue\", \"/abs/d2.cue\"]\ndisc = \"x.cue\"\n"
                                      "disc_serials = [\"A\", \"A\"]\ndisc_crc = \"0\"\n"
                                      "disc_sha1 = \"ABCDEF\"\n" +
                                      k_recompiler);
    EXPECT_EQ(g.id, "SLUS-00001");
    EXPECT_EQ(g.region, "NTSC-U");
    EXPECT_EQ(g.players, -2);
    EXPECT_EQ(g.discs, (std::vector<fs::path>{project.root() / "d1.cue", "/abs/d2.cue"}));
    EXPECT_EQ(g.disc_serials, (std::vector<std::string>{"A", "A"}));
    EXPECT_TRUE(g.has_disc_crc);
    EXPECT_EQ(g.disc_crc, 0u);
    // Hashes are stored in lower case, so a later comparison must use lower-case digits.
    EXPECT_EQ(g.disc_sha1, "abcdef");

    // The presence of discs decides, not its length: an empty list still hides disc. Without
    // discs, disc becomes a list of one.
    EXPECT_TRUE(project.load(k_game + "discs = []\ndisc = \"x.cue\"\n" + k_recompiler).discs.empty());
    EXPECT_EQ(project.load(k_game + "disc = \"x.cue\"\n" + k_recompiler).discs,
              (std::vector<fs::path>{project.root() / "x.cue"}));
}

TEST(GameConfigGame, GameIsPreferredToProgramAndExeToRom)
{
    Project project;
    // The rom line lands in [game], so that table has both keys, while [program] has a name and no
    // executable. The load succeeds because [program] is not consulted once [game] exists.
    const GameConfig both = project.load(k_game + "rom = \"ROM.BIN\"\n[program]\nname = \"P\"\n" +
                                         k_recompiler);
    EXPECT_EQ(both.name, "Title");
    EXPECT_EQ(both.exe_path, project.root() / "GAME.EXE");

    std::string program = k_game;
    // Relies on k_game starting with the six characters "[game]". The next line searches for "exe
    // = " with the equals sign, so it finds the key, and replaces its three letters with rom.
    program.replace(0, 6, "[program]");
    program.replace(program.find("exe = "), 3, "rom");
    const GameConfig p = project.load(program + k_recompiler);
    EXPECT_EQ(p.name, "Title");
    EXPECT_EQ(p.exe_path, project.root() / "GAME.EXE");
    EXPECT_EQ(p.recompiler_out_stem, "GAME");
}

TEST(GameConfigGame, LayoutComesFromTheExecutableHeaderWhereTheFileIsSilent)
{
    Project project;
    // None of the four layout keys is given, so each value has to come from the header of the file
    // written next.
    const std::string head = "[game]\nname = \"T\"\nexe = \"bin/GAME.EXE\"\n";
    write_bytes(project.root() / "bin" / "GAME.EXE",
                psx_exe_test::make_exe({.load = 0x80010000u, .entry = 0x80010010u,
                                        .text_size = 0x1801, .stack_base = 0x801FFF00u}));
    const GameConfig h = project.load(head + k_recompiler);
    EXPECT_EQ(h.load_address, 0x80010000u);
    EXPECT_EQ(h.entry_pc, 0x80010010u);
    // 0x1801 is one byte more than 0x1800, so rounding up has to move it, to 0x2000.
    EXPECT_EQ(h.text_size, 0x2000u);  // page-rounded
    EXPECT_EQ(h.stack_base, 0x801FFF00u);

    // Given keys are kept as written, unrounded and unchecked.
    const GameConfig k = project.load(head + "text_size = \"0x1801\"\nentry_pc = \"0x1\"\n" +
                                      k_recompiler);
    EXPECT_EQ(k.text_size, 0x1801u);
    EXPECT_EQ(k.entry_pc, 0x1u);
    EXPECT_EQ(k.load_address, 0x80010000u);

    // A page-sized image stays as it is; a zero stack word falls back.
    write_bytes(project.root() / "bin" / "GAME.EXE",
                psx_exe_test::make_exe({.text_size = 0x2000, .stack_base = 0}));
    const GameConfig z = project.load(head + k_recompiler);
    EXPECT_EQ(z.text_size, 0x2000u);
    EXPECT_EQ(z.stack_base, 0x801FFFF0u);
}

TEST(GameConfigGame, AnExecutableThatCannotBeParsedOnlyMeansNoHeaderValues)
{
    Project project;
    // All four keys given: the executable is never opened.
    EXPECT_NO_THROW(project.load(k_game + k_recompiler));

    // The file is there and longer than the 2048-byte PS-X EXE header, but it does not start with
    // that format's signature. load_address and text_size are therefore written in the config
    // below, since their absence would be refused.
    write_bytes(project.root() / "GAME.EXE", std::vector<uint8_t>(4096, 0xFF));
    const GameConfig cfg = project.load("[game]\nname = \"T\"\nexe = \"GAME.EXE\"\n"
                                        "load_address = \"0x80020000\"\ntext_size = \"0x1000\"\n" +
                                        k_recompiler);
    // Without a key or a readable header, the entry point falls back to the load address, here
    // 0x80020000, and the stack to a fixed 0x801FFFF0.
    EXPECT_EQ(cfg.entry_pc, 0x80020000u);
    EXPECT_EQ(cfg.stack_base, 0x801FFFF0u);
}

TEST(GameConfigRecompiler, SettingsAndTheirDefaults)
{
    Project project;
    const GameConfig d = project.load(k_game + k_recompiler);
    EXPECT_EQ(d.recompiler_seeds, project.root() / "seeds.txt");
    // An unset path stays empty instead of being joined to the project root, so empty can be
    // tested as "not given".
    EXPECT_EQ(d.recompiler_bios_thunks, fs::path());
    EXPECT_EQ(d.recompiler_bios_config, fs::path());
    EXPECT_EQ(d.recompiler_out_dir, project.root() / "generated");
    EXPECT_TRUE(d.recompiler_strict);
    EXPECT_EQ(d.recompiler_discovery, "whole-image");
    EXPECT_EQ(d.recompiler_out_stem, "GAME");
    EXPECT_TRUE(d.recompiler_patches.empty());
    EXPECT_TRUE(d.recompiler_load_charge_batch_funcs.empty());

    const GameConfig s = project.load(k_game + k_recompiler +
                                      "bios_thunks = \"thunks.txt\"\nbios_config = \"/etc/b.toml\"\n"
                                      "out_dir = \"/out\"\nstrict = false\n"
                                      "discovery = \"reachable\"\nout_stem = \"main.exe\"\n");
    // A relative path is joined to the project root, while the absolute ones below are kept as
    // they are.
    EXPECT_EQ(s.recompiler_bios_thunks, project.root() / "thunks.txt");
    EXPECT_EQ(s.recompiler_bios_config, fs::path("/etc/b.toml"));
    EXPECT_EQ(s.recompiler_out_dir, fs::path("/out"));
    EXPECT_FALSE(s.recompiler_strict);
    EXPECT_EQ(s.recompiler_discovery, "reachable");
    // An out_stem written in the file is used unchanged; the extension is dropped only from a stem
    // derived from the executable.
    EXPECT_EQ(s.recompiler_out_stem, "main.exe");

    // The derived stem loses its directory but keeps an extension other than .EXE: sub/game.psx
    // gives game.psx, where GAME.EXE gave GAME.
    std::string psx = k_game;
    psx.replace(psx.find("GAME.EXE"), 8, "sub/game.psx");
    EXPECT_EQ(project.load(psx + k_recompiler).recompiler_out_stem, "game.psx");
}

TEST(GameConfigRecompiler, PatchesAndListsKeepTheFileOrder)
{
    Project project;
    // The loose keys must stand before the first [[recompiler.patch]] header, or they would become
    // keys of that patch. A [recompiler.data_shards] table is added as a decoy with a different
    // address.
    const GameConfig cfg = project.load(k_game + k_recompiler + R"(
mod_instruction_sites = ["0x80010000", "0x80010000"]
mod_function_entry_funcs = ["0x80020000"]
hot_funcs = ["0x80030000", "0x80031000"]
load_charge_batch = true

[[recompiler.patch]]
id = "first"
address = "0x80010000"
expected = "0x24020001"
replacement = "0x24020002"
note = "why"

[[recompiler.patch]]
id = "second"
address = "0x80010004"
expected = "0"
replacement = "0x00000000"

[recompiler.data_shards]
funcs = ["0x1"]

[data_shards]
funcs = ["0x80040000"]
)");
    // The count is asserted because the lines below index the list; going on with a shorter one
    // would read past its end.
    ASSERT_EQ(cfg.recompiler_patches.size(), 2u);
    EXPECT_EQ(cfg.recompiler_patches[0].id, "first");
    EXPECT_EQ(cfg.recompiler_patches[0].address, 0x80010000u);
    EXPECT_EQ(cfg.recompiler_patches[0].expected, 0x24020001u);
    EXPECT_EQ(cfg.recompiler_patches[0].replacement, 0x24020002u);
    EXPECT_EQ(cfg.recompiler_patches[0].note, "why");
    EXPECT_EQ(cfg.recompiler_patches[1].id, "second");
    EXPECT_EQ(cfg.recompiler_patches[1].note, "");
    // A repeated instruction site is kept twice, whereas a repeated patch address refuses the
    // file.
    EXPECT_EQ(cfg.recompiler_mod_instruction_sites,
              (std::vector<uint32_t>{0x80010000u, 0x80010000u}));
    EXPECT_EQ(cfg.recompiler_mod_function_entry_funcs, (std::vector<uint32_t>{0x80020000u}));
    // The list comes from the top-level [data_shards]; the 0x1 in the nested table of the same
    // name is ignored.
    EXPECT_EQ(cfg.data_shards_funcs, (std::vector<uint32_t>{0x80040000u}));
    EXPECT_TRUE(cfg.recompiler_load_charge_batch);
    // load_charge_batch is on and has no list of its own, so it takes over hot_funcs.
    EXPECT_EQ(cfg.recompiler_load_charge_batch_funcs, cfg.recompiler_hot_funcs);
    EXPECT_EQ(cfg.recompiler_hot_funcs, (std::vector<uint32_t>{0x80030000u, 0x80031000u}));
}

TEST(GameConfigRecompiler, LoadChargeBatchBorrowsTheHotListOnlyWhenItHasNone)
{
    Project project;
    const std::string hot = k_game + k_recompiler + "hot_funcs = [\"0x80030000\"]\n";
    // An empty list counts as no list here, so hot_funcs is borrowed. This differs from discs,
    // where an empty list is respected.
    EXPECT_EQ(project.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = []\n")
                  .recompiler_load_charge_batch_funcs,
              (std::vector<uint32_t>{0x80030000u}));
    // A list with entries stands alone and is not merged with hot_funcs. 0x9 passes although it is
    // not a multiple of four, so this list gets no alignment check.
    EXPECT_EQ(project.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = [\"0x9\"]\n")
                  .recompiler_load_charge_batch_funcs,
              (std::vector<uint32_t>{0x9u}));
    // With the switch off nothing is borrowed, so the batch list can be used without looking at
    // the switch.
    EXPECT_TRUE(project.load(hot + "load_charge_batch = false\n")
                    .recompiler_load_charge_batch_funcs.empty());
    // An absent [data_shards] gives an empty list.
    EXPECT_TRUE(project.load(hot).data_shards_funcs.empty());
}

TEST(GameConfigNetplay, KeysAreReadLowerCasedWhereTheyNameChoicesOrFingerprints)
{
    Project project;
    const GameConfig d = project.load(k_game + k_recompiler);
    EXPECT_FALSE(d.netplay_require_cue);
    EXPECT_EQ(d.netplay_required_tracks, 0);
    EXPECT_FALSE(d.netplay_has_required_leadout_lba);
    EXPECT_TRUE(d.netplay_required_disc_fps.empty());
    EXPECT_EQ(d.netplay_local_viewport, "");
    EXPECT_FALSE(d.netplay_content_negotiation);

    // Builds 16 sites, the largest number allowed. The loop alternates between two segments,
    // 0xA0012000, 0x00012004, 0xA0012008 and so on, and adds 4 each time, so the physical
    // addresses 0x12000 to 0x1203C are all different and the duplicate check passes. TOML permits
    // the trailing comma.
    std::string sites = "local_viewport_width_sites = [";
    for (int i = 0; i < 16; ++i)
        sites += fmt::format("\"0x{:08X}\", ", (i % 2 ? 0x00012000u : 0xA0012000u) + 4u * uint32_t(i));
    sites += "]\n";
    const GameConfig n = project.load(k_game + R"([netplay]
content_negotiation = true
require_cue = true
required_tracks = 3
required_leadout_lba = 0
required_disc_fp = "ABCdef"
required_disc_fps = ["AA", "", "Bb"]
local_viewport = "Vertical_Split"
local_viewport_aspect = "FIXED"
local_viewport_renderer = "Projection"
local_viewport_state_addr = "0x80040000"
local_viewport_state_values = ["1", "0x2"]
)" + sites + k_recompiler);
    EXPECT_TRUE(n.netplay_content_negotiation);
    EXPECT_TRUE(n.netplay_require_cue);
    EXPECT_EQ(n.netplay_required_tracks, 3);
    EXPECT_TRUE(n.netplay_has_required_leadout_lba);  // written as 0, still given
    EXPECT_EQ(n.netplay_required_leadout_lba, 0);
    EXPECT_EQ(n.netplay_required_disc_fp, "abcdef");
    // The empty fingerprint keeps its place in the list, so positions still match the file.
    EXPECT_EQ(n.netplay_required_disc_fps, (std::vector<std::string>{"aa", "", "bb"}));
    EXPECT_EQ(n.netplay_local_viewport, "vertical_split");
    EXPECT_EQ(n.netplay_local_viewport_aspect, "fixed");
    EXPECT_EQ(n.netplay_local_viewport_renderer, "projection");
    ASSERT_EQ(n.netplay_local_viewport_width_sites.size(), 16u);
    EXPECT_EQ(n.netplay_local_viewport_width_sites[0], 0xA0012000u);  // as written, not physical
    EXPECT_EQ(n.netplay_local_viewport_state_addr, 0x80040000u);
    // The 0x prefix is optional: "1" and "0x2" are both read as hex.
    EXPECT_EQ(n.netplay_local_viewport_state_values, (std::vector<uint32_t>{1, 2}));

    // An empty layout is no layout, and needs nothing.
    EXPECT_EQ(project.load(k_game + "[netplay]\nlocal_viewport = \"\"\nlocal_viewport_aspect = \"\"\n" +
                           k_recompiler)
                  .netplay_local_viewport,
              "");
}

TEST(GameConfigNetplay, EveryRefusalHasItsMessage)
{
    const std::string split = "local_viewport = \"vertical_split\"\n";
    // Width sites are accepted with the projection renderer alone, so the cases that test the
    // sites themselves start from this text to get past that check.
    const std::string projection = split + "local_viewport_renderer = \"projection\"\n";
    std::string seventeen = "local_viewport_width_sites = [";
    for (int i = 0; i < 17; ++i)
        seventeen += "\"0x80012342\", ";  // misaligned, but counted first
    seventeen += "]\n";
    // The viewport is lower-cased before it is checked, so "Horizontal" is quoted back as
    // 'horizontal'. Settings that depend on a layout are refused without one even if their own
    // value is valid, as with "Native_Wide". The duplicate case uses 0x80012340 and 0x00012340,
    // which differ as written but are one physical word.
    const struct {
        std::string netplay;
        std::string message;
    } cases[] = {
        {"local_viewport = \"Horizontal\"\n",
         "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {split + "local_viewport_aspect = \"4:3\"\n",
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
        {"local_viewport_aspect = \"16:9\"\n", "[netplay] local_viewport_aspect requires local_viewport"},
        {split + "local_viewport_renderer = \"\"\n",
         "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
        {"local_viewport_renderer = \"Native_Wide\"\n", "[netplay] local_viewport_renderer requires local_viewport"},
        {split + "local_viewport_width_sites = [\"0x80012340\"]\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {split + "local_viewport_renderer = \"native_wide\"\nlocal_viewport_width_sites = [\"0x80012340\"]\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {projection + seventeen, "[netplay] local_viewport_width_sites supports at most 16 sites"},
        {projection + "local_viewport_width_sites = [\"0x80012342\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {projection + "local_viewport_width_sites = [\"0x80800000\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {projection + "local_viewport_width_sites = [\"0x80012340\", \"0x00012340\"]\n",
         "[netplay] duplicate local_viewport_width_sites address"},
        {projection + "local_viewport_width_sites = [\"site\"]\n",
         "config field 'netplay.local_viewport_width_sites': expected hex string, got 'site' (stoul: no "
         "conversion)"},
        {split + "local_viewport_state_addr = \"0x80040000\"\n",
         "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        {"local_viewport_state_addr = \"0x80040000\"\nlocal_viewport_state_values = [\"1\"]\n",
         "[netplay] local_viewport_state_addr requires local_viewport"},
        {split + "local_viewport_state_addr = \"0x80040000\"\nlocal_viewport_state_values = []\n",
         "[netplay] local_viewport_state_values must not be empty"},
        {split + "local_viewport_state_addr = \"zz\"\nlocal_viewport_state_values = [\"1\"]\n",
         "config field 'netplay.local_viewport_state_addr': expected hex string, got 'zz' (stoul: no "
         "conversion)"},
        {split + "local_viewport_state_addr = \"0\"\nlocal_viewport_state_values = [\"1\", \"v\"]\n",
         "config field 'netplay.local_viewport_state_values': expected hex string, got 'v' (stoul: no "
         "conversion)"},
    };
    Project project;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.netplay);
        // These messages do not quote the file's path, so they are compared directly.
        EXPECT_EQ(project.refusal(k_game + "[netplay]\n" + c.netplay + k_recompiler), c.message);
    }
    EXPECT_FALSE(project.type_refusal(k_game + "[netplay]\nrequire_cue = 1\n" + k_recompiler).empty());
}

TEST(GameConfigLoadAccel, TheVsyncQueryLayoutIsAllOrNothing)
{
    Project project;
    // The cache address is "0" on purpose: a key counts as set because it is present, not because
    // its value is nonzero.
    const std::string five = "func = \"0x80010000\"\ncounter_addr = \"0x80020000\"\n"
                             "gpustat_ptr_addr = \"0x80020004\"\ntimer1_ptr_addr = \"0x80020008\"\n"
                             "timer1_cache_addr = \"0\"\n";
    const auto load = [&](const std::string& vsync_query) {
        return project.load(k_game + k_recompiler + "[load_accel.vsync_query]\n" + vsync_query);
    };
    // The horizon lists are kept as written, with the repeated site and the 0xA0030010 address
    // unchanged.
    const GameConfig all = load(five + "event_horizon_sites = [\"0x80030000\", \"0x80030000\"]\n"
                                       "event_horizon_extra_sites = [\"0xA0030010\"]\nevent_horizon_any = true\n");
    EXPECT_EQ(all.load_accel_vsync_query_func, 0x80010000u);
    EXPECT_EQ(all.load_accel_vsync_query_counter_addr, 0x80020000u);
    EXPECT_EQ(all.load_accel_vsync_query_gpustat_ptr_addr, 0x80020004u);
    EXPECT_EQ(all.load_accel_vsync_query_timer1_ptr_addr, 0x80020008u);
    EXPECT_EQ(all.load_accel_vsync_query_timer1_cache_addr, 0u);
    EXPECT_EQ(all.load_accel_vsync_query_event_horizon_sites, (std::vector<uint32_t>{0x80030000u, 0x80030000u}));
    EXPECT_EQ(all.load_accel_vsync_query_event_horizon_extra_sites, (std::vector<uint32_t>{0xA0030010u}));
    EXPECT_TRUE(all.load_accel_vsync_query_event_horizon_any);

    const GameConfig bare = load(five);
    EXPECT_TRUE(bare.load_accel_vsync_query_event_horizon_sites.empty());
    EXPECT_FALSE(bare.load_accel_vsync_query_event_horizon_any);
    // Without the layout the horizon keys are not read at all, whatever they hold.
    const GameConfig none = load("event_horizon_sites = [\"0x80030000\"]\nevent_horizon_any = true\n"
                                 "event_horizon_extra_sites = [\"bad\"]\n");
    EXPECT_TRUE(none.load_accel_vsync_query_event_horizon_sites.empty());
    EXPECT_FALSE(none.load_accel_vsync_query_event_horizon_any);
    // The address is 0 when no layout was given.
    EXPECT_EQ(project.load(k_game + k_recompiler + "[load_accel]\n").load_accel_vsync_query_func, 0u);

    const std::string together = project.with_path(
        "{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
        "timer1_cache_addr must be set together");
    // Cutting the text at timer1_cache_addr removes its last line and leaves four of the five
    // keys. The last case puts that line back with a value that is not hex, so the count passes
    // and the conversion fails.
    const struct {
        std::string vsync_query;
        std::string message;
    } cases[] = {
        {"func = \"0x80010000\"\n", together},
        {"func = \"not hex\"\n", together},  // counted before any is converted
        {five.substr(0, five.find("timer1_cache_addr")), together},
        {five + "event_horizon_sites = [\"h\"]\n",
         "config field 'load_accel.vsync_query.event_horizon_sites': expected hex string, got 'h' (stoul: no "
         "conversion)"},
        {five.substr(0, five.find("timer1_cache_addr")) + "timer1_cache_addr = \"q\"\n",
         "config field 'load_accel.vsync_query.timer1_cache_addr': expected hex string, got 'q' (stoul: no "
         "conversion)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vsync_query);
        EXPECT_EQ(project.refusal(k_game + k_recompiler + "[load_accel.vsync_query]\n" + c.vsync_query), c.message);
    }
}

TEST(GameConfigDrawDistance, ClampsAreCheckedInTheirOrder)
{
    // reg and max are passed as text and written without quotes, so they are TOML integers that
    // may exceed 32 bits, as 4294967296 does below.
    const auto entry = [](const char* address, const char* expected, const char* reg, const char* max) {
        return fmt::format("[[draw_distance.clamp]]\naddress = \"{}\"\nexpected = \"{}\"\nreg = {}\nmax = {}\n",
                           address, expected, reg, max);
    };
    Project project;
    EXPECT_TRUE(project.load(k_game + k_recompiler + "[draw_distance]\n").draw_distance_clamp.empty());
    // ADDIU $4,$5,1 reads 5; SLL $4,$5,2 reads 5 as rt; ADDU $2,$31,$0 reads 31.
    const GameConfig ok = project.load(k_game + k_recompiler + entry("0x80010000", "0x24A40001", "5", "2147483647") +
                                       entry("0xA0010004", "0x00052080", "5", "-2147483648") +
                                       entry("0x00010008", "0x03E01021", "31", "0"));
    EXPECT_EQ(ok.draw_distance_clamp,
              (std::vector<KestravinV4::DrawDistanceClampSite>{{0x80010000u, 0x24A40001u, 5, 2147483647},
                                                               {0xA0010004u, 0x00052080u, 5, INT32_MIN},
                                                               {0x00010008u, 0x03E01021u, 31, 0}}));

    // A valid clamp at physical 0x00001000, placed ahead of a second entry that names the same
    // word through another segment.
    const std::string first = entry("0x80001000", "0x24A40001", "5", "0");
    // The first two cases prove the order: alignment is checked before reg, max and the
    // instruction, and a duplicate before reg. 2147483648 is one more than the largest signed
    // 32-bit value. The expected word is printed from its number, so 0x3c050001 comes back as
    // 0x3C050001.
    const struct {
        std::string clamps;
        std::string message;
    } cases[] = {
        // Alignment first, whatever else is wrong.
        {entry("0x80010002", "0x3C050001", "0", "4294967296"),
         "{path}: draw-distance clamp address 0x80010002 is not instruction-aligned"},
        // The second entry's address as written; its reg is never looked at.
        {first + entry("0x00001000", "0x24A40001", "99", "0"),
         "{path}: duplicate draw-distance clamp address 0x00001000"},
        {entry("0x80010000", "0x24A40001", "0", "0"), "{path}: draw-distance clamp at 0x80010000: reg must be 1..31"},
        {entry("0x80010000", "0x24A40001", "32", "0"), "{path}: draw-distance clamp at 0x80010000: reg must be 1..31"},
        {entry("0x80010000", "0x24A40001", "5", "2147483648"),
         "{path}: draw-distance clamp at 0x80010000: max is not a signed 32-bit value"},
        // ADDIU $5,$0,1 writes 5 but does not read it; LUI reads nothing.
        {entry("0x80010000", "0x24050001", "5", "0"),
         "{path}: draw-distance clamp at 0x80010000: expected 0x24050001 must be an ALU instruction that reads reg 5"},
        {entry("0x80010000", "0x3c050001", "5", "0"),
         "{path}: draw-distance clamp at 0x80010000: expected 0x3C050001 must be an ALU instruction that reads reg 5"},
        {entry("0x80010000", "word", "5", "0"),
         "config field 'draw_distance.clamp.expected': expected hex string, got 'word' (stoul: no conversion)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clamps);
        EXPECT_EQ(project.refusal(k_game + k_recompiler + c.clamps), project.with_path(c.message));
    }
    // The address is valid and aligned, so the absent keys are what stops the load, with the
    // library's own error.
    write_text(project.config(), k_game + k_recompiler + "[[draw_distance.clamp]]\naddress = \"0\"\n");
    EXPECT_THROW(load_game_config(project.config()), std::out_of_range);
}
