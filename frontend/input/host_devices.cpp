// Host gamepads and pad sampling (see host_devices.h).
//
// SDL2 stands in for SDL3 here: its joystick list is walked by device index
// (fetched afresh for every access, so a list that shrinks during a walk
// only shortens it), and its instance ids start at 0, so 0 is a device like
// any other and -1 alone means "none".
#include "frontend/input/host_devices.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL.h>

#include "frontend/input/host_input.h"
#include "frontend/input/input_files.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/mod_input.h"
#include "frontend/mod_host.h"
#include "frontend/presentation.h"
#include "runtime/sio/sio.h"
#include "state/netplay.h"

// Ties the project's own counts to SDL's enums, because host_pad_read casts plain loop numbers to
// SDL buttons and axes. An SDL whose enums have another length stops the build here instead of
// misreading pads.
static_assert(k_host_button_count == SDL_CONTROLLER_BUTTON_MAX, "the host's gamepad buttons");
static_assert(k_axis_count == uint32_t(SDL_CONTROLLER_AXIS_MAX), "the host's gamepad axes");

namespace {

// The console's rest position for a stick byte. to_byte gives the same value for zero: (0 + 32768)
// / 256 = 128.
constexpr uint8_t k_centre = 0x80;

// Lowercase substrings of a gamepad's name that make it a steering wheel.
constexpr const char* k_wheel_tokens[] = {
    "wheel", "g29",  "g920", "g923",      "g27",          "g25",     "driving force", "t150",
    "t300",  "t500", "t248", "tx racing", "thrustmaster", "fanatec", "moza",
};

// A player's own dead zone counts only when above 0; with 0 or less the global controller_deadzone
// applies. Both the button and the stick paths go through here, so they agree on the threshold.
int32_t threshold_of(int32_t deadzone) { return deadzone > 0 ? deadzone : controller_deadzone; }

bool source_active(const ControllerSource& s, const HostPadState& state, int32_t threshold)
{
    // The index is tested before the shift, so a map entry with an out-of-range button reads as
    // released rather than shifting too far.
    if (s.kind == k_source_button)
        return s.index < k_gamepad_button_count && ((state.buttons >> s.index) & 1u);
    // Guards the array access below; an axis number the reading does not hold is inactive.
    if (s.index >= k_axis_count)
        return false;
    // Widened to 32 bits so the comparison with -threshold is plain signed arithmetic. With a
    // threshold of 8000, 8000 is still inactive and 8001 active; a kind that is neither axis half
    // gives false.
    const int32_t v = state.axes[s.index];
    return s.kind == k_source_axis_positive ? v > threshold : s.kind == k_source_axis_negative && v < -threshold;
}

bool entry_active(const PsxButtonMap& e, const HostPadState& state, int32_t threshold)
{
    // The sources of one entry are alternatives: one active source is enough, and an entry with no
    // sources is never active.
    for (const ControllerSource& s : e.sources)
        if (source_active(s, state, threshold))
            return true;
    return false;
}

// A stick reads raw when its four entries are exactly its own axis halves.
bool stick_is_raw(const ControllerMap& map, int up, uint32_t axis_x)
{
    // Relies on each stick's Y axis following its X axis directly, and on the map holding up,
    // down, left, right in that order. Up and left are the negative halves.
    const uint32_t axis_y = axis_x + 1;
    const ControllerSource own[4] = {{k_source_axis_negative, axis_y},
                                     {k_source_axis_positive, axis_y},
                                     {k_source_axis_negative, axis_x},
                                     {k_source_axis_positive, axis_x}};
    for (int i = 0; i < 4; i++) {
        // A second source on one direction, or a swapped or inverted axis, makes the whole stick
        // fall back to digital handling in stick_from_map, since a radial conversion could not
        // honour it.
        const std::vector<ControllerSource>& s = map[up + i].sources;
        if (s.size() != 1 || !(s[0] == own[i]))
            return false;
    }
    return true;
}

// One stick's two bytes from its entries (up, down, left, right at up..up+3).
void stick_from_map(const ControllerMap& map, const HostPadState& state, int up, uint32_t axis_x, int32_t deadzone,
                    uint8_t* x, uint8_t* y)
{
    // The proportional path. It reads the two axes directly, which is only right because
    // stick_is_raw has shown that the map asks for nothing else.
    if (stick_is_raw(map, up, axis_x)) {
        psx_stick_to_dualshock(state.axes[axis_x], state.axes[axis_x + 1], threshold_of(deadzone),
                               controller_anti_deadzone, x, y);
        return;
    }
    // The digital path knows three values per axis: 0, centre and 255. The later test overwrites
    // the earlier one, so with left and right both held x ends at 255, and with up and down both
    // held y ends at 255.
    const int32_t t = threshold_of(deadzone);
    *x = *y = k_centre;
    if (entry_active(map[up + 2], state, t))
        *x = 0;
    if (entry_active(map[up + 3], state, t))
        *x = 255;
    if (entry_active(map[up], state, t))
        *y = 0;
    if (entry_active(map[up + 1], state, t))
        *y = 255;
}

// 33 bytes hold the 32 hex digits of an SDL GUID and the terminator.
void guid_text(SDL_JoystickGUID guid, char out[33]) { SDL_JoystickGetGUIDString(guid, out, 33); }

void pad_guid_text(SDL_GameController* pad, char out[33])
{
    // Terminated first, so a null pad or one without a joystick yields an empty text, which
    // pad_still_bound treats as "cannot tell" rather than as a mismatch.
    out[0] = 0;
    if (SDL_Joystick* j = pad ? SDL_GameControllerGetJoystick(pad) : nullptr)
        guid_text(SDL_JoystickGetGUID(j), out);
}

void stop_rumble(PlayerInput& p)
{
    // A motor the guest left running would keep running after the close.
    if (p.pad && (p.last_small || p.last_large))
        SDL_GameControllerRumble(p.pad, 0, 0, 0);
}

// Resets what was learnt from, or sent to, one particular device, so the next one starts without
// an inherited wheel flag or motor state.
void clear_device_bytes(PlayerInput& p)
{
    p.wheel = 0;
    p.last_small = p.last_large = 0;
    p.rumble_sent = p.rumble_failure_reported = 0;
}

void close_pad(PlayerInput& p)
{
    // Has to come before the close, as the rumble call needs the open handle.
    stop_rumble(p);
    if (p.pad)
        SDL_GameControllerClose(p.pad);
    p.pad = nullptr;
    // -1 and not 0, because 0 is a valid instance id and gamepad_removed in the event loop
    // compares removed ids against this field.
    p.instance_id = -1;
}

// Whether the open pad still belongs to the player.
bool pad_still_bound(const PlayerInput& p)
{
    // A pad that was unplugged, or whose player has been switched to another kind of input, is
    // given up whatever its GUID.
    if (!SDL_GameControllerGetAttached(p.pad) || p.kind != k_player_gamepad)
        return false;
    char guid[33];
    pad_guid_text(p.pad, guid);
    // Only two known and different GUIDs break the binding; an empty text on either side keeps the
    // pad.
    return !p.guid[0] || !guid[0] || std::strcmp(guid, p.guid) == 0;
}

// The device index to open for self: its preferred instance when that is
// still there (and still its GUID), else the first of its GUID, else the
// first gamepad at all; devices the other player holds or prefers are left
// to it. -1 when there is none.
int choose_device(const PlayerInput& self, const PlayerInput& other)
{
    // Two fallbacks gathered in one walk, each keeping its earliest hit. With pads A and B listed
    // in that order and self asking for B's GUID, first is 0 and by_guid 1, so index 1 is
    // returned.
    int by_guid = -1, first = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i))
            continue;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        // The list may have shrunk since the loop test; a negative id means the index no longer
        // names a device.
        if (id < 0)
            continue;
        if (other.pad && other.instance_id == id)
            continue;
        // A device the other gamepad player prefers is left to it even while unopened. When both
        // prefer the same id the exception lets self take it, so the player served first gets it.
        if (other.kind == k_player_gamepad && other.preferred_instance_id == id && id != self.preferred_instance_id)
            continue;
        char guid[33];
        guid_text(SDL_JoystickGetDeviceGUID(i), guid);
        const bool same_guid = self.guid[0] && std::strcmp(guid, self.guid) == 0;
        // The preferred instance ends the walk at once. If its GUID differs from the one asked for
        // it is no longer special, and can still be picked as first.
        if (id == self.preferred_instance_id && (!self.guid[0] || same_guid))
            return i;
        if (by_guid < 0 && same_guid)
            by_guid = i;
        if (first < 0)
            first = i;
    }
    return by_guid >= 0 ? by_guid : first;
}

