// What the machine core and the GPU use of the widescreen engine: the
// settings, the culling sites and their results, the projection and
// overhang notes with the 4:3 decision, packet tagging, the ordering-table
// prepass, split viewports, backdrops and HUD placement. widescreen.h is
// the engine's configuration.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// ---- state the GPU core writes ------------------------------------------------
// Frame-buffer x bases the guest has displayed (GP1 0x05), at most four,
// oldest first.
#define WS_FB_BASES 4
extern int32_t ws_fb_base[WS_FB_BASES];
extern int32_t ws_fb_n;
// A display origin x: joins the list unless already held; a new value while
// four are held drops the oldest.
void gpu_ws_note_fb_base(int32_t x);

// ---- the GPU's state ----------------------------------------------------------
// 0 off, 1 scaled, 2 native-wide.
extern int32_t ws_mode;
// Native-wide extra pixels per side; 0 outside native-wide.
int32_t ws_nw_configured_offset(void);
// The scene starts again after a GPU snapshot is read: its latches and
// backdrop extents cleared, its activity stamps long past, the tag tables'
// entries invalid.
void gpu_ws_scene_reset(void);
// Re-derives the native-wide render target and hands it to the back end
// (after a snapshot read or a checkpoint restore).
void ws_nw_sync_target(void);
// The presentation state a render-pass checkpoint keeps beside the GPU's
// registers (tag tables, UI prepass, scene stamps): into its one slot, and
// back.
void ws_presentation_checkpoint_save(void);
void ws_presentation_checkpoint_restore(void);

// ---- the ordering-table walk (widescreen_prepass.cpp) ---------------------------
// Node rank back to -1 before a walk begins and after it ends or is cancelled.
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
// Reads the list ahead of the walk to group its UI packets; 1 when it made
// a plan.
int gpu_ws_prepass_linked_list(uint32_t addr);
// Checks a header and a node's words against the plan; a difference
// discards it.
void gpu_ws_validate_linked_list_header(uint32_t addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t addr, uint32_t count);
// The rank a restored walk resumes at.
void gpu_ws_restore_linked_list_rank(int rank);
// The node whose words GP0 receives next (keys the packet's widescreen class).
void gpu_set_gp0_linked_list_node(uint32_t addr, uint32_t count);

// One drawing command of the plan: its box (x relative to the local
// viewport base), its group's anchors (absolute x), and what identifies
// the command at draw time.
struct WsUiItem {
    uint32_t family;  // texture-and-band hash, low bits 1 polygon, 2 rectangle
    int32_t x, w, y, h;
    int32_t anchor_x, anchor_y;
    uint32_t root;  // index of the group's root item
    uint32_t key;   // psx_gpu_packet_key of the command's own address
    uint16_t rank;
    uint8_t opcode, full_width, shared, non_rect;
    uint32_t count;
    uint64_t guard;
};
// The plan's item for the command being executed (its words checked), or
// null; a mismatch discards the plan.
const WsUiItem* ws_auto_ui_item(void);
// 1 when the command being executed is a planned item drawn for both
// halves of a split screen; counts nothing and discards nothing.
int ws_auto_ui_shared_item(void);
// Roots and anchor x (relative to the base) of count items for a display W
// wide: dense, every anchor the centre; in place, each group's centre;
// else the edge or centre of the third holding it.
void ws_ui_group_assign(WsUiItem* items, uint32_t count, int32_t width, int dense, int in_place);
// Counts one auto-UI transform.
void ws_auto_ui_note_transform(void);

enum { WS_STALE_REASONS = 5 };
struct WsUiPrepassStats {
    uint32_t items, nodes, generation;
    int32_t rank;  // -1 none
    int32_t dense;
    uint32_t rej_opcode, rej_not_axis, rej_degenerate, rej_too_big, rej_cap, rej_rank, rej_stale;
    uint32_t backing_panels, enclosed_parts;
    // 1 a draw-time mismatch, 2 node missing, 3 header changed, 4 count
    // changed, 5 words changed (index reason - 1).
    uint32_t stale_why[WS_STALE_REASONS];
    uint32_t stale_addr;
    uint64_t candidates, transforms;
};
void gpu_ws_get_ui_prepass(WsUiPrepassStats* out);
// The items of the plan, and the first dropped ones (at most 8, their
// anchors unset) for the debug output.
const WsUiItem* gpu_ws_ui_prepass_items(uint32_t* count);
const WsUiItem* gpu_ws_ui_prepass_dropped(uint32_t* count);
// The plan into the render-pass checkpoint's slot, and back.
void ws_prepass_checkpoint_save(void);
void ws_prepass_checkpoint_restore(void);

