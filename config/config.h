// The configuration library: reads the title's game.toml, the player's
// settings.toml, game_options.toml and BIOS profiles into typed records with
// their validation messages, and writes settings.toml and game.toml's
// controller switches back. Start-up is the only reader of these records; it
// pushes their values into the other subsystems through their setters.
//
// game.toml's malformed input is refused by throwing std::runtime_error
// whose text is meant to be shown to the player as it stands. Missing
// required keys and values of the wrong TOML type end a load with the TOML
// library's own exception, unwrapped. The first refusal ends a read; no
// partial record is ever returned. settings.toml is the player's own file and
// the opposite: a bad key is skipped and the rest is kept. A member whose
// absence must be told from its default has a companion flag named has_ and
// the member's name.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/draw_distance_site.h"

namespace KestravinV4 {

// ---------------------------------------------------------------------------
// Runtime preferences (game.toml's [localization], [runtime], [tamboro_timing],
// [timing], [video], [audio] and [controller] tables)
// ---------------------------------------------------------------------------

// A default-constructed record holds exactly the defaults of a game.toml that
// leaves every key out. Texts that name one of a few choices are small codes.
struct RuntimeConfig {
    // One selectable language of the title's text translation.
    struct LanguageOption {
        std::string code;  // never empty once stored
        std::string label;
        bool operator==(const LanguageOption&) const = default;
    };
    // A known load: an arm sector, the sectors that follow it and the
    // route's own instant rate, for the CD-ROM load acceleration.
    struct WarmCdRoute {
        int32_t arm_lba = 0;               // 0..2147483647
        std::vector<int32_t> lbas;         // 1..64 sectors, each 0..2147483647
        int32_t instant_max_per_frame = 32;  // 1..4096
        bool operator==(const WarmCdRoute&) const = default;
    };
    // One RAM predicate of the guest cycle scale's gate.
    struct GuestCycleScaleGatePred {
        uint32_t addr = 0;
        uint32_t size = 4;  // 1, 2 or 4
        uint32_t mask = 0xFFFFFFFFu;
        uint32_t value = 0;
        bool operator==(const GuestCycleScaleGatePred&) const = default;
    };

    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;  // "digital" or "dualshock"
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    int32_t instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hide_hidden_mod_features = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;  // kept project-relative
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool has_overlay_autocompile_cmd = false;  // the last given text was non-empty
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    uint32_t overlay_region_floor = 0;  // segment bits kept as written
    std::vector<uint32_t> overlay_native_block;
    bool has_tamboro_timing = false;
    std::string tamboro_mode = "stock";
    int32_t tamboro_extra_early = 0;
    int32_t tamboro_extra_late = 0;
    int32_t supersampling = 1;
    int32_t depth24_trailing_margin = 8;
    int32_t internal_resolution = 0;
    bool dynamic_resolution = false;
    int32_t dynamic_resolution_min = 720;
    int32_t resolution_reference_lines = 240;
    int32_t window_width = 0;
    bool antialiasing = true;
    int32_t antialiasing_mode = 0;  // off
    float bloom = 0.0f;
    std::filesystem::path post_shader;
    int32_t supersample_milli = 1000;
    int32_t texture_filtering = 0;  // nearest
    int32_t fmv_filter = 0;         // nearest
    int32_t renderer = 1;           // opengl
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool has_pgxp_tolerance = false;
    bool pgxp_position_fallback = true;
    bool has_pgxp_position_fallback = false;
    bool pgxp_preserve_projection = false;
    bool pgxp_depth_buffer = false;
    bool fmv_chroma_smoothing = false;
    int32_t texture_lod = 0;  // off
    int32_t anisotropic_filtering = 1;
    bool accurate_blending = true;
    int32_t dithering = 1;  // on
    bool pgxp_color_correction = false;
    int32_t pgxp_seam = 0;  // off
    double pgxp_depth_threshold = 4096.0;
    bool pgxp_mod_only = false;
    bool offer_vulkan = false;
    bool texture_window_batching = false;
    bool render_thread = false;
    bool frame_generation = false;
    int32_t frame_generation_method = 0;  // redraw
    int32_t guest_cycle_scale = 1;
    bool guest_cycle_scale_gated = false;
    std::vector<GuestCycleScaleGatePred> guest_cycle_scale_gate;  // at most 8
    bool present_thread = false;
    bool low_latency_input = true;
    int32_t vsync = 1;  // on
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    int32_t crt_filter = 0;  // raw
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    int32_t fmv_skip_total_table = 0;
    int32_t fmv_skip_movie_id = 0;
    int32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int32_t fmv_skip_no_xa_hold = 4;
    int32_t aspect_w = 4;
    int32_t aspect_h = 3;
    int32_t buffer_ms = 180;
    bool spu_hq = false;
    bool has_pad_modes = false;
    int32_t p1_mode = 1;  // analog
    int32_t p2_mode = 1;  // analog
    bool has_p1_device = false;
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    int32_t deadzone = 0;
    bool has_multitap_port = false;
    int32_t multitap_port = 1;
    std::string direct_shortcut;
    std::string direct_shortcut_button;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_multitap = false;
    bool multitap = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    int32_t anti_deadzone = 0;