void open_device(PlayerInput& p, int slot, int index)
{
    // On failure the player is left without a pad and its preference and GUID untouched, so a
    // later refresh can try again.
    p.pad = SDL_GameControllerOpen(index);
    if (!p.pad)
        return;
    SDL_Joystick* j = SDL_GameControllerGetJoystick(p.pad);
    p.instance_id = j ? SDL_JoystickInstanceID(j) : -1;
    // The opened device becomes the preference, and its GUID replaces the stored one below. After
    // a fallback to another pad, pad_still_bound therefore compares against the pad really in use
    // and does not drop it at the next refresh.
    p.preferred_instance_id = p.instance_id;
    char guid[33];
    pad_guid_text(p.pad, guid);
    std::snprintf(p.guid, sizeof p.guid, "%s", guid);
    const char* name = SDL_GameControllerName(p.pad);
    // The name may be null here; the wheel test and the message below both allow for that.
    p.wheel = psx_controller_name_is_wheel(name) ? 1 : 0;
    p.rumble_sent = p.rumble_failure_reported = 0;
    std::printf("kestravin runtime: opened controller for slot %d (instance %d): %s\n", slot, p.instance_id,
                name && *name ? name : "(unnamed)");
    if (p.wheel)
        std::printf("kestravin runtime: steering wheel detected for slot %d; using JogCon SIO input\n", slot);
}

