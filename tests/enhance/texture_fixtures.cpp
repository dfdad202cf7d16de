/*
 * Builds encoded images in memory, each returned as a byte vector the caller owns. The full
 * encoders hand tightly packed rows to stb_image_write or libwebp, while the two header builders
 * lay out chunks field by field through the endian helpers. PNG fields are big-endian and RIFF
 * fields little-endian, so the helpers are not interchangeable.
 */
#include "tests/enhance/texture_fixtures.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include "runtime/cdrom/cdrom.h"

namespace texture_fixtures {

namespace {

// stb's write callback: context is the output vector, and appending keeps the result whole even if
// the encoder delivers it in several pieces.
void append(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

void be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

void le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        out.push_back(uint8_t(v >> s));
}

void le24(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 0; s < 24; s += 8)
        out.push_back(uint8_t(v >> s));
}

}  // namespace

std::vector<uint8_t> png(int w, int h, int comp, const std::vector<uint8_t>& pixels)
{
    std::vector<uint8_t> out;
    stbi_write_png_to_func(append, &out, w, h, comp, pixels.data(), w * comp);
    return out;
}

std::vector<uint8_t> jpeg(int w, int h, int comp, const std::vector<uint8_t>& pixels)
{
    std::vector<uint8_t> out;
    stbi_write_jpg_to_func(append, &out, w, h, comp, pixels.data(), 95);
    return out;
}

std::vector<uint8_t> webp(int w, int h, const std::vector<uint8_t>& rgba)
{
    uint8_t* encoded = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded);
    // Copied out first because the buffer belongs to libwebp and must go back through WebPFree.
    std::vector<uint8_t> out(encoded, encoded + n);
    WebPFree(encoded);
    return out;
}

std::vector<uint8_t> png_header(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    be32(out, 13);
    const size_t type = out.size();
    out.insert(out.end(), {'I', 'H', 'D', 'R'});
    be32(out, w);
    be32(out, h);
    out.insert(out.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    // The CRC covers the chunk type and its 13 data bytes, 17 in all from offset 12, but not the
    // length before them.
    be32(out, crc32_compute(out.data() + type, out.size() - type));
    return out;
}

std::vector<uint8_t> animated_webp(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    le32(body, 10);
    body.insert(body.end(), {0x02, 0, 0, 0});  // the animation flag
    // VP8X stores each side minus one in 24 bits: 16 is written as 0F 00 00, and 0 would wrap to
    // FF FF FF.
    le24(body, w - 1);
    le24(body, h - 1);
    body.insert(body.end(), {'A', 'N', 'I', 'M'});
    le32(body, 6);
    body.insert(body.end(), {0, 0, 0, 0, 0, 0});  // background colour, loop count
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    // The RIFF size counts from the WEBP tag onwards, 36 bytes here, so the body is built first.
    le32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> pattern(int w, int h, int comp, uint8_t seed)
{
    std::vector<uint8_t> p(size_t(w) * h * comp);
    // 37 is odd, so the values run through all 256 bytes before repeating: seed 0 gives 0, 37, 74,
    // 111.
    for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t(i * 37 + seed);
    return p;
}

}  // namespace texture_fixtures
