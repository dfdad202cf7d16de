// game.toml's runtime preferences: the seven top-level tables that fill
// RuntimeConfig, visited in a fixed order so that a later table may overwrite
// what an earlier one set, and the [runtime] table itself (the others are in
// runtime_tables.cpp and runtime_video.cpp). Keys the file leaves out keep
// their defaults.
#include "config/config_internal.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

using TableReader = void (*)(const toml::value& table, const fs::path& project_root,
                             RuntimeConfig& rc);

// Sector addresses of warm routes are positive 32-bit LBAs.
constexpr int64_t k_lba_max = 2147483647;
// These bounds apply both to [runtime] instant_max_per_frame and to the key of the same name in a
// warm route. The refusal texts spell out 1..4096 themselves, so a change here must be repeated
// there.
constexpr int64_t k_instant_min = 1;
constexpr int64_t k_instant_max = 4096;
// Used for a route that gives no instant_max_per_frame of its own; the value of the [runtime] key
// is not inherited.
constexpr int32_t k_route_default_instant = 32;
// Limits the [[runtime.warm_cd_routes]] array only. A route from the older single table comes on
// top, so a file that uses both forms can yield 17 routes.
constexpr size_t k_routes_max = 16;
constexpr size_t k_route_lbas_max = 64;

constexpr const char* k_persist_dir_field = "runtime.overlay_capture_persist_dir";
constexpr const char* k_region_floor_range =
    "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, "
    "KSEG0/KSEG1 prefix allowed): ";

// ---- warm routes -----------------------------------------------------------

void read_warm_route(const toml::value& entry, const std::string& label,
                     std::vector<RuntimeConfig::WarmCdRoute>& routes)
{
    // Both keys are tested first so that a missing one is refused with the route's label, which
    // tells the user which entry is at fault.
    if (!entry.contains("arm_lba") || !entry.contains("lbas"))
        refuse(label + " arm_lba and lbas are required");
    const int64_t arm = toml::find<int64_t>(entry, "arm_lba");
    // The range is checked on the 64-bit value, before the cast to int32_t could fold a larger
    // number into a valid-looking one.
    if (arm < 0 || arm > k_lba_max)
        refuse(fmt::format("{} arm_lba out of range: {}", label, arm));
    const auto lbas = toml::find<std::vector<int64_t>>(entry, "lbas");
    if (lbas.empty() || lbas.size() > k_route_lbas_max)
        refuse(label + " lbas must contain 1..64 entries");
    RuntimeConfig::WarmCdRoute route;
    route.arm_lba = static_cast<int32_t>(arm);
    // The sectors keep the file's order and their repeats. The order matters because the first one
    // is part of the route's identity in the duplicate test below.
    for (int64_t lba : lbas) {
        if (lba < 0 || lba > k_lba_max)
            refuse(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(static_cast<int32_t>(lba));
    }
    route.instant_max_per_frame = k_route_default_instant;
    if (entry.contains("instant_max_per_frame")) {
        const int64_t v = toml::find<int64_t>(entry, "instant_max_per_frame");
        if (v < k_instant_min || v > k_instant_max)
            refuse(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, v));
        route.instant_max_per_frame = static_cast<int32_t>(v);
    }
    // The accelerator arms a route on its arm sector and recognises it by the
    // first sector read after it; two routes alike there cannot be told apart.
    for (const auto& r : routes)
        if (r.arm_lba == route.arm_lba && r.lbas.front() == route.lbas.front())
            refuse(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba,
                               route.lbas.front()));
    // The duplicate test has compared this route with those stored so far, and only the arm sector
    // and first LBA count. With arm 100 and LBAs 200, 201 stored, another route of arm 100
    // starting at 200 is refused even if the rest differs, while one starting at 201 is accepted.
    routes.push_back(std::move(route));
}