// The SIO port of player i as its device presents it, unless a mod's
// presentation policy chooses the mode and the flag, or its pad transform
// the type.
void configure_port(int i)
{
    const PlayerInput& p = g_players[i];
    const ModControllerPolicy& policy = g_mod_controller_policy[i];
    // A mod policy with a callback replaces the player's mode entirely, including the multitap
    // rule in player_pad_mode.
    const int32_t mode = policy.callback ? int32_t(policy.initial_mode) : player_pad_mode(i);
    const int initial = mod_pad_transform_initial_type(uint32_t(i));
    // First match wins: the mod transform's type, then the wheel, then mode 1 as analog, and any
    // other mode as digital. A wheel in mode 2 is thus still a JogCon.
    const int type = initial >= 0 ? initial : p.wheel ? SIO_PAD_JOGCON : mode == 1 ? SIO_PAD_ANALOG : SIO_PAD_DIGITAL;
    // Analog and JogCon types are made capable even when player_config_capable says no. Mode 0
    // shows a digital pad that is capable, mode 2 one that is not.
    const bool capable = player_config_capable(i) || type == SIO_PAD_ANALOG || type == SIO_PAD_JOGCON;
    sio_set_pad_connected(i, p.kind != k_player_none);
    sio_set_pad_config_capable(i, capable);
    sio_set_pad_type(i, type, k_centre, k_centre, k_centre, k_centre);
}

}  // namespace

// ---- sampling primitives ---------------------------------------------------------------------

