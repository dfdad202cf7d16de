// The port settings file "tolvane-port.ini": the player's display, picture
// and controller choices, one key=value per line, in the executable's
// directory. Start-up loads it before anything reads a switch and exports
// most keys as environment variables, so every subsystem that reads a PSX_
// or PS1_TOLVANE_ switch sees the player's choice. Emulation thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

// The file's name beside the executable.
inline constexpr const char* k_port_settings_file = "tolvane-port.ini";

struct TolvanePortConfig {
    std::filesystem::path path;
    // Keys and values exactly as read (no trimming, no case folding); keys
    // ordered byte-wise, which is also the order of the settings dump.
    std::map<std::string, std::string> values;

    // Remembers the path and reads the file; a missing or unreadable file
    // leaves the map empty. Nothing is reported.
    void load(const std::filesystem::path& file);
    // The stored value (an empty one too), else fallback.
    std::string get(const std::string& key, const std::string& fallback) const;
    // The stored value as a base-10 integer in -1..32767 (leading blanks and
    // a sign allowed, nothing after the digits), else fallback.
    int number(const std::string& key, int fallback) const;
    // Writes the header line and every entry in key order to <path>.tmp,
    // then moves the old file to <path>.bak and the new one into place;
    // false on any failure, with the old file (or its .bak) whole.
    bool save() const;
};

// The process-wide settings (empty until start-up loads them).
extern TolvanePortConfig tolvane_port;

// Copies the keys of tolvane_port into their environment variables (a key
// that is absent or empty leaves its variable alone), derives the post
// shader from "style", and defaults "PS1_TOLVANE_FILL_SCREEN" to "1".
void tolvane_port_environment();