// ---- background views (widescreen_view.cpp) -----------------------------------
// How the 2·O extra pixels of a native-wide view are split: revealed left
// and right, the shift of the view, and the padding the level cannot fill
// (left + right + both paddings = 2·O). Neutral: {O, O, 0, 0, 0}.
struct WsView {
    int32_t left, right, shift, pad_left, pad_right;
};
// The host packet arena (base physical, size 0 when unset) and the count of
// background frames drawn through it.
extern uint32_t g_bg2d_host_base, g_bg2d_host_size, g_bg2d_host_generation;
// Non-zero while a host arena or a view camera is configured: the GPU then
// runs ws_view_before_command ahead of each GP0 command.
extern int32_t g_ws_view_hooks;
void ws_view_before_command(uint32_t opcode);
// The view sampled this frame or the one before while anchoring applies,
// else the neutral view.
void ws_view_current(WsView* out);
// The view of the command being executed: a host packet's own, the view of
// the background layer whose packets hold it, or the current one.
void ws_view_packet(WsView* out);
// The slot address of the host packet the current command comes from, or 0.
uint32_t ws_bg2d_host_packet(void);
// A host packet's sprite form (the 16-bit-x tag): 1 with the horizontal
// mirror (tag bit 31) and the texture bank (with live palette) in the high
// half of its view-x word, 0 nothing; 0 for any other command.
int ws_bg2d_host_sprite(int* mirror, uint32_t* bank);
// 1 when the current command's vertex x are full 16-bit values: a host
// packet, or a mod's world primitive in native-wide mode.
int gpu_ws_wide_vertex_x(void);

// ---- census (widescreen_census.cpp) --------------------------------------------
// One row per drawing command while ws_census_on (1 at start), in a ring of
// the last 2,097,152; ws_census_seq counts every row ever written.
struct WsCensusRow {
    uint32_t frame, src_addr;  // GPU frame; source of the command (0xFFFFFFFF unknown)
    int16_t cam_x, cam_y;      // the title's camera halfwords in the scratchpad
    int16_t x, y;              // first vertex
    int16_t xmin, xmax;        // prim_sx_extent
    int16_t base_x;            // drawing area's left edge
    uint8_t opcode, tagged;
};
extern int32_t ws_census_on;
extern uint64_t ws_census_seq;
// The GPU's row for the drawing command being executed.
void ws_census_note_command(uint32_t opcode);
void ws_census_record(const WsCensusRow* row);
int32_t gpu_ws_census_set(int32_t flag);
uint64_t gpu_ws_census_seq(void);
// Dumps go into this folder only ("." until set).
void gpu_ws_census_set_dump_folder(const char* folder);
// The rows of frames first..last, oldest first, as CSV into the file of
// that plain name in the dump folder: rows written, 0 before any row, -1
// for a name with a directory part or a file that cannot be written.
int32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* name);
// The auto-UI plan as a JSON fragment (no braces): its length.
int psx_ws_ui_groups_json(char* buf, int size);
int32_t gpu_ws_auto_ui_squash(void);

// ---- wide surfaces -----------------------------------------------------------
// 1 (the start value): backdrop primitives are stretched horizontally in
// wide surfaces.
extern int g_ws_bd_stretch_on;
// Below 1: stretch by the wide width over the 4:3 width; else by this many
// percent.
extern int g_ws_bd_stretch_pct;
// 1 (the start value): the wide surfaces stretch what the engine classes as
// backdrop. 0: they stretch every untagged primitive that lies within the
// 4:3 columns, give or take g_ws_bd_phase_thresh pixels (24).
extern int g_ws_bd_phase_mode;
extern int g_ws_bd_phase_thresh;
// The textured-edge stretch in percent (0: the backdrop's own scale).
extern int g_ws_tex_edge_pct;
// A debug selector of draws (mode, guest address range, CLUT), stored for
// the debug server; no draw is matched against it in this build, so its
// match counts stay 0.
extern int32_t g_dbg_mode, g_dbg_clut;
extern uint32_t g_dbg_lo, g_dbg_hi;
extern int32_t g_dbg_match_n, g_dbg_match_tagged;
// The backdrop gate as the last present left it: the previous frame's
// stretched mirrors and drawn primitives, whether a wide target was
// current, its base, width and margin. The source range is not recorded in
// this build (0).
extern int32_t g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;
// Clears the published gate record and the match counts (a new scene).
void ws_backdrop_gate_reset(void);
// The present width of the netplay local viewport layout, 0 while it is
// inactive.
uint32_t gpu_ws_netplay_local_viewport_width(void);
// 1 when background tags are in use in native-wide mode wider than 4:3:
// the wide surface's band cannot be taken from the 4:3 picture.
int gpu_ws_background_requires_full_composite(void);
// The backdrop class of the primitive now being drawn: 0 none, 1 backdrop
// (stretched on the wide surface), 2 textured edge.
int psx_ws_prim_in_backdrop(void);

