// Disc images: the reader that mounts a player's disc image (a .bin/.img/
// .iso file, a cue sheet with its files, or a CHD), the cue sheets that
// describe multi-file images, the ISO 9660 file system of the data track,
// the resolution of the file a player chose into the file to mount, disc
// identification, and the CRC-32 and SHA-256 functions that the whole
// system shares.
//
// A mounted image is one flat run of logical block addresses (LBA 0 is the
// first sector of the image) read as 2048-byte user data or 2352-byte raw
// sectors, described by a track table. Several data files and the gaps a cue
// sheet inserts between them are laid one after another on that run; gaps
// read as zeros. Nothing here prints: failures are reported by results, and
// callers word the messages for the player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// CRC-32 and SHA-256
// ---------------------------------------------------------------------------

extern "C" {

// The standard reflected CRC-32 (polynomial 0xEDB88320, as in zlib and PNG).
// crc32_update works on the raw register so that a CRC can run over several
// buffers: start with 0xFFFFFFFF and complement the final value.
// crc32_compute is the whole standard CRC of one buffer. Thread-safe.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);
uint32_t crc32_compute(const uint8_t* data, size_t len);

// Running SHA-256 state; plain data owned by the caller.
typedef struct PsxSha256Context {
    uint32_t h[8];
    uint64_t total_bytes;
    uint8_t buffer[64];
    uint64_t buffered;  // bytes held in buffer, 0 to 63 between calls
} PsxSha256Context;

void psx_sha256_init(PsxSha256Context* ctx);
void psx_sha256_update(PsxSha256Context* ctx, const void* data, size_t len);
// Writes the digest. The context is spent: initialise it again before reuse.
void psx_sha256_final(PsxSha256Context* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, size_t len, uint8_t out[32]);

}  // extern "C"

// Results of psx_sha256_file; callers compare against these numbers.
enum : int {
    PSX_SHA256_FILE_OK = 0,
    PSX_SHA256_FILE_CANNOT_OPEN = 1,  // missing, not a regular file, or unreadable
    PSX_SHA256_FILE_CANNOT_READ = 2,  // a read failed before the end of the file
};

// Digest of a whole file, read in 1 MiB chunks. `out` is written only on
// PSX_SHA256_FILE_OK.
int psx_sha256_file(const std::filesystem::path& file, uint8_t out[32]);

// ---------------------------------------------------------------------------
// Cue sheets
// ---------------------------------------------------------------------------

namespace KestravinV4 {

// One FILE line of a sheet.
struct CueFileRef {
    std::string name;            // as written in the sheet, quotes removed
    std::filesystem::path path;  // where it was found (resolve_cue_relative_file)
    bool binary = false;         // type token is BINARY (any case)
    bool exists = false;         // `path` was a regular file when the sheet was read
};

// One committed track (a TRACK line followed by its INDEX 01). Positions and
// lengths are in frames (sectors) of 1/75 s from the start of the track's file.
struct CueTrackRef {
    int32_t number = 0;
    bool audio = false;
    uint64_t file_index = 0;   // index into CueSheet::files
    int32_t index1 = 0;
    int32_t index0 = 0;        // 0 when the track has none
    bool has_index0 = false;
    int32_t pregap = 0;        // PREGAP: sectors the file does not store
    int32_t postgap = 0;       // POSTGAP: likewise, after the track
    uint32_t sector_size = 0;  // declared bytes per stored sector; 0 when not declared
    uint8_t mode = 0;          // data track: 1 (MODE1) or 2 (MODE2); 0 for audio or undeclared
    uint32_t index1_line = 0;  // line of the sheet (from 1) that gave INDEX 01
};

struct CueSheet {
    bool opened = false;  // the sheet was a regular file that could be read
    std::vector<CueFileRef> files;
    std::vector<CueTrackRef> tracks;

