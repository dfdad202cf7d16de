// The widescreen engine's settings as its own files share them (the
// configuration, the 4:3 gate, the site tables, the cull results).
// Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {
// The configured output aspect (4:3 unless told otherwise) and the squeeze
// of scaled mode.
extern int32_t ws_cfg_num, ws_cfg_den;
extern int32_t ws_xnum, ws_xden;
// Automatic screen-x cull detection.
extern int32_t ws_auto_cull_on_cfg;

// The interpreter runs its site hooks while any site list holds an entry or
// automatic detection is on; the site tables recount after every change.
void ws_refresh_interp_hooks(void);

// Game mode held by the configuration itself (forced 2D, every frame a game
// frame, game mode from GTE activity) rather than by what the guest shows.
int ws_game_mode_configured(void);

// 1 while a row table (masked rejects, keeps, scales, angles, cones,
// NCLIP branches) holds a row.
int ws_row_sites_any(void);
// The extra pixels of the culling margin.
int32_t psx_ws_cull_guard_pixels(void);
// Set while widened view-cone decisions have been made since the object
// memory was last cleared.
extern int ws_aspect_cone_wide_latched;

// Game mode from GTE activity is configured.
int ws_gte_game_mode_on(void);
// The world-scene callback says so (native-wide only).
int ws_world_scene(void);
// The sprite anchor's guest address.
uint32_t ws_anchor_address(void);
// The GTE's full sequence follows the mode (projections are counted).
void ws_gate_mode_changed(void);
// Frames of the last GTE burst and the last sprite-anchor tag.
extern uint32_t ws_last_gte_stamp, ws_last_tag_stamp;
// Every tag dropped (a new scene).
void ws_tags_reset(void);
// The 4:3 evidence and holds into the checkpoint's slot, and back.
void ws_gate_checkpoint_save(void);
void ws_gate_checkpoint_restore(void);

// Sprites are placed by the third of the screen they sit in (scaled mode).
extern int32_t ws_hud_sprt;
// Automatic backdrop preload is configured.
extern int32_t ws_auto_backdrop_on_cfg;
// Native-wide options: backdrop quads stretched, the frame's backdrop phase
// classed as backdrop, textured polygons classed as textured edges; the
// backdrop preload policy (0 or more fixed, -2 adaptive, other negatives
// the whole backdrop).
extern int32_t ws_nw_backdrop, ws_nw_phase_backdrop, ws_nw_textured_edges;
// Untextured draws stretched as backdrop; the revealed sides cleared
// (widescreen_view.cpp).
extern int32_t ws_nw_flat_backdrop, ws_clear_reveal;
extern int32_t g_ws_bd_margin;
// The netplay local viewport: on, allowed in native-wide mode, the local
// player on the right half.
extern int32_t ws_local_viewport_cfg, ws_local_viewport_native, ws_local_viewport_slot;
// The local viewport layout (native-wide split screen over netplay): its
// base x, local width, present width and per-side offset; 1 while active.
int ws_local_viewport_layout(int32_t* base_x, int32_t* local_w, int32_t* present_w, int32_t* offset);
// The width every width computation uses (the local width while the layout
// is active, else the display's, 320 when it has none), its base x, the
// native-wide offset O in force (the wide width is ws_nw_present_width).
int32_t ws_disp_w(void);
int32_t ws_view_base(void);
int32_t ws_nw_offset(void);
// The camera x halfword of view anchoring (0 none); while set, culling
// margins double in native-wide mode.
extern uint32_t ws_view_camera_addr;
// 1 while the view follows an anchor: set up, native-wide, a narrow display.
int ws_view_anchoring(void);
// The native-wide left-HUD packet range [lo, hi) (physical addresses).
extern uint32_t ws_nw_left_hud_lo, ws_nw_left_hud_hi;
// 1 when a command whose first word is at source comes from a tagged host
// packet of the background arena (its vertex x are full 16-bit values).
int ws_bg2d_host_source(uint32_t source);
// Site lists the interpreter's hooks are wanted for.
int ws_local_viewport_width_sites_any(void);
int ws_backdrop_sites_any(void);
// Background tags: any stored (until the scene resets), the frame of the
// last, and whether the command being executed carries a fresh one (counted
// in the background statistics).
int ws_background_tags_used(void);
uint32_t ws_background_tag_frame(void);
int ws_background_tag_hit(void);
}

// A short list of guest instruction addresses (the first 16 given, masked
// to the physical address), searched linearly.
struct WsShortSites {
    static constexpr int32_t k_max = 16;
    uint32_t at[k_max];
    int32_t n = 0;
    void set(const uint32_t* addresses, int32_t count)
    {
        if (!addresses || count < 0)
            count = 0;
        n = count > k_max ? k_max : count;
        for (int32_t i = 0; i < n; i++)
            at[i] = addresses[i] & 0x1FFFFFFFu;
    }
    int has(uint32_t pc) const
    {
        pc &= 0x1FFFFFFFu;
        for (int32_t i = 0; i < n; i++)
            if (at[i] == pc)
                return 1;
        return 0;
    }
};

extern "C" {

// 1 when imm16 is one of the screen-height immediates of the automatic
// detector (psx_ws_is_cull_w_imm answers for the widths).
int ws_is_cull_h_imm(uint32_t imm16);
}
