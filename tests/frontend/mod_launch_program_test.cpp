// The built program launching with a mods folder beside it: a disc overlay
// is committed only when the stock bytes it covers are the ones its author
// hashed, on the cue sheet and on a CHD of the same disc; a manifest it
// cannot read and a selection of a package it lacks are reported, and the
// game runs. A legacy mod's delta is decoded once into a derived disc that
// the game boots from.
#include <gtest/gtest.h>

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
#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using kv_test::ProgramResult;
using Bytes = std::vector<uint8_t>;

namespace {

std::string sha(const Bytes& b)
{
    uint8_t digest[32];
    psx_sha256_compute(b.data(), b.size(), digest);
    static const char k_hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t d : digest)
        text += {k_hex[d >> 4], k_hex[d & 15]};
    return text;
}

class ModLaunch : public kv_test::InstallationTest {
protected:
    ProgramResult run(std::vector<std::string> args, const std::string& decoder = "")
    {
        args.insert(args.begin(), (dir / "kestravin-run").string());
        return kv_test::run_program(args,
                                    {{"PSX_HEADLESS", ""}, {"PSX_FNTRACE_ALL", ""}, {"PSX_NETPLAY", ""},
                                     {"KESTRAVIN_XDELTA3", decoder}},
                                    dir / "work");
    }
    void write(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // The default title's disc, copied beside the program.
    fs::path copy_disc()
    {
        fs::path bin = KV_RUN_DISC;
        bin.replace_extension(".bin");
        fs::copy_file(bin, dir / "disc.bin");
        write(dir / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        std::ifstream in(dir / "disc.bin", std::ios::binary);
        disc_bytes.assign(std::istreambuf_iterator<char>(in), {});
        return dir / "disc.cue";
    }
    // Package p: one feature on by default laying payload over the disc's
    // user bytes at offset, made against the stock bytes whose digest is
    // expected, for the disc whose image file hashes to disc_sha.
    void write_overlay_package(uint64_t offset, const Bytes& payload, const std::string& expected)
    {
        const fs::path pkg = dir / "mods/installed/p/1.0.0";
        write(pkg / "payload.bin", std::string(payload.begin(), payload.end()));
        write(pkg / "manifest.toml",
              "format_version = 9\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
              "disc_sha256 = \"" + sha(disc_bytes) + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
              "default_enabled = true\n[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " +
                  std::to_string(offset) + "\nfile = \"payload.bin\"\nsha256 = \"" + sha(payload) +
                  "\"\nexpected_sha256 = \"" + expected + "\"\n");
    }

    Bytes disc_bytes;
};

TEST_F(ModLaunch, AnOverlayLaunchesOnlyOverTheStockBytesItWasMadeFor)
{
    const fs::path cue = copy_disc();
    // 100 user bytes across the end of sector 16, laid over themselves so
    // that the game runs the same with or without them.
    const uint64_t offset = 16 * 2048 + 2000;
    Bytes stock(100);
    PS1::ISOReader disc;
    ASSERT_TRUE(disc.Open(cue.string()));
    uint8_t sector[2048];
    for (uint64_t i = 0; i < stock.size(); i++) {
        const uint64_t at = offset + i;
        ASSERT_TRUE(disc.ReadSector(uint32_t(at / 2048), sector));
        stock[i] = sector[at % 2048];
    }

    write_overlay_package(offset, stock, sha(Bytes(100, 0xEE)));
    ProgramResult r = run({"--headless", "--game", KV_RUN_GAME, "--disc", cue.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kestravin: cannot launch with selected mods: p/f: stock overlay range checksum failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("tty: demo"), std::string::npos) << "the game never ran";

    // The right digest, beside a manifest that cannot be read and a
    // selection of a package this build lacks.
    write_overlay_package(offset, stock, sha(stock));
    const fs::path bad = dir / "mods/installed/bad/1.0.0/manifest.toml";
    write(bad, "format_version = = 9\n");
    write(dir / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"gone\"\nenabled = true\n");
    r = run({"--headless", "--game", KV_RUN_GAME, "--disc", cue.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kestravin: mod manifest ignored: " + bad.string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("kestravin: mod selection kept but inactive: gone is not in this build's mod catalog\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << r.err;

    // The same disc as a CHD: hashed by its raw sectors, it is the disc the
    // package names, and its user bytes are checked through the CHD.
    const fs::path chd = dir / "disc.chd";
    const ProgramResult made = kv_test::run_program({KV_CHDMAN, "createcd", "-i", cue.string(), "-o", chd.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    r = run({"--headless", "--game", KV_RUN_GAME, "--disc", chd.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot launch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << r.err;
}

// A legacy mod's delta against the chosen disc: the derived image is built
// once into the mods' cache, verified, and the game boots from it; the next
// launch uses it as it is. A decoder that fails or is missing ends the
// launch and leaves nothing in the cache.
TEST_F(ModLaunch, ADerivedDiscIsBuiltOnceAndBooted)
{
    const fs::path cue = copy_disc();
    Bytes image = disc_bytes;
    image.insert(image.end(), 2352, 0x33);  // one sector more, past everything the game reads
    write(dir / "target.bin", std::string(image.begin(), image.end()));
    const fs::path package = dir / "mods/installed/legacy/1.0.0";
    fs::create_directories(package);
    const ProgramResult made = kv_test::run_program({KV_XDELTA3, "-e", "-f", "-s", (dir / "disc.bin").string(),
                                                     (dir / "target.bin").string(), (package / "p.vcdiff").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream delta_in(package / "p.vcdiff", std::ios::binary);
    const Bytes delta((std::istreambuf_iterator<char>(delta_in)), {});
    write(package / "manifest.toml",
          "format_version = 1\nid = \"legacy\"\nversion = \"1.0.0\"\nname = \"Legacy\"\n[[target]]\n"
          "game_id = \"*\"\n[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + sha(delta) +
              "\"\noutput_size = " + std::to_string(image.size()) + "\noutput_sha256 = \"" + sha(image) + "\"\n");
    write(dir / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"legacy\"\nenabled = true\n");
    const std::vector<std::string> args = {"--headless", "--game", KV_RUN_GAME, "--disc", cue.string()};

    const ProgramResult first = run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.out, m, std::regex("kestravin: cached derived disc (.*/[0-9a-f]{64}\\.bin)\n")))
        << first.out;
    const fs::path cached = m[1].str();
    EXPECT_EQ(cached.parent_path(), dir / "mods/cache");
    EXPECT_NE(first.out.find("kestravin: building derived disc for legacy...\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("mounting private mod cache " + cached.string() + "\n"), std::string::npos) << first.out;
    EXPECT_NE(first.err.find("tty: demo: end after 600 frames\n"), std::string::npos) << first.err;
    std::ifstream cached_in(cached, std::ios::binary);
    EXPECT_EQ(sha(Bytes((std::istreambuf_iterator<char>(cached_in)), {})), sha(image));

    // Again: nothing printed, and the decoder (one that leaves a mark) never run.
    const fs::path marker = dir / "decoded";
    write(dir / "decoder", "#!/bin/sh\ntouch \"" + marker.string() + "\"\nexit 3\n");
    fs::permissions(dir / "decoder", fs::perms::owner_all);
    const ProgramResult second = run(args, (dir / "decoder").string());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find("derived disc"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("mounting private mod cache " + cached.string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));

    fs::remove(cached);
    const ProgramResult failed = run(args, (dir / "decoder").string());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("kestravin: cannot launch with selected mods: trusted xdelta3 decoder failed with exit "
                              "code 3\n"),
              std::string::npos)
        << failed.err;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::is_empty(dir / "mods/cache")) << "no temporary file is left";

    const ProgramResult missing = run(args, (dir / "none").string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("kestravin: cannot launch with selected mods: this mod needs the trusted xdelta3 "
                               "decoder, but it is missing: " + (dir / "none").string() + "\n"),
              std::string::npos)
        << missing.err;
}

// With netplay and no content negotiation, a feature whose plugin only
// serves this player's view stays and is named; the launch then ends at the
// netplay start this build cannot make. Needs a plugin built into the
// program, found through the audit, which lists every registered id.
TEST_F(ModLaunch, NetplayKeepsOwnViewModsAndSaysSo)
{
    fs::create_directories(dir / "empty");
    const ProgramResult audit = run({"--audit-mod-plugins", (dir / "empty").string()});
    std::smatch m;
    if (!std::regex_search(audit.out, m, std::regex("UNDECLARED \\(can never run\\): (\\S+)\n")))
        GTEST_SKIP() << "no plugin is built into this program";
    const std::string plugin = m[1].str();
    const fs::path cue = copy_disc();
    write(dir / "mods/installed/view/1.0.0/manifest.toml",
          "format_version = 9\nid = \"view\"\nversion = \"1.0.0\"\nname = \"View\"\n[[target]]\ngame_id = \"*\"\n"
          "[[feature]]\nid = \"hud\"\nname = \"HUD\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"hud\"\n"
          "id = \"" + plugin + "\"\nnetplay = \"local_view\"\n");
    const ProgramResult r = run({"--headless", "--netplay", "--game", KV_RUN_GAME, "--disc", cue.string()});
    EXPECT_EQ(r.status, 1);
    const size_t kept = r.out.find("kestravin: netplay keeps view/hud for this player's own view only\n");
    EXPECT_NE(kept, std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("kestravin: netplay start failed (-1)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tty: demo"), std::string::npos) << "the game never ran";
}

}  // namespace
