// game.toml's [video] table: the title's picture preferences (renderer,
// internal resolution, filters, precision geometry, CRT effects, movie
// filtering and skipping, threads, frame generation, sync and the aspect
// ratio). Keys are read in a fixed order and the first refusal ends the
// whole runtime block.
#include "config/config_internal.h"

#include <fmt/format.h>

#include "config/psx_ir_presets.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Choices only game.toml's [video] table knows.
constexpr SettingChoice k_antialiasing_mode_choices[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
constexpr SettingChoice k_texture_lod_choices[] = {{"off", 0}, {"mipmap", 1}};
// "scaled" stores the same 1 as "on", so once the key is read nothing downstream can tell which of
// the two was written.
constexpr SettingChoice k_dithering_choices[] = {{"off", 0}, {"on", 1}, {"scaled", 1}, {"fine", 2}};
constexpr SettingChoice k_pgxp_seam_choices[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
constexpr SettingChoice k_frame_generation_choices[] = {{"redraw", 0}, {"reprojection", 1}};

// A choice key: its text must be one of `choices`, else `message` (with the
// text appended when `show_text`).
template <size_t N>
void read_choice(const toml::value& t, const char* key, const SettingChoice (&choices)[N],
                 const char* message, int32_t& out, bool show_text = true)
{
    std::string text;
    // When read_text returns false, out is left alone, so the value already in rc stands as the
    // default.
    if (!read_text(t, key, text))
        return;
    if (!find_choice(choices, text, out))
        refuse(show_text ? message + text : std::string(message));
}

// internal_resolution and dynamic_resolution_min: an integer of lines, or a
// text psx_ir_parse accepts. Every other value, whatever its TOML type, gets
// the key's own message.
void read_resolution(const toml::value& t, const char* key, int32_t& out)
{
    if (!t.contains(key))
        return;
    const toml::value& v = toml::find(t, key);
    // Both locals start as failure: a boolean, a float or an array takes neither branch below and
    // ends at the shared message with ok still false.
    int32_t lines = 0;
    bool ok = false;
    if (v.is_integer()) {
        const int64_t i = v.as_integer();
        // The range is tested on the 64-bit value, before narrowing. 4294967298 would narrow to 2,
        // a legal line count, but it fails here first, and the narrowed number is dropped because
        // ok is false.
        ok = i >= 2 && i <= k_psx_ir_max_lines;
        lines = static_cast<int32_t>(i);
    } else if (v.is_string()) {
        ok = psx_ir_parse(v.as_string().str.c_str(), &lines);
    }
    if (!ok)
        refuse(fmt::format("[video] {} must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines",
                           key));
    // Reached only with a good value, which relies on refuse not returning. Until then the result
    // sits in lines, so a bad text cannot disturb out.
    out = lines;
}

// A number key (integer or float) within lo..hi; NaN fails both tests.
bool read_number_in(const toml::value& t, const char* key, double lo, double hi, const char* message, double& out)
{
    if (!t.contains(key))
        return false;
    const double v = toml_number(t, key);
    // The negated form is what turns NaN away: v < lo || v > hi would be false for a NaN and let
    // it through. Both ends of the range are accepted, and an integer such as 2 has already been
    // widened to 2.0 by toml_number.
    if (!(v >= lo && v <= hi))
        refuse(fmt::format("{}{}", message, v));
    out = v;
    return true;
}

// An integer kept as its low 32 bits, as the key list says of these keys.
bool read_low32(const toml::value& t, const char* key, int32_t& out)
{
    if (!t.contains(key))
        return false;
    // No range check is made, so a value above the signed range comes out negative with its bits
    // intact: 0x80100000 is stored as -2146435072. Code that wants it as an unsigned number has to
    // convert it back.
    out = toml::find<int32_t>(t, key);
    return true;
}

void read_filters_and_size(const toml::value& t, const fs::path& project_root, RuntimeConfig& rc)
{
    read_int_in(t, "supersampling", 1, 32, "[video] supersampling out of range (1..32): ", rc.supersampling);
    read_int_in(t, "depth24_trailing_margin", 0, 64, "[video] depth24_trailing_margin out of range (0..64): ",
                rc.depth24_trailing_margin);
    read_resolution(t, "internal_resolution", rc.internal_resolution);
    read_bool(t, "dynamic_resolution", rc.dynamic_resolution);
    read_resolution(t, "dynamic_resolution_min", rc.dynamic_resolution_min);
    read_int_in(t, "resolution_reference_lines", 120, 1024,
                "[video] resolution_reference_lines out of range (120..1024): ", rc.resolution_reference_lines);
    read_int_in(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): ", rc.window_width);
    read_bool(t, "antialiasing", rc.antialiasing);
    read_choice(t, "antialiasing_mode", k_antialiasing_mode_choices,
                "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": ", rc.antialiasing_mode);
    // Shared by bloom and supersample. read_number_in writes it only when it returns true, so
    // bloom's number cannot leak into supersample when that key is absent.
    double number = 0;
    if (read_number_in(t, "bloom", 0.0, 2.0, "[video] bloom out of range (0.0..2.0): ", number))
        rc.bloom = static_cast<float>(number);
    std::string text;
    // An empty text counts as no shader given and keeps the current rc.post_shader; without the
    // test the empty path would go through resolve_config_path as well.
    if (read_text(t, "post_shader", text) && !text.empty())
        rc.post_shader = resolve_config_path(project_root, fs::path(text));
    // Kept as whole thousandths. The cast truncates, so the added 0.5 rounds to the nearest: 1.5
    // gives 1500.5 and then 1500, while 1.2346 gives 1235.1 and then 1235, where a bare cast would
    // yield 1234. The range check keeps the result within 1000..4000.
    if (read_number_in(t, "supersample", 1.0, 4.0, "[video] supersample out of range (1.0..4.0): ", number))
        rc.supersample_milli = static_cast<int32_t>(number * 1000.0 + 0.5);
    read_choice(t, "texture_filtering", k_texture_filtering_choices,
                "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": ", rc.texture_filtering);
    read_choice(t, "fmv_filter", k_fmv_filter_choices,
                "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": ", rc.fmv_filter);
    read_choice(t, "renderer", k_renderer_choices, "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": ",
                rc.renderer);
    read_bool(t, "offer_vulkan", rc.offer_vulkan);
}

void read_precision_geometry(const toml::value& t, RuntimeConfig& rc)
{
    read_bool(t, "geometry_correction", rc.geometry_correction);
    read_bool(t, "perspective_texturing", rc.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    // The flag records that the title gave a tolerance of its own, whatever the number, so an
    // explicit value equal to the default can still be told apart. No range is applied here.
    if (t.contains("pgxp_tolerance")) {
        rc.pgxp_tolerance = toml_number(t, "pgxp_tolerance");
        rc.has_pgxp_tolerance = true;
    }
    // Or-ing the result in means a flag that was already true stays true when this table lacks the
    // key.
    rc.has_pgxp_position_fallback |= read_bool(t, "pgxp_position_fallback", rc.pgxp_position_fallback);
    read_bool(t, "pgxp_preserve_projection", rc.pgxp_preserve_projection);
    read_bool(t, "fmv_chroma_smoothing", rc.fmv_chroma_smoothing);
    read_choice(t, "texture_lod", k_texture_lod_choices, "[video] texture_lod must be \"off\" or \"mipmap\": ",
                rc.texture_lod);
    if (t.contains("anisotropic_filtering")) {
        const int32_t v = toml::find<int32_t>(t, "anisotropic_filtering");
        // Only the two ends are tested, so a value such as 3 that is no power of two is accepted
        // and stored as written.
        if (v < 1 || v > 16)
            refuse(fmt::format("[video] anisotropic_filtering must be 1..16: {}", v));
        rc.anisotropic_filtering = v;
    }
    read_bool(t, "accurate_blending", rc.accurate_blending);
    read_choice(t, "dithering", k_dithering_choices, "[video] dithering must be \"on\", \"fine\" or \"off\": ",
                rc.dithering);
    read_bool(t, "pgxp_depth_buffer", rc.pgxp_depth_buffer);
    read_bool(t, "pgxp_color_correction", rc.pgxp_color_correction);
    if (t.contains("pgxp_depth_threshold"))
        rc.pgxp_depth_threshold = toml_number(t, "pgxp_depth_threshold");
    // The only choice key here that passes false for show_text: its message has no trailing colon,
    // and the rejected text is not appended.
    read_choice(t, "pgxp_seam", k_pgxp_seam_choices, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"",
                rc.pgxp_seam, false);
    read_bool(t, "pgxp_mod_only", rc.pgxp_mod_only);
}

void read_effects_and_movies(const toml::value& t, RuntimeConfig& rc)
{
    read_choice(t, "crt_filter", k_crt_filter_choices,
                "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": ", rc.crt_filter);
    read_bool(t, "scanlines", rc.scanlines);
    if (t.contains("scanline_strength")) {
        const double v = toml_number(t, "scanline_strength");
        // Clamped instead of refused, unlike bloom: 1.7 is stored as 1.0 and -0.2 as 0.0, and the
        // rest of the table is still read.
        rc.scanline_strength = v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v;
    }
    read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    read_low32(t, "fmv_skip_total_table", rc.fmv_skip_total_table);
    read_low32(t, "fmv_skip_movie_id", rc.fmv_skip_movie_id);
    read_low32(t, "fmv_skip_end_total", rc.fmv_skip_end_total);
    read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    // The value goes into a local first, so the check runs before rc is touched and an absent key
    // skips the check altogether. Both limits are themselves allowed: 4 and 3600 pass, 3 and 3601
    // are refused.
    int32_t hold = 0;
    if (read_low32(t, "fmv_skip_no_xa_hold", hold)) {
        if (hold < 4 || hold > 3600)
            refuse("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        rc.fmv_skip_no_xa_hold = hold;
    }
}

void read_threads_and_sync(const toml::value& t, RuntimeConfig& rc)
{
    read_bool(t, "low_latency_input", rc.low_latency_input);
    read_bool(t, "texture_window_batching", rc.texture_window_batching);
    read_bool(t, "render_thread", rc.render_thread);
    read_bool(t, "present_thread", rc.present_thread);
    read_bool(t, "frame_generation", rc.frame_generation);
    read_choice(t, "frame_generation_method", k_frame_generation_choices,
                "[video] frame_generation_method must be \"redraw\"|\"reprojection\": ", rc.frame_generation_method);
    read_choice(t, "vsync", k_vsync_choices, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": ",
                rc.vsync);
    read_bool(t, "frame_interpolation", rc.frame_interpolation);
    if (t.contains("frame_interpolation_fps")) {
        const int32_t fps = toml::find<int32_t>(t, "frame_interpolation_fps");
        // Zero has to be exempted by hand because it lies below the minimum. 60 and -1 are both
        // refused, 90 is the lowest real rate accepted.
        if (fps != 0 && fps < 90)
            refuse("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    std::string text;
    // parse_aspect_ratio writes the two terms together and only on success, so rc never holds half
    // a ratio. "16:9" passes, since 48 >= 36 and 144 <= 288; "5:4" is refused as too narrow, since
    // 15 < 16. Without a text the && stops early and nothing is refused.
    if (read_text(t, "aspect_ratio", text) && !parse_aspect_ratio(text, &rc.aspect_w, &rc.aspect_h))
        refuse("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
               "\"16:9\"): " +
               text);
}

}  // namespace

// The order of the four calls, and of the keys inside them, decides which error is reported when
// several keys are bad: a wrong renderer hides a wrong vsync. rc is filled in place, so after a
// refusal it still holds whatever was stored before the bad key.
void read_video_table(const toml::value& t, const fs::path& project_root, RuntimeConfig& rc)
{
    read_filters_and_size(t, project_root, rc);
    read_precision_geometry(t, rc);
    read_effects_and_movies(t, rc);
    read_threads_and_sync(t, rc);
}

}  // namespace KestravinV4