// The deprecated single table is read first and the array after it, both into the same vector. A
// route written in both forms is therefore refused as a duplicate, under the label of the array
// entry.
void read_warm_routes(const toml::value& t, RuntimeConfig& rc)
{
    if (t.contains("warm_cd_route")) {
        std::fputs("kestravin: warning: [runtime.warm_cd_route] is deprecated; "
                   "use [[runtime.warm_cd_routes]]\n",
                   stderr);
        read_warm_route(toml::find(t, "warm_cd_route"), "[runtime.warm_cd_route]",
                        rc.warm_cd_routes);
    }
    if (t.contains("warm_cd_routes")) {
        const toml::value& v = toml::find(t, "warm_cd_routes");
        // The is_array test has to come first, since as_array on another type would raise the
        // library's type error instead of this message. An empty array is refused too; a file
        // without routes leaves the key out.
        if (!v.is_array() || v.as_array().empty() || v.as_array().size() > k_routes_max)
            refuse("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        const auto& array = v.as_array();
        // Every element's type is checked before any route is read, so a non-table late in the
        // array is reported ahead of a bad value in an earlier entry.
        for (const auto& e : array)
            if (!e.is_table())
                refuse("[[runtime.warm_cd_routes]] entries must be tables");
        // The index in the label counts from 0: the second route of the file is reported as entry
        // 1.
        for (size_t i = 0; i < array.size(); ++i)
            read_warm_route(array[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i),
                            rc.warm_cd_routes);
    }
}

// ---- project-relative directories ------------------------------------------

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Rooted in either host's spelling, so that a file written on one host
// cannot point outside the project on the other.
bool is_rooted(const std::string& s)
{
    // A drive prefix is enough, with or without a separator after it: both "C:\saves" and
    // "C:saves" count as rooted, because the second depends on the drive's current directory.
    if (s.size() >= 2 && s[1] == ':') {
        const char c = s[0];
        // The separator test is repeated because this branch returns before the general test
        // below; without it "/:x" would pass as relative.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_separator(c);
    }
    return !s.empty() && is_separator(s[0]);
}

// The check works on the text alone and never touches the file system. Empty text passes, and any
// ".." component is refused, even in "a/../b", which would end up inside the project.
void check_project_relative(const std::string& text, const char* field)
{
    // A TOML string can hold an escaped NUL, and an interface that takes C strings would end the
    // path there, so the path used would differ from the path checked.
    if (text.find('\0') != std::string::npos)
        refuse(fmt::format("{} must not contain a NUL byte", field));
    if (!text.empty() && is_rooted(text))
        refuse(fmt::format("{} must be project-relative", field));
    size_t begin = 0;
    // The loop runs one step past the last character so that the final component, which has no
    // separator after it, is compared too. In "a/.." the separator at 1 sets begin to 2, and at i
    // = 4 the text from 2 to 4 is found to be "..".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            // The whole component is compared, so names such as "..." or "..a" are allowed.
            if (text.compare(begin, i - begin, "..") == 0)
                refuse(fmt::format("{} must stay inside the project", field));
            begin = i + 1;
        }
    }
}

// ---- overlay region floor ----------------------------------------------------

uint32_t read_region_floor(const toml::value& t)
{
    const toml::value& v = toml::find(t, "overlay_region_floor");
    uint32_t floor = 0;
    if (v.is_integer()) {
        const int64_t i = v.as_integer();
        // Checked before narrowing: 0x100010000 would otherwise be cut to 0x00010000 and pass the
        // page test below.
        if (i < 0 || i > int64_t(0xFFFFFFFF))
            refuse(fmt::format("{}{}", k_region_floor_range, i));
        floor = static_cast<uint32_t>(i);
    } else {
        floor = parse_hex(toml::find<std::string>(t, "overlay_region_floor"),
                          "runtime.overlay_region_floor");
    }
    // Overlays load above the kernel's first 64 KiB and inside the 8 MiB
    // window, whichever segment the address is written in.
    const uint32_t page = floor & 0x1FFF0000u;
    // The mask drops the three segment bits and the low 16 bits. 0x80012345 gives page 0x10000 and
    // is accepted, as is 0x807FFFFF with page 0x7F0000; 0x8000FFFF gives 0 and 0x80800000 gives
    // 0x800000, and both are refused.
    if (page < 0x10000u || page > 0x7F0000u)
        refuse(fmt::format("{}0x{:08X}", k_region_floor_range, floor));
    // The address is returned as written, with its segment prefix and low bits; the page served
    // only for the check.
    return floor;
}

// ---- the tables ----------------------------------------------------------------

