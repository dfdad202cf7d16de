// CHD version 5 container: the header, the hunk map (Huffman-coded with a
// CRC in compressed images, a plain table of hunk positions in uncompressed
// ones), the metadata chain and the hunk reads. The whole map is decoded and
// checked when the file opens, and copies of earlier hunks are resolved to
// the hunk they copy, so a read is one seek, one read and one decode.
#include "runtime/cdrom/chd_file.h"

#include "runtime/cdrom/chd_codecs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// ---- format constants (fixed by the CHD format) ----------------------------------------
constexpr uint32_t k_header_v5_bytes = 124;
// The sixteen bytes hold the coded size (4), the first data position (6), the map CRC (2) and
// three field widths (1 each); decode_coded_map does not read the last byte.
constexpr uint32_t k_map_header_bytes = 16;
// One byte of kind, three of length, six of offset and two of CRC. decode_coded_map writes this
// layout and resolve_coded_map reads it back, so both must change together.
constexpr uint32_t k_raw_map_entry_bytes = 12;
constexpr uint32_t k_meta_header_bytes = 16;

// Hunk kinds of the v5 map. 0..3 name a header codec; the rest are stored
// raw, copies, or (in the coded map only) shorthand for runs and references.
enum : uint8_t {
    k_comp_type0 = 0,
    k_comp_type3 = 3,
    k_comp_none = 4,
    k_comp_self = 5,
    k_comp_parent = 6,
    // The run kinds are spent while the kinds are being expanded: only the kind they repeat is
    // written to the raw map, never 7 or 8 themselves.
    k_comp_rle_small = 7,
    k_comp_rle_large = 8,
    // Kinds 9 to 13 are short spellings that decode_coded_map rewrites to k_comp_self or
    // k_comp_parent, so resolve_coded_map has no cases for them.
    k_comp_self_0 = 9,
    k_comp_self_1 = 10,
    k_comp_parent_self = 11,
    k_comp_parent_0 = 12,
    k_comp_parent_1 = 13,
};

// No CD reaches a million frames (about 220 minutes); the bound keeps a
// forged size from sizing a huge map.
constexpr uint64_t k_max_logical_bytes = uint64_t(CHD_CD_FRAME_BYTES) * 1000000;
// Hunks of an image: a CD of that size in hunks of one frame.
constexpr uint64_t k_max_hunks = 1000000;
// Metadata entries walked before the chain is taken to loop.
constexpr uint32_t k_max_meta_entries = 4096;

// How a hunk is read, once the map is resolved.
enum class HunkKind : uint8_t {
    codec,      // compressed with header codec `codec`
    raw,        // stored as it is, checked against `crc`
    raw_plain,  // stored as it is in an uncompressed image (which has no CRCs)
    zero,       // absent from an uncompressed image: reads as zeros
};

// Where a hunk's bytes lie and how to turn them into data. The default kind matters:
// read_plain_map leaves a record untouched to mean a hunk of zeros.
struct Hunk {
    HunkKind kind = HunkKind::zero;
    uint8_t codec = 0;
    uint16_t crc = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
};

// Only the place of an entry is kept; data_offset points past the 16-byte entry header, and
// chd_get_metadata reads the data from the file when asked.
struct MetaEntry {
    uint32_t tag;
    uint8_t flags;
    uint32_t length;
    uint64_t data_offset;
};

uint64_t be(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, so the low bytes of v are stored and anything above the
// given width is dropped: 0x1234 in 3 bytes becomes 00 12 34.
void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}

// ---- the coded map ---------------------------------------------------------------------