    bool operator==(const RuntimeConfig&) const = default;
};

// ---------------------------------------------------------------------------
// game.toml
// ---------------------------------------------------------------------------

// One [[recompiler.patch]] entry: an instruction word the translator swaps.
struct RecompilerPatch {
    std::string id;  // non-empty, unique in the file
    uint32_t address = 0;  // word-aligned guest address, as written
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
    bool operator==(const RecompilerPatch&) const = default;
};

// Guest instruction sites of the widescreen tables. Each carries the word
// the loader checked against the instruction class its kind requires;
// addresses are kept as written, and no two entries of one list share a
// physical word.

// [[widescreen.signed_x_bound]]: a LUI, or an ADDIU/ORI from $zero, that
// loads a signed screen-edge constant.
struct WidescreenSignedBoundSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    bool operator==(const WidescreenSignedBoundSite&) const = default;
};

// [[widescreen.cull.masked_reject]]: a BNE reg,$zero whose tested value the
// engine masks; at most 256.
struct WidescreenMaskedRejectSite {
    uint32_t address = 0;  // word-aligned
    uint32_t expected = 0;
    uint32_t reject_mask = 0;  // non-zero
    bool operator==(const WidescreenMaskedRejectSite&) const = default;
};

// [[widescreen.cull.keep]]: an SLT, SLTU, SLTI or SLTIU whose result is kept.
struct WidescreenCullKeepSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t result = 0;  // 0 or 1
    bool operator==(const WidescreenCullKeepSite&) const = default;
};

// [[widescreen.cull.scale]]: an SLT or SLTU one of whose operands is scaled.
struct WidescreenCullScaleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t operand = 0;  // 0 rs, 1 rt
    int32_t half_extent = 0;  // 1..1024
    bool operator==(const WidescreenCullScaleSite&) const = default;
};

// [[widescreen.cull.angle]]: an ADDI/ADDIU rt,$zero,imm (imm 1..1023) that
// loads a cull angle.
struct WidescreenAngleSite {
    uint32_t address = 0;  // word-aligned
    uint32_t expected = 0;
    bool operator==(const WidescreenAngleSite&) const = default;
};

// [[widescreen.cull.aspect_cone.sites]]: a signed SLTI or SLT that compares
// a cosine against the view cone's threshold. Registers come in the order
// object, x, z, y.
struct WidescreenAspectConeSite {
    uint32_t address = 0;  // word-aligned
    uint32_t expected = 0;
    int32_t cosine_threshold = 0;  // 1..1023
    int32_t object_reg = 0;        // each 0..31
    int32_t x_reg = 0;
    int32_t z_reg = 0;
    int32_t y_reg = 0;
    bool queue_guard = true;
    bool operator==(const WidescreenAspectConeSite&) const = default;
};

