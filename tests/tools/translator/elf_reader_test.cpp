// Reading guest executables: where the text comes from, which files are
// refused, and that no corruption of a real one can crash the reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"

using namespace KestravinV4::translator;

namespace {

// Stores the low 16 bits of v, low byte first, and drops the rest, which lets put32 pass its whole
// value. The index is not checked: off + 1 must lie inside the buffer.
void put16(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b[off] = (uint8_t)v;
    b[off + 1] = (uint8_t)(v >> 8);
}

// Low half first, so 0x464C457F becomes the bytes 7F 45 4C 46, the ELF magic.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    put16(b, off, v);
    put16(b, off + 2, v >> 16);
}

// A small executable: text words at 0x80010000 (file offset 0x100), a data
// word right after them, two PT_LOADs (data first, not executable) and, when
// asked, section headers for .text, .data and a symbol table.
struct Elf {
    // addiu sp, sp, -8; jr ra; nop in the delay slot.
    std::vector<uint32_t> text{0x27BDFFF8u, 0x03E00008u, 0x00000000u};
    // Follows the text directly in the file and in memory, so a reader that ran past the text's
    // end would show this value as an extra word.
    uint32_t data_word = 0xDEADBEEFu;
    bool sections = true;
    // Address and st_info: 0x12 is a global function, 0x11 a global data object.
    std::vector<std::pair<uint32_t, uint8_t>> symbols{{0x80010000u, 0x12}, {0x80010004u, 0x11}};

    static constexpr uint32_t k_text = 0x80010000u, k_text_off = 0x100;

    // Lays the file out back to back and patches fields into a zeroed buffer. With the default
    // three words and two symbols, data is at 0x10C, the symbol table at 0x110, the section
    // headers at 0x140, and the file ends at 0x1E0.
    std::vector<uint8_t> build() const
    {
        uint32_t text_size = 4 * (uint32_t)text.size();
        uint32_t data_off = k_text_off + text_size;
        uint32_t sym_off = data_off + 4;
        // One entry more than there are symbols, because ELF reserves symbol 0 as a null entry.
        uint32_t sh_off = sym_off + 16 * (uint32_t)(symbols.size() + 1);
        // Fields not written below stay zero, and so does section header 0, the null section ELF
        // requires.
        std::vector<uint8_t> b(sh_off + (sections ? 4 * 40 : 0), 0);
        put32(b, 0, 0x464C457Fu);
        b[4] = 1;   // ELFCLASS32
        b[5] = 1;   // little-endian
        b[6] = 1;
        put16(b, 16, 2);   // ET_EXEC
        put16(b, 18, 8);   // EM_MIPS
        put32(b, 20, 1);
        put32(b, 24, k_text);
        // The program headers follow the 52-byte ELF header. Two of 32 bytes end at 116, well
        // before the text at 0x100.
        put32(b, 28, 52);
        put32(b, 32, sections ? sh_off : 0);
        put16(b, 40, 52);
        put16(b, 42, 32);
        put16(b, 44, 2);
        put16(b, 46, 40);
        put16(b, 48, sections ? 4 : 0);
        // PT_LOAD data (R W), then PT_LOAD text (R X).
        size_t ph = 52;
        put32(b, ph + 0, 1);
        put32(b, ph + 4, data_off);
        put32(b, ph + 8, k_text + text_size);
        put32(b, ph + 16, 4);
        put32(b, ph + 20, 4);
        // Flags 6 are read and write, the 5 below read and execute. With data first, a reader that
        // simply took the first segment would return the wrong words.
        put32(b, ph + 24, 6);
        ph += 32;
        put32(b, ph + 0, 1);
        put32(b, ph + 4, k_text_off);
        put32(b, ph + 8, k_text);
        put32(b, ph + 16, text_size);
        put32(b, ph + 20, text_size);
        put32(b, ph + 24, 5);
        for (size_t k = 0; k < text.size(); k++)
            put32(b, k_text_off + 4 * k, text[k]);
        put32(b, data_off, data_word);
        for (size_t k = 0; k < symbols.size(); k++) {
            size_t e = sym_off + 16 * (k + 1);
            put32(b, e + 4, symbols[k].first);
            b[e + 12] = symbols[k].second;   // binding << 4 | type
            put16(b, e + 14, 1);
        }
        if (sections) {
            // Fills section header n. The name field stays zero, so a reader has to know the
            // sections by type and flags: 6 is allocated and executable (.text), 3 is writable and
            // allocated (.data), and type 2 is a symbol table.
            auto shdr = [&](int n, uint32_t type, uint32_t flags, uint32_t addr, uint32_t off, uint32_t size,
                            uint32_t entsize) {
                size_t h = sh_off + 40 * (size_t)n;
                put32(b, h + 4, type);
                put32(b, h + 8, flags);
                put32(b, h + 12, addr);
                put32(b, h + 16, off);
                put32(b, h + 20, size);
                put32(b, h + 36, entsize);
            };
            shdr(1, 1, 6, k_text, k_text_off, text_size, 0);
            shdr(2, 1, 3, k_text + text_size, data_off, 4, 0);
            shdr(3, 2, 0, 0, sym_off, 16 * (uint32_t)(symbols.size() + 1), 16);
        }
        return b;
    }
};

}  // namespace

