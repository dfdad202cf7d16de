// The disc image reader's CHD branch: the track metadata becomes the track
// table and an LBA map of stored runs and inserted pregaps, and sectors are
// cut from one cached decompressed hunk. Inside a CHD each track's frames
// are padded to a multiple of four, and audio samples are big-endian; the
// reader turns them back into the little-endian order of a .bin.
#include "runtime/cdrom/cdrom.h"

#include "runtime/cdrom/chd_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace PS1 {
namespace {

struct ModeName {
    const char* type;
    CHDTrackMode mode;
};
constexpr ModeName k_mode_names[] = {
    {"MODE1", CHDTrackMode::MODE1},
    {"MODE1_RAW", CHDTrackMode::MODE1_RAW},
    {"MODE2", CHDTrackMode::MODE2},
    {"MODE2_FORM1", CHDTrackMode::MODE2_FORM1},
    {"MODE2_FORM2", CHDTrackMode::MODE2_FORM2},
    {"MODE2_FORM_MIX", CHDTrackMode::MODE2_FORM_MIX},
    {"MODE2_RAW", CHDTrackMode::MODE2_RAW},
    {"AUDIO", CHDTrackMode::AUDIO},
};

// The last track number a CD can have.
constexpr int32_t k_last_track = 99;

// One field of a metadata line: "KEY:" then a decimal number or a word of
// at most 63 characters.
struct Field {
    const char* key;
    int32_t* number;  // null for a word
    std::string* word;
};

// Reads the fields in order, each after optional white space, the way the
// usual "TRACK:%d TYPE:%63s ..." scan does, and returns how many were read.
// Numbers beyond 32 bits end the scan instead of wrapping.
int scan_fields(const char* text, const Field* fields, int count)
{
    const char* p = text;
    for (int i = 0; i < count; i++) {
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
        const size_t key_len = std::strlen(fields[i].key);
        if (std::strncmp(p, fields[i].key, key_len) != 0)
            return i;
        p += key_len;
        if (fields[i].number) {
            while (std::isspace(static_cast<unsigned char>(*p)))
                p++;
            const bool negative = *p == '-';
            if (*p == '-' || *p == '+')
                p++;
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return i;
            int64_t v = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                v = v * 10 + (*p++ - '0');
                if (v > INT32_MAX + int64_t(negative))
                    return i;
            }
            *fields[i].number = int32_t(negative ? -v : v);
        } else {
            while (std::isspace(static_cast<unsigned char>(*p)))
                p++;
            const char* start = p;
            while (*p && !std::isspace(static_cast<unsigned char>(*p)) && p - start < 63)
                p++;
            if (p == start)
                return i;
            fields[i].word->assign(start, size_t(p - start));
        }
    }
    return count;
}

const CHDSpan* chd_span_for(const CHDState& s, uint32_t lba)
{
    for (const CHDSpan& span : s.spans)
        if (lba >= span.start_lba && lba - span.start_lba < span.count)
            return &span;
    return nullptr;
}

// What a stored frame of a track's mode holds of each sector.
struct FrameLayout {
    uint32_t user;    // where the 2048 bytes of user data start
    uint32_t stored;  // bytes of the sector the frame holds from its start
};

FrameLayout layout_of(CHDTrackMode mode)
{
    switch (mode) {
    case CHDTrackMode::MODE1:
    case CHDTrackMode::MODE2_FORM1: return {0, kSectorSize};
    case CHDTrackMode::MODE2_FORM2: return {0, 2324};
    case CHDTrackMode::MODE2:
    case CHDTrackMode::MODE2_FORM_MIX: return {8, 2336};
    case CHDTrackMode::MODE1_RAW: return {16, kRawSectorSize};
    default: return {24, kRawSectorSize};
    }
}

// The 2352 bytes of the frame at lba (audio in .bin order), its span's mode
// and whether the frame is stored (an inserted pregap reads as zeros).
// False outside the disc (with *why left empty) and when its hunk cannot be
// decoded (with the reason in *why).
bool read_chd_raw(CHDState& s, uint32_t lba, uint8_t* out, CHDTrackMode* mode, bool* stored, std::string* why)
{
    const CHDSpan* span = chd_span_for(s, lba);
    if (!span)
        return false;
    *mode = span->mode;
    *stored = span->stored;
    if (!span->stored) {
        std::memset(out, 0, kRawSectorSize);
        return true;
    }
    const uint64_t frame = span->chd_frame + (lba - span->start_lba);
    const uint64_t hunk = frame / s.frames_per_hunk;
    const uint64_t offset = (frame % s.frames_per_hunk) * CHD_CD_FRAME_BYTES;
    if (hunk > uint64_t(INT32_MAX) || offset + kRawSectorSize > s.hunk_bytes) {
        *why = "frame " + std::to_string(frame) + " lies beyond the image";
        return false;
    }
    if (int32_t(hunk) != s.cached_hunk) {
        if (chd_read(s.file, uint32_t(hunk), s.hunk.data()) != CHDERR_NONE) {
            s.cached_hunk = -1;
            *why = chd_last_detail(s.file);
            return false;
        }
        s.cached_hunk = int32_t(hunk);
    }
    std::memcpy(out, s.hunk.data() + offset, kRawSectorSize);
    if (span->mode == CHDTrackMode::AUDIO)
        for (uint32_t i = 0; i < kRawSectorSize; i += 2)
            std::swap(out[i], out[i + 1]);
    return true;
}

}  // namespace

CHDState::~CHDState()
{
    if (file)
        chd_close(file);
}

uint64_t ISOReader::ChdHunksDecoded() const { return chd ? chd_hunks_decoded(chd->file) : 0; }