    // Opened, names at least one file, and every file is BINARY and present.
    bool usable() const;
    bool has_non_binary_file() const;
    // File of the first data track; 0 when the sheet has none.
    size_t data_file_index() const;
};

// Reads a sheet; never throws for malformed content. Lines it does not
// understand are ignored, and an unreadable sheet gives `opened` false.
CueSheet parse_cue_sheet(const std::filesystem::path& cue);

// Where a FILE name of a sheet in `cue_directory` is found. Backslashes count
// as separators; a name that does not exist as spelt is looked up again in
// its directory ignoring ASCII case, since sheets made on case-insensitive
// file systems often disagree with the stored names.
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& cue_directory,
                                                const std::string& name);

// True when `p`'s extension (with its dot; empty when none) equals `ext`
// ignoring ASCII case. Callers pass the dot: ".cue", ".chd", ".bin".
bool path_has_extension_ci(const std::filesystem::path& p, const char* ext);

}  // namespace KestravinV4

// ---------------------------------------------------------------------------
// Disc image reader and ISO 9660 file access
// ---------------------------------------------------------------------------

extern "C" typedef struct chd_file chd_file;  // an open CHD (chd_file.h)

namespace PS1 {

// Sector geometry of a CD-ROM; fixed by the medium.
constexpr uint32_t kSectorSize = 2048;     // user data of a Mode 1 / Mode 2 Form 1 sector
constexpr uint32_t kRawSectorSize = 2352;  // a whole sector as the drive sees it
// Sync pattern that opens every raw data sector.
extern const uint8_t kSync[12];
// Byte of a raw sector's header that gives its mode (1 or 2).
constexpr uint32_t kRawModeByte = 15;

// Where the user data of a raw sector starts: 16 for Mode 1 (after sync and
// header), 24 for Mode 2 (after the subheader as well). Sectors of any other
// mode byte are read as Mode 2, the form of the console's own discs.
uint32_t RawUserDataOffset(const uint8_t* raw);
// The 16 bytes that open a raw data sector at lba: the sync pattern and the
// header, its address (BCD minutes, seconds and frames, 150 frames on) and
// its mode.
void WriteRawHeader(uint32_t lba, uint8_t mode, uint8_t* out);

struct CDTrack {
    int32_t number = 0;      // 1-based, as in the cue sheet
    bool audio = false;      // CD-DA
    uint32_t start_lba = 0;  // INDEX 01
    uint32_t pregap_lba = 0; // INDEX 00 or the start of an inserted PREGAP; start_lba when none
};

// One open data file of a mounted image.
struct BinSegment {
    std::string path;
    std::ifstream stream;       // kept open while mounted
    uint32_t start_lba = 0;     // where the file's first sector was placed
    uint32_t sector_count = 0;  // whole sectors; a partial last sector is ignored
    bool raw = false;           // 2352-byte sectors, else 2048-byte user data
};

// A run of consecutive LBAs with one source.
struct BinSpan {
    uint32_t start_lba = 0;
    uint32_t count = 0;
    int32_t segment = -1;      // index into the segments; -1 for a gap that reads as zeros
    uint32_t file_sector = 0;  // sector of the segment's file at start_lba (0 for gaps)
    uint8_t gap_mode = 0;      // a gap of a data track: the mode its sectors' headers carry
};

// Track modes of CHD track metadata, named after its TYPE strings; the
// comment gives what a frame stores of each sector and where its user data
// starts there. A cooked track's frame holds the sector without the parts
// its mode leaves out (a MODE1 track made from an .iso holds the .iso's
// 2048 bytes). The values are this reader's own.
enum class CHDTrackMode : uint32_t {
    MODE1 = 0,           // 2048 bytes of user data, at 0
    MODE1_RAW = 1,       // the whole sector, at 16
    MODE2 = 2,           // 2336 bytes from the subheader on, at 8
    MODE2_FORM1 = 3,     // 2048 bytes of user data, at 0
    MODE2_FORM2 = 4,     // 2324 bytes of user data, at 0
    MODE2_FORM_MIX = 5,  // 2336 bytes from the subheader on, at 8
    MODE2_RAW = 6,       // the whole sector, at 24
    AUDIO = 7,           // no user data; reads deliver the samples as they are
};

// A run of LBAs of a CHD with one source.
struct CHDSpan {
    uint32_t start_lba = 0;
    uint32_t count = 0;
    uint64_t chd_frame = 0;  // CHD frame of the run's first sector; 0 for gaps
    CHDTrackMode mode = CHDTrackMode::MODE1;
    bool stored = false;     // false for an inserted pregap, which reads as zeros
};

// A mounted CHD: the open file, the one decompressed hunk kept for
// consecutive sectors, and the LBA map built from the track metadata.
struct CHDState {
    chd_file* file = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;  // hunk held in `hunk`, -1 when none
    uint32_t total_frames = 0; // sectors of the LBA space, inserted pregaps included
    std::vector<uint8_t> hunk;
    std::vector<CHDSpan> spans; // ascending
    ~CHDState();
};

struct ISOFileEntry {
    std::string name;  // identifier without its ";version" suffix
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

// Reads one disc image. Not thread-safe (reads move the files' stream
// positions): each user keeps its own reader and uses it from one thread.
class ISOReader {
public:
    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    // --- open and close -----------------------------------------------------
    // Mounts a .bin/.img/.iso file, a .cue sheet with its data files or a
    // .chd (any case). An earlier image is closed first; on failure the
    // reader is left closed and GetOpenError() says why. A disc without ISO
    // 9660 still mounts.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const;
    // Why the last Open failed, for the caller's message; empty after success.
    std::string GetOpenError() const;
    // Why the last read failed when the image itself is at fault (a CHD hunk
    // that cannot be decoded); empty after a good read or one outside the disc.
    std::string GetReadError() const;
    // Hunks of a mounted CHD decompressed so far; 0 for other images.
    uint64_t ChdHunksDecoded() const;
    // Decides, without mounting, whether the image's first data file stores
    // raw 2352-byte sectors. False when it cannot tell.
    static bool FirstFileIsRaw(const std::string& path, bool* raw);

