// The local mouse policy: a mod turns the host mouse into player 1's right
// stick (mouse look). While the left button is held over the window the
// host captures the mouse in relative mode, reports the capture, its motion
// and an optional hold control to the mod as events, and once per frame
// asks the mod for right-stick bytes.
//
// The policy is cautious: it acts only while input may reach the guest, the
// window is focused, player 1's pad is valid and analog, the real right
// stick is at rest, start is not held and the mod allows it; a stale or
// implausible time, a bad sample or a failed check drops the capture. The
// controls it consumes are hidden from keyboard player 1 until they are seen
// released.
//
// Times are nanoseconds of SDL's tick clock; SDL2 stamps its events in
// milliseconds of the same clock, which the host converts.
//
// Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct SDL_Window SDL_Window;
typedef union SDL_Event SDL_Event;

extern "C" {

// ---- records exchanged with mod code ---------------------------------------------
// Their layouts are part of the mod interface and cannot change.

// Event kinds.
enum {
    PSX_MOD_MOUSE_RESET = 0,     // capture and hold are gone; every other field 0
    PSX_MOD_MOUSE_CAPTURED = 1,  // at the left button's press
    PSX_MOD_MOUSE_MOTION = 2,    // relative dx, dy
    PSX_MOD_MOUSE_HOLD_STARTED = 3,
    PSX_MOD_MOUSE_HOLD_ENDED = 4,  // time 0
};
typedef struct PSXModMouseEvent {
    uint32_t struct_size;  // 32
    uint32_t kind;
    uint64_t time_ns;
    double dx, dy;
} PSXModMouseEvent;
#define PSX_MOD_MOUSE_EVENT_SIZE 32u

// Preset {16, 0, 128, 128}; active 1 puts x, y (each below 256) on the
// right stick, active 0 leaves it alone.
typedef struct PSXModMouseSample {
    uint32_t struct_size;  // 16
    uint32_t active;
    uint32_t x, y;
} PSXModMouseSample;
#define PSX_MOD_MOUSE_SAMPLE_SIZE 16u

// Hold controls.
enum { PSX_MOD_MOUSE_HOLD_NONE = 0, PSX_MOD_MOUSE_HOLD_RIGHT_BUTTON = 1, PSX_MOD_MOUSE_HOLD_LEFT_ALT = 2 };
typedef struct PSXModMousePolicy {
    uint32_t struct_size;  // 32
    uint32_t hold;         // PSX_MOD_MOUSE_HOLD_*
    int (*allowed)(uint32_t pad_buttons);  // nonzero while mouse control is allowed
    void (*event)(const PSXModMouseEvent* event);
    void (*sample)(uint64_t now_ns, PSXModMouseSample* sample);
} PSXModMousePolicy;
#define PSX_MOD_MOUSE_POLICY_SIZE 32u

// ---- mod host interface -------------------------------------------------------------
// 1 when registered; 0, with a line on standard error, for a null or
// invalid record or while one is registered.
int psx_mod_set_local_mouse_policy(const PSXModMousePolicy* policy);

// ---- host side ------------------------------------------------------------------------
// Start of a frame's input work: the window and whether input is live.
void psx_local_mouse_begin(SDL_Window* window, bool live);
// true when mouse control consumed the event.
bool psx_local_mouse_event(const SDL_Event* event);
// Folds the mouse into player 1's pad: the right stick bytes, when a
// capture's sample says so.
void psx_local_mouse_pad(bool valid, bool analog, uint32_t buttons, uint8_t* right_x, uint8_t* right_y);
// Drops capture and transient state; the registration stays.
void psx_local_mouse_reset(void);
// Unregisters, resets everything and forgets the window.
void psx_local_mouse_clear(void);
bool psx_local_mouse_installed(void);
// Whether input may reach the guest now (the argument is not used).
bool local_mouse_live(int unused);

}  // extern "C"

static_assert(sizeof(PSXModMouseEvent) == PSX_MOD_MOUSE_EVENT_SIZE && offsetof(PSXModMouseEvent, time_ns) == 8 &&
              offsetof(PSXModMouseEvent, dy) == 24);
