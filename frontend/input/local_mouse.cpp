// The local mouse policy (see local_mouse.h): the state machine, then the
// host around it (the recorded window, the facts it collects, SDL's events
// and relative mouse mode).
//
// SDL2's relative mouse mode belongs to the whole program, not to a window,
// so the capture hook turns it on only while the recorded window has the
// focus; turning it off always goes through.
#include "frontend/input/local_mouse.h"

#include <cmath>
#include <cstdio>

#include <SDL.h>

#include "frontend/input/host_input.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/menu_state.h"
#include "frontend/input/mod_input.h"
#include "frontend/startup.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"

namespace psx {

namespace {

// A time further than this from the last one is stale.
constexpr uint64_t k_stale_ns = 250'000'000;
// |dx| or |dy| beyond this is no mouse.
constexpr double k_motion_limit = 1e9;
constexpr uint16_t k_pad_start = 0x0008;
constexpr int k_notice_ms = 2000;

}  // namespace

int32_t mouse_control_code(MouseControl control)
{
    if (control >= k_mouse_left && control <= k_mouse_side2)
        return 512 + int32_t(control);
    if (control == k_mouse_escape)
        return SDL_SCANCODE_ESCAPE;
    if (control == k_mouse_left_alt)
        return SDL_SCANCODE_LALT;
    return 0;
}

// ---- the state machine --------------------------------------------------------------------------

bool LocalMousePolicy::install(const PSXModMousePolicy* p)
{
    if (!p || installed() || p->struct_size != PSX_MOD_MOUSE_POLICY_SIZE || p->hold > PSX_MOD_MOUSE_HOLD_LEFT_ALT ||
        !p->allowed || !p->event || !p->sample)
        return false;
    copy_ = *p;
    drop();
    return true;
}

void LocalMousePolicy::clear()
{
    drop();
    copy_ = PSXModMousePolicy{};
    host_ = LocalMouseHost{};
    last_update_ = last_event_ = epoch_ = 0;
    have_update_ = have_event_ = captured_ = false;
    hold_key_down_ = hold_latched_ = hold_active_ = left_down_ = release_pending_ = false;
    bound_notice_shown_ = capture_notice_shown_ = false;
}

void LocalMousePolicy::dispatch(uint32_t kind, uint64_t time, double dx, double dy) const
{
    if (!installed())
        return;
    const PSXModMouseEvent e{PSX_MOD_MOUSE_EVENT_SIZE, kind, time, dx, dy};
    copy_.event(&e);
}

MouseControl LocalMousePolicy::hold_control() const
{
    return copy_.hold == PSX_MOD_MOUSE_HOLD_RIGHT_BUTTON ? k_mouse_right
           : copy_.hold == PSX_MOD_MOUSE_HOLD_LEFT_ALT   ? k_mouse_left_alt
                                                         : k_mouse_none;
}

bool LocalMousePolicy::allowed() const
{
    return installed() && host_.live && host_.focused && host_.pad_valid && host_.pad_analog && !host_.right_moved &&
           !host_.start_held && copy_.allowed(host_.buttons) != 0;
}

bool LocalMousePolicy::timely(uint64_t t, uint64_t now) const
{
    return now >= t && now - t <= k_stale_ns && t >= epoch_ && (!have_event_ || t >= last_event_);
}

// Capture, hold and the events before now are gone: a later press must be
// new (the epoch), a held hold key must be released first (the latch).
void LocalMousePolicy::drop()
{
    if (captured_)
        hooks_.capture(hooks_.context, false);
    epoch_ = last_update_;
    have_event_ = captured_ = false;
    hold_latched_ = hold_key_down_;
    hold_active_ = false;
    dispatch(PSX_MOD_MOUSE_RESET, 0, 0, 0);
}

void LocalMousePolicy::raise_event_time(uint64_t t)
{
    if (!have_event_ || last_event_ < t)
        last_event_ = t;
    have_event_ = true;
}

void LocalMousePolicy::end_hold()
{
    hold_active_ = false;
    dispatch(PSX_MOD_MOUSE_HOLD_ENDED, 0, 0, 0);
}

void LocalMousePolicy::update(uint64_t now, const LocalMouseHost& host)
{
    const bool had = have_update_;
    const uint64_t previous = last_update_;
    last_update_ = now;
    have_update_ = true;
    host_ = host;
    if (had && (now < previous || now - previous > k_stale_ns))
        drop();
    else if (!allowed())
        drop();
    if (!host_.hold_bound) {
        bound_notice_shown_ = false;
        return;
    }
    if (!bound_notice_shown_) {
        bound_notice_shown_ = true;
        hooks_.notice(hooks_.context, "Mouse hold disabled: control is bound to P1");
    }
    if (captured_ && !hold_latched_) {
        hold_latched_ = true;
        if (hold_active_) {
            end_hold();
            raise_event_time(now);
        }
    }
}

bool LocalMousePolicy::valid_time(uint64_t t, uint64_t now)
{
    if (!timely(t, now)) {
        drop();
        return false;
    }
    raise_event_time(t);
    return true;
}

bool LocalMousePolicy::control(uint64_t t, uint64_t now, MouseControl c, bool down, bool repeat)
{
    if (c == k_mouse_none)
        return false;
    if (c == k_mouse_left) {
        const bool was_down = left_down_;
        left_down_ = down;
        if (down) {
            if (repeat || was_down || captured_ || !allowed())
                return false;
            if (!timely(t, now)) {
                drop();
                return false;
            }
            raise_event_time(t);
            hooks_.suppress(hooks_.context, k_mouse_left);
            release_pending_ = true;
            if (hooks_.capture(hooks_.context, true)) {
                captured_ = true;
                hold_latched_ = hold_key_down_;
                dispatch(PSX_MOD_MOUSE_CAPTURED, t, 0, 0);
                return true;
            }
            hooks_.capture(hooks_.context, false);
            reset();
            if (!capture_notice_shown_) {
                capture_notice_shown_ = true;
                hooks_.notice(hooks_.context, "Mouse capture failed; native controls remain active");
            }
            return true;
        }
        // A release that ends a capture in time starts the next one afresh
        // from it, rather than from the last frame.
        const bool moves_epoch = captured_ && allowed() && timely(t, now) &&
                                 (!have_update_ || (last_update_ <= now && now - last_update_ <= k_stale_ns));
        const bool was_pending = release_pending_;
        if (captured_ || release_pending_)
            drop();
        release_pending_ = false;
        if (moves_epoch)
            epoch_ = t;
        return was_pending;
    }
    if (c == hold_control()) {
        const bool was_down = hold_key_down_;
        hold_key_down_ = down;
        if (!down) {
            hold_latched_ = false;
            if (captured_ && hold_active_) {
                end_hold();
                raise_event_time(t <= now && now - t <= k_stale_ns ? t : last_update_);
            }
            return false;
        }
        if (repeat || was_down || !captured_ || host_.hold_bound || hold_latched_)
            return false;
        if (!timely(t, now)) {
            drop();
            return false;
        }
        raise_event_time(t);
        hold_active_ = true;
        dispatch(PSX_MOD_MOUSE_HOLD_STARTED, t, 0, 0);
        return false;
    }
    if (c == k_mouse_escape && down && captured_) {
        hooks_.suppress(hooks_.context, k_mouse_escape);
        drop();
        return true;
    }
    return false;
}

void LocalMousePolicy::sync_left(uint64_t now, bool left_physically_down)
{
    // A release the event queue never delivered (it happened elsewhere).
    if (left_down_ && !left_physically_down)
        control(0, now, k_mouse_left, false, false);
}

void LocalMousePolicy::motion(uint64_t t, uint64_t now, double dx, double dy)
{
    if (!captured_)
        return;
    if (!allowed() || !std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > k_motion_limit ||
        std::fabs(dy) > k_motion_limit) {
        drop();
        return;
    }
    if (!valid_time(t, now) || (dx == 0 && dy == 0))
        return;
    dispatch(PSX_MOD_MOUSE_MOTION, t, dx, dy);
}

void LocalMousePolicy::sample(uint64_t now, uint8_t* x, uint8_t* y)
{
    if (!captured_)
        return;
    if (!allowed()) {
        drop();
        return;
    }
    PSXModMouseSample s{PSX_MOD_MOUSE_SAMPLE_SIZE, 0, 128, 128};
    copy_.sample(now, &s);
    if (s.struct_size != PSX_MOD_MOUSE_SAMPLE_SIZE || s.active >= 2 || s.x >= 256 || s.y >= 256) {
        drop();
        return;
    }
    if (s.active) {
        *x = uint8_t(s.x);
        *y = uint8_t(s.y);
    }
}

}  // namespace psx

