// A press a debug client injects reaches a guest program through the pad
// chain: the program, booted on our BIOS, logs the kernel's pad buffers
// after every read, while the test runs the VBlank body's input step at
// each vblank and, between two of them, has a client's requests served by
// the debug server's poll on this (the emulation) thread.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "frontend/input/host_input.h"
#include "frontend/input/input_map.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/pad_chain.h"
#include "frontend/vblank.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/guest/debug_serve.h"
#include "tests/harness/guest_harness.h"

namespace {

constexpr uint32_t k_frames = 16;

uint16_t s_server_port = 0;
std::vector<uint16_t> s_noted;

}  // namespace

// The keyboard a keyboard player reads: nothing held.
static uint8_t s_keys[PSX_KEYBINDS_KEYS];
extern "C" const uint8_t* __wrap_present_keyboard_state(void) { return s_keys; }

// The self-check's view of each frame's pads.
extern "C" void __real_psx_selfcheck_note_pad(int, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t);
extern "C" void __wrap_psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                                              uint8_t type)
{
    s_noted.push_back(buttons);
    __real_psx_selfcheck_note_pad(port, buttons, a0, a1, a2, a3, type);
}

namespace {

// The requests of host frame n, sent from a client thread while this
// thread polls the server as the game's safe point does.
struct Step {
    uint32_t host_frame;
    std::string line, reply;
};
std::vector<Step> s_steps;
uint32_t s_frame = 0;
uint32_t s_host_frame_addr = 0;
// Port 1's pad type as each vblank found it, before the input step.
std::vector<int> s_types;

void serve(Step& step) { step.reply = kv_test::debug_serve(s_server_port, step.line); }

void on_vblank()
{
    // Both pads plugged in, as a player's would be.
    if (++s_frame == 1) {
        sio_set_pad_connected(0, 1);
        sio_set_pad_connected(1, 1);
    }
    s_types.push_back(sio_get_pad_analog(0));
    vblank_controller_input_step();
    psx_host_write_word(s_host_frame_addr, s_frame);
    for (Step& step : s_steps)
        if (step.host_frame == s_frame)
            serve(step);
}

struct PadFrame {
    uint32_t host_frame, status, buttons1, buttons2, sticks1;
};

class GuestDebugInput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server_port = kv_test::debug_server_start_free();
        ASSERT_NE(s_server_port, 0);
    }
    static void TearDownTestSuite() { debug_server_shutdown(); }
    void SetUp() override
    {
        for (PlayerInput& p : g_players)
            p = PlayerInput{};
        g_offline_pad_count = 2;
        s_frame = 0;
        s_steps.clear();
        s_types.clear();
    }
    void TearDown() override
    {
        gpu_set_vblank_callback(nullptr);
        Step clear{0, "{\"cmd\":\"clear_input\",\"id\":1}\n", ""};
        serve(clear);
    }
    std::vector<PadFrame> run()
    {
        m = std::make_unique<guest::BiosMachine>("kernel_pad_frames", "kernel_pad_frames", "gcc");
        s_host_frame_addr = m->symbol("host_frame");
        gpu_set_vblank_callback(on_vblank);
        m->run();
        EXPECT_EQ(m->out(0), 0x600Du);
        std::vector<PadFrame> frames(k_frames);
        const uint32_t at = m->symbol("pad_frames");
        for (uint32_t i = 0; i < k_frames; i++)
            std::memcpy(&frames[i], g_psx_ram + ((at + sizeof(PadFrame) * i) & g_psx_ram_mask), sizeof(PadFrame));
        return frames;
    }
    // The read the program logged after host frame n.
    static const PadFrame& read_after(const std::vector<PadFrame>& frames, uint32_t n)
    {
        static const PadFrame k_none{};
        for (const PadFrame& f : frames)
            if (f.host_frame == n)
                return f;
        ADD_FAILURE() << "the guest logged no read after host frame " << n;
        return k_none;
    }
    // The buttons port 1 showed the program after host frame n.
    static uint32_t buttons_after(const std::vector<PadFrame>& frames, uint32_t n, bool port2 = false)
    {
        const PadFrame& f = read_after(frames, n);
        return port2 ? f.buttons2 : f.buttons1;
    }
    std::unique_ptr<guest::BiosMachine> m;
};

constexpr uint32_t k_cross = 0x4000, k_circle = 0x2000, k_triangle = 0x1000, k_l2 = 0x0100;
constexpr const char* k_ok = "{\"id\":1,\"ok\":true}\n";

TEST_F(GuestDebugInput, ATimedPressReachesTheProgramForItsFramesAndThenReleases)
{
    s_steps = {{4, "{\"cmd\":\"press\",\"id\":1,\"buttons\":\"0xBFFF\",\"frames\":3}\n", ""},
               {4, "{\"cmd\":\"press\",\"id\":1,\"buttons\":\"0xDFFF\",\"frames\":0,\"port\":2}\n", ""}};
    const std::vector<PadFrame> frames = run();
    EXPECT_EQ(s_steps[0].reply, k_ok);
    EXPECT_EQ(s_steps[1].reply, k_ok);
    EXPECT_EQ(buttons_after(frames, 4), 0xFFFFu) << "sampled before the press";
    for (uint32_t n = 5; n <= 7; n++)
        EXPECT_EQ(buttons_after(frames, n), 0xFFFFu & ~k_cross) << "host frame " << n;
    EXPECT_EQ(buttons_after(frames, 8), 0xFFFFu) << "released after its three frames";
    EXPECT_EQ(buttons_after(frames, 12, true), 0xFFFFu & ~k_circle) << "port 2 held until changed";
}