void read_runtime_table(const toml::value& t, const fs::path& project_root, RuntimeConfig& rc)
{
    read_text(t, "language", rc.language);
    if (t.contains("debug_port")) {
        const int64_t v = toml::find<int64_t>(t, "debug_port");
        if (v < 0 || v > 65535)
            refuse(fmt::format("[runtime] debug_port out of range (0..65535): {}", v));
        // Port 0 is accepted, so has_debug_port, not the number, records that the file set one.
        rc.debug_port = static_cast<uint16_t>(v);
        rc.has_debug_port = true;
    }
    rc.has_window_title |= read_text(t, "window_title", rc.window_title);
    if (read_text(t, "controller", rc.controller)) {
        // Lowered in place before the comparison, so "DualShock" is accepted and stored as
        // "dualshock".
        lower_ascii(rc.controller);
        if (rc.controller != "digital" && rc.controller != "dualshock")
            refuse(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'",
                               rc.controller));
        rc.has_controller = true;
    }
    if (t.contains("memcard_dir")) {
        rc.memcard_dir = resolve_config_path(project_root,
                                             fs::path(toml::find<std::string>(t, "memcard_dir")));
        rc.has_memcard_dir = true;
    }
    rc.has_disc_speed |= read_text(t, "disc_speed", rc.disc_speed);
    if (t.contains("instant_max_per_frame")) {
        const int64_t v = toml::find<int64_t>(t, "instant_max_per_frame");
        if (v < k_instant_min || v > k_instant_max)
            refuse(fmt::format("[runtime] instant_max_per_frame out of range (1..4096): {}", v));
        rc.instant_max_per_frame = static_cast<int32_t>(v);
        rc.has_instant_max_per_frame = true;
    }
    read_warm_routes(t, rc);
    read_bool(t, "fast_boot", rc.fast_boot);
    read_bool(t, "openbios", rc.openbios);
    read_bool(t, "bios_hle", rc.bios_hle);
    read_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_bool(t, "hide_hidden_mod_features", rc.hide_hidden_mod_features);
    read_bool(t, "hle_scheduler", rc.hle_scheduler);
    read_bool(t, "overlay_cache", rc.overlay_cache);
    read_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    // The directory is only checked here and stays as the file wrote it, unlike memcard_dir, which
    // is resolved against the project root.
    if (read_text(t, "overlay_capture_persist_dir", rc.overlay_capture_persist_dir))
        check_project_relative(rc.overlay_capture_persist_dir, k_persist_dir_field);
    rc.has_turbo_loads |= read_bool(t, "turbo_loads", rc.turbo_loads);
    rc.has_offer_turbo_loads |= read_bool(t, "offer_turbo_loads", rc.offer_turbo_loads);
    read_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_bool(t, "idle_skip", rc.idle_skip);
    // An empty command counts as none: the text is stored but the flag is false. The tcc command
    // below follows the same rule.
    if (read_text(t, "overlay_autocompile_cmd", rc.overlay_autocompile_cmd))
        rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    if (read_text(t, "overlay_autocompile_cmd_tcc", rc.overlay_autocompile_cmd_tcc))
        rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    read_text(t, "overlay_backend", rc.overlay_backend);
    if (t.contains("overlay_region_floor")) {
        rc.overlay_region_floor = read_region_floor(t);
        rc.has_overlay_region_floor = true;
    }
    // The addresses must be strings, as each goes through parse_hex. They are appended in file
    // order with repeats kept.
    if (t.contains("overlay_native_block"))
        for (const auto& text : toml::find<std::vector<std::string>>(t, "overlay_native_block"))
            rc.overlay_native_block.push_back(parse_hex(text, "runtime.overlay_native_block"));
}

// Pairs a top-level table's name with its reader. The readers share one signature so the loop can
// call them alike, even those that ignore the project root.
struct RuntimeTable {
    const char* name;
    TableReader read;
};

// [localization] comes before [runtime]: both may set the language, and
// [runtime] has the last word.
constexpr RuntimeTable k_runtime_tables[] = {
    {"localization", read_localization_table},
    {"runtime", read_runtime_table},
    {"tamboro_timing", read_tamboro_timing_table},
    {"timing", read_timing_table},
    {"video", read_video_table},
    {"audio", read_audio_table},
    {"controller", read_controller_table},
};

}  // namespace

// Starts from a default RuntimeConfig and hands the same object to each reader in turn. A table
// that is present but empty still reaches its reader, which matters for [tamboro_timing], whose
// mere presence sets a flag.
RuntimeConfig parse_runtime_block(const toml::value& root, const fs::path& project_root)
{
    RuntimeConfig rc;
    for (const RuntimeTable& table : k_runtime_tables) {
        if (!root.contains(table.name))
            continue;
        const toml::value& t = toml::find(root, table.name);
        (void)t.as_table();  // a key bound to a non-table is the library's type error
        table.read(t, project_root, rc);
    }
    return rc;
}

}  // namespace KestravinV4
