// settings.toml written back from a UserSettings: the keys whose has_ flag
// is set, in a fixed order and layout a person can read and edit, each path
// relative to the file's folder when it lies inside it. What it writes reads
// back through load_user_settings to the same record, except turbo_loads
// (never written), the shared dead zone (written from player 1's) and
// resolutions outside the reader's range (left out).
//
// The file is replaced whole (host_file_replace): a failed write keeps the
// old settings. TOML cannot hold bytes that are not UTF-8, so a record
// whose texts or paths carry such bytes is not written at all, rather than
// leaving a file the reader would refuse with every setting in it.
#include "config/config_internal.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <system_error>

#include "config/psx_ir_presets.h"
#include "platform/file_replace.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_header =
    "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n";

constexpr const char* k_mode_keys[] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
constexpr const char* k_device_keys[] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
constexpr const char* k_deadzone_keys[] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                           "p5_deadzone"};

// The lines of one section; its header is written only when a key is (or
// when the section is always written).
class Section {
public:
    explicit Section(const char* name) : name_(name) {}

    // `pad` blanks after the key, then "= " and the value as written.
    void line(const char* key, int pad, const std::string& value)
    {
        body_ += key;
        body_.append(size_t(pad), ' ');
        body_ += "= ";
        body_ += value;
        body_ += '\n';
    }
    void text(const char* key, int pad, const std::string& value) { line(key, pad, quoted_text(value)); }
    void flag(const char* key, int pad, bool v) { line(key, pad, v ? "true" : "false"); }
    void number(const char* key, int pad, int32_t v) { line(key, pad, std::to_string(v)); }
    void real(const char* key, int pad, double v)
    {
        // The stream's default format: six significant digits, 1.0 as 1.
        std::ostringstream os;
        os.imbue(std::locale::classic());
        os << v;
        line(key, pad, os.str());
    }

    // [video] has no empty line above it; every other header has one.
    void append_to(std::string& out, bool always = false) const
    {
        if (body_.empty() && !always)
            return;
        if (std::string_view(name_) != "video")
            out += '\n';
        out += '[';
        out += name_;
        out += "]\n";
        out += body_;
    }

private:
    const char* name_;
    std::string body_;
};

// An internal resolution as the reader takes it: a preset's name where one
// has these lines, else the bare number; empty outside -1, 1 and 2..8640.
std::string resolution_value(int32_t lines)
{
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.lines == lines)
            return quoted_text(p.key);
    if (lines >= 2 && lines <= k_psx_ir_max_lines)
        return std::to_string(lines);
    return {};
}

void resolution(Section& s, const char* key, bool has, int32_t lines)
{
    if (!has)
        return;
    const std::string v = resolution_value(lines);
    if (!v.empty())
        s.line(key, 1, v);
}

const char* renderer_name(int32_t v) { return v == 2 ? "vulkan" : v == 1 ? "opengl" : "software"; }
const char* texture_filtering_name(int32_t v) { return v == 3 ? "xbr" : v == 0 ? "nearest" : "bilinear"; }
const char* fmv_filter_name(int32_t v)
{
    return v == 0 ? "nearest" : v == 1 ? "bilinear" : v == 2 ? "sharp" : "bicubic";
}
const char* crt_filter_name(int32_t v)
{
    return v == 1 ? "crt" : v == 2 ? "composite" : v == 3 ? "trinitron" : "raw";
}
const char* vsync_name(int32_t v) { return v == 0 ? "immediate" : v < 0 ? "adaptive" : v == 2 ? "vrr" : "on"; }

