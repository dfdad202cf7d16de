// The command line and the launcher markers. The program is started by the
// player or by an outside launcher, which learns what the build is from
// marker lines on standard output, can ask for the build information or the
// effective port settings alone, can audit the mod plugins, and passes the
// launch choices (disc, BIOS, game.toml, renderer, writable-state directory,
// window title, headless modes, netplay) as options.
#pragma once

#include <optional>
#include <string>

#include "state/netplay.h"

// The launch choices the command line makes; absent values keep their
// configured meaning.
struct LaunchOptions {
    std::optional<std::string> game;
    std::optional<std::string> disc;
    // A placeholder until chosen: only a BIOS named on the command line counts.
    std::string bios = "bios/OpenBIOS.BIN";
    bool bios_chosen = false;
    int renderer = -1;  // -1 none, 0 software, 1 OpenGL, 2 Vulkan
    std::optional<std::string> window_title;
    std::optional<std::string> memcard_dir;
    bool headless = false;
    bool headless_opengl = false;
    bool hidden_window = false;
};

// ---- the early passes (each looks at every argument) -----------------------------
// 1 when some argument equals opt exactly.
int launch_args_contain(int argc, char** argv, const char* opt);

// ---- the main pass ------------------------------------------------------------------
// Fills opts and the netplay request from argv[1..argc-1]. Unknown options
// are ignored; a second positional argument is reported and dropped.
void launch_parse_command_line(int argc, char** argv, LaunchOptions* opts, PsxNetplayConfig* netplay);

// ---- markers and information lines -------------------------------------------------
// The build and identity digests, fixed when the executable is built.
extern const char k_build_digest[];
extern const char k_identity_digest[];

// "PS1_TOLVANE_BUILD:" and the build digest, on standard output.
void launch_print_build_marker(void);
// The port settings, one "key=value" line each in key order, then
// "effective_fill=" with the fill variable, on standard output.
void launch_print_settings_dump(void);

// "--audit-mod-plugins ROOT...": scans the roots, prints the verdict and
// returns the exit status (0 PASS, 1 FAIL).
int launch_run_mod_audit(int argc, char** argv);

// ---- environment switches ------------------------------------------------------------
// On: set, not empty and not starting with "0".
bool launch_env_on(const char* name);