    // --- sectors ------------------------------------------------------------
    // 2048 bytes of user data (from a raw sector, at RawUserDataOffset).
    // Gaps read as zeros; short reads fail.
    bool ReadSector(uint32_t lba, uint8_t* out);
    // The whole 2352-byte sector; fails on images that store cooked sectors
    // without their subheader (an .iso, a CHD's MODE1 track).
    bool ReadRawSector(uint32_t lba, uint8_t* out);
    uint32_t GetSectorCount() const;

    // --- tracks -------------------------------------------------------------
    // The lookups take a track number, not an index; 0 (false) when absent.
    size_t TrackCount() const;
    uint32_t TrackStartLBA(int n) const;
    uint32_t TrackPregapLBA(int n) const;
    bool TrackIsAudio(int n) const;
    const BinSpan* SpanForLBA(uint32_t lba) const;
    bool ReadSpanSector(uint32_t lba, uint8_t* out, bool raw_sector);

    // --- volume -------------------------------------------------------------
    std::string GetVolumeID() const;
    std::string GetBinPath() const;
    // Root directory extent in the low half, its byte length in the high half.
    uint64_t GetRootDirectory() const;

    // --- ISO 9660 files (a read-only subset: one directory level below the
    // root, names compared ignoring ASCII case and without versions) -------
    bool ParseVolumeDescriptor();
    uint32_t Read733(const uint8_t* p) const;
    bool ParseDirectoryRecord(const uint8_t* p, ISOFileEntry& entry) const;
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
    std::vector<ISOFileEntry> ListFiles(const std::string& dir);
    // "NAME", "DIR/NAME" or "DIR\NAME"; a leading separator means the root.
    bool FindFile(const std::string& path, ISOFileEntry& entry);
    // Reads min(max_bytes, file size) bytes; returns the count copied.
    uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes);
    uint32_t GetFileSize(const std::string& path);

private:
    bool Fail(std::string reason);
    bool OpenChd(const std::string& path);
    // The image is mounted: its path recorded, its volume descriptor read.
    bool Mounted(const std::string& first_file);
    bool ReadChdSector(uint32_t lba, uint8_t* out, bool raw_sector);
    // Every sector of lba .. lba + count - 1 is stored by a data file.
    bool IsStored(uint32_t lba, uint32_t count) const;
    bool LayOut(const std::vector<KestravinV4::CueTrackRef>& cue_tracks);

