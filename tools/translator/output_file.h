// The translators' one way of writing what they produce.
#pragma once

#include <string>

// Writes data to path through a temporary file renamed over it, so that a
// failed run never leaves a partial file the build would take as up to date.
bool write_output_file(const std::string& path, const std::string& data);