// A path as the file keeps it: relative to the settings file's folder where
// it lies inside it, with forward slashes.
std::string path_value(const fs::path& p, const fs::path& folder)
{
    std::string text = relative_to_folder(p, folder).string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string settings_text(const UserSettings& s, const fs::path& folder)
{
    std::string out = k_header;

    Section video("video");
    if (s.has_renderer)
        video.text("renderer", 10, renderer_name(s.renderer));
    if (s.has_supersampling)
        video.number("supersampling", 5, s.supersampling);
    resolution(video, "internal_resolution", s.has_internal_resolution, s.internal_resolution);
    if (s.has_dynamic_resolution)
        video.flag("dynamic_resolution", 1, s.dynamic_resolution);
    resolution(video, "dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
    if (s.has_window_width)
        video.number("window_width", 6, s.window_width);
    if (s.has_antialiasing)
        video.flag("antialiasing", 6, s.antialiasing);
    if (s.has_texture_filtering)
        video.text("texture_filtering", 1, texture_filtering_name(s.texture_filtering));
    if (s.has_fmv_filter)
        video.text("fmv_filter", 8, fmv_filter_name(s.fmv_filter));
    if (s.has_geometry_correction)
        video.flag("geometry_correction", 3, s.geometry_correction);
    if (s.has_perspective_texturing)
        video.flag("perspective_texturing", 1, s.perspective_texturing);
    if (s.has_crt_filter)
        video.text("crt_filter", 8, crt_filter_name(s.crt_filter));
    if (s.has_scanlines)
        video.flag("scanlines", 9, s.scanlines);
    if (s.has_scanline_strength)
        video.real("scanline_strength", 1, s.scanline_strength);
    if (s.has_fov_scale)
        video.real("fov_scale", 9, s.fov_scale);
    if (s.has_auto_skip_fmv)
        video.flag("auto_skip_fmv", 5, s.auto_skip_fmv);
    // turbo_loads is obsolete: a saved file drops it.
    if (s.has_fast_boot)
        video.flag("fast_boot", 9, s.fast_boot);
    if (s.has_bios_hle)
        video.flag("bios_hle", 10, s.bios_hle);
    if (s.has_fullscreen)
        video.number("fullscreen", 8, s.fullscreen);
    if (s.has_low_latency_input)
        video.flag("low_latency_input", 1, s.low_latency_input);
    if (s.has_render_thread)
        video.flag("render_thread", 1, s.render_thread);
    if (s.has_present_thread)
        video.flag("present_thread", 1, s.present_thread);
    if (s.has_frame_generation)
        video.flag("frame_generation", 1, s.frame_generation);
    if (s.has_vsync)
        video.text("vsync", 13, vsync_name(s.vsync));
    if (s.has_frame_interpolation)
        video.flag("frame_interpolation", 1, s.frame_interpolation);
    if (s.has_frame_interpolation_fps)
        video.number("frame_interpolation_fps", 1, s.frame_interpolation_fps);
    if (s.has_aspect_ratio)
        video.text("aspect_ratio", 6, std::to_string(s.aspect_w) + ":" + std::to_string(s.aspect_h));
    if (s.has_adaptive_view)
        video.flag("adaptive_view", 5, s.adaptive_view);
    if (s.has_rewind)
        video.flag("rewind", 12, s.rewind);
    if (s.has_rewind_depth)
        video.number("rewind_depth", 6, s.rewind_depth);
    if (s.has_rewind_interval)
        video.number("rewind_interval", 3, s.rewind_interval);
    video.append_to(out, true);

    // frequency first, though the record declares spu_hq first.
    Section audio("audio");
    if (s.has_frequency)
        audio.number("frequency", 1, s.frequency);
    if (s.has_spu_hq)
        audio.flag("spu_hq", 1, s.spu_hq);
    audio.append_to(out, true);

    Section hotkeys("hotkeys");
    if (s.has_rewind_pad)
        hotkeys.number("rewind_pad", 1, s.rewind_pad);
    if (s.has_save_state_menu_pad)
        hotkeys.number("save_state_menu_pad", 1, s.save_state_menu_pad);
    if (s.has_fast_forward_pad)
        hotkeys.number("fast_forward_pad", 1, s.fast_forward_pad);
    if (s.has_fast_forward_toggle_pad)
        hotkeys.number("fast_forward_toggle_pad", 1, s.fast_forward_toggle_pad);
    hotkeys.append_to(out);

    Section launcher("launcher");
    if (s.has_skip_launcher)
        launcher.flag("skip_launcher", 1, s.skip_launcher);
    launcher.append_to(out);

    // An empty text never sets a key when read, so none is written.
    Section netplay("netplay");
    if (s.has_player_name && !s.player_name.empty())
        netplay.text("player_name", 1, s.player_name);
    if (s.has_lobby_url && !s.lobby_url.empty())
        netplay.text("lobby_url", 1, s.lobby_url);
    netplay.append_to(out);

    Section bios("bios");
    if (s.has_bios_path)
        bios.text("path", 1, path_value(s.bios_path, folder));
    bios.append_to(out);

    Section disc("disc");
    if (s.has_disc_path)
        disc.text("path", 1, path_value(s.disc_path, folder));
    if (s.has_disc_selected)
        disc.number("selected", 1, s.disc_selected);
    disc.append_to(out);

    Section memcard("memcard");
    if (s.has_memcard_dir)
        memcard.text("dir", 5, path_value(s.memcard_dir, folder));
    if (s.has_card1)
        memcard.text("card1", 3, path_value(s.card1, folder));
    if (s.has_card2)
        memcard.text("card2", 3, path_value(s.card2, folder));
    if (s.has_enable1)
        memcard.flag("enable1", 1, s.enable1);
    if (s.has_enable2)
        memcard.flag("enable2", 1, s.enable2);
    memcard.append_to(out);

    // The pad mode always travels as pn_mode, never as pn_analog; the shared
    // dead zone is player 1's when player 1 has one.
    Section controller("controller");
    for (int n = 0; n < UserSettings::k_players; ++n) {
        if (s.has_device[n])
            controller.text(k_device_keys[n], 1, s.device[n]);
        if (s.has_pad_mode[n])
            controller.text(k_mode_keys[n], 3, pad_mode_to_string(s.pad_mode[n]));
        if (s.has_pad_deadzone[n])
            controller.number(k_deadzone_keys[n], 1, s.pad_deadzone[n]);
    }
    if (s.has_multitap)
        controller.flag("multitap", 2, s.multitap);
    if (s.has_multitap_analog)
        controller.flag("multitap_analog", 1, s.multitap_analog);
    if (s.has_deadzone || s.has_pad_deadzone[0])
        controller.number("deadzone", 2, s.has_pad_deadzone[0] ? s.pad_deadzone[0] : s.deadzone);
    controller.append_to(out);

    Section localization("localization");
    if (s.has_language)
        localization.text("language", 1, s.language);
    localization.append_to(out);

    Section timing("tamboro_timing");
    if (s.has_timing_mode)
        timing.text("mode", 1, s.timing_mode);
    if (s.has_extra_early)
        timing.number("extra_early", 1, s.extra_early);
    if (s.has_extra_late)
        timing.number("extra_late", 1, s.extra_late);
    timing.append_to(out);
    return out;
}

}  // namespace

bool save_user_settings(const fs::path& path, const UserSettings& settings)
{
    const fs::path folder = path.parent_path();
    const std::string text = settings_text(settings, folder);
    if (utf8_invalid_offset(text) != std::string_view::npos)
        return false;
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);  // a failure shows in the write
    }
    return host_file_replace(path, text);
}

}  // namespace KestravinV4