// Bits most significant first; reads past the end give zeros and mark the
// reader as overrun.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(bytes * 8) {}
    // Does not move the position. Bits past the end read as zeros, which lets MapCode look at a
    // full 8 bits even when the last code is shorter than that.
    uint64_t peek(int n) const
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            const size_t at = pos_ + size_t(i);
            v = v << 1 | (at < bits_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1 : 0);
        }
        return v;
    }
    // The position may run past the end and never moves back, so one overrun check after many
    // reads catches a short read anywhere among them.
    void skip(int n) { pos_ += size_t(n); }
    uint64_t read(int n)
    {
        const uint64_t v = peek(n);
        skip(n);
        return v;
    }
    // Stopping exactly at the end is not an overrun; peeking beyond it is not one either, only
    // consuming bits that are not there.
    bool overrun() const { return pos_ > bits_; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

// The map's Huffman code: 16 symbols of at most 8 bits, the code lengths
// sent run-length coded, the codes assigned canonically with the longest
// codes numbered first.
class MapCode {
public:
    static constexpr int k_symbols = 16;
    static constexpr int k_max_bits = 8;

    // Reads the code lengths, turns them into first codes per length and fills the lookup table.
    // It returns false for a run past the last symbol, a length over 8 bits, or lengths that do
    // not form a proper prefix code. A table with no codes at all passes, and each decode then
    // gives -1.
    bool import(BitReader& br)
    {
        uint8_t len[k_symbols] = {};
        int node = 0;
        while (node < k_symbols) {
            int bits = int(br.read(4));
            // The value 1 is an escape, so a real length of 1 is sent as 1, 1. Any other value
            // after the escape is a length to repeat: 1, 5, 2 gives five symbols (2 + 3) the
            // length 5.
            if (bits != 1) {
                len[node++] = uint8_t(bits);
                continue;
            }
            bits = int(br.read(4));
            if (bits == 1) {
                len[node++] = 1;
                continue;
            }
            int repeat = int(br.read(4)) + 3;
            // Checked before the run is written, since len has room for only k_symbols entries.
            if (node + repeat > k_symbols)
                return false;
            while (repeat--)
                len[node++] = uint8_t(bits);
        }
        if (br.overrun())
            return false;

        // Used twice: first as the number of symbols of each length, then as the next free code of
        // each length. Slot 0 counts the unused symbols and takes no part in the numbering.
        uint32_t start_of[33] = {};
        for (int s = 0; s < k_symbols; s++) {
            if (len[s] > k_max_bits)
                return false;
            start_of[len[s]]++;
        }
        uint32_t start = 0;
        // Goes from the longest codes to the shortest; halving the end of one length gives the
        // first code of the length one bit shorter. Lengths 1, 2, 2 give start 0 for two bits,
        // then (0 + 2) / 2 = 1 for one bit, so the codes are 1, 00 and 01.
        for (int bits = 32; bits > 0; bits--) {
            const uint32_t next = (start + start_of[bits]) >> 1;
            // An odd end would leave a longer code without its partner under the same prefix.
            // Length 1 is exempt, so a table whose only code is a single bit is accepted.
            if (bits != 1 && next * 2 != start + start_of[bits])
                return false;
            start_of[bits] = start;
            start = next;
        }
        for (uint16_t& e : lookup_)
            e = k_invalid;
        for (int s = 0; s < k_symbols; s++) {
            if (len[s] == 0)
                continue;
            const uint32_t code = start_of[len[s]]++;
            // Too many codes of one length overflow it: three symbols of length 1 would get 0, 1
            // and 2, and 2 needs a second bit. The check also keeps the fill below inside lookup_.
            if (code >= (1u << len[s]))
                return false;
            // Each code owns every 8-bit value that begins with it: code 01 of length 2 is shifted
            // by 6 and fills entries 64 to 127. An entry holds the symbol above a 4-bit length, at
            // most 15 * 16 + 8 = 248, so it cannot equal k_invalid.
            const int shift = k_max_bits - len[s];
            for (uint32_t i = code << shift; i < (code + 1) << shift; i++)
                lookup_[i] = uint16_t(s << 4 | len[s]);
        }
        return true;
    }

    // A symbol, or -1 for bits that are no code.
    int decode(BitReader& br) const
    {
        const uint16_t e = lookup_[br.peek(k_max_bits)];
        if (e == k_invalid)
            return -1;
        br.skip(e & 15);
        return e >> 4;
    }

private:
    static constexpr uint16_t k_invalid = 0xFFFF;
    uint16_t lookup_[1 << k_max_bits] = {};
};

}  // namespace

