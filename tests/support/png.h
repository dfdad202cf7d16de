// PNG files for tests: any PNG (every colour type and bit depth, interlaced
// or not) read into 8-bit RGBA through stb_image, with a note of whether the
// file carried alpha at all; and a small writer of 8-bit RGB and RGBA on
// zlib. 16-bit channels are read as their high byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv_test {

struct PngImage {
    int width = 0, height = 0;
    bool has_alpha = false;      // an alpha channel or a palette tRNS chunk
    std::vector<uint8_t> rgba;   // width * height * 4, row by row
};

// False with a message in error for a file that is missing or damaged.
bool png_read(const std::string& path, PngImage& out, std::string& error);
// Writes an 8-bit image from RGBA pixels, as RGBA or (alpha false) as RGB;
// false when the file cannot be written.
bool png_write(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba, bool alpha);

}  // namespace kv_test
