// Disc image reader: mounts a single .bin/.img/.iso file or a cue sheet with
// its data files, lays them out on one LBA space with the gaps the sheet
// asks for, and serves 2048-byte and raw 2352-byte sectors from it. It owns
// the open data files for as long as the image is mounted. CHD images have
// their own branch (iso_chd.cpp).
#include "runtime/cdrom/cdrom.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

namespace PS1 {
namespace fs = std::filesystem;
using KestravinV4::CueTrackRef;

const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

// A file's declared sector size when two of its tracks disagree.
constexpr uint32_t k_declared_conflict = 0xFFFFFFFFu;

// Declared sector size of data file k: 0 when no track in it declares one.
uint32_t declared_size_for(const std::vector<CueTrackRef>& tracks, uint64_t k)
{
    uint32_t declared = 0;
    for (const CueTrackRef& t : tracks) {
        if (t.file_index != k || t.sector_size == 0)
            continue;
        if (declared == 0)
            declared = t.sector_size;
        else if (declared != t.sector_size)
            return k_declared_conflict;
    }
    return declared;
}

// Size of an open stream by seeking to its end; 0 when it cannot be told.
uint64_t stream_size(std::ifstream& f)
{
    f.clear();
    f.seekg(0, std::ios::end);
    const std::streamoff end = f.tellg();
    f.clear();
    return end > 0 ? uint64_t(end) : 0;
}

// Opens a data file for reading. Refuses anything but a regular file: on
// this host a directory opens as a stream, and a FIFO or device would block
// or never end.
bool open_data_file(const std::string& path, std::ifstream& f, uint64_t* size, std::string* why)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        *why = "data file not found: " + path;
        return false;
    }
    if (!fs::is_regular_file(st)) {
        *why = "data file is not a regular file: " + path;
        return false;
    }
    f.open(path, std::ios::binary);
    if (!f) {
        *why = "data file could not be opened: " + path;
        return false;
    }
    *size = stream_size(f);
    if (*size < 1) {
        *why = "data file is empty: " + path;
        return false;
    }
    return true;
}

std::string undecided_reason(uint32_t declared, const std::string& path)
{
    if (declared == 2336)
        return "data file is declared with 2336-byte sectors, which cannot be mounted: " + path;
    return "cue sheet declares conflicting sector sizes for one data file: " + path;
}

}  // namespace

// Raw or cooked: a sheet's declaration wins over the file's content.
static bool stored_file_is_raw(std::ifstream& f, uint64_t file_size, uint32_t declared, bool* raw)
{
    if (declared == k_declared_conflict || declared == 2336)
        return false;
    if (declared != 0) {
        *raw = declared == kRawSectorSize;
        return true;
    }
    f.clear();
    f.seekg(0);
    uint8_t head[sizeof kSync];
    f.read(reinterpret_cast<char*>(head), sizeof head);
    if (f.gcount() == std::streamsize(sizeof head))
        *raw = std::memcmp(head, kSync, sizeof kSync) == 0;
    else
        *raw = file_size % kRawSectorSize == 0;
    f.clear();
    return true;
}

ISOReader::ISOReader() = default;

ISOReader::~ISOReader() { Close(); }

bool ISOReader::Fail(std::string reason)
{
    Close();
    open_error = std::move(reason);
    return false;
}

void ISOReader::Close()
{
    chd.reset();
    read_error.clear();
    for (BinSegment& s : segments)
        s.stream.close();
    tracks.clear();
    segments.clear();
    spans.clear();
    total_sectors = 0;
    volume_id.clear();
    bin_path.clear();
    root_lba = 0;
    root_size = 0;
    is_open = false;
}

bool ISOReader::IsOpen() const { return is_open; }

std::string ISOReader::GetOpenError() const { return open_error; }

std::string ISOReader::GetReadError() const { return read_error; }