// The title's configuration. Every relative path in the file is taken below
// project_root; guest addresses and instruction words are kept as written.
struct GameConfig {
    // [widescreen.cull.aspect_cone]: the guest data around a view-cone cull
    // and its comparison sites. Absent, it is all zero with no sites.
    struct WidescreenAspectCone {
        std::vector<WidescreenAspectConeSite> sites;  // at least one when read
        uint32_t forward_addr = 0;                    // halfword-aligned
        uint32_t object_type_offset = 0;              // 0..65535
        uint32_t object_reg = 0;                      // each 0..31
        uint32_t x_reg = 0;
        uint32_t z_reg = 0;
        uint32_t y_reg = 0;
        uint32_t hysteresis_pixels = 0;  // 0..256
        uint32_t queue_reserve = 0;      // 0..256, below every capacity
        std::array<uint32_t, 3> queue_count_addrs{};  // each halfword-aligned
        std::array<uint32_t, 3> queue_capacities{};   // each 1..32767
        std::array<uint32_t, 3> queue_type_masks{};   // no bit in two
        bool operator==(const WidescreenAspectCone&) const = default;
    };

    std::filesystem::path config_path;   // absolute
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::string region;
    int32_t players = 1;
    std::filesystem::path exe_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    uint32_t stack_base = 0x801FFFF0u;
    std::vector<std::filesystem::path> discs;
    std::vector<std::string> disc_serials;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1;  // lower-cased

    // [netplay]: what a session requires of the disc (fingerprints are
    // lower-case hex; disc_fps pairs with discs by position, an empty entry
    // requiring nothing) and the split local view.
    bool netplay_require_cue = false;
    int32_t netplay_required_tracks = 0;
    bool netplay_has_required_leadout_lba = false;
    int32_t netplay_required_leadout_lba = 0;
    std::string netplay_required_disc_fp;
    std::vector<std::string> netplay_required_disc_fps;
    std::string netplay_local_viewport;           // "" or "vertical_split"
    std::string netplay_local_viewport_aspect;    // "", "16:9", "21:9", "fixed" or "adaptive"
    std::string netplay_local_viewport_renderer;  // "", "projection" or "native_wide"
    std::vector<uint32_t> netplay_local_viewport_width_sites;  // at most 16 words of main RAM
    uint32_t netplay_local_viewport_state_addr = 0;
    std::vector<uint32_t> netplay_local_viewport_state_values;
    bool netplay_content_negotiation = false;

    std::filesystem::path recompiler_seeds;
    std::filesystem::path recompiler_bios_thunks;
    std::filesystem::path recompiler_bios_config;
    std::filesystem::path recompiler_out_dir;
    bool recompiler_strict = true;
    std::string recompiler_discovery = "whole-image";  // or "reachable"
    std::string recompiler_out_stem;
    std::vector<RecompilerPatch> recompiler_patches;

    RuntimeConfig runtime;

    // [widescreen], first part: HUD sprite tagging and automatic UI grouping.
    std::vector<uint32_t> widescreen_sprite_tag_funcs;
    uint32_t widescreen_sprite_anchor_addr = 0;  // non-zero when sprite_tag_funcs is not empty
    bool widescreen_hud_sprt_squash = false;
    bool widescreen_auto_ui_squash = false;
    uint8_t widescreen_auto_ui_anchor = 0;  // 0 edges, 1 in_place
    uint8_t widescreen_auto_ui_size = 0;    // 0 original, 1 proportional

    std::vector<uint32_t> data_shards_funcs;
    std::vector<uint32_t> recompiler_mod_function_entry_funcs;
    std::vector<uint32_t> recompiler_mod_instruction_sites;
    std::vector<uint32_t> recompiler_hot_funcs;
    bool recompiler_load_charge_batch = false;
    std::vector<uint32_t> recompiler_load_charge_batch_funcs;