// ---- packet tags (widescreen_tags.cpp) ------------------------------------------
// Tags for the current frame, keyed by psx_gpu_packet_key of the packet
// address; each is valid for that frame and the two after it. The HUD,
// screen-mask, radial, reveal and repeat tags read the command at the
// address they are given and keep its word count and guard hash; they
// return 1 when recorded.
// Compiled overlay code at a sprite function: a0 is the packet, the anchor
// x the low half of the guest word at the configured anchor address.
void psx_ws_sprite_tag(CPUState* cpu);
int gpu_ws_tag_hud_prim(uint32_t packet, int32_t anchor);
int gpu_ws_tag_hud_primitive(uint32_t packet, int32_t anchor);
int gpu_ws_tag_world_primitive(uint32_t packet, int32_t world);
int gpu_ws_tag_screen_mask_quad(uint32_t packet);
int gpu_ws_tag_radial_screen_mask_quad(uint32_t packet, float scale);
int gpu_ws_tag_black_reveal_rect(uint32_t packet);
int gpu_ws_tag_repeat_rect(uint32_t packet, int32_t step);
void gpu_ws_tag_screen_prim(uint32_t packet, int32_t anchor);
void gpu_ws_tag_stretched_prim(uint32_t packet, int32_t x0, int32_t x1, int32_t left_anchor, int32_t right_anchor);
void gpu_ws_tag_tiled_strip(uint32_t packet, int32_t anchor, int32_t step, int32_t width);

// FNV-1a over the words' bytes (lowest first) from this engine's basis
// 0x14650FB0739D0383, then the count mixed in once more.
uint64_t ws_prepass_packet_guard(const uint32_t* words, uint32_t count);
// The drawing command at addr (word-aligned, in main RAM or the mod GPU-DMA
// memory, fixed length, all of it there) into words: its count, or -1.
int32_t ws_hud_command_words(uint32_t addr, uint32_t* words, int32_t max);

// What the command being executed is, by its source address and words.
// 1 when it carries a tag the transforms must respect.
int psx_ws_prim_is_tagged(void);
// Anchor tables of ws_hud_anchor_lookup_result.
enum { WS_TAGS_HUD = 0, WS_TAGS_BACKGROUND = 1, WS_TAGS_REVEAL = 2, WS_TAGS_SCREEN_MASK = 3 };
// 1 hit (the anchor sign to out), 0 no entry, -1 stale, -2 the words or
// their count differ from the tagged ones.
int ws_hud_anchor_lookup_result(int32_t table, uint32_t key, uint32_t count, uint32_t frame, int8_t* out);
// A mod's HUD anchor for the command (counted in the HUD statistics).
int ws_explicit_hud_anchor(int8_t* out);
// A mod's HUD role for the command's packet with a side (sign to out).
int ws_hud_role(int8_t* sign);
// The scale of a fresh radial screen-mask tag whose words the command
// still has.
int ws_radial_tag_scale(float* scale);
// The command (a textured rectangle) carries a fresh black-reveal tag.
int ws_black_reveal_tagged(void);
// The anchor x of a sprite-anchor or screen tag while squeezed and widened.
int ws_tagged_anchor(int32_t* out);
struct WsScreenTag {
    int32_t anchor_x;
    uint32_t step, width;
    int32_t x0, x1, left, right;
};
// The screen tag of the command (scaled mode, squeezed, widened).
int ws_screen_tag(WsScreenTag* out);
// 1 when the command is a tagged screen-mask quad, fresh, with its words.
int ws_screen_mask_tagged(void);
// The step of the command's repeat-rectangle tag while fresh; 0 without.
int ws_repeat_rect_step(int32_t* step);
// The world flag a mod gave the packet, else 0.
int ws_tagged_world_primitive(void);
struct WsTagStats {
    uint64_t calls, rejected, hits, stale, guard_mismatches;
    uint32_t last_tag_frame, last_hit_frame;
};
void gpu_ws_get_tag_stats(WsTagStats* hud, WsTagStats* background);
// The screen-x extent of the command's vertices (11-bit x).
void prim_sx_extent(uint32_t opcode, int32_t* min, int32_t* max);

