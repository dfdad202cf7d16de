// The built program's texture-pack step: a headless run of the demo on the
// software renderer dumps the textures it draws into the pack's dumps
// folder, a second run finds those dumps as replacements, and a set-up that
// fails is reported while the run goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/frontend/installation.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using kv_test::ProgramResult;

namespace {

// Starts the built program as a separate process and judges it by its exit status, its output and
// the files it leaves. The fixture's run passes the texture-pack settings as environment
// variables, and pngs lists what was dumped. The first test needs its two runs in order, because
// the second reads as replacements what the first dumped; the other test gives the program a pack
// folder that cannot be made.
class TexturePackRun : public kv_test::InstallationTest {
protected:
    ProgramResult run(std::map<std::string, std::string> env)
    {
        // emplace leaves a name the test has set as it is and gives the missing ones an empty
        // string, so each run states all five variables.
        for (const char* name : {"PSX_HEADLESS", "PS1_TOLVANE_HD_TEXTURE_ROOT", "PS1_TOLVANE_HD_REPLACEMENTS",
                                 "PS1_TOLVANE_HD_DUMP", "PSX_NETPLAY"})
            env.emplace(name, "");
        return kv_test::run_program({(dir / "kestravin-run").string(), "--headless", "--game", KV_RUN_GAME}, env,
                                    dir / "work");
    }
};

// Looks at the folder itself, not at its subfolders. With the error code, a missing folder gives
// an empty list instead of an exception, and the caller's check for dumps then reports it.
std::vector<fs::path> pngs(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".png")
            out.push_back(it->path());
    return out;
}

}  // namespace

TEST_F(TexturePackRun, DemoTexturesAreDumpedAndFoundAgainAsReplacements)
{
    const fs::path pack = dir / "pack";
    fs::create_directories(pack);
    ProgramResult r = run({{"PS1_TOLVANE_HD_TEXTURE_ROOT", pack.string()}, {"PS1_TOLVANE_HD_DUMP", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kestravin: texture pack '" + pack.string() + "': 0 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" hd_active=1 replacements=0 dump=1 replacement_count=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos);
    const std::vector<fs::path> dumps = pngs(pack / "dumps");
    ASSERT_FALSE(dumps.empty()) << "the demo draws textured sprites";

    // The test makes only the pack folder, so the first run must have created replacements below
    // it, or copy_file throws. The file names are kept, and each copy must count as one
    // replacement, with none ambiguous or ignored.
    for (const fs::path& p : dumps)
        fs::copy_file(p, pack / "replacements" / p.filename());
    r = run({{"PS1_TOLVANE_HD_TEXTURE_ROOT", pack.string()}, {"PS1_TOLVANE_HD_REPLACEMENTS", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string found = "kestravin: texture pack '" + pack.string() + "': " + std::to_string(dumps.size()) +
                              " replacements, 0 ambiguous, 0 ignored\n";
    EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" hd_active=1 replacements=1 dump=0 replacement_count=" + std::to_string(dumps.size())),
              std::string::npos)
        << r.out;
}

TEST_F(TexturePackRun, AFailedSetUpIsReportedAndTheRunGoesOn)
{
    // A pack below a file: its folders cannot be made.
    std::ofstream(dir / "file") << "x";
    // The temporary stream above is closed by the end of its statement, so the file exists before
    // the program starts. The request for replacements must come back as hd_active=0 and
    // replacements=0, while the demo still reaches its 600 frames and exits with 0.
    const ProgramResult r =
        run({{"PS1_TOLVANE_HD_TEXTURE_ROOT", (dir / "file/pack").string()}, {"PS1_TOLVANE_HD_REPLACEMENTS", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("TOLVANE_TEXTURES failed: Not a directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" hd_active=0 replacements=0 dump=0 replacement_count=0\n"), std::string::npos);
    EXPECT_NE(r.err.find("tty: demo: end after 600 frames\n"), std::string::npos);
}
