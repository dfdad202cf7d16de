// The guest program as the translator sees it: the text image, its function
// entries, each function's blocks, and the dispatch rows of the module.
//
// With symbols (an ELF), entries are the entry point, the function symbols
// and every call target found in the text. Without them (a PS-X EXE, whose
// text holds data too) entries are discovered: from the entry point and the
// seeds, every call target of code reached so far ("reachable"), and in
// "whole-image" discovery also every plausible function start the code or the
// data points at (see discover()). A function holds everything reachable from
// its entry through branches and jumps (not calls), up to another function's
// entry; code reached from several entries is part of each of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"

namespace KestravinV4::translator {

// The executable text as one window [start, end); words of a gap between
// executable sections read as 0 and do not count as text.
struct Text {
    uint32_t start = 0, end = 0;
    std::vector<uint32_t> words;
    std::vector<uint8_t> present;

    bool contains(uint32_t a) const
    {
        return (a & 3u) == 0 && a >= start && a < end && present[(a - start) / 4];
    }
    uint32_t word(uint32_t a) const { return words[(a - start) / 4]; }
};

Text make_text(const ElfImage& elf);

enum class BlockEnd : uint8_t {
    Jump,         // a branch or jump and its delay slot
    JumpNoSlot,   // a branch or jump whose delay slot is a branch or lies outside text
    Reserved,     // the last word is no instruction: Reserved Instruction exception
    Linear,       // runs into another block of the same function
    FallThrough,  // runs into another function's entry
    OffText,      // runs off the end of the text
};

struct Block {
    uint32_t start = 0;
    uint32_t count = 0;   // instructions, a delay slot included
    BlockEnd end = BlockEnd::Linear;
    uint32_t next = 0;    // Linear, FallThrough, OffText: the address run into
};

struct Function {
    uint32_t entry = 0;
    std::vector<Block> blocks;   // sorted by start; every head is a resume point
    uint32_t lo = 0, hi = 0;     // bytes translated: [lo, hi)
    // Proven jump tables: a `jr`'s address and its table's targets (sorted,
    // each once).
    std::map<uint32_t, std::vector<uint32_t>> tables;

    const Block* block_at(uint32_t addr) const;
};

// A row of the module's dispatch table.
struct DispatchRow {
    uint32_t address = 0;
    uint32_t resume = 0;     // 0 for an entry, == address for a resume point
    uint32_t function = 0;   // index into Program::functions
};

struct Program {
    Text text;
    std::vector<Function> functions;   // sorted by entry
    std::vector<uint32_t> stubs;       // call targets and an entry point outside the text, sorted
    std::vector<DispatchRow> rows;     // sorted by address, one per address
    uint32_t resume_rows = 0;
    std::vector<std::string> warnings; // oddities that were translated safely
    // Words of translated blocks outside the R3000A set, by address: they
    // raise the Reserved Instruction exception (an error in strict mode).
    std::vector<uint32_t> untranslatable;
    uint32_t code_words = 0;           // text words inside at least one translated block
    // Whole-image only: word-aligned addresses outside the text that the
    // code builds or the data holds, sorted (candidates for another program).
    std::vector<uint32_t> outside_refs;
};

enum class Discovery : uint8_t {
    Symbols,     // entries: entry point, function symbols, every call in the text
    Reachable,   // entry point, seeds and what calls reach from them
    WholeImage,  // reachable, and every plausible function start the image points at
};

struct AnalyseOptions {
    // A `jr` that provably indexes a jump table in the read-only data makes
    // every table target a block head of its function; the jump itself still
    // leaves through pc.
    bool jump_tables = false;
    Discovery discovery = Discovery::Symbols;
    std::vector<uint32_t> seeds;   // function entries besides the entry point (discovery only)
    bool entry_point = true;       // false: the image's entry is no root (code another program enters)
    // Whole-image only: more candidate function starts, judged like the
    // ones found in the image (addresses another program's code builds).
    std::vector<uint32_t> candidates;
};

Program analyse(const ElfImage& elf, const AnalyseOptions& options);
inline Program analyse(const ElfImage& elf, bool jump_tables = false)
{
    AnalyseOptions o;
    o.jump_tables = jump_tables;
    return analyse(elf, o);
}

}  // namespace KestravinV4::translator
