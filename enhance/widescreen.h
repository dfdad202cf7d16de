// The widescreen engine's settings and per-title site tables: what start-up,
// the presentation layer and the tests set. A game drawn for 4:3 is shown
// either squeezed (scaled mode: the 320-pixel frame holds a wider view) or
// into a wider surface (native-wide mode: extra columns each side of the
// game's own 320); in both the game's own screen-space culling is relaxed by
// the widening margin M at the guest instructions the title lists, so that
// objects reach the new screen edges. What the interpreter asks at those
// instructions is in widescreen_hooks.h.
//
// Everything is set on the emulation thread, before guest code runs or
// between guest instructions, and read there only.
#pragma once

#include <cstdint>

extern "C" {

// ---- output aspect and mode ----------------------------------------------------------------
// Modes of ws_mode.
enum { WS_MODE_OFF = 0, WS_MODE_SCALED = 1, WS_MODE_NATIVE_WIDE = 2 };

// The presentation's aspect (a term below 1 falls back to 4 or 3) and mode;
// scaled mode squeezes x by 4·den : 3·num, reduced (16:9 gives 3/4). The
// anchor address and the HUD sprite flag are kept for sprite tagging.
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode);
// The squeeze of scaled mode (1/1 in the other modes).
void gpu_ws_get_squeeze(int32_t* xnum, int32_t* xden);

// ---- what counts as game mode ------------------------------------------------------------------
// Flags are stored as 0 or 1 and returned so.
int32_t gpu_ws_set_full_2d(int32_t flag);
int32_t gpu_ws_set_gte_game_mode(int32_t flag);
// The guest word whose value tells gameplay (address kept as given) and the
// values that mean it: at most 16 kept, none when values is null.
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const int32_t* values, int32_t count);
// 1 while the game is in a state that is widened at all (not a menu, movie
// or 2D screen), as far as the configuration and the guest's state tell.
int ws_game_mode(void);

// Callbacks a mod or start-up installs (null removes): the native-scene
// callback forces 4:3 while it returns nonzero; in native-wide mode the
// world-scene callback makes game mode and widens, and the retained-scene
// callback (1 a held scene starts, 2 it goes on) keeps the decision of
// before the scene while the display origin stays.
typedef int (*WsScenePredicate)(void);
void gpu_ws_set_native_scene_predicate(WsScenePredicate fn);
void psx_mod_set_world_scene_predicate(WsScenePredicate fn);
void psx_mod_set_retained_scene_predicate(WsScenePredicate fn);
// Precise back-face tests (NCLIP from the precise vertices) while widened;
// returns the flag kept.
int32_t gpu_ws_set_precise_nclip(int32_t flag);

// ---- the margin ------------------------------------------------------------------------------------
// Debug override of M; -1 restores the computed margin.
void gpu_ws_set_margin_override(int32_t pixels);
int32_t gpu_ws_margin_override(void);
// Extra pixels on the culling and the activation margin, each kept within
// 0..256; the result is the argument clamped below at 0 only.
int32_t gpu_ws_set_cull_guard_pixels(int32_t pixels);
int32_t gpu_ws_set_activation_guard_pixels(int32_t pixels);
// Widening only inside a local-view render pass, and whether one runs.
int32_t gpu_ws_set_local_view_only(int32_t flag);
int32_t gpu_ws_set_local_view_scope(int32_t flag);
int32_t gpu_ws_local_view_only(void);
// The view anchor's guest addresses (camera x and the level's min and max
// x, signed halfwords, and the active byte); all four are needed. A camera
// doubles the culling margin in native-wide mode.
void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active);
// O, for mods: the native-wide columns each side.
int32_t gpu_ws_configured_x_reveal(void);
// The displayed width (320 while the GPU reports none).
int32_t gpu_ws_display_width(void);
// 1 in native-wide mode while the picture is not held at 4:3.
int ws_native_wide_active(void);
// The columns native-wide adds to the picture (2·O), 0 while it is not
// active.
int32_t ws_nw_extra(void);
// The wide width W + 2·O that the wide surfaces are configured with.
int32_t ws_nw_present_width(void);