void host_pad_read(SDL_GameController* pad, HostPadState* out)
{
    *out = HostPadState{};
    // The reading has already been reset, so a null pad leaves every button up and every axis at
    // 0.
    if (!pad)
        return;
    for (uint32_t b = 0; b < k_host_button_count; b++)
        if (SDL_GameControllerGetButton(pad, SDL_GameControllerButton(b)))
            out->buttons |= 1u << b;
    for (uint32_t a = 0; a < k_axis_count; a++)
        out->axes[a] = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(a));
}

uint16_t pad_buttons_from_state(const ControllerMap& map, const HostPadState& state, bool analog, int32_t deadzone,
                                uint32_t ignore_buttons)
{
    const int32_t t = threshold_of(deadzone);
    // Starts with all bits set, meaning nothing pressed; each pressed entry clears its mask.
    // Clearing 0x4000 from 0xFFFF gives 0xBFFF.
    uint16_t word = 0xFFFF;
    for (const PsxButtonMap& e : map) {
        bool pressed = false;
        for (const ControllerSource& s : e.sources) {
            // Only the claimed source is skipped, so another source of the same entry can still
            // press it. The limit of 31 keeps the shift within the 32-bit mask.
            if (s.kind == k_source_button && s.index <= 31 && ((ignore_buttons >> s.index) & 1u))
                continue;
            // Covers the four stick axes only; axes after k_axis_right_y still act as buttons in
            // analog mode.
            if (analog && s.kind != k_source_button && s.index <= k_axis_right_y)
                continue;
            if (source_active(s, state, t)) {
                pressed = true;
                break;
            }
        }
        // The alias is added only in digital mode; in analog mode the entry clears its own mask
        // alone.
        if (pressed)
            word &= uint16_t(~(e.mask | (analog ? 0 : e.digital_alias)));
    }
    return word;
}

uint16_t controller_pad_buttons(const ControllerMap& map, SDL_GameController* pad, bool analog, int32_t deadzone,
                                uint32_t ignore_buttons)
{
    if (!pad)
        return 0xFFFF;
    HostPadState state;
    host_pad_read(pad, &state);
    return pad_buttons_from_state(map, state, analog, deadzone, ignore_buttons);
}

void pad_sticks_from_state(const ControllerMap& map, const HostPadState& state, int32_t deadzone, uint8_t out[4])
{
    stick_from_map(map, state, k_map_ls_up, k_axis_left_x, deadzone, &out[0], &out[1]);
    stick_from_map(map, state, k_map_rs_up, k_axis_right_x, deadzone, &out[2], &out[3]);
}

void pad_sticks_for(int player, int port, uint8_t out[4])
{
    // The pad is null for a player without one, which reads as released; the function below then
    // decides by kind whether the reading is used at all.
    HostPadState state;
    host_pad_read(g_players[player].pad, &state);
    pad_sticks_from_reading(player, port, state, out);
}

void pad_sticks_from_reading(int player, int port, const HostPadState& state, uint8_t out[4])
{
    // Centred first, so a gamepad player whose pad is gone, or a player with no device, gets
    // resting sticks. player indexes g_players unchecked and must be 0 or 1.
    out[0] = out[1] = out[2] = out[3] = k_centre;
    const PlayerInput& p = g_players[player];
    if (p.kind == k_player_gamepad && p.pad)
        pad_sticks_from_state(controller_map_for(p), state, p.deadzone, out);
    else if (p.kind == k_player_keyboard)
        psx_keybinds_sticks(present_keyboard_state(), port, out);
}