// ---- the GTE's projections and NCLIP ------------------------------------------
// Counts the projections of a frame (RTPS 1, RTPT 3) outside replays.
void psx_ws_note_gte_project(int count);
// A polygon (GP0 0x20-0x3F) is executed: the overhang evidence.
void gpu_ws_note_polygon(uint32_t opcode);
// The evidence as it stands, for debug output.
struct WsGateDebug {
    uint32_t gte_frame, gte_count, gte_prev_verts, last_gte_stamp, last_world3d_stamp, sust_world3d_stamp;
    uint32_t ovh_count, ovh_prev, sust_ovh_stamp, latch_held;
};
void gpu_ws_get_gate_debug(WsGateDebug* out);
// 1 while a widened mode presents the picture at native 4:3 (menus, movies,
// 2D screens; 0 with widescreen off): the GTE then neither compresses X nor
// expands the dome.
int gpu_ws_present_native_43(void);
// 1 when precise NCLIP is configured and the widened view has a margin.
int gpu_ws_precise_nclip_enabled(void);
// Turns precision tracking on when geometry correction or precise NCLIP
// needs it; the result of pgxp_set_enabled.
int gpu_pgxp_rederive_enable(void);

// ---- guest-code sites the interpreter consults ---------------------------------
// The engine adjusts the results of chosen guest instructions. The
// interpreter asks only while g_ws_interp_hooks is non-zero (the engine sets
// it while a site list holds an entry or automatic detection is on); every
// result is the instruction's own while the margin is not positive.
extern int32_t g_ws_interp_hooks;
// Written by the interpreter at backdrop sites.
extern int32_t g_ws_bd_from_interp;
extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;

int32_t psx_ws_x_margin(void);
int32_t psx_ws_activation_margin(void);
int psx_ws_auto_cull_on(void);
// Pattern tests over a window of guest code for the automatic detectors.
int psx_ws_func_has_screen_cull(const uint32_t* words, int32_t n);
int psx_ws_cull_bltz_at(const uint32_t* words, int32_t n, int32_t index);
int psx_ws_is_cull_w_imm(uint32_t imm16);
// Sites by address (and instruction word where given).
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_bltz_site(uint32_t pc);
int psx_ws_is_cull_bgez_site(uint32_t pc);
int psx_ws_is_cull_branch_keep_site(uint32_t pc);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_bias_lower_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn);
int psx_ws_is_local_viewport_width_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc);
int psx_ws_is_backdrop_site(uint32_t pc);
// Sites that compute their own result: 1 and *out when pc is one.
int psx_ws_cull_scale_site(uint32_t pc, uint32_t insn, int32_t a, int32_t b, int32_t* out);
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, int32_t result, int32_t* out);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int32_t result, int32_t* out);
int psx_ws_angle_site(uint32_t pc, uint32_t insn, int32_t* out);
// Branch decisions at their sites (taken as given elsewhere).
int psx_ws_nclip_branch(uint32_t pc, uint32_t insn, int32_t rs_value, int taken);
int psx_ws_masked_reject_site(uint32_t pc, uint32_t insn, int32_t rs_value, int taken);
// The cone's containment test and the angle's widening formula (the rules
// without a row are below, with the overlay service table's results).
int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t cosine,
                                int32_t margin);
