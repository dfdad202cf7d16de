// Host gamepads: each local player bound to an open SDL gamepad, the device
// refresh that binds them (at start, on every hot-plug) and sets up the SIO
// port each player drives, steering-wheel detection (the guest then sees a
// JogCon), and the sampling primitives that turn a gamepad or the keyboard
// into console pad values: an active-low button word and four stick bytes
// (0x80 centre).
//
// A gamepad's state is read once per sample into a HostPadState; the map is
// then evaluated against that copy, so no SDL state is asked for again per
// source.
//
// Emulation thread only.
#pragma once

#include <cstdint>

#include "frontend/input/input_map.h"

// ---- device state -------------------------------------------------------------------
// One reading of a gamepad: bit n of buttons for button n (SDL3 numbering;
// buttons this host lacks stay 0), the six axes (signed 16-bit).
struct HostPadState {
    uint32_t buttons = 0;
    int16_t axes[k_axis_count] = {};
};
// Reads pad once; all released for a null pad.
void host_pad_read(SDL_GameController* pad, HostPadState* out);

// ---- sampling primitives -------------------------------------------------------------
// The active-low word of a map against a reading. A source is active when
// its button is down (skipped when its bit of ignore_buttons is set) or its
// axis lies strictly past the threshold (deadzone when above 0, else
// controller_deadzone). Analog: the sticks' axes press nothing (they feed
// the stick bytes); digital: the left stick's half-axes also clear their
// d-pad aliases.
uint16_t pad_buttons_from_state(const ControllerMap& map, const HostPadState& state, bool analog, int32_t deadzone,
                                uint32_t ignore_buttons);
// The same on a live pad; 0xFFFF without one.
uint16_t controller_pad_buttons(const ControllerMap& map, SDL_GameController* pad, bool analog, int32_t deadzone,
                                uint32_t ignore_buttons);
// The four stick bytes of a map against a reading: a stick whose half-axis
// entries are exactly its own axis halves is converted radially, any other
// stick is driven digitally by its entries' sources (right beats left, down
// beats up).
void pad_sticks_from_state(const ControllerMap& map, const HostPadState& state, int32_t deadzone, uint8_t out[4]);
// Stick bytes of player 0 or 1: the gamepad's for a gamepad player with a
// pad, the held keys of keyboard player port (1-based) for a keyboard
// player, else centred.
void pad_sticks_for(int player, int port, uint8_t out[4]);
// The same from a reading of the player's pad already taken.
void pad_sticks_from_reading(int player, int port, const HostPadState& state, uint8_t out[4]);

extern "C" {
// One stick: the magnitude rescaled so that the dead zone's edge gives the
// anti-dead zone and full deflection 32767, the direction kept.
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y);
// Stick bytes of local player 0 or 1 for a mod; 0 when there is none to
// give. Nothing in this build calls it.
int psx_mod_read_local_pad_sticks(int player, uint8_t out[4]);
}

// ---- devices ------------------------------------------------------------------------
// Re-binds both players' gamepads and sets up their SIO ports: the pad's
// type, connection and whether it answers configuration commands. (Closing
// them is close_controller, in host_input.h.)
void refresh_player_devices();
// Closes one player's gamepad, stopping a running motor first, and clears
// its wheel flag and rumble bytes.
void close_player_pad(PlayerInput& player);
// true when the name holds a steering-wheel token.
bool psx_controller_name_is_wheel(const char* name);
// The mode a player's port presents: the player's, or digital on a multitap
// port without multitap analog.
int32_t player_pad_mode(int player);
// Whether the player's port answers the configuration commands: as a mod's
// presentation policy says, else unless it is a digital pad (a wheel
// always does).
bool player_config_capable(int player);

// ---- development any-device mode ("PSX_DEV_INPUT") -----------------------------------
// Every connected gamepad drives player 1; read once.
bool dev_any_input_enabled();
// The gamepad at SDL device index i: SDL's open handle, or one opened here
// that stays open; null for a joystick that is not a gamepad.
SDL_GameController* dev_gamepad_handle(int i);
// The map of a gamepad's own GUID, else the default map.
const ControllerMap& controller_map_for_pad(SDL_GameController* pad);
// Both sticks of every gamepad, later devices winning; centred sticks leave
// out alone.
void dev_any_controller_sticks(uint8_t out[4]);
// What every gamepad presses through the map of its GUID, ANDed.
uint16_t dev_any_controller_buttons(bool analog);
