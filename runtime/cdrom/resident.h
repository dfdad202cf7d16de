// Resident packs: a chosen set of disc files held in memory, each with the
// sector where it lies, so that game code and plugins are served those files
// by sector address without the drive, together with blobs the caller
// derives from them once (decompressed or converted forms).
//
// Files are read through the mod runtime's view of the disc, so a mod that
// replaces or patches a file changes the pack; a file is `stock` when its
// sectors hash to what the caller expects of the unmodded disc. A built pack
// is cached on disk under a SHA-256 key of everything that decides its
// content (the mod plan's fingerprint, the caller's request, the expected
// hashes) and is reloaded, every hash checked, when the same inputs come
// again; with no mod plan committed nothing is cached. Each (title, format)
// has one registry record whose pack lives until it is prepared again.
//
// The cache folder is PSX_RESIDENT_CACHE/<title>, else the per-user cache
// ($XDG_CACHE_HOME, else $HOME/.cache) /<title>/seamless. A pack file:
//   0  "PSXRES01", version 1 (u32), file, derived and blob record counts
//      (u32 each), the pack key (32 bytes), the data area's length (u64);
//   64 file records (lba, size, data_len, stock, blob: u32 each), derived
//      records (file u32, kind i32, key 16 bytes, blob u32), blob records
//      (offset u64, length u32, 4 zero bytes, sha256 32 bytes);
//      the SHA-256 of everything before it; then the data area.
// All little-endian, no padding: 96 + 20F + 28D + 48B + N bytes.
//
// Everything runs on one thread at a time (the emulation thread), without
// locks. Failures are a null pointer or 0; reasons stay in the registry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {

typedef struct PSXResidentSink PSXResidentSink;

// Called once per file while a pack is built; adds derived blobs through
// psx_resident_emit and returns non-zero on success.
typedef int (*PSXResidentDeriveFn)(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t length,
                                   int stock, void* user);

typedef struct PSXResidentFileSpec {
    const char* name;        // path on the disc, as the mod runtime's lookup takes it; non-empty
    uint32_t expected_size;  // 0: any size
    const char* sha256;      // 64 lowercase hex digits of the unmodded file's sectors, or null
} PSXResidentFileSpec;

typedef struct PSXResidentSpec {
    uint32_t struct_size;  // the caller's sizeof; at least 72
    const char* title;     // names the cache folder: no ".", "/", ":" or backslash
    const char* format;    // starts the pack file's name: ASCII letters, digits, "-", "." and "_"
    const PSXResidentFileSpec* files;
    uint32_t file_count;      // at least 1
    uint32_t mode;            // 1: a file whose hash is given must match it
    uint32_t max_file_bytes;  // 0: 737280000
    PSXResidentDeriveFn derive;
    void* user;     // handed to derive
    uint32_t keep;  // older packs of the format pruning keeps; 0: 3
} PSXResidentSpec;

typedef struct PSXResidentGuestRange {
    uint32_t start;  // first byte
    uint32_t end;    // one past the last
} PSXResidentGuestRange;

}  // extern "C"

struct PSXResidentPack {
    struct FileRec {
        uint32_t lba;
        uint32_t size;
        uint32_t data_len;  // whole sectors held
        uint32_t stock;
        uint32_t blob;
    };
    struct DerivedRec {
        uint32_t file;
        int32_t kind;
        uint8_t key[16];
        uint32_t blob;
    };
    struct Blob {
        uint64_t offset;  // into data, a multiple of 16
        uint32_t length;
        uint8_t sha256[32];
    };
    std::vector<uint8_t> data;
    std::vector<FileRec> files;  // in the order of the request's files
    std::vector<DerivedRec> derived;
    std::vector<Blob> blobs;       // distinct contents
    std::vector<uint32_t> lba_index;  // indices into files by ascending lba
    uint32_t modified = 0;            // files that are not stock
};

struct PSXResidentSink {
    PSXResidentPack* pack;
    std::map<std::array<uint8_t, 32>, uint32_t> by_hash;  // SHA-256 -> blob
    uint32_t file_count;
    std::string error;
};

extern "C" {

// ---- preparation ------------------------------------------------------------------
// Builds or reloads the pack of spec. It belongs to the registry and stays
// valid until the same title and format are prepared again.
PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec);
// 1 when a derived blob of file was added; key may be null (16 zero bytes).
int psx_resident_emit(PSXResidentSink* sink, uint32_t file, int32_t kind, const uint8_t* key, const uint8_t* bytes,
                      uint32_t length);

// ---- queries (a null pack or an index out of range gives 0 or null) ---------------
uint32_t psx_resident_file_count(const PSXResidentPack* pack);
const uint8_t* psx_resident_file(const PSXResidentPack* pack, uint32_t index, uint32_t* size, uint32_t* data_len);
uint32_t psx_resident_file_lba(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_file_stock(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_modified_files(const PSXResidentPack* pack);
// The bytes at a sector inside the file that holds it, when `bytes` of them
// are there.
const uint8_t* psx_resident_find_lba(const PSXResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file);
uint32_t psx_resident_derived_count(const PSXResidentPack* pack);
const uint8_t* psx_resident_derived(const PSXResidentPack* pack, uint32_t index, uint32_t* file, int32_t* kind,
                                    uint8_t key[16], uint32_t* length);
// 1 when the guest bytes of the ranges, in order, hash to sha256 (64
// lowercase hex digits).
int psx_resident_guest_ranges_match(const PSXResidentGuestRange* ranges, uint32_t count, const char* sha256);

// ---- the event ring and the reports -----------------------------------------------
#define PSX_RESIDENT_EVENTS 8192u
// Records what was served; returns served reduced to 0 or 1.
int psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served);
// The registry and the events of frames lo..hi (at most max, the newest) as
// JSON. 1 when the text and its NUL fit in capacity; else 0, buffer untouched.
int psx_resident_status_json(char* buffer, uint32_t capacity);
int psx_resident_events_json(char* buffer, uint32_t capacity, uint64_t lo, uint64_t hi, uint32_t max);

}  // extern "C"
