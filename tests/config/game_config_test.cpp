// The game.toml loader: finding and parsing the file, [game] with the
// executable-header fallback, [recompiler] and [data_shards], the order of
// the tables and the value readers of the widescreen tables.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::GameConfig;
using KestravinV4::load_game_config;
using KestravinV4::RuntimeConfig;

namespace {

// A [game] table whose layout needs no executable, and the least
// [recompiler] table.
const std::string k_game =
    "[game]\nname = \"Title\"\nexe = \"GAME.EXE\"\nload_address = \"0x80010000\"\n"
    "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFFF0\"\n";
const std::string k_recompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// A project directory (pinned as the root by its license marker) holding
// one game.toml.
class Project {
public:
    Project() { write_text(dir_.path() / "licenses" / "kestravin-LICENSE", ""); }

    fs::path root() const { return dir_.path(); }
    fs::path config() const { return dir_ / "game.toml"; }

    GameConfig load(const std::string& text) const
    {
        write_text(config(), text);
        return load_game_config(config());
    }
    std::string refusal(const std::string& text) const
    {
        write_text(config(), text);
        return runtime_error_of([&] { load_game_config(config()); });
    }
    // `message` with every "{path}" replaced by the absolute config path.
    std::string with_path(std::string message) const
    {
        for (size_t at; (at = message.find("{path}")) != std::string::npos;)
            message.replace(at, 6, config().string());
        return message;
    }

private:
    ScratchDir dir_;
};

}  // namespace

TEST(GameConfigLoad, EveryRefusalOfTheFrameAndItsTablesHasItsMessage)
{
    const std::string no_layout = "[game]\nname = \"T\"\nexe = \"absent.exe\"\n";
    const struct {
        std::string toml;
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
        EXPECT_EQ(project.refusal(c.toml), project.with_path(c.message));
    }
}