extern "C" void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                                       uint8_t* out_y)
{
    // Clamped to the axis range so that the rescaling below cannot run backwards.
    const int32_t anti = anti_deadzone < 0 ? 0 : anti_deadzone > 32767 ? 32767 : anti_deadzone;
    *out_x = *out_y = k_centre;
    // Leaves before the division by 32767 - dz, which would otherwise be by zero or a negative
    // number.
    if (deadzone >= 32767)
        return;
    const double dz = deadzone < 0 ? 0.0 : double(deadzone);
    // The length of the whole vector is tested, not each axis, so the dead zone is a circle and a
    // slight tilt on one axis survives when the other is well deflected.
    const double m = std::sqrt(double(x) * x + double(y) * y);
    if (m <= dz || (x == 0 && y == 0))
        return;
    // The fraction of the way from the dead zone's edge to full deflection. With a dead zone of
    // 8192, no anti-dead zone and x = 20480, y = 0, t is about 0.5, the rescaled x 16384 and the
    // byte (16384 + 32768) / 256 = 192.
    double t = ((m < 32767.0 ? m : 32767.0) - dz) / (32767.0 - dz);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    // One factor for both axes keeps the direction. A corner reading of 32767, 32767 has length
    // 46340, so each axis shrinks to about 23170 and gives 218, not 255.
    const double scale = ((32767.0 - anti) * t + anti) / m;
    const auto to_byte = [](double v) {
        long r = std::lround(v);
        r = r < -32768 ? -32768 : r > 32767 ? 32767 : r;
        return uint8_t((r + 32768) / 256);
    };
    *out_x = to_byte(x * scale);
    *out_y = to_byte(y * scale);
}

extern "C" int psx_mod_read_local_pad_sticks(int player, uint8_t out[4])
{
    if (!out)
        return 0;
    // Written before the checks, so a refused call still leaves centred sticks in out.
    out[0] = out[1] = out[2] = out[3] = k_centre;
    // Netplay and its resimulation come first, so local stick values are not handed to a mod
    // during either. The range test must precede the g_players access below.
    if (psx_netplay_active() || psx_netplay_is_resimulating() || player < 0 || player >= 2)
        return 0;
    const PlayerInput& p = g_players[player];
    if (p.kind == k_player_keyboard || (p.kind == k_player_gamepad && p.pad)) {
        pad_sticks_for(player, player + 1, out);
        return 1;
    }
    if (!dev_any_input_enabled())
        return 0;
    const auto own_device = [](const PlayerInput& q) {
        return q.kind == k_player_keyboard || (q.kind == k_player_gamepad && q.pad);
    };
    // In development mode the shared devices go to the first player with none of its own. With a
    // keyboard on player 0 and nothing on player 1 that is player 1; with nothing on either it is
    // player 0, and player 1 gets 0.
    const int first_without = !own_device(g_players[0]) ? 0 : !own_device(g_players[1]) ? 1 : -1;
    if (first_without != player)
        return 0;
    // The keys are laid down first and the pads follow; since centred pad sticks leave out alone,
    // a held key shows through until a pad stick is moved.
    psx_keybinds_sticks(present_keyboard_state(), 1, out);
    dev_any_controller_sticks(out);
    return 1;
}

// ---- devices -----------------------------------------------------------------------------------

bool psx_controller_name_is_wheel(const char* name)
{
    if (!name || !*name)
        return false;
    // Only the name is lowercased, so the tokens in k_wheel_tokens must be written in lowercase to
    // match.
    const std::string lower = input_lower(name);
    for (const char* token : k_wheel_tokens)
        if (lower.find(token) != std::string::npos)
            return true;
    return false;
}

int32_t player_pad_mode(int player)
{
    // The multitap rule overrides the player's own mode, and 2 also makes player_config_capable
    // answer no unless the device is a wheel.
    if (player == sio_get_multitap_port() && sio_get_multitap() && !sio_get_multitap_analog())
        return 2;
    return g_players[player].mode;
}

bool player_config_capable(int player)
{
    const ModControllerPolicy& policy = g_mod_controller_policy[player];
    if (policy.callback)
        return policy.config_capable != 0;
    return player_pad_mode(player) != 2 || g_players[player].wheel;
}

