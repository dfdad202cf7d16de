// The plugins built into the program: each registers its activation callback
// from a static constructor, so a package turns one on just by naming its id,
// and the callback turns the package's option values into one setter call of
// the subsystem it configures. Option values come from packages: a switch is
// on only for exactly "true", a count is taken only when the whole text is a
// base-10 number of at least 1; anything else falls back to the plugin's
// default, and the setters refuse what they cannot take.
//
// Also here: the internal-resolution request, through which a plugin asks the
// presentation for a number of display lines.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "enhance/pgxp_hooks.h"
#include "frontend/mod_host.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_memory.h"

namespace {

int32_t s_requested_lines = 0;  // 0: no request

bool is_true(const char* value) { return std::strcmp(value, "true") == 0; }

uint32_t count_or(const char* value, uint32_t fallback)
{
    const char* end = value + std::strlen(value);
    int64_t n = 0;
    const auto [stop, ec] = std::from_chars(value, end, n, 10);
    if (value == end || ec != std::errc() || stop != end || n < 1 || n > int64_t(UINT32_MAX))
        return fallback;
    return uint32_t(n);
}

// The option of a fixed package and feature: on when it reads exactly "true".
bool fixed_switch(const char* package, const char* feature, const char* option)
{
    char value[16];
    return psx_mod_option_value(package, feature, option, value, sizeof value) && is_true(value);
}

uint32_t fixed_count(const char* package, const char* feature, const char* option, uint32_t fallback)
{
    char value[32];
    if (!psx_mod_option_value(package, feature, option, value, sizeof value))
        return fallback;
    return count_or(value, fallback);
}

constexpr const char* k_fast_loading_package = "psx.enhancement.fast-loading";
constexpr const char* k_cd_speed_package = "psx.enhancement.cd-speed";
constexpr const char* k_pgxp_package = "psx.enhancement.pgxp";

void builtin_fast_loading_activate()
{
    if (fixed_switch(k_fast_loading_package, "fast-loading", "uncapped")) {
        psx_mod_set_load_acceleration(0, 0);
        return;
    }
    psx_mod_set_load_acceleration(fixed_count(k_fast_loading_package, "fast-loading", "multiplier", 4), 0);
}

void builtin_cd_speed_activate()
{
    if (fixed_switch(k_cd_speed_package, "cd-speed", "instant")) {
        psx_mod_set_disc_speed(0, fixed_count(k_cd_speed_package, "cd-speed", "instant_budget", 32));
        return;
    }
    psx_mod_set_disc_speed(fixed_count(k_cd_speed_package, "cd-speed", "multiplier", 4), 0);
}

void builtin_pgxp_activate()
{
    pgxp_mod_request(1, fixed_switch(k_pgxp_package, "pgxp", "cpu_mode"),
                     fixed_switch(k_pgxp_package, "pgxp", "culling"));
}

void builtin_bezel_activate()
{
    char path[1024] = {};
    if (psx_mod_current_resource_path("artwork", path, sizeof path))
        psx_mod_set_bezel_artwork(path);
    else
        std::printf("kestravin: bezel artwork enabled with no image selected\n");
}

void builtin_8mb_ram_activate() { psx_mod_set_main_ram_8mb(1); }

void builtin_hd_textures_activate()
{
    char value[16];
    // Replacements are on unless the player turned them off; dumping is off
    // unless turned on.
    const bool replacements = !psx_mod_current_option_value("replacements", value, sizeof value) || is_true(value);
    const bool dump = psx_mod_current_option_value("dump", value, sizeof value) && is_true(value);
    psx_mod_set_hd_texture_pack("pack", replacements, dump);
}

}  // namespace

extern "C" {

// Each registration runs before main, in any order: the registry makes its
// table on first use.
__attribute__((constructor)) void psx_register_builtin_speed_plugins(void)
{
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}
__attribute__((constructor)) void psx_register_builtin_pgxp_plugin(void)
{
    psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate);
}
__attribute__((constructor)) void psx_register_builtin_bezel_plugin(void)
{
    psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate);
}
__attribute__((constructor)) void psx_register_builtin_ram_plugins(void)
{
    psx_mod_register_activation_plugin("psx.8mb-ram", builtin_8mb_ram_activate);
}
__attribute__((constructor)) void psx_register_builtin_hd_textures_plugin(void)
{
    psx_mod_register_activation_plugin("psx.hd-textures", builtin_hd_textures_activate);
}

int psx_mod_set_internal_resolution(uint32_t lines)
{
    if (lines != 0 && (lines < 120 || lines > 8192))
        return 0;
    s_requested_lines = int32_t(lines);
    return 1;
}
int32_t psx_mod_internal_resolution_request(void) { return s_requested_lines; }
void psx_mod_internal_resolution_reset(void) { s_requested_lines = 0; }

}  // extern "C"
