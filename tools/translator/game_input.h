// What kestravin-game reads from a user's files: a PS-X EXE (its header
// and the image the console copies to its load address), the seed list and
// the instruction-word patches of the title's game.toml. Every failure is a
// message naming the file (and the line, for a seed list); nothing is
// translated from a file that failed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"

namespace KestravinV4::translator {

// A PS-X EXE as the translator's input: the whole image is one text chunk
// at the load address (an EXE has no sections, so code and data share it)
// and also the data in which jump tables are looked up; the entry point is
// the header's. Sizes that run past the file or main RAM are refused.
bool read_exe_file(const std::string& path, ElfImage& out, std::string& error);

// Function entries the discovery starts from besides the entry point. The
// format is documented in docs/translator-inputs.md: one address a line,
// optionally followed by a name; '#' starts a comment.
struct SeedList {
    std::vector<uint32_t> entries;           // in file order, duplicates dropped
    std::map<uint32_t, std::string> names;   // the first name given to an address
};

// `text` is the text the seeds must lie in: [start, end).
bool parse_seeds(const std::string& contents, const std::string& path, uint32_t start, uint32_t end, SeedList& out,
                 std::string& error);
bool read_seed_file(const std::string& path, uint32_t start, uint32_t end, SeedList& out, std::string& error);

// Pieces of the line formats: a hex number of 1 to 8 digits with or
// without 0x; a name of letters, digits, '_', '.' and '$', not starting with
// a digit; a whole text file.
bool parse_hex_address(const std::string& s, uint32_t& v);
bool valid_symbol_name(const std::string& s);
bool read_text_file(const std::string& path, const char* what, std::string& out, std::string& error);

// The seed list of an ELF: its function symbols with their names.
std::string seeds_from_elf(const ElfImage& elf);

struct WordPatch {
    std::string id;
    uint32_t address = 0, expected = 0, replacement = 0;
};

// Replaces each patched word of the image before anything is translated.
// A patch must name a word of the text (KUSEG, KSEG0 and KSEG1 aliases of
// it alike) that holds its expected word; `source` names the file the
// patches come from in the messages.
bool apply_patches(ElfImage& image, const std::vector<WordPatch>& patches, const std::string& source,
                   std::string& error);

}  // namespace KestravinV4::translator