    // [load_accel.vsync_query]: the game's vertical-sync query routine (0:
    // none) and the variables it works with, all five or none, and the call
    // sites of its event-horizon handling.
    uint32_t load_accel_vsync_query_func = 0;
    uint32_t load_accel_vsync_query_counter_addr = 0;
    uint32_t load_accel_vsync_query_gpustat_ptr_addr = 0;
    uint32_t load_accel_vsync_query_timer1_ptr_addr = 0;
    uint32_t load_accel_vsync_query_timer1_cache_addr = 0;
    std::vector<uint32_t> load_accel_vsync_query_event_horizon_sites;
    std::vector<uint32_t> load_accel_vsync_query_event_horizon_extra_sites;
    bool load_accel_vsync_query_event_horizon_any = false;

    // [widescreen.cull]: plain site lists as written (unchecked), then the
    // checked sites, the aspect cone, the guard margins and the screen-size
    // immediates by which comparisons are found automatically.
    std::vector<uint32_t> widescreen_cull_bias_sites;
    std::vector<uint32_t> widescreen_cull_bias_lower_sites;
    std::vector<uint32_t> widescreen_cull_range_sites;
    std::vector<uint32_t> widescreen_cull_a1_sites;
    std::vector<uint32_t> widescreen_cull_screen_x_sites;
    std::vector<uint32_t> widescreen_cull_slti_sites;
    std::vector<uint32_t> widescreen_cull_slti_lower_sites;
    std::vector<uint32_t> widescreen_cull_bltz_sites;
    std::vector<uint32_t> widescreen_cull_negsub_sites;
    std::vector<uint32_t> widescreen_cull_vxrange_sites;
    std::vector<uint32_t> widescreen_cull_depth_sites;
    std::vector<uint32_t> widescreen_cull_plane_nx_sites;
    std::vector<uint32_t> widescreen_cull_xclip_load_sites;
    std::vector<uint32_t> widescreen_cull_nclip_keep_sites;
    std::vector<uint32_t> widescreen_cull_nclip_exact_sites;
    std::vector<uint32_t> widescreen_cull_branch_keep_sites;
    std::vector<WidescreenCullKeepSite> widescreen_cull_keep;
    std::vector<WidescreenCullScaleSite> widescreen_cull_scale;
    std::vector<WidescreenAngleSite> widescreen_cull_angle;
    WidescreenAspectCone widescreen_cull_aspect_cone;
    int32_t widescreen_cull_guard_pixels = 0;             // 0..256
    int32_t widescreen_cull_activation_guard_pixels = 0;  // 0..256
    std::vector<uint32_t> widescreen_cull_screen_w_imms = {0x140, 0x141};
    std::vector<uint32_t> widescreen_cull_screen_h_imms = {0xE0, 0xF1};

    // [widescreen.backdrop] and [widescreen.dome].
    std::vector<uint32_t> widescreen_backdrop_x_sites;
    std::vector<uint32_t> widescreen_backdrop_unsquash_funcs;
    std::vector<uint32_t> widescreen_dome_call_sites;

    bool widescreen_cull_auto_screen_x = false;
    bool widescreen_cull_auto_backdrop = false;

    // [widescreen], the rest: 2D games, the gameplay gate, native-wide mode
    // and what the title offers.
    bool widescreen_full_2d = false;
    bool widescreen_gte_game_mode = false;
    bool widescreen_precise_nclip = false;
    uint32_t widescreen_gameplay_state_addr = 0;
    std::vector<uint32_t> widescreen_gameplay_state_values;  // set with the address, never empty then
    bool widescreen_native_wide = true;
    bool widescreen_nw_hud_corners = false;
    uint32_t widescreen_nw_left_hud_packet_lo = 0;  // lo < hi when set
    uint32_t widescreen_nw_left_hud_packet_hi = 0;
    bool widescreen_nw_backdrop = false;
    bool widescreen_clear_reveal = false;
    bool widescreen_nw_flat_backdrop = false;
    bool widescreen_nw_phase_backdrop = false;
    bool widescreen_nw_textured_edges = false;
    int32_t widescreen_nw_textured_edge_scale = 0;  // percent, 100..400; 0 not set
    bool widescreen_nw_full_mirror = false;
    std::vector<WidescreenSignedBoundSite> widescreen_signed_x_bound;
    bool widescreen_offer = true;
    bool video_offer_vulkan = false;  // the top-level [video] offer_vulkan
    bool widescreen_adaptive_view = false;
    bool widescreen_offer_ultrawide = false;