TEST(ElfReader, TextIsTheExecutableSectionAndFunctionSymbolsAreListed)
{
    ElfImage img;
    std::string err;
    ASSERT_TRUE(read_elf(Elf{}.build(), img, err)) << err;
    EXPECT_EQ(img.entry, 0x80010000u);
    ASSERT_EQ(img.text.size(), 1u);
    EXPECT_EQ(img.text[0].addr, 0x80010000u);
    EXPECT_EQ(img.text[0].words, Elf{}.text);   // the data word after it is not text
    // STT_FUNC (type 2) only; the STT_OBJECT at 0x80010004 is not listed.
    EXPECT_EQ(img.func_symbols, std::vector<uint32_t>{0x80010000u});
}

TEST(ElfReader, WithoutSectionHeadersTextIsTheExecutableSegment)
{
    Elf e;
    e.sections = false;
    ElfImage img;
    std::string err;
    ASSERT_TRUE(read_elf(e.build(), img, err)) << err;
    ASSERT_EQ(img.text.size(), 1u);
    EXPECT_EQ(img.text[0].words, e.text);
    // The symbol bytes are still in the file, but without section headers nothing points to them.
    EXPECT_TRUE(img.func_symbols.empty());
}

TEST(ElfReader, RefusesWhatIsNoUsableMipsExecutable)
{
    // Some mutations need a second change to reach their check. Cutting the file at 0x108 leaves 8
    // of the 12 text bytes but also loses the section headers, so their offset is zeroed to make
    // the reader use the segments. The last case does the same and then sets the second segment's
    // flags to read-only. For misaligned text, size - 120 is section header 1, as four headers of
    // 40 bytes end the file, and + 12 is its address field.
    struct { const char* what; void (*mutate)(std::vector<uint8_t>&); const char* error; } cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "not an ELF file"},
        {"short header", [](std::vector<uint8_t>& b) { b.resize(40); }, "not an ELF file"},
        {"bad magic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, "not an ELF file"},
        {"ELF64", [](std::vector<uint8_t>& b) { b[4] = 2; }, "not a 32-bit little-endian ELF"},
        {"big-endian", [](std::vector<uint8_t>& b) { b[5] = 2; }, "not a 32-bit little-endian ELF"},
        {"x86", [](std::vector<uint8_t>& b) { put16(b, 18, 3); }, "not a MIPS ELF"},
        {"shared object", [](std::vector<uint8_t>& b) { put16(b, 16, 3); }, "not an executable ELF (ET_EXEC)"},
        {"program headers past the end", [](std::vector<uint8_t>& b) { put32(b, 28, 0xFFFFFFF0u); },
         "program headers lie outside the file"},
        {"section headers past the end", [](std::vector<uint8_t>& b) { put16(b, 48, 0xFFFF); },
         "section headers lie outside the file"},
        {"text past the end", [](std::vector<uint8_t>& b) { b.resize(Elf::k_text_off + 8); put32(b, 32, 0); },
         "text lies outside the file"},
        {"misaligned text", [](std::vector<uint8_t>& b) { put32(b, b.size() - 120 + 12, 0x80010002u); },
         "text is not word-aligned"},
        {"no executable flag anywhere", [](std::vector<uint8_t>& b) { put32(b, 32, 0); put32(b, 52 + 32 + 24, 4); },
         "no executable text"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one mutation cannot cause the error expected of the next.
        std::vector<uint8_t> b = Elf{}.build();
        c.mutate(b);
        ElfImage img;
        std::string err;
        EXPECT_FALSE(read_elf(b, img, err)) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
    }
}

