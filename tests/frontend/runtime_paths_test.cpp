// Runtime paths: the upward search and the lookup of a runtime file.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/runtime_paths.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

// Builds small trees in scratch directories and checks which directory or path each lookup
// returns, an empty path meaning no match. The second test also depends on process-wide state: the
// working directory and where the test executable sits.
TEST(RuntimePaths, FindUpwardStartsAtAFilesDirectoryAndStopsAtTheRoot)
{
    kv_test::ScratchDir dir;
    kv_test::write_file(dir / "a" / "marker.txt", {1});
    kv_test::write_file(dir / "a" / "b" / "c" / "file.bin", {1});
    EXPECT_EQ(find_upward(dir / "a" / "b" / "c" / "file.bin", "marker.txt"), dir.path() / "a");
    // The start need not exist: the climb still goes through its parents, b and then a.
    EXPECT_EQ(find_upward(dir / "a" / "b" / "missing-start", "marker.txt"), dir.path() / "a");
    // The climb leaves the scratch directory, so the name must exist in no directory above it
    // either.
    EXPECT_TRUE(find_upward(dir / "a" / "b", "kv-nowhere-to-be-found.txt").empty());
}

TEST(RuntimePaths, ExistingRuntimePath)
{
    kv_test::ScratchDir dir;
    kv_test::write_file(dir / "game.toml", {1});
    const fs::path abs = dir / "game.toml";
    EXPECT_EQ(resolve_existing_runtime_path(abs.c_str(), nullptr), abs);
    EXPECT_TRUE(resolve_existing_runtime_path((dir / "none.toml").c_str(), nullptr).empty())
        << "an absolute path that does not exist is not searched for";
    EXPECT_TRUE(resolve_existing_runtime_path("", nullptr).empty());
    EXPECT_TRUE(resolve_existing_runtime_path(nullptr, nullptr).empty());

    // A relative name is found in the working directory first.
    const fs::path cwd = fs::current_path();
    // EXPECT rather than ASSERT follows, so a mismatch still reaches the line that restores the
    // working directory.
    fs::current_path(dir.path());
    EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), abs);
    fs::current_path(cwd);

    // Beside and above the executable (this test program).
    const fs::path exe_dir = exe_dir_from_argv(nullptr);
    EXPECT_TRUE(fs::exists(exe_dir));
    EXPECT_EQ(resolve_existing_runtime_path("CMakeFiles", nullptr), exe_dir / "CMakeFiles");
    // CMake keeps its cache at the top of the build tree, so this lookup may have to climb from
    // the executable's directory.
    EXPECT_EQ(resolve_existing_runtime_path("CMakeCache.txt", nullptr),
              find_upward(exe_dir, "CMakeCache.txt") / "CMakeCache.txt");
}
