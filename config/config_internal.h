// What the configuration library's loaders share among themselves and
// nothing outside the library calls (its tests aside): hexadecimal fields,
// output stems, path resolution, the runtime block and its tables, the
// setting value parsers and the small value readers of the game.toml tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

#include "config/config.h"

namespace KestravinV4 {

// ---- refusals and key readers of the throwing loaders ------------------------------

// A hexadecimal text field as the C library's strtoul reads it in base 16
// (blanks, a sign, an optional 0x, digits, anything after ignored), held to
// 32 bits on every host; "-1" is 0xFFFFFFFF. A text without digits or above
// 32 bits throws the library's one hex message, naming `field`.
uint32_t parse_hex(const std::string& text, const std::string& field);

// A path as the messages that name a file show it.
inline std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Guest addresses in KUSEG, KSEG0 and KSEG1 name one physical address; the
// duplicate checks of the site tables compare these.
inline constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
inline constexpr uint32_t k_phys_word_mask = 0x1FFFFFFCu;

[[noreturn]] inline void refuse(std::string message) { throw std::runtime_error(std::move(message)); }

// ASCII letters A-Z become a-z, in place; nothing else changes.
inline void lower_ascii(std::string& s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// A present key read with its TOML type (another type is the library's type
// error); false when absent, leaving `out` alone.
inline bool read_bool(const toml::value& t, const char* key, bool& out)
{
    if (!t.contains(key))
        return false;
    out = toml::find<bool>(t, key);
    return true;
}

inline bool read_text(const toml::value& t, const char* key, std::string& out)
{
    if (!t.contains(key))
        return false;
    out = toml::find<std::string>(t, key);
    return true;
}

// A value that must be a table, tested the way the library's contains()
// tests one, so that anything else in a table's place is refused with the
// one error "toml::value::contains(key): ..." wherever it stands.
inline const toml::value& require_table(const toml::value& v)
{
    static_cast<void>(v.contains(std::string()));
    return v;
}

// A hex string under `key` (required: a missing key is the library's lookup
// error), converted under the dotted `label` its message names.
inline uint32_t read_hex(const toml::value& t, const char* key, const std::string& label)
{
    return parse_hex(toml::find<std::string>(t, key), label);
}

// An array of hex strings under `key`, when present, appended in file order
// to `out`; all converted under one label.
inline void read_hex_list(const toml::value& t, const char* key, const std::string& label,
                          std::vector<uint32_t>& out)
{
    if (!t.contains(key))
        return;
    for (const auto& text : toml::find<std::vector<std::string>>(t, key))
        out.push_back(parse_hex(text, label));
}

// A present integer key, tested on its whole 64-bit value against lo..hi; out
// of range refuses with `message` followed by the value in decimal.
inline bool read_int_in(const toml::value& t, const char* key, int64_t lo, int64_t hi,
                        const char* message, int32_t& out)
{
    if (!t.contains(key))
        return false;
    const int64_t v = toml::find<int64_t>(t, key);
    if (v < lo || v > hi)
        refuse(message + std::to_string(v));
    out = static_cast<int32_t>(v);
    return true;
}

// `text` between double quotes with '"', '\\' and the control characters
// (U+0000..U+001F, U+007F) escaped: a TOML basic string and a JSON string
// alike. Other bytes pass as they are.
std::string quoted_text(std::string_view text);

// ---- setting value parsers ---------------------------------------------------------

// W:H with both terms 1..99 (each read by the standard base-10 conversion,
// which skips leading blanks and takes a sign, and must use its whole part),
// no narrower than 4:3 and no wider than 32:9. False leaves *w and *h alone;
// nothing is thrown.
bool parse_aspect_ratio(const std::string& text, int32_t* w, int32_t* h);

// A TOML integer (as the nearest double) or float under `key` of `table`; any
// other type is the library's type error, a missing key its lookup error.
double toml_number(const toml::value& table, const char* key);

// A choice text (compared exactly, with case) and the code it is stored as.
struct SettingChoice {
    const char* text;
    int32_t code;
};

// Choices that game.toml's [video] table and settings.toml share.
inline constexpr SettingChoice k_renderer_choices[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
inline constexpr SettingChoice k_texture_filtering_choices[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
inline constexpr SettingChoice k_fmv_filter_choices[] = {
    {"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
inline constexpr SettingChoice k_crt_filter_choices[] = {
    {"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
inline constexpr SettingChoice k_vsync_choices[] = {{"off", 0}, {"immediate", 0}, {"on", 1},
                                                    {"vsync", 1}, {"vrr", 2},      {"adaptive", -1}};

template <size_t N>
bool find_choice(const SettingChoice (&choices)[N], const std::string& text, int32_t& code)
{
    for (const SettingChoice& c : choices)
        if (text == c.text) {
            code = c.code;
            return true;
        }
    return false;
}

// The file name without one final ".bin" or ".exe" of any letter case.
std::string derive_out_stem(const std::string& name);

// `p` unchanged when absolute, else below `base`, made absolute against the
// working directory when `base` was relative too. Nothing is normalised and
// the target need not exist.
std::filesystem::path resolve_config_path(const std::filesystem::path& base,
                                          const std::filesystem::path& p);

// A TOML file parsed from the checked text of read_toml_text (its refusals
// as there). A syntax error is the library's toml::syntax_error, unwrapped.
toml::value parse_toml_file(const std::filesystem::path& path, const char* what);

// The runtime tables of a parsed game.toml (the root table); relative paths
// are taken below `project_root`.
RuntimeConfig parse_runtime_block(const toml::value& root,
                                  const std::filesystem::path& project_root);

// The readers of the runtime block's tables other than [runtime], each given
// its table (already known to be a TOML table).
void read_localization_table(const toml::value& t, const std::filesystem::path& project_root,
                             RuntimeConfig& rc);
void read_tamboro_timing_table(const toml::value& t, const std::filesystem::path& project_root,
                               RuntimeConfig& rc);
void read_timing_table(const toml::value& t, const std::filesystem::path& project_root,
                       RuntimeConfig& rc);
void read_video_table(const toml::value& t, const std::filesystem::path& project_root,
                      RuntimeConfig& rc);
void read_audio_table(const toml::value& t, const std::filesystem::path& project_root,
                      RuntimeConfig& rc);
void read_controller_table(const toml::value& t, const std::filesystem::path& project_root,
                           RuntimeConfig& rc);

// The [widescreen] tables of a parsed game.toml (the root table), in their
// passes; `config_path` heads the messages that name the file.
void read_widescreen_tables(const toml::value& root, const std::filesystem::path& config_path,
                            GameConfig& cfg);

// The [widescreen.cull] table (its aspect cone included), read in the
// [widescreen] passes after the table's own keys.
void read_widescreen_cull_table(const toml::value& cull, const std::filesystem::path& config_path,
                                GameConfig& cfg);

// Value readers of the widescreen tables, each given the table it reads.
void read_cull_hex_list(const toml::value& cull, const std::string& key,
                        std::vector<uint32_t>& out);
void read_cone_hex_triple(const toml::value& cone, const std::filesystem::path& config_path,
                          const std::string& key, std::array<uint32_t, 3>& out);
int read_site_reg(const toml::value& site, const std::filesystem::path& config_path,
                  const std::string& key, int default_value);
uint32_t read_bg2d_hex(const toml::value& bg2d, const std::string& key);
uint32_t read_bg2d_positive(const toml::value& bg2d, const std::string& key,
                            uint32_t default_value);

}  // namespace KestravinV4