    bool is_open = false;
    std::string volume_id;
    std::string bin_path;
    uint32_t root_lba = 0;
    uint32_t root_size = 0;
    std::vector<CDTrack> tracks;
    std::vector<BinSegment> segments;
    std::vector<BinSpan> spans;  // ascending, without overlaps
    uint32_t total_sectors = 0;
    std::unique_ptr<CHDState> chd;  // null for file images
    std::string open_error;
    std::string read_error;
};

}  // namespace PS1

// ---------------------------------------------------------------------------
// Disc path resolution and disc identification
// ---------------------------------------------------------------------------

namespace KestravinV4 {

// What to mount for the file a player chose. Paths start equal to
// input_path and flags false; note is a message for the player, empty when
// there is nothing to say.
struct DiscPathResolution {
    std::filesystem::path input_path;  // the choice, made absolute
    std::filesystem::path mount_path;  // what ISOReader::Open is given
    std::filesystem::path data_path;   // the file holding the data track
    bool via_cue = false;              // mounted through a cue sheet
    bool cue_substituted = false;      // a sheet found beside the chosen file is mounted instead
    bool bare_fallback = false;        // the chosen sheet is unusable; a bare data file is mounted
    std::string note;
};

// A .bin/.img/.iso/.car that a cue sheet in its folder names is replaced by
// that sheet (so its audio tracks are there); an unusable sheet falls back
// to a data file beside it when one exists, else its note says what is
// wrong. Never fails and never throws: the result always names something
// to try, and file system errors count as "not found".
DiscPathResolution resolve_disc_path(const std::filesystem::path& chosen);

// The disc requirements of a netplay session.
struct NetplayDiscExpect {
    bool require_cue = false;           // mounted through its full cue sheet
    int32_t required_tracks = 0;        // 0 or less: no requirement
    bool has_required_leadout_lba = false;
    uint32_t required_leadout_lba = 0;
    std::string required_disc_fp;       // 64 lowercase hex digits; empty: no requirement
};

// What identification found out about a disc image. Everything starts
// zeroed or empty except netplay_ok, which starts true.
struct DiscIdentity {
    bool mounted = false;          // its data could be opened in the data phase
    bool iso9660_found = false;    // a primary volume descriptor was found there
    std::string volume_id;         // trailing spaces and tabs removed
    std::string boot_serial;       // "ABCD-12345", or empty
    std::string region;            // "NTSC-U", "PAL", "NTSC-J" or empty
    bool serial_expected = false;
    bool serial_match = false;
    bool crc_computed = false;
    uint32_t image_crc32 = 0;
    bool crc_expected = false;
    bool crc_match = false;
    bool via_cue = false;          // from the path resolution
    bool bare_fallback = false;
    bool cue_substituted = false;
    bool toc_opened = false;       // the image reader could mount it
    int32_t track_count = 0;       // at least 1 once toc_opened
    uint32_t leadout_lba = 0;      // the reader's sector count
    // SHA-256 of the table-of-contents text, 64 lowercase hex digits; empty
    // unless toc_opened. Compared as text with fingerprints written in
    // configurations, so its form cannot change.
    std::string toc_fingerprint;
    bool netplay_ok = true;
    std::string netplay_message;
    std::string message;           // the last problem met, worded for the player
};

// Inspects the image at path: mounts it for its table of contents, reads
// its data for the volume descriptor and the boot serial, optionally its
// CRC-32, and checks it against a netplay expectation when one is given.
// Never throws and never stops the program; problems are in the record.
DiscIdentity identify_disc(const std::filesystem::path& image, const std::string& expected_serial,
                           uint32_t expected_crc32, bool crc_expected, bool compute_crc,
                           const NetplayDiscExpect* expect);
// Rewrites netplay_ok and netplay_message of id, and nothing else.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect);
// The boot serial named after "cdrom:" (any case) in the bytes, or empty.
std::string scan_boot_serial(const uint8_t* data, size_t len);
// "NTSC-U", "PAL" or "NTSC-J" for a serial's prefix; empty when unknown.
std::string region_from_serial(const std::string& serial);

}  // namespace KestravinV4
