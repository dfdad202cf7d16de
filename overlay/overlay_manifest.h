// Range manifests: the ".ranges" text file beside each overlay library,
// written by the toolchain. One F record per native function (its guest
// address and the CRC-32 of the guest code it was made from) with the RAM
// ranges that code occupies; optionally the library's segment (S), a pair id
// tying the library to this manifest (P) and a provenance comment. A native
// function is trusted only while the guest bytes of its ranges still have
// that CRC and every delay slot it depends on lies inside them.
//
// Manifests are outside input (any process can write the cache): a line
// that breaks the grammar rejects the whole manifest, and the parser prints
// nothing (the caller reports the refusal).
#pragma once

#include <cstdint>

extern "C" {

// ---- the format's limits (shared with the toolchain that writes it) -----------------
#define OVERLAY_MAN_MAX_RANGES 16
#define OVERLAY_MAN_LINE_MAX 128           // characters before a CR, comments included
#define OVERLAY_MAN_SEG_DEFAULT 0x80000000u

// Provenance comment: "# kestravin overlay provenance " and one of two tags.
#define OVERLAY_PROV_NONE 0
#define OVERLAY_PROV_HOSTED 1              // "hosted-v1"
#define OVERLAY_PROV_ORPHAN 2              // "orphan-v1"
#define OVERLAY_PROV_INVALID (-1)          // any other tag, or a second provenance line

typedef struct OverlayManRecord {
    uint32_t addr;                         // function entry, with segment bits
    uint32_t crc;                          // CRC-32 of all ranges' bytes in list order
    int32_t valid;                         // 1 for every parsed record
    uint32_t start[OVERLAY_MAN_MAX_RANGES];  // KSEG0 form
    uint32_t len[OVERLAY_MAN_MAX_RANGES];
    int32_t nranges;
} OverlayManRecord;

// Parses the manifest at path: a malloc'd array of *count records (the caller
// frees it), or null when the file cannot be read, breaks the grammar, has no
// F record or a record that cannot be used. The outputs start as 0 (segment
// 0x80000000); count, segment and provenance are set on success, the pair id
// and its flag as soon as the P line is read. pair_id, has_pair and
// provenance may be null.
OverlayManRecord* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair, int* provenance,
                                 uint32_t* segment);

// 1 when the record can describe a native function at all: 1..16 word-aligned
// KSEG0 ranges inside 8 MiB that do not overlap, one of which holds the
// function's first word, and a word-aligned entry below 8 MiB in KUSEG, KSEG0
// or KSEG1.
int man_structurally_valid(const OverlayManRecord* rec);

// 1 when every branch and jump in live RAM over the ranges has its delay slot
// inside the ranges (so the CRC covers it) and no delay slot holds a control
// transfer; branch-likely and coprocessor branches, which native code cannot
// take, fail the whole test, as does a range outside RAM.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lens, int count);

}  // extern "C"
