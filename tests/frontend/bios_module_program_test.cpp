// A player's own BIOS through the built program: an installation holding
// the executable, our BIOS and the module toolchain beside it (tcc, no
// compiler.txt), and "known" images made from our BIOS image with four
// unused bytes set to a known dump's CRC-32. The first start builds the
// module with the real builder and boots the demo through it, the second
// loads it from the cache, and a cached module for another image is built
// anew; images that cannot be built are refused and the built-in BIOS runs. The module's own checks are unit tests
// (tests/runtime/core/bios_module_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/frontend/installation.h"
#include "tests/support/known_bios.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using kv_test::ProgramResult;

namespace {

constexpr uint32_t k_scph1001 = 0x37157331u;
constexpr uint32_t k_scph5501 = 0x8D8CB7E4u;

class UserBios : public kv_test::InstallationTest {
protected:
    void SetUp() override
    {
        kv_test::InstallationTest::SetUp();
        // The product's toolchain but for compiler.txt, and no PATH (see
        // run): tcc builds here.
        const fs::path t = dir / "overlay_toolchain";
        fs::create_directories(t / "bios");
        for (const char* e : {"python", "tcc", "include", "kestravin-bios", "bios_module_build.py", "bios_module_glue.c"})
            fs::create_symlink(fs::path(KV_RUN_TOOLCHAIN) / e, t / e);
        fs::copy_file(KV_RUN_BIOS_ENTRIES, t / "bios" / "SCPH1001.entries");
    }

    // Our BIOS image as a known dump, under a name with spaces, a quote
    // and a dollar sign.
    std::string known_image(uint32_t crc, const std::string& name)
    {
        const fs::path p = dir / name;
        EXPECT_TRUE(kv_test::write_known_image(KV_RUN_BIOS, p.string(), crc));
        return p.string();
    }

    ProgramResult run(const std::string& bios)
    {
        return kv_test::run_program({(dir / "kestravin-run").string(), "--headless", "--game", KV_RUN_GAME, "--bios", bios},
                                    {{"PSX_HEADLESS", ""}, {"PSX_FNTRACE_ALL", ""}, {"PSX_EXIT_HALT", ""},
                                     {"PATH", ""}},   // no compiler found there: tcc builds
                                    dir / "work");
    }
};

std::string summary_of(const std::string& out)
{
    std::smatch m;
    return std::regex_search(out, m, std::regex("run summary: frames=[0-9]+ guest_cycles=[0-9]+")) ? m.str() : "";
}

}  // namespace