int32_t psx_ws_widen_angle_q12(int32_t angle, int32_t margin);
// Widened comparisons and values.
int psx_ws_cull_bltz(int32_t x);
int psx_ws_cull_bgez(int32_t x);
int psx_ws_cull_slti(int32_t x, uint32_t imm16);
int psx_ws_cull_slti_lower(int32_t x, uint32_t imm16);
int psx_ws_cull_sltiu(uint32_t x, uint32_t imm16);
int psx_ws_cull_vxrange(uint32_t x, uint32_t imm16);
int32_t psx_ws_depth_bound(int32_t imm);
int32_t psx_ws_screen_x_bound(uint32_t imm16);
uint32_t psx_ws_player_x_bound(uint32_t value);
uint32_t psx_ws_local_viewport_width(uint32_t value);
uint32_t psx_ws_plane_nx(uint32_t value);
uint32_t psx_ws_xclip_bound(uint32_t value);
int32_t psx_ws_clip_edge_x(int32_t value, int32_t width);
int32_t psx_ws_clip_edge_width(void);
// The x a backdrop site stores, widened about the screen centre.
int32_t psx_ws_backdrop_x(int16_t x);
// Backdrop sites the interpreter detects: 1 while automatic preload
// applies; the value widened by the preload policy for the side (right
// nonzero) and the step; a ring entry for one change (kind 1 left, 2 right;
// ext, cam and cnt are the detector's own diagnostics).
int psx_ws_backdrop_preload(void);
int32_t psx_ws_backdrop_value(uint32_t value, int right_edge, int32_t delta);
void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t delta, uint32_t source, int32_t result, int16_t ext,
                               int16_t cam, uint8_t cnt, uint32_t base, uint32_t dl);
// The last 512 ring entries (of seq ever written) as a JSON fragment
// "seq":…,"n":…,"ents":[…], oldest first; entries stop while fewer than
// 200 bytes remain. The text's length.
int psx_ws_backdrop_ring_json(char* buf, int size);
// At most 16 backdrop x sites (physical addresses).
void psx_ws_set_backdrop_sites(const uint32_t* addresses, int32_t count);
// The GPU's note of a command in the frame's backdrop phase: a new frame
// starts it, a shaded polygon ends it.
void ws_bg_phase_note(uint32_t opcode);
// GP1 0x03 is about to turn the display off: with the clear-reveal option
// in native-wide mode, both margins of every known frame buffer go black.
void ws_display_off_clear_reveal(void);
// 1 while background tags are fresh (never, while nothing tags them).
int gpu_ws_background_stretch_active(void);
// A full-width backdrop quad's x stretched to the native-wide surface.
void ws_nw_backdrop_stretch_quad(int32_t* xs, const int32_t* ys);
// A packet (its link word's address) whose opaque polygon belongs to the
// background: stretched on the wide surface while its tag is fresh. 1 when
// tagged (native-wide wider than 4:3, the command readable).
int gpu_ws_tag_background_prim(uint32_t packet);

// ---- backdrop coverage (widescreen_coverage.cpp) --------------------------------------
// The last evaluated frame's results.
struct WsBackdropCoverage {
    uint32_t eval_frame, rects;
    int32_t x_min, x_max, reveal;
    uint8_t full, is_short;
    uint32_t canon_pct, left_pct, right_pct;
    uint8_t seen, stable;
    uint32_t last_short, prev_short;
    uint64_t evaluations, short_frames;
};
// Every drawing command in native-wide mode: a new frame starts the record
// (evaluating the last one), textured rectangles before the first polygon
// or line are gathered, which evaluates the frame.
void ws_bdx_note_command(uint32_t opcode);
// A rectangle [x0, x1) x [y0, y1) into the grid, and the frame's evaluation.
void ws_bdx_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void ws_bdx_evaluate(void);
// 1 while a stable short backdrop holds the picture at 4:3.
int ws_bdx_veto(void);
void ws_bdx_results(WsBackdropCoverage* out);
// Forgets the frame under way and every result (a new scene).
void ws_bdx_reset(void);

