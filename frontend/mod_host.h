// The frontend half of the mod host interface: what mod plugins may ask of
// the host's per-frame work and of host input.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef void (*ModFrameHook)(void);
// Adds a function the per-frame work calls once per vblank, in registration
// order, after the audio update.
void mod_register_frame_hook(ModFrameHook hook);
// Runs every registered hook (the per-frame work's step).
void mod_run_frame_hooks(void);

// ---- controller presentation ----------------------------------------------------------
// What a presentation policy is asked, once per sample of its player: the
// player's default mode (1 analog, 2 digital, in both mode fields), whether
// the player's stick or d-pad is in use, and the pad as sampled so far. Its
// layout is part of the mod interface and cannot change.
typedef struct PSXModControllerPolicyQuery {
    uint32_t struct_size;  // 48
    uint32_t port;         // 1-based
    uint32_t player;       // 0-based
    uint32_t mode;
    uint32_t default_mode;
    uint32_t stick_active;
    uint32_t dpad_active;
    uint32_t buttons;  // active low
    uint32_t lx, ly, rx, ry;
} PSXModControllerPolicyQuery;
#define PSX_MOD_CONTROLLER_POLICY_QUERY_SIZE 48u
// Called with the query and its size; answers the mode to present, 1 or 2.
typedef int32_t (*ModControllerPolicyFn)(const void* query, uint64_t query_size);
typedef struct ModControllerPolicy {
    ModControllerPolicyFn callback;  // null: none
    uint32_t initial_mode;           // the port's mode at device refresh
    uint32_t config_capable;         // the port answers configuration commands
} ModControllerPolicy;
extern ModControllerPolicy g_mod_controller_policy[2];
// A mode 1 or 2 a mod forces on a player; -1 none.
extern int32_t g_mod_controller_mode_override[2];

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);

// ---- pad hotkeys -----------------------------------------------------------------------
// Bit n lets pad hotkey n (0 rewind, 1 save-state menu, 2 fast forward, 3
// the fast-forward latch) act on its single button without Back; start-up
// clears it.
extern uint32_t g_direct_shortcut_allowed;

// ---- the picture -------------------------------------------------------------------------
extern int32_t g_video_scanlines;
extern float g_video_scanline_strength;  // 0..1
// Switches scanlines; a strength outside 0..1 keeps the stored one. 1.
int psx_video_set_scanlines(int on, float strength);
// The switch; the strength through strength when it is not null.
int psx_video_get_scanlines(float* strength);
int psx_mod_set_controller_presentation_policy(uint32_t player, ModControllerPolicyFn callback,
                                               uint32_t initial_mode, uint32_t config_capable);

}  // extern "C"

static_assert(sizeof(PSXModControllerPolicyQuery) == PSX_MOD_CONTROLLER_POLICY_QUERY_SIZE);
static_assert(offsetof(PSXModControllerPolicyQuery, buttons) == 28 && offsetof(PSXModControllerPolicyQuery, ry) == 44);
