// The local mouse policy on a real window of a virtual display, fed SDL
// events as the event loop hands them in: a left press over the focused
// window captures the mouse in SDL's relative mode, its motion and sample
// reach the mod and player 1's right stick, and every drop (the real right
// stick, Escape, the focus lost) turns relative mode off again; a press
// stamped in the future, or while another window has the focus, captures
// nothing.
//
// The policy drops a capture when its updates are further apart than its
// stale limit (250 ms), as it must; a loaded machine can stall the test that
// long between two calls. Each test's steps note the time at every call into
// the policy and start the test over when two calls came too far apart.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "frontend/input/keybinds.h"
#include "frontend/input/local_mouse.h"

namespace {

struct Mod {
    static inline std::vector<uint32_t> events;
    static inline std::vector<double> dx;
    static int allowed(uint32_t) { return 1; }
    static void event(const PSXModMouseEvent* e)
    {
        events.push_back(e->kind);
        if (e->kind == PSX_MOD_MOUSE_MOTION)
            dx.push_back(e->dx);
    }
    static void sample(uint64_t, PSXModMouseSample* s) { *s = {16, 1, 0xC0, 0x30}; }
};

// Thrown by a step that comes later after the one before than the policy's
// stale limit allows (with a margin): what follows would rightly be dropped.
struct Stalled {};
constexpr uint64_t k_step_gap_ms = 200;

class MouseWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    void SetUp() override
    {
        window = SDL_CreateWindow("mouse", 0, 0, 320, 240, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        focus(window);
        ASSERT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS);
        const PSXModMousePolicy policy{32, PSX_MOD_MOUSE_HOLD_NONE, Mod::allowed, Mod::event, Mod::sample};
        ASSERT_EQ(psx_mod_set_local_mouse_policy(&policy), 1);
        Mod::events.clear();
        Mod::dx.clear();
    }
    // The body again from a clean policy while a step stalled, a few times.
    template <class Body>
    void run(Body body)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            try {
                body();
                return;
            } catch (const Stalled&) {
                psx_local_mouse_reset();
                SDL_SetRelativeMouseMode(SDL_FALSE);
                // What an attempt kept from keyboard player 1 (the left button, Escape).
                psx_keybinds_release_control(1, 512 + SDL_BUTTON_LEFT);
                psx_keybinds_release_control(1, SDL_SCANCODE_ESCAPE);
                Mod::events.clear();
                Mod::dx.clear();
                have_step = false;
                focus(other ? other : window);
            }
        }
        GTEST_SKIP() << "the machine stalled past the policy's stale limit at every attempt";
    }
    void step()
    {
        const uint64_t now = SDL_GetTicks64();
        if (have_step && now - last_step > k_step_gap_ms)
            throw Stalled{};
        have_step = true;
        last_step = now;
    }
    void TearDown() override
    {
        psx_local_mouse_clear();
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        if (other)
            SDL_DestroyWindow(other);
        SDL_DestroyWindow(window);
    }
    static void focus(SDL_Window* w)
    {
        SDL_SetWindowInputFocus(w);
        for (int i = 0; i < 50 && !(SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS); i++) {
            SDL_PumpEvents();
            SDL_Delay(5);
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // The frame's start and player 1's analog pad folded in, as the VBlank
    // body runs them.
    void frame(uint8_t right_x = 0x80, uint8_t right_y = 0x80)
    {
        step();
        psx_local_mouse_begin(window, true);
        fold(right_x, right_y);
    }
    void fold(uint8_t right_x = 0x80, uint8_t right_y = 0x80)
    {
        step();
        rx = right_x;
        ry = right_y;
        psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    }
    bool mouse_button(uint32_t type, uint32_t stamp_ahead_ms = 0)
    {
        step();
        SDL_Event e{};
        e.type = type;
        e.button.timestamp = SDL_GetTicks() + stamp_ahead_ms;
        e.button.windowID = SDL_GetWindowID(window);
        e.button.button = SDL_BUTTON_LEFT;
        return psx_local_mouse_event(&e);
    }
    bool key(SDL_Scancode code, uint32_t type = SDL_KEYDOWN)
    {
        step();
        SDL_Event e{};
        e.type = type;
        e.key.timestamp = SDL_GetTicks();
        e.key.windowID = SDL_GetWindowID(window);
        e.key.keysym.scancode = code;
        return psx_local_mouse_event(&e);
    }
    void motion(int32_t dx)
    {
        step();
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.timestamp = SDL_GetTicks();
        e.motion.windowID = SDL_GetWindowID(window);
        e.motion.xrel = dx;
        EXPECT_FALSE(psx_local_mouse_event(&e)) << "motion is never consumed";
    }
    void window_event(SDL_WindowEventID id)
    {
        step();
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = SDL_GetWindowID(window);
        e.window.event = id;
        psx_local_mouse_event(&e);
    }

    SDL_Window* window = nullptr;
    SDL_Window* other = nullptr;
    uint8_t rx = 0x80, ry = 0x80;
    bool have_step = false;
    uint64_t last_step = 0;
};

TEST_F(MouseWindow, ALeftPressCapturesInRelativeModeAndTheRealRightStickDropsIt)
{
    run([&] {
        frame();
        ASSERT_TRUE(mouse_button(SDL_MOUSEBUTTONDOWN));
        EXPECT_TRUE(SDL_GetRelativeMouseMode());
        EXPECT_EQ(Mod::events.back(), uint32_t(PSX_MOD_MOUSE_CAPTURED));
        motion(7);
        EXPECT_EQ(Mod::dx, (std::vector<double>{7}));
        fold();
        EXPECT_EQ(rx, 0xC0);
        EXPECT_EQ(ry, 0x30);
        fold(0x90, 0x80);
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        EXPECT_EQ(rx, 0x90);
        EXPECT_EQ(Mod::events.back(), uint32_t(PSX_MOD_MOUSE_RESET));
        EXPECT_TRUE(mouse_button(SDL_MOUSEBUTTONUP)) << "the press it took is released";
    });
}

TEST_F(MouseWindow, APressStampedInTheFutureDoesNotCapture)
{
    run([&] {
        frame();
        EXPECT_FALSE(mouse_button(SDL_MOUSEBUTTONDOWN, 1000));
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        EXPECT_FALSE(mouse_button(SDL_MOUSEBUTTONUP));
        frame();
        EXPECT_TRUE(mouse_button(SDL_MOUSEBUTTONDOWN)) << "a press of now still does";
        EXPECT_TRUE(mouse_button(SDL_MOUSEBUTTONUP));
    });
}

TEST_F(MouseWindow, EscapeAndALostFocusEndTheCapture)
{
    run([&] {
        frame();
        ASSERT_TRUE(mouse_button(SDL_MOUSEBUTTONDOWN));
        EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE));
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        // Both are kept from the keyboard player until released.
        EXPECT_TRUE(mouse_button(SDL_MOUSEBUTTONUP));
        EXPECT_TRUE(key(SDL_SCANCODE_ESCAPE, SDL_KEYUP));
        EXPECT_FALSE(key(SDL_SCANCODE_ESCAPE)) << "uncaptured, an ordinary key";

        frame();
        ASSERT_TRUE(mouse_button(SDL_MOUSEBUTTONDOWN));
        ASSERT_TRUE(SDL_GetRelativeMouseMode());
        window_event(SDL_WINDOWEVENT_FOCUS_LOST);
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        EXPECT_TRUE(mouse_button(SDL_MOUSEBUTTONUP));
    });
}

TEST_F(MouseWindow, WhileAnotherWindowHasTheFocusNothingCaptures)
{
    other = SDL_CreateWindow("other", 400, 0, 320, 240, SDL_WINDOW_SHOWN);
    ASSERT_NE(other, nullptr);
    focus(other);
    run([&] {
        ASSERT_FALSE(SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS);
        frame();
        EXPECT_FALSE(mouse_button(SDL_MOUSEBUTTONDOWN));
        EXPECT_FALSE(SDL_GetRelativeMouseMode());
        for (uint32_t kind : Mod::events)
            EXPECT_EQ(kind, uint32_t(PSX_MOD_MOUSE_RESET));
        EXPECT_FALSE(mouse_button(SDL_MOUSEBUTTONUP));
    });
}

}  // namespace