TEST(GameConfigLoad, ModInstructionSitesMustBeAlignedWordsOfMainRam)
{
    Project project;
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

TEST(GameConfigLoad, EachFileFaultBeforeTheTablesGivesItsMessage)
{
    Project project;
    write_text(project.root() / "broken.toml", k_game + "[recompiler\n");
    std::string library_text;
    try {
        toml::parse(project.root() / "broken.toml");
    } catch (const toml::syntax_error& e) {
        library_text = e.what();
    }
    ASSERT_FALSE(library_text.empty());
    fs::create_directories(project.root() / "dir.toml");
    ASSERT_EQ(::mkfifo((project.root() / "pipe.toml").c_str(), 0600), 0);

    const struct {
        fs::path arg;   // relative ones are taken from the project directory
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
    const fs::path saved = fs::current_path();
    fs::current_path(project.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string want = c.message + c.shown.string();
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
    fs::current_path(saved);
    EXPECT_EQ(cfg.config_path, project.config());
    EXPECT_EQ(cfg.project_root, project.root());
    EXPECT_EQ(cfg.exe_path, project.root() / "GAME.EXE");
    EXPECT_EQ(cfg.recompiler_seeds, project.root() / "seeds.txt");
}

TEST(GameConfigLoad, MissingKeysAndWrongTypesAreTheLibrarysOwnErrors)
{
    Project project;
    write_text(project.config(), "[game]\nexe = \"x\"\n" + k_recompiler);
    EXPECT_THROW(load_game_config(project.config()), std::out_of_range);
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

TEST(GameConfigLoad, TablesAreReadInTheirOrder)
{
    Project project;
    // Each file holds faults in several tables; the earliest table's wins.
    const std::string bad_game = "[game]\nname = \"T\"\n";
    const std::string bad_first_pass = k_recompiler + "discovery = \"all\"\nhot_funcs = [\"x\"]\n";
    const std::string bad_second_pass = k_recompiler + "hot_funcs = [\"x\"]\n";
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
    EXPECT_EQ(project.refusal(k_game + bad_second_pass + bad_shards + bad_runtime),
              "config field 'data_shards.funcs': expected hex string, got 's' (stoul: no "
              "conversion)");
    EXPECT_EQ(project.refusal(k_game + bad_second_pass + bad_runtime),
              "config field 'recompiler.hot_funcs': expected hex string, got 'x' (stoul: no "
              "conversion)");
}

TEST(GameConfigLoad, AFileWithoutRuntimeTablesGivesTheDefaultRuntime)
{
    Project project;
    const GameConfig cfg = project.load(k_game + k_recompiler);
    EXPECT_EQ(cfg.runtime, RuntimeConfig{});
    EXPECT_FALSE(cfg.video_offer_vulkan);
    // [video] offer_vulkan is read for the record itself as well.
    EXPECT_TRUE(project.load(k_game + k_recompiler + "[video]\noffer_vulkan = true\n")
                    .video_offer_vulkan);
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
    EXPECT_FALSE(d.has_disc_crc);
    EXPECT_EQ(d.disc_crc, 0u);
    EXPECT_EQ(d.disc_sha1, "");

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
    EXPECT_EQ(g.disc_sha1, "abcdef");

    EXPECT_TRUE(project.load(k_game + "discs = []\ndisc = \"x.cue\"\n" + k_recompiler).discs.empty());
    EXPECT_EQ(project.load(k_game + "disc = \"x.cue\"\n" + k_recompiler).discs,
              (std::vector<fs::path>{project.root() / "x.cue"}));
}

TEST(GameConfigGame, GameIsPreferredToProgramAndExeToRom)
{
    Project project;
    const GameConfig both = project.load(k_game + "rom = \"ROM.BIN\"\n[program]\nname = \"P\"\n" +
                                         k_recompiler);
    EXPECT_EQ(both.name, "Title");
    EXPECT_EQ(both.exe_path, project.root() / "GAME.EXE");

    std::string program = k_game;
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
    const std::string head = "[game]\nname = \"T\"\nexe = \"bin/GAME.EXE\"\n";
    write_bytes(project.root() / "bin" / "GAME.EXE",
                psx_exe_test::make_exe({.load = 0x80010000u, .entry = 0x80010010u,
                                        .text_size = 0x1801, .stack_base = 0x801FFF00u}));
    const GameConfig h = project.load(head + k_recompiler);
    EXPECT_EQ(h.load_address, 0x80010000u);
    EXPECT_EQ(h.entry_pc, 0x80010010u);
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

    write_bytes(project.root() / "GAME.EXE", std::vector<uint8_t>(4096, 0xFF));
    const GameConfig cfg = project.load("[game]\nname = \"T\"\nexe = \"GAME.EXE\"\n"
                                        "load_address = \"0x80020000\"\ntext_size = \"0x1000\"\n" +
                                        k_recompiler);
    EXPECT_EQ(cfg.entry_pc, 0x80020000u);
    EXPECT_EQ(cfg.stack_base, 0x801FFFF0u);
}

TEST(GameConfigRecompiler, SettingsAndTheirDefaults)
{
    Project project;
    const GameConfig d = project.load(k_game + k_recompiler);
    EXPECT_EQ(d.recompiler_seeds, project.root() / "seeds.txt");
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
    EXPECT_EQ(s.recompiler_bios_thunks, project.root() / "thunks.txt");
    EXPECT_EQ(s.recompiler_bios_config, fs::path("/etc/b.toml"));
    EXPECT_EQ(s.recompiler_out_dir, fs::path("/out"));
    EXPECT_FALSE(s.recompiler_strict);
    EXPECT_EQ(s.recompiler_discovery, "reachable");
    EXPECT_EQ(s.recompiler_out_stem, "main.exe");

    std::string psx = k_game;
    psx.replace(psx.find("GAME.EXE"), 8, "sub/game.psx");
    EXPECT_EQ(project.load(psx + k_recompiler).recompiler_out_stem, "game.psx");
}

TEST(GameConfigRecompiler, PatchesAndListsKeepTheFileOrder)
{
    Project project;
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
    ASSERT_EQ(cfg.recompiler_patches.size(), 2u);
    EXPECT_EQ(cfg.recompiler_patches[0].id, "first");
    EXPECT_EQ(cfg.recompiler_patches[0].address, 0x80010000u);
    EXPECT_EQ(cfg.recompiler_patches[0].expected, 0x24020001u);
    EXPECT_EQ(cfg.recompiler_patches[0].replacement, 0x24020002u);
    EXPECT_EQ(cfg.recompiler_patches[0].note, "why");
    EXPECT_EQ(cfg.recompiler_patches[1].id, "second");
    EXPECT_EQ(cfg.recompiler_patches[1].note, "");
    EXPECT_EQ(cfg.recompiler_mod_instruction_sites,
              (std::vector<uint32_t>{0x80010000u, 0x80010000u}));
    EXPECT_EQ(cfg.recompiler_mod_function_entry_funcs, (std::vector<uint32_t>{0x80020000u}));
    EXPECT_EQ(cfg.data_shards_funcs, (std::vector<uint32_t>{0x80040000u}));
    EXPECT_TRUE(cfg.recompiler_load_charge_batch);
    EXPECT_EQ(cfg.recompiler_load_charge_batch_funcs, cfg.recompiler_hot_funcs);
    EXPECT_EQ(cfg.recompiler_hot_funcs, (std::vector<uint32_t>{0x80030000u, 0x80031000u}));
}

TEST(GameConfigRecompiler, LoadChargeBatchBorrowsTheHotListOnlyWhenItHasNone)
{
    Project project;
    const std::string hot = k_game + k_recompiler + "hot_funcs = [\"0x80030000\"]\n";
    EXPECT_EQ(project.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = []\n")
                  .recompiler_load_charge_batch_funcs,
              (std::vector<uint32_t>{0x80030000u}));
    EXPECT_EQ(project.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = [\"0x9\"]\n")
                  .recompiler_load_charge_batch_funcs,
              (std::vector<uint32_t>{0x9u}));
    EXPECT_TRUE(project.load(hot + "load_charge_batch = false\n")
                    .recompiler_load_charge_batch_funcs.empty());
    // An absent [data_shards] gives an empty list.
    EXPECT_TRUE(project.load(hot).data_shards_funcs.empty());
}

TEST(GameConfigReaders, WidescreenValueReadersCheckAndName)
{
    const fs::path cfg = "/p/game.toml";
    const toml::value t = doc(R"(
two = ["1", "2"]
four = ["1", "2", "3", "4"]
three = ["0x10", "20", "-1"]
bad = ["1", "x", "3"]
reg = 31
big = 32
zero = 0
huge = 4294967296
max = 4294967295
hex = "0x80010000"
list = ["0x1", "0x2"]
)");
    using namespace KestravinV4;
    std::array<uint32_t, 3> triple{};
    read_cone_hex_triple(t, cfg, "three", triple);
    EXPECT_EQ(triple, (std::array<uint32_t, 3>{0x10u, 0x20u, 0xFFFFFFFFu}));
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { read_cone_hex_triple(t, cfg, "two", triple); },
         "/p/game.toml: [widescreen.cull.aspect_cone] two must contain exactly three values"},
        {[&] { read_cone_hex_triple(t, cfg, "four", triple); },
         "/p/game.toml: [widescreen.cull.aspect_cone] four must contain exactly three values"},
        {[&] { read_cone_hex_triple(t, cfg, "bad", triple); },
         "config field 'widescreen.cull.aspect_cone.bad': expected hex string, got 'x' (stoul: "
         "no conversion)"},
        {[&] { read_site_reg(t, cfg, "big", 0); },
         "/p/game.toml: [[widescreen.cull.aspect_cone.sites]] big must be in [0, 31]"},
        {[&] { read_site_reg(t, cfg, "absent", 32); },
         "/p/game.toml: [[widescreen.cull.aspect_cone.sites]] absent must be in [0, 31]"},
        {[&] { read_bg2d_positive(t, "zero", 5); },
         "widescreen.bg2d.zero must be a positive 32-bit integer"},
        {[&] { read_bg2d_positive(t, "huge", 5); },
         "widescreen.bg2d.huge must be a positive 32-bit integer"},
        {[&] { read_bg2d_hex(t, "reg"); }, ""},  // an integer: the library's type error
        {[&] {
             std::vector<uint32_t> out;
             read_cull_hex_list(t, "bad", out);
         },
         "config field 'widescreen.cull.bad': expected hex string, got 'x' (stoul: no "
         "conversion)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.message.empty())
            EXPECT_THROW(c.call(), toml::type_error);
        else
            EXPECT_EQ(runtime_error_of(c.call), c.message);
    }
    EXPECT_THROW(read_cone_hex_triple(t, cfg, "absent", triple), std::out_of_range);
    EXPECT_EQ(read_site_reg(t, cfg, "reg", 0), 31);
    EXPECT_EQ(read_site_reg(t, cfg, "absent", 4), 4);
    EXPECT_EQ(read_bg2d_positive(t, "absent", 0), 0u);
    EXPECT_EQ(read_bg2d_positive(t, "max", 5), 0xFFFFFFFFu);
    EXPECT_EQ(read_bg2d_hex(t, "hex"), 0x80010000u);
    EXPECT_EQ(read_bg2d_hex(t, "absent"), 0u);
    std::vector<uint32_t> list{7};
    read_cull_hex_list(t, "list", list);
    read_cull_hex_list(t, "absent", list);
    EXPECT_EQ(list, (std::vector<uint32_t>{7, 1, 2}));
}
