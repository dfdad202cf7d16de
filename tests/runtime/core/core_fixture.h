// Shared set-up of the dispatch, scheduler and trap tests: a fresh machine
// (zeroed RAM, a reset context, dispatcher state at rest) and the reading of
// psx_crash.txt written by a fatal path in a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>

#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_timing.h"

namespace corefix {

inline void poke(uint32_t addr, uint32_t value)
{
    std::memcpy(g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), &value, 4);
}

inline uint32_t peek(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), 4);
    return v;
}

// The context of the current test, for the stand-in BIOS functions.
inline CPUState* g_ctx = nullptr;

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, 8u << 20);
        psx_cpu_init(&ctx);
        ctx.gpr[29] = 0x801FFF00u;
        g_ctx = &ctx;
        psx_cycle_count = 0;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        g_psx_cyc_bb_defer = 0;
        g_psx_dispatch_depth = 0;
        g_psx_call_bail = 0;
    }
    void TearDown() override
    {
        // Every dispatcher path hands back the depth it took.
        EXPECT_EQ(g_psx_dispatch_depth, 0);
        EXPECT_EQ(g_psx_call_bail, 0);
    }
    CPUState ctx{};
};

// A directory for one fatal run, named after the test and the line so that a
// re-executed ("threadsafe") death-test child finds the same one; emptied
// first and removed afterwards.
// Builds side by side run the same tests at once; a death test's child may
// be a fresh run of the program, so the folder is named by the program's
// path, not by the process.
inline size_t build_tag()
{
    std::error_code ec;
    return std::hash<std::string>{}(std::filesystem::read_symlink("/proc/self/exe", ec).string());
}

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(int line)
    {
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        path = std::filesystem::temp_directory_path() /
               ("kv-crash-" + std::string(t->test_suite_name()) + "." + t->name() + "-" + std::to_string(line) + "-" + std::to_string(build_tag()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string crash_text() const
    {
        std::ifstream f(path / "psx_crash.txt", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
};

// Whatever a device's state struct held, its reset leaves the same values in
// it: a field the reset missed would keep one of the two fills. (The padding
// between fields, which no assignment writes, is cleared before comparing.)
template <typename State, typename Reset>
::testing::AssertionResult reset_overwrites_every_byte(State& state, Reset reset)
{
    static_assert(std::is_trivially_copyable_v<State>);
    unsigned char first[sizeof(State)];
    std::memset(static_cast<void*>(&state), 0xA5, sizeof state);
    reset();
    __builtin_clear_padding(&state);
    std::memcpy(first, &state, sizeof state);
    std::memset(static_cast<void*>(&state), 0x5A, sizeof state);
    reset();
    __builtin_clear_padding(&state);
    for (size_t i = 0; i < sizeof state; i++)
        if (reinterpret_cast<const unsigned char*>(&state)[i] != first[i])
            return ::testing::AssertionFailure() << "byte " << i << " of " << sizeof state << " kept what it held";
    return ::testing::AssertionSuccess();
}

}  // namespace corefix

// Runs stmt in a child process whose working directory is a fresh temporary
// directory; it must exit with status 1 leaving exactly `expected` in
// psx_crash.txt.
#define EXPECT_CRASH_LINE(stmt, expected)                                                   \
    do {                                                                                    \
        corefix::TempDir kv_dir(__LINE__);                                                          \
        EXPECT_EXIT(                                                                        \
            {                                                                               \
                std::filesystem::current_path(kv_dir.path);                                 \
                stmt;                                                                       \
            },                                                                              \
            ::testing::ExitedWithCode(1), "");                                              \
        EXPECT_EQ(kv_dir.crash_text(), std::string(expected));                              \
    } while (0)
