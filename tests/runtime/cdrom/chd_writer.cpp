// Test-only CHD writer (see chd_writer.h). Written from the CHD format's
// layout: a 124-byte big-endian header, a chain of metadata entries, the
// hunks, and the map. Identical hunks are stored once and copied.
#include "chd_writer.h"

#include "runtime/cdrom/cdrom.h"

#include <zstd.h>

#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace chd_test {
namespace {

// CRC-16 with polynomial 0x1021, starting from 0xFFFF and taking the high bit first, one table
// step per byte. It covers the decoded hunks and the map; empty input gives 0xFFFF.
uint16_t crc16(const uint8_t* p, size_t n)
{
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            for (int k = 0; k < 8; k++)
                c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; i++)
        c = uint16_t(c << 8) ^ table[(c >> 8) ^ p[i]];
    return c;
}

// Writes a big-endian field and grows the vector with zeros when it ends too early, so the same
// call fills in header fields and appends.
void put(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes)
{
    if (v.size() < at + bytes)
        v.resize(at + bytes);
    for (int i = bytes - 1; i >= 0; i--, value >>= 8)
        v[at + i] = uint8_t(value);
}

void append(std::vector<uint8_t>& v, uint64_t value, int bytes) { put(v, v.size(), value, bytes); }

// Packs values high bit first without gaps: writing 4 in four bits twice gives the byte 0x44. A
// last byte that is not full keeps zeros at its low end.
class BitWriter {
public:
    // A width of 0 writes nothing, which is what a field gets when all its values are 0.
    void write(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            if (used_ % 8 == 0)
                out_.push_back(0);
            if ((value >> i) & 1)
                out_.back() |= uint8_t(0x80 >> (used_ % 8));
            used_++;
        }
    }
    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
    size_t used_ = 0;
};

// The bits needed to hold v: 5 needs 3, and 0 needs none.
int bits_for(uint64_t v)
{
    int n = 0;
    while (v >> n)
        n++;
    return n;
}

}  // namespace

std::vector<uint8_t> zstd(const std::vector<uint8_t>& data)
{
    // The bound is the worst case for this input size, so compression cannot run out of room; the
    // buffer is then cut to the real length.
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n))
        throw std::runtime_error("zstd failed");
    out.resize(n);
    return out;
}

