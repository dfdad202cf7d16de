// The built program launching with a mods folder beside it: a disc overlay
// is committed only when the stock bytes it covers are the ones its author
// hashed, on the cue sheet and on a CHD of the same disc; a manifest it
// cannot read and a selection of a package it lacks are reported, and the
// game runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
    ProgramResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), (dir / "kestravin-run").string());
        return kv_test::run_program(args, {{"PSX_HEADLESS", ""}, {"PSX_FNTRACE_ALL", ""}, {"PSX_NETPLAY", ""}},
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

}  // namespace
