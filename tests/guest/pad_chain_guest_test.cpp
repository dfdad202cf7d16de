// A press on the host reaches a guest program through the kernel's pad
// buffers at the next vblank: the program, booted on our BIOS, logs the
// buffers InitPAD names after every read, while the test runs the VBlank
// body's input step at each vblank and presses between two of them. The
// presses come from a virtual gamepad and from a keyboard player's bound
// keys (the keyboard's state is the test's).
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <memory>
#include <string>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/keybinds.h"
#include "frontend/vblank.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

namespace {

uint8_t s_keys[PSX_KEYBINDS_KEYS];

}  // namespace

extern "C" const uint8_t* __wrap_present_keyboard_state(void) { return s_keys; }

namespace {

constexpr uint32_t k_frames = 16;
// The host presses between vblank k_press and the next one.
constexpr uint32_t k_press = 6;

// What the callback does at every vblank: the input step, then, at
// k_press, the press.
uint32_t s_frame = 0;
uint32_t s_host_frame_addr = 0;
void (*s_press)() = nullptr;
void on_vblank()
{
    s_frame++;
    vblank_controller_input_step();
    psx_host_write_word(s_host_frame_addr, s_frame);
    if (s_frame == k_press && s_press)
        s_press();
}

struct PadFrame {
    uint32_t host_frame, status, buttons1, buttons2, sticks1;
};

class GuestPadChain : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kv_test::GamepadSubsystem::up()) << SDL_GetError();
        kv_test::load_default_input_maps();
    }
    void SetUp() override
    {
        std::memset(s_keys, 0, sizeof s_keys);
        for (PlayerInput& p : g_players)
            p = PlayerInput{};
        g_offline_pad_count = 2;
        s_frame = 0;
    }
    void TearDown() override
    {
        gpu_set_vblank_callback(nullptr);
        close_controller();
        for (PlayerInput& p : g_players)
            p = PlayerInput{};
        s_press = nullptr;
    }
    // Boots the program, binds the players' devices, runs it to its end.
    std::vector<PadFrame> run()
    {
        m = std::make_unique<guest::BiosMachine>("kernel_pad_frames", "kernel_pad_frames", GetParam());
        s_host_frame_addr = m->symbol("host_frame");
        kv_test::refresh_devices();
        gpu_set_vblank_callback(on_vblank);
        m->run();
        EXPECT_EQ(m->out(0), 0x600Du);
        std::vector<PadFrame> frames(k_frames);
        const uint32_t at = m->symbol("pad_frames");
        for (uint32_t i = 0; i < k_frames; i++)
            std::memcpy(&frames[i], g_psx_ram + ((at + sizeof(PadFrame) * i) & g_psx_ram_mask), sizeof(PadFrame));
        return frames;
    }
    // The guest's log for the reads after the host's frames n.
    static const PadFrame* at(const std::vector<PadFrame>& frames, uint32_t n)
    {
        for (const PadFrame& f : frames)
            if (f.host_frame == n)
                return &f;
        ADD_FAILURE() << "the guest logged no read after host frame " << n;
        return &frames[0];
    }
    std::unique_ptr<guest::BiosMachine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestPadChain, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

constexpr uint32_t k_cross = 0x4000, k_circle = 0x2000;

TEST_P(GuestPadChain, AGamepadsCrossReachesTheProgramAtTheNextVblank)
{
    static kv_test::VirtualPad* pad;
    kv_test::VirtualPad virtual_pad("Guest Chain Pad");
    pad = &virtual_pad;
    kv_test::gamepad_player(0, 2);
    s_press = [] { pad->button(SDL_CONTROLLER_BUTTON_A, true); };
    const std::vector<PadFrame> frames = run();
    EXPECT_EQ(at(frames, k_press)->status, 0u);
    EXPECT_EQ(at(frames, k_press)->buttons1, 0xFFFFu) << "sampled before the press";
    EXPECT_EQ(at(frames, k_press + 1)->buttons1, 0xFFFFu & ~k_cross);
    EXPECT_EQ(frames.back().buttons1, 0xFFFFu & ~k_cross);
    EXPECT_EQ(frames.back().buttons2, 0u) << "no pad in port 2";
}

TEST_P(GuestPadChain, AKeyboardPlayersBoundKeysReachTheProgramAtTheNextVblank)
{
    g_players[0].kind = k_player_keyboard;
    g_players[0].mode = 2;
    g_players[1].kind = k_player_keyboard;
    g_players[1].mode = 2;
    psx_keybinds_reset_player(1);
    psx_keybinds_reset_player(2);
    // Player 2's own keys for cross and circle: player 1's press is not theirs.
    psx_keybinds_set_button(2, 4, SDL_SCANCODE_P);
    psx_keybinds_set_button(2, 5, SDL_SCANCODE_O);
    s_press = [] {
        s_keys[psx_keybinds_get_button(1, 4)] = 1;  // player 1's cross
        s_keys[SDL_SCANCODE_O] = 1;
    };
    const std::vector<PadFrame> frames = run();
    EXPECT_EQ(at(frames, k_press)->buttons1, 0xFFFFu);
    EXPECT_EQ(at(frames, k_press)->buttons2, 0xFFFFu);
    EXPECT_EQ(at(frames, k_press + 1)->buttons1, 0xFFFFu & ~k_cross);
    EXPECT_EQ(at(frames, k_press + 1)->buttons2, 0xFFFFu & ~k_circle);
}

}  // namespace