// ---- the host -------------------------------------------------------------------------------------

namespace {

using psx::LocalMouseHost;
using psx::LocalMousePolicy;
using psx::MouseControl;

SDL_Window* s_window = nullptr;  // the window the policy watches
LocalMouseHost s_host;           // the facts being collected

bool capture_hook(void*, bool on)
{
    if (!s_window)
        return !on;
    if (on && !(SDL_GetWindowFlags(s_window) & SDL_WINDOW_INPUT_FOCUS))
        return false;
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}

void suppress_hook(void*, MouseControl control)
{
    if (const int32_t code = psx::mouse_control_code(control))
        psx_keybinds_suppress_control(1, code);
}

void notice_hook(void*, const char* text) { host_osd_push(text, psx::k_notice_ms); }

LocalMousePolicy& policy()
{
    static LocalMousePolicy p(psx::local_mouse_host_hooks());
    return p;
}

uint64_t now_ns() { return SDL_GetTicks64() * 1'000'000u; }

// An event's millisecond stamp on the nanosecond clock. The stamp is the
// low 32 bits of the same tick count: its distance from now is taken
// signed, so a stamp from the future stays in the future.
uint64_t event_ns(uint32_t stamp_ms)
{
    const uint64_t now_ms = SDL_GetTicks64();
    const int64_t age = int32_t(uint32_t(now_ms) - stamp_ms);
    return uint64_t(int64_t(now_ms) - age) * 1'000'000u;
}

void refresh_host()
{
    const Uint32 flags = s_window ? SDL_GetWindowFlags(s_window) : 0;
    s_host.focused = s_window && (flags & SDL_WINDOW_INPUT_FOCUS) && !(flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
    const int32_t code = psx::mouse_control_code(policy().hold_control());
    bool bound = false;
    for (int i = 0; code && i < PSX_KEYBINDS_INPUTS && !bound; i++)
        bound = psx_keybinds_get_button(1, i) == code || psx_keybinds_get_button_alt(1, i) == code;
    s_host.hold_bound = bound;
}

bool on_window(uint32_t window_id) { return s_window && window_id == SDL_GetWindowID(s_window); }

// One control through the policy; also consumed while keyboard player 1
// has it suppressed, which its release lifts.
bool control_step(uint64_t t, uint64_t now, MouseControl control, bool down, bool repeat)
{
    const int32_t code = psx::mouse_control_code(control);
    const bool suppressed = psx_keybinds_control_suppressed(1, code) != 0;
    if (!down)
        psx_keybinds_release_control(1, code);
    const bool consumed = policy().control(t, now, control, down, repeat);
    return suppressed || consumed;
}

// Without a policy, a suppressed control is still consumed up to its release.
bool suppressed_event(const SDL_Event& e)
{
    int32_t code = 0;
    bool release = false;
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
        code = e.key.keysym.scancode;
        release = e.type == SDL_KEYUP;
    } else if ((e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) && e.button.button >= 1 &&
               e.button.button <= 5) {
        code = 512 + e.button.button;
        release = e.type == SDL_MOUSEBUTTONUP;
    }
    if (!code || !psx_keybinds_control_suppressed(1, code))
        return false;
    if (release)
        psx_keybinds_release_control(1, code);
    return true;
}

}  // namespace

