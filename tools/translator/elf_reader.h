// Reading guest executables: a 32-bit little-endian MIPS ELF (ET_EXEC) gives
// its entry point, its executable text and the addresses of its function
// symbols. Every read is bounded by the file size; a malformed file is an
// error message, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KestravinV4::translator {

// Executable bytes at one guest address: word-aligned, whole words.
struct TextChunk {
    uint32_t addr = 0;
    std::vector<uint32_t> words;
};

// Read-only data bytes at one guest address (where a compiler puts the jump
// tables of its switch statements).
struct DataChunk {
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

struct ElfImage {
    uint32_t entry = 0;
    std::vector<TextChunk> text;          // sorted by address, non-overlapping
    std::vector<DataChunk> rodata;        // allocated, neither writable nor executable
    std::vector<uint32_t> func_symbols;   // STT_FUNC values, sorted, unique
    std::map<std::string, uint32_t> symbols;  // every defined named symbol; the first of a name wins
};

// Text is taken from the executable sections when the file has section
// headers, else from its executable PT_LOAD segments; read-only data the same
// way. Read-only data that lies outside the file is left out, never an error. Returns false and sets
// `error` when the file is not a usable MIPS executable.
// A game's text must fit one guest memory window (`one_window`); a BIOS has
// text in the ROM and in the kernel's low RAM and passes false.
bool read_elf(const std::vector<uint8_t>& file, ElfImage& out, std::string& error, bool one_window = true);
bool read_elf_file(const std::string& path, ElfImage& out, std::string& error, bool one_window = true);

// The word at `addr` of the read-only data; false when the four bytes are
// not all inside one chunk.
bool rodata_word(const ElfImage& elf, uint32_t addr, uint32_t& word);

// Text must fit one guest memory window: nothing larger is translated.
constexpr uint32_t k_max_text_span = 8u << 20;

}  // namespace KestravinV4::translator
