// The command-line pass: the option table, the joined-path rule and the
// positional BIOS.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "frontend/launch_options.h"
#include "tests/support/scratch_dir.h"

namespace {

// The outcome of one command line: the two structures the parser fills and what it printed to
// stderr.
struct Parsed {
    LaunchOptions opts;
    PsxNetplayConfig net{};
    std::string err;
};

// Runs the parser on an argv built from the given arguments, with stderr captured around that one
// call.
Parsed parse(std::initializer_list<std::string> args)
{
    // The program name takes argv[0], so the test arguments start at index 1.
    std::vector<std::string> storage{"kestravin-run"};
    storage.insert(storage.end(), args);
    // The pointers are taken after storage has its final size; a later insertion could move the
    // strings and leave argv dangling.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    Parsed p;
    // Parsed only zeroes net, so the defaults have to be in place before the options are laid over
    // them.
    psx_netplay_config_defaults(&p.net);
    testing::internal::CaptureStderr();
    launch_parse_command_line(static_cast<int>(argv.size()), argv.data(), &p.opts, &p.net);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

TEST(LaunchCommandLine, JoinsASplitPathOnlyWhenTheJoinExists)
{
    kv_test::ScratchDir dir;
    const std::string first = (dir / "my").string();
    kv_test::write_file(first + " disc.cue", {1});

    // At this point only "my disc.cue" exists. "my" and "disc.cue" are joined with a space, and
    // --headless is still read as an option afterwards.
    Parsed joined = parse({"--disc", first, "disc.cue", "--headless"});
    ASSERT_TRUE(joined.opts.disc);
    EXPECT_EQ(*joined.opts.disc, first + " disc.cue");
    EXPECT_FALSE(joined.opts.bios_chosen) << "both pieces were consumed";
    EXPECT_TRUE(joined.opts.headless);

    // Neither the first piece nor any join exists: the first piece alone,
    // and the second becomes the positional BIOS.
    Parsed split = parse({"--disc", first, "other.cue"});
    EXPECT_EQ(*split.opts.disc, first);
    EXPECT_TRUE(split.opts.bios_chosen);
    EXPECT_EQ(split.opts.bios, "other.cue");

    // The longest existing join wins over a shorter one that also exists.
    kv_test::write_file(first, {1});
    // Now both "my" and "my disc.cue" exist, so an existing first piece does not end the search
    // for a longer join.
    Parsed longest = parse({"--disc", first, "disc.cue"});
    EXPECT_EQ(*longest.opts.disc, first + " disc.cue");
}

TEST(LaunchCommandLine, AValueIsTheNextArgumentEvenWhenItIsAnOption)
{
    // --bios takes "--game" as its value, which leaves x.toml as a stray positional argument; with
    // a BIOS already chosen it is reported and dropped.
    Parsed p = parse({"--bios", "--game", "x.toml"});
    EXPECT_EQ(p.opts.bios, "--game");
    EXPECT_TRUE(p.opts.bios_chosen);
    EXPECT_FALSE(p.opts.game);
    EXPECT_EQ(p.err, "kestravin: ignoring unexpected positional argument after BIOS selection: x.toml\n");

    Parsed last = parse({"--headless", "--game"});
    EXPECT_FALSE(last.opts.game) << "an option without its value is ignored";
    EXPECT_TRUE(last.opts.headless);
}

TEST(LaunchCommandLine, PositionalBiosAndLaterBios)
{
    Parsed two = parse({"a.bin", "b.bin"});
    EXPECT_EQ(two.opts.bios, "a.bin");
    EXPECT_EQ(two.err, "kestravin: ignoring unexpected positional argument after BIOS selection: b.bin\n");

    // An explicit --bios replaces a positional BIOS silently, while a second positional one is
    // ignored with a message.
    Parsed replaced = parse({"a.bin", "--bios", "c.bin"});
    EXPECT_EQ(replaced.opts.bios, "c.bin");
    EXPECT_TRUE(replaced.err.empty());

    // Options are not mistaken for a positional BIOS, even the unknown --whatever, so the default
    // path stays.
    Parsed none = parse({"--launcher", "--whatever", "--no-launcher"});
    EXPECT_FALSE(none.opts.bios_chosen);
    EXPECT_EQ(none.opts.bios, "bios/OpenBIOS.BIN");
}

TEST(LaunchCommandLine, RendererAndModes)
{
    // The names are case-sensitive: "OpenGL" gives -1 just as an unknown renderer does.
    struct Case { const char* value; int want; } cases[] = {
        {"software", 0}, {"opengl", 1}, {"vulkan", 2}, {"OpenGL", -1}, {"metal", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse({"--renderer", c.value}).opts.renderer, c.want) << c.value;

    Parsed gl = parse({"--headless-opengl", "--hidden-window", "--window-title", "T"});
    EXPECT_TRUE(gl.opts.headless);
    EXPECT_TRUE(gl.opts.headless_opengl);
    EXPECT_TRUE(gl.opts.hidden_window);
    EXPECT_EQ(*gl.opts.window_title, "T");
    // Skipped values are not taken for a positional BIOS.
    EXPECT_FALSE(parse({"--debug-port", "4370", "--netplay-query", "q"}).opts.bios_chosen);
}

TEST(LaunchCommandLine, NetplayOptionsNeedTheirValues)
{
    Parsed bare = parse({"--net-slot"});
    EXPECT_EQ(bare.net.enabled, 0) << "a --net-* option without its value leaves netplay off";

    const std::string long_bind(100, 'b');
    // The 100-character address is cut to 63. The session ID 4000000000 is above the signed 32-bit
    // limit of 2147483647, so it has to be read as unsigned.
    Parsed p = parse({"--net-bind", long_bind, "--net-slot", "1", "--net-session-id", "4000000000", "--net-delay",
                      "x"});
    EXPECT_EQ(p.net.enabled, 1);
    EXPECT_EQ(std::string(p.net.bind), long_bind.substr(0, 63));
    EXPECT_EQ(p.net.slot, 1);
    EXPECT_EQ(p.net.session_id, 4000000000u);
    EXPECT_EQ(p.net.delay, 0) << "not a number reads as 0";

    // Unlike the --net-* options, --netplay takes no value and enables netplay by itself.
    EXPECT_EQ(parse({"--netplay"}).net.enabled, 1);
}