// One open image. It owns the file handle, the resolved hunk records, the metadata places and the
// decoders; a failed open destroys it half filled, so each member must be fit to destroy at any
// stage.
struct chd_file {
    std::FILE* fp = nullptr;
    uint64_t file_size = 0;
    chd_header header{};
    std::vector<Hunk> hunks;
    std::vector<MetaEntry> meta;
    // Indexed by Hunk::codec; a slot stays null when the header names no codec there, and
    // resolve_coded_map refuses hunks that use such a slot.
    std::unique_ptr<chd_codec::HunkDecoder> codecs[4];
    // Sized to hunkbytes at the end of a successful open; resolve_coded_map holds each compressed
    // length to that size, so chd_read never has to grow it.
    std::vector<uint8_t> compressed;  // one compressed hunk
    // Written only when chd_read fails on a valid handle and buffer. A later success does not
    // clear it.
    std::string detail;
    uint64_t decoded = 0;

    ~chd_file()
    {
        if (fp)
            std::fclose(fp);
    }

    // Reads exactly len bytes or fails. It seeks on each call, so no caller depends on where the
    // last read left the file.
    bool read_at(uint64_t offset, void* out, size_t len)
    {
        // Compared by subtraction because offset comes from the file and offset + len could wrap
        // around 64 bits.
        if (offset > file_size || len > file_size - offset)
            return false;
        if (std::fseek(fp, long(offset), SEEK_SET) != 0)
            return false;
        return std::fread(out, 1, len, fp) == len;
    }
};

