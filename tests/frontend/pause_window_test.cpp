// The save-state menu's pause loop in a real window on a virtual display:
// the demo runs through the SDL renderer; at a fixed vblank its window is
// read back and the menu's key is pressed. While the guest stands still the
// loop keeps presenting the held frame under the menu's image (the test's:
// the left half opaque magenta, the right half clear), keys pressed meanwhile
// reach the menu, and once it is closed the game runs on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/input/menu_state.h"
#include "runtime/gpu/gpu.h"
#include "state/savestate.h"
#include "tests/frontend/demo_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x11_grab.h"

namespace {

// A vblank of the demo's scene (the boot and its card check come first).
constexpr uint64_t k_menu_frame = 158;
constexpr uint32_t k_magenta = 0xFF00FF;

struct Grab {
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;
    bool taken = false;
};

Grab s_before, s_paused, s_paused_later;
std::vector<uint32_t> s_menu_image;
int s_passes = 0;
int s_slot_seen = -1;
uint64_t s_last_frame = 0;
uint64_t s_frames_at_pause = 0;

// A press, and its release unless the key stays held.
void push_key(SDL_Keycode key, bool release = true)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    SDL_PushEvent(&e);
    if (!release)
        return;
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    SDL_PushEvent(&e);
}

void grab(Grab& g) { g.taken = kv_test::grab_x11_window(sdl_window, &g.w, &g.h, &g.rgb); }

void after_vblank(uint64_t frame)
{
    s_last_frame = frame;
    if (frame == k_menu_frame) {
        grab(s_before);
        push_key(SDLK_F7, false);
    }
    if (frame == k_menu_frame + 30)
        kv_demo::stop();
}

}  // namespace

extern "C" {
// The menu's image while it is open: the slot manager draws none yet.
int __wrap_psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    if (!psx_savestate_menu_needs_present())
        return 0;
    if (s_menu_image.empty()) {
        s_menu_image.assign(640 * 480, 0x00000000u);
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 320; x++)
                s_menu_image[size_t(y) * 640 + x] = 0xFF000000u | k_magenta;
    }
    *pixels = s_menu_image.data();
    *width = 640;
    *height = 480;
    return 1;
}

// Each pass of a pause loop feeds this watchdog once.
void __real_starvation_watchdog_heartbeat(void);
void __wrap_starvation_watchdog_heartbeat(void)
{
    __real_starvation_watchdog_heartbeat();
    if (!savestate_menu_open)
        return;
    s_passes++;
    if (s_passes == 1)
        s_frames_at_pause = s_last_frame;
    if (s_passes == 3) {
        grab(s_paused);
        push_key(SDLK_5);
    } else if (s_passes == 8) {
        s_slot_seen = savestate_menu_slot;
        grab(s_paused_later);
        push_key(SDLK_ESCAPE);
    }
}
}

TEST(PauseWindow, TheMenuKeepsPresentingTheHeldFrameUnderItsImageAndTheWindowAnswers)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    kv_test::ScratchDir dir("kv_pause_window_");
    EXPECT_EQ(kv_demo::run(dir.path().string(), {"--renderer", "software"}, after_vblank), 0);
    ASSERT_TRUE(s_before.taken);
    ASSERT_TRUE(s_paused.taken);
    ASSERT_TRUE(s_paused_later.taken);
    ASSERT_EQ(s_paused.w, s_before.w);
    ASSERT_EQ(s_paused.h, s_before.h);

    // The guest stood still for the whole visit: no vblank came meanwhile.
    EXPECT_EQ(s_frames_at_pause, k_menu_frame);
    // The left half is the menu's, the right half the frame held from
    // before the menu opened, pass after pass.
    const int w = s_paused.w, h = s_paused.h;
    size_t left_magenta = 0, right_same = 0, right_total = 0, right_lit = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            if (x < w / 2 - 2) {
                left_magenta += s_paused.rgb[i] == k_magenta;
            } else if (x > w / 2 + 2) {
                right_total++;
                right_same += s_paused.rgb[i] == s_before.rgb[i];
                right_lit += s_before.rgb[i] != 0;
            }
        }
    }
    EXPECT_EQ(left_magenta, size_t(w / 2 - 2) * h);
    EXPECT_EQ(right_same, right_total);
    EXPECT_GT(right_lit, right_total / 2) << "the held frame is the demo's picture";
    EXPECT_EQ(s_paused_later.rgb, s_paused.rgb);

    // The key pressed during the pause chose slot 5, Escape closed the menu
    // and the game went on.
    EXPECT_EQ(s_slot_seen, 4);
    EXPECT_EQ(s_passes, 8);
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(s_last_frame, k_menu_frame + 30);
}