bool ISOReader::OpenChd(const std::string& path)
{
    auto refuse = [&](const std::string& why) { return Fail("CHD disc image refused (" + why + "): " + path); };
    auto s = std::make_unique<CHDState>();
    char why[256];
    if (chd_open_explained(path.c_str(), &s->file, why, sizeof why) != CHDERR_NONE)
        return refuse(why);
    const chd_header* header = chd_get_header(s->file);
    if (!header)
        return refuse("it has no header");
    if (header->hunkbytes == 0 || header->hunkbytes % CHD_CD_FRAME_BYTES != 0)
        return refuse("its hunks of " + std::to_string(header->hunkbytes) + " bytes do not hold whole CD frames");
    s->hunk_bytes = header->hunkbytes;
    s->frames_per_hunk = header->hunkbytes / CHD_CD_FRAME_BYTES;
    s->hunk.assign(s->hunk_bytes, 0);

    // Positions in 64 bits, so that frame counts adding up past the 32-bit
    // LBA space are refused instead of wrapping.
    uint64_t L = 0, F = 0;
    for (uint32_t i = 0;; i++) {
        char meta[256] = {};
        int32_t number = 0, frames = 0, pregap = 0, postgap = 0;
        std::string type, subtype, pgtype, pgsub;
        const std::string entry = "track metadata entry " + std::to_string(i + 1);
        bool with_pregap = true;
        chd_error err = chd_get_metadata(s->file, CHD_CDROM_TRACK_METADATA2_TAG, i, meta, sizeof meta - 1, nullptr,
                                         nullptr, nullptr);
        if (err == CHDERR_NONE) {
            const Field fields[] = {{"TRACK:", &number, nullptr},  {"TYPE:", nullptr, &type},
                                    {"SUBTYPE:", nullptr, &subtype}, {"FRAMES:", &frames, nullptr},
                                    {"PREGAP:", &pregap, nullptr}, {"PGTYPE:", nullptr, &pgtype},
                                    {"PGSUB:", nullptr, &pgsub},     {"POSTGAP:", &postgap, nullptr}};
            if (scan_fields(meta, fields, 8) < 8)
                return refuse(entry + " cannot be read");
        } else {
            with_pregap = false;
            err = chd_get_metadata(s->file, CHD_CDROM_TRACK_METADATA_TAG, i, meta, sizeof meta - 1, nullptr, nullptr,
                                   nullptr);
            if (err == CHDERR_METADATA_NOT_FOUND)
                break;
            if (err != CHDERR_NONE)
                return refuse(entry + " cannot be read (" + chd_error_string(err) + ")");
            const Field fields[] = {{"TRACK:", &number, nullptr},
                                    {"TYPE:", nullptr, &type},
                                    {"SUBTYPE:", nullptr, &subtype},
                                    {"FRAMES:", &frames, nullptr}};
            if (scan_fields(meta, fields, 4) < 4)
                return refuse(entry + " cannot be read");
        }
        if (number != int32_t(i + 1))
            return refuse(entry + " is numbered " + std::to_string(number));
        if (frames < 1)
            return refuse(entry + " has no frames");
        const ModeName* m = std::find_if(std::begin(k_mode_names), std::end(k_mode_names),
                                         [&](const ModeName& n) { return type == n.type; });
        if (m == std::end(k_mode_names))
            return refuse(entry + " has the unknown type " + type);

        const uint64_t pregap_lba = L;
        uint64_t stored_pregap = 0;
        if (with_pregap && pregap > 0) {
            // A pregap whose type starts with V is stored as the track's
            // first frames; any other is silence the image leaves out.
            if (pgtype[0] == 'V' || pgtype[0] == 'v') {
                stored_pregap = std::min(pregap, frames);
            } else {
                s->spans.push_back(CHDSpan{uint32_t(L), uint32_t(pregap), 0, m->mode, false});
                L += uint64_t(pregap);
            }
        }
        if (L + uint64_t(frames) > UINT32_MAX)
            return refuse("its track frame counts add up beyond what a disc can address");
        s->spans.push_back(CHDSpan{uint32_t(L), uint32_t(frames), F, m->mode, true});
        tracks.push_back(CDTrack{number, m->mode == CHDTrackMode::AUDIO, uint32_t(L + stored_pregap),
                                 uint32_t(pregap_lba)});
        L += uint64_t(frames);
        F = (F + uint64_t(frames) + 3) & ~uint64_t(3);
        if (number == k_last_track)
            break;
    }
    if (tracks.empty())
        return refuse("it has no CD track metadata");

    s->total_frames = uint32_t(L);
    chd = std::move(s);
    return Mounted(path);
}

// A cooked track reads as the image it was made from: its user data, and
// a raw sector only where the frame holds the sector from its subheader on
// (the sync and header are made from the address); one that holds the user
// data alone has no raw sector, as an .iso has none.
bool ISOReader::ReadChdSector(uint32_t lba, uint8_t* out, bool raw_sector)
{
    uint8_t frame[kRawSectorSize];
    CHDTrackMode mode = CHDTrackMode::MODE1;
    bool stored = false;
    std::string why;
    read_error.clear();
    if (!read_chd_raw(*chd, lba, frame, &mode, &stored, &why)) {
        if (!why.empty())
            read_error = "CHD sector " + std::to_string(lba) + " cannot be read (" + why + "): " + bin_path;
        return false;
    }
    const FrameLayout layout = layout_of(mode);
    if (!raw_sector) {
        std::memcpy(out, frame + layout.user, kSectorSize);
        return true;
    }
    if (!stored || layout.stored == kRawSectorSize) {
        std::memcpy(out, frame, kRawSectorSize);
        return true;
    }
    if (layout.stored != 2336)
        return false;
    WriteRawHeader(lba, 2, out);
    std::memcpy(out + 16, frame, 2336);
    return true;
}

}  // namespace PS1