// ---- split viewports and backdrops --------------------------------------------------------------
// The netplay local viewport (slot 1: the local player is the right half),
// re-deriving the wide target; allowed in native-wide mode; the guest word
// and values (at most 16) that must match for it (none without values).
void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot);
int32_t gpu_ws_set_local_viewport_native_wide(int32_t flag);
void gpu_ws_set_local_viewport_state_gate(uint32_t addr, const int32_t* values, int32_t count);
// Backdrop preload policy -2 (adaptive) or 0; returns it.
int32_t gpu_ws_set_adaptive_backdrop_preload(int32_t flag);
// Any backdrop preload policy: above 0 each side widened by that many
// columns, 0 off, -2 adaptive, other negatives the whole row.
void gpu_ws_set_backdrop_margin(int32_t margin);
int32_t gpu_ws_backdrop_margin(void);
// Native-wide backdrop options; each returns the flag kept.
int32_t gpu_ws_set_nw_backdrop(int32_t flag);
int32_t gpu_ws_set_nw_phase_backdrop(int32_t flag);
void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent);
// Untextured draws on a wide surface are stretched as backdrop; the getter
// answers the flag.
int32_t gpu_ws_set_nw_flat_backdrop(int32_t flag);
int gpu_ws_nw_flat_backdrop_enabled(void);

// ---- 2D backgrounds (widescreen_view.cpp) ---------------------------------------------------------
// Level bounds used instead of the guest's (only while max >= min).
void gpu_ws_set_view_bounds_override(int32_t enable, int32_t min, int32_t max);
// Clearing the revealed sides of native-wide frame buffers; the flag kept.
int32_t gpu_ws_set_clear_reveal(int32_t flag);
// The arena of 32-byte host view packets (base 32-byte aligned, size at
// least 32, else none).
void gpu_ws_bg2d_set_host_arena(uint32_t base, uint32_t size);
// The game's background engine: layer records, column rings (ring_cols a
// power of two), the map-size byte and layer-stride halfword, the packet cap
// of a widened frame; parent layers add their scroll (on by default).
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_stride, uint32_t packet_cap);
void gpu_ws_bg2d_set_parent_links(int32_t flag);
// Bracket the packets of one background layer (guest packet addresses);
// bit n of the mask: layer n scrolls by itself.
void gpu_ws_bg2d_begin_view_layer(int32_t layer, uint32_t address, uint32_t independent_mask);
void gpu_ws_bg2d_end_view_layer(int32_t layer, uint32_t address);
struct WsView;
// The layer's view; the display width (0 when native-wide is inactive or
// the display is wider than 384).
int32_t gpu_ws_bg2d_get_view(int32_t layer, WsView* out);
// Streaming hooks at the game's column loop: the column count, start column
// and x widened by the current layer's revealed columns, and the packet cap.
int32_t psx_ws_bg2d_cols(int32_t n);
int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask);
int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap);
// Another background engine's forms of the same hooks, a per-frame clear
// of the revealed sides, and the refill of every layer's ring with the
// columns of its widened view.
int32_t psx_ws_vkz3_bg_cols(int32_t n);
int32_t psx_ws_vkz3_bg_startcol(int32_t column);
int32_t psx_ws_vkz3_bg_startx(int32_t x);
int32_t psx_ws_vkz3_bg_stream_left(int32_t x);
int32_t psx_ws_vkz3_bg_stream_right(int32_t x);
int32_t psx_ws_vkz3_bg_undercap(int32_t count);
int32_t psx_ws_vkz3_bg_bufbase(int32_t x);
void psx_ws_vkz3_bg_stage_init(void);
void psx_ws_vkz3_bg_refill_all(void);
// The refill's switch, the columns its last run wrote, and a comparison of
// every native column with the rings: entries compared (mismatches to out).
int32_t gpu_ws_vkz3_set_freshfix(int32_t flag);
int32_t gpu_ws_vkz3_freshfix_get(void);
int32_t gpu_ws_vkz3_refill_cols(void);
uint32_t gpu_ws_vkz3_validate(uint32_t* mismatches);

