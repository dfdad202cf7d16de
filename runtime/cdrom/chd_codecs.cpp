// The CD codecs of CHD files over zlib, liblzma, libzstd and libFLAC, with
// the CRC-16 the container checks and the sector parity the codecs strip.
//
// Hunk layout of the zlib, LZMA and zstd CD codecs: a bitmap of one bit per
// frame (set: the frame's sync and parity were removed), the compressed
// length of the sector data in 2 bytes (3 when the hunk is 64 KiB or more),
// big-endian, then the sector data of every frame back to back, then the
// subchannel data of every frame. The FLAC codec starts with bare FLAC
// frames of 16-bit stereo samples (the sector data read as big-endian
// words), without a stream header, followed by the deflated subchannel data.
#include "runtime/cdrom/chd_codecs.h"

#include "runtime/cdrom/chd_file.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace chd_codec {
namespace {

// ---- tables ------------------------------------------------------------------------
// CRC-16 table, and the GF(2^8) (polynomial 0x11D) tables of the CD parity:
// f is multiplication by alpha, b undoes a parity step.
struct Tables {
    uint16_t crc[256] = {};
    uint8_t f[256] = {};
    uint8_t b[256] = {};
};

constexpr Tables make_tables()
{
    Tables t;
    for (uint32_t i = 0; i < 256; i++) {
        uint16_t c = uint16_t(i << 8);
        for (int k = 0; k < 8; k++)
            c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        t.crc[i] = c;
        const uint8_t j = uint8_t((i << 1) ^ (i & 0x80 ? 0x11D : 0));
        t.f[i] = j;
        t.b[i ^ j] = uint8_t(i);
    }
    return t;
}

constexpr Tables k_tables = make_tables();

// Sync pattern a codec restores on the frames its bitmap marks.
constexpr uint8_t k_sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// One parity pass over bytes 12.. of a sector: P is 86 columns of 24
// symbols, Q 52 diagonals of 43; each gives two parity bytes.
void ecc_block(uint8_t* sector, uint32_t major_count, uint32_t minor_count, uint32_t major_mult,
               uint32_t minor_inc, uint32_t dest)
{
    const uint8_t* src = sector + 12;
    const uint32_t size = major_count * minor_count;
    for (uint32_t major = 0; major < major_count; major++) {
        uint32_t index = (major >> 1) * major_mult + (major & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t minor = 0; minor < minor_count; minor++) {
            const uint8_t v = src[index];
            index += minor_inc;
            if (index >= size)
                index -= size;
            a ^= v;
            b ^= v;
            a = k_tables.f[a];
        }
        a = k_tables.b[k_tables.f[a] ^ b];
        sector[dest + major] = a;
        sector[dest + major + major_count] = uint8_t(a ^ b);
    }
}

// ---- data decompressors: each fills exactly dst_len bytes or fails ---------------------

class Inflater {
public:
    Inflater() { ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (ready_)
            inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool decode(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len, std::string* why)
    {
        if (!ready_ || inflateReset(&z_) != Z_OK) {
            *why = "zlib could not be set up";
            return false;
        }
        z_.next_in = const_cast<Bytef*>(src);
        z_.avail_in = len;
        z_.next_out = dst;
        z_.avail_out = dst_len;
        const int r = inflate(&z_, Z_FINISH);
        if (r == Z_STREAM_END && z_.total_out == dst_len)
            return true;
        if (r == Z_STREAM_END)
            *why = "deflate data ends after " + std::to_string(z_.total_out) + " of " + std::to_string(dst_len) +
                   " bytes";
        else if (z_.avail_out == 0)
            *why = "deflate data holds more than " + std::to_string(dst_len) + " bytes";
        else if (r == Z_BUF_ERROR)
            *why = "deflate data is cut short after " + std::to_string(z_.total_out) + " bytes";
        else
            *why = std::string("deflate data is damaged (") + (z_.msg ? z_.msg : "zlib error") + ")";
        return false;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

// The CD LZMA codec stores a bare LZMA stream (literal context 3, literal
// position 0, position bits 2, no end marker); the decoder is given the
// 13-byte header of the classic .lzma form with the known size in front.
class LzmaDecoder {
public:
    ~LzmaDecoder() { lzma_end(&s_); }
    LzmaDecoder() = default;
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    bool decode(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len, std::string* why)
    {
        // No match reaches further back than the data itself.
        uint32_t dict = 4096;
        while (dict < dst_len)
            dict <<= 1;
        uint8_t head[13] = {0x5D};
        for (int i = 0; i < 4; i++)
            head[1 + i] = uint8_t(dict >> (8 * i));
        for (int i = 0; i < 8; i++)
            head[5 + i] = uint8_t(uint64_t(dst_len) >> (8 * i));
        if (lzma_alone_decoder(&s_, UINT64_MAX) != LZMA_OK) {
            *why = "liblzma could not be set up";
            return false;
        }
        s_.next_in = head;
        s_.avail_in = sizeof head;
        s_.next_out = dst;
        s_.avail_out = dst_len;
        lzma_ret r = lzma_code(&s_, LZMA_RUN);
        if (r == LZMA_OK && s_.avail_in == 0) {
            s_.next_in = src;
            s_.avail_in = len;
            r = lzma_code(&s_, LZMA_FINISH);
        }
        if (r == LZMA_STREAM_END && s_.total_out == dst_len)
            return true;
        if (r == LZMA_BUF_ERROR || r == LZMA_OK)
            *why = "LZMA data is cut short after " + std::to_string(s_.total_out) + " of " + std::to_string(dst_len) +
                   " bytes";
        else
            *why = "LZMA data is damaged (liblzma error " + std::to_string(int(r)) + ")";
        return false;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder {
public:
    ZstdDecoder() : d_(ZSTD_createDCtx()) {}
    ~ZstdDecoder() { ZSTD_freeDCtx(d_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    bool decode(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len, std::string* why)
    {
        if (!d_) {
            *why = "libzstd could not be set up";
            return false;
        }
        const size_t r = ZSTD_decompressDCtx(d_, dst, dst_len, src, len);
        if (ZSTD_isError(r)) {
            *why = std::string("zstd data is damaged or longer than expected (") + ZSTD_getErrorName(r) + ")";
            return false;
        }
        if (r != dst_len) {
            *why = "zstd data ends after " + std::to_string(r) + " of " + std::to_string(dst_len) + " bytes";
            return false;
        }
        return true;
    }

private:
    ZSTD_DCtx* d_;
};

// FLAC frames of 44.1 kHz 16-bit stereo without their stream header. The
// decoder is fed a made-up header (the "fLaC" mark and a STREAMINFO block)
// and then the frames; where the last frame ended tells where the
// subchannel data begins.
class FlacDecoder {
public:
    FlacDecoder() : d_(FLAC__stream_decoder_new()) {}
    ~FlacDecoder()
    {
        if (d_)
            FLAC__stream_decoder_delete(d_);
    }
    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;

    // Writes sample_frames stereo samples into dst as big-endian words;
    // *used is the number of bytes of src the FLAC frames took.
    bool decode(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t sample_frames, uint32_t block_size,
                uint32_t* used, std::string* why)
    {
        if (!d_) {
            *why = "libFLAC could not be set up";
            return false;
        }
        make_header(block_size);
        src_ = src;
        src_len_ = len;
        pos_ = 0;
        out_ = dst;
        want_ = sample_frames;
        got_ = 0;
        failure_.clear();
        if (FLAC__stream_decoder_init_stream(d_, read_cb, nullptr, tell_cb, nullptr, nullptr, write_cb, nullptr,
                                             error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            *why = "libFLAC could not start a stream";
            return false;
        }
        // Each call decodes the header or one frame of at least one sample.
        for (uint32_t calls = 0; got_ < want_ && failure_.empty() && calls <= want_ + 2; calls++) {
            if (!FLAC__stream_decoder_process_single(d_))
                break;
            const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(d_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED)
                break;
        }
        FLAC__uint64 position = 0;
        const bool placed = FLAC__stream_decoder_get_decode_position(d_, &position);
        FLAC__stream_decoder_finish(d_);
        if (!failure_.empty()) {
            *why = failure_;
            return false;
        }
        if (got_ != want_) {
            *why = "FLAC data ends after " + std::to_string(got_) + " of " + std::to_string(want_) + " samples";
            return false;
        }
        if (!placed || position < sizeof header_ || position - sizeof header_ > len) {
            *why = "the end of the FLAC data cannot be placed";
            return false;
        }
        *used = uint32_t(position - sizeof header_);
        return true;
    }

private:
    void make_header(uint32_t block_size)
    {
        std::memset(header_, 0, sizeof header_);
        std::memcpy(header_, "fLaC", 4);
        header_[4] = 0x80;  // last metadata block, type STREAMINFO
        header_[7] = 34;    // its length
        header_[8] = header_[10] = uint8_t(block_size >> 8);
        header_[9] = header_[11] = uint8_t(block_size);
        // 44100 Hz in 20 bits, 2 channels, 16 bits, total samples unknown.
        header_[18] = 0x0A;
        header_[19] = 0xC4;
        header_[20] = 0x42;
        header_[21] = 0xF0;
    }

    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* client)
    {
        FlacDecoder& f = *static_cast<FlacDecoder*>(client);
        size_t n = 0;
        if (f.pos_ < sizeof f.header_) {
            n = std::min(*bytes, size_t(sizeof f.header_ - f.pos_));
            std::memcpy(buffer, f.header_ + f.pos_, n);
            f.pos_ += n;
        }
        const uint64_t in_src = f.pos_ - sizeof f.header_;
        if (n < *bytes && in_src < f.src_len_) {
            const size_t m = std::min(*bytes - n, size_t(f.src_len_ - in_src));
            std::memcpy(buffer + n, f.src_ + in_src, m);
            f.pos_ += m;
            n += m;
        }
        *bytes = n;
        return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = static_cast<FlacDecoder*>(client)->pos_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* client)
    {
        FlacDecoder& f = *static_cast<FlacDecoder*>(client);
        const uint32_t n = frame->header.blocksize;
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
            f.failure_ = "FLAC data is not 16-bit stereo";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (n > f.want_ - f.got_) {
            f.failure_ = "FLAC data holds more than " + std::to_string(f.want_) + " samples";
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* out = f.out_ + size_t(f.got_) * 4;
        for (uint32_t i = 0; i < n; i++) {
            for (int c = 0; c < 2; c++) {
                const uint16_t v = uint16_t(int16_t(buffer[c][i]));
                *out++ = uint8_t(v >> 8);
                *out++ = uint8_t(v);
            }
        }
        f.got_ += n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client)
    {
        FlacDecoder& f = *static_cast<FlacDecoder*>(client);
        if (f.failure_.empty())
            f.failure_ = std::string("FLAC data is damaged (") + FLAC__StreamDecoderErrorStatusString[status] + ")";
    }

    FLAC__StreamDecoder* d_;
    uint8_t header_[42] = {};
    const uint8_t* src_ = nullptr;
    uint32_t src_len_ = 0;
    uint64_t pos_ = 0;  // in the header followed by src
    uint8_t* out_ = nullptr;
    uint32_t want_ = 0, got_ = 0;
    std::string failure_;
};

// ---- the CD codecs -----------------------------------------------------------------

// Puts a hunk together from its sector and subchannel parts and restores
// the sync and parity of the frames the bitmap marks (null: none).
void reassemble(uint32_t frames, const uint8_t* sectors, const uint8_t* subcode, const uint8_t* ecc_bitmap,
                uint8_t* dst)
{
    for (uint32_t i = 0; i < frames; i++) {
        uint8_t* frame = dst + size_t(i) * CHD_CD_FRAME_BYTES;
        std::memcpy(frame, sectors + size_t(i) * CHD_CD_SECTOR_BYTES, CHD_CD_SECTOR_BYTES);
        std::memcpy(frame + CHD_CD_SECTOR_BYTES, subcode + size_t(i) * CHD_CD_SUBCODE_BYTES, CHD_CD_SUBCODE_BYTES);
        if (ecc_bitmap && (ecc_bitmap[i / 8] & (1u << (i % 8)))) {
            std::memcpy(frame, k_sync, sizeof k_sync);
            cd_ecc_generate(frame);
        }
    }
}

// What every CD codec keeps: the hunk's sector data and subchannel data,
// decoded apart before they are put together.
class CdCodecBase : public HunkDecoder {
protected:
    explicit CdCodecBase(uint32_t frames)
        : frames_(frames), sectors_(size_t(frames) * CHD_CD_SECTOR_BYTES), subcode_(size_t(frames) * CHD_CD_SUBCODE_BYTES)
    {
    }
    bool fits(uint32_t dst_len, std::string* why) const
    {
        if (dst_len == frames_ * CHD_CD_FRAME_BYTES)
            return true;
        *why = "hunk size does not match the codec";
        return false;
    }

    uint32_t frames_;
    std::vector<uint8_t> sectors_, subcode_;
};

template <class Data, class Sub>
class CdCodec final : public CdCodecBase {
public:
    explicit CdCodec(uint32_t frames) : CdCodecBase(frames) {}

    bool decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len, std::string* why) override
    {
        if (!fits(dst_len, why))
            return false;
        const uint32_t ecc_bytes = (frames_ + 7) / 8;
        const uint32_t len_bytes = dst_len < 65536 ? 2 : 3;
        const uint32_t head = ecc_bytes + len_bytes;
        if (src_len < head) {
            *why = "compressed hunk is shorter than its header";
            return false;
        }
        uint32_t data_len = 0;
        for (uint32_t i = 0; i < len_bytes; i++)
            data_len = data_len << 8 | src[ecc_bytes + i];
        if (data_len > src_len - head) {
            *why = "sector data length " + std::to_string(data_len) + " runs past the hunk's " +
                   std::to_string(src_len) + " bytes";
            return false;
        }
        std::string part;
        if (!data_.decode(src + head, data_len, sectors_.data(), uint32_t(sectors_.size()), &part)) {
            *why = "sector data: " + part;
            return false;
        }
        if (!sub_.decode(src + head + data_len, src_len - head - data_len, subcode_.data(), uint32_t(subcode_.size()),
                         &part)) {
            *why = "subchannel data: " + part;
            return false;
        }
        reassemble(frames_, sectors_.data(), subcode_.data(), src, dst);
        return true;
    }

private:
    Data data_;
    Sub sub_;
};

class CdFlacCodec final : public CdCodecBase {
public:
    explicit CdFlacCodec(uint32_t frames) : CdCodecBase(frames) {}

    bool decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len, std::string* why) override
    {
        if (!fits(dst_len, why))
            return false;
        const uint32_t samples = frames_ * CHD_CD_SECTOR_BYTES / 4;
        // The block size the encoder was told: the hunk's samples halved
        // until they fit one sector's worth.
        uint32_t block = samples;
        while (block > CHD_CD_SECTOR_BYTES)
            block /= 2;
        uint32_t used = 0;
        std::string part;
        if (!flac_.decode(src, src_len, sectors_.data(), samples, block, &used, &part)) {
            *why = "sector data: " + part;
            return false;
        }
        if (!sub_.decode(src + used, src_len - used, subcode_.data(), uint32_t(subcode_.size()), &part)) {
            *why = "subchannel data: " + part;
            return false;
        }
        reassemble(frames_, sectors_.data(), subcode_.data(), nullptr, dst);
        return true;
    }

private:
    FlacDecoder flac_;
    Inflater sub_;
};

}  // namespace

void cd_ecc_generate(uint8_t* sector)
{
    // Mode 2 parity is computed as if the header were zero, so that it stays
    // valid when the header is rewritten.
    uint8_t header[4] = {};
    const bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(header, sector + 12, 4);
        std::memset(sector + 12, 0, 4);
    }
    ecc_block(sector, 86, 24, 2, 86, 2076);
    ecc_block(sector, 52, 43, 86, 88, 2248);
    if (mode2)
        std::memcpy(sector + 12, header, 4);
}

uint16_t crc16(const uint8_t* data, size_t len)
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < len; i++)
        c = uint16_t(c << 8) ^ k_tables.crc[(c >> 8) ^ data[i]];
    return c;
}

std::string tag_text(uint32_t tag)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char ch = char(tag >> shift);
        s += ch >= 0x20 && ch < 0x7F ? ch : '?';
    }
    return s;
}

std::unique_ptr<HunkDecoder> make_decoder(uint32_t tag, uint32_t hunk_bytes)
{
    if (hunk_bytes == 0 || hunk_bytes % CHD_CD_FRAME_BYTES != 0)
        return nullptr;
    const uint32_t frames = hunk_bytes / CHD_CD_FRAME_BYTES;
    switch (tag) {
    case CHD_CODEC_CD_ZLIB:
        return std::make_unique<CdCodec<Inflater, Inflater>>(frames);
    case CHD_CODEC_CD_LZMA:
        return std::make_unique<CdCodec<LzmaDecoder, Inflater>>(frames);
    case CHD_CODEC_CD_ZSTD:
        return std::make_unique<CdCodec<ZstdDecoder, ZstdDecoder>>(frames);
    case CHD_CODEC_CD_FLAC:
        return std::make_unique<CdFlacCodec>(frames);
    default:
        return nullptr;
    }
}

}  // namespace chd_codec
