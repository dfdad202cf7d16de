// What the readers and writers of the input files (input.ini,
// keybinds.ini) share: trimming and case folding as the C library does them
// (byte by byte, so any bytes are safe), C atoi's leading number without its
// overflow, reading a whole file, and replacing one whole (platform's
// host_file_replace), so an existing file is never left half-written.
// Emulation thread only.
#pragma once

#include <string>
#include <string_view>

// text without leading and trailing white space (C isspace).
std::string_view input_trim(std::string_view text);
// text lowercased (C tolower).
std::string input_lower(std::string_view text);
// The leading decimal number as C atoi reads it, clamped to int's range
// where atoi would overflow.
int input_leading_number(std::string_view text);

// The whole file at path into out; false when it cannot be opened.
bool input_file_read(const std::string& path, std::string& out);
// true when path now holds exactly text; on failure the temporary file is
// removed and whatever was at path stays as it was.
bool input_file_replace(const std::string& path, std::string_view text);