// ---- HUD placement ---------------------------------------------------------------------------------
// Native-wide HUD shifts for every 2D element by its third of the screen
// (corners), tagged HUD rectangles shifted too, the packets (physical
// source addresses [lo, hi)) shifted as left HUD; auto-UI sizing
// proportional (1) or original (0). The flag setters return the flag kept.
int32_t gpu_ws_set_nw_hud_corners(int32_t flag);
int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_auto_ui_proportional(int32_t flag);
// Automatic UI squash: the ordering-table prepass groups the HUD of scaled
// frames by itself (changing it drops the plan); its groups anchored at
// their centres (in place) or at the screen edges. Each returns the flag
// kept.
int32_t gpu_ws_set_auto_ui_squash(int32_t flag);
int32_t gpu_ws_set_auto_ui_in_place(int32_t flag);
int32_t gpu_ws_auto_ui_in_place(void);

// ---- automatic detection -------------------------------------------------------------------------
// Automatic screen-x cull and backdrop detection; returns the second.
int32_t gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop);
// The screen-width and screen-height immediates the detector looks for
// (first 8 of each); an absent array or a count below 1 keeps that table.
void gpu_ws_set_cull_imms(const uint32_t* widths, int32_t nwidths, const uint32_t* heights, int32_t nheights);

// ---- site lists ------------------------------------------------------------------------------------
// Guest instruction addresses by kind. Each list keeps the first 256 as
// given (more are named on standard error and stay vanilla), masked to the
// physical address, sorted and without duplicates; each returns the count
// kept (the sum, for the setters of three lists).
int32_t gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t nbias, const uint32_t* slti, int32_t nslti,
                                       const uint32_t* range, int32_t nrange);
int32_t gpu_ws_set_bias_lower_cull_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_depth_cull_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_plane_nx_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_xclip_load_sites(const uint32_t* sites, int32_t count);
int32_t gpu_ws_set_branch_cull_sites(const uint32_t* bltz, int32_t nbltz, const uint32_t* bgez, int32_t nbgez,
                                     const uint32_t* keep, int32_t nkeep);
// The clip-edge loads and the screen width their edges are compared with
// (0 means 320); returns the width kept.
int32_t gpu_ws_set_clip_edge_x_load_sites(const uint32_t* sites, int32_t count, uint32_t width);
// LUI, ADDIU and ORI rows that build a signed screen edge: address and the
// word expected there, the first 64 kept in order; returns the count kept.
int32_t gpu_ws_set_signed_x_bound_sites(const uint32_t* sites, const uint32_t* words, int32_t count);


// ---- row tables: sites matched by address and instruction word ---------------------------------
// Each keeps its first 256 rows in configuration order (addresses
// physical); the first row matching address and word decides. Masked
// rejects: a BNE of an outcode against $zero and the outcode bits that
// reject while widened (more than 256 rows is a caller's fault and stops
// the program). Keep rows force an SLT-family result to 0 or 1; scale rows
// scale rt (operand 1) or rs (operand 0) of an SLT or SLTU by
// (half + M) / half; angle rows widen the Q12 cone angle an ADDI or ADDIU
// loads. Each returns the count kept.
void gpu_ws_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* words, const uint32_t* masks, int32_t count);
int32_t gpu_ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* words, const int32_t* results, int32_t count);
int32_t gpu_ws_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* words, const int32_t* operands,
                                    const int32_t* half_extents, int32_t count);
int32_t gpu_ws_set_angle_sites(const uint32_t* addrs, const uint32_t* words, int32_t count);

