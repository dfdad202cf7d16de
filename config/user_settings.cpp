// settings.toml, the player's own file: read into UserSettings with the
// opposite policy to game.toml's. Nothing is refused aloud: a value of the
// wrong type or out of its range leaves that one key unset and reading goes
// on; a file that cannot be read as TOML only raises parse_error. Also the
// three conversions between pad-mode names and numbers.
#include "config/config_internal.h"

#include <cctype>
#include <cstdlib>

#include "config/psx_ir_presets.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// The sections, in reading order.
constexpr const char* k_sections[] = {"video",  "audio",  "hotkeys",      "launcher",       "netplay",   "bios",
                                      "disc",   "memcard", "localization", "tamboro_timing", "controller"};

// The limits and frequencies are 64-bit so that they are compared with the TOML integer before it
// is narrowed to int32_t.
constexpr int64_t k_stick_max = 32767;
constexpr int64_t k_binding_max = 2098151;
// Both rewind lists must stay in ascending order: snap keeps the earlier entry on a tie, and only
// this order makes that the smaller one.
constexpr int32_t k_rewind_depths[] = {50, 100, 150, 200};
constexpr int32_t k_rewind_intervals[] = {1, 4, 8, 12, 15};
constexpr int64_t k_frequencies[] = {32000, 32040, 44100, 48000};
// Spelled in lower case because read_tamboro_timing lowers the player's text before comparing; an
// entry with a capital could never match.
constexpr const char* k_timing_modes[] = {"off", "easy", "stock", "medium", "custom", "permissive"};

// These four lists are indexed by player number in read_controller, so each needs at least
// UserSettings::k_players entries, in player order.
constexpr const char* k_device_keys[] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
constexpr const char* k_analog_keys[] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
constexpr const char* k_mode_keys[] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
constexpr const char* k_deadzone_keys[] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                           "p5_deadzone"};