static_assert(sizeof(PSXModMouseSample) == PSX_MOD_MOUSE_SAMPLE_SIZE);
static_assert(sizeof(PSXModMousePolicy) == PSX_MOD_MOUSE_POLICY_SIZE && offsetof(PSXModMousePolicy, allowed) == 8 &&
              offsetof(PSXModMousePolicy, sample) == 24);

namespace psx {

// The controls the policy watches: mouse buttons 1..5 (left, middle,
// right, side 1, side 2), Escape and left Alt.
enum MouseControl : uint32_t {
    k_mouse_none = 0,
    k_mouse_left = 1,
    k_mouse_middle = 2,
    k_mouse_right = 3,
    k_mouse_side1 = 4,
    k_mouse_side2 = 5,
    k_mouse_escape = 6,
    k_mouse_left_alt = 7,
};
// Its code as keyboard bindings name it: 512 + n for mouse button n, the
// scancodes of Escape and left Alt; 0 for none.
int32_t mouse_control_code(MouseControl control);

// The host facts the policy checks.
struct LocalMouseHost {
    uint32_t buttons = 0xFFFF;  // player 1's pad word
    uint8_t live = 0;           // input may reach the guest
    uint8_t focused = 0;
    uint8_t pad_valid = 0;
    uint8_t pad_analog = 0;
    uint8_t right_moved = 0;  // the real right stick is off centre
    uint8_t start_held = 0;
    uint8_t hold_bound = 0;  // the hold control is a key of keyboard player 1
    uint8_t spare = 0;
};
static_assert(sizeof(LocalMouseHost) == 12);

// What the policy asks of the host.
struct LocalMouseHooks {
    void* context;
    bool (*capture)(void* context, bool on);  // relative mode on the window
    void (*suppress)(void* context, MouseControl control);
    void (*notice)(void* context, const char* text);
};

// The policy's state machine, free of SDL: the host feeds it times, facts
// and controls.
class LocalMousePolicy {
public:
    explicit LocalMousePolicy(const LocalMouseHooks& hooks) : hooks_(hooks) {}

    bool installed() const { return copy_.event != nullptr; }
    // false for a null or invalid record or while one is installed; else
    // takes a copy and sends the first reset event.
    bool install(const PSXModMousePolicy* policy);
    void reset() { drop(); }
    void clear();
    void dispatch(uint32_t kind, uint64_t time, double dx, double dy) const;
    MouseControl hold_control() const;
    // The gate: every fact allows control and so does the mod.
    bool allowed() const;
    void update(uint64_t now, const LocalMouseHost& host);
    bool valid_time(uint64_t t, uint64_t now);
    // true when the control was consumed.
    bool control(uint64_t t, uint64_t now, MouseControl control, bool down, bool repeat);
    void sync_left(uint64_t now, bool left_physically_down);
    void motion(uint64_t t, uint64_t now, double dx, double dy);
    void sample(uint64_t now, uint8_t* x, uint8_t* y);

    bool captured() const { return captured_; }
    const LocalMouseHost& host() const { return host_; }

private:
    bool timely(uint64_t t, uint64_t now) const;
    void drop();
    void raise_event_time(uint64_t t);
    void end_hold();

    LocalMouseHooks hooks_;
    PSXModMousePolicy copy_{};
    LocalMouseHost host_{};
    uint64_t last_update_ = 0, last_event_ = 0, epoch_ = 0;
    bool have_update_ = false, have_event_ = false;
    bool captured_ = false;
    bool hold_key_down_ = false, hold_latched_ = false, hold_active_ = false;
    bool left_down_ = false;
    bool release_pending_ = false;
    bool bound_notice_shown_ = false, capture_notice_shown_ = false;
};

// The hooks the host's policy runs with: relative mode on the recorded
// window, suppression for keyboard player 1, the on-screen notice.
LocalMouseHooks local_mouse_host_hooks();

}  // namespace psx
