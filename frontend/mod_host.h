// The frontend half of the mod host interface: what mod plugins may ask of
// the host's per-frame work and of host input. A setter stores a value in a
// frontend global that start-up, the per-frame work or host input acts on;
// it answers 1 when accepted and 0 when refused, with a "kestravin: mod
// selected ..." line on standard output or a "kestravin: mod rejected ..."
// line on standard error. Values a mod owns read -1 while unset and are
// reset by start-up at every launch before plugins run; load acceleration
// and the disc speed take effect only through start-up. Emulation thread;
// no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// ---- texture filter, shortcuts and blocks ---------------------------------------------
extern int32_t g_mod_texfilter;  // 0 nearest, 1 bilinear, 2 xBR; -1 none
// 0..2 is stored and handed to the renderer; anything else is ignored.
void psx_mod_set_texture_filter(uint32_t filter);
// Sets bit shortcut (0..3) of g_direct_shortcut_allowed.
int psx_mod_allow_direct_shortcut(uint32_t shortcut);
// The title's rewind and savestate blocks; the block's own result.
int psx_mod_set_rewind_blocked(int blocked);
int psx_mod_set_savestate_blocked(int blocked);

// ---- rumble ------------------------------------------------------------------------------
typedef struct ModRumble {
    uint8_t on;
    uint8_t strength;  // 0..255
    uint8_t dirty;     // a request the per-frame work has not applied
    int32_t stamp;     // g_rumble_vblank at the request
} ModRumble;
extern ModRumble g_mod_rumble[2];
extern int32_t g_rumble_vblank;
// Player 0..1; the strength is capped at 255. In netplay a request for a
// remote port or during resimulation is accepted and dropped.
int psx_mod_set_host_rumble(uint32_t player, int on, uint32_t strength);

// ---- the picture ---------------------------------------------------------------------------
// 1 proportional HUD, 0 the stock HUD size.
int psx_mod_set_widescreen_hud_size(uint32_t size);
// Adaptive aspect: the per-frame work fits the aspect to the window, up to
// the limit (0:0 none).
extern uint8_t g_ws_adaptive_view;
extern int32_t g_ws_adaptive_max_num, g_ws_adaptive_max_den;
// Both terms in 1..99 and at least 4:3 (the adaptive setter also takes 0:0).
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);
// The picture presented 1:1 into a native-wide surface.
extern uint8_t g_ws_native_wide;
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide(void);
int psx_smooth_60fps_set(int on);

// ---- pacing and presentation -------------------------------------------------------------
// 0 (uncapped) or 60..1000 VBlanks a second, fixed whatever the video
// standard; above 60 and 0 also turn vsync off.
int psx_mod_set_native_vblank_rate(uint32_t rate);
// Presentation-only temporal blending at 0 (the display's refresh) or
// 60..1000 presents a second; asks for the OpenGL renderer and vsync off.
int psx_mod_set_frame_interpolation(uint32_t fps);
extern int32_t g_frame_interpolation_blend;   // 0 linear, 1 motion-adaptive, 2 hold
extern int32_t g_frame_interpolation_source;  // 1 guest frame flips, 0 every VBlank
int psx_mod_set_frame_interpolation_blend(uint32_t blend);
int psx_mod_set_frame_interpolation_source(uint32_t source);
int psx_mod_set_auto_skip_fmv(int32_t on);
// Non-null and non-empty; asks for the OpenGL renderer.
int psx_mod_set_bezel_artwork(const char* path);
// The per-frame work's presentation fast-forward flag.
int psx_presentation_fast_forward(void);

// ---- loading (applied by start-up) -------------------------------------------------------
extern int32_t g_mod_load_wall_multiplier, g_mod_load_release_frames;  // -1 unset
extern int32_t g_mod_disc_speed_divisor, g_mod_disc_instant_rate;      // -1 unset
// Multiplier 0 (uncapped)..1024, release frames 0..60; no line.
int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
// Divisor 1..1024 (the budget ignored), or 0 for instant reads with a
// budget of 1..256 sectors a frame.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);

// ---- the widescreen projection -------------------------------------------------------------
// The projection last applied: mode 0 4:3, 1 X-squash with a stretched
// present, 2 native wide; mode -1 makes the next refresh apply.
extern int32_t g_ws_projection_mode, g_ws_projection_num, g_ws_projection_den;
extern uint8_t g_ws_engaged;       // the pre-game 4:3 hold is in place
extern uint32_t g_ws_anchor_addr;  // the title's widescreen anchor
extern int32_t g_ws_hud_sprt;      // HUD sprites are tagged
// Hands the display aspect and the field of view to the GTE and the
// widescreen engine, once per change of mode or aspect.
void refresh_widescreen_projection(void);

}  // extern "C"

// Bezel artwork a mod chose (empty: none).
extern std::string g_bezel_path;

static_assert(sizeof(PSXModControllerPolicyQuery) == PSX_MOD_CONTROLLER_POLICY_QUERY_SIZE);
static_assert(offsetof(PSXModControllerPolicyQuery, buttons) == 28 && offsetof(PSXModControllerPolicyQuery, ry) == 44);