namespace {

using chd_codec::tag_text;

// An open failure: the error and its sentence.
struct Refusal {
    chd_error err;
    std::string why;
};

std::string num(uint64_t v) { return std::to_string(v); }

// Fills the header and makes the decoders, in an order where each check guards the arithmetic
// after it. On failure *r holds the error and its sentence.
bool parse_header(chd_file& f, Refusal* r)
{
    uint8_t h[k_header_v5_bytes];
    // Sixteen bytes reach the magic, length and version, which must be known before the version 5
    // layout is assumed for the rest.
    if (!f.read_at(0, h, 16) || std::memcmp(h, "MComprHD", 8) != 0) {
        *r = {CHDERR_INVALID_FILE, "it is not a CHD file"};
        return false;
    }
    chd_header& hd = f.header;
    hd.length = uint32_t(be(h + 8, 4));
    hd.version = uint32_t(be(h + 12, 4));
    if (hd.version != 5) {
        *r = {CHDERR_UNSUPPORTED_VERSION,
              "it is a version " + num(hd.version) + " CHD; only version 5 is read (chdman copy converts it)"};
        return false;
    }
    if (hd.length != k_header_v5_bytes || !f.read_at(0, h, sizeof h)) {
        *r = {CHDERR_INVALID_FILE, "its header is cut short or has the wrong length"};
        return false;
    }
    for (int i = 0; i < 4; i++)
        hd.compression[i] = uint32_t(be(h + 16 + 4 * i, 4));
    hd.logicalbytes = be(h + 32, 8);
    hd.mapoffset = be(h + 40, 8);
    hd.metaoffset = be(h + 48, 8);
    hd.hunkbytes = uint32_t(be(h + 56, 4));
    hd.unitbytes = uint32_t(be(h + 60, 4));
    std::memcpy(hd.rawsha1, h + 64, 20);
    std::memcpy(hd.sha1, h + 84, 20);
    std::memcpy(hd.parentsha1, h + 104, 20);

    for (uint8_t b : hd.parentsha1) {
        if (b != 0) {
            *r = {CHDERR_REQUIRES_PARENT, "it is a difference image that needs a parent CHD, which is not supported"};
            return false;
        }
    }
    // Keeps zero away from the divisions below. The upper bound also makes a raw hunk's length fit
    // the 3-byte length field of a map entry.
    if (hd.hunkbytes == 0 || hd.hunkbytes > CHD_MAX_HUNK_BYTES) {
        *r = {CHDERR_INVALID_FILE, "its hunk size of " + num(hd.hunkbytes) + " bytes is outside 1 to " +
                                       num(CHD_MAX_HUNK_BYTES)};
        return false;
    }
    if (hd.unitbytes == 0 || hd.hunkbytes % hd.unitbytes != 0) {
        *r = {CHDERR_INVALID_FILE, "its hunk size is not a multiple of its unit size"};
        return false;
    }
    // Must come before the hunk count, whose rounding up adds hunkbytes - 1 and could wrap for a
    // huge size.
    if (hd.logicalbytes > k_max_logical_bytes) {
        *r = {CHDERR_INVALID_FILE, "it claims " + num(hd.logicalbytes) + " bytes of data, more than any CD holds"};
        return false;
    }
    // Rounded up, so a partly filled last hunk counts: 20000 bytes in hunks of 19584 (8 frames)
    // make 2 hunks.
    const uint64_t hunks = (hd.logicalbytes + hd.hunkbytes - 1) / hd.hunkbytes;
    // The size limit alone is not enough, since very small hunks would still give billions of map
    // entries.
    if (hunks > k_max_hunks) {
        *r = {CHDERR_INVALID_FILE, "it claims " + num(hunks) + " hunks, more than any CD needs"};
        return false;
    }
    hd.hunkcount = uint32_t(hunks);
    for (int i = 0; i < 4; i++) {
        if (hd.compression[i] == CHD_CODEC_NONE)
            continue;
        f.codecs[i] = chd_codec::make_decoder(hd.compression[i], hd.hunkbytes);
        if (f.codecs[i])
            continue;
        // A null decoder may come from an unknown tag or from a hunk that is not whole frames.
        // Trying the tag again with a single frame tells which, so that the message names the real
        // cause.
        if (hd.hunkbytes % CHD_CD_FRAME_BYTES != 0 && chd_codec::make_decoder(hd.compression[i], CHD_CD_FRAME_BYTES))
            *r = {CHDERR_INVALID_FILE, "its hunks of " + num(hd.hunkbytes) + " bytes do not hold whole CD frames"};
        else
            *r = {CHDERR_UNSUPPORTED_FORMAT,
                  "it uses the codec '" + tag_text(hd.compression[i]) + "', which is not a CD codec this build reads"};
        return false;
    }
    return true;
}

// The coded map of a compressed image into 12-byte entries (kind, length,
// offset, CRC), the form its CRC is taken over.
bool decode_coded_map(chd_file& f, std::vector<uint8_t>& raw, Refusal* r)
{
    const chd_header& hd = f.header;
    uint8_t mh[k_map_header_bytes];
    if (!f.read_at(hd.mapoffset, mh, sizeof mh)) {
        *r = {CHDERR_INVALID_FILE, "its hunk map lies past the end of the file"};
        return false;
    }
    const uint32_t map_bytes = uint32_t(be(mh, 4));
    const uint64_t first_offset = be(mh + 4, 6);
    const uint16_t map_crc = uint16_t(be(mh + 10, 2));
    const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
    // The widths must fit where the values go: 24 bits for the 3-byte length and 48 for the 6-byte
    // offset.
    if (length_bits > 24 || self_bits > 32 || parent_bits > 48) {
        *r = {CHDERR_INVALID_FILE, "its hunk map header is damaged"};
        return false;
    }
    // The header read above succeeded, so mapoffset + 16 is within the file and the subtraction
    // cannot wrap. The check comes before the allocation so that map_bytes cannot ask for more
    // than the file holds.
    if (map_bytes > f.file_size - hd.mapoffset - k_map_header_bytes) {
        *r = {CHDERR_INVALID_FILE, "its hunk map runs past the end of the file"};
        return false;
    }
    std::vector<uint8_t> coded(map_bytes);
    if (!f.read_at(hd.mapoffset + k_map_header_bytes, coded.data(), coded.size())) {
        *r = {CHDERR_INVALID_FILE, "its hunk map runs past the end of the file"};
        return false;
    }
    BitReader br(coded.data(), coded.size());
    MapCode code;
    if (!code.import(br)) {
        *r = {CHDERR_INVALID_DATA, "its hunk map has a damaged code table"};
        return false;
    }

    const uint32_t count = hd.hunkcount;
    raw.assign(size_t(count) * k_raw_map_entry_bytes, 0);
    // The kind a run repeats. It starts as kind 0, so a map may open with a run.
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t h = 0; h < count; h++) {
        if (repeat > 0) {
            raw[size_t(h) * k_raw_map_entry_bytes] = last;
            repeat--;
            continue;
        }
        const int sym = code.decode(br);
        if (sym == k_comp_rle_small || sym == k_comp_rle_large) {
            const int a = code.decode(br);
            const int b = sym == k_comp_rle_large ? code.decode(br) : 0;
            if (a < 0 || b < 0) {
                *r = {CHDERR_INVALID_DATA, "its hunk map is damaged at hunk " + num(h)};
                return false;
            }
            // The current hunk takes the kind as well, so a run covers one hunk more than repeat.
            // Small with a = 0 covers 3 hunks and with a = 15 covers 18; large starts at 19, and a
            // = 1, b = 2 gives 18 + 16 + 2 = 36 repeats. A run longer than the hunks left simply
            // ends with the map.
            repeat = sym == k_comp_rle_small ? 2 + uint32_t(a) : 2 + 16 + (uint32_t(a) << 4) + uint32_t(b);
            raw[size_t(h) * k_raw_map_entry_bytes] = last;
        } else if (sym >= 0) {
            last = uint8_t(sym);
            raw[size_t(h) * k_raw_map_entry_bytes] = last;
        } else {
            *r = {CHDERR_INVALID_DATA, "its hunk map is damaged at hunk " + num(h)};
            return false;
        }
    }