// View-cone sites: an SLT or SLTI comparing an object's cosine with the
// cone's threshold (1/1024 units), the registers holding the object pointer
// and its camera-relative x, z (horizontal) and y, and whether the render
// queues guard the widened band. The camera's forward vector is three guest
// halfwords at forward_addr (x, z, y); an object's type byte lies at
// type_offset; three queues each have a guest 16-bit count, a capacity and
// the object types they take. Absent per-site arrays store 0 (queue guard
// 1), registers keep their low 5 bits; clears the object memory and the
// counters. Returns the count kept.
int32_t gpu_ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* cosines,
                               const int32_t* obj_regs, const int32_t* x_regs, const int32_t* z_regs,
                               const int32_t* y_regs, const int32_t* queue_guards, int32_t count, uint32_t forward_addr,
                               uint32_t type_offset, int32_t hysteresis, int32_t queue_reserve,
                               const uint32_t* queue_count_addrs, const uint32_t* capacities,
                               const uint32_t* type_masks);
// Native-wide NCLIP branches (BLTZ, BGEZ, BLEZ, BGTZ) decided by the sign
// of the precise NCLIP behind the tested value: at most 256 rows; a call
// with more, or with another branch word, is refused whole (-1, the rows
// kept). The previous-site call marks a row as testing the NCLIP before the
// last; 0 when no row has that address and word.
int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t* addrs, const uint32_t* words, int32_t count);
int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t addr, uint32_t word);
uint64_t gpu_ws_native_wide_nclip_rescues(void);

// Decisions of the view-cone sites, per site and in total.
struct WsAspectConeCounters {
    uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
};
struct WsAspectConeSiteDebug {
    uint32_t address;  // bit 31 set
    WsAspectConeCounters n;
};
// 0 when no row has the (physical) address.
int gpu_ws_get_aspect_cone_site_debug(uint32_t addr, WsAspectConeSiteDebug* out);
// The totals and the largest count seen in each queue.
void gpu_ws_get_aspect_cone_debug(WsAspectConeCounters* totals, uint32_t* queue_max);
struct WsAngleDebug {
    uint64_t calls, identity_43;
    uint32_t max_vanilla, max_widened;
};
void gpu_ws_get_angle_debug(WsAngleDebug* out);

// The engine's state at one moment, for the debug server and the present
// ring: settings, margins, the view, the evidence stamps and the counters
// of the auto-UI plan, the view-cone sites, the angle sites and the last
// backdrop evaluation.
struct WsDebugInfo {
    int32_t configured;  // squeeze ratio not 1:1
    int32_t active;      // configured and not held at 4:3
    int32_t game_mode, present_native_43;
    int32_t x_margin, activation_margin;
    int32_t squeeze_num, squeeze_den;
    int32_t mode;
    int32_t nw_extra;  // 2·O while native-wide is active
    int32_t view_anchor;
    int32_t view_left, view_right, view_shift, view_pad_left, view_pad_right;
    uint64_t cur_frame;
    uint32_t bg2d_generations;
    uint32_t last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims, last_ovh_frame;
    int32_t auto_ui_squash, auto_ui_in_place, auto_ui_dense;
    int32_t auto_ui_rank;  // -1 none
    uint64_t auto_ui_candidates, auto_ui_transforms;
    WsAspectConeCounters aspect_cone;
    uint32_t aspect_cone_queue_max[3];
    uint64_t angle_calls, angle_identity_43;
    uint32_t angle_max_vanilla, angle_max_widened;
    int32_t backdrop_veto;
    uint32_t backdrop_eval_frame, backdrop_rects, backdrop_last_short;
    int32_t backdrop_full, backdrop_short;
    int32_t backdrop_x_min, backdrop_x_max;  // 0 without rectangles
    int32_t backdrop_reveal;
    uint32_t backdrop_canon_pct, backdrop_left_pct, backdrop_right_pct;
    uint64_t backdrop_evaluations, backdrop_short_frames;
};
// Nothing for a null pointer.
void gpu_ws_get_debug(WsDebugInfo* info);

}  // extern "C"
