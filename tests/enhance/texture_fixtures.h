// Replacement-image fixtures made in the test: PNG and JPEG written with
// stb_image_write, WebP with libwebp's encoder, and headers built by hand
// for the sizes no test should spend memory on.
#pragma once

#include <cstdint>
#include <vector>

namespace texture_fixtures {

// w x h pixels of comp channels (1 to 4), rows packed.
std::vector<uint8_t> png(int w, int h, int comp, const std::vector<uint8_t>& pixels);
std::vector<uint8_t> jpeg(int w, int h, int comp, const std::vector<uint8_t>& pixels);
// Lossless, RGBA.
std::vector<uint8_t> webp(int w, int h, const std::vector<uint8_t>& rgba);
// The signature and an IHDR chunk of an 8-bit RGBA PNG: a header with no
// image data after it.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h);
// A RIFF/WEBP file of one VP8X chunk with the animation flag and an ANIM
// chunk: what an animated WebP opens with.
std::vector<uint8_t> animated_webp(uint32_t w, uint32_t h);
// Distinct RGBA bytes for a w x h image.
std::vector<uint8_t> pattern(int w, int h, int comp, uint8_t seed = 0);

}  // namespace texture_fixtures
