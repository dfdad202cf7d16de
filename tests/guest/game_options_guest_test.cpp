// Persistent game options through the machine: a program leaves its results
// in guest RAM, the exit save writes the options' bytes, and the next run's
// configuration hands each saved value to the option's initial store (the
// address in any segment), for both builds of the translation.
#include <gtest/gtest.h>

#include "config/game_options.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/scratch_dir.h"

using guest::Machine;

class GuestGameOptions : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestGameOptions, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestGameOptions, ValuesInRamAtExitAreHandedToTheNextRun)
{
    kv_test::ScratchDir dir;
    const std::string file = (dir / "T.options").string();
    Machine m("memory_map", GetParam());
    // guest_out[0] holds 0x600D at the end, guest_out[1] 0xCAFEF00D.
    const uint32_t out = m.symbol("guest_out");
    const uint32_t addrs[] = {out, out + 4, out + 6};
    const uint8_t sizes[] = {2, 1, 2};
    const char* names[] = {"mark", "low", "high"};
    const auto arm = [&] { game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 3); };

    arm();
    EXPECT_EQ(psx_game_option_store(out, 1), 1u) << "nothing saved yet";
    ASSERT_TRUE(m.run()) << m.error();
    ASSERT_EQ(m.out(0), 0x600Du);
    game_options_save_now();

    arm();
    EXPECT_EQ(psx_game_option_store(out & 0x1FFFFFFFu, 0), 0x600Du);
    EXPECT_EQ(psx_game_option_store(out + 4, 0), 0x0Du);
    EXPECT_EQ(psx_game_option_store((out + 6) | 0xA0000000u, 0), 0xCAFEu);
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}