    // Stored hunks lie back to back, so the map gives only their lengths and positions are summed
    // up from here. With a first offset of 1000 and a length of 500, the next stored hunk is at
    // 1500; references do not advance it.
    uint64_t offset = first_offset;
    uint64_t last_self = 0, last_parent = 0;
    const uint64_t units_per_hunk = hd.hunkbytes / hd.unitbytes;
    for (uint32_t h = 0; h < count; h++) {
        uint8_t* e = &raw[size_t(h) * k_raw_map_entry_bytes];
        uint64_t where = offset;
        uint64_t length = 0;
        uint16_t crc = 0;
        switch (e[0]) {
        // A raw hunk has no length in the stream because it is always a whole hunk; only its CRC
        // is read.
        case k_comp_none:
            length = hd.hunkbytes;
            offset += length;
            crc = uint16_t(br.read(16));
            break;
        case k_comp_self:
            where = last_self = br.read(self_bits);
            break;
        case k_comp_parent:
            where = last_parent = br.read(parent_bits);
            break;
        // Refers to the hunk after the last one referred to: after a reference to hunk 40, this
        // means hunk 41. The raw entry must carry the plain kind, because the map CRC is taken
        // over that form.
        case k_comp_self_1:
            last_self++;
            [[fallthrough]];
        case k_comp_self_0:
            e[0] = k_comp_self;
            where = last_self;
            break;
        // Parent references count units, not hunks: with 8 units per hunk, hunk 10 maps to unit
        // 80. They are decoded in full although no parent is supported, so the CRC can still be
        // checked and resolve_coded_map can then report the parent.
        case k_comp_parent_self:
            e[0] = k_comp_parent;
            where = last_parent = uint64_t(h) * units_per_hunk;
            break;
        case k_comp_parent_1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case k_comp_parent_0:
            e[0] = k_comp_parent;
            where = last_parent;
            break;
        default:
            // Symbols have 4 bits, so 14 and 15 can arrive here without being any known kind. This
            // check is also what keeps the later index into the four codec slots in range.
            if (e[0] > k_comp_type3) {
                *r = {CHDERR_INVALID_DATA, "its hunk map gives hunk " + num(h) + " the unknown kind " + num(e[0])};
                return false;
            }
            length = br.read(length_bits);
            offset += length;
            crc = uint16_t(br.read(16));
            break;
        }
        put_be(e + 1, length, 3);
        put_be(e + 4, where, 6);
        put_be(e + 10, crc, 2);
    }
    // Checking once is enough: both loops are bounded by the hunk count, and reads past the end
    // give zeros without touching memory outside the buffer.
    if (br.overrun()) {
        *r = {CHDERR_INVALID_DATA, "its hunk map is cut short"};
        return false;
    }
    // Taken over the expanded entries rather than the coded bytes, so it also covers the expansion
    // of runs, references and summed offsets.
    if (chd_codec::crc16(raw.data(), raw.size()) != map_crc) {
        *r = {CHDERR_INVALID_DATA, "its hunk map fails its CRC check"};
        return false;
    }
    return true;
}

