// What kestravin-game reads of an overlay capture file: one record of the
// JSON array the runtime's capture store writes - the bytes loaded at a
// KSEG0 address (base64) and the addresses dispatch entered (the seeds) -
// as the text and entries of one overlay translation. The file comes from
// a running game and is checked whole before anything is translated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"

namespace KestravinV4::translator {

struct OverlayRecord {
    ElfImage image;                 // one text chunk and its bytes as data
    std::vector<uint32_t> entries;  // seeds and dispatch entries, sorted, unique, inside the text
};

// The count of records in the file, or -1 with error.
int overlay_record_count(const std::string& path, std::string& error);
// Record number index (from 0).
bool read_overlay_record(const std::string& path, int index, OverlayRecord& out, std::string& error);

// A nonzero 64-bit id for one record's translation: FNV-1a over the
// generator's identity, the load address and the bytes.
uint64_t overlay_pair_id(const OverlayRecord& record, const char* generator);

}  // namespace KestravinV4::translator
