#include "tests/support/png.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kv_test {

namespace {

const uint8_t k_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void put_be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the per-row filters in place; rows are 1 + stride bytes.
bool unfilter(std::vector<uint8_t>& raw, int height, size_t stride, int bpp, std::string& error)
{
    std::vector<uint8_t> prev(stride, 0);
    for (int y = 0; y < height; y++) {
        uint8_t* row = &raw[y * (stride + 1)];
        const uint8_t f = row[0];
        uint8_t* px = row + 1;
        for (size_t i = 0; i < stride; i++) {
            const int a = i >= size_t(bpp) ? px[i - bpp] : 0, b = prev[i], c = i >= size_t(bpp) ? prev[i - bpp] : 0;
            switch (f) {
            case 0: break;
            case 1: px[i] = static_cast<uint8_t>(px[i] + a); break;
            case 2: px[i] = static_cast<uint8_t>(px[i] + b); break;
            case 3: px[i] = static_cast<uint8_t>(px[i] + ((a + b) >> 1)); break;
            case 4: px[i] = static_cast<uint8_t>(px[i] + paeth(a, b, c)); break;
            default: error = "unknown row filter " + std::to_string(f); return false;
            }
        }
        std::memcpy(prev.data(), px, stride);
    }
    return true;
}

}  // namespace

bool png_read(const std::string& path, PngImage& out, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 8 || std::memcmp(b.data(), k_signature, 8) != 0) {
        error = path + ": not a PNG file";
        return false;
    }
    int depth = 0, type = -1, interlace = 0;
    std::vector<uint8_t> idat, palette, trns;
    for (size_t pos = 8; pos + 12 <= b.size();) {
        const uint32_t n = be32(&b[pos]);
        if (n > b.size() - pos - 12) {
            error = path + ": truncated chunk";
            return false;
        }
        const uint8_t* d = &b[pos + 8];
        const std::string t(reinterpret_cast<const char*>(&b[pos + 4]), 4);
        if (t == "IHDR" && n >= 13) {
            out.width = static_cast<int>(be32(d));
            out.height = static_cast<int>(be32(d + 4));
            depth = d[8];
            type = d[9];
            interlace = d[12];
        } else if (t == "PLTE") {
            palette.assign(d, d + n);
        } else if (t == "tRNS") {
            trns.assign(d, d + n);
        } else if (t == "IDAT") {
            idat.insert(idat.end(), d, d + n);
        } else if (t == "IEND") {
            break;
        }
        pos += 12 + n;
    }
    int channels = 0;
    switch (type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: error = path + ": no or unknown colour type"; return false;
    }
    if (depth != 8 || interlace != 0 || out.width <= 0 || out.height <= 0 || out.width > 16384 || out.height > 16384) {
        error = path + ": only 8-bit, non-interlaced images up to 16384 pixels a side";
        return false;
    }
    const size_t stride = size_t(out.width) * channels;
    std::vector<uint8_t> raw((stride + 1) * out.height);
    uLongf raw_len = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_len, idat.data(), static_cast<uLong>(idat.size())) != Z_OK ||
        raw_len != raw.size()) {
        error = path + ": image data does not inflate to its size";
        return false;
    }
    if (!unfilter(raw, out.height, stride, channels, error)) {
        error = path + ": " + error;
        return false;
    }
    out.has_alpha = type == 4 || type == 6 || (type == 3 && !trns.empty());
    out.rgba.assign(size_t(out.width) * out.height * 4, 0);
    for (int y = 0; y < out.height; y++) {
        const uint8_t* s = &raw[y * (stride + 1) + 1];
        for (int x = 0; x < out.width; x++, s += channels) {
            uint8_t* p = &out.rgba[(size_t(y) * out.width + x) * 4];
            switch (type) {
            case 0: p[0] = p[1] = p[2] = s[0]; p[3] = 255; break;
            case 2: p[0] = s[0]; p[1] = s[1]; p[2] = s[2]; p[3] = 255; break;
            case 4: p[0] = p[1] = p[2] = s[0]; p[3] = s[1]; break;
            case 6: std::memcpy(p, s, 4); break;
            case 3:
                if (size_t(s[0]) * 3 + 3 > palette.size()) {
                    error = path + ": palette index out of range";
                    return false;
                }
                std::memcpy(p, &palette[s[0] * 3], 3);
                p[3] = s[0] < trns.size() ? trns[s[0]] : 255;
                break;
            }
        }
    }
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
        if (i % (size_t(width) * 4) == 0)
            raw.push_back(0);  // no filter
        raw.insert(raw.end(), rgba.begin() + i, rgba.begin() + i + channels);
    }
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
