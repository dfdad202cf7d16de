// Configuration intake at start: the values of game.toml, settings.toml
// and the environment go to the globals and setters of the subsystems that
// use them, with their defaults, clamps and deprecations, in rising
// priority game.toml, settings.toml, the environment at its named points,
// the command line; what the later launch phases need (the disc roster,
// the BIOS argument, the pads, the CD-ROM speed and routes, the card
// paths) is kept in a LaunchIntake. A broken settings.toml is set aside as
// settings.toml.bad with a message and the launch goes on without it;
// game_options.toml arms the persistent game options.
//
// Start-up's main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"

// What the later phases of the launch take from the configuration.
struct LaunchIntake {
    // identity
    std::string title_name;
    std::string title_id;
    int32_t players = 1;  // local pads: 2 when game.toml's player count is above 1
    std::string window_title = "Lanternhall Vol. 5";
    std::string language = "en";
    // writable state: the folder, the two card paths (empty: in the folder), the slots
    std::filesystem::path state_dir;
    std::string card1, card2;
    bool card1_enabled = true, card2_enabled = true;
    // the disc: game.toml's roster, the configured disc before validation, the 1-based selection
    std::vector<std::filesystem::path> roster;
    std::string disc_current;
    int32_t disc_selected = 1;
    // the BIOS named by settings.toml (anchored), when the command line named none
    std::string settings_bios;
    // the CD-ROM's load speed and known loads
    std::string disc_speed;
    int32_t instant_rate = 0;  // 0: the drive's own
    std::vector<KestravinV4::RuntimeConfig::WarmCdRoute> warm_routes;
    // pads: device texts, modes (1 analog, 2 digital) and deadzones (-1: unset) of players 1 and 2
    std::string device[2] = {"keyboard", "none"};
    int32_t pad_mode[2] = {1, 1};
    int32_t deadzone[2] = {3277, 3277};
    int32_t common_deadzone = -1;
    bool lock_mode = false;
    int32_t lock_pad_mode[2] = {1, 1};  // game.toml's modes, which lock mode keeps
    // requests of the boot
    bool fast_boot = false;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool spu_hq = false;
    bool turbo_audio_sink_config = false;
    int32_t audio_buffer_ms = 180;
    double fov_scale = 1.0;  // game.toml's, then settings.toml's: the process-wide scale
    // the overlay cache's configuration key, when game.toml switches the cache on
    // (kept for the cache, which this build does not have)
    bool has_overlay_codegen_hash = false;
    uint32_t overlay_codegen_hash = 0;
    std::string player_name;
};

// ---- game.toml ------------------------------------------------------------------------
// Applies a loaded game.toml. May throw what the configuration does.
void intake_game_config(const KestravinV4::GameConfig& cfg, const char* argv0, LaunchIntake& in);

// ---- settings.toml ----------------------------------------------------------------------
// Reads the player's settings; a file with a syntax error is renamed with
// ".bad" appended (replacing an older one), reported under "Settings file
// ignored", and all its values are unset.
KestravinV4::UserSettings load_settings_for_launch(const std::filesystem::path& path);
// Applies the present keys in their order. game is null without game.toml;
// disc_given and bios_given say whether the command line named them.
void intake_user_settings(const KestravinV4::UserSettings& s, const KestravinV4::GameConfig* game,
                          const char* argv0, bool disc_given, bool bios_given, LaunchIntake& in);
// Values mods own on this title are switched back to their defaults, with
// the line that says so.
void intake_mod_owned_values(void);
// The environment switches that come after settings.toml.
void intake_environment_overrides(void);
// A pad hotkey code as settings.toml gives it: 1..26, 100..111 and above
// 1000 are kept, 0 disables, anything else is the fallback.
int32_t pad_hotkey_code(int32_t value, int32_t fallback);

// ---- game_options.toml ----------------------------------------------------------------------
// Arms game-option persistence from the game_options.toml beside game.toml,
// the options file being "<title id>.options" ("game.options" without an id)
// in the writable-state directory; a broken file is said and ignored.
void intake_game_options(const KestravinV4::GameConfig& cfg, const std::filesystem::path& state_dir);

// ---- after the mod commit ------------------------------------------------------------------
// Puts the values mods may change back to their defaults before plugins run.
void intake_reset_mod_owned_state(const LaunchIntake& in);
// Once plugins have run: the load acceleration and the internal resolution
// (unless the player chose one) a mod chose (the disc speed,
// the texture filter and the aspect are applied where the drive and the
// renderer are set up).
void intake_apply_mod_owned_values(void);

// ---- players and pads --------------------------------------------------------------------
// Device kind of a device text: 0 none, 1 keyboard, 2 gamepad (id, cut to
// 39 characters, in *id; empty for any gamepad).
int32_t pad_device_kind(const std::string& text, std::string* id);
// The two local players' devices, modes and deadzones (g_players), and the
// SIO ports' connection, analog and configuration flags from them.
void intake_connect_pads(const LaunchIntake& in);
