/*
 * Reads PNG files through a private static copy of stb_image and writes them by hand on top of
 * zlib. A read goes from the file to stb's own buffer, is copied into the caller's vector, and
 * that buffer is then freed. A write builds the rows, deflates them into a single IDAT chunk and
 * assembles the whole file in memory before the path is opened, so refused arguments leave an
 * existing file untouched.
 */
#include "tests/support/png.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace kv_test {

namespace {

const uint8_t k_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put_be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

}  // namespace

bool png_read(const std::string& path, PngImage& out, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb expand the pixels to RGBA, while channels still receives the file's
    // own count, which has_alpha depends on.
    stbi_uc* pixels = stbi_load_from_file(f, &w, &h, &channels, 4);
    std::fclose(f);
    if (!pixels) {
        error = path + ": " + stbi_failure_reason();
        return false;
    }
    out.width = w;
    out.height = h;
    // Grey with alpha or RGBA, also when the alpha comes from a tRNS chunk.
    out.has_alpha = channels == 2 || channels == 4;
    out.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
    stbi_image_free(pixels);
    return true;
}

bool png_write(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba, bool alpha)
{
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * height * 4)
        return false;
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> raw;
    raw.reserve((size_t(width) * channels + 1) * height);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // i counts input bytes, so at width 2 a row starts at i = 0, 8, 16.
        if (i % (size_t(width) * 4) == 0)
            raw.push_back(0);  // no filter
        raw.insert(raw.end(), rgba.begin() + i, rgba.begin() + i + channels);
    }
    // zlen goes in as the buffer's capacity and comes back as the compressed size, hence the
    // resize.
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return false;
    z.resize(zlen);

    std::vector<uint8_t> file(k_signature, k_signature + 8);
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put_be32(file, static_cast<uint32_t>(data.size()));
        const size_t start = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data.begin(), data.end());
        // The CRC covers the type and data but not the length, so start is taken after the length.
        put_be32(file, static_cast<uint32_t>(crc32(0, &file[start], static_cast<uInt>(file.size() - start))));
    };
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr, static_cast<uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(alpha ? 6 : 2), 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(f);
}

}  // namespace kv_test