std::vector<uint8_t> make_chd(const Spec& spec)
{
    const uint32_t hb = spec.hunk_bytes;
    const uint32_t frames = hb / k_frame;
    const uint64_t logical = spec.frames.size();
    // Rounds up, so a last hunk that is only partly filled still counts; its rest is zeros.
    const uint32_t hunks = uint32_t((logical + hb - 1) / hb);

    // Header fields not written below, the parent's SHA-1 among them, stay zero, so the image
    // names no parent.
    std::vector<uint8_t> file(124, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put(file, 8, 124, 4);
    put(file, 12, 5, 4);
    put(file, 16, spec.compressed ? 0x63647A73 : 0, 4);  // 'cdzs'
    put(file, 32, logical, 8);
    put(file, 56, hb, 4);
    // The unit is one frame. When a hunk does not hold whole frames, as with 4096 bytes, the hunk
    // itself is the unit, so that the unit still divides it.
    put(file, 60, hb % k_frame == 0 ? k_frame : hb, 4);

    // Metadata, each entry's text with its NUL, chained in order.
    put(file, 48, spec.meta.empty() ? 0 : file.size(), 8);
    for (size_t i = 0; i < spec.meta.size(); i++) {
        const size_t at = file.size();
        const std::string& t = spec.meta[i].text;
        append(file, spec.meta[i].tag, 4);
        // A flag byte on top of a 24-bit length, which counts the closing NUL.
        append(file, uint64_t(0x01) << 24 | (t.size() + 1), 4);
        // The position of the next entry is not known yet. It is filled in at + 8 once this text
        // is written; the last entry keeps 0, which ends the chain.
        append(file, 0, 8);
        file.insert(file.end(), t.begin(), t.end());
        file.push_back(0);
        if (i + 1 < spec.meta.size())
            put(file, at + 8, file.size(), 8);
    }

    std::vector<HunkPlan> plans(hunks);
    std::map<std::vector<uint8_t>, uint32_t> seen;
    for (uint32_t h = 0; h < hunks; h++) {
        std::vector<uint8_t> hunk(hb, 0);
        const size_t from = size_t(h) * hb;
        std::memcpy(hunk.data(), spec.frames.data() + from, std::min<size_t>(hb, spec.frames.size() - from));
        HunkPlan& p = plans[h];
        p.crc = crc16(hunk.data(), hunk.size());
        // Emplacing keeps an entry that is already there, so a repeated hunk refers to the first
        // one with its bytes, which always comes earlier.
        auto [it, fresh] = seen.emplace(hunk, h);
        if (!fresh) {
            p.kind = 5;
            p.ref = it->second;
        } else if (!spec.compressed) {
            p.kind = 4;
            p.payload = hunk;
        } else {
            for (uint32_t f = 0; f < frames; f++) {
                const uint8_t* fr = hunk.data() + size_t(f) * k_frame;
                p.sectors.insert(p.sectors.end(), fr, fr + 2352);
                p.subcode.insert(p.subcode.end(), fr + 2352, fr + k_frame);
            }
        }
        // Runs after the CRC is taken and before anything is compressed. Changed sectors therefore
        // go out with the old CRC, and a payload set here is kept.
        if (spec.tweak)
            spec.tweak(h, p);
        if (p.kind == 0 && p.payload.empty()) {
            const std::vector<uint8_t> a = zstd(p.sectors), b = zstd(p.subcode);
            // One bit per frame, rounded up to bytes. All stay 0 because the sectors are stored
            // with their parity, so none has to be rebuilt.
            p.payload.assign((frames + 7) / 8, 0);
            // The length field grows with the hunk: 8 frames are 19584 bytes and take two bytes,
            // 27 frames are 66096 and take three.
            append(p.payload, a.size(), hb < 65536 ? 2 : 3);
            p.payload.insert(p.payload.end(), a.begin(), a.end());
            p.payload.insert(p.payload.end(), b.begin(), b.end());
        }
    }

    if (!spec.compressed) {
        // A plain map of hunk positions in hunk units; hunks aligned to them.
        const size_t map_at = file.size();
        put(file, 40, map_at, 8);
        file.resize(map_at + size_t(hunks) * 4, 0);
        // The map counts positions in hunks, so the data has to begin at a multiple of the hunk
        // size; the padding after each hunk keeps it so.
        file.resize((file.size() + hb - 1) / hb * hb, 0);
        for (uint32_t h = 0; h < hunks; h++) {
            const HunkPlan& p = plans[h];
            const HunkPlan& src = p.kind == 5 ? plans[size_t(p.ref)] : p;
            if (p.kind == 5) {
                // Copies of earlier hunks point at the same stored bytes.
                std::memcpy(&file[map_at + h * 4], &file[map_at + size_t(p.ref) * 4], 4);
                continue;
            }
            put(file, map_at + h * 4, file.size() / hb, 4);
            file.insert(file.end(), src.payload.begin(), src.payload.end());
            file.resize((file.size() + hb - 1) / hb * hb, 0);
        }
        return file;
    }

    const uint64_t first = file.size();
    uint64_t max_len = 0, max_self = 0, max_parent = 0;
    // Payloads go out in hunk order without gaps. The map relies on that: it gives only the first
    // position and the lengths.
    for (const HunkPlan& p : plans) {
        if (p.kind == 0 || p.kind == 4)
            file.insert(file.end(), p.payload.begin(), p.payload.end());
        if (p.kind == 0)
            max_len = std::max<uint64_t>(max_len, p.payload.size());
        if (p.kind == 5)
            max_self = std::max(max_self, p.ref);
        if (p.kind == 6)
            max_parent = std::max(max_parent, p.ref);
    }

    // The code: every one of the 16 kinds four bits long, so kind k is sent
    // as k itself; the lengths go out as sixteen 4s.
    BitWriter bw;
    for (int s = 0; s < 16; s++)
        bw.write(4, 4);
    // The kinds of all hunks come first, then in a second pass the fields each kind needs.
    for (const HunkPlan& p : plans)
        bw.write(p.kind, 4);
    const int length_bits = bits_for(max_len), self_bits = bits_for(max_self), parent_bits = bits_for(max_parent);
    // The map as a reader rebuilds it, 1 + 3 + 6 + 2 = 12 bytes per hunk. It is not stored; only
    // its CRC goes into the file.
    std::vector<uint8_t> raw;
    uint64_t offset = first;
    for (const HunkPlan& p : plans) {
        uint64_t where = offset, length = 0;
        uint16_t crc = 0;
        if (p.kind == 0 || p.kind == 4) {
            // A hunk stored as it is has the full hunk size, so its length is not sent.
            length = p.kind == 0 ? p.payload.size() : hb;
            if (p.kind == 0)
                bw.write(length, length_bits);
            bw.write(p.crc, 16);
            crc = p.crc;
            offset += p.payload.size();
        } else {
            where = p.ref;
            // The reference is a hunk number for a copy. Its width comes from the largest
            // reference of the same kind.
            bw.write(p.ref, p.kind == 5 ? self_bits : parent_bits);
        }
        append(raw, p.kind, 1);
        append(raw, length, 3);
        append(raw, where, 6);
        append(raw, crc, 2);
    }
    put(file, 40, file.size(), 8);
    // The map starts with 16 bytes: the packed length, the first hunk's position, the CRC, the
    // three field widths and one byte of zero.
    append(file, bw.bytes().size(), 4);
    append(file, first, 6);
    append(file, crc16(raw.data(), raw.size()), 2);
    append(file, uint64_t(length_bits) << 16 | uint64_t(self_bits) << 8 | uint64_t(parent_bits), 3);
    append(file, 0, 1);
    file.insert(file.end(), bw.bytes().begin(), bw.bytes().end());
    return file;
}

// Appends each track, from its pregap on, to frames and meta. Every data track is labelled
// MODE2_RAW, so the source's data sectors have to be Mode 2.
void frames_of_disc(PS1::ISOReader& disc, std::vector<uint8_t>* frames, std::vector<Meta>* meta)
{
    const int count = int(disc.TrackCount());
    for (int n = 1; n <= count; n++) {
        const uint32_t from = disc.TrackPregapLBA(n);
        const uint32_t to = n < count ? disc.TrackPregapLBA(n + 1) : disc.GetSectorCount();
        const bool audio = disc.TrackIsAudio(n);
        const uint32_t pregap = disc.TrackStartLBA(n) - from;
        for (uint32_t lba = from; lba < to; lba++) {
            uint8_t raw[2352];
            if (!disc.ReadRawSector(lba, raw))
                throw std::runtime_error("source sector unreadable");
            // A CHD holds audio samples high byte first, so the pairs are swapped here and the
            // reader swaps them back.
            if (audio)
                for (int i = 0; i < 2352; i += 2)
                    std::swap(raw[i], raw[i + 1]);
            frames->insert(frames->end(), raw, raw + 2352);
            frames->resize(frames->size() + 96, 0);
        }
        while (frames->size() / k_frame % 4)
            frames->resize(frames->size() + k_frame, 0);
        // FRAMES counts the pregap but not the padding. The V in the pregap type says that its
        // frames are stored.
        meta->push_back({k_tag_cht2, "TRACK:" + std::to_string(n) + " TYPE:" + (audio ? "AUDIO" : "MODE2_RAW") +
                                         " SUBTYPE:NONE FRAMES:" + std::to_string(to - from) +
                                         " PREGAP:" + std::to_string(pregap) + " PGTYPE:" +
                                         (audio ? "VAUDIO" : "VMODE2_RAW") + " PGSUB:NONE POSTGAP:0"});
    }
}

}  // namespace chd_test
