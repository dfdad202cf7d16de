// The launch's messages and its choice of disc and BIOS. Every launch
// message goes to standard error as "title: text" and, unless the run is
// quiet (headless or with a hidden window), into an SDL message box; whether
// start-up stops is the caller's decision, not the box's kind.
//
// The disc is taken from --disc, the configured disc (settings.toml or
// game.toml's roster), disc.cfg or a pick, normalised to the file the CD-ROM
// mounts and validated by identifying it: an image that cannot be opened is
// refused, one that does not look like this game is accepted after a
// warning. The BIOS is taken from --bios (or settings.toml), bios.cfg, a
// pick or the build's own image, found under similar names, and validated
// against the images this build carries code for (matched by size and
// CRC-32, never merely loaded). A pick is remembered (disc.cfg, bios.cfg)
// only after it validated.
//
// There is no file dialog on this host: a pick comes only from a test's
// hook or from the environment (KESTRAVIN_PICK_DISC, KESTRAVIN_PICK_BIOS:
// paths separated by newlines, one taken per pick), else it is cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host_path.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_translated.h"

// ---- launch messages --------------------------------------------------------------
enum LaunchMessageKind { LAUNCH_MESSAGE_WARNING = 0, LAUNCH_MESSAGE_INFORMATION = 1 };
void launcher_message(LaunchMessageKind kind, const std::string& title, const std::string& text);
void launcher_warning(const std::string& title, const std::string& text);

// The game's name in dialog and message titles ("Kestravin" until game.toml names it).
extern std::string s_picker_game_name;

// ---- picking a file -----------------------------------------------------------------
// True with the picked path in out; false (out untouched) when cancelled.
// option names the command-line option that would supply the file ("--disc").
bool pick_runtime_file(const std::string& title, const std::string& filter, std::string* out, const char* option);
// A test's stand-in for the dialog: returns true with a path, or false for
// cancel. Null (the default) uses the environment.
using PickRuntimeFileHook = bool (*)(const char* option, std::string* out);
extern PickRuntimeFileHook g_pick_runtime_file_hook;

// ---- disc ---------------------------------------------------------------------------
// Per-disc boot serials of game.toml, keyed by the disc's upper-cased file stem.
extern std::unordered_map<std::string, std::string> g_disc_serials;
// The serial game.toml lists for the image (by its upper-cased stem), else fallback.
std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& fallback);
// What a netplay session requires of any disc (game.toml's [netplay]), and
// the table-of-contents fingerprints game.toml pairs with its discs, keyed
// like the serials.
extern KestravinV4::NetplayDiscExpect g_netplay_disc_expect;
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
// g_netplay_disc_expect with the image's own fingerprint, when game.toml
// pairs one with its stem, in place of the title-wide one.
KestravinV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc);

// The file the CD-ROM mounts for p (a .bin's cue sheet, and so on).
std::string normalize_disc_path_for_launch(const std::string& p);
// True when the launch may go on with the disc at p: it opens ("Disc Image
// Not Found" otherwise); one without an ISO 9660 volume or with another
// boot serial than expected is accepted after a "Disc Image Warning".
bool validate_disc_for_launch(const std::string& p, const std::string& default_serial);

// Roster entries are told apart by their file stem, upper-cased.
// roster[k - 1] for a roster of two or more and 1 <= k <= its size, unless
// current is a copy of that disc (same stem); else current.
std::filesystem::path resolve_selected_disc(const std::vector<std::filesystem::path>& roster, int k,
                                            const std::filesystem::path& current);
// 0-based index of p's disc in the roster, or -1.
int roster_index_for_disc(const std::vector<std::filesystem::path>& roster, const std::filesystem::path& p);

// What the disc is chosen from, in this order: --disc, the configured disc,
// disc.cfg, a pick.
struct DiscSources {
    const char* argv0 = nullptr;
    const std::string* cli_disc = nullptr;  // --disc, null when not given
    std::string current;                    // the configured disc, empty when none
    std::string default_serial;
};
// The validated disc to mount, or empty when none was chosen.
std::string choose_disc_for_launch(const DiscSources& src);
// The disc the CD-ROM mounts: the mod runtime's private copy of the chosen
// disc when it has one, else the chosen disc.
std::string session_disc_path(const std::string& chosen);
// After cdrom_init: false (with "Disc Could Not Be Mounted") when a disc
// was asked for and none is mounted; otherwise hands a roster of two or
// more discs to the CD-ROM, scopes savestates to the disc, and returns true.
bool finish_disc_mount(const std::string& session_disc, const std::vector<std::filesystem::path>& roster,
                       int selected);

// ---- BIOS ---------------------------------------------------------------------------
// Where the build's own image lies, relative to the executable's folder.
extern const char* const s_bundled_bios_rel;
// The executable's folder, set by start-up before the BIOS is chosen.
extern std::string s_bios_exe_dir;
// game.toml's [runtime] openbios: the built-in BIOS may stand in.
extern bool s_openbios_allowed;

// The image to use for a configured BIOS text: as given, under a similar
// name, above the executable, or in a "kestravin-v4" folder found upward;
// the text itself when nothing is found; empty for no text.
std::filesystem::path resolve_bios_path(const char* text, const char* argv0);
// The registered back end whose image has the file's size and CRC-32, or
// null; the outputs (either may be null) are set when the file could be read.
const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc, uint64_t* size);
// True when a back end for the image is now active ("BIOS Mismatch" otherwise).
bool validate_bios_for_launch(const std::string& path);
// The images this build accepts, for the player.
std::string bios_accepted_images();
// Chooses the BIOS image to boot and activates its back end; empty when none
// (the messages have been shown). bios_argument is the --bios or bare
// argument, or settings.toml's path anchored on the executable's folder;
// null or empty when none. A named BIOS that is not used (missing, or no
// back end takes it) gets one line on standard error naming the file and
// why, also where only the built-in BIOS can run.
std::string choose_bios_for_launch(const char* argv0, const char* bios_argument);