    // [widescreen.bg2d]: the title's 2D background streamer. The defaults
    // are the ported title's own addresses and sizes; a site of 0 is not set.
    uint32_t widescreen_bg2d_count_site = 0;
    uint32_t widescreen_bg2d_startcol_site = 0;
    uint32_t widescreen_bg2d_startx_site = 0;
    uint32_t widescreen_bg2d_stream_left_site = 0;
    uint32_t widescreen_bg2d_stream_right_site = 0;
    uint32_t widescreen_bg2d_bufbase_site = 0;
    uint32_t widescreen_bg2d_cap_site = 0;
    uint32_t widescreen_bg2d_layer_base = 0x800971F8u;
    uint32_t widescreen_bg2d_ring_base = 0x800A21B8u;
    uint32_t widescreen_bg2d_map_size_addr = 0x800CD338u;
    uint32_t widescreen_bg2d_layer_stride_addr = 0x8008EC10u;
    uint32_t widescreen_bg2d_ring_cols = 64;  // a power of two
    uint32_t widescreen_bg2d_layer_count = 3;
    uint32_t widescreen_bg2d_layer_struct_stride = 84;
    uint32_t widescreen_bg2d_init_func = 0;
    uint32_t widescreen_bg2d_packet_cap = 1000;

    // [widescreen.cull], its later fields.
    std::vector<uint32_t> widescreen_cull_bgez_sites;
    std::vector<uint32_t> widescreen_cull_clip_edge_x_load_sites;
    int32_t widescreen_cull_clip_edge_width = 0;  // 1..1024; 0 not set
    std::vector<WidescreenMaskedRejectSite> widescreen_cull_masked_reject;

    // [[draw_distance.clamp]], in file order.
    std::vector<DrawDistanceClampSite> draw_distance_clamp;

    bool operator==(const GameConfig&) const = default;
};

// Reads one game.toml. `path` may be relative to the working directory; the
// messages name the absolute path.
GameConfig load_game_config(const std::filesystem::path& path);

// The configuration component of the overlay cache's directory names: the
// settings that change how overlay code is translated (the translator's
// function and site lists, the widescreen cull, backdrop and bound sites,
// the netplay viewport sites), reduced to 32 bits. Part of the cache's
// on-disk format: its feed order and encoding cannot change without
// orphaning every cache built before. Only reads `config`.
uint32_t overlay_codegen_config_hash(const GameConfig& config);

// Sets the boolean `key` (a bare TOML key) of game.toml's [controller] table
// to `value`, editing the file as text so that everything else in it stays
// as written: the key's first line in the table is replaced, a missing key
// is added after the table's last non-blank line, a missing table appended,
// a missing file created with the table alone. False, with the file left as
// it was, for an empty or not bare key, a file that exists but cannot be
// read, a multi-line value in the table, a form of the table or the key the
// line rules do not match (a second definition would make the file one the
// loader refuses), or a failed write.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value);

// ---------------------------------------------------------------------------
// settings.toml
// ---------------------------------------------------------------------------

// The player's own choices. Every setting is optional: its has_ flag is true
// only when the file gave the key a value of the right type within its range,
// and a value whose flag is false holds its default and is not to be used.
// Per-player [controller] settings are arrays for players 1 to 5.
struct UserSettings {
    static constexpr int k_players = 5;

