// The PNG writer. Sizes are worked out in size_t before anything is
// allocated: a large image would overflow 32-bit products, and a chunk
// cannot hold more than 2^31 - 1 bytes.
#include "frontend/png_writer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cdrom/cdrom.h"

namespace {

// These limits drive how an image becomes a file: the rows are laid out in one buffer, cut into
// stored blocks in a second one, and sent through png_chunk. The sizes are settled before the
// first byte is written.
constexpr size_t k_block = 65535;          // the most a stored block holds
constexpr size_t k_chunk_max = 0x7FFFFFFF;  // the most a chunk holds
constexpr uint32_t k_adler_mod = 65521;
// With every byte 255 and both sums at their largest remainder, 5552 steps bring s2 to 4294690200,
// just under 2^32. A longer run could wrap and spoil the checksum.
constexpr size_t k_adler_run = 5552;       // bytes before the sums must be reduced

// PNG lengths, sizes and checksums, and the zlib trailer, are stored high byte first. A width of
// 1920 becomes 00 00 07 80.
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// s1 starts at 1, so empty input gives 1. Both sums end below 65521 and fit the two 16-bit halves
// of the result.
uint32_t adler32(const uint8_t* p, size_t n)
{
    uint32_t s1 = 1, s2 = 0;
    while (n > 0) {
        const size_t run = n < k_adler_run ? n : k_adler_run;
        for (size_t i = 0; i < run; i++) {
            s1 += p[i];
            s2 += s1;
        }
        s1 %= k_adler_mod;
        s2 %= k_adler_mod;
        p += run;
        n -= run;
    }
    return s2 << 16 | s1;
}

}  // namespace

extern "C" {

void png_chunk(FILE* file, const char* type, const uint8_t* data, uint32_t length)
{
    uint8_t head[8];
    put_be32(head, length);
    std::memcpy(head + 4, type, 4);
    std::fwrite(head, 1, 8, file);
    // The checksum runs over the type and then the data, but not the length. It starts from all
    // ones and is inverted only when written, so the two parts chain as one.
    uint32_t crc = crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(type), 4);
    // With length 0 data is not touched, which is why IEND can pass a null pointer.
    if (length > 0) {
        std::fwrite(data, 1, length, file);
        crc = crc32_update(crc, data, length);
    }
    uint8_t tail[4];
    put_be32(tail, ~crc);
    std::fwrite(tail, 1, 4, file);
}

int png_write_rgb(FILE* file, const uint8_t* rgb, int width, int height)
{
    if (!file || !rgb || width < 1 || height < 1)
        return 0;
    const size_t row = size_t(width) * 3;
    const size_t raw_size = size_t(height) * (row + 1);
    // Rounded up to whole blocks. For 640 x 480 a row is 1920 bytes, raw_size is 922080, blocks is
    // 15 and stream_size is 922161: 2 header bytes, 5 per block, the rows and 4 of checksum.
    const size_t blocks = (raw_size + k_block - 1) / k_block;
    const size_t stream_size = 2 + 5 * blocks + raw_size + 4;
    if (stream_size > k_chunk_max)
        return 0;

    static const uint8_t k_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::fwrite(k_signature, 1, 8, file);
    uint8_t ihdr[13];
    put_be32(ihdr, uint32_t(width));
    put_be32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filters (each row says None)
    ihdr[12] = 0;  // no interlace
    png_chunk(file, "IHDR", ihdr, 13);

    auto* raw = static_cast<uint8_t*>(std::malloc(raw_size));
    if (!raw)
        return 0;
    for (size_t y = 0; y < size_t(height); y++) {
        raw[y * (row + 1)] = 0;
        std::memcpy(raw + y * (row + 1) + 1, rgb + y * row, row);
    }
    auto* stream = static_cast<uint8_t*>(std::malloc(stream_size));
    if (!stream) {
        std::free(raw);
        return 0;
    }
    uint8_t* o = stream;
    *o++ = 0x78;
    *o++ = 0x01;
    // Each block header holds the length low byte first and then its complement, unlike the
    // big-endian fields elsewhere. The last of the 15 blocks above carries 4590 bytes, written as
    // EE 11 11 EE.
    for (size_t at = 0; at < raw_size;) {
        const size_t len = raw_size - at < k_block ? raw_size - at : k_block;
        *o++ = at + len == raw_size ? 1 : 0;  // BFINAL on the last, BTYPE 00 (stored)
        *o++ = uint8_t(len);
        *o++ = uint8_t(len >> 8);
        *o++ = uint8_t(~len);
        *o++ = uint8_t(~len >> 8);
        std::memcpy(o, raw + at, len);
        o += len;
        at += len;
    }
    // The checksum covers the rows with their filter bytes, not the block headers. o now stands
    // exactly four bytes before the end of stream.
    put_be32(o, adler32(raw, raw_size));
    std::free(raw);
    png_chunk(file, "IDAT", stream, uint32_t(stream_size));
    std::free(stream);
    png_chunk(file, "IEND", nullptr, 0);
    // The stream's error flag stays set after a failed write, so this one test covers the writes
    // above and those in png_chunk.
    return std::ferror(file) == 0;
}

int png_write_rgb_file(const char* path, const uint8_t* rgb, int width, int height)
{
    if (!path || !*path)
        return 0;
    const std::string part = std::string(path) + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f)
        return 0;
    const int wrote = png_write_rgb(f, rgb, width, height);
    // Closing flushes what is still buffered, so a full disk may show up only here. It runs
    // whether or not the write succeeded, and before the rename.
    const bool closed = std::fclose(f) == 0;
    if (wrote && closed && std::rename(part.c_str(), path) == 0)
        return 1;
    std::remove(part.c_str());
    return 0;
}

}  // extern "C"
