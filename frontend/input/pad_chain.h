// The pad resolution chain: once per vblank, each local player's pad is
// resolved through a fixed chain and handed to the SIO. A mod's controller
// source may stand in for the local device; the local device is captured
// (the gamepad through its map, the keyboard bindings, every gamepad in the
// development any-device mode); a mod's presentation policy may choose
// between analog and digital; a mod's pad transform may rewrite the
// result; and for player 1 the local mouse policy may drive the right
// stick. Two override paths bypass or follow the chain: the self-check's
// button masher and the pads held by the environment ("PSX_HOLD_PADS").
//
// The usual frame allocates nothing and formats nothing; a mod's invalid
// answers are reported at a limited rate.
//
// Emulation thread only.
#pragma once

#include <cstdint>

#include "frontend/input/mod_input.h"
#include "state/netplay.h"

struct PlayerInput;

extern "C" {

// ---- the chain ---------------------------------------------------------------------------
// What pad_ext_resolve walks. Null is allowed for guard_active,
// source_sample, host_extras, pad_transform and host_pad; the others are
// required.
typedef struct PadExtHooks {
    void* context;  // reserved: the hooks of this build take none
    int (*guard_active)(void);
    int (*capture_local)(int player, PsxNetPad* out, int guard);
    int (*source_sample)(uint32_t player, PSXModControllerState* out, int* released);
    void (*source_release)(int player, PsxNetPad* out);
    void (*source_resolve)(int player, const PSXModControllerState* state, int guard, PsxNetPad* pad);
    void (*mouse_reset)(void);
    void (*mouse_fold)(int valid, int type, uint16_t buttons, uint8_t* right_x, uint8_t* right_y);
    void (*host_extras)(int player, uint32_t* flags, uint32_t* left_trigger, uint32_t* right_trigger);
    int (*pad_transform)(uint32_t player, const PSXModPadFrame* frame, const PSXModPadOutput* in,
                         PSXModPadOutput* out);
    int (*host_pad)(int player, uint16_t* buttons, uint8_t axes[4]);
} PadExtHooks;

// 1 when out was filled with the player's pad for this frame; 0 leaves the
// port as the SIO last had it.
int pad_ext_resolve(const PadExtHooks* hooks, int player, PsxNetPad* out);

// The hooks a frame binds for player 0 or 1: the product's capture, the
// mod hooks, the input guard and the mouse fold (the transform's only while
// one is engaged).
const PadExtHooks* pad_ext_frame_hooks(int player);

// One vblank's sampling of every local player into the SIO.
void sample_pad_into_sio(void);
// The masher's word on pad 1, as the presentation policy would show it.
void apply_input_override_to_sio(uint16_t buttons);
// Pads held by "PSX_HOLD_PADS" ("%x,%x": pad 1's word, then pad 2's);
// after the frame's sampling, so that they win.
void env_pad_hold_apply(void);
// The debug server's button, stick, trigger and pad-type overrides, its
// host-pad layer and its input route, over what the frame sampled (and
// after the self-check noted it, so that an injected press never becomes
// recorded input); one call a frame, which counts a timed press or a route
// step down.
void debug_overrides_apply_to_sio(void);

// The number of local players (1 or 2), from the title's configuration.
extern int32_t g_offline_pad_count;

}  // extern "C"

// ---- capture ------------------------------------------------------------------------------
// Which devices a mode query looks at.
struct PadSources {
    bool own;          // the player's own device
    bool keyboard;     // the player's keyboard bindings
    bool any_gamepad;  // every connected gamepad (the development mode)
};

// The local pad of player 0 or 1 with its presentation: zero (the input
// guard) gives a neutral pad of the type it would have; want_sticks samples
// the sticks (and analog buttons) whatever the mode. 0 for a player
// without a device.
int capture_pad_slot_view(int player, PsxNetPad* out, bool zero, bool want_sticks);
// The same as a session exchanges it: the player's own device and its
// keyboard bindings alone. sio_port below 0 is the player's own port.
int capture_pad_slot_exclusive(int player, PsxNetPad* out, int sio_port);
// The mode (1 analog, 2 digital) a player's presentation policy chooses,
// else default_mode.
int32_t controller_policy_resolve_mode(int player, int port, int32_t default_mode, const PadSources& sources,
                                       const PlayerInput& p, uint16_t buttons, const uint8_t sticks[4]);