TEST(ElfReader, MissingFileIsAnErrorNamingIt)
{
    ElfImage img;
    std::string err;
    EXPECT_FALSE(read_elf_file("/nonexistent/prog.elf", img, err));
    // Looks for the path and leaves the rest of the wording open.
    EXPECT_NE(err.find("/nonexistent/prog.elf"), std::string::npos);
}

// Truncations and corrupted header bytes of a real cross-compiled program:
// the reader answers every one with an image or an error, never a crash.
TEST(ElfReader, SurvivesTruncatedAndCorruptedFiles)
{
    std::vector<uint8_t> good;
    {
        FILE* f = std::fopen(KV_TRANSLATOR_FIXTURES "/c_program.elf", "rb");
        ASSERT_NE(f, nullptr);
        int ch;
        while ((ch = std::fgetc(f)) != EOF)
            good.push_back((uint8_t)ch);
        std::fclose(f);
    }
    ElfImage img;
    std::string err;
    // The undamaged file must be accepted first, or the loops below could pass on a reader that
    // refuses everything.
    ASSERT_TRUE(read_elf(good, img, err)) << err;

    // Cuts at each length below 4096, then in steps of 251 to keep the run short. The step is odd,
    // so later cuts also fall on changing alignments.
    for (size_t n = 0; n < good.size(); n += (n < 4096 ? 1 : 251)) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + (std::ptrdiff_t)n);
        if (read_elf(cut, img, err)) {
            EXPECT_FALSE(img.text.empty());
        }
    }

    // Header, program headers and section headers are where offsets live.
    uint32_t shoff = good[32] | good[33] << 8 | good[34] << 16 | (uint32_t)good[35] << 24;
    // A fixed seed repeats the same corruptions on each run, so a failure can be reproduced.
    uint32_t seed = 12345;
    for (int k = 0; k < 20000; k++) {
        std::vector<uint8_t> bad = good;
        for (int m = 0; m < 4; m++) {
            seed = seed * 1103515245u + 12345u;
            // This line and the next test the same bit of the same seed, so span and base belong
            // together: either the first 308 bytes (the ELF header and room for eight program
            // headers) or from the section headers to the end of the file. This needs shoff to lie
            // inside the good file, or the unsigned subtraction would wrap.
            size_t span = (seed >> 16) & 1 ? 52 + 32 * 8 : good.size() - shoff;
            size_t base = (seed >> 16) & 1 ? 0 : shoff;
            seed = seed * 1103515245u + 12345u;
            // Uses the upper bits of the seed, since the low bits of such a generator repeat after
            // short periods.
            size_t at = base + (seed >> 8) % span;
            seed = seed * 1103515245u + 12345u;
            bad[at] = (uint8_t)(seed >> 24);
        }
        if (read_elf(bad, img, err)) {
            // An ASSERT, because back() and front() below are undefined on an empty vector.
            ASSERT_FALSE(img.text.empty());
            // Computed in 64 bits: text ending at the very top of the address space has its end at
            // 0x100000000, which would wrap to 0 in 32 bits.
            uint64_t span = (uint64_t)img.text.back().addr + 4 * img.text.back().words.size() - img.text.front().addr;
            EXPECT_LE(span, k_max_text_span);
        }
    }
}
