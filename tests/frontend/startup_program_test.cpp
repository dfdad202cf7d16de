// The built program's launch: the launcher markers and information options,
// the exit statuses and messages of the start-up road, and a headless run
// that boots, ends and writes the exit trace. Each test runs the program in
// a folder of its own holding a link to the executable and the BIOS image
// beside it, as a player's installation does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "tests/frontend/installation.h"
#include "tests/runtime/cdrom/chd_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using kv_test::lines_of;
using kv_test::ProgramResult;

namespace {

const std::map<std::string, std::string> k_clean_env = {
    {"PSX_HEADLESS", ""}, {"PS1_TOLVANE_FILL_SCREEN", ""}, {"PSX_FNTRACE_ALL", ""}, {"PSX_EXIT_HALT", ""},
    {"PSX_NETPLAY", ""}, {"PSX_GEOMETRY_CORRECTION", ""}, {"PSX_PERSPECTIVE_TEXTURING", ""},
    {"PSX_PGXP_CPU_MODE", ""}, {"PSX_PGXP_CULLING", ""},
};

class Installation : public kv_test::InstallationTest {
protected:
    ProgramResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const kv_test::SignalPlan& signal = {})
    {
        args.insert(args.begin(), (dir / "kestravin-run").string());
        for (const auto& kv : k_clean_env)
            env.emplace(kv);
        return kv_test::run_program(args, env, dir / "work", signal);
    }
    void write(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A game.toml beside the executable naming the discs given (a TOML list body).
    void write_game(const std::string& discs, const std::string& more = "")
    {
        write(dir / "game.toml", "[game]\nname = \"T\"\nexe = \"/nonexistent.exe\"\nload_address = \"0x80010000\"\n"
                                 "text_size = \"0x1000\"\ndiscs = [" + discs + "]\n[recompiler]\nseeds = \"s\"\n" + more);
    }
    // The default title's disc copied under another name.
    fs::path copy_disc(const std::string& stem)
    {
        const fs::path cue = KV_RUN_DISC;
        fs::path bin = cue;
        bin.replace_extension(".bin");
        fs::copy_file(bin, dir / bin.filename(), fs::copy_options::overwrite_existing);
        std::ifstream in(cue, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        write(dir / (stem + ".cue"), s.str());
        return dir / (stem + ".cue");
    }
};

const std::regex k_build_line("PS1_TOLVANE_BUILD:[0-9a-f]{64}\n");

// The last line of text; "" when there is none, as from a program that
// was killed before it printed.
std::string last_line(const std::string& text)
{
    const std::vector<std::string> v = lines_of(text);
    return v.empty() ? "" : v.back();
}

}  // namespace

TEST_F(Installation, RuntimeInfoPrintsTheBuildLineAloneWhereverItStands)
{
    for (auto args : {std::vector<std::string>{"--tolvane-runtime-info"},
                      std::vector<std::string>{"--headless", "--game", "missing.toml", "--tolvane-runtime-info"},
                      std::vector<std::string>{"--audit-mod-plugins", "--tolvane-runtime-info"}}) {
        ProgramResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.out, k_build_line)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The default title, whose guest ends: our BIOS boots its disc (without a
// disc its shell would wait for one).
TEST_F(Installation, ANormalStartPrintsTheMarkersFirst)
{
    ProgramResult r = run({"--headless", "--game", KV_RUN_GAME});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = lines_of(r.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_TRUE(std::regex_match(out[0] + "\n", k_build_line));
    EXPECT_EQ(out[1], "PS1_PGXP_HOOKS:1");
    EXPECT_EQ(out[2], "PS1_NATIVE_SETTINGS:1");
    auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], "kestravin: main() entered");
    EXPECT_TRUE(std::regex_match(err[1], std::regex("kestravin: execution=ENHANCED identity=[0-9a-f]{64}")));
}

TEST_F(Installation, SettingsInfoDumpsTheExportedPortSettings)
{
    write(dir / "tolvane-port.ini", "width=1920\n# note\naa = fxaa\nfill=0\n");
    ProgramResult r = run({"--headless", "--tolvane-settings-info"});
    EXPECT_EQ(r.status, 0);
    auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(out[2], "PS1_NATIVE_SETTINGS:1");
    EXPECT_EQ(out[3], "aa = fxaa") << "the key keeps its blank, the value its own";
    EXPECT_EQ(out[4], "fill=0");
    EXPECT_EQ(out[5], "width=1920");
    EXPECT_EQ(out[6], "effective_fill=0");
    EXPECT_EQ(r.err, "") << "nothing else of the start-up ran";

    fs::remove(dir / "tolvane-port.ini");
    ProgramResult bare = run({"--tolvane-settings-info"});
    EXPECT_EQ(last_line(bare.out), "effective_fill=1") << "fill is on by default";
}

TEST_F(Installation, AMissingGameFileEndsWithItsMessage)
{
    ProgramResult r = run({"--headless", "--game", "missing.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestravin: failed to load --game missing.toml: game config not found: " +
                         (dir / "work" / "missing.toml").string() + "\n"),
              std::string::npos)
        << r.err;

    // An option that takes a value takes the next argument, even an option.
    ProgramResult swallowed = run({"--game", "--headless"});
    EXPECT_EQ(swallowed.status, 1);
    EXPECT_NE(swallowed.err.find("kestravin: failed to load --game --headless: game config not found: "),
              std::string::npos)
        << swallowed.err;
}

TEST_F(Installation, AHeadlessRunWhoseGuestEndsShutsDownAndWritesTheExitTrace)
{
    // The disc's name has a space and arrives split, as some launchers pass it.
    // The game.toml names the executable, whose text the guest then runs.
    const fs::path disc = copy_disc("my disc");
    ProgramResult r = run({"--headless", "--game", KV_RUN_GAME, "--disc", (dir / "my").string(), "disc.cue"},
                          {{"PSX_FNTRACE_ALL", "1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("Disc Image Not Found"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("kestravin: headless frontend enabled\n"), std::string::npos);
    EXPECT_NE(r.out.find("kestravin runtime: executing from PC=0xBFC00000\n"), std::string::npos);
    EXPECT_NE(r.out.find("kestravin runtime: execution completed, PC=0x00000000\n"), std::string::npos);

    std::ifstream f(dir / "work" / "psx_cps_exit_trace.json");
    ASSERT_TRUE(f) << "the exit trace is written in the working directory";
    std::stringstream s;
    s << f.rdbuf();
    const std::string trace = s.str();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(trace, m, std::regex("\"final_sp\": \"0x([0-9A-F]{8})\"")));
    const uint32_t sp = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    ASSERT_TRUE(std::regex_search(trace, m, std::regex("\"fntrace_seq\": ([0-9]+),")));
    const uint64_t seq = std::stoull(m[1]);
    EXPECT_GT(seq, 0u) << "PSX_FNTRACE_ALL records every dispatch";

    auto lines = lines_of(trace);
    size_t tail = 0, stack = 0;
    for (const auto& l : lines) {
        tail += l.rfind("    {\"seq\":", 0) == 0;
        if (l.rfind("    {\"addr\":", 0) == 0) {
            char want[32];
            std::snprintf(want, sizeof want, "    {\"addr\":\"0x%08X\"", (sp & ~3u) - 64 + 4 * unsigned(stack));
            EXPECT_EQ(l.rfind(want, 0), 0u) << l;
            stack++;
        }
    }
    EXPECT_EQ(tail, seq < 128 ? seq : 128);
    EXPECT_EQ(stack, 40u);
    EXPECT_EQ(lines.back(), "}");

    // The last-run report of a normal end, in the writable-state directory
    // (here the executable's, where the cards are).
    std::ifstream rf(dir / "psx_last_run_report.json");
    ASSERT_TRUE(rf);
    const nlohmann::json report = nlohmann::json::parse(rf);
    EXPECT_EQ(report["reason"], "atexit");
    EXPECT_EQ(report["exit_origin"], "unknown");
    EXPECT_TRUE(report["native_stack"].is_object());
    EXPECT_FALSE(report.contains("seh"));
    EXPECT_FALSE(fs::exists(dir / "work" / "psx_last_run_report.json"));
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The default title configures no precision geometry; the environment arms
// it for the run (the demo then plays to its end with every shadow kept),
// and culling needs geometry correction.
TEST_F(Installation, PrecisionGeometryIsArmedAsTheEnvironmentSays)
{
    struct Case {
        std::map<std::string, std::string> env;
        const char* line;
    } cases[] = {
        {{}, "TOLVANE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0"},
        {{{"PSX_GEOMETRY_CORRECTION", "1"}, {"PSX_PGXP_CPU_MODE", "yes"}, {"PSX_PGXP_CULLING", "1"}},
         "TOLVANE_PRECISION geometry=1 perspective=0 cpu_tracking=1 culling=1"},
        {{{"PSX_GEOMETRY_CORRECTION", "0"}, {"PSX_PERSPECTIVE_TEXTURING", "1"}, {"PSX_PGXP_CULLING", "1"}},
         "TOLVANE_PRECISION geometry=0 perspective=1 cpu_tracking=0 culling=0"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run({"--headless", "--game", KV_RUN_GAME}, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.out, std::string(c.line) + "\n"), 1u) << c.line << "\n" << r.out;
        EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << c.line;
    }
}

TEST_F(Installation, AGameTomlWithoutAUsableDiscEndsTheLaunch)
{
    write_game("\"missing.cue\"");
    ProgramResult r = run({"--headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestravin: no disc image selected; exiting.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Disc Image Not Found"), std::string::npos) << "a configured disc that is missing is skipped";

    // A --disc that does not mount is refused once and not replaced, though
    // disc.cfg names a good one.
    write(dir / "disc.cfg", copy_disc("good").string() + "\n");
    ProgramResult bad = run({"--headless", "--disc", (dir / "nothing.cue").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(count_of(bad.err, "Disc Image Not Found"), 1u) << bad.err;
    EXPECT_NE(bad.err.find("Disc Image Not Found: The cue sheet \"nothing.cue\" could not be read.\n\nSelected path:\n" +
                           (dir / "nothing.cue").string() + "\n"),
              std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("kestravin: no disc image selected; exiting.\n"), std::string::npos);
}

TEST_F(Installation, DiscCfgIsReadBelowTheExecutablesFolder)
{
    write_game("\"missing.cue\"");
    write(dir / "sub" / "gone.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    write(dir / "disc.cfg", "sub/gone.cue\r\nignored.cue\n");
    ProgramResult r = run({"--headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "Disc Image Not Found"), 1u) << r.err;
    EXPECT_NE(r.err.find("Disc Image Not Found: The cue sheet \"gone.cue\" references files that are not next to it: "
                         "\"gone.bin\".\n\nSelected path:\n" +
                         (dir / "sub" / "gone.cue").string() + "\n"),
              std::string::npos)
        << r.err;
    // The dialog comes next; without one the pick is cancelled.
    EXPECT_NE(r.err.find("kestravin: headless — cannot prompt for 'Select T disc image (.cue / .bin / .img / .iso / "
                         ".car / .chd)'.\n  Supply it on the command line:  --disc <path>   (or set it in "
                         "game.toml).\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kestravin: no disc image selected; exiting.\n"), std::string::npos);
}

TEST_F(Installation, APickedDiscIsRememberedOnlyOnceItValidates)
{
    write_game("\"missing.cue\"", "[runtime]\nopenbios = false\n");
    write(dir / "empty.bin", "");
    const fs::path good = copy_disc("good");
    fs::path bin = KV_RUN_DISC;
    bin = dir / bin.replace_extension(".bin").filename();
    // The first pick cannot be opened; the second, a .bin, mounts its sheet.
    const std::string picks = (dir / "bad.cue").string() + "\n" + bin.string();
    ProgramResult r = run({"--headless", "--bios", (dir / "empty.bin").string()}, {{"KESTRAVIN_PICK_DISC", picks}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "Disc Image Not Found"), 1u) << r.err;
    std::ifstream cfg(dir / "disc.cfg", std::ios::binary);
    std::stringstream s;
    s << cfg.rdbuf();
    EXPECT_EQ(s.str(), "good.cue\n") << "the mounted sheet, relative to the executable's folder";

    // The BIOS then: an empty image is no image this build carries.
    EXPECT_NE(r.err.find("BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000) is not an image this build was compiled "
                         "from.\n\nThis build accepts: (this build ships its own BIOS)\n\nThe compiled-in code would "
                         "execute against mismatched data and crash.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kestravin: no BIOS selected; exiting.\n"), std::string::npos);

    // Only a bad pick: nothing is remembered.
    fs::remove(dir / "disc.cfg");
    ProgramResult none = run({"--headless"}, {{"KESTRAVIN_PICK_DISC", (dir / "bad.cue").string()}});
    EXPECT_EQ(none.status, 1);
    EXPECT_FALSE(fs::exists(dir / "disc.cfg"));
}

// settings.toml through the built program: the selected disc is clamped to
// the roster (seven of three boots the third; the first two are missing),
// and requests this build or this title cannot honour are said and replaced.
TEST_F(Installation, SettingsPickFromTheRosterAndAreClampedAsTheyAreTakenIn)
{
    copy_disc("three");
    std::string roster;
    for (const char* stem : {"one", "two", "three"})
        roster += (roster.empty() ? "\"" : ", \"") + (dir / (std::string(stem) + ".cue")).string() + "\"";
    write_game(roster);
    write(dir / "settings.toml", "[disc]\nselected = 7\n[video]\nrenderer = \"vulkan\"\nsupersampling = 2\n"
                                 "fov_scale = 9.5\naspect_ratio = \"16:9\"\n");
    ProgramResult r = run({"--headless"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Disc Image Not Found"), std::string::npos) << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("tty: demo: end after"), std::string::npos) << "the third disc booted";
    for (const char* line : {
             "kestravin: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n",
             "kestravin: settings.toml [video] fov_scale 9.5 ignored (must be > 0 and <= 8)\n",
             "kestravin: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n",
             "kestravin: supersampling 2x (antialiasing on, texture filter nearest)\n",
         })
        EXPECT_NE(all.find(line), std::string::npos) << line << all;
}

// game_options.toml beside the default title's game.toml names two options
// in the guest RAM that holds the demo's code: what RAM holds at the exit
// is saved in the writable-state directory under the title's id; an options
// file a newer program wrote is neither read nor replaced; a broken
// game_options.toml is said and the launch goes on without options.
TEST_F(Installation, GameOptionsInGuestRamAreSavedAtExit)
{
    const std::string game = kv_test::read_text(KV_RUN_GAME);
    write(dir / "game.toml", game);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(game, m, std::regex("\nexe = \"([^\"]+)\"")));
    const std::string exe = kv_test::read_text(m[1].str());
    ASSERT_GT(exe.size(), 2052u);
    const auto byte = [&](size_t at) { return unsigned(static_cast<unsigned char>(exe[at])); };
    const unsigned load = byte(0x18) | byte(0x19) << 8 | byte(0x1A) << 16 | byte(0x1B) << 24;
    char options[256];
    std::snprintf(options, sizeof options,
                  "[[option]]\nname = \"code\"\naddr = \"0x%08X\"\nsize = 2\n"
                  "[[option]]\nname = \"op\"\naddr = \"0x%08X\"\nsize = 1\nmin = 0\nmax = 255\n",
                  load, (load & 0x1FFFFFFFu) + 3);
    write(dir / "game_options.toml", options);

    ProgramResult r = run({"--headless"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path saved = dir / "KVDM-00001.options";
    EXPECT_NE(r.out.find("kestravin: game options persistence armed (2 field(s)) -> " + saved.string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(kv_test::read_text(saved), "# Persistent game options - written by the runtime on exit.\nformat_version=1\n"
                                "code=" + std::to_string(byte(2048) | byte(2049) << 8) + "\nop=" +
                                    std::to_string(byte(2051)) + "\n");

    write(saved, "format_version=2\ncode=1\n");
    ASSERT_EQ(run({"--headless"}).status, 0);
    EXPECT_EQ(kv_test::read_text(saved), "format_version=2\ncode=1\n");

    write(dir / "game_options.toml", "[[option]]\nname = \"x\"\naddr = \"0x80010000\"\nsize = 3\n");
    write_game("\"missing.cue\"");
    ProgramResult broken = run({"--headless"});
    EXPECT_NE(broken.err.find("kestravin: game_options.toml ignored: game_options [[option]] 'x' size must be 1 or 2: "
                              "3\n"),
              std::string::npos)
        << broken.err;
    EXPECT_NE(broken.err.find("kestravin: no disc image selected; exiting.\n"), std::string::npos)
        << "the launch went on";
}

TEST_F(Installation, WithoutTheBuiltInBiosTheBiosIsAskedFor)
{
    write_game("\"" + copy_disc("d").string() + "\"", "[runtime]\nopenbios = false\n");
    ProgramResult r = run({"--headless", "--bios", (dir / "missing.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestravin: BIOS " + (dir / "missing.bin").string() + " not found\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("T — PlayStation BIOS needed: T requires a PlayStation BIOS.\n\nStep 1 of 2"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kestravin: headless — cannot prompt for 'T — Step 1 of 2: select PlayStation BIOS ((this "
                         "build ships its own BIOS))'.\n  Supply it on the command line:  --bios <path>"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kestravin: no BIOS selected; exiting.\n"), std::string::npos);
}

// Text matched as itself inside a regular expression.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A named BIOS that is not used says so in one line naming the file and
// why; the built-in BIOS then boots (the run is stopped once it has), or,
// where the title does not allow it, the launch ends with its message.
TEST_F(Installation, ANamedBiosThatIsNotUsedSaysWhichAndWhy)
{
    std::vector<uint8_t> noise(512 * 1024);
    std::mt19937 rng(45);
    for (uint8_t& b : noise)
        b = uint8_t(rng());
    write(dir / "noise.bin", std::string(noise.begin(), noise.end()));
    const std::string missing = (dir / "none" / "bios.bin").string(), random = (dir / "noise.bin").string();
    const std::string instead = "; booting the built-in BIOS instead\n";
    const struct {
        std::vector<std::string> args;
        std::string line;  // a regular expression
    } cases[] = {
        {{"--bios", missing}, literal("kestravin: BIOS " + missing + " not found" + instead)},
        {{missing}, literal("kestravin: BIOS " + missing + " not found" + instead)},
        {{"--bios", random}, literal("kestravin: BIOS " + random + " (524288 bytes, CRC32 ") +
                                 "[0-9A-F]{8}" + literal(") is not an image this build can run" + instead)},
        {{"--bios", dir.string()}, literal("kestravin: BIOS " + dir.string() + " is not a file" + instead)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kv_test::SignalPlan plan;
        plan.number = SIGTERM;
        plan.after_text = "tty: shell: no bootable disc";
        const ProgramResult r = run(args, {}, plan);
        EXPECT_EQ(r.status, 143) << r.err;
        EXPECT_EQ(count_of(r.err, "kestravin: BIOS "), 1u) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.line))) << r.err;
        EXPECT_NE(r.out.find("kestravin runtime: loading BIOS from " + (dir / "bios" / "openbios.bin").string() + "\n"),
                  std::string::npos)
            << r.out;
    }

    // The title allows no built-in BIOS: the line, then the usual refusal.
    // A folder is refused as an empty image (read whole, it was a crash).
    write_game("\"" + copy_disc("d").string() + "\"", "[runtime]\nopenbios = false\n");
    for (const auto& [bios, size] : {std::pair{random, "524288"}, std::pair{dir.string(), "0"}}) {
        SCOPED_TRACE(bios);
        const ProgramResult refused = run({"--headless", "--bios", bios});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(std::string("BIOS Mismatch: That BIOS (") + size + " bytes, CRC32 "), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("kestravin: BIOS " + bios + " was refused\n"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("kestravin: no BIOS selected; exiting.\n"), std::string::npos);
    }
}

// A CHD made from an .iso (one MODE1 track of 2048-byte sectors) boots as
// the .iso does: the demo's disc as an .iso (the user data of its sectors),
// made into a CHD by chdman, or by our own writer where chdman is missing.
TEST_F(Installation, AChdMadeFromAnIsoBootsAsTheIsoDoes)
{
    PS1::ISOReader disc;
    ASSERT_TRUE(disc.Open(KV_RUN_DISC));
    const uint32_t count = disc.GetSectorCount();
    std::vector<uint8_t> iso(size_t(count) * 2048);
    for (uint32_t lba = 0; lba < count; lba++)
        ASSERT_TRUE(disc.ReadSector(lba, iso.data() + size_t(lba) * 2048));
    write(dir / "demo.iso", std::string(iso.begin(), iso.end()));
    const fs::path chd = dir / "demo.chd";
    if (fs::exists(KV_CHDMAN)) {
        const ProgramResult made =
            kv_test::run_program({KV_CHDMAN, "createcd", "-i", (dir / "demo.iso").string(), "-o", chd.string()});
        ASSERT_EQ(made.status, 0) << made.err;
    } else {
        chd_test::Spec spec;
        for (uint32_t lba = 0; lba < count; lba++) {
            spec.frames.insert(spec.frames.end(), iso.begin() + lba * 2048, iso.begin() + (lba + 1) * 2048);
            spec.frames.resize(spec.frames.size() + chd_test::k_frame - 2048, 0);
        }
        while (spec.frames.size() / chd_test::k_frame % 4)
            spec.frames.resize(spec.frames.size() + chd_test::k_frame, 0);
        spec.meta = {{chd_test::k_tag_cht2, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:" + std::to_string(count) +
                                                " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"}};
        const std::vector<uint8_t> bytes = chd_test::make_chd(spec);
        write(chd, std::string(bytes.begin(), bytes.end()));
    }
    const ProgramResult r = run({"--headless", "--game", KV_RUN_GAME, "--disc", chd.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Disc Image Warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << r.err;
}

TEST_F(Installation, NetplayIsRefusedNeverFaked)
{
    ProgramResult bare = run({"--headless", "--netplay"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("kestravin: netplay refused — no verified disc TOC fingerprint (mount the supported "
                            ".cue dump)\n"),
              std::string::npos)
        << bare.err;

    // A disc that meets what the title requires gets as far as the start,
    // which this build cannot make.
    const fs::path disc = copy_disc("net");
    ProgramResult with_disc = run({"--headless", "--net-slot", "1", "--disc", disc.string()});
    EXPECT_EQ(with_disc.status, 1);
    EXPECT_NE(with_disc.err.find("kestravin: netplay start failed (-1) — This build has no netplay: it was built "
                                 "without the netplay library. (slot=1 bind=0.0.0.0:7777 peer=)\n"),
              std::string::npos)
        << with_disc.err;
    EXPECT_EQ(with_disc.out.find("executing from"), std::string::npos) << "the guest never ran";
    // A netplay game's presentation: the software rasteriser at native scale.
    EXPECT_NE(with_disc.out.find("kestravin: renderer backend requested: software (netplay sim)\n"),
              std::string::npos)
        << with_disc.out;

    // An empty bind is refused before any start is tried.
    ProgramResult no_bind = run({"--headless", "--netplay", "--net-bind", "", "--disc", disc.string()});
    EXPECT_EQ(no_bind.status, 1);
    EXPECT_NE(no_bind.err.find("kestravin: netplay refused — empty bind (bind='' peer='' session=1)\n"),
              std::string::npos)
        << no_bind.err;
    EXPECT_EQ(no_bind.err.find("netplay start failed"), std::string::npos) << no_bind.err;

    // game.toml's fingerprint for this disc (found by its stem) is not the disc's.
    write_game("\"" + disc.string() + "\"", "[netplay]\nrequired_disc_fps = [\"ABC\"]\n");
    ProgramResult other_dump = run({"--headless", "--net-slot", "1", "--disc", disc.string()});
    EXPECT_EQ(other_dump.status, 1);
    EXPECT_NE(other_dump.err.find("kestravin: netplay refused — disc mount not valid for online (Disc TOC "
                                  "fingerprint does not match this build's required dump.)\n"),
              std::string::npos)
        << other_dump.err;
}

TEST_F(Installation, ModPluginAudit)
{
    // The six built-in plugins are what this build registers.
    const char* builtins[] = {"psx.8mb-ram", "psx.bezel", "psx.cd-speed", "psx.fast-loading", "psx.hd-textures",
                              "psx.pgxp"};
    std::string all_undeclared;
    for (const char* id : builtins)
        all_undeclared += std::string("  UNDECLARED (can never run): ") + id + "\n";
    ProgramResult none = run({"--audit-mod-plugins"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("mod plugin audit: 0 manifest(s), 0 declared id(s), 6 registered id(s)\n" +
                            all_undeclared + "mod plugin audit: FAIL\n"),
              std::string::npos)
        << none.out;

    fs::create_directories(dir / "mods");
    ProgramResult empty = run({"--audit-mod-plugins", (dir / "mods").string(), "--headless"});
    EXPECT_EQ(empty.status, 1) << empty.out;
    EXPECT_NE(empty.out.find(all_undeclared + "mod plugin audit: FAIL\n"), std::string::npos) << empty.out;

    // Packages declaring every built-in: a pass; without the bezel's, its id
    // can never run.
    auto plugin_manifest = [](const std::string& id, const std::string& plugin) {
        return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
               "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"" + plugin + "\"\n";
    };
    for (const char* id : builtins)
        write(dir / "mods" / id / "1.0.0/manifest.toml", plugin_manifest(std::string(id) + ".pkg", id));
    ProgramResult all = run({"--audit-mod-plugins", (dir / "mods").string()});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("mod plugin audit: 6 manifest(s), 6 declared id(s), 6 registered id(s)\n"
                           "mod plugin audit: PASS\n"),
              std::string::npos)
        << all.out;
    fs::remove_all(dir / "mods/psx.bezel");
    ProgramResult no_bezel = run({"--audit-mod-plugins", (dir / "mods").string()});
    EXPECT_EQ(no_bezel.status, 1);
    EXPECT_NE(no_bezel.out.find("mod plugin audit: 5 manifest(s), 5 declared id(s), 6 registered id(s)\n"
                                "  UNDECLARED (can never run): psx.bezel\n"
                                "mod plugin audit: FAIL\n"),
              std::string::npos)
        << no_bezel.out;

    // A refused manifest is reported beside what the others declare.
    const fs::path path = dir / "mods/p/1.0.0/manifest.toml";
    write(path, plugin_manifest("p", "p") + "netplay = \"spectator\"\n");
    ProgramResult bad = run({"--audit-mod-plugins", (dir / "mods").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("  manifest error: " + path.string() +
                           ": plugin netplay must be \"local_view\", \"input\" or \"host_output\"\n"),
              std::string::npos)
        << bad.out;

    ProgramResult not_dir = run({"--audit-mod-plugins", (dir / "none").string()});
    EXPECT_EQ(not_dir.status, 1);
    EXPECT_NE(not_dir.out.find("  manifest error: " + (dir / "none").string() + ": not a directory\n"),
              std::string::npos)
        << not_dir.out;
}

// The mods folder beside the executable is read at start-up: a manifest it
// cannot use is reported and start-up goes on; a damaged state file makes
// the mods unavailable.
TEST_F(Installation, ModPackagesAreReadAtStartUp)
{
    write_game("\"missing.cue\"");
    const std::string head = "format_version = 5\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
                             "[[feature]]\nid = \"f\"\nname = \"F\"\n";
    write(dir / "mods/installed/good/1.0.0/manifest.toml", "id = \"good\"\n" + head);
    const fs::path bad = dir / "mods/installed/bad/1.0.0/manifest.toml";
    write(bad, "id = \"bad\"\n" + head + "[[plugin]]\nfeature = \"f\"\nid = \"Bad\"\n");
    ProgramResult r = run({"--headless"});
    EXPECT_NE(r.err.find("kestravin: mod manifest ignored: " + bad.string() + ": invalid plugin id\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("mods unavailable"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kestravin: no disc image selected; exiting.\n"), std::string::npos) << "start-up went on";

    write(dir / "mods/state.toml", "format_version = 3\n");
    r = run({"--headless"});
    EXPECT_NE(r.err.find("kestravin: mods unavailable: " + (dir / "mods/state.toml").string() +
                         ": unsupported state format_version\n"),
              std::string::npos)
        << r.err;
}

// The selected mods are resolved once the disc is chosen: a plan with an
// error ends the launch with it, before the BIOS is asked for.
TEST_F(Installation, ARejectedModPlanEndsTheLaunch)
{
    write_game("\"" + copy_disc("d").string() + "\"", "[runtime]\nopenbios = false\n");
    write(dir / "mods/installed/p/1.0.0/manifest.toml",
          "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
          "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
          "[[plugin]]\nfeature = \"f\"\nid = \"test.absent\"\n");
    ProgramResult r = run({"--headless", "--bios", (dir / "missing.bin").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestravin: cannot launch with selected mods: p/f: trusted plugin is unavailable: "
                         "test.absent\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("BIOS"), std::string::npos) << r.err;
}

// The lines that say the run is headless.
std::vector<std::string> headless_lines(const ProgramResult& r)
{
    std::vector<std::string> v;
    for (const std::string& l : lines_of(r.out + r.err))
        if (l.find("headless") != std::string::npos)
            v.push_back(l);
    return v;
}

// A display server that cannot be reached: SDL's video fails to start, and
// the run goes on headless with one line saying why.
TEST_F(Installation, AnUnreachableDisplayFallsBackToHeadlessInOneLine)
{
    ProgramResult r = run({"--game", KV_RUN_GAME},
                          {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", "x11"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = headless_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].rfind("kestravin: no display available (", 0), 0u) << lines[0];
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << "the demo played to its end";
}

// The last line of a run's standard output: its summary (frames and
// guest cycles captured).
const std::regex k_summary_line("kestravin: run summary: frames=([0-9]+) guest_cycles=([0-9]+) "
                                "host_time=[0-9]+\\.[0-9]{3}s frame_hash=[0-9a-f]{16}");

// A run that ignored the signal would play on to the demo's end, ten
// seconds and more; the bound leaves room for a machine under load, where
// the last frame, the card flush and the teardown can take over a second.
static constexpr double k_stop_bound_ms = 5000.0;

// SIGTERM and SIGINT end a run through its normal end, with the summary,
// the cards as the guest left them, the conventional status and a last-run
// report of a normal end that names the signal as its origin: with no
// disc, where our BIOS's shell says once that it has nothing to boot and
// waits; and on a disc whose program has written a card sector and waits.
// Asked for headless, or headless for want of a display (SDL's video, which
// would take the signals for itself, started and stopped).
TEST_F(Installation, AStopSignalEndsTheRunThroughItsNormalEnd)
{
    const struct {
        const char* name;
        int signal;
        int status;
        const char* mode;
        bool card;
    } cases[] = {
        {"SIGTERM", SIGTERM, 143, "--headless", false},
        {"SIGINT", SIGINT, 130, "--headless", false},
        {"SIGINT", SIGINT, 130, "", false},
        {"SIGTERM", SIGTERM, 143, "--headless", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode + (c.card ? ", a card written" : ", no disc"));
        const fs::path cards = dir / "cards";
        fs::remove_all(cards);
        std::vector<std::string> args = {"--memcard-dir", cards.string()};
        if (*c.mode)
            args.push_back(c.mode);
        kv_test::SignalPlan plan;
        plan.number = c.signal;
        plan.after_ms = 1000;
        // Once the run is under way: a slow start (a sanitizer build on a
        // loaded machine) must not meet the signal before the program
        // takes it.
        plan.after_text = "tty: shell: no bootable disc";
        if (c.card) {
            args.insert(args.end(), {"--disc", KV_CARD_WAIT_DISC});
            plan.after_text = "tty: card: sector 123 written, end byte 47\n";
        }
        const ProgramResult r = run(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, plan);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_GE(r.ms_to_exit_after_signal, 0.0);
        EXPECT_LT(r.ms_to_exit_after_signal, k_stop_bound_ms);
        EXPECT_NE(r.out.find(std::string("kestravin runtime: execution stopped by ") + c.name + ", PC=0x"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(std::regex_match(last_line(r.out), k_summary_line)) << r.out;
        std::ifstream rf(cards / "psx_last_run_report.json");
        ASSERT_TRUE(rf);
        const nlohmann::json report = nlohmann::json::parse(rf);
        EXPECT_EQ(report["reason"], "atexit");
        EXPECT_EQ(report["exit_origin"], c.signal == SIGINT ? "signal_sigint" : "signal_sigterm");
        if (!c.card) {
            EXPECT_EQ(count_of(r.err, "no bootable disc"), 1u) << r.err;
            EXPECT_NE(r.err.find("tty: shell: no bootable disc: no disc in the drive\n"), std::string::npos);
            continue;
        }
        std::ifstream f(cards / "card1.mcd", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(image.size(), 131072u);
        for (uint32_t i = 0; i < 128; i++)
            ASSERT_EQ(uint8_t(image[0x123 * 128 + i]), uint8_t(i * 7 + 0x5A)) << "byte " << i;
    }
}

// The same end for a run with a window. The test runs under a virtual
// display of its own; where it finds none it is skipped.
TEST_F(Installation, AStopSignalEndsAWindowedRun)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no display";
    kv_test::SignalPlan plan;
    plan.number = SIGTERM;
    plan.after_ms = 1000;
    const ProgramResult r = run({"--memcard-dir", (dir / "cards").string()}, {{"SDL_AUDIODRIVER", "dummy"}}, plan);
    EXPECT_EQ(r.status, 143) << r.out << r.err;
    EXPECT_LT(r.ms_to_exit_after_signal, k_stop_bound_ms);
    EXPECT_TRUE(headless_lines(r).empty()) << r.out;
    EXPECT_NE(r.out.find("kestravin runtime: execution stopped by SIGTERM, PC=0x"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(last_line(r.out), k_summary_line)) << r.out;
}

// `make run`: the program started in the default title's folder without
// options, as the Makefile starts it, on a machine without a display. It
// boots the demo's disc, passes the demo's lines through, ends when the
// demo ends and says what it ran in its last line.
TEST(MakeRun, BootsTheDemoAndEndsWhenItEndsWithTheSummary)
{
    std::map<std::string, std::string> env = k_clean_env;
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    ProgramResult r = kv_test::run_program({KV_RUN_PROGRAM}, env, fs::path(KV_RUN_DISC).parent_path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(headless_lines(r), std::vector<std::string>{"kestravin: no display available (no display server); "
                                                          "running headless"});
    const size_t start = r.err.find("tty: demo: Kestravin demo, 600 frames\n");
    const size_t end = r.err.find("tty: demo: end after 600 frames\n");
    EXPECT_NE(start, std::string::npos) << r.err;
    EXPECT_NE(end, std::string::npos) << r.err;
    EXPECT_LT(start, end);

    std::smatch m;
    const std::string last = last_line(r.out);
    ASSERT_TRUE(std::regex_match(last, m, k_summary_line)) << last;
    const uint64_t frames = std::stoull(m[1]), cycles = std::stoull(m[2]);
    EXPECT_GT(frames, 600u) << "the boot, then the demo's frames";
    EXPECT_GE(cycles, frames * 564480u) << "NTSC frames";
    EXPECT_LT(cycles, (frames + 1) * 564480u);
}