void refresh_player_devices()
{
    psx_local_mouse_reset();
    const bool netplay = psx_netplay_active() != 0;
    for (int i = 0; i < 2; i++) {
        PlayerInput& p = g_players[i];
        const PlayerInput& other = g_players[1 - i];
        // A pad that is still right keeps its handle, so refreshing again on an unrelated hot-plug
        // does not close and reopen it.
        if (p.pad && !pad_still_bound(p))
            close_player_pad(p);
        if (!p.pad) {
            if (p.kind != k_player_gamepad) {
                // A keyboard player or an empty slot must not keep a wheel flag, as configure_port
                // would present it as a JogCon.
                clear_device_bytes(p);
            } else {
                const int index = choose_device(p, other);
                if (index >= 0)
                    open_device(p, i + 1, index);
            }
        }
        // Runs after the device is settled because it reads the wheel flag. During netplay the
        // pads are re-bound but the ports stay as they are.
        if (!netplay)
            configure_port(i);
    }
}

void close_player_pad(PlayerInput& p)
{
    // The order matters: closing reads last_small and last_large to decide whether a motor must be
    // stopped, and the next call zeroes them.
    close_pad(p);
    clear_device_bytes(p);
}

extern "C" void close_controller(void)
{
    // The preferred ids and GUIDs are kept, so a following refresh_player_devices looks for the
    // same devices again.
    for (PlayerInput& p : g_players)
        close_player_pad(p);
}

// ---- development any-device mode ---------------------------------------------------------------

bool dev_any_input_enabled()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_DEV_INPUT");
        if (!v)
            return false;
        // Trimmed and lowercased, so " On " counts; other texts, such as "2" or an empty one, mean
        // off.
        const std::string s = input_lower(input_trim(v));
        return s == "1" || s == "on" || s == "yes" || s == "true";
    }();
    return on;
}

SDL_GameController* dev_gamepad_handle(int i)
{
    // Asks for an already open handle first. SDL counts each open of the same gamepad, so opening
    // on every call would raise that count frame after frame.
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    // Handles opened here stay open for the next frames.
    SDL_GameController* pad = id >= 0 ? SDL_GameControllerFromInstanceID(id) : nullptr;
    if (!pad && SDL_IsGameController(i))
        pad = SDL_GameControllerOpen(i);
    return pad;
}

const ControllerMap& controller_map_for_pad(SDL_GameController* pad)
{
    // A temporary player carrying only the kind and the GUID, so the lookup is the one a bound
    // gamepad player uses.
    PlayerInput device;
    device.kind = k_player_gamepad;
    pad_guid_text(pad, device.guid);
    return controller_map_for(device);
}

void dev_any_controller_sticks(uint8_t out[4])
{
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        SDL_GameController* pad = dev_gamepad_handle(i);
        if (!pad)
            continue;
        for (int stick = 0; stick < 2; stick++) {
            // SDL numbers the axes left X, left Y, right X, right Y, so stick 0 reads axes 0 and 1
            // and stick 1 reads 2 and 3. The pad's map is not consulted here.
            const SDL_GameControllerAxis ax = SDL_GameControllerAxis(2 * stick);
            uint8_t x, y;
            psx_stick_to_dualshock(SDL_GameControllerGetAxis(pad, ax),
                                   SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(ax + 1)), controller_deadzone,
                                   controller_anti_deadzone, &x, &y);
            // Both bytes are taken together, so a stick never mixes the X of one pad with the Y of
            // another.
            if (x != k_centre || y != k_centre) {
                out[2 * stick] = x;
                out[2 * stick + 1] = y;
            }
        }
    }
}

uint16_t dev_any_controller_buttons(bool analog)
{
    // In active-low words AND merges presses: 0xBFFF and 0xFFFE give 0xBFFE, with both buttons
    // down. Without pads the word stays 0xFFFF.
    uint16_t word = 0xFFFF;
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_GameController* pad = dev_gamepad_handle(i))
            word &= controller_pad_buttons(controller_map_for_pad(pad), pad, analog, controller_deadzone, 0);
    return word;
}