std::string lower_c(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- one key at a time ---------------------------------------------------------------

// `accept` converts the value and stores it with its flag only when it is
// right; whatever it throws (a wrong TOML type above all) leaves the key
// unset, and the next key is read all the same.
template <class F>
void key(const toml::value& section, const char* name, F&& accept)
{
    if (!section.contains(name))
        return;
    // The lookup and accept both run inside the try. Nothing is rolled back on a throw, so an
    // accept must do its conversion before it writes anything and raise its flag last, as the
    // helpers below do.
    try {
        accept(toml::find(section, name));
    } catch (const std::exception&) {
    }
}

void set_bool(const toml::value& sec, const char* name, bool& has, bool& out)
{
    key(sec, name, [&](const toml::value& v) {
        // as_boolean throws on any other type before out or has is touched, so a 1 or a "true" in
        // quotes leaves the key unset.
        out = v.as_boolean();
        has = true;
    });
}

void set_int_in(const toml::value& sec, const char* name, int64_t lo, int64_t hi, bool& has, int32_t& out)
{
    key(sec, name, [&](const toml::value& v) {
        const int64_t i = v.as_integer();
        // Out of range is a plain return, not a clamp: the field and its flag keep their earlier
        // state. Testing the 64-bit value first makes the cast below exact.
        if (i < lo || i > hi)
            return;
        out = static_cast<int32_t>(i);
        has = true;
    });
}

template <size_t N>
void set_choice(const toml::value& sec, const char* name, const SettingChoice (&choices)[N], bool& has,
                int32_t& out)
{
    // has is only ever raised here, never cleared: an unknown name ors in false, and a value that
    // is no string throws before the assignment.
    key(sec, name, [&](const toml::value& v) { has |= find_choice(choices, v.as_string().str, out); });
}

// An empty text never sets a string or path key.
void set_text(const toml::value& sec, const char* name, bool& has, std::string& out)
{
    key(sec, name, [&](const toml::value& v) {
        const std::string& s = v.as_string().str;
        if (s.empty())
            return;
        out = s;
        has = true;
    });
}

void set_path(const toml::value& sec, const char* name, bool& has, fs::path& out)
{
    // set_text fills these locals so that the path is built, and has raised, only for a non-empty
    // string. The path is stored as written; a relative one stays relative.
    std::string text;
    bool given = false;
    set_text(sec, name, given, text);
    if (given) {
        out = fs::path(text);
        has = true;
    }
}

// An integer of lines 2..8640, or a text psx_ir_parse accepts; any other
// value is skipped like every other bad key.
void set_resolution(const toml::value& sec, const char* name, bool& has, int32_t& out)
{
    key(sec, name, [&](const toml::value& v) {
        if (v.is_integer()) {
            const int64_t i = v.as_integer();
            if (i >= 2 && i <= k_psx_ir_max_lines) {
                out = static_cast<int32_t>(i);
                has = true;
            }
        } else if (v.is_string()) {
            has |= psx_ir_parse(v.as_string().str.c_str(), &out);
        }
    });
}

// The allowed value nearest to v; a tie goes to the smaller.
template <size_t N>
int32_t snap(int32_t v, const int32_t (&allowed)[N])
{
    int32_t best = allowed[0];
    for (int32_t a : allowed)
        if (std::llabs(int64_t(v) - a) < std::llabs(int64_t(v) - best))
            best = a;
    return best;
}

template <size_t N>
void set_snapped(const toml::value& sec, const char* name, const int32_t (&allowed)[N], bool& has, int32_t& out)
{
    // An integer is moved to the nearest allowed value, not rejected, and counts as given: a
    // rewind_depth of 0 becomes 50 and one of 1000 becomes 200. Another TOML type throws before
    // the flag is set.
    key(sec, name, [&](const toml::value& v) {
        out = snap(static_cast<int32_t>(v.as_integer()), allowed);
        has = true;
    });
}

// ---- the sections --------------------------------------------------------------------

void read_video(const toml::value& sec, UserSettings& s)
{
    set_choice(sec, "renderer", k_renderer_choices, s.has_renderer, s.renderer);
    set_int_in(sec, "supersampling", 1, 32, s.has_supersampling, s.supersampling);
    set_resolution(sec, "internal_resolution", s.has_internal_resolution, s.internal_resolution);
    set_bool(sec, "dynamic_resolution", s.has_dynamic_resolution, s.dynamic_resolution);
    set_resolution(sec, "dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
    set_int_in(sec, "window_width", 640, 7680, s.has_window_width, s.window_width);
    set_bool(sec, "antialiasing", s.has_antialiasing, s.antialiasing);
    set_choice(sec, "texture_filtering", k_texture_filtering_choices, s.has_texture_filtering, s.texture_filtering);
    set_choice(sec, "fmv_filter", k_fmv_filter_choices, s.has_fmv_filter, s.fmv_filter);
    set_bool(sec, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
    set_bool(sec, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
    set_choice(sec, "crt_filter", k_crt_filter_choices, s.has_crt_filter, s.crt_filter);
    set_bool(sec, "scanlines", s.has_scanlines, s.scanlines);
    // The lambda ignores the value it is handed and lets toml_number look the key up again, since
    // that accepts both 1 and 1.0. A wrong type makes toml_number throw inside key's try, which
    // leaves the setting unset.
    key(sec, "scanline_strength", [&](const toml::value&) {
        const double v = toml_number(sec, "scanline_strength");
        s.scanline_strength = v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v;
        s.has_scanline_strength = true;
    });
    key(sec, "fov_scale", [&](const toml::value&) {
        // Any number is taken as it stands; unlike scanline_strength, it is not clamped.
        s.fov_scale = toml_number(sec, "fov_scale");
        s.has_fov_scale = true;
    });
    set_bool(sec, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    set_bool(sec, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
    set_bool(sec, "fast_boot", s.has_fast_boot, s.fast_boot);
    set_bool(sec, "bios_hle", s.has_bios_hle, s.bios_hle);
    key(sec, "fullscreen", [&](const toml::value& v) {
        // Accepts both a boolean and an integer: false and true become 0 and 1, and 0..2 are kept.
        // Another integer, such as 7, becomes 0 and still counts as given, while a string makes
        // as_boolean throw and leaves the key unset.
        const int32_t mode = v.is_integer() ? static_cast<int32_t>(v.as_integer()) : (v.as_boolean() ? 1 : 0);
        s.fullscreen = mode < 0 || mode > 2 ? 0 : mode;
        s.has_fullscreen = true;
    });
    set_bool(sec, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
    set_bool(sec, "render_thread", s.has_render_thread, s.render_thread);
    set_bool(sec, "present_thread", s.has_present_thread, s.present_thread);
    set_bool(sec, "frame_generation", s.has_frame_generation, s.frame_generation);
    set_choice(sec, "vsync", k_vsync_choices, s.has_vsync, s.vsync);
    set_bool(sec, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
    key(sec, "frame_interpolation_fps", [&](const toml::value& v) {
        const int32_t fps = static_cast<int32_t>(v.as_integer());
        // The same rule as game.toml's key, but silent: a 60 just leaves the setting unset.
        if (fps != 0 && fps < 90)
            return;
        s.frame_interpolation_fps = fps;
        s.has_frame_interpolation_fps = true;
    });
    key(sec, "aspect_ratio", [&](const toml::value& v) {
        // The width and height change together or not at all, because parse_aspect_ratio stores
        // them only after all its checks pass.
        s.has_aspect_ratio |= parse_aspect_ratio(v.as_string().str, &s.aspect_w, &s.aspect_h);
    });
    set_bool(sec, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
    set_bool(sec, "rewind", s.has_rewind, s.rewind);
    set_snapped(sec, "rewind_depth", k_rewind_depths, s.has_rewind_depth, s.rewind_depth);
    set_snapped(sec, "rewind_interval", k_rewind_intervals, s.has_rewind_interval, s.rewind_interval);
}

void read_audio(const toml::value& sec, UserSettings& s)
{
    // Only an exact match counts, in contrast to the rewind settings: 48001 is not moved to 48000
    // but leaves the frequency unset.
    key(sec, "frequency", [&](const toml::value& v) {
        const int64_t hz = v.as_integer();
        for (int64_t f : k_frequencies)
            if (hz == f) {
                s.frequency = static_cast<int32_t>(hz);
                s.has_frequency = true;
            }
    });
    set_bool(sec, "spu_hq", s.has_spu_hq, s.spu_hq);
}

void read_hotkeys(const toml::value& sec, UserSettings& s)
{
    set_int_in(sec, "rewind_pad", 0, k_binding_max, s.has_rewind_pad, s.rewind_pad);
    set_int_in(sec, "save_state_menu_pad", 0, k_binding_max, s.has_save_state_menu_pad, s.save_state_menu_pad);
    set_int_in(sec, "fast_forward_pad", 0, k_binding_max, s.has_fast_forward_pad, s.fast_forward_pad);
    set_int_in(sec, "fast_forward_toggle_pad", 0, k_binding_max, s.has_fast_forward_toggle_pad,
               s.fast_forward_toggle_pad);
}

void read_launcher(const toml::value& sec, UserSettings& s)
{
    set_bool(sec, "skip_launcher", s.has_skip_launcher, s.skip_launcher);
}

void read_netplay(const toml::value& sec, UserSettings& s)
{
    set_text(sec, "player_name", s.has_player_name, s.player_name);
    set_text(sec, "lobby_url", s.has_lobby_url, s.lobby_url);
}

void read_bios(const toml::value& sec, UserSettings& s) { set_path(sec, "path", s.has_bios_path, s.bios_path); }

void read_disc(const toml::value& sec, UserSettings& s)
{
    set_path(sec, "path", s.has_disc_path, s.disc_path);
    key(sec, "selected", [&](const toml::value& v) {
        const int32_t n = static_cast<int32_t>(v.as_integer());
        // Numbers start at 1, so 0 or -3 is raised to 1 and still marked as given. There is no
        // upper bound here; whoever uses the number has to compare it with the discs there are.
        s.disc_selected = n < 1 ? 1 : n;
        s.has_disc_selected = true;
    });
}

void read_memcard(const toml::value& sec, UserSettings& s)
{
    set_path(sec, "dir", s.has_memcard_dir, s.memcard_dir);
    set_path(sec, "card1", s.has_card1, s.card1);
    set_path(sec, "card2", s.has_card2, s.card2);
    set_bool(sec, "enable1", s.has_enable1, s.enable1);
    set_bool(sec, "enable2", s.has_enable2, s.enable2);
}

void read_localization(const toml::value& sec, UserSettings& s)
{
    set_text(sec, "language", s.has_language, s.language);
}

void read_tamboro_timing(const toml::value& sec, UserSettings& s)
{
    key(sec, "mode", [&](const toml::value& v) {
        const std::string mode = lower_c(v.as_string().str);
        for (const char* m : k_timing_modes)
            if (mode == m) {
                // The lowered spelling is what gets stored, so "Easy" is kept as "easy" and later
                // comparisons need no case handling. An unlisted word matches nothing and leaves
                // the mode unset.
                s.timing_mode = mode;
                s.has_timing_mode = true;
            }
    });
    // Both margins are read whatever the mode is, so they can be set without "custom" being
    // selected.
    set_int_in(sec, "extra_early", 0, 60, s.has_extra_early, s.extra_early);
    set_int_in(sec, "extra_late", 0, 60, s.has_extra_late, s.extra_late);
}

void read_controller(const toml::value& sec, UserSettings& s)
{
    // For each player the order is analog switch, then mode name, then own deadzone. The shared
    // deadzone must wait until after the loop, as it only fills the gaps left here.
    for (int n = 0; n < UserSettings::k_players; ++n) {
        set_text(sec, k_device_keys[n], s.has_device[n], s.device[n]);
        key(sec, k_analog_keys[n], [&](const toml::value& v) {
            // False is stored as 2, digital, not 0, which pad_mode_name reserves for a text that
            // names no mode.
            s.pad_mode[n] = v.as_boolean() ? 1 : 2;
            s.has_pad_mode[n] = true;
        });
        // Read after the analog switch, so that it wins when both are given.
        key(sec, k_mode_keys[n], [&](const toml::value& v) {
            // With 1 as the fallback, any unknown text means analog and still replaces the switch:
            // p1_analog = false with p1_mode = "foo" ends as 1. A p1_mode that is no string throws
            // first, so the switch's 2 survives.
            s.pad_mode[n] = pad_mode_from_settings_string(v.as_string().str, 1);
            s.has_pad_mode[n] = true;
        });
        set_int_in(sec, k_deadzone_keys[n], 0, k_stick_max, s.has_pad_deadzone[n], s.pad_deadzone[n]);
    }
    set_bool(sec, "multitap", s.has_multitap, s.multitap);
    set_bool(sec, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
    set_int_in(sec, "deadzone", 0, k_stick_max, s.has_deadzone, s.deadzone);
    // Fills in the players without a usable deadzone of their own. With deadzone = 8000,
    // p2_deadzone = 12000 and p3_deadzone = 40000, player 2 keeps 12000; player 3's value is above
    // 32767 and was skipped, so that player gets 8000 like the rest.
    if (s.has_deadzone)
        for (int n = 0; n < UserSettings::k_players; ++n)
            if (!s.has_pad_deadzone[n]) {
                s.pad_deadzone[n] = s.deadzone;
                s.has_pad_deadzone[n] = true;
            }
}

using SectionReader = void (*)(const toml::value& section, UserSettings& s);
// Paired with k_sections by position. A new section needs an entry at the same place in both
// lists.
constexpr SectionReader k_readers[] = {read_video,        read_audio,  read_hotkeys, read_launcher,
                                       read_netplay,      read_bios,   read_disc,    read_memcard,
                                       read_localization, read_tamboro_timing, read_controller};
// Catches a missing entry only. Two readers in swapped places would still compile and would each
// read the other's table.
static_assert(std::size(k_readers) == std::size(k_sections));

UserSettings malformed()
{
    // Starts from a fresh object, so no value from the broken file comes back along with
    // parse_error.
    UserSettings s;
    s.parse_error = true;
    return s;
}

}  // namespace

UserSettings load_user_settings(const fs::path& path)
{
    if (path.empty())
        return {};
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // The error_code overload keeps status from throwing. A path whose status cannot be determined
    // is treated like a missing file: plain defaults, with parse_error not raised.
    if (ec || !fs::exists(st))
        return {};  // the first run has no settings yet
    toml::value root;
    try {
        // Everything thrown here ends the same way: a syntax error, invalid UTF-8, too deep
        // nesting or a failed read. A directory also lands here, since it exists but
        // read_toml_text does not open it.
        root = parse_toml_file(path, "settings file");
    } catch (const std::exception&) {
        return malformed();
    }
    // A section name bound to something that is no table makes the whole
    // file malformed, like a syntax error, rather than escaping the reader.
    for (const char* name : k_sections)
        if (root.contains(name) && !toml::find(root, name).is_table())
            return malformed();
    UserSettings s;
    // Only the listed names are looked up, so unknown sections in the file are ignored without an
    // error.
    for (size_t i = 0; i < std::size(k_sections); ++i)
        if (root.contains(k_sections[i]))
            k_readers[i](toml::find(root, k_sections[i]), s);
    return s;
}

// ---- pad modes -------------------------------------------------------------------------

namespace {

// 1 analog, 2 digital, 3 hybrid, 0 no mode name.
int pad_mode_name(const std::string& text)
{
    const std::string t = lower_c(text);
    return t == "analog" ? 1 : t == "digital" ? 2 : t == "hybrid" ? 3 : 0;
}

}  // namespace

// The strict variant: "hybrid" in any letter case is refused aloud, while any other unknown word
// quietly gives the caller's fallback.
int pad_mode_from_string(const std::string& text, int fallback)
{
    const int m = pad_mode_name(text);
    if (m == 3)
        refuse("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
               "game.toml value. Use \"analog\" or \"digital\" here.");
    return m == 0 ? fallback : m;
}

int pad_mode_from_settings_string(const std::string& text, int fallback)
{
    const int m = pad_mode_name(text);
    // The lenient counterpart: hybrid is turned into 1, analog, instead of being refused, so this
    // returns 1, 2 or the fallback.
    return m == 0 ? fallback : m == 3 ? 1 : m;
}

// Everything but 2 is written as "analog", including 0 and 3. Settings read from "hybrid" hold 1
// and therefore come back out as "analog".
const char* pad_mode_to_string(int mode) { return mode == 2 ? "digital" : "analog"; }

}  // namespace KestravinV4
