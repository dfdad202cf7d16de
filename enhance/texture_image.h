// Replacement images from packs on disk, into RGBA8 pixels.
//
// Pack files are outside input: the probe reads the header alone and
// refuses an image before any pixel memory exists when it is empty, larger
// than 64 MiB encoded, neither PNG, JPEG nor WebP by its signature, has a
// side outside 1..8192, more than 16777216 pixels, or more RGBA bytes than
// the caller's budget. Decoding probes first and allocates exactly the
// probed size. Both keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `kind` of a probed image.
enum : uint32_t { k_texture_image_png = 0, k_texture_image_jpeg = 1, k_texture_image_webp = 2 };

// Limits every image meets before it is decoded.
constexpr uint64_t k_texture_image_max_encoded = 64ull << 20;
constexpr uint32_t k_texture_image_max_side = 8192;
constexpr uint64_t k_texture_image_max_pixels = 16777216;

struct TextureImageProbe {
    uint32_t width = 0, height = 0;
    uint32_t kind = 0;
};

// RGBA8, rows top to bottom, 4 x width bytes per row without gaps.
struct DecodedTextureImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// True with out filled when the image may be decoded within budget bytes
// of RGBA; false with out zeroed and the reason in error (cleared first).
bool texture_image_probe(const uint8_t* bytes, uint64_t size, uint64_t budget, TextureImageProbe& out,
                         std::string& error);
// Probes, then decodes; out is emptied first and filled only on success.
bool texture_image_decode(const uint8_t* bytes, uint64_t size, uint64_t budget, DecodedTextureImage& out,
                          std::string& error);
// Reads the file at path whole (1 byte to the encoded limit, refused by its
// size before any read) and decodes it as above.
bool texture_image_decode_file(const std::string& path, uint64_t budget, DecodedTextureImage& out,
                               std::string& error);