// Checks every entry against the file and resolves copies of earlier hunks.
bool resolve_coded_map(chd_file& f, const std::vector<uint8_t>& raw, Refusal* r)
{
    const chd_header& hd = f.header;
    f.hunks.resize(hd.hunkcount);
    for (uint32_t h = 0; h < hd.hunkcount; h++) {
        const uint8_t* e = &raw[size_t(h) * k_raw_map_entry_bytes];
        Hunk& k = f.hunks[h];
        k.length = uint32_t(be(e + 1, 3));
        k.offset = be(e + 4, 6);
        k.crc = uint16_t(be(e + 10, 2));
        switch (e[0]) {
        case k_comp_self:
            // For a copy, the offset field is a hunk number. Requiring an earlier hunk means its
            // record is already checked and resolved, so chains end in one step: if 9 copies 5 and
            // 5 copies 2, hunk 9 gets the record of hunk 2.
            if (k.offset >= h) {
                *r = {CHDERR_INVALID_DATA, "its hunk " + num(h) + " copies hunk " + num(k.offset) +
                                               ", which does not come before it"};
                return false;
            }
            k = f.hunks[size_t(k.offset)];
            continue;
        case k_comp_parent:
            *r = {CHDERR_REQUIRES_PARENT, "its hunk " + num(h) + " refers to a parent CHD, which is not supported"};
            return false;
        case k_comp_none:
            k.kind = HunkKind::raw;
            break;
        default:
            k.kind = HunkKind::codec;
            k.codec = e[0];
            if (!f.codecs[k.codec]) {
                *r = {CHDERR_INVALID_DATA, "its hunk " + num(h) + " names codec slot " + num(k.codec) +
                                               ", which the header leaves empty"};
                return false;
            }
            // The upper bound protects chd_read, which reads this many bytes into a buffer of
            // hunkbytes.
            if (k.length == 0 || k.length > hd.hunkbytes) {
                *r = {CHDERR_INVALID_DATA, "its hunk " + num(h) + " claims " + num(k.length) +
                                               " compressed bytes, more than the hunk holds"};
                return false;
            }
            break;
        }
        if (k.offset > f.file_size || k.length > f.file_size - k.offset) {
            *r = {CHDERR_INVALID_FILE, "its hunk " + num(h) + " lies past the end of the file (truncated?)"};
            return false;
        }
    }
    return true;
}

// An uncompressed image's map: one big-endian word per hunk, the hunk's
// position in units of the hunk size, 0 for a hunk of zeros.
bool read_plain_map(chd_file& f, Refusal* r)
{
    const chd_header& hd = f.header;
    std::vector<uint8_t> raw(size_t(hd.hunkcount) * 4);
    if (!f.read_at(hd.mapoffset, raw.data(), raw.size())) {
        *r = {CHDERR_INVALID_FILE, "its hunk map runs past the end of the file"};
        return false;
    }
    f.hunks.resize(hd.hunkcount);
    for (uint32_t h = 0; h < hd.hunkcount; h++) {
        Hunk& k = f.hunks[h];
        k.offset = be(&raw[size_t(h) * 4], 4) * hd.hunkbytes;
        // The record keeps its default kind, zero, and needs no range check because nothing is
        // read for it.
        if (k.offset == 0)
            continue;
        k.kind = HunkKind::raw_plain;
        k.length = hd.hunkbytes;
        if (k.offset > f.file_size || k.length > f.file_size - k.offset) {
            *r = {CHDERR_INVALID_FILE, "its hunk " + num(h) + " lies past the end of the file (truncated?)"};
            return false;
        }
    }
    return true;
}