    bool parse_error = false;  // the file exists but could not be read as TOML
    bool has_renderer = false;
    int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    bool has_supersampling = false;
    int32_t supersampling = 1;
    bool has_internal_resolution = false;
    int32_t internal_resolution = 0;  // lines; 1 native, -1 the display's
    bool has_dynamic_resolution = false;
    bool dynamic_resolution = false;
    bool has_dynamic_resolution_min = false;
    int32_t dynamic_resolution_min = 720;
    bool has_window_width = false;
    int32_t window_width = 1280;
    bool has_antialiasing = false;
    bool antialiasing = true;
    bool has_texture_filtering = false;
    int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
    bool has_fmv_filter = false;
    int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    bool has_geometry_correction = false;
    bool geometry_correction = false;
    bool has_perspective_texturing = false;
    bool perspective_texturing = false;
    bool has_crt_filter = false;
    int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool has_scanlines = false;
    bool scanlines = false;
    bool has_scanline_strength = false;
    double scanline_strength = 0.5;
    bool has_fov_scale = false;
    double fov_scale = 1.0;
    bool has_auto_skip_fmv = false;
    bool auto_skip_fmv = false;
    bool has_turbo_loads = false;  // obsolete; kept so that start-up can say so
    bool turbo_loads = false;
    bool has_fast_boot = false;
    bool fast_boot = false;
    bool has_bios_hle = false;
    bool bios_hle = false;
    bool has_fullscreen = false;
    int32_t fullscreen = 0;  // 0 windowed, 1 borderless desktop, 2 exclusive
    bool has_low_latency_input = false;
    bool low_latency_input = true;
    bool has_render_thread = false;
    bool render_thread = false;
    bool has_present_thread = false;
    bool present_thread = false;
    bool has_frame_generation = false;
    bool frame_generation = false;
    bool has_vsync = false;
    int32_t vsync = 1;  // 0 off, 1 on, 2 vrr, -1 adaptive
    bool has_frame_interpolation = false;
    bool frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    int32_t frame_interpolation_fps = 0;  // 0: the display's rate
    bool has_skip_launcher = false;
    bool skip_launcher = false;
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false;
    int32_t aspect_w = 4;
    int32_t aspect_h = 3;
    bool has_adaptive_view = false;
    bool adaptive_view = false;
    bool has_rewind = false;
    bool rewind = false;
    bool has_rewind_depth = false;
    int32_t rewind_depth = 50;  // 50, 100, 150 or 200
    bool has_rewind_interval = false;
    int32_t rewind_interval = 15;  // 1, 4, 8, 12 or 15
    bool has_rewind_pad = false;
    int32_t rewind_pad = 1272;  // gamepad binding codes, 0 none
    bool has_save_state_menu_pad = false;
    int32_t save_state_menu_pad = 2040;
    bool has_fast_forward_pad = false;
    int32_t fast_forward_pad = 1528;
    bool has_fast_forward_toggle_pad = false;
    int32_t fast_forward_toggle_pad = 0;
    bool has_spu_hq = false;
    bool spu_hq = false;
    bool has_frequency = false;
    int32_t frequency = 44100;
    bool has_bios_path = false;
    std::filesystem::path bios_path;  // paths as written; relative ones are the caller's to resolve
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_disc_selected = false;
    int32_t disc_selected = 1;  // 1-based
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_card1 = false;
    std::filesystem::path card1;
    bool has_card2 = false;
    std::filesystem::path card2;
    bool has_enable1 = false;
    bool enable1 = true;
    bool has_enable2 = false;
    bool enable2 = true;
    bool has_device[k_players] = {};
    std::string device[k_players] = {"keyboard", "none", "none", "none", "none"};
    bool has_pad_mode[k_players] = {};
    int32_t pad_mode[k_players] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
    bool has_pad_deadzone[k_players] = {};
    int32_t pad_deadzone[k_players] = {3277, 3277, 3277, 3277, 3277};
    bool has_deadzone = false;
    int32_t deadzone = 3277;  // stick units 0..32767
    bool has_multitap = false;
    bool multitap = true;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_language = false;
    std::string language = "en";
    bool has_timing_mode = false;
    std::string timing_mode = "stock";
    bool has_extra_early = false;
    int32_t extra_early = 0;
    bool has_extra_late = false;
    int32_t extra_late = 0;

