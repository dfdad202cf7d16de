// The translators' one way of writing what they produce.
#pragma once

#include <string>
#include <vector>

// Writes data to path through a temporary file renamed over it, so that a
// failed run never leaves a partial file the build would take as up to date.
bool write_output_file(const std::string& path, const std::string& data);

// A module split over several files: the functions go to <path>.0.c,
// <path>.1.c, ... and the rest to path, written last so that it is never
// newer than its parts. Files of a former run with more parts are removed.
// No parts writes path alone, as write_output_file does.
bool write_module_files(const std::string& path, const std::string& whole, const std::vector<std::string>& parts);

// The value of --split: a file count from 1 to 256.
bool parse_split(const char* s, unsigned& n);