TEST_F(GuestDebugInput, ClearInputReleasesAHeldPressAndARoute)
{
    s_steps = {{3, "{\"cmd\":\"set_input\",\"id\":1,\"buttons\":\"BFFF\"}\n", ""},
               {6, "{\"cmd\":\"clear_input\",\"id\":1}\n", ""},
               {8, "{\"cmd\":\"input_route_append\",\"id\":1,\"frames\":2,\"buttons\":\"0xDFFF\"}\n", ""},
               {8, "{\"cmd\":\"input_route_append\",\"id\":1,\"frames\":20,\"buttons\":\"0xBFFF\"}\n", ""},
               {8, "{\"cmd\":\"input_route_start\",\"id\":1}\n", ""},
               {11, "{\"cmd\":\"clear_input\",\"id\":1,\"port\":1}\n", ""}};
    const std::vector<PadFrame> frames = run();
    EXPECT_EQ(s_steps[1].reply, k_ok);
    EXPECT_EQ(buttons_after(frames, 4), 0xFFFFu & ~k_cross);
    EXPECT_EQ(buttons_after(frames, 6), 0xFFFFu & ~k_cross) << "held until changed";
    EXPECT_EQ(buttons_after(frames, 7), 0xFFFFu) << "cleared";
    EXPECT_EQ(buttons_after(frames, 9), 0xFFFFu & ~k_circle) << "the route's first step";
    EXPECT_EQ(buttons_after(frames, 10), 0xFFFFu & ~k_circle);
    EXPECT_EQ(buttons_after(frames, 11), 0xFFFFu & ~k_cross) << "its second";
    EXPECT_EQ(buttons_after(frames, 12), 0xFFFFu) << "the route stopped";
}

TEST_F(GuestDebugInput, TheTriggersAndTheHostPadLayerPressThePadUntilCleared)
{
    // An analog pad with every button released and the left trigger held
    // all the way; then a host pad pressing triangle with its left stick
    // pushed; then nothing.
    s_steps = {{3, "{\"cmd\":\"set_input\",\"id\":1,\"buttons\":\"FFFF\",\"pad_type\":1,\"lt\":255}\n", ""},
               {6, "{\"cmd\":\"set_input\",\"id\":1,\"layer\":\"host\",\"buttons\":\"EFFF\",\"lx\":200,\"ly\":30}\n",
                ""},
               {9, "{\"cmd\":\"clear_input\",\"id\":1}\n", ""}};
    const std::vector<PadFrame> frames = run();
    for (const Step& step : s_steps)
        EXPECT_EQ(step.reply, k_ok) << step.line;
    EXPECT_EQ(buttons_after(frames, 3), 0xFFFFu);
    EXPECT_EQ(buttons_after(frames, 4), 0xFFFFu & ~k_l2) << "the trigger presses L2";
    const uint32_t centred = 0x80808080u;
    EXPECT_EQ(read_after(frames, 6).sticks1, centred);
    for (uint32_t n = 7; n <= 9; n++) {
        EXPECT_EQ(buttons_after(frames, n), 0xFFFFu & ~k_l2 & ~k_triangle) << "host frame " << n;
        // Right x, right y, left x, left y.
        EXPECT_EQ(read_after(frames, n).sticks1, 0x80u | 0x80u << 8 | 200u << 16 | 30u << 24) << "host frame " << n;
    }
    EXPECT_EQ(buttons_after(frames, 10), 0xFFFFu) << "clear_input releases the triggers and the layer";
    // Nothing samples port 1 here: the sticks come back, and the override's
    // analog pad is the digital one it found again, which sends no sticks.
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0] | sticks[1] << 8 | sticks[2] << 16 | uint32_t(sticks[3]) << 24, centred);
    EXPECT_EQ(read_after(frames, 10).sticks1, 0u) << "a digital pad's read";
    ASSERT_GE(s_types.size(), size_t(12));
    EXPECT_EQ(s_types[3 - 1], SIO_PAD_DIGITAL);
    for (uint32_t n = 5; n <= 9; n++)
        EXPECT_EQ(s_types[n - 1], SIO_PAD_ANALOG) << "host frame " << n;
    for (uint32_t n = 11; n <= s_types.size(); n++)
        EXPECT_EQ(s_types[n - 1], SIO_PAD_DIGITAL) << "host frame " << n;
}

TEST_F(GuestDebugInput, AnInjectedPressIsNotRecordedInput)
{
    // Keyboard players: the chain samples and notes both ports every frame.
    for (PlayerInput& p : g_players) {
        p.kind = k_player_keyboard;
        p.mode = 2;
    }
    s_noted.clear();
    s_steps = {{2, "{\"cmd\":\"press\",\"id\":1,\"buttons\":\"0xBFFF\",\"frames\":0}\n", ""},
               {2, "{\"cmd\":\"set_input\",\"id\":1,\"layer\":\"host\",\"buttons\":\"EFFF\",\"lt\":255}\n", ""}};
    const std::vector<PadFrame> frames = run();
    EXPECT_EQ(buttons_after(frames, 5), 0xFFFFu & ~k_cross & ~k_triangle & ~k_l2);
    ASSERT_FALSE(s_noted.empty()) << "the frames' pads were noted";
    for (uint16_t b : s_noted)
        EXPECT_EQ(b, 0xFFFFu) << "the self-check saw the sampled pads only";
}

}  // namespace