// Walks the chain of entries from metaoffset, checking each one's range, until a next position of
// 0. An image without metadata starts at 0 and succeeds with an empty list.
bool read_metadata(chd_file& f, Refusal* r)
{
    uint64_t at = f.header.metaoffset;
    while (at != 0) {
        if (f.meta.size() >= k_max_meta_entries) {
            *r = {CHDERR_INVALID_DATA, "its metadata chain loops"};
            return false;
        }
        uint8_t m[k_meta_header_bytes];
        if (!f.read_at(at, m, sizeof m)) {
            *r = {CHDERR_INVALID_FILE, "its metadata lies past the end of the file"};
            return false;
        }
        const uint32_t word = uint32_t(be(m + 4, 4));
        // The second word packs the flags above a 24-bit length: 0x0100005A is flags 1 and length
        // 90.
        const MetaEntry e{uint32_t(be(m, 4)), uint8_t(word >> 24), word & 0xFFFFFF, at + k_meta_header_bytes};
        if (e.data_offset > f.file_size || e.length > f.file_size - e.data_offset) {
            *r = {CHDERR_INVALID_FILE, "its metadata runs past the end of the file"};
            return false;
        }
        f.meta.push_back(e);
        at = be(m + 8, 8);
    }
    return true;
}

// Does nothing for a null or empty buffer; a sentence too long for it is cut and still terminated.
void set_why(char* why, size_t why_size, const std::string& text)
{
    if (why && why_size > 0)
        std::snprintf(why, why_size, "%s", text.c_str());
}

}  // namespace

extern "C" {

// Opens the file, then checks header, map and metadata in that order, because each step uses
// fields the one before has validated. Ownership passes to the caller only at the end; an earlier
// return destroys the chd_file and closes its file.
chd_error chd_open_explained(const char* filename, chd_file** chd, char* why, size_t why_size)
{
    set_why(why, why_size, "");
    if (!chd)
        return CHDERR_INVALID_PARAMETER;
    *chd = nullptr;
    if (!filename) {
        set_why(why, why_size, "no file was named");
        return CHDERR_INVALID_PARAMETER;
    }
    std::unique_ptr<chd_file> f(new (std::nothrow) chd_file);
    if (!f)
        return CHDERR_OUT_OF_MEMORY;
    f->fp = std::fopen(filename, "rb");
    if (!f->fp) {
        set_why(why, why_size, "it cannot be opened");
        return CHDERR_FILE_NOT_FOUND;
    }
    if (std::fseek(f->fp, 0, SEEK_END) != 0 || std::ftell(f->fp) < 0) {
        set_why(why, why_size, "its size cannot be told");
        return CHDERR_READ_ERROR;
    }
    f->file_size = uint64_t(std::ftell(f->fp));

    Refusal r{CHDERR_NONE, {}};
    // The vectors and strings may throw when memory runs out; the catch turns that into an error
    // code, since callers through the C interface expect one.
    try {
        bool ok = parse_header(*f, &r);
        // The first codec slot alone decides which of the two map forms is read.
        if (ok && f->header.compression[0] != CHD_CODEC_NONE) {
            std::vector<uint8_t> raw;
            ok = decode_coded_map(*f, raw, &r) && resolve_coded_map(*f, raw, &r);
        } else if (ok) {
            ok = read_plain_map(*f, &r);
        }
        ok = ok && read_metadata(*f, &r);
        if (ok)
            f->compressed.resize(f->header.hunkbytes);
    } catch (const std::bad_alloc&) {
        r = {CHDERR_OUT_OF_MEMORY, "there is not enough memory for its map"};
    }
    // The result rests on r, not on ok, so a step that returns false must have set r.err first.
    if (r.err != CHDERR_NONE) {
        set_why(why, why_size, r.why);
        return r.err;
    }
    *chd = f.release();
    return CHDERR_NONE;
}

chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd)
{
    if (mode != CHD_OPEN_READ || parent)
        return CHDERR_INVALID_PARAMETER;
    return chd_open_explained(filename, chd, nullptr, 0);
}

void chd_close(chd_file* chd) { delete chd; }

// The pointer leads into the chd_file itself and is dead after chd_close.
const chd_header* chd_get_header(chd_file* chd) { return chd ? &chd->header : nullptr; }

chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags)
{
    if (!chd)
        return CHDERR_INVALID_PARAMETER;
    for (const MetaEntry& e : chd->meta) {
        if (searchtag != 0 && e.tag != searchtag)
            continue;
        // Only entries that pass the tag test count down: with index 1, the first match is skipped
        // and the second is returned. A caller can list a tag by raising the index until
        // CHDERR_METADATA_NOT_FOUND.
        if (searchindex-- != 0)
            continue;
        // With outputlen 0 nothing is read and output may be null, which lets a caller ask for the
        // length first.
        const uint32_t n = e.length < outputlen ? e.length : outputlen;
        if (n > 0 && (!output || !chd->read_at(e.data_offset, output, n)))
            return CHDERR_READ_ERROR;
        if (resultlen)
            *resultlen = e.length;
        if (resulttag)
            *resulttag = e.tag;
        if (resultflags)
            *resultflags = e.flags;
        return CHDERR_NONE;
    }
    return CHDERR_METADATA_NOT_FOUND;
}

// The buffer must hold hunkbytes bytes. It is written before the CRC is checked, so after a
// failure its contents must not be used.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer)
{
    if (!chd || !buffer)
        return CHDERR_INVALID_PARAMETER;
    const chd_header& hd = chd->header;
    auto fail = [&](chd_error err, const std::string& text) {
        chd->detail = "hunk " + num(hunknum) + ": " + text;
        return err;
    };
    if (hunknum >= hd.hunkcount)
        return fail(CHDERR_HUNK_OUT_OF_RANGE, "past the last hunk (" + num(hd.hunkcount) + " hunks)");
    // Copies were replaced by the record of their source at open, so there is no kind for them
    // here.
    const Hunk& k = chd->hunks[hunknum];
    uint8_t* out = static_cast<uint8_t*>(buffer);
    switch (k.kind) {
    case HunkKind::zero:
        std::memset(out, 0, hd.hunkbytes);
        break;
    case HunkKind::raw:
    case HunkKind::raw_plain:
        if (!chd->read_at(k.offset, out, hd.hunkbytes))
            return fail(CHDERR_READ_ERROR, "the file cannot be read");
        break;
    case HunkKind::codec: {
        if (!chd->read_at(k.offset, chd->compressed.data(), k.length))
            return fail(CHDERR_READ_ERROR, "the file cannot be read");
        std::string why;
        if (!chd->codecs[k.codec]->decode(chd->compressed.data(), k.length, out, hd.hunkbytes, &why))
            return fail(CHDERR_DECOMPRESSION_ERROR, tag_text(hd.compression[k.codec]) + " " + why);
        break;
    }
    }
    // The CRC covers the hunk's final bytes, so for a codec hunk it checks the decoder's output
    // too. The two excluded kinds come from uncompressed images, which store no CRC.
    if (k.kind != HunkKind::zero && k.kind != HunkKind::raw_plain && chd_codec::crc16(out, hd.hunkbytes) != k.crc)
        return fail(CHDERR_DECOMPRESSION_ERROR, "its data fails its CRC check");
    // Counts each successful read, raw and zero hunks included, and a hunk read twice counts
    // twice.
    chd->decoded++;
    return CHDERR_NONE;
}

const char* chd_error_string(chd_error err)
{
    switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_INVALID_FILE: return "invalid file";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_INVALID_DATA: return "invalid data";
    case CHDERR_FILE_NOT_FOUND: return "file not found";
    case CHDERR_REQUIRES_PARENT: return "requires a parent";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_CODEC_ERROR: return "codec error";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error";
    case CHDERR_UNSUPPORTED_FORMAT: return "unsupported format";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported version";
    }
    // Reached for a number that is none of the enumerators, which a C caller can pass.
    return "unknown error";
}

// The text belongs to the chd_file; a later failing chd_read replaces it, so copy it to keep it.
const char* chd_last_detail(const chd_file* chd) { return chd ? chd->detail.c_str() : ""; }

uint64_t chd_hunks_decoded(const chd_file* chd) { return chd ? chd->decoded : 0; }

}  // extern "C"
