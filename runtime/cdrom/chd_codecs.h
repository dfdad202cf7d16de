// The CD codecs of CHD files, private to chd_file.cpp. Each CD codec splits
// a hunk into its sector data and its subchannel data and compresses them
// apart: zlib (raw deflate), LZMA and zstd sector data carry a bitmap of
// frames whose sync pattern and parity were removed and must be
// regenerated; FLAC codes the sector data as 16-bit stereo samples and has
// no such bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace chd_codec {

// Decodes one hunk of a given size. A decoder keeps its library state and
// scratch buffers between hunks; decode fails (with a sentence in *why)
// when the data is malformed or decompresses to anything but dst_len bytes.
class HunkDecoder {
public:
    virtual ~HunkDecoder() = default;
    virtual bool decode(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len, std::string* why) = 0;
};

// The decoder of a codec tag for hunks of hunk_bytes; null when the tag is
// not a CD codec this build reads. hunk_bytes is a whole number of frames.
std::unique_ptr<HunkDecoder> make_decoder(uint32_t tag, uint32_t hunk_bytes);

// The tag as text ("cdzl"), for messages.
std::string tag_text(uint32_t tag);

// Rewrites bytes 2076..2351 of a raw sector with its P and Q parity,
// computed over bytes 12..2075 (with the header taken as zero for a Mode 2
// sector, as Mode 2 Form 1 parity is).
void cd_ecc_generate(uint8_t* sector);

// CRC-16 (CCITT polynomial 0x1021, initial value 0xFFFF, not reflected)
// that the map and every hunk are checked with.
uint16_t crc16(const uint8_t* data, size_t len);

}  // namespace chd_codec