bool ISOReader::Open(const std::string& path)
{
    Close();
    open_error.clear();

    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return Fail("disc image not found: " + path);
    if (!fs::is_regular_file(st))
        return Fail("disc image is not a regular file: " + path);
    if (KestravinV4::path_has_extension_ci(path, ".chd"))
        return OpenChd(path);

    std::vector<std::string> files;
    std::vector<CueTrackRef> cue_tracks;
    if (KestravinV4::path_has_extension_ci(path, ".cue")) {
        KestravinV4::CueSheet sheet = KestravinV4::parse_cue_sheet(path);
        if (!sheet.opened)
            return Fail("cue sheet could not be read: " + path);
        if (sheet.files.empty())
            return Fail("cue sheet names no FILE: " + path);
        for (const KestravinV4::CueFileRef& f : sheet.files)
            if (!f.binary)
                return Fail("cue sheet names a data file that is not BINARY: " + f.name);
        for (const KestravinV4::CueFileRef& f : sheet.files)
            files.push_back(f.path.string());
        cue_tracks = std::move(sheet.tracks);
    } else {
        files.push_back(path);
    }

    for (size_t k = 0; k < files.size(); ++k) {
        BinSegment seg;
        seg.path = files[k];
        uint64_t size = 0;
        std::string why;
        if (!open_data_file(seg.path, seg.stream, &size, &why))
            return Fail(why);
        const uint32_t declared = declared_size_for(cue_tracks, k);
        if (!stored_file_is_raw(seg.stream, size, declared, &seg.raw))
            return Fail(undecided_reason(declared, seg.path));
        const uint64_t count = size / (seg.raw ? kRawSectorSize : kSectorSize);
        if (count > UINT32_MAX)
            return Fail("data file is too large for a disc: " + seg.path);
        seg.sector_count = uint32_t(count);
        segments.push_back(std::move(seg));
    }

    // A track must start on a sector its file stores; one past the end would
    // sit beyond the disc or inside the next file.
    for (const CueTrackRef& t : cue_tracks) {
        const BinSegment& seg = segments[size_t(t.file_index)];
        if (uint64_t(t.index1) >= seg.sector_count)
            return Fail("cue sheet line " + std::to_string(t.index1_line) + ": INDEX 01 of track " +
                        std::to_string(t.number) + " lies past the end of " + seg.path + " (" +
                        std::to_string(seg.sector_count) + " sectors): " + path);
    }
    if (!LayOut(cue_tracks))
        return Fail("cue sheet lays out more sectors than a disc can address: " + path);
    if (tracks.empty())
        tracks.push_back(CDTrack{1, false, 0, 0});
    return Mounted(segments.front().path);
}

bool ISOReader::Mounted(const std::string& first_file)
{
    bin_path = first_file;
    is_open = true;
    // A disc without ISO 9660 (an audio CD, a bare data dump) is no error.
    if (!ParseVolumeDescriptor()) {
        volume_id.clear();
        root_lba = 0;
        root_size = 0;
    }
    return true;
}

// Lays the segments out one after another. Stored INDEX 00 pregaps stay in
// their file; PREGAP and POSTGAP lengths become gap spans that read as zeros.
// Positions are kept in 64 bits so that a sheet with absurd lengths is
// refused instead of wrapping the 32-bit LBA space.
bool ISOReader::LayOut(const std::vector<CueTrackRef>& cue_tracks)
{
    uint64_t L = 0;
    bool fits = true;
    auto add = [&](uint64_t count, int32_t segment, uint64_t file_sector, uint8_t gap_mode = 0) {
        if (L + count > UINT32_MAX) {
            fits = false;
            return;
        }
        spans.push_back(BinSpan{uint32_t(L), uint32_t(count), segment, uint32_t(file_sector), gap_mode});
        L += count;
    };
    auto first_index = [](const CueTrackRef& t) -> int64_t {
        return t.has_index0 ? t.index0 : t.index1;
    };

    for (size_t k = 0; k < segments.size() && fits; ++k) {
        const int64_t S = segments[k].sector_count;
        int64_t c = 0;
        segments[k].start_lba = uint32_t(L);
        for (size_t ti = 0; ti < cue_tracks.size() && fits; ++ti) {
            const CueTrackRef& t = cue_tracks[ti];
            if (t.file_index != k)
                continue;
            const int64_t s = std::max(first_index(t), c);
            const int64_t e = std::min(s, S);
            if (e > c)
                add(uint64_t(e - c), int32_t(k), uint64_t(c));
            const uint64_t pregap_lba = L;
            if (t.pregap > 0)
                add(uint64_t(t.pregap), -1, 0, t.mode);
            const uint64_t start = L + (t.index1 >= e ? uint64_t(t.index1 - e) : 0);
            if (start > UINT32_MAX)
                fits = false;
            tracks.push_back(CDTrack{t.number, t.audio, uint32_t(start), uint32_t(pregap_lba)});
            if (t.postgap <= 0) {
                c = e;
                continue;
            }
            // The track's data must be mapped before its postgap: up to the
            // next track of this file, or to the end of the file.
            int64_t n = S;
            for (size_t nj = ti + 1; nj < cue_tracks.size(); ++nj) {
                if (cue_tracks[nj].file_index == k) {
                    n = std::min(std::max(first_index(cue_tracks[nj]), e), S);
                    break;
                }
            }
            if (s < n)
                add(uint64_t(n - e), int32_t(k), uint64_t(e));
            add(uint64_t(t.postgap), -1, 0, t.mode);
            c = n;
        }
        if (S > c)
            add(uint64_t(S - c), int32_t(k), uint64_t(c));
    }
    total_sectors = uint32_t(fits ? L : 0);
    return fits;
}