// ---- HUD placement and screen transforms (widescreen_hud.cpp) ---------------------
// v squeezed about the anchor a (scaled mode: a + round((v - a)·xnum/xden),
// halves away from zero), and a width squeezed (at least 1).
int32_t ws_squeeze(int32_t v, int32_t a);
int32_t ws_squeezed_width(int32_t w);
// Applied by the GPU to a drawing command's vertices (changed in place)
// before the draw offset is added. O when the drawing area is a displayed
// frame buffer in native-wide mode: the x clip range widens by it.
int32_t draw_area_wide_x_margin(void);
// Auto-UI transforms of triangles and non-rectangular quads (part), quads
// and rectangles; 1 when transformed.
int ws_auto_ui_transform_part(int32_t* xs, int32_t* ys, int n);
int ws_auto_ui_transform_quad(int32_t* xs, int32_t* ys);
int ws_auto_ui_transform_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
// A fixed-size sprite's x squeezed about its anchor: the new width, 0 when
// it stays as it is; an auto-UI item below full size also moves y and
// shrinks h.
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t* y, int32_t w, int32_t* h);
// A screen tag applied to a quad's x (scaled mode); 1 when one applied.
int ws_screen_transform_quad(int32_t* xs);
// A rectangle covering the whole screen widened over the revealed sides.
int ws_expand_fullscreen_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
// The native-wide HUD shift of an element spanning x..x + w (-O, 0 or +O),
// and that shift added to n vertices.
int32_t ws_nw_hud_shift(int32_t x, int32_t w);
void ws_nw_hud_shift_vertices(int32_t* xs, int n);
// A radially tagged screen mask scaled about the screen centre so that its
// opening keeps its size on the wide surface; 1 when the tag applied.
int ws_nw_radial_mask_transform(int32_t* xs, int32_t* ys);
// A black-reveal rectangle at rows y..y + h - 1 (before the draw offset)
// clears the wide target's margins over those rows.
void ws_nw_black_reveal(int32_t y, int32_t h);
// A rectangle of the revealed sides, before the draw offset.
struct WsFill {
    int32_t x, y, w, h;
};
// A tagged screen-mask quad (flat, upright, reaching across the screen,
// covering its height or inside it): the rectangles of its colour that
// fill the revealed areas beside it, 0 to 2 in out; -1 when it is no such
// mask.
int ws_nw_screen_mask_fill(const int32_t* xs, const int32_t* ys, WsFill* out);
// The split screen's divider in a native-wide local viewport layout: an
// opaque black shape one pixel wide at the display's centre (within one
// pixel) over its whole height, n VRAM vertices (offset added). It is drawn
// with the wide target off, which ws_nw_sync_target brings back after.
int ws_nw_divider(const int32_t* xs, const int32_t* ys, int n, uint32_t colour, int semi);
// A copy of a tiled strip: its place and width on the squeezed screen, and
// the texels it spans from the sprite's own u.
struct WsStripCopy {
    int32_t x, w, texels;
};
// Scaled mode, a screen tag with a step: the strip's tile at x (the tag's
// width, whatever the sprite's) repeated every step across the screen's
// width once squeezed about the tag's anchor, at most max copies (the one
// at x among them); 0 when the command has no such tag.
int ws_tiled_strip(int32_t x, WsStripCopy* out, int max);
// Native-wide, a repeat-rectangle tag: the x of further copies of a w-wide
// rectangle at x, every step, that reach into a revealed area, at most
// max of them.
int ws_nw_repeat_copies(int32_t x, int32_t w, int32_t* out, int max);
// 1 when the four vertices are the four corners of an upright rectangle.
int ws_axis_aligned_quad(const int32_t* xs, const int32_t* ys);
// Scaled mode with a mod HUD anchor: its x (base, centre or right edge).
int ws_projection_hud_anchor(int32_t* out);
// The third of a screen that holds an element's centre: 0, W/2 or W.
int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t screen_w);
double ws_auto_ui_size(void);
int32_t ws_ui_x(int32_t x, int32_t anchor, double s);
int32_t ws_shared_ui_delta(void);
// -1, or which copy of a shared item the command processor draws (0, 1).
extern int32_t ws_shared_ui_copy;

// ---- split viewports (widescreen_split.cpp) ----------------------------------------
// After each drawing-area command: which half of the display it covers.
void split_trace_note_draw_area(void);
// 1 while both halves were drawn within the last 8 frames (and the state
// gate, when configured, allows it).
int ws_vertical_split_active(void);
int gpu_last_frame_vertical_split_screen(void);
void gpu_vertical_split_debug(int* active, int* left_age, int* right_age);
// Base x of the local viewport layout, 0 while inactive.
uint32_t gpu_ws_netplay_local_viewport_base_x(void);
// At most 16 guest loads of the game's viewport width (physical addresses).
void gpu_ws_set_local_viewport_width_sites(const uint32_t* addresses, int32_t count);

// ---- results native overlay code asks for (through the overlay service table) ----
// The rules of the row-table sites above without a row (a cone row is still
// found by pc); the sprite anchor tag is with the packet tags above.
int psx_ws_cull_keep_result(int vanilla, int forced);
int psx_ws_aspect_cone_result(uint32_t pc, int vanilla, uint32_t object, int32_t x, int32_t z, int32_t y);
int32_t psx_ws_angle_widen(int32_t angle);
int psx_ws_masked_reject(uint32_t outcode, uint32_t mask);
int32_t psx_ws_cull_scale(int32_t value, int32_t half);

}  // extern "C"
