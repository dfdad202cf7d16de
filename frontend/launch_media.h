// The launch's messages and its choice of disc and BIOS. Every launch
// message goes to standard error as "title: text" and, unless the run is
// quiet (headless or with a hidden window), into an SDL message box; whether
// start-up stops is the caller's decision, not the box's kind.
//
// The disc and the BIOS are chosen from the command line and game.toml and
// validated against what this build can run: a disc must mount, and a BIOS
// image must be one whose translated code the executable carries (matched by
// size and CRC-32, never merely loaded).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/psx_translated.h"

// ---- launch messages --------------------------------------------------------------
enum LaunchMessageKind { LAUNCH_MESSAGE_WARNING = 0, LAUNCH_MESSAGE_INFORMATION = 1 };
void launcher_message(LaunchMessageKind kind, const std::string& title, const std::string& text);
void launcher_warning(const std::string& title, const std::string& text);

// The game's name in dialog and message titles ("Kestravin" until game.toml names it).
extern std::string s_picker_game_name;

// ---- disc -------------------------------------------------------------------------
// True when the launch may go on with the disc at path: it mounts ("Disc
// Image Not Found" otherwise); one without an ISO 9660 volume is accepted
// after a "Disc Image Warning".
bool validate_disc_for_launch(const std::string& path);

// ---- BIOS -------------------------------------------------------------------------
// Where the build's own image lies, relative to the executable's folder.
extern const char* const s_bundled_bios_rel;
// The executable's folder, set by start-up before the BIOS is chosen.
extern std::string s_bios_exe_dir;
// game.toml's [runtime] openbios: the built-in BIOS may stand in.
extern bool s_openbios_allowed;

// The registered back end whose image has the file's size and CRC-32, or
// null; the outputs (either may be null) are set when the file could be read.
const PsxBiosBackend* bios_backend_for_file(const std::string& path, uint32_t* crc, uint64_t* size);
// True when a back end for the image is now active ("BIOS Mismatch" otherwise).
bool validate_bios_for_launch(const std::string& path);
// The images this build accepts, for the player.
std::string bios_accepted_images();
// Chooses the BIOS image to boot and activates its back end; empty when none
// (the messages have been shown). cli_bios is null unless one was named.
std::string choose_bios_for_launch(const char* argv0, const char* cli_bios);