bool ISOReader::FirstFileIsRaw(const std::string& path, bool* raw)
{
    if (!raw)
        return false;
    std::string file = path;
    uint32_t declared = 0;
    if (KestravinV4::path_has_extension_ci(path, ".cue")) {
        const KestravinV4::CueSheet sheet = KestravinV4::parse_cue_sheet(path);
        if (!sheet.opened || sheet.files.empty())
            return false;
        file = sheet.files.front().path.string();
        declared = declared_size_for(sheet.tracks, 0);
    }
    std::ifstream f;
    uint64_t size = 0;
    std::string why;
    if (!open_data_file(file, f, &size, &why))
        return false;
    return stored_file_is_raw(f, size, declared, raw);
}

uint32_t ISOReader::GetSectorCount() const
{
    if (!is_open)
        return 0;
    return chd ? chd->total_frames : total_sectors;
}

const BinSpan* ISOReader::SpanForLBA(uint32_t lba) const
{
    for (const BinSpan& s : spans)
        if (lba >= s.start_lba && lba - s.start_lba < s.count)
            return &s;
    return nullptr;
}

uint32_t RawUserDataOffset(const uint8_t* raw)
{
    return raw[kRawModeByte] == 1 ? 16 : 24;
}

void WriteRawHeader(uint32_t lba, uint8_t mode, uint8_t* out)
{
    std::memcpy(out, kSync, sizeof kSync);
    const uint32_t f = lba + 150;
    const uint32_t msf[3] = {f / 4500, f / 75 % 60, f % 75};
    for (int i = 0; i < 3; i++)
        out[12 + i] = uint8_t(msf[i] / 10 * 16 + msf[i] % 10);
    out[kRawModeByte] = mode;
}

// Reads the sector at lba: user data (2048 bytes, cut from a raw sector
// where its mode byte says) or the whole raw sector. Gaps read as zeros;
// a data track's gap read raw carries the sync pattern and a header with
// its address and the track's mode, as such sectors are mastered.
bool ISOReader::ReadSpanSector(uint32_t lba, uint8_t* out, bool raw_sector)
{
    if (!out || !is_open)
        return false;
    if (chd)
        return ReadChdSector(lba, out, raw_sector);
    const BinSpan* span = SpanForLBA(lba);
    if (!span)
        return false;
    const uint32_t size = raw_sector ? kRawSectorSize : kSectorSize;
    if (span->segment < 0) {
        std::memset(out, 0, size);
        if (raw_sector && span->gap_mode != 0)
            WriteRawHeader(lba, span->gap_mode, out);
        return true;
    }
    BinSegment& seg = segments[size_t(span->segment)];
    if (raw_sector && !seg.raw)
        return false;
    const uint64_t f = uint64_t(span->file_sector) + (lba - span->start_lba);
    // User data of a raw file needs the header's mode byte first, so the
    // whole sector is read and the data cut from it.
    uint8_t whole[kRawSectorSize];
    uint8_t* dst = seg.raw && !raw_sector ? whole : out;
    const uint32_t want = seg.raw ? kRawSectorSize : kSectorSize;
    seg.stream.clear();
    seg.stream.seekg(std::streamoff(f * want));
    if (!seg.stream) {
        seg.stream.clear();
        return false;
    }
    seg.stream.read(reinterpret_cast<char*>(dst), want);
    const bool ok = seg.stream.gcount() == std::streamsize(want);
    seg.stream.clear();
    if (ok && dst == whole)
        std::memcpy(out, whole + RawUserDataOffset(whole), kSectorSize);
    return ok;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* out) { return ReadSpanSector(lba, out, false); }

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out) { return ReadSpanSector(lba, out, true); }

size_t ISOReader::TrackCount() const { return tracks.size(); }

uint32_t ISOReader::TrackStartLBA(int n) const
{
    for (const CDTrack& t : tracks)
        if (t.number == n)
            return t.start_lba;
    return 0;
}

uint32_t ISOReader::TrackPregapLBA(int n) const
{
    for (const CDTrack& t : tracks)
        if (t.number == n)
            return t.pregap_lba;
    return 0;
}

bool ISOReader::TrackIsAudio(int n) const
{
    for (const CDTrack& t : tracks)
        if (t.number == n)
            return t.audio;
    return false;
}

std::string ISOReader::GetVolumeID() const { return volume_id; }

std::string ISOReader::GetBinPath() const { return bin_path; }

uint64_t ISOReader::GetRootDirectory() const { return uint64_t(root_lba) | uint64_t(root_size) << 32; }

}  // namespace PS1
