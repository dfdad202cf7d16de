// Configuration intake at start (see config_intake.h). Values whose owner
// does not exist in this build (the VSync-query shortcut's horizon lists,
// the netplay session's local viewport layout and aspect, the translation
// of text, rewind) are left where the configuration records
// hold them, each at a named hand-off below.
#include "frontend/config_intake.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <SDL.h>

#include "config/game_options.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/dynres.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/mod_input.h"
#include "frontend/launch_guards.h"
#include "frontend/launch_media.h"
#include "frontend/mod_host.h"
#include "frontend/netplay_glue.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_runtime.h"
#include "platform/host_path.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_interp_sites.h"
#include "runtime/core/psx_vsync_query.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/sio/sio.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace fs = std::filesystem;
using KestravinV4::GameConfig;
using KestravinV4::RuntimeConfig;
using KestravinV4::UserSettings;

namespace {

// ---- mod-owned baseline -----------------------------------------------------------------
// The values mods may change during a session, as the launch left them.
struct ModOwnedBaseline {
    // False until intake_reset_mod_owned_state first runs. That call captures the values below;
    // later calls put them back instead.
    bool saved = false;
    int32_t vsync = 1;
    int32_t frame_interpolation = 0;
    int32_t frame_interpolation_fps = 0;
    uint8_t auto_skip_fmv = 0;
    // The two frame periods go back only when a mod had set g_mod_native_vblank_rate to 1, unlike
    // the other fields, which go back on every later reset.
    double guest_frame_period_ms = 0;
    double frame_period_ms = 0;
};
// Lives as long as the process, so that a second session starts from the launch's values and not
// from what the mods of the first one left.
ModOwnedBaseline s_mod_owned_baseline;

// Codes of the four pad hotkeys when settings.toml gives an invalid one.
constexpr int32_t k_rewind_pad_default = 1272;
// Codes above 1000 are 1000 plus a bit mask of gamepad buttons, the form direct_shortcut builds:
// 2040 is 1000 + 1024 + 16, bits 10 and 4.
constexpr int32_t k_save_state_menu_pad_default = 2040;
constexpr int32_t k_fast_forward_pad_default = 1528;
constexpr int32_t k_fast_forward_toggle_pad_default = 0;
// The deadzone of a player nothing configures.
constexpr int32_t k_deadzone_default = 3277;

// A variable that is set but empty counts as unset here. PSX_IDLE_SKIP is tested with getenv
// directly instead, so there even an empty value counts as set.
const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

fs::path anchored(const char* argv0, const fs::path& p) { return anchor_on_exe_dir(argv0, p); }

// Makes the keys of the disc maps, so a lookup has to upper-case the stem as well. The cast to
// unsigned char matters because toupper is undefined for negative char values, which bytes of
// non-ASCII names can be.
std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- hand-offs to consumers this build lacks -----------------------------------------------
// Each names the consumer and the setter its values are for; until the
// consumer exists they stay in the configuration record.

// ---- game.toml steps ---------------------------------------------------------------------

// The VSync-query shortcut's horizon call sites; the query itself stays
// unconfigured.
void vsync_query_horizon_sites(const std::vector<uint32_t>& sites, const std::vector<uint32_t>& extra)
{
    // Both lists are only added to here; nothing in this step clears sites that were registered
    // before.
    for (uint32_t ra : sites)
        psx_vsync_query_hle_add_event_horizon_site(ra);
    for (uint32_t ra : extra)
        psx_vsync_query_hle_add_extra_event_horizon_site(ra);
}

// What a netplay session will require of the disc, title-wide and by disc.
void netplay_disc_requirements(const GameConfig& cfg)
{
    KestravinV4::NetplayDiscExpect& e = g_netplay_disc_expect;
    // Cleared as a whole first, so that no requirement of a previously loaded title survives in a
    // field.
    e = {};
    e.require_cue = cfg.netplay_require_cue;
    e.required_tracks = cfg.netplay_required_tracks;
    // The flag travels with the number because any sector value, 0 included, could be a real
    // requirement.
    e.has_required_leadout_lba = cfg.netplay_has_required_leadout_lba;
    e.required_leadout_lba = uint32_t(cfg.netplay_required_leadout_lba);
    e.required_disc_fp = cfg.netplay_required_disc_fp;
    g_disc_netplay_fps.clear();
    // Discs and fingerprints are paired by index and the shorter list ends the loop. An empty
    // fingerprint leaves its disc without an entry. A disc file "Game 1.cue" gets the key "GAME
    // 1"; two discs with the same stem share one key and the later one wins.
    for (size_t i = 0; i < cfg.discs.size() && i < cfg.netplay_required_disc_fps.size(); i++)
        if (!cfg.netplay_required_disc_fps[i].empty())
            g_disc_netplay_fps[upper(cfg.discs[i].stem().string())] = cfg.netplay_required_disc_fps[i];
}

// A count for the machine core's setters, which keep what they can hold.
int32_t site_count(size_t n) { return int32_t(std::min<size_t>(n, size_t(INT32_MAX))); }

// The row tables, each as parallel arrays of its fields.
void widescreen_row_tables(const GameConfig& cfg)
{
    // Scratch columns shared by all the tables below. They are refilled for the next table and die
    // at return, so each setter has to take its values during the call.
    std::vector<uint32_t> addr, word, mask;
    std::vector<int32_t> a, b, c, d, e, f;
    // Has to run between two tables: without it the next table would begin with the previous one's
    // rows, and its columns could differ in length.
    const auto reset = [&] {
        for (std::vector<uint32_t>* v : {&addr, &word, &mask})
            v->clear();
        for (std::vector<int32_t>* v : {&a, &b, &c, &d, &e, &f})
            v->clear();
    };
    for (const KestravinV4::WidescreenMaskedRejectSite& r : cfg.widescreen_cull_masked_reject) {
        addr.push_back(r.address);
        word.push_back(r.expected);
        mask.push_back(r.reject_mask);
    }
    // The columns share one index, so a single count serves them all. An empty table is still
    // handed over, with count 0.
    gpu_ws_set_masked_reject_sites(addr.data(), word.data(), mask.data(), site_count(addr.size()));
    reset();
    for (const KestravinV4::WidescreenCullKeepSite& r : cfg.widescreen_cull_keep) {
        addr.push_back(r.address);
        // A signed column carries the unsigned result; the cast keeps its bits.
        word.push_back(r.expected);
        a.push_back(int32_t(r.result));
    }
    gpu_ws_set_cull_keep_sites(addr.data(), word.data(), a.data(), site_count(addr.size()));
    reset();
    for (const KestravinV4::WidescreenCullScaleSite& r : cfg.widescreen_cull_scale) {
        addr.push_back(r.address);
        word.push_back(r.expected);
        a.push_back(int32_t(r.operand));
        b.push_back(r.half_extent);
    }
    gpu_ws_set_cull_scale_sites(addr.data(), word.data(), a.data(), b.data(), site_count(addr.size()));
    reset();
    for (const KestravinV4::WidescreenAngleSite& r : cfg.widescreen_cull_angle) {
        addr.push_back(r.address);
        word.push_back(r.expected);
    }
    gpu_ws_set_angle_sites(addr.data(), word.data(), site_count(addr.size()));
    reset();
    // The one table with settings of its own beside the rows: the cone's forward address, offsets
    // and queue arrays go along in the same call.
    const GameConfig::WidescreenAspectCone& cone = cfg.widescreen_cull_aspect_cone;
    for (const KestravinV4::WidescreenAspectConeSite& r : cone.sites) {
        addr.push_back(r.address);
        word.push_back(r.expected);
        a.push_back(r.cosine_threshold);
        b.push_back(r.object_reg);
        c.push_back(r.x_reg);
        d.push_back(r.z_reg);
        e.push_back(r.y_reg);
        f.push_back(r.queue_guard);
    }
    // The argument order is address, expected word, threshold, then the object, x, z and y
    // registers and the queue guard. Note that z comes before y, as in the columns filled above.
    gpu_ws_set_aspect_cone(addr.data(), word.data(), a.data(), b.data(), c.data(), d.data(), e.data(), f.data(),
                           site_count(addr.size()), cone.forward_addr, cone.object_type_offset,
                           int32_t(cone.hysteresis_pixels), int32_t(cone.queue_reserve), cone.queue_count_addrs.data(),
                           cone.queue_capacities.data(), cone.queue_type_masks.data());
}

// The native-wide and HUD options: where HUD sprites and elements go, how
// backdrops fill the revealed sides, and the split local viewport a netplay
// session would show. The presentation takes the anchor and the native-wide
// switch at its next change of aspect. Unless the title asks for the full
// mirror, the wide surfaces take their 4:3 band from the picture itself
// (fast native-wide mode).
void widescreen_view_options(const GameConfig& cfg)
{
    g_ws_anchor_addr = cfg.widescreen_sprite_anchor_addr;
    g_ws_hud_sprt = cfg.widescreen_hud_sprt_squash ? 1 : 0;
    g_ws_native_wide = cfg.widescreen_native_wide ? 1 : 0;
    g_ws_projection_mode = -1;
    gpu_ws_set_nw_hud_corners(cfg.widescreen_nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(cfg.widescreen_nw_left_hud_packet_lo, cfg.widescreen_nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(cfg.widescreen_nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(cfg.widescreen_nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(cfg.widescreen_nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(cfg.widescreen_nw_textured_edges, cfg.widescreen_nw_textured_edge_scale);
    // The sense is inverted: asking for the full mirror passes 0, and leaving it out passes 1.
    gl_renderer_set_wide_fast(cfg.widescreen_nw_full_mirror ? 0 : 1);
    const std::vector<uint32_t>& bd = cfg.widescreen_backdrop_x_sites;
    // Unlike the other site lists, this one is handed over only when it has entries, so an empty
    // list leaves the engine's present sites alone.
    if (!bd.empty())
        psx_ws_set_backdrop_sites(bd.data(), site_count(bd.size()));

    // Only this exact text turns the split on; any other value, including a different spelling,
    // means no split.
    const bool split = cfg.netplay_local_viewport == "vertical_split";
    g_netplay_local_viewport = split ? 1 : 0;
    const std::string& aspect = cfg.netplay_local_viewport_aspect;
    // The numbers are codes, not ratios: "21:9" becomes 2 and "fixed" becomes 4. Text that matches
    // none of the four becomes 0.
    g_netplay_local_viewport_aspect = aspect == "16:9"       ? 1
                                      : aspect == "21:9"     ? 2
                                      : aspect == "adaptive" ? 3
                                      : aspect == "fixed"    ? 4
                                                             : 0;
    // With a split, native-wide is the default and the renderer value "projection" is the one way
    // to turn it off.
    gpu_ws_set_local_viewport_native_wide(split && cfg.netplay_local_viewport_renderer != "projection");
    const std::vector<uint32_t>& widths = cfg.netplay_local_viewport_width_sites;
    gpu_ws_set_local_viewport_width_sites(widths.data(), site_count(widths.size()));
    // Copied into 32-bit signed values because the setter takes an array of that type; the same is
    // done for the gameplay state values.
    const std::vector<int32_t> gate(cfg.netplay_local_viewport_state_values.begin(),
                                    cfg.netplay_local_viewport_state_values.end());
    gpu_ws_set_local_viewport_state_gate(cfg.netplay_local_viewport_state_addr, gate.data(),
                                         site_count(gate.size()));
}

// The widescreen engine's settings of game mode and margins, its culling-site
// lists and the automatic detector, each list as written (the engine masks
// and caps its copy), its row tables and precise NCLIP.
void widescreen_engine_tables(const GameConfig& cfg)
{
    // Every count goes through site_count, so a list longer than INT32_MAX is cut and not turned
    // into a negative count.
    const auto n = [](const std::vector<uint32_t>& v) { return site_count(v.size()); };
    gpu_ws_set_full_2d(cfg.widescreen_full_2d);
    gpu_ws_set_gte_game_mode(cfg.widescreen_gte_game_mode);
    const std::vector<int32_t> values(cfg.widescreen_gameplay_state_values.begin(),
                                      cfg.widescreen_gameplay_state_values.end());
    gpu_ws_set_gameplay_state_gate(cfg.widescreen_gameplay_state_addr, values.data(), site_count(values.size()));
    gpu_ws_set_cull_guard_pixels(cfg.widescreen_cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(cfg.widescreen_cull_activation_guard_pixels);

    const std::vector<uint32_t>&bias = cfg.widescreen_cull_bias_sites, &slti = cfg.widescreen_cull_slti_sites,
                              &range = cfg.widescreen_cull_range_sites;
    gpu_ws_set_explicit_cull_sites(bias.data(), n(bias), slti.data(), n(slti), range.data(), n(range));
    // Setters that share one signature. A further list of that kind needs only another row here;
    // setters with other arguments are called separately.
    const struct {
        int32_t (*set)(const uint32_t*, int32_t);
        // A reference into cfg, not a copy. That is enough because the table is used up within
        // this function.
        const std::vector<uint32_t>& sites;
    } lists[] = {
        {gpu_ws_set_slti_lower_cull_sites, cfg.widescreen_cull_slti_lower_sites},
        {gpu_ws_set_bias_lower_cull_sites, cfg.widescreen_cull_bias_lower_sites},
        {gpu_ws_set_negsub_cull_sites, cfg.widescreen_cull_negsub_sites},
        {gpu_ws_set_vxrange_cull_sites, cfg.widescreen_cull_vxrange_sites},
        {gpu_ws_set_depth_cull_sites, cfg.widescreen_cull_depth_sites},
        {gpu_ws_set_plane_nx_sites, cfg.widescreen_cull_plane_nx_sites},
        {gpu_ws_set_xclip_load_sites, cfg.widescreen_cull_xclip_load_sites},
    };
    for (const auto& l : lists)
        l.set(l.sites.data(), n(l.sites));
    const std::vector<uint32_t>&bltz = cfg.widescreen_cull_bltz_sites, &bgez = cfg.widescreen_cull_bgez_sites,
                              &keep = cfg.widescreen_cull_branch_keep_sites;
    gpu_ws_set_branch_cull_sites(bltz.data(), n(bltz), bgez.data(), n(bgez), keep.data(), n(keep));
    // A clip edge is compared with the configured width, else the first
    // screen-width immediate.
    const std::vector<uint32_t>&w_imms = cfg.widescreen_cull_screen_w_imms, &h_imms = cfg.widescreen_cull_screen_h_imms;
    // With no configured width, immediates of 512 and 320 give 512, since only the first counts.
    // With neither, the width is 320.
    const uint32_t width = cfg.widescreen_cull_clip_edge_width > 0 ? uint32_t(cfg.widescreen_cull_clip_edge_width)
                           : !w_imms.empty()                        ? w_imms[0]
                                                                    : 320u;
    const std::vector<uint32_t>& edges = cfg.widescreen_cull_clip_edge_x_load_sites;
    gpu_ws_set_clip_edge_x_load_sites(edges.data(), n(edges), width);
    std::vector<uint32_t> bound_sites, bound_words;
    for (const KestravinV4::WidescreenSignedBoundSite& b : cfg.widescreen_signed_x_bound) {
        bound_sites.push_back(b.address);
        bound_words.push_back(b.expected);
    }
    gpu_ws_set_signed_x_bound_sites(bound_sites.data(), bound_words.data(), n(bound_sites));
    gpu_ws_set_auto_hooks(cfg.widescreen_cull_auto_screen_x, cfg.widescreen_cull_auto_backdrop);
    // One call carries both lists, so either of them being filled is enough to make it, and the
    // other may go along empty.
    if (!w_imms.empty() || !h_imms.empty())
        gpu_ws_set_cull_imms(w_imms.data(), n(w_imms), h_imms.data(), n(h_imms));
    widescreen_row_tables(cfg);
    gpu_ws_set_precise_nclip(cfg.widescreen_precise_nclip);
    widescreen_view_options(cfg);
}

// Automatic UI squash and its anchoring, the revealed sides' clearing and
// the title's 2D background engine.
void widescreen_prepass_and_backgrounds(const GameConfig& cfg)
{
    gpu_ws_set_auto_ui_squash(cfg.widescreen_auto_ui_squash);
    // Only the value 1 selects in-place anchoring, and likewise 1 selects proportional size in the
    // next call; other values switch the option off.
    gpu_ws_set_auto_ui_in_place(cfg.widescreen_auto_ui_anchor == 1);
    gpu_ws_set_auto_ui_proportional(cfg.widescreen_auto_ui_size == 1);
    gpu_ws_set_clear_reveal(cfg.widescreen_clear_reveal);
    gpu_ws_bg2d_configure(cfg.widescreen_bg2d_layer_base, cfg.widescreen_bg2d_ring_base,
                          cfg.widescreen_bg2d_map_size_addr, cfg.widescreen_bg2d_layer_stride_addr,
                          cfg.widescreen_bg2d_ring_cols, cfg.widescreen_bg2d_layer_count,
                          cfg.widescreen_bg2d_layer_struct_stride, cfg.widescreen_bg2d_packet_cap);
}

// The clamp sites go to the interpreter, which keeps the first 256; the
// dome's call sites, as written, to the GTE, which masks its first 32.
void guest_code_sites(const GameConfig& cfg)
{
    psx_draw_distance_set_clamp_sites(cfg.draw_distance_clamp.data(), site_count(cfg.draw_distance_clamp.size()));
    gte_ws_configure_dome_sites(cfg.widescreen_dome_call_sites.data(), site_count(cfg.widescreen_dome_call_sites.size()));
}

// The keys have no effect beyond this message, which depends on their presence, not their value:
// turbo_loads = false is reported too.
void deprecated_turbo_keys(const RuntimeConfig& rt)
{
    if (!rt.has_turbo_loads && !rt.has_offer_turbo_loads)
        return;
    const char* a = rt.has_turbo_loads ? "turbo_loads" : "";
    // The separator appears only between two names, so the message reads "turbo_loads",
    // "offer_turbo_loads" or "turbo_loads / offer_turbo_loads".
    const char* sep = rt.has_turbo_loads && rt.has_offer_turbo_loads ? " / " : "";
    const char* b = rt.has_offer_turbo_loads ? "offer_turbo_loads" : "";
    std::printf("kestravin: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                a, sep, b);
}

void guest_cycle_scale(const RuntimeConfig& rt)
{
    // The gates are set up before the scale itself. Clearing the RAM gate first keeps predicates
    // of an earlier configuration from adding to the new ones.
    psx_guest_cycle_scale_set_gated(rt.guest_cycle_scale_gated ? 1 : 0);
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_ram_reader(gcs_gate_read_ram);
    for (const RuntimeConfig::GuestCycleScaleGatePred& g : rt.guest_cycle_scale_gate)
        psx_guest_cycle_scale_ram_gate_add(g.addr, g.size, g.mask, g.value);
    psx_guest_cycle_scale_set(uint32_t(rt.guest_cycle_scale));
    // The environment wins over game.toml. Text that is not a number makes atoi return 0, which is
    // ignored like a negative value, so the title's scale stays.
    if (const char* v = env("PSX_GUEST_CYCLE_SCALE")) {
        const int n = std::atoi(v);
        if (n > 0)
            psx_guest_cycle_scale_set(uint32_t(n));
    }
    // Read back from the core instead of reusing the requested number, so the message shows the
    // scale that is really configured after both sources.
    const uint32_t scale = psx_guest_cycle_scale_config();
    if (scale != 1)
        std::fprintf(stderr,
                     "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                     "VBlank/timers/CD/SPU/DMA unchanged)\n",
                     scale, rt.guest_cycle_scale_gate.empty() ? "" : ", RAM gate",
                     rt.guest_cycle_scale_gated ? ", mod gate" : "", scale);
}

// Sets the title's values as a base. Keys present in settings.toml later replace some of these
// globals in intake_user_settings, so this has to run before it.
void video_values(const RuntimeConfig& rt)
{
    g_video_scale = rt.supersampling;
    g_video_depth24_trailing_margin = rt.depth24_trailing_margin;
    g_video_internal_res = rt.internal_resolution;
    // 0 says that the player has not chosen a resolution; while it stays 0,
    // intake_apply_mod_owned_values may let a mod's request replace the title's value.
    g_video_internal_res_chosen = 0;
    g_video_ref_lines = rt.resolution_reference_lines;
    g_video_dynres = rt.dynamic_resolution ? 1 : 0;
    g_video_dynres_min = rt.dynamic_resolution_min;
    // A width of 0 or less means unconfigured and leaves the window's existing width.
    if (rt.window_width > 0)
        g_video_win_w = rt.window_width;
    g_video_aa = rt.antialiasing ? 1 : 0;
    g_video_post_aa = rt.antialiasing_mode;
    g_video_bloom = rt.bloom;
    // A path longer than the fixed buffer is cut, but the result still ends in a null character.
    std::snprintf(g_video_post_shader, sizeof g_video_post_shader, "%s", rt.post_shader.string().c_str());
    g_video_ss_milli = rt.supersample_milli;
    g_video_texfilter = rt.texture_filtering;
    g_video_renderer = rt.renderer;
    g_video_screen = rt.crt_filter;
    g_video_aspect_num = rt.aspect_w;
    g_video_aspect_den = rt.aspect_h;
    PGXPSessionRequest& p = g_video_pgxp_request;
    p.geometry_correction = rt.geometry_correction;
    p.perspective_texturing = rt.perspective_texturing;
    p.cpu_tracking = rt.pgxp_cpu_mode;
    p.tolerance = static_cast<float>(rt.pgxp_tolerance);
    // The presence flags tell a tolerance or fallback written in game.toml from a default of the
    // same value.
    p.tolerance_present = rt.has_pgxp_tolerance;
    p.position_fallback = rt.pgxp_position_fallback;
    p.position_fallback_present = rt.has_pgxp_position_fallback;
    p.preserve_projection = rt.pgxp_preserve_projection;
    p.mod_only = rt.pgxp_mod_only;
    g_video_pgxp_depth_buffer = rt.pgxp_depth_buffer ? 1 : 0;
    g_video_fmv_chroma = rt.fmv_chroma_smoothing ? 1 : 0;
    g_video_texture_lod = rt.texture_lod;
    g_video_aniso = rt.anisotropic_filtering;
    g_video_accurate_blending = rt.accurate_blending ? 1 : 0;
    g_video_dithering = rt.dithering;
    g_video_pgxp_color_correction = rt.pgxp_color_correction ? 1 : 0;
    g_video_pgxp_seam = rt.pgxp_seam;
    g_video_pgxp_depth_threshold = static_cast<float>(rt.pgxp_depth_threshold);
}

// The direct shortcut: one gamepad button becomes a pad hotkey.
void direct_shortcut(const RuntimeConfig& rt)
{
    // Runs during the game.toml step, so a hotkey in settings.toml for the same action replaces
    // this one afterwards.
    if (rt.direct_shortcut.empty())
        return;
    int32_t* target = nullptr;
    if (rt.direct_shortcut == "rewind")
        target = &g_hotkey_pad_rewind;
    else if (rt.direct_shortcut == "save_state_menu")
        target = &g_hotkey_pad_save_state_menu;
    else if (rt.direct_shortcut == "fast_forward")
        target = &g_hotkey_pad_fast_forward;
    else if (rt.direct_shortcut == "fast_forward_toggle")
        target = &g_hotkey_pad_fast_forward_toggle;
    // SDL returns -1 for a name it does not know, which the next test rejects. The upper limit of
    // 26 keeps the mask in the code small. Button 9 gives 1000 + 512 = 1512, and button 0 gives
    // 1001, so each result is above 1000.
    const int button = SDL_GameControllerGetButtonFromString(rt.direct_shortcut_button.c_str());
    if (!target || button < 0 || button >= 26) {
        std::fprintf(stderr, "kestravin: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                     rt.direct_shortcut.c_str(), rt.direct_shortcut_button.c_str());
        return;
    }
    *target = 1000 + (1 << button);
}

void controller_defaults(const RuntimeConfig& rt, LaunchIntake& in)
{
    // Mode 1 is the default for both players; intake_connect_pads reports it as analog.
    in.pad_mode[0] = rt.has_pad_modes ? rt.p1_mode : 1;
    in.pad_mode[1] = rt.has_pad_modes ? rt.p2_mode : 1;
    // A second copy of the title's modes. Settings may overwrite pad_mode, and
    // intake_user_settings restores it from here when lock_mode is set.
    in.lock_pad_mode[0] = in.pad_mode[0];
    in.lock_pad_mode[1] = in.pad_mode[1];
    in.device[0] = rt.has_p1_device ? rt.p1_device : "keyboard";
    in.device[1] = rt.has_p2_device ? rt.p2_device : "none";
    in.deadzone[0] = in.deadzone[1] = rt.has_deadzone ? rt.deadzone : k_deadzone_default;
    // -1 marks the common deadzone as unset, which intake_connect_pads then replaces by the
    // default. The players' own values above get the default at once.
    in.common_deadzone = rt.has_deadzone ? rt.deadzone : -1;
    in.lock_mode = rt.lock_mode;
    // The setter takes a truth value: port 2 gives 1 and anything else 0. Without the key the
    // serial port's current setting stays.
    if (rt.has_multitap_port)
        sio_set_multitap_port(rt.multitap_port == 2);
    if (rt.has_multitap_analog)
        sio_set_multitap_analog(rt.multitap_analog ? 1 : 0);
    sio_set_legacy_cfg(rt.legacy_pad_config ? 1 : 0);
}

void overlay_region(const GameConfig& cfg)
{
    // The mask strips the segment bits, leaving a physical address: a load address of 0x80010000
    // with 0x50000 bytes of text ends at 0x60000.
    const uint32_t end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFFu;
    // An end within the first 64 KiB is not taken as a floor; the existing value stays.
    if (end > 0x10000u)
        g_overlay_region_floor = end;
    // Compared with the floor just derived from the text end, before either override below. A
    // program loaded at 0x80010000 gives exactly 0x10000, which is not above the limit, so
    // g_text_image_lo keeps its value.
    const uint32_t lo = cfg.load_address & 0x1FFFFFFFu;
    if (lo > 0x10000u && lo < g_overlay_region_floor)
        g_text_image_lo = lo;
    const RuntimeConfig& rt = cfg.runtime;
    // An explicit floor in game.toml replaces the derived one, provided that its physical address
    // is at least 0x10000.
    if (rt.has_overlay_region_floor && (rt.overlay_region_floor & 0x1FFFFFFFu) > 0xFFFFu)
        g_overlay_region_floor = rt.overlay_region_floor & 0x1FFFFFFFu;
    // Applied last, so it wins over game.toml. Base 0 accepts both "0x60000" and decimal.
    // Unreadable text gives 0, which the range test drops.
    if (const char* v = env("PSX_OVERLAY_REGION_FLOOR")) {
        const uint32_t f = uint32_t(std::strtoul(v, nullptr, 0)) & 0x1FFFFFFFu;
        if (f > 0xFFFFu)
            g_overlay_region_floor = f;
    }
    std::printf("kestravin: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);
}

}  // namespace

// ---- game.toml ------------------------------------------------------------------------------

void intake_game_config(const GameConfig& cfg, const char* argv0, LaunchIntake& in)
{
    // This has to come before intake_user_settings, which reads the roster, the current disc and
    // the locked pad modes stored here and replaces values only where settings.toml has a key.
    const RuntimeConfig& rt = cfg.runtime;
    // Identity, and the disc maps keyed by the disc's stem.
    if (!cfg.name.empty())
        s_picker_game_name = cfg.name;
    in.title_name = cfg.name;
    in.title_id = cfg.id;
    // Reduced to one or two local players: a title for four gives 2, and 0 gives 1.
    in.players = cfg.players > 1 ? 2 : 1;
    netplay_disc_requirements(cfg);
    // A title profile whose settings both peers share negotiates them.
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    // Either source is enough: the title's own key or a shared settings package. The profile
    // pointer can be null and is tested first.
    KestravinV4::mod_runtime_set_netplay_content_negotiation(cfg.netplay_content_negotiation ||
                                                             (profile && profile->settings_package));
    // Paired by index and keyed like the netplay fingerprints; cleared first so that serials of
    // another title do not remain.
    g_disc_serials.clear();
    for (size_t i = 0; i < cfg.discs.size() && i < cfg.disc_serials.size(); i++)
        if (!cfg.disc_serials[i].empty())
            g_disc_serials[upper(cfg.discs[i].stem().string())] = cfg.disc_serials[i];
    in.roster = cfg.discs;
    // The first disc of the roster is only a starting choice; intake_user_settings may replace it
    // by a path or by a selected number.
    in.disc_current = cfg.discs.empty() ? std::string() : cfg.discs.front().string();
    if (rt.has_window_title)
        in.window_title = rt.window_title;
    if (rt.has_memcard_dir)
        in.state_dir = anchored(argv0, rt.memcard_dir);
    // Language, load speed and known loads, for the CD-ROM after its start.
    in.language = rt.language;
    // An empty speed and a rate of 0 stand for "not configured" in the launch record.
    in.disc_speed = rt.has_disc_speed ? rt.disc_speed : std::string();
    in.instant_rate = rt.has_instant_max_per_frame ? rt.instant_max_per_frame : 0;
    in.warm_routes = rt.warm_cd_routes;
    deprecated_turbo_keys(rt);
    // The title's choice is kept apart from the live switch, because intake_reset_mod_owned_state
    // needs it to undo what a mod did to the switch.
    in.turbo_audio_sink_config = rt.turbo_audio_sink;
    if (rt.turbo_audio_sink) {
        g_turbo_audio_sink_enabled = 1;
        std::printf("kestravin: turbo_audio_sink enabled (opt-in)\n");
    }
    vsync_query_horizon_sites(cfg.load_accel_vsync_query_event_horizon_sites,
                              cfg.load_accel_vsync_query_event_horizon_extra_sites);
    video_values(rt);
    g_low_latency_input = rt.low_latency_input ? 1 : 0;
    gl_renderer_set_texture_window_batching(rt.texture_window_batching ? 1 : 0);
    g_render_thread = rt.render_thread ? 1 : 0;
    g_present_thread = rt.present_thread ? 1 : 0;
    g_frame_generation = rt.frame_generation ? 1 : 0;
    g_frame_generation_method = rt.frame_generation_method;
    guest_cycle_scale(rt);
    g_video_vsync = rt.vsync;
    g_frame_interpolation = rt.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = rt.frame_interpolation_fps;
    g_fmv_skip_total_table = rt.fmv_skip_total_table;
    g_fmv_skip_movie_id = rt.fmv_skip_movie_id;
    // A total of 0 means not given and leaves the existing end total.
    if (rt.fmv_skip_end_total != 0)
        g_fmv_skip_end_total = rt.fmv_skip_end_total;
    g_fmv_skip_no_xa = rt.fmv_skip_no_xa ? 1 : 0;
    g_fmv_skip_no_xa_hold = rt.fmv_skip_no_xa_hold;
    widescreen_engine_tables(cfg);
    widescreen_prepass_and_backgrounds(cfg);
    guest_code_sites(cfg);
    in.spu_hq = rt.spu_hq;
    g_auto_skip_fmv = rt.auto_skip_fmv ? 1 : 0;
    direct_shortcut(rt);
    controller_defaults(rt, in);
    // The executable and the BIOS choices.
    in.fast_boot = rt.fast_boot;
    in.bios_hle = rt.bios_hle;
    in.bios_hle_keep_intro = rt.bios_hle_keep_intro;
    s_openbios_allowed = rt.openbios;
    psx_hle_scheduler_set_default(rt.hle_scheduler ? 1 : 0);
    // PSX_IDLE_SKIP, when set, overrides the title's choice.
    if (!std::getenv("PSX_IDLE_SKIP"))
        psx_idle_skip_set_enabled(rt.idle_skip ? 1 : 0);
    overlay_region(cfg);
    // The overlay cache names its directories by the code-generation key.
    in.has_overlay_codegen_hash = rt.overlay_cache;
    // The key is computed only when the overlay cache is on. Consumers have to look at
    // has_overlay_codegen_hash, since 0 alone does not say that there is no key.
    in.overlay_codegen_hash = rt.overlay_cache ? KestravinV4::overlay_codegen_config_hash(cfg) : 0;
    in.audio_buffer_ms = rt.buffer_ms;
    std::printf("kestravin: loaded game config %s (%s, %s)\n", cfg.config_path.string().c_str(), cfg.name.c_str(),
                cfg.id.c_str());
}

// ---- settings.toml --------------------------------------------------------------------------

UserSettings load_settings_for_launch(const fs::path& path)
{
    // A syntax error does not stop the launch: the file is moved aside, the player is warned and
    // the run goes on with default settings.
    UserSettings s = KestravinV4::load_user_settings(path);
    if (!s.parse_error)
        return s;
    // Appends to the full name, so settings.toml becomes settings.toml.bad in the same directory.
    fs::path bad = path;
    bad += ".bad";
    std::error_code ec;
    // Removes the copy of an earlier failure so that it cannot stand in the way of the rename.
    // Having nothing to remove is not an error.
    fs::remove(bad, ec);
    // Overwrites the error code of the removal, so the message below depends on the rename alone.
    fs::rename(path, bad, ec);
    std::string text = "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, "
                       "BIOS/disc paths, everything).\n\n";
    text += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
    text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
            "settings.toml will be written).";
    launcher_warning("Settings file ignored", text);
    // Returns a fresh record, not the one that carries the parse error, so nothing read from the
    // broken file reaches the run.
    return UserSettings{};
}

// Keeps 0, 1 to 26, 100 to 111 and everything above 1000. The rest gives the fallback: -1, 27 and
// 500, and also 1000 itself, which would be an empty button mask.
int32_t pad_hotkey_code(int32_t v, int32_t fallback)
{
    if (v == 0 || (v >= 1 && v <= 26) || (v >= 100 && v <= 111) || v > 1000)
        return v;
    return fallback;
}

void intake_user_settings(const UserSettings& s, const GameConfig* game, const char* argv0, bool disc_given,
                          bool bios_given, LaunchIntake& in)
{
    // The pattern throughout: a value is taken only when its key was present, so an absent key
    // leaves what game.toml or the program's defaults set.
    if (s.has_renderer) {
        // Without a game configuration Vulkan counts as not offered. A stored choice of 2 then
        // becomes 1, OpenGL, and the settings file itself is not changed.
        const bool vulkan_offered = game && game->runtime.offer_vulkan;
        if (s.renderer == 2 && !vulkan_offered) {
            g_video_renderer = 1;
            std::printf("kestravin: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                        "using OpenGL.\n");
        } else {
            g_video_renderer = s.renderer;
        }
    }
    if (s.has_player_name && !s.player_name.empty())
        in.player_name = s.player_name;
    // Choosing supersampling also drops the title's internal resolution. The order matters: when
    // both keys are present, the resolution below is written after this reset and survives it.
    if (s.has_supersampling) {
        g_video_scale = s.supersampling;
        g_video_internal_res = 0;
    }
    if (s.has_internal_resolution)
        g_video_internal_res = s.internal_resolution;
    // Either key counts as the player's own choice and keeps a mod's resolution request from being
    // applied later.
    if (s.has_supersampling || s.has_internal_resolution)
        g_video_internal_res_chosen = 1;
    if (s.has_dynamic_resolution)
        g_video_dynres = s.dynamic_resolution ? 1 : 0;
    if (s.has_dynamic_resolution_min)
        g_video_dynres_min = s.dynamic_resolution_min;
    if (s.has_window_width)
        g_video_win_w = s.window_width;
    if (s.has_antialiasing)
        g_video_aa = s.antialiasing ? 1 : 0;
    if (s.has_texture_filtering)
        g_video_texfilter = s.texture_filtering;
    if (s.has_geometry_correction)
        g_video_pgxp_request.geometry_correction = s.geometry_correction;
    if (s.has_perspective_texturing)
        g_video_pgxp_request.perspective_texturing = s.perspective_texturing;
    if (s.has_crt_filter)
        g_video_screen = s.crt_filter;
    // An out-of-range factor is reported and skipped, so the launch record keeps its previous
    // value.
    if (s.has_fov_scale) {
        if (psx_projection_scale_valid(s.fov_scale))
            in.fov_scale = s.fov_scale;
        else
            std::fprintf(stderr, "kestravin: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                         s.fov_scale);
    }
    if (s.has_auto_skip_fmv)
        g_auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
    if (s.has_turbo_loads && s.turbo_loads)
        std::printf("kestravin: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                    "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (s.has_fast_boot)
        in.fast_boot = s.fast_boot;
    if (s.has_bios_hle)
        in.bios_hle = s.bios_hle;
    if (s.has_fullscreen)
        g_fullscreen = s.fullscreen;
    if (s.has_aspect_ratio) {
        g_video_aspect_num = s.aspect_w;
        g_video_aspect_den = s.aspect_h;
    }
    if (s.has_frequency)
        g_audio_freq = s.frequency;
    if (s.has_spu_hq)
        in.spu_hq = s.spu_hq;
    // An invalid code gives the built-in default, not the hotkey that game.toml's direct shortcut
    // may have set.
    if (s.has_rewind_pad)
        g_hotkey_pad_rewind = pad_hotkey_code(s.rewind_pad, k_rewind_pad_default);
    if (s.has_save_state_menu_pad)
        g_hotkey_pad_save_state_menu = pad_hotkey_code(s.save_state_menu_pad, k_save_state_menu_pad_default);
    if (s.has_fast_forward_pad)
        g_hotkey_pad_fast_forward = pad_hotkey_code(s.fast_forward_pad, k_fast_forward_pad_default);
    if (s.has_fast_forward_toggle_pad)
        g_hotkey_pad_fast_forward_toggle = pad_hotkey_code(s.fast_forward_toggle_pad, k_fast_forward_toggle_pad_default);
    // A BIOS already given for this launch takes precedence, and an empty path counts as no
    // choice.
    if (s.has_bios_path && !bios_given && !s.bios_path.empty())
        in.settings_bios = anchored(argv0, s.bios_path).string();

    // The disc: settings.toml's path replaces game.toml's first disc, and the
    // selected number picks from the roster.
    if (s.has_disc_path && !disc_given)
        in.disc_current = s.disc_path.empty() ? std::string()
                                               : normalize_disc_path_for_launch(
                                                     KestravinV4::host_resolve(exe_dir_from_argv(argv0), s.disc_path)
                                                         .string());
    // The roster size is taken as signed so that it compares directly with the stored number,
    // which can be 0 or negative.
    const int32_t roster = int32_t(in.roster.size());
    // Selected numbers count from 1 and are clamped to the roster: of three discs, 7 becomes 3 and
    // 0 becomes 1.
    if (roster > 0 && s.has_disc_selected)
        in.disc_selected = s.disc_selected < 1 ? 1 : (s.disc_selected > roster ? roster : s.disc_selected);
    // Only a title with several discs needs the number and the path brought into line, and a disc
    // given for this launch is left alone.
    if (!disc_given && roster >= 2) {
        if (s.has_disc_selected) {
            // With an explicit number the path follows the number. An empty result keeps the path
            // chosen so far.
            const fs::path p = resolve_selected_disc(in.roster, in.disc_selected, in.disc_current);
            if (!p.empty())
                in.disc_current = normalize_disc_path_for_launch(p.string());
        } else {
            // Without a number it is the other way round: the number follows the path. Index 1
            // becomes disc 2; a disc outside the roster gives a negative index and leaves the
            // number unchanged.
            const int i = roster_index_for_disc(in.roster, in.disc_current);
            if (i >= 0)
                in.disc_selected = i + 1;
        }
    }

    if (s.has_memcard_dir)
        in.state_dir = anchored(argv0, s.memcard_dir);
    if (s.has_card1)
        in.card1 = anchored(argv0, s.card1).string();
    if (s.has_card2)
        in.card2 = anchored(argv0, s.card2).string();
    if (s.has_enable1)
        in.card1_enabled = s.enable1;
    if (s.has_enable2)
        in.card2_enabled = s.enable2;
    if (s.has_multitap_analog)
        sio_set_multitap_analog(s.multitap_analog ? 1 : 0);
    if (s.has_language)
        in.language = s.language;
    // Each port has its own keys, so settings.toml can change one player and leave the other as
    // the title configured it.
    for (int p = 0; p < 2; p++) {
        if (s.has_device[p])
            in.device[p] = s.device[p];
        if (s.has_pad_mode[p])
            in.pad_mode[p] = s.pad_mode[p];
        if (s.has_pad_deadzone[p])
            in.deadzone[p] = s.pad_deadzone[p];
    }
    if (s.has_deadzone)
        in.common_deadzone = s.deadzone;
    if (s.has_low_latency_input)
        g_low_latency_input = s.low_latency_input ? 1 : 0;
    if (s.has_render_thread)
        g_render_thread = s.render_thread ? 1 : 0;
    if (s.has_present_thread)
        g_present_thread = s.present_thread ? 1 : 0;
    if (s.has_frame_generation)
        g_frame_generation = s.frame_generation ? 1 : 0;
    if (s.has_vsync)
        g_video_vsync = s.vsync;
    if (s.has_frame_interpolation)
        g_frame_interpolation = s.frame_interpolation ? 1 : 0;
    if (s.has_frame_interpolation_fps)
        g_frame_interpolation_fps = s.frame_interpolation_fps;

    // Taken from the title again, not from the settings; without a game configuration there is one
    // player.
    in.players = game && game->players > 1 ? 2 : 1;
    g_offline_pad_count = in.players;
    // Has to follow the loop over the ports, which may just have stored the player's modes: the
    // lock puts the title's modes back over them.
    if (in.lock_mode) {
        in.pad_mode[0] = in.lock_pad_mode[0];
        in.pad_mode[1] = in.lock_pad_mode[1];
        // When the title locks both players to mode 2, multitap analog is turned off, even if a
        // key above has just turned it on.
        if (in.pad_mode[0] == 2 && in.pad_mode[1] == 2)
            sio_set_multitap_analog(0);
    }
}

// Clears whatever game.toml and settings.toml stored for features that mods own. Running it before
// the first intake_reset_mod_owned_state makes the saved baseline hold the cleared values, so a
// later session does not bring the old ones back.
void intake_mod_owned_values(void)
{
    if (g_auto_skip_fmv) {
        std::printf("kestravin: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        g_auto_skip_fmv = 0;
    }
    if (g_turbo_loads_enabled) {
        std::printf("kestravin: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        g_turbo_loads_enabled = 0;
    }
    // Either value being set is enough to clear both, since a leftover rate would otherwise stay
    // behind a disabled switch.
    if (g_frame_interpolation != 0 || g_frame_interpolation_fps != 0) {
        std::printf("kestravin: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        g_frame_interpolation = 0;
        g_frame_interpolation_fps = 0;
    }
    // Compares the two numbers, not the ratio: 8:6 is also rewritten to 4:3.
    if (g_video_aspect_num != 4 || g_video_aspect_den != 3) {
        std::printf("kestravin: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                    g_video_aspect_num, g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }
}

// These write the same globals as the intake steps, so they win only when applied after them. In
// particular, intake_mod_owned_values would clear an interpolation override set earlier.
void intake_environment_overrides(void)
{
    const char* v;
    // Any nonzero number means on; text that is not a number reads as 0 and so means off.
    if ((v = env("PSX_LOW_LATENCY_INPUT")))
        g_low_latency_input = std::atoi(v) != 0;
    // Stored as a number, not reduced to on or off, so other modes can be chosen as well.
    if ((v = env("PSX_VSYNC")))
        g_video_vsync = std::atoi(v);
    if ((v = env("PSX_SMOOTH_60FPS")))
        g_smooth_60fps = std::atoi(v) != 0;
    if ((v = env("PSX_FRAME_INTERPOLATION")))
        g_frame_interpolation = std::atoi(v) != 0;
    if ((v = env("PSX_FRAME_INTERPOLATION_FPS"))) {
        // Accepts 0 or at least 90: 120 is taken, while 60 or a negative number is ignored and the
        // previous rate stays.
        const int fps = std::atoi(v);
        if (fps == 0 || fps >= 90)
            g_frame_interpolation_fps = fps;
    }
}

// ---- game_options.toml ------------------------------------------------------------------------

void intake_game_options(const GameConfig& cfg, const fs::path& state_dir)
{
    KestravinV4::GameOptions opts;
    try {
        // The options file lies beside the game's configuration, while the saved values go to the
        // state directory.
        opts = KestravinV4::load_game_options(cfg.config_path.parent_path() / "game_options.toml");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestravin: game_options.toml ignored: %s\n", e.what());
        // A file that cannot be loaded costs only the persistence of options: nothing is
        // configured and the launch continues.
        return;
    }
    if (opts.options.empty())
        return;
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    // These point into the strings inside opts and are valid only until this function returns, so
    // opts must not change before the call below.
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const KestravinV4::GameOption& o : opts.options) {
        addrs.push_back(o.addr);
        sizes.push_back(uint8_t(o.size));
        names.push_back(o.name.c_str());
        // An option without bounds gets the whole 32-bit range, which makes a range test pass for
        // every value.
        mins.push_back(o.has_bounds ? int32_t(o.min) : INT32_MIN);
        maxs.push_back(o.has_bounds ? int32_t(o.max) : INT32_MAX);
    }
    // The title's id names the file, so titles can share a state directory: id "ABC" gives
    // "ABC.options". A title without an id uses "game.options".
    const std::string file = (state_dir / ((cfg.id.empty() ? std::string("game") : cfg.id) + ".options")).string();
    const int32_t count = int32_t(std::min<size_t>(opts.options.size(), size_t(INT32_MAX)));
    game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(), count);
    std::printf("kestravin: game options persistence armed (%d field(s)) -> %s\n", count, file.c_str());
}

// ---- after the mod commit ---------------------------------------------------------------------

void intake_reset_mod_owned_state(const LaunchIntake& in)
{
    // Load acceleration and the disc speed, until a plugin asks for them.
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
    // -1 means that no plugin has asked. 0 cannot serve for that, because
    // intake_apply_mod_owned_values takes a multiplier of 0 as a request for uncapped loading.
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
    // Goes back to the title's own choice, which a mod's load request may have overwritten in the
    // session before.
    g_turbo_audio_sink_enabled = in.turbo_audio_sink_config ? 1 : 0;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_turbo_loads_enabled = 0;
    // Controller hooks and choices, until a plugin sets them again.
    g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
    mod_controller_source_reset();
    mod_pad_transform_reset();
    g_direct_shortcut_allowed = 0;
    g_mod_rumble[0] = g_mod_rumble[1] = ModRumble{};
    g_p1_claimed_buttons = 0;
    psx_rewind_set_title_blocked(0);
    savestate_set_title_blocked(0);
    g_mod_controller_policy[0] = g_mod_controller_policy[1] = {nullptr, 1, 0};
    psx_local_mouse_clear();
    // Values a mod may have changed in an earlier session of the process.
    ModOwnedBaseline& b = s_mod_owned_baseline;
    // The first call in the process records the values, later calls restore them. It therefore has
    // to run before plugins change anything, or their changes would become the baseline.
    if (!b.saved) {
        // Positional, so the values must stay in the order of the struct's fields.
        b = {true, g_video_vsync, g_frame_interpolation, g_frame_interpolation_fps, g_auto_skip_fmv,
             g_guest_frame_period_ms, g_frame_period_ms};
    } else {
        g_video_vsync = b.vsync;
        g_frame_interpolation = b.frame_interpolation;
        g_frame_interpolation_fps = b.frame_interpolation_fps;
        g_auto_skip_fmv = b.auto_skip_fmv;
        // The periods are put back only if a mod had switched the vblank rate; otherwise they keep
        // their present values.
        if (g_mod_native_vblank_rate == 1) {
            g_guest_frame_period_ms = b.guest_frame_period_ms;
            g_frame_period_ms = b.frame_period_ms;
        }
    }
    // Cleared only after the test above, which still needs the previous session's value.
    g_mod_native_vblank_rate = 0;
    g_mod_texfilter = -1;
    // Handed to the renderer at once, because a filter that a mod selected earlier would otherwise
    // stay active there.
    gr_set_texture_filter(g_video_texfilter);
    // The picture.
    g_ws_adaptive_view = 0;
    g_ws_adaptive_max_num = 16;
    g_ws_adaptive_max_den = 9;
    psx_mod_set_guest_cycle_scale_gate(0);
    g_bezel_path.clear();
    g_frame_interpolation_blend = 0;
    g_frame_interpolation_source = 0;
}

void intake_apply_mod_owned_values(void)
{
    // A plugin's request stands in for the configured resolution, never for
    // the player's own choice.
    if (psx_mod_internal_resolution_request() != 0 && !g_video_internal_res_chosen)
        g_video_internal_res = psx_mod_internal_resolution_request();
    // Only a multiplier of 0 or more is a request, so a session without one keeps the state left
    // by intake_reset_mod_owned_state. That reset has to come before the plugins make their
    // requests, and this step after them.
    if (g_mod_load_wall_multiplier >= 0) {
        g_turbo_loads_enabled = 1;
        g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
        g_turbo_load_release_frames = g_mod_load_release_frames;
        // Replaces the title's sink choice: a multiplier of 4 turns the sink on, while 1 and the
        // uncapped 0 turn it off.
        g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier > 1 ? 1 : 0;
        if (g_mod_load_wall_multiplier == 0)
            std::printf("kestravin: mod selected uncapped load acceleration (%d release frames)\n",
                        g_mod_load_release_frames);
        else
            std::printf("kestravin: mod selected %dx load acceleration (%d release frames)\n",
                        g_mod_load_wall_multiplier, g_mod_load_release_frames);
    }
}

// ---- players and pads ---------------------------------------------------------------------------

int32_t pad_device_kind(const std::string& text, std::string* id)
{
    // Trims by moving two indices inward, so text made only of blanks ends up empty and counts as
    // no device.
    size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a])))
        a++;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1])))
        b--;
    const std::string trimmed = text.substr(a, b - a);
    // Lower-cased only for the comparisons; an id handed back keeps the case in which it was
    // written.
    std::string lower = trimmed;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // Cleared on every path, so the caller does not keep an id from an earlier call when the
    // device is none, the keyboard or any gamepad.
    if (id)
        id->clear();
    if (lower.empty() || lower == "none")
        return 0;
    if (lower == "keyboard")
        return 1;
    // The generic words mean any gamepad and give no id. Other text is taken as the id of one
    // particular gamepad, cut to 39 characters. " Keyboard " gives 1 and "Pad-7" gives 2 with the
    // id "Pad-7".
    if (lower != "auto" && lower != "gamepad" && lower != "controller" && id)
        *id = trimmed.substr(0, 39);
    return 2;
}

void intake_connect_pads(const LaunchIntake& in)
{
    // A deadzone below 0 is unset: the player's falls back to the common
    // one, which falls back to the default.
    const auto deadzone = [](int32_t v, int32_t fallback) { return v < 0 ? fallback : v > 32767 ? 32767 : v; };
    // An unset -1 becomes 3277 and 40000 becomes 32767, the largest positive value of a signed
    // 16-bit axis.
    const int32_t common = deadzone(in.common_deadzone, k_deadzone_default);
    // Both players are filled in completely before the second loop tells the emulated ports about
    // them.
    for (int port = 0; port < 2; port++) {
        PlayerInput& p = g_players[port];
        std::string id;
        p.kind = pad_device_kind(in.device[port], &id);
        // An id longer than the field is cut; an empty one, as for the keyboard, leaves an empty
        // string.
        std::snprintf(p.guid, sizeof p.guid, "%s", id.c_str());
        p.mode = in.pad_mode[port];
        p.deadzone = deadzone(in.deadzone[port], common);
        // -1 is no valid SDL instance id, so at this point neither player is bound to a particular
        // gamepad.
        p.instance_id = p.preferred_instance_id = -1;
    }
    for (int port = 0; port < 2; port++) {
        // The mode comes from player_pad_mode instead of the field stored above, so the ports
        // follow that function's answer.
        const int32_t mode = player_pad_mode(port);
        // The first port also stays plugged while every gamepad drives player 1.
        const bool connected = g_players[port].kind != k_player_none || (port == 0 && dev_any_input_enabled());
        sio_set_pad_connected(port, connected);
        // Only mode 1 starts as analog. The four 128s are the middle of the 0 to 255 axis range,
        // so the sticks start at rest.
        sio_set_pad_analog(port, mode == 1, 128, 128, 128, 128);
        // Every mode except 2 lets the guest use the pad's configuration commands.
        sio_set_pad_config_capable(port, mode != 2);
    }
}
