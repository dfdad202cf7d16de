// A save taken between two frames of a guest program that changes RAM,
// VRAM, the SPU and the root counters in every frame, and loaded again
// after N more: the frames after the load are those after the save, and
// those of a run that was never saved, in the guest's own hashes, in RAM
// and VRAM whole, in the clock and in what the guest printed. Translated by
// gcc and by tcc, and interpreted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_guest_tty.h"
#include "runtime/gpu/gpu.h"
#include "state/boot_state.h"
#include "tests/state/state_machine.h"

namespace {

constexpr int k_frames = 8;

struct Frames {
    std::vector<uint32_t> guest_hash;
    std::vector<uint64_t> machine_hash;  // all of RAM and VRAM
    std::vector<uint64_t> cycles;
    std::vector<std::string> tty;

    bool operator==(const Frames&) const = default;
};

uint64_t fnv(const void* p, size_t n, uint64_t h = 0xCBF29CE484222325ull)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

Frames run(guest::Machine& m, int n)
{
    Frames f;
    psx_guest_tty_reset();
    for (int i = 0; i < n; i++) {
        state_test::frame(m);
        f.guest_hash.push_back(m.out(2));
        f.machine_hash.push_back(fnv(gpu_get_vram(), 1024 * 512 * 2, fnv(g_psx_ram, g_psx_ram_size)));
        f.cycles.push_back(m.cycles());
    }
    f.tty = guest::tty_lines();
    return f;
}

class StateRoundTrip : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Ways, StateRoundTrip, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(StateRoundTrip, FramesAfterALoadAreThoseAfterTheSave)
{
    Frames straight;
    {
        auto m = state_test::power_on(GetParam());
        run(*m, k_frames);
        straight = run(*m, k_frames);
    }
    auto m = state_test::power_on(GetParam());
    const Frames before = run(*m, k_frames);
    const std::vector<uint8_t> image = state_test::save(m->ctx);
    const Frames after_save = run(*m, k_frames);
    ASSERT_EQ(state_test::load(image, m->ctx), 1);
    psx_cycles_resync_after_restore(&m->ctx);
    interrupts_resync_after_restore();
    const Frames after_load = run(*m, k_frames);

    ASSERT_EQ(straight.tty.size(), size_t(k_frames));
    EXPECT_NE(before.guest_hash, straight.guest_hash) << "the frames differ from each other";
    EXPECT_EQ(after_save, straight) << "saving changed the run";
    EXPECT_EQ(after_load, straight);
    EXPECT_EQ(after_load.tty, straight.tty);
    EXPECT_EQ(after_load.cycles, straight.cycles);
}

}  // namespace