    bool operator==(const UserSettings&) const = default;
};

// Reads settings.toml. Never throws and prints nothing: an empty path or no
// file gives the defaults; a file that cannot be read as TOML (a syntax
// error, invalid UTF-8, a directory, a section name bound to a value that is
// no table) gives the defaults with parse_error set; a key with a value of
// the wrong type or out of its range is skipped and the rest is read.
UserSettings load_user_settings(const std::filesystem::path& path);

// Pad modes: 1 analog, 2 digital. Both readers lower-case the text first and
// give `fallback` for a text that names no mode. "hybrid" is analog in
// settings.toml; game.toml's strict form refuses it with a std::runtime_error.
int pad_mode_from_string(const std::string& text, int fallback);
int pad_mode_from_settings_string(const std::string& text, int fallback);
// "digital" for 2, "analog" for anything else.
const char* pad_mode_to_string(int mode);

// Writes settings as settings.toml in the reader's format: the keys whose
// has_ flag is set, in a fixed order and layout, every path relative to the
// file's folder where it lies inside it (forward slashes). turbo_loads is
// never written, the shared deadzone is player 1's when player 1 has one,
// and a resolution the reader would refuse is left out. The folder is made
// when missing; the file is replaced whole, so false (a folder that cannot
// be made, a failed write, a text or path that is not UTF-8, which TOML
// cannot hold) leaves any old file as it was.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// ---------------------------------------------------------------------------
// game_options.toml
// ---------------------------------------------------------------------------

// One [[option]]: a value of the game's own in guest RAM whose last value a
// run hands to the next (game_options.h keeps them).
struct GameOption {
    std::string name;  // also its key in the options file; not checked
    uint32_t addr = 0;
    int32_t size = 1;  // bytes: 1 or 2
    uint32_t init_store_pc = 0;  // the guest store of its initial value; 0 none
    bool has_bounds = false;     // max was given
    int64_t min = 0;
    int64_t max = 0;
    bool operator==(const GameOption&) const = default;
};

struct GameOptions {
    std::vector<GameOption> options;  // in file order
    bool operator==(const GameOptions&) const = default;
};

// Reads game_options.toml; an empty path or no file gives no options.
// Refuses a size other than 1 or 2 and a max below its min; a bad addr or
// init_store_pc is the hex field's message. Syntax errors, missing keys and
// mistyped values are the TOML library's own exceptions.
GameOptions load_game_options(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// BIOS profiles
// ---------------------------------------------------------------------------

// One [[recompiler.bios_vectors]] entry: a vector table the BIOS jumps
// through by an index register.
struct BiosVectorTable {
    uint32_t ram_addr = 0;
    int32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    int32_t table_count = 0;
    uint32_t table_ram_addr = 0;
    bool operator==(const BiosVectorTable&) const = default;
};

// [[recompiler.bios_aliases]]: a RAM address dispatched as another key.
struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
    bool operator==(const BiosAlias&) const = default;
};

// [[recompiler.address_model.copy]]: code the BIOS copies from ROM to RAM.
struct BiosAddrCopy {
    std::string name;
    uint32_t rom_lo = 0;
    uint32_t rom_hi = 0;
    uint32_t ram_lo = 0;
    uint32_t runtime_base = 0;
    bool dispatch_ram = false;  // dispatch_key "ram" (else "rom")
    bool kernel_bless = false;
    bool operator==(const BiosAddrCopy&) const = default;
};