// The demo runs through the module exactly as through the built-in BIOS:
// the same frames, the same guest cycles.
TEST_F(UserBios, AKnownImageIsBuiltOnceThenLoadedFromTheCache)
{
    const ProgramResult builtin = run((dir / "bios" / "openbios.bin").string());
    ASSERT_EQ(builtin.status, 0) << builtin.err;
    EXPECT_NE(builtin.out.find("image=OPENBIOS"), std::string::npos);

    const std::string bios = known_image(k_scph1001, "my \"SCPH1001\" $dump.bin");
    const ProgramResult first = run(bios);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.err.find("Preparing your BIOS: SCPH-1001 is not part of this build, so it will be compiled from "
                             "your own image now."),
              std::string::npos)
        << first.err;
    for (const char* line : {"Preparing your BIOS:   2% Starting the BIOS build\u2026\n",
                             "Preparing your BIOS:  15% Recompiling your BIOS image\u2026\n",
                             "Preparing your BIOS:  30% Compiling the BIOS backend (this is the long step)\u2026\n",
                             "Preparing your BIOS:  90% Checking the built backend\u2026\n",
                             "Preparing your BIOS: 100% BIOS backend ready.\n"})
        EXPECT_NE(first.err.find(line), std::string::npos) << line << first.err;
    EXPECT_NE(first.out.find("psx_bios_module: building SCPH1001 backend from " + bios + " with tcc"),
              std::string::npos)
        << first.out;
    const std::regex loaded("psx_bios_module: loaded (.*/cache/bios/linux-x64/bm2_[0-9a-f]{8}_f2/SCPH1001_37157331\\.so) "
                            "\\(SCPH1001, CRC 37157331\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.out, m, loaded)) << first.out;
    EXPECT_EQ(fs::path(m[1].str()).parent_path().parent_path().parent_path().parent_path().parent_path(), dir)
        << "the cache is below the executable's folder";
    EXPECT_TRUE(fs::is_regular_file(m[1].str()));
    EXPECT_NE(first.out.find("kestravin runtime: loading BIOS from " + bios), std::string::npos);
    EXPECT_NE(first.out.find("image=SCPH1001"), std::string::npos) << "the module is the active back end";
    EXPECT_NE(first.err.find("tty: demo: end after 600 frames"), std::string::npos);
    EXPECT_EQ(summary_of(first.out), summary_of(builtin.out));
    EXPECT_NE(summary_of(builtin.out), "");

    const ProgramResult second = run(bios);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.find("Preparing your BIOS"), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("psx_bios_module: building"), std::string::npos);
    EXPECT_NE(second.out.find("psx_bios_module: loaded " + m[1].str()), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("image=SCPH1001"), std::string::npos);
    EXPECT_EQ(summary_of(second.out), summary_of(builtin.out));

    // A module in the cache that was built for another image (SCPH-1001's,
    // found where SCPH-5501's belongs) is deleted and built again, once.
    fs::copy_file(dir / "overlay_toolchain" / "bios" / "SCPH1001.entries",
                  dir / "overlay_toolchain" / "bios" / "SCPH5501.entries");
    const std::string other = known_image(k_scph5501, "scph5501.bin");
    const std::string planted = std::regex_replace(m[1].str(), std::regex("SCPH1001_37157331"), "SCPH5501_8D8CB7E4");
    fs::copy_file(m[1].str(), planted);
    const ProgramResult third = run(other);
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("psx_bios_module: cached module " + planted +
                             " rejected: module built for another image (CRC 37157331, 524288 bytes) (rebuilding)\n"),
              std::string::npos)
        << third.out;
    const size_t build = third.out.find("psx_bios_module: building SCPH5501 backend from " + other);
    EXPECT_NE(build, std::string::npos) << third.out;
    EXPECT_EQ(third.out.find("psx_bios_module: building", build + 1), std::string::npos) << "built once";
    EXPECT_NE(third.out.find("psx_bios_module: loaded " + planted + " (SCPH5501, CRC 8D8CB7E4)\n"), std::string::npos)
        << third.out;
    EXPECT_NE(third.out.find("image=SCPH5501"), std::string::npos);
    EXPECT_EQ(summary_of(third.out), summary_of(builtin.out));
}

// A known dump the toolchain has no description for fails in the builder,
// an unknown image before anything is built; the built-in BIOS then runs.
TEST_F(UserBios, ImagesThatCannotBeBuiltAreRefused)
{
    const std::string undescribed = known_image(k_scph5501, "scph5501.bin");
    const ProgramResult r = run(undescribed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("error: no description of SCPH5501's entry points at " +
                         (dir / "overlay_toolchain" / "bios" / "SCPH5501.entries").string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("BIOS Not Prepared: Could not build a backend for this BIOS: bios_module_build.py exited 1 "
                         "(see log above)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("image=OPENBIOS"), std::string::npos);

    std::vector<uint8_t> junk(0x80000u, 0xA5);
    kv_test::forge_crc32(junk, 0x0BADF00Du);
    kv_test::write_file(dir / "junk.bin", junk);
    fs::remove_all(dir / "cache");
    const ProgramResult unknown = run((dir / "junk.bin").string());
    ASSERT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_NE(unknown.err.find("BIOS Mismatch: That BIOS (524288 bytes, CRC32 0BADF00D) is not an image this build was "
                               "compiled from.\n\nThis build accepts: SCPH-1001 (512 KB, built on first use), SCPH-5500 "
                               "(512 KB, built on first use), SCPH-5501 (512 KB, built on first use), SCPH-5552 (512 KB, "
                               "built on first use)\n"),
              std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.err.find("Preparing your BIOS"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "cache")) << "the cache is not touched";
    EXPECT_NE(unknown.out.find("image=OPENBIOS"), std::string::npos);
}
