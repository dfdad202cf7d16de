// CHD files: read-only access to version 5 "compressed hunks of data" images
// of CDs. A CHD stores the disc as fixed-size hunks of CD frames (2352 bytes
// of sector data then 96 of subchannel, audio samples big-endian), each hunk
// compressed by one of up to four codecs named in the header, stored raw, or
// a copy of an earlier hunk; a Huffman-coded map with a CRC says which. The
// track layout is metadata text. Only the disc image reader calls this.
//
// Everything read from the file is distrusted: the header, the map and the
// metadata are checked when the file opens (a parent reference, a hunk size
// beyond a CD's needs, a map that fails its CRC or points past the end of
// the file refuse it), and every hunk is checked against its CRC as it is
// decompressed. A failure leaves a sentence in the detail text.
//
// A chd_file is used by one thread at a time; it keeps its file open and
// its decoders and buffers allocated until chd_close.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct chd_file chd_file;

// Results. The numbers follow the common CHD library's, which callers of
// chd_get_metadata compare against (CHDERR_METADATA_NOT_FOUND ends a list).
typedef enum chd_error {
    CHDERR_NONE = 0,
    CHDERR_OUT_OF_MEMORY = 2,
    CHDERR_INVALID_FILE = 3,
    CHDERR_INVALID_PARAMETER = 4,
    CHDERR_INVALID_DATA = 5,
    CHDERR_FILE_NOT_FOUND = 6,
    CHDERR_REQUIRES_PARENT = 7,
    CHDERR_READ_ERROR = 9,
    CHDERR_CODEC_ERROR = 11,
    CHDERR_HUNK_OUT_OF_RANGE = 13,
    CHDERR_DECOMPRESSION_ERROR = 14,
    CHDERR_UNSUPPORTED_FORMAT = 18,
    CHDERR_METADATA_NOT_FOUND = 19,
    CHDERR_UNSUPPORTED_VERSION = 21,
} chd_error;

// chd_open modes; only reading exists.
enum { CHD_OPEN_READ = 1 };

// Four-character codes, as stored (big-endian) in the file. Fixed by the format.
#define CHD_MAKE_TAG(a, b, c, d) \
    ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)))
enum : uint32_t {
    CHD_CODEC_NONE = 0,
    CHD_CODEC_CD_ZLIB = CHD_MAKE_TAG('c', 'd', 'z', 'l'),
    CHD_CODEC_CD_LZMA = CHD_MAKE_TAG('c', 'd', 'l', 'z'),
    CHD_CODEC_CD_ZSTD = CHD_MAKE_TAG('c', 'd', 'z', 's'),
    CHD_CODEC_CD_FLAC = CHD_MAKE_TAG('c', 'd', 'f', 'l'),
    // CD track layout: 'CHT2' carries pregap fields, 'CHTR' is the older form.
    CHD_CDROM_TRACK_METADATA2_TAG = CHD_MAKE_TAG('C', 'H', 'T', '2'),
    CHD_CDROM_TRACK_METADATA_TAG = CHD_MAKE_TAG('C', 'H', 'T', 'R'),
};

// CD frame geometry inside a CHD. Fixed by the format.
enum : uint32_t {
    CHD_CD_SECTOR_BYTES = 2352,
    CHD_CD_SUBCODE_BYTES = 96,
    CHD_CD_FRAME_BYTES = 2448,
};

// Largest hunk this reader accepts: CD images use a few frames per hunk
// (8 by default); the bound keeps a forged header from sizing huge buffers.
enum : uint32_t { CHD_MAX_HUNK_BYTES = 1u << 20 };

typedef struct chd_header {
    uint32_t length;          // header bytes: 124 in version 5
    uint32_t version;
    uint32_t compression[4];  // codec tags; compression[0] 0 means hunks are stored raw
    uint64_t logicalbytes;    // bytes of the uncompressed image
    uint64_t mapoffset;
    uint64_t metaoffset;
    uint32_t hunkbytes;
    uint32_t unitbytes;
    uint32_t hunkcount;
    uint8_t sha1[20];
    uint8_t rawsha1[20];
    uint8_t parentsha1[20];   // all zero for an image without a parent
} chd_header;

// ---- open and close ------------------------------------------------------------
// Opens the file for reading. A parent is not supported: an image that needs
// one is refused with CHDERR_REQUIRES_PARENT. On failure *chd is null.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd);
// The same, with the reason for a failure written into why (when not null).
chd_error chd_open_explained(const char* filename, chd_file** chd, char* why, size_t why_size);
void chd_close(chd_file* chd);

// ---- header and metadata -----------------------------------------------------------
const chd_header* chd_get_header(chd_file* chd);
// Copies the searchindex-th entry whose tag is searchtag (0 matches any) into
// output, at most outputlen bytes; resultlen gets the entry's whole length.
// The three result pointers may be null.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags);

// ---- hunks ---------------------------------------------------------------------
// Decompresses hunk hunknum (hunkbytes bytes) into buffer.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);

// ---- diagnostics ---------------------------------------------------------------
const char* chd_error_string(chd_error err);
// Why the last failed chd_read failed; empty when none has.
const char* chd_last_detail(const chd_file* chd);
// Hunks decompressed since the file was opened.
uint64_t chd_hunks_decoded(const chd_file* chd);

}  // extern "C"