// [[recompiler.install_slots]]: a RAM window the BIOS installs code into.
struct BiosInstallSlot {
    uint32_t ram_addr = 0;
    uint32_t len = 0x10;
    int32_t resume = 0;  // 0 "jalr", 1 "fallthrough", 2 "none"
    bool operator==(const BiosInstallSlot&) const = default;
};

// A BIOS profile: one BIOS image and the inputs for translating it. Paths
// are absolute, resolved against project_root; values are kept as written.
struct BiosProfileConfig {
    std::filesystem::path config_path;  // absolute
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path rom_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string image_sha256;  // as written
    bool image_redistributable = false;
    std::filesystem::path recompiler_seeds;
    std::filesystem::path recompiler_out_dir;
    bool recompiler_strict = true;
    std::string recompiler_out_stem;
    std::vector<BiosVectorTable> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<BiosAddrCopy> address_copies;
    std::vector<BiosInstallSlot> install_slots;
    uint32_t shell_entry_phys = 0;   // nonzero: the boot-skip may run
    uint32_t deliver_event_ret = 0;  // nonzero: the kernel-call HLE tier may run
    bool operator==(const BiosProfileConfig&) const = default;
};

// Reads one BIOS profile; `path` may be relative to the working directory,
// and the messages name the absolute path. Refusals are std::runtime_error;
// missing required keys and mistyped values the TOML library's own errors.
BiosProfileConfig load_bios_config(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Helpers shared with other subsystems
// ---------------------------------------------------------------------------

// The directory of the project a configuration file belongs to: its own
// directory when that holds licenses/kestravin-LICENSE, else the nearest of
// it and up to seven ancestors holding .gitignore, .git or CMakeLists.txt,
// else its own directory. Always absolute. File-system errors other than
// absence propagate as std::filesystem::filesystem_error.
std::filesystem::path find_project_root(const std::filesystem::path& config_path);

// The whole text of a TOML file, checked before a TOML library may see it:
// every reader of TOML files (game.toml, settings.toml, mod manifests,
// translation files, ...) takes its bytes from here. Throws
// std::runtime_error "{what} is not a regular file: {path}" for a FIFO, a
// device or a socket; "toml::parse: file open error -> {path}" for a missing
// or unreadable file or a directory (the library's own text); and
// "{path}: invalid UTF-8 at byte offset {n}" naming the first byte that
// does not begin a well-formed sequence; and "{path}: arrays and inline
// tables nest deeper than 64 levels at byte offset {n}", since the library
// parses nested values by recursion and a deep enough file would overflow
// the stack. A byte-order mark is kept.
std::string read_toml_text(const std::filesystem::path& path, const char* what);

// Deepest nesting of arrays and inline tables read_toml_text lets through.
inline constexpr size_t k_toml_max_nesting = 64;

// Offset of the first '[' or '{' outside strings and comments that opens a
// level beyond k_toml_max_nesting, or npos. Table headers count as the
// brackets they are, so a header's nesting is at most two.
size_t toml_nesting_overflow_offset(std::string_view text);

// Offset of the first byte of `bytes` that does not begin a well-formed
// UTF-8 sequence (overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are not well formed), or npos.
size_t utf8_invalid_offset(std::string_view bytes);
// Length of the well-formed UTF-8 sequence that begins `bytes` (1 for an
// ASCII byte), 0 when none does. No allocation: safe in a signal handler.
size_t utf8_sequence_length(std::string_view bytes);

// p relative to folder when p is absolute and lies inside folder or below it
// (both taken weakly canonical), else p itself, unchanged. Never fails: a
// file-system error gives p. Used when a chosen path is stored in a file
// beside the executable, so that the installation can move.
std::filesystem::path relative_to_folder(const std::filesystem::path& p, const std::filesystem::path& folder);

// True when insn is a plain ALU instruction that reads general register reg
// (1..31): the test that a draw-distance clamp site must pass.
bool draw_distance_clamp_reads(uint32_t insn, uint32_t reg);

}  // namespace KestravinV4