psx::LocalMouseHooks psx::local_mouse_host_hooks() { return {nullptr, capture_hook, suppress_hook, notice_hook}; }

extern "C" {

int psx_mod_set_local_mouse_policy(const PSXModMousePolicy* p)
{
    if (policy().install(p))
        return 1;
    std::fprintf(stderr,
                 "kestravin: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is "
                 "already registered)\n",
                 p ? p->struct_size : 0u, PSX_MOD_MOUSE_POLICY_SIZE);
    return 0;
}

void psx_local_mouse_begin(SDL_Window* window, bool live)
{
    LocalMousePolicy& p = policy();
    if (!p.installed())
        return;
    if (window != s_window)
        p.reset();
    s_window = window;
    s_host.live = live;
    const uint64_t now = now_ns();
    refresh_host();
    p.update(now, s_host);
    const Uint32 mouse = SDL_GetGlobalMouseState(nullptr, nullptr);
    p.sync_left(now, (mouse & SDL_BUTTON_LMASK) != 0);
    const MouseControl hold = p.hold_control();
    const bool hold_up = hold == psx::k_mouse_left_alt ? !SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_LALT]
                                                       : !(mouse & SDL_BUTTON_RMASK);
    if (hold != psx::k_mouse_none && hold_up)
        p.control(0, now, hold, false, false);
}

