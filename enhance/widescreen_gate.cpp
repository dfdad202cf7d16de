// Whether the picture falls back to native 4:3: menus, movies and 2D
// screens were drawn for exactly 320 pixels and are not widened. Outside
// game mode the picture is 4:3. In game mode a configuration that holds game
// mode itself (forced 2D, every frame a game frame, GTE game mode) or a mod's
// world-scene callback widens it; otherwise the frame must show that it is a
// 3D world drawn past the 4:3 edges: untagged polygons overhanging the 4:3
// screen in two consecutive frames widen it, and the widened form is held a
// few frames after that evidence, longer while the game keeps projecting
// more than 47 vertices a frame, so that a single quiet frame does not
// flicker the picture. A movie (24-bit display or a recent colour MDEC
// decode) holds it at 4:3.
//
// The evidence comes from the GTE (projection notes, one per RTPS or RTPT)
// and the GP0 pipeline (overhang notes, one per polygon). Frame numbers are
// 32-bit and compared by unsigned difference, so they wrap and age out by
// themselves; a frame counter that runs backwards (a savestate load) drops
// a hold instead of keeping it.
#include <cstdint>

#include "debug/debug_hooks.h"
#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"

namespace {

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// A count per frame, restarted when the frame changes; the count of the
// frame before is kept when it was the one just before (frame ~0: none yet).
struct FrameCount {
    uint32_t frame, count, prev;
};
void roll(FrameCount& c, uint32_t f)
{
    if (f == c.frame)
        return;
    c.prev = f == c.frame + 1 ? c.count : 0;
    c.frame = f;
    c.count = 0;
}

// Projected vertices.
FrameCount s_gte{0xFFFFFFFFu, 0, 0};
// Frames of the last frame with more than 47 projected vertices, and of the
// last one that continued a run of such frames.
uint32_t s_last_world3d_stamp = static_cast<uint32_t>(-1000);
uint32_t s_sust_world3d_stamp = static_cast<uint32_t>(-1000);

// Overhanging untagged polygons of the frame being drawn; the frame of the
// last one with more than 3; the last frame that continued a run of those.
constexpr int32_t k_overhang_px = 24;
constexpr uint32_t k_overhang_polys = 3;
FrameCount s_ovh{0xFFFFFFFFu, 0, 0};
uint32_t s_ovh_stamp = static_cast<uint32_t>(-1000);
uint32_t s_sust_ovh_stamp = static_cast<uint32_t>(-1000);

// The hold of the world decision.
struct SceneLatch {
    uint32_t frame, since, active, held;
};
SceneLatch s_latch{};
// The decision kept across a mod's retained scene.
struct SceneHold {
    uint32_t valid, value, retained, key;
};
SceneHold s_hold{};

WsScenePredicate s_native_scene = nullptr;
WsScenePredicate s_world_scene = nullptr;
WsScenePredicate s_retained_scene = nullptr;

int32_t s_precise_nclip_cfg = 0;

// Evidence is held this many frames after its last sign.
constexpr uint32_t k_overhang_hold = 6, k_world3d_hold = 3, k_latch_hold = 7;
constexpr uint32_t k_world3d_verts = 47;

// The movie test runs once a frame: a 24-bit display or a recent colour
// decode (about 30 frames).
uint32_t s_fmv_frame = 0xFFFFFFFFu;
int s_fmv_cached = 0;

int movie_playing()
{
    const uint32_t frame = frame_now();
    if (frame != s_fmv_frame) {
        s_fmv_frame = frame;
        s_fmv_cached = gpu_display_is_depth24() || mdec_recently_active(30);
    }
    return s_fmv_cached;
}

// The world decision in game mode without configured evidence: 0 widened.
uint32_t scene_latch(uint32_t f)
{
    SceneLatch& l = s_latch;
    if (l.active && static_cast<int32_t>(f - l.frame) < 0)
        l.held = 0;
    l.active = 1;
    l.frame = f;
    if (f - s_sust_ovh_stamp <= k_overhang_hold) {
        l.held = 1;
        l.since = f;
        return 0;
    }
    if (l.held && f - s_last_world3d_stamp < k_world3d_hold) {
        l.since = f;
        return 0;
    }
    if (!l.held)
        return 1;
    if (f - l.since < k_latch_hold)
        return 0;
    l.held = 0;
    return 1;
}

// Native-wide with a retained-scene callback: a scene the callback marks
// (1 starts it, 2 continues it while the display origin stays) keeps the
// decision made before it.
int retained_decision(uint32_t r, int movie)
{
    const int d = s_retained_scene();
    if (movie) {
        s_hold = {1, 1, 0, s_hold.key};
        return 1;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    const uint32_t key = static_cast<uint32_t>(info.display_y) * 1024u + static_cast<uint32_t>(info.display_x);
    bool keep = false;
    if (d == 1) {
        s_hold.retained = 1;
        s_hold.key = key;
        keep = true;
    } else if (d == 2 && s_hold.retained && key == s_hold.key) {
        keep = true;
    } else {
        s_hold.retained = 0;
    }
    if (keep && s_hold.valid)
        return static_cast<int>(s_hold.value);
    s_hold.valid = 1;
    s_hold.value = r;
    return static_cast<int>(r);
}

// The GTE runs its full sequence while the engine counts projections or
// precise NCLIP may be asked for.
void gte_notes_refresh() { gte_enhance_set(GTE_ENH_WIDESCREEN, ws_mode != WS_MODE_OFF || s_precise_nclip_cfg); }

}  // namespace

extern "C" {

uint32_t ws_last_gte_stamp = static_cast<uint32_t>(-1000);

void ws_gate_mode_changed(void) { gte_notes_refresh(); }

// ---- evidence -------------------------------------------------------------------------------------------

void psx_ws_note_gte_project(int n)
{
    const uint32_t f = frame_now();
    roll(s_gte, f);
    s_gte.count += static_cast<uint32_t>(n);
    if (s_gte.count > 2 && ws_gte_game_mode_on())
        ws_last_gte_stamp = f;
    if (s_gte.count > k_world3d_verts && f != s_last_world3d_stamp) {
        if (f == s_last_world3d_stamp + 1)
            s_sust_world3d_stamp = f;
        s_last_world3d_stamp = f;
    }
}

void gpu_ws_note_polygon(uint32_t opcode)
{
    const uint32_t f = frame_now();
    roll(s_ovh, f);
    if (psx_ws_prim_is_tagged())
        return;
    int32_t lo, hi;
    prim_sx_extent(opcode, &lo, &hi);
    if (lo >= -k_overhang_px && hi <= gpu_ws_display_width() + k_overhang_px)
        return;
    if (++s_ovh.count != k_overhang_polys + 1)
        return;
    if (f == s_ovh_stamp + 1)
        s_sust_ovh_stamp = f;
    s_ovh_stamp = f;
}

void gpu_ws_get_gate_debug(WsGateDebug* out)
{
    if (!out)
        return;
    out->gte_frame = s_gte.frame;
    out->gte_count = s_gte.count;
    out->gte_prev_verts = s_gte.prev;
    out->last_gte_stamp = ws_last_gte_stamp;
    out->last_world3d_stamp = s_last_world3d_stamp;
    out->sust_world3d_stamp = s_sust_world3d_stamp;
    out->ovh_count = s_ovh.count;
    out->ovh_prev = s_ovh.prev;
    out->sust_ovh_stamp = s_sust_ovh_stamp;
    out->latch_held = s_latch.held;
}

// ---- scene callbacks -----------------------------------------------------------------------------------

void gpu_ws_set_native_scene_predicate(WsScenePredicate fn) { s_native_scene = fn; }
void psx_mod_set_world_scene_predicate(WsScenePredicate fn) { s_world_scene = fn; }
void psx_mod_set_retained_scene_predicate(WsScenePredicate fn)
{
    s_retained_scene = fn;
    s_hold = {0, 1, 0, 0};
}

int ws_world_scene(void) { return ws_mode == WS_MODE_NATIVE_WIDE && s_world_scene && s_world_scene(); }

// After a snapshot read: no latch, no hold, every stamp long past.
void gpu_ws_scene_reset(void)
{
    const uint32_t past = frame_now() - 1000u;
    s_latch = {};
    s_hold = {0, 1, 0, 0};
    s_gte = s_ovh = {0xFFFFFFFFu, 0, 0};
    s_fmv_frame = 0xFFFFFFFFu;
    ws_last_gte_stamp = s_last_world3d_stamp = s_sust_world3d_stamp = past;
    s_ovh_stamp = s_sust_ovh_stamp = past;
    ws_tags_reset();
    ws_backdrop_gate_reset();
    ws_bdx_reset();
}

// A render-pass checkpoint keeps the evidence beside the tags, so that a
// rolled-back pass neither adds evidence nor loses it.
namespace {
struct GateState {
    FrameCount gte;
    uint32_t last_gte_stamp, last_world3d_stamp, sust_world3d_stamp;
    FrameCount ovh;
    uint32_t ovh_stamp, sust_ovh_stamp;
    SceneLatch latch;
    SceneHold hold;
};
GateState s_saved{};
bool s_have_saved = false;
}  // namespace

void ws_gate_checkpoint_save(void)
{
    s_saved = {s_gte,   ws_last_gte_stamp, s_last_world3d_stamp, s_sust_world3d_stamp, s_ovh, s_ovh_stamp,
               s_sust_ovh_stamp, s_latch, s_hold};
    s_have_saved = true;
}

void ws_gate_checkpoint_restore(void)
{
    if (!s_have_saved)
        return;
    const GateState& g = s_saved;
    s_gte = g.gte;
    ws_last_gte_stamp = g.last_gte_stamp;
    s_last_world3d_stamp = g.last_world3d_stamp;
    s_sust_world3d_stamp = g.sust_world3d_stamp;
    s_ovh = g.ovh;
    s_ovh_stamp = g.ovh_stamp;
    s_sust_ovh_stamp = g.sust_ovh_stamp;
    s_latch = g.latch;
    s_hold = g.hold;
}

// ---- the decision --------------------------------------------------------------------------------------

int gpu_ws_present_native_43(void)
{
    if (ws_mode == WS_MODE_OFF)
        return 0;
    if (s_native_scene && s_native_scene())
        return 1;
    uint32_t r;
    if (!ws_game_mode()) {
        r = 1;
        s_latch.held = 0;
    } else if (ws_world_scene() || ws_game_mode_configured()) {
        r = 0;
    } else if (ws_bdx_veto()) {
        r = 1;
        s_latch.held = 0;
    } else {
        r = scene_latch(frame_now());
    }
    const bool plain = ws_mode != WS_MODE_NATIVE_WIDE || !s_retained_scene;
    if (r && plain)
        return 1;
    const int movie = movie_playing();
    if (plain)
        return movie;
    return retained_decision(r, movie);
}

// ---- precise NCLIP and the precision shadows ----------------------------------------------------------

int32_t gpu_ws_set_precise_nclip(int32_t flag)
{
    s_precise_nclip_cfg = flag != 0;
    gte_notes_refresh();
    gpu_pgxp_rederive_enable();
    return s_precise_nclip_cfg;
}

// Precise back-face tests apply exactly while the view is widened.
int gpu_ws_precise_nclip_enabled(void) { return s_precise_nclip_cfg && psx_ws_x_margin() > 0; }

int gpu_pgxp_rederive_enable(void)
{
    int on;
    if (gpu_texture_correction_enabled())
        on = 1;
    else if (gte_geometry_correction_enabled() || s_precise_nclip_cfg)
        on = 1;
    else
        on = gpu_ws_native_wide_projection_correction(nullptr) != 0;
    return pgxp_set_enabled(on);
}

}  // extern "C"
