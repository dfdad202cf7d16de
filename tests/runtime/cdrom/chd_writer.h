// A test-only writer of version 5 CHD files, for what chdman cannot make:
// images in the zstd CD codec, track metadata of any text, and damaged
// images (a hunk whose data decodes to the wrong length, references to a
// parent or to later hunks). It writes the coded map with a fixed code of
// four bits per hunk kind and never strips sync or parity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PS1 {
class ISOReader;
}

namespace chd_test {

constexpr uint32_t k_frame = 2448;
constexpr uint32_t k_tag_cht2 = 0x43485432;
constexpr uint32_t k_tag_chtr = 0x43485452;

struct Meta {
    uint32_t tag = k_tag_cht2;
    std::string text;
};

// How one hunk is stored. The writer fills it in from the frames; a test
// may change it before it is written.
struct HunkPlan {
    uint8_t kind = 0;               // 0 the image's codec, 4 raw, 5 copy of hunk `ref`, 6 parent unit `ref`
    uint64_t ref = 0;
    uint16_t crc = 0;               // CRC-16 of the whole decoded hunk
    std::vector<uint8_t> sectors;   // the sector data the codec compresses (kind 0)
    std::vector<uint8_t> subcode;   // the subchannel data (kind 0)
    std::vector<uint8_t> payload;   // what goes into the file; made from the two above when left empty
};

struct Spec {
    uint32_t hunk_bytes = 8 * k_frame;
    bool compressed = true;            // false: an uncompressed image (plain map, no CRCs)
    std::vector<uint8_t> frames;       // the image's frames as stored (audio big-endian)
    std::vector<Meta> meta;
    std::function<void(uint32_t hunk, HunkPlan&)> tweak;
};

// The bytes of a CHD file.
std::vector<uint8_t> make_chd(const Spec& spec);

// The frames and CHT2 metadata that store a mounted disc the way chdman
// does: each track from its pregap on, padded to a multiple of four frames,
// audio byte-swapped, the subchannel left zero.
void frames_of_disc(PS1::ISOReader& disc, std::vector<uint8_t>* frames, std::vector<Meta>* meta);

// Zstd-compressed data, as the zstd CD codec stores each part.
std::vector<uint8_t> zstd(const std::vector<uint8_t>& data);

}  // namespace chd_test
