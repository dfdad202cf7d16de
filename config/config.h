// The configuration library: reads the title's game.toml into typed records
// with their validation messages. Start-up is the only reader of these
// records; it pushes their values into the other subsystems through their
// setters.
//
// Malformed input is refused by throwing std::runtime_error whose text is
// meant to be shown to the player as it stands. Missing required keys and
// values of the wrong TOML type end a load with the TOML library's own
// exception, unwrapped. The first refusal ends a read; no partial record is
// ever returned. A member whose absence must be told from its default has a
// companion flag named has_ and the member's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
};

// The title's configuration. Every relative path in the file is taken below
// project_root; guest addresses and instruction words are kept as written.
struct GameConfig {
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

    // The [netplay] fields belong here (netplay_require_cue ...
    // netplay_content_negotiation); their table is not read yet.

    std::filesystem::path recompiler_seeds;
    std::filesystem::path recompiler_bios_thunks;
    std::filesystem::path recompiler_bios_config;
    std::filesystem::path recompiler_out_dir;
    bool recompiler_strict = true;
    std::string recompiler_discovery = "whole-image";  // or "reachable"
    std::string recompiler_out_stem;
    std::vector<RecompilerPatch> recompiler_patches;

    RuntimeConfig runtime;

    // The first widescreen settings belong here; their table is not read yet.

    std::vector<uint32_t> data_shards_funcs;
    std::vector<uint32_t> recompiler_mod_function_entry_funcs;
    std::vector<uint32_t> recompiler_mod_instruction_sites;
    std::vector<uint32_t> recompiler_hot_funcs;
    bool recompiler_load_charge_batch = false;
    std::vector<uint32_t> recompiler_load_charge_batch_funcs;

    // The [load_accel] vsync-query fields, the remaining widescreen settings
    // and site lists, and the draw-distance clamps belong here; their tables
    // are not read yet. video_offer_vulkan stands among the widescreen flags,
    // directly after the widescreen offer flag.
    bool video_offer_vulkan = false;
};

// Reads one game.toml. `path` may be relative to the working directory; the
// messages name the absolute path.
GameConfig load_game_config(const std::filesystem::path& path);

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
// does not begin a well-formed sequence. A byte-order mark is kept.
std::string read_toml_text(const std::filesystem::path& path, const char* what);

// Offset of the first byte of `bytes` that does not begin a well-formed
// UTF-8 sequence (overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are not well formed), or npos.
size_t utf8_invalid_offset(std::string_view bytes);

// True when insn is a plain ALU instruction that reads general register reg
// (1..31): the test that a draw-distance clamp site must pass.
bool draw_distance_clamp_reads(uint32_t insn, uint32_t reg);

}  // namespace KestravinV4
