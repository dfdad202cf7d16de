// SHA-256 (FIPS 180-4). It keys what must not collide: table-of-contents
// fingerprints, mod media and plans, disc-data packs and whole files. The
// host has no system hash service in this build, so this is the one
// implementation; the file digest reads in 1 MiB chunks.
#include "runtime/cdrom/cdrom.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace {

// Hashes a stream in a context that keeps the running state, the byte count and up to 63 bytes not
// yet compressed. The order is psx_sha256_init, any number of updates, then final, which pads the
// rest and writes the digest; after that the context needs a new init. psx_sha256_compute and
// psx_sha256_file run this sequence over a buffer and over a file.
constexpr uint32_t k_initial[8] = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
};

constexpr uint32_t k_round[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// This is 16384 blocks of 64 bytes, so full chunks are compressed straight from the read buffer.
constexpr size_t k_file_chunk = 1u << 20;

// n must lie in 1..31, as a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void block(PsxSha256Context* ctx, const uint8_t* p)
{
    uint32_t w[64];
    // Big-endian words: the bytes 61 62 63 80 in hex give 0x61626380. The casts come before the
    // shifts, which keeps them unsigned.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
               uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3];
    uint32_t e = ctx->h[4], f = ctx->h[5], g = ctx->h[6], h = ctx->h[7];
    for (int i = 0; i < 64; ++i) {
        // t1 and t2 need the old values, and the moves run from h up to a so that each variable is
        // read before it is overwritten.
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      k_round[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx->h[0] += a;
    ctx->h[1] += b;
    ctx->h[2] += c;
    ctx->h[3] += d;
    ctx->h[4] += e;
    ctx->h[5] += f;
    ctx->h[6] += g;
    ctx->h[7] += h;
}

// unique_ptr does not call this for a null pointer, so a failed fopen closes nothing.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

extern "C" void psx_sha256_init(PsxSha256Context* ctx)
{
    std::memcpy(ctx->h, k_initial, sizeof ctx->h);
    ctx->total_bytes = 0;
    ctx->buffered = 0;
}

extern "C" void psx_sha256_update(PsxSha256Context* ctx, const void* data, size_t len)
{
    if (len == 0)
        return;  // data may be null then
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->total_bytes += len;
    // With 60 bytes waiting and 100 new ones, 4 complete the waiting block, 64 are compressed in
    // place and 32 are kept for later.
    if (ctx->buffered > 0) {
        size_t take = 64 - size_t(ctx->buffered);
        if (take > len)
            take = len;
        std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        len -= take;
        if (ctx->buffered < 64)
            return;
        block(ctx, ctx->buffer);
        ctx->buffered = 0;
    }
    for (; len >= 64; p += 64, len -= 64)
        block(ctx, p);
    if (len > 0)
        std::memcpy(ctx->buffer, p, len);
    ctx->buffered = len;
}

extern "C" void psx_sha256_final(PsxSha256Context* ctx, uint8_t out[32])
{
    const uint64_t bits = ctx->total_bytes * 8;
    size_t n = size_t(ctx->buffered);
    // psx_sha256_update leaves fewer than 64 bytes waiting, so the marker byte has room.
    ctx->buffer[n++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. With 55 bytes waiting, the marker
    // makes 56 and one block is enough; with 56 it makes 57, and the length moves to a second
    // block.
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, 64 - n);
        block(ctx, ctx->buffer);
        n = 0;
    }
    std::memset(ctx->buffer + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i)
        ctx->buffer[56 + i] = uint8_t(bits >> (56 - 8 * i));
    block(ctx, ctx->buffer);
    ctx->buffered = 0;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = uint8_t(ctx->h[i] >> 24);
        out[4 * i + 1] = uint8_t(ctx->h[i] >> 16);
        out[4 * i + 2] = uint8_t(ctx->h[i] >> 8);
        out[4 * i + 3] = uint8_t(ctx->h[i]);
    }
}

extern "C" void psx_sha256_compute(const void* data, size_t len, uint8_t out[32])
{
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, len);
    psx_sha256_final(&ctx, out);
}

// A directory or a device would open as a stream on this host and read as
// empty or endless, so only regular files are hashed. Reads go through stdio,
// which tells a read error from the end of the file.
int psx_sha256_file(const std::filesystem::path& file, uint8_t out[32])
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return PSX_SHA256_FILE_CANNOT_OPEN;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
    if (!f)
        return PSX_SHA256_FILE_CANNOT_OPEN;
    // nothrow turns a failed allocation into a return code.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[k_file_chunk]());
    if (!buf)
        return PSX_SHA256_FILE_CANNOT_READ;
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    for (;;) {
        size_t got = std::fread(buf.get(), 1, k_file_chunk, f.get());
        if (got > 0)
            psx_sha256_update(&ctx, buf.get(), got);
        // A short count means the end or an error, told apart below. A file of exactly 1 MiB takes
        // a second read, which returns 0.
        if (got < k_file_chunk)
            break;
    }
    if (std::ferror(f.get()) || !std::feof(f.get()))
        return PSX_SHA256_FILE_CANNOT_READ;
    // out stays untouched on every earlier return.
    psx_sha256_final(&ctx, out);
    return PSX_SHA256_FILE_OK;
}
