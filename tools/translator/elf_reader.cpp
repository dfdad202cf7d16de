// ELF32 little-endian MIPS executables: headers, executable text, symbols.
#include "tools/translator/elf_reader.h"

#include <algorithm>
#include <fstream>

namespace KestravinV4::translator {

// ELF constants used here (the file format's, fixed).
static constexpr uint16_t k_et_exec = 2;
static constexpr uint16_t k_em_mips = 8;
static constexpr uint32_t k_pt_load = 1;
static constexpr uint32_t k_pf_x = 1;
static constexpr uint32_t k_pf_w = 2;
static constexpr uint32_t k_sht_progbits = 1;
static constexpr uint32_t k_sht_symtab = 2;
static constexpr uint32_t k_shf_write = 1;
static constexpr uint32_t k_shf_alloc = 2;
static constexpr uint32_t k_shf_execinstr = 4;
static constexpr uint8_t k_stt_func = 2;
// Checked before the file buffer is allocated, so it also bounds the memory a file can claim.
static constexpr uint64_t k_max_file_size = 256u << 20;

namespace {

// Bounded little-endian reads over the file.
class Bytes {
public:
    // Keeps a reference only: the vector must outlive this object.
    explicit Bytes(const std::vector<uint8_t>& d) : m_d(d) {}
    // Subtracting only after off is known to be within the file keeps the test free of wraparound.
    // With 100 bytes, offset 96 and length 4 pass, length 5 fails.
    bool has(uint64_t off, uint64_t len) const { return off <= m_d.size() && len <= m_d.size() - off; }
    // The readers do not check bounds themselves; the caller must have covered the range with
    // has().
    uint8_t u8(uint64_t off) const { return m_d[off]; }
    uint16_t u16(uint64_t off) const { return (uint16_t)(m_d[off] | m_d[off + 1] << 8); }
    uint32_t u32(uint64_t off) const
    {
        // The top byte is widened to unsigned first, because a byte of 0x80 or more shifted by 24
        // does not fit a signed int.
        return m_d[off] | m_d[off + 1] << 8 | m_d[off + 2] << 16 | (uint32_t)m_d[off + 3] << 24;
    }

private:
    const std::vector<uint8_t>& m_d;
};

// An address range and its place in the file, as a header states them; nothing is checked until
// the span is used.
struct Span {
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
};

}  // namespace

static bool fail(std::string& error, std::string msg)
{
    error = std::move(msg);
    return false;
}

// Reads `count` table entries of at least `min_size` bytes each.
static bool table_ok(const Bytes& b, uint32_t off, uint32_t count, uint32_t entsize, uint32_t min_size)
{
    // An empty table passes whatever its offset says, since nothing will be read from it.
    if (count == 0)
        return true;
    return entsize >= min_size && b.has(off, (uint64_t)count * entsize);
}

// Collects spans from the headers first, then copies read-only data, text and symbols out of the
// file. After a false return, out may be partly filled.
bool read_elf(const std::vector<uint8_t>& file, ElfImage& out, std::string& error, bool one_window)
{
    Bytes b(file);
    out = ElfImage{};
    // 52 bytes is the whole ELF32 header, so this one check covers the fixed-offset reads below.
    // The constant is 0x7F, 'E', 'L', 'F' read as a little-endian word.
    if (!b.has(0, 52) || b.u32(0) != 0x464C457Fu)
        return fail(error, "not an ELF file");
    if (b.u8(4) != 1 || b.u8(5) != 1)
        return fail(error, "not a 32-bit little-endian ELF");
    if (b.u16(18) != k_em_mips)
        return fail(error, "not a MIPS ELF");
    if (b.u16(16) != k_et_exec)
        return fail(error, "not an executable ELF (ET_EXEC)");
    out.entry = b.u32(24);
    uint32_t phoff = b.u32(28), shoff = b.u32(32);
    uint32_t phentsize = b.u16(42), phnum = b.u16(44);
    uint32_t shentsize = b.u16(46), shnum = b.u16(48);
    // With no section table the section and symbol loops do nothing, and text comes from the
    // segments.
    if (shoff == 0)
        shnum = 0;
    if (!table_ok(b, phoff, phnum, phentsize, 32))
        return fail(error, "program headers lie outside the file");
    if (!table_ok(b, shoff, shnum, shentsize, 40))
        return fail(error, "section headers lie outside the file");

    std::vector<Span> spans, ro_spans;
    for (uint32_t i = 0; i < shnum; i++) {
        uint64_t h = shoff + (uint64_t)i * shentsize;
        uint32_t type = b.u32(h + 4), flags = b.u32(h + 8);
        // Only sections with bytes in the file that are loaded at run time count, which leaves out
        // .bss and debug data.
        if (type != k_sht_progbits || !(flags & k_shf_alloc))
            continue;
        if (flags & k_shf_execinstr)
            spans.push_back({b.u32(h + 12), b.u32(h + 16), b.u32(h + 20)});
        else if (!(flags & k_shf_write))
            ro_spans.push_back({b.u32(h + 12), b.u32(h + 16), b.u32(h + 20)});
    }
    // Also taken when sections exist but none is executable. The read-only spans found so far are
    // dropped so that both kinds come from the same table.
    if (spans.empty()) {
        ro_spans.clear();
        for (uint32_t i = 0; i < phnum; i++) {
            uint64_t h = phoff + (uint64_t)i * phentsize;
            if (b.u32(h) != k_pt_load)
                continue;
            uint32_t flags = b.u32(h + 24);
            // The size taken is the one in the file, not the one in memory. An executable segment
            // counts as text as a whole, even if it is also writable.
            if (flags & k_pf_x)
                spans.push_back({b.u32(h + 8), b.u32(h + 4), b.u32(h + 16)});
            else if (!(flags & k_pf_w))
                ro_spans.push_back({b.u32(h + 8), b.u32(h + 4), b.u32(h + 16)});
        }
    }
    for (const Span& s : ro_spans) {
        // The sum is made in 64 bits: a span may end exactly at 0x100000000, but not beyond it.
        if (s.size == 0 || !b.has(s.offset, s.size) || (uint64_t)s.addr + s.size > 0x100000000ull)
            continue;
        DataChunk c;
        c.addr = s.addr;
        c.bytes.assign(file.begin() + s.offset, file.begin() + s.offset + s.size);
        out.rodata.push_back(std::move(c));
    }

    for (const Span& s : spans) {
        // A trailing part word is dropped: 0x13 bytes give four words, and fewer than four bytes
        // give no chunk.
        uint32_t size = s.size & ~3u;
        if (size == 0)
            continue;
        if (s.addr & 3u)
            return fail(error, "text is not word-aligned");
        if (!b.has(s.offset, s.size))
            return fail(error, "text lies outside the file");
        if ((uint64_t)s.addr + size > 0x100000000ull)
            return fail(error, "text runs past the end of the address space");
        TextChunk c;
        c.addr = s.addr;
        c.words.resize(size / 4);
        for (uint32_t k = 0; k < size / 4; k++)
            c.words[k] = b.u32((uint64_t)s.offset + 4u * k);
        out.text.push_back(std::move(c));
    }
    if (out.text.empty())
        return fail(error, "no executable text");
    // Headers may list text in any order; the neighbour check below and the span check both need
    // address order.
    std::sort(out.text.begin(), out.text.end(), [](const TextChunk& x, const TextChunk& y) { return x.addr < y.addr; });
    for (size_t i = 1; i < out.text.size(); i++) {
        const TextChunk& p = out.text[i - 1];
        // A chunk at 0x1000 with four words ends at 0x1010: the next may start there, but not at
        // 0x100C.
        if ((uint64_t)p.addr + 4 * p.words.size() > out.text[i].addr)
            return fail(error, "executable sections overlap");
    }
    const TextChunk& last = out.text.back();
    // Measured from the first chunk's start to the last one's end, so gaps between chunks count
    // too.
    if (one_window && (uint64_t)last.addr + 4 * last.words.size() - out.text.front().addr > k_max_text_span)
        return fail(error, "text spans more than 8 MiB");

    for (uint32_t i = 0; i < shnum; i++) {
        uint64_t h = shoff + (uint64_t)i * shentsize;
        if (b.u32(h + 4) != k_sht_symtab)
            continue;
        uint32_t off = b.u32(h + 16), size = b.u32(h + 20), link = b.u32(h + 24), entsize = b.u32(h + 36);
        // The minimum entry size also keeps the loop below moving; a zero stride would never end.
        if (entsize < 16 || !b.has(off, size))
            return fail(error, "symbol table lies outside the file");
        // Names come from the linked string table; one outside the file
        // only costs the names, never a read past the end.
        uint64_t str_off = 0, str_size = 0;
        // If the string table is unusable, str_size stays 0 and every name is skipped, while
        // function addresses are still collected.
        if (link < shnum) {
            uint64_t sh = shoff + (uint64_t)link * shentsize;
            if (b.has(b.u32(sh + 16), b.u32(sh + 20))) {
                str_off = b.u32(sh + 16);
                str_size = b.u32(sh + 20);
            }
        }
        // An incomplete last entry is ignored: 40 bytes with a stride of 16 hold two symbols.
        for (uint64_t e = off; e + 16 <= (uint64_t)off + size; e += entsize) {
            uint8_t info = b.u8(e + 12);
            uint16_t shndx = b.u16(e + 14);
            // The low four bits of info are the symbol type, and section index 0 marks an
            // undefined symbol. This comes before the name test, so unnamed functions are kept.
            if ((info & 15) == k_stt_func && shndx != 0)
                out.func_symbols.push_back(b.u32(e + 4));
            uint32_t name = b.u32(e);
            if (shndx == 0 || name == 0 || name >= str_size)
                continue;
            std::string s;
            // A name with no terminator ends at the end of the string table.
            for (uint64_t k = str_off + name; k < str_off + str_size && b.u8(k) != 0; k++)
                s.push_back((char)b.u8(k));
            out.symbols.emplace(std::move(s), b.u32(e + 4));
        }
    }
    // Several names can share one address; unique removes only adjacent repeats, so the sort must
    // come first.
    std::sort(out.func_symbols.begin(), out.func_symbols.end());
    out.func_symbols.erase(std::unique(out.func_symbols.begin(), out.func_symbols.end()), out.func_symbols.end());
    return true;
}

bool rodata_word(const ElfImage& elf, uint32_t addr, uint32_t& word)
{
    for (const DataChunk& c : elf.rodata) {
        // The order of the tests keeps both subtractions from wrapping. In an 8-byte chunk at
        // 0x100, address 0x104 is found and 0x105 is not, having three bytes left. The address
        // need not be aligned.
        if (addr < c.addr || addr - c.addr > c.bytes.size() || c.bytes.size() - (addr - c.addr) < 4)
            continue;
        const uint8_t* p = c.bytes.data() + (addr - c.addr);
        word = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
        return true;
    }
    return false;
}

bool read_elf_file(const std::string& path, ElfImage& out, std::string& error, bool one_window)
{
    // Opened at its end so that tellg gives the size; the read must seek back to the start.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return fail(error, path + ": cannot open");
    std::streamoff n = f.tellg();
    if (n < 0)
        return fail(error, path + ": cannot read");
    if ((uint64_t)n > k_max_file_size)
        return fail(error, path + ": larger than 256 MiB");
    f.seekg(0);
    std::vector<uint8_t> data((size_t)n);
    // An empty file skips the read and is turned down by read_elf as not being an ELF.
    if (n > 0 && !f.read(reinterpret_cast<char*>(data.data()), n))
        return fail(error, path + ": read error");
    if (!read_elf(data, out, error, one_window)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace KestravinV4::translator
