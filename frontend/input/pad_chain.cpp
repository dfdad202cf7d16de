// The pad resolution chain (see pad_chain.h): the chain's walk, the local
// capture with its presentation, the hooks the frame binds, and the two
// override paths.
#include "frontend/input/pad_chain.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "debug/debug_hooks.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/local_mouse.h"
#include "frontend/input/menu_state.h"
#include "frontend/mod_host.h"
#include "frontend/presentation.h"
#include "runtime/sio/sio.h"

extern "C" {
int32_t g_offline_pad_count = 1;
}

namespace {

constexpr uint8_t k_centre = 0x80;
constexpr uint16_t k_pad_start = 0x0008;
constexpr uint16_t k_pad_up = 0x0010, k_pad_right = 0x0020, k_pad_down = 0x0040, k_pad_left = 0x0080;
constexpr uint16_t k_dpad = k_pad_up | k_pad_right | k_pad_down | k_pad_left;
// An invalid policy answer is reported the first time and every this many
// after, per player.
constexpr uint32_t k_report_every = 600;

uint32_t s_policy_invalid[2];

constexpr PsxNetPad neutral_pad(uint8_t type, uint8_t valid)
{
    return {0xFFFF, {k_centre, k_centre, k_centre, k_centre}, type, valid};
}

void centre(uint8_t axes[4]) { axes[0] = axes[1] = axes[2] = axes[3] = k_centre; }

bool pressed(uint16_t word, uint16_t mask) { return (word & mask) != mask; }

int32_t threshold_of(int32_t deadzone) { return deadzone > 0 ? deadzone : controller_deadzone; }

bool left_stick_past(SDL_GameController* pad, int32_t threshold)
{
    HostPadState s;
    host_pad_read(pad, &s);
    const double x = s.axes[k_axis_left_x], y = s.axes[k_axis_left_y];
    return std::sqrt(x * x + y * y) > threshold;
}

// Asks the player's presentation policy; its answer, 1 or 2, else mode.
int32_t ask_policy(int player, int port, int32_t mode, bool stick, bool dpad, uint16_t buttons,
                   const uint8_t sticks[4])
{
    const ModControllerPolicy& policy = g_mod_controller_policy[player];
    const uint32_t m = mode == 2 ? 2 : 1;
    const PSXModControllerPolicyQuery q{PSX_MOD_CONTROLLER_POLICY_QUERY_SIZE,
                                        uint32_t(port),
                                        uint32_t(player),
                                        m,
                                        m,
                                        stick,
                                        dpad,
                                        buttons,
                                        sticks[0],
                                        sticks[1],
                                        sticks[2],
                                        sticks[3]};
    const int32_t answer = policy.callback(&q, sizeof q);
    if (answer == 1 || answer == 2)
        return answer;
    if (s_policy_invalid[player]++ % k_report_every == 0)
        std::fprintf(stderr, "kestravin: mod controller policy returned invalid mode %u (player %u)\n",
                     uint32_t(answer), uint32_t(port));
    return mode;
}

// ---- local capture ------------------------------------------------------------------------------

struct CaptureRules {
    bool zero;         // a neutral pad of the type it would have
    bool want_sticks;  // sticks and analog buttons whatever the mode
    bool local_extras; // a gamepad player's keyboard bindings press and steer too
    bool any_device;   // every gamepad drives the player
    int port;          // 1-based: the keyboard player and the policy's port
};

int capture(int player, PsxNetPad* out, const CaptureRules& r)
{
    if (!out)
        return 0;
    *out = neutral_pad(SIO_PAD_DIGITAL, 0);
    if (player < 0 || player > 1)
        return 0;
    const PlayerInput& p = g_players[player];
    if (p.kind == k_player_none && !r.any_device)
        return 0;
    const PadSources sources{p.kind != k_player_none, true, r.any_device};
    const int32_t mode = player_pad_mode(player);
    const bool policy = g_mod_controller_policy[player].callback != nullptr;
    const bool gamepad = p.kind == k_player_gamepad && p.pad;
    // The pad is read once; the map and the sticks are worked out from that.
    HostPadState state;
    host_pad_read(gamepad ? p.pad : nullptr, &state);
    uint8_t sticks[4] = {k_centre, k_centre, k_centre, k_centre};
    if (mode == 1 || p.wheel || r.want_sticks || policy)
        pad_sticks_from_reading(player, r.port, state, sticks);
    const uint8_t* keys = present_keyboard_state();
    const uint32_t claimed = player == 0 ? g_p1_claimed_buttons : 0;
    const auto own_buttons = [&](bool analog) -> uint16_t {
        if (gamepad)
            return pad_buttons_from_state(controller_map_for(p), state, analog, p.deadzone, claimed);
        if (p.kind == k_player_keyboard)
            return psx_keybinds_pad_word(keys, r.port);
        return 0xFFFF;
    };

    const int32_t m =
        policy ? controller_policy_resolve_mode(player, r.port, mode, sources, p, own_buttons(true), sticks) : mode;
    const uint8_t type = p.wheel ? SIO_PAD_JOGCON : m == 1 ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL;
    if (r.zero) {
        *out = neutral_pad(type, 1);
        return 1;
    }
    const bool analog = p.wheel || r.want_sticks || m == 1;
    uint16_t buttons = own_buttons(analog);
    if (r.local_extras)
        buttons &= psx_keybinds_pad_word(keys, r.port);
    if (r.any_device)
        buttons &= dev_any_controller_buttons(analog);
    if (r.local_extras && (r.want_sticks || m == 1)) {
        psx_keybinds_sticks(keys, r.port, sticks);
        if (r.any_device)
            dev_any_controller_sticks(sticks);
    }
    if (!analog)
        centre(sticks);
    *out = {buttons, {sticks[0], sticks[1], sticks[2], sticks[3]}, type, 1};
    return 1;
}

// ---- the hooks a frame binds ---------------------------------------------------------------------

int guard_hook(void) { return savestate_input_guard_active() ? 1 : 0; }

int capture_hook(int player, PsxNetPad* out, int guard)
{
    return capture_pad_slot_view(player, out, guard != 0, false);
}

bool dev_for(int player) { return player == 0 && dev_any_input_enabled(); }

// A removed source's one frame: the port set up afresh, nothing pressed.
void source_release_hook(int player, PsxNetPad* out)
{
    const PlayerInput& p = g_players[player];
    const ModControllerPolicy& policy = g_mod_controller_policy[player];
    const int32_t mode = policy.callback ? int32_t(policy.initial_mode) : player_pad_mode(player);
    sio_set_pad_connected(player, p.kind != k_player_none || dev_for(player));
    sio_set_pad_config_capable(player, player_config_capable(player) || mode == 1);
    *out = neutral_pad(mode == 1 ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL, 1);
}

// A source's state as the player's port presents it.
void source_resolve_hook(int player, const PSXModControllerState* state, int guard, PsxNetPad* pad)
{
    const PlayerInput& p = g_players[player];
    pad->axes[0] = uint8_t(state->lx);
    pad->axes[1] = uint8_t(state->ly);
    pad->axes[2] = uint8_t(state->rx);
    pad->axes[3] = uint8_t(state->ry);
    pad->valid = 1;
    int32_t mode = player_pad_mode(player);
    if (g_mod_controller_mode_override[player] >= 0)
        mode = g_mod_controller_mode_override[player];
    const int32_t default_mode = state->analog ? mode : 2;
    const PadSources sources{p.kind != k_player_none, true, dev_for(player)};
    const int32_t m =
        controller_policy_resolve_mode(player, player + 1, default_mode, sources, p, pad->buttons, pad->axes);
    pad->pad_type = state->analog && m == 1 ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL;
    if (pad->pad_type != SIO_PAD_ANALOG)
        centre(pad->axes);
    if (guard) {
        pad->buttons = 0xFFFF;
        centre(pad->axes);
    }
    const ModControllerPolicy& policy = g_mod_controller_policy[player];
    sio_set_pad_connected(player, 1);
    sio_set_pad_config_capable(player, policy.callback ? policy.config_capable != 0 : default_mode != 2);
}

void mouse_fold_hook(int valid, int type, uint16_t buttons, uint8_t* right_x, uint8_t* right_y)
{
    psx_local_mouse_pad(valid != 0, type != 0, buttons, right_x, right_y);
}

// The trigger value v on 0..255: 0 up to 0, 255 at 32767, rounded between.
uint32_t trigger_byte(int16_t v)
{
    if (v <= 0)
        return 0;
    return v == 32767 ? 255 : (uint32_t(v) * 255 + 16383) / 32767;
}

void host_extras_hook(int player, uint32_t* flags, uint32_t* left_trigger, uint32_t* right_trigger)
{
    *flags = *left_trigger = *right_trigger = 0;
    SDL_GameController* pad = g_players[player].kind == k_player_gamepad ? g_players[player].pad : nullptr;
    if (!pad)
        return;
    *flags = PSX_MOD_PAD_FLAG_GAMEPAD;
    if (SDL_GameControllerHasAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT)) {
        *flags |= PSX_MOD_PAD_FLAG_LEFT_TRIGGER;
        *left_trigger = trigger_byte(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    }
    if (SDL_GameControllerHasAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        *flags |= PSX_MOD_PAD_FLAG_RIGHT_TRIGGER;
        *right_trigger = trigger_byte(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    }
}

// The player's real buttons and sticks, for a transform of a digital pad.
int host_pad_hook(int player, uint16_t* buttons, uint8_t axes[4])
{
    PsxNetPad pad;
    if (player < 0 || player > 1 || !capture_pad_slot_view(player, &pad, false, true))
        return 0;
    *buttons = pad.buttons;
    for (int i = 0; i < 4; i++)
        axes[i] = pad.axes[i];
    return 1;
}

// A transform's answer onto the pad.
void apply_transform_output(const PSXModPadOutput& o, PsxNetPad* out)
{
    out->buttons = uint16_t(o.buttons);
    out->pad_type = uint8_t(o.type);
    if (o.type == SIO_PAD_DIGITAL) {
        centre(out->axes);
    } else if (o.type == SIO_PAD_NEGCON) {
        out->axes[0] = uint8_t(o.axis[0]);
        out->axes[1] = uint8_t(o.extra[2]);
        out->axes[2] = uint8_t(o.extra[0]);
        out->axes[3] = uint8_t(o.extra[1]);
    } else {
        for (int i = 0; i < 4; i++)
            out->axes[i] = uint8_t(o.axis[i]);
    }
}

// The frame's hooks; the transform's three only while one is engaged, so
// that a player without one pays a single test.
constexpr PadExtHooks k_frame_hooks = {
    .context = nullptr,
    .guard_active = guard_hook,
    .capture_local = capture_hook,
    .source_sample = mod_controller_source_sample,
    .source_release = source_release_hook,
    .source_resolve = source_resolve_hook,
    .mouse_reset = psx_local_mouse_reset,
    .mouse_fold = mouse_fold_hook,
    .host_extras = nullptr,
    .pad_transform = nullptr,
    .host_pad = nullptr,
};
constexpr PadExtHooks with_transform(PadExtHooks h)
{
    h.host_extras = host_extras_hook;
    h.pad_transform = mod_pad_transform_run;
    h.host_pad = host_pad_hook;
    return h;
}
constexpr PadExtHooks k_frame_hooks_transformed = with_transform(k_frame_hooks);

// Whether the host holds Start on the player's device (the start trace).
int host_start_held(int player, int port)
{
    const PlayerInput& p = g_players[player];
    if (p.kind == k_player_keyboard)
        return pressed(psx_keybinds_pad_word(present_keyboard_state(), port), k_pad_start);
    if (p.kind == k_player_gamepad && p.pad)
        return SDL_GameControllerGetButton(p.pad, SDL_CONTROLLER_BUTTON_START) ? 1 : 0;
    return 0;
}

}  // namespace

// ---- capture ------------------------------------------------------------------------------------

int capture_pad_slot_view(int player, PsxNetPad* out, bool zero, bool want_sticks)
{
    return capture(player, out, {zero, want_sticks, true, dev_for(player), player + 1});
}

int capture_pad_slot_exclusive(int player, PsxNetPad* out, int sio_port)
{
    return capture(player, out, {false, false, false, false, (sio_port < 0 ? player : sio_port) + 1});
}

int32_t controller_policy_resolve_mode(int player, int port, int32_t default_mode, const PadSources& sources,
                                       const PlayerInput& p, uint16_t buttons, const uint8_t sticks[4])
{
    if (player < 0 || player > 1 || !g_mod_controller_policy[player].callback)
        return default_mode;
    SDL_GameController* own = sources.own && p.kind == k_player_gamepad ? p.pad : nullptr;
    bool stick = own && left_stick_past(own, threshold_of(p.deadzone));
    bool dpad = own && pressed(controller_pad_buttons(controller_map_for(p), own, true, p.deadzone, 0), k_dpad);
    for (int i = 0; sources.any_gamepad && i < SDL_NumJoysticks() && !(stick && dpad); i++) {
        SDL_GameController* pad = dev_gamepad_handle(i);
        if (!pad)
            continue;
        stick = stick || left_stick_past(pad, controller_deadzone);
        dpad = dpad ||
               pressed(controller_pad_buttons(controller_map_for_pad(pad), pad, true, controller_deadzone, 0), k_dpad);
    }
    if (!dpad && sources.keyboard)
        dpad = psx_keybinds_dpad_active(present_keyboard_state(), port) != 0;
    return ask_policy(player, port, default_mode, stick, dpad, buttons, sticks);
}

// ---- the chain ------------------------------------------------------------------------------------

extern "C" {

int pad_ext_resolve(const PadExtHooks* h, int player, PsxNetPad* out)
{
    if (!h || !out)
        return 0;
    *out = neutral_pad(SIO_PAD_DIGITAL, 0);
    const int guard = h->guard_active ? h->guard_active() : 0;
    int result = 0, released = 0;
    PSXModControllerState state;
    const bool source = h->source_sample && h->source_sample(uint32_t(player), &state, &released);
    if (source && released) {
        h->source_release(player, out);
        result = 1;
    } else if (source) {
        // The local device still presses buttons under a source.
        PsxNetPad local;
        const bool captured = h->capture_local(player, &local, guard);
        out->buttons = uint16_t(state.buttons & (captured ? local.buttons : 0xFFFF));
        h->source_resolve(player, &state, guard, out);
        result = 1;
    } else {
        result = h->capture_local(player, out, guard);
    }

    if (result && !released && h->pad_transform) {
        PSXModPadFrame frame{PSX_MOD_PAD_FRAME_SIZE, uint32_t(player), out->buttons, out->axes[0], out->axes[1],
                             out->axes[2], out->axes[3], out->pad_type, 0, 0, 0};
        const PSXModPadOutput in{PSX_MOD_PAD_OUTPUT_SIZE, out->buttons, out->pad_type,
                                 {out->axes[0], out->axes[1], out->axes[2], out->axes[3]}, {0, 0, 0}};
        uint16_t host_buttons;
        uint8_t host_axes[4];
        // A transform of a digital pad still sees the real sticks.
        if (!source && !guard && out->pad_type == SIO_PAD_DIGITAL && h->host_pad &&
            h->host_pad(player, &host_buttons, host_axes)) {
            frame.buttons = host_buttons;
            frame.lx = host_axes[0];
            frame.ly = host_axes[1];
            frame.rx = host_axes[2];
            frame.ry = host_axes[3];
        }
        if (h->host_extras)
            h->host_extras(player, &frame.flags, &frame.left_trigger, &frame.right_trigger);
        if (guard)
            frame.left_trigger = frame.right_trigger = 0;
        PSXModPadOutput o;
        if (h->pad_transform(uint32_t(player), &frame, &in, &o)) {
            if (guard)
                o = {o.struct_size, 0xFFFF, o.type, {k_centre, k_centre, k_centre, k_centre}, {0, 0, 0}};
            apply_transform_output(o, out);
        }
    }

    if (player == 0) {
        // A pad the mouse cannot fold into leaves it nothing stale to act on.
        if (!result || released || guard || out->pad_type == SIO_PAD_NEGCON)
            h->mouse_reset();
        else
            h->mouse_fold(out->valid, out->pad_type, out->buttons, &out->axes[2], &out->axes[3]);
    }
    return result;
}

const PadExtHooks* pad_ext_frame_hooks(int player)
{
    return mod_pad_transform_engaged(uint32_t(player)) ? &k_frame_hooks_transformed : &k_frame_hooks;
}

void sample_pad_into_sio(void)
{
    uint16_t mash = 0xFFFF;
    if (psx_selfcheck_mash_override(&mash)) {
        psx_local_mouse_reset();
        apply_input_override_to_sio(mash);
        return;
    }
    const int ports = g_offline_pad_count < 1 ? 1 : g_offline_pad_count > 2 ? 2 : g_offline_pad_count;
    const bool consumer = psx_start_consumer_enabled() != 0;
    const uint32_t frame = consumer ? psx_start_consumer_offline_frame() : 0;
    for (int port = 0; port < ports; port++) {
        PsxNetPad pad;
        if (!pad_ext_resolve(pad_ext_frame_hooks(port), port, &pad))
            continue;
        psx_pad_apply_to_sio(port, &pad);
        psx_selfcheck_note_pad(port, pad.buttons, pad.axes[0], pad.axes[1], pad.axes[2], pad.axes[3], pad.pad_type);
        if (consumer)
            psx_start_consumer_note(port, frame, pad.buttons);
        if (port == 0 && psx_start_bisect_enabled()) {
            const int start = pressed(pad.buttons, k_pad_start);
            psx_start_bisect_log("offline", frame, host_start_held(0, 1), start, start,
                                 pressed(uint16_t(sio_get_pad_buttons_slot(0)), k_pad_start), 1, 0, 0);
        }
    }
}

void apply_input_override_to_sio(uint16_t buttons)
{
    sio_set_pad_state_slot(0, buttons);
    const PlayerInput& p = g_players[0];
    int32_t mode = p.kind == k_player_none && dev_any_input_enabled() ? 1 : p.mode;
    uint8_t sticks[4] = {k_centre, k_centre, k_centre, k_centre};
    if (g_mod_controller_policy[0].callback)
        mode = ask_policy(0, 1, mode, false, pressed(buttons, k_dpad), buttons, sticks);
    // The masher's d-pad pushes an analog pad's left stick all the way.
    if (mode == 1) {
        sticks[0] = pressed(buttons, k_pad_right) ? 0xFF : pressed(buttons, k_pad_left) ? 0x00 : k_centre;
        sticks[1] = pressed(buttons, k_pad_down) ? 0xFF : pressed(buttons, k_pad_up) ? 0x00 : k_centre;
    }
    sio_set_pad_sticks(0, sticks[0], sticks[1], k_centre, k_centre);
    const uint8_t type = p.wheel ? SIO_PAD_JOGCON : mode == 1 ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL;
    sio_request_pad_type(0, type);
    psx_selfcheck_note_pad(0, buttons, sticks[0], sticks[1], k_centre, k_centre, type);
}

void env_pad_hold_apply(void)
{
    static unsigned s_words[2] = {0xFFFF, 0xFFFF};
    static const int s_count = [] {
        const char* v = std::getenv("PSX_HOLD_PADS");
        if (!v)
            return 0;
        const int n = std::sscanf(v, "%x,%x", &s_words[0], &s_words[1]);
        const int count = n < 0 ? 0 : n;
        if (count >= 1)
            std::printf("kestravin: PSX_HOLD_PADS %d port(s)\n", count);
        return count;
    }();
    if (s_count >= 1)
        sio_set_pad_state_slot(0, uint16_t(s_words[0]));
    if (s_count >= 2) {
        sio_set_pad_connected(1, 1);
        sio_set_pad_state_slot(1, uint16_t(s_words[1]));
    }
}

// A port the frame's sampling did not write (no local player on it) still
// holds what an override wrote once the override ends; what it held before
// is put back then, so that a released press is released and the sticks
// come back. A port that was written since holds its own input again.
struct DebugPortOverride {
    bool applied = false;
    uint16_t under = 0xFFFF, word = 0xFFFF;
    bool sticks_applied = false;
    uint8_t sticks_under[4] = {k_centre, k_centre, k_centre, k_centre};
    uint8_t sticks[4] = {k_centre, k_centre, k_centre, k_centre};
    bool type_applied = false;
    int type_under = 0, type = 0;
};

// buttons (-1 none) replaces the port's word; layer's presses (active low)
// are added to it, or to the word the port holds from its own input.
static void debug_override_port(int port, int buttons, uint16_t layer, DebugPortOverride& o)
{
    const uint16_t now = uint16_t(sio_get_pad_buttons_slot(port));
    const bool ours = o.applied && now == o.word;
    if (buttons < 0 && layer == 0xFFFF) {
        if (ours)
            sio_set_pad_state_slot(port, o.under);
        o.applied = false;
        return;
    }
    if (!ours)
        o.under = now;
    o.applied = true;
    o.word = uint16_t((buttons >= 0 ? uint16_t(buttons) : o.under) & layer);
    sio_set_pad_state_slot(port, o.word);
}

// sticks null: no stick override this frame.
static void debug_override_sticks(int port, const uint8_t* sticks, DebugPortOverride& o)
{
    uint8_t now[4];
    sio_get_pad_sticks(port, now);
    const bool ours = o.sticks_applied && std::memcmp(now, o.sticks, 4) == 0;
    if (!sticks) {
        if (ours)
            sio_set_pad_sticks(port, o.sticks_under[0], o.sticks_under[1], o.sticks_under[2], o.sticks_under[3]);
        o.sticks_applied = false;
        return;
    }
    if (!ours)
        std::memcpy(o.sticks_under, now, 4);
    o.sticks_applied = true;
    std::memcpy(o.sticks, sticks, 4);
    sio_set_pad_sticks(port, sticks[0], sticks[1], sticks[2], sticks[3]);
}

// type -1: no pad-type override this frame. The pad takes a requested type
// only at its next idle byte, so until then it still shows the type under.
static void debug_override_type(int port, int type, DebugPortOverride& o)
{
    const int now = sio_get_pad_analog(port);
    const bool ours = o.type_applied && (now == o.type || now == o.type_under);
    if (type < 0) {
        // Requesting the type it shows also drops a request not yet taken.
        if (ours)
            sio_request_pad_type(port, o.type_under);
        o.type_applied = false;
        return;
    }
    if (!ours)
        o.type_under = now;
    o.type_applied = true;
    o.type = type;
    sio_request_pad_type(port, type);
}

// The pad's L2 and R2 as triggers held that far (0..255) press them: past
// the player's axis threshold, as a host trigger does under the default map.
static uint16_t debug_trigger_buttons(int lt, int rt)
{
    constexpr uint16_t k_pad_l2 = 0x0100, k_pad_r2 = 0x0200;
    const int32_t t = threshold_of(g_players[0].deadzone);
    const auto held = [t](int v) { return int32_t(v) * 32767 / 255 > t; };
    return uint16_t(0xFFFF & ~(held(lt) ? k_pad_l2 : 0) & ~(held(rt) ? k_pad_r2 : 0));
}

void debug_overrides_apply_to_sio(void)
{
    static DebugPortOverride s_ports[2];
    // Port 1: the button word (a timed press or a route step counts down
    // here), then the host-pad layer and the triggers pressing over it; the
    // stick override wins over the layer's sticks, and the trigger override
    // over its triggers.
    const int buttons = debug_server_get_input_override();
    uint16_t layer = 0xFFFF, host_buttons = 0xFFFF;
    uint32_t host_axes = 0;
    uint8_t host_lt = 0, host_rt = 0;
    const bool host = debug_server_get_host_pad(&host_buttons, &host_axes, &host_lt, &host_rt) != 0;
    int lt = host_lt, rt = host_rt;
    const bool trigger = debug_server_get_trigger_override(&lt, &rt) != 0;
    if (host)
        layer &= host_buttons;
    if (host || trigger)
        layer &= debug_trigger_buttons(lt, rt);
    debug_override_port(0, buttons, layer, s_ports[0]);
    int axes[4];
    uint8_t sticks[4];
    const bool axis = debug_server_get_axis_override(axes) != 0;
    for (int i = 0; i < 4; i++)
        sticks[i] = axis ? uint8_t(axes[i]) : uint8_t(host_axes >> (8 * i));
    debug_override_sticks(0, axis || host ? sticks : nullptr, s_ports[0]);
    debug_override_type(0, debug_server_get_pad_type_override(), s_ports[0]);
    debug_override_port(1, debug_server_get_input_override_port2(), 0xFFFF, s_ports[1]);
}
}
