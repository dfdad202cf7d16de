// A player's installation of the built program for one test: a folder of
// its own under the build tree holding a link to the executable and our
// BIOS image beside it, and a working folder; removed when the test ends.
// KV_RUN_PROGRAM, KV_RUN_BIOS and KV_TEST_SCRATCH come from the build.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kv_test {

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir = std::filesystem::path(KV_TEST_SCRATCH) / ("run_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir / "bios");
        std::filesystem::create_directories(dir / "work");
        std::error_code ec;
        std::filesystem::create_hard_link(KV_RUN_PROGRAM, dir / "kestravin-run", ec);
        if (ec)
            std::filesystem::copy_file(KV_RUN_PROGRAM, dir / "kestravin-run");
        std::filesystem::copy_file(KV_RUN_BIOS, dir / "bios" / "openbios.bin");
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
};

}  // namespace kv_test