bool psx_local_mouse_event(const SDL_Event* event)
{
    if (!event)
        return false;
    const SDL_Event& e = *event;
    LocalMousePolicy& p = policy();
    if (!p.installed())
        return suppressed_event(e);
    const uint64_t now = now_ns();
    refresh_host();
    p.update(now, s_host);
    switch (e.type) {
    case SDL_WINDOWEVENT:
        if (on_window(e.window.windowID) &&
            (e.window.event == SDL_WINDOWEVENT_HIDDEN || e.window.event == SDL_WINDOWEVENT_MINIMIZED ||
             e.window.event == SDL_WINDOWEVENT_FOCUS_LOST))
            psx_local_mouse_reset();
        return false;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const SDL_Scancode key = e.key.keysym.scancode;
        if (!on_window(e.key.windowID) || (key != SDL_SCANCODE_ESCAPE && key != SDL_SCANCODE_LALT))
            return false;
        const MouseControl c = key == SDL_SCANCODE_ESCAPE ? psx::k_mouse_escape : psx::k_mouse_left_alt;
        return control_step(event_ns(e.key.timestamp), now, c, e.type == SDL_KEYDOWN, e.key.repeat != 0);
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        // A release counts from any window: the press may have left it.
        if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button < 1 || e.button.button > 5 ||
            (down && !on_window(e.button.windowID)))
            return false;
        return control_step(event_ns(e.button.timestamp), now, MouseControl(e.button.button), down, false);
    }
    case SDL_MOUSEMOTION:
        if (on_window(e.motion.windowID) && e.motion.which != SDL_TOUCH_MOUSEID)
            p.motion(event_ns(e.motion.timestamp), now, e.motion.xrel, e.motion.yrel);
        return false;
    default:
        return false;
    }
}

void psx_local_mouse_pad(bool valid, bool analog, uint32_t buttons, uint8_t* right_x, uint8_t* right_y)
{
    LocalMousePolicy& p = policy();
    if (!p.installed() || !right_x || !right_y)
        return;
    s_host.pad_valid = valid;
    s_host.pad_analog = analog;
    s_host.right_moved = *right_x != 0x80 || *right_y != 0x80;
    s_host.start_held = !(buttons & psx::k_pad_start);
    s_host.buttons = buttons;
    const uint64_t now = now_ns();
    refresh_host();
    p.update(now, s_host);
    p.sample(now, right_x, right_y);
}

void psx_local_mouse_reset(void)
{
    policy().reset();
    s_host.pad_valid = s_host.pad_analog = 0;
}

void psx_local_mouse_clear(void)
{
    policy().clear();
    s_window = nullptr;
    s_host = LocalMouseHost{};
}

bool psx_local_mouse_installed(void) { return policy().installed(); }

bool local_mouse_live(int)
{
    const PadExtLiveGate gate{0,
                              g_headless,
                              psx_netplay_active(),
                              psx_netplay_is_resimulating(),
                              psx_selfcheck_input_locked(),
                              psx_selfcheck_resim_active(),
                              g_psx_render_pass_active,
                              savestate_menu_open,
                              psx_rewind_is_open(),
                              savestate_input_guard_active()};
    return pad_ext_live(&gate) != 0;
}
}
