/*
 * Reads a translator's inputs into memory and checks them: an executable becomes an ElfImage, a
 * seed list becomes a SeedList, and patches are written into an image already read. Each reader
 * returns false with a message in `error`, set through fail(), and stops at the first problem. The
 * seed text that seeds_from_elf() writes has the form parse_seeds() reads. Patches depend on
 * read_exe_file() storing the image twice, as text words and as data bytes, and apply_patches()
 * keeps the two equal.
 */
#include "tools/translator/game_input.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime/cdrom/psx_exe.h"

namespace KestravinV4::translator {

static bool fail(std::string& error, std::string msg)
{
    error = std::move(msg);
    return false;
}

// Eight padded digits, so 0x1F prints as 0x0000001F; parse_hex_address() accepts this form.
static std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

bool read_exe_file(const std::string& path, ElfImage& out, std::string& error)
{
    out = ElfImage{};
    std::string why;
    std::optional<Kestravin::PS1Executable> exe = Kestravin::PS1ExeParser::parse_file(path, why);
    if (!exe)
        return fail(error, path + ": " + why);
    const Kestravin::PS1ExeHeader& h = exe->header;
    if (h.load_address & 3u)
        return fail(error, path + ": the load address " + hex(h.load_address) + " is not word-aligned");
    // Rounds down: a payload of 4098 bytes gives 1024 words, and the last two bytes go into
    // neither chunk.
    const uint32_t words = (uint32_t)exe->payload.size() / 4;
    if (words == 0)
        return fail(error, path + ": the image holds no whole word");
    TextChunk t;
    t.addr = h.load_address;
    t.words.resize(words);
    for (uint32_t k = 0; k < words; k++) {
        const uint8_t* p = exe->payload.data() + 4 * k;
        // Builds the word from little-endian bytes whatever the host's order: 01 00 02 24 becomes
        // 0x24020001.
        t.words[k] = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    DataChunk d;
    d.addr = h.load_address;
    d.bytes.assign(exe->payload.begin(), exe->payload.begin() + 4 * words);
    out.entry = h.initial_pc;
    out.text.push_back(std::move(t));
    out.rodata.push_back(std::move(d));
    return true;
}

// A hex number of 1 to 8 digits, with or without 0x.
bool parse_hex_address(const std::string& s, uint32_t& v)
{
    // The prefix counts only if something follows it. A bare "0x" keeps k at 0 and then fails on
    // the 'x'.
    size_t k = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 2 : 0;
    if (s.size() - k < 1 || s.size() - k > 8)
        return false;
    v = 0;
    for (; k < s.size(); k++) {
        if (!std::isxdigit((unsigned char)s[k]))
            return false;
        v = v << 4 | (uint32_t)(std::isdigit((unsigned char)s[k]) ? s[k] - '0' : (std::tolower((unsigned char)s[k]) - 'a' + 10));
    }
    return true;
}

bool valid_symbol_name(const std::string& s)
{
    if (s.empty() || !(std::isalpha((unsigned char)s[0]) || s[0] == '_' || s[0] == '.' || s[0] == '$'))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum((unsigned char)c) || c == '_' || c == '.' || c == '$';
    });
}

bool parse_seeds(const std::string& contents, const std::string& path, uint32_t start, uint32_t end, SeedList& out,
                 std::string& error)
{
    out = SeedList{};
    std::set<uint32_t> seen;
    std::istringstream in(contents);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); n++) {
        const std::string where = path + ":" + std::to_string(n) + ": ";
        std::string body = line.substr(0, line.find('#'));
        // getline removes only the '\n', so a CRLF line still ends in '\r', which would otherwise
        // show up in the quoted error text.
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
        std::istringstream fields(body);
        std::string addr_text, name, extra;
        if (!(fields >> addr_text))
            continue;
        // A missing field leaves its string empty, so a non-empty `extra` means the line has a
        // third field.
        fields >> name >> extra;
        uint32_t a = 0;
        if (!parse_hex_address(addr_text, a) || !extra.empty() || (!name.empty() && !valid_symbol_name(name)))
            return fail(error, where + "malformed line '" + body + "' (expected an address in hex and an optional name)");
        if (a & 3u)
            return fail(error, where + "the address " + hex(a) + " is not word-aligned");
        // Compares the address as written, without folding segment aliases: with a start of
        // 0x80010000, the seed 0x00010000 is refused.
        if (a < start || a >= end)
            return fail(error, where + "the address " + hex(a) + " lies outside the text " + hex(start) + "-" + hex(end));
        // A repeated address adds no entry but may still supply the name if the earlier line had
        // none; emplace keeps the first name given.
        if (seen.insert(a).second)
            out.entries.push_back(a);
        if (!name.empty())
            out.names.emplace(a, name);
    }
    return true;
}

bool read_text_file(const std::string& path, const char* what, std::string& out, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return fail(error, path + ": cannot open the " + what);
    std::ostringstream s;
    s << f.rdbuf();
    // An empty file is no error: inserting nothing sets the fail state of `s`, not of `f`, and
    // `out` becomes empty.
    if (f.bad())
        return fail(error, path + ": cannot read the " + what);
    out = s.str();
    return true;
}

bool read_seed_file(const std::string& path, uint32_t start, uint32_t end, SeedList& out, std::string& error)
{
    std::string text;
    return read_text_file(path, "seed list", text, error) && parse_seeds(text, path, start, end, out, error);
}

std::string seeds_from_elf(const ElfImage& elf)
{
    // Turns the name-to-address symbols around. The binary search needs func_symbols in ascending
    // order. A function without a valid name is still listed, by address alone.
    std::map<uint32_t, std::string> names;
    for (const auto& [name, addr] : elf.symbols)
        if (std::binary_search(elf.func_symbols.begin(), elf.func_symbols.end(), addr) && valid_symbol_name(name))
            names.emplace(addr, name);   // the first name in order wins: the same every run
    std::string out = "# Function entries of the linked program.\n";
    for (uint32_t a : elf.func_symbols) {
        auto it = names.find(a);
        out += hex(a);
        if (it != names.end())
            out += " " + it->second;
        out += "\n";
    }
    return out;
}

// Patches apply in order, so a second patch of the same word must expect the first one's
// replacement. On failure the patches already applied stay in the image.
bool apply_patches(ElfImage& image, const std::vector<WordPatch>& patches, const std::string& source,
                   std::string& error)
{
    for (const WordPatch& p : patches) {
        bool done = false;
        for (TextChunk& c : image.text) {
            // Dropping the top three bits makes the aliases equal: 0x80010008 and 0xA0010008 both
            // become 0x00010008, which is word 2 of a chunk at 0x80010000.
            const uint32_t phys = p.address & 0x1FFFFFFFu, base = c.addr & 0x1FFFFFFFu;
            // The test against `base` must come before the subtraction, which would wrap around
            // for a lower address.
            if ((p.address & 3u) || phys < base || phys - base >= 4 * (uint32_t)c.words.size())
                continue;
            uint32_t& w = c.words[(phys - base) / 4];
            if (w != p.expected)
                return fail(error, source + ": patch '" + p.id + "' at " + hex(p.address) + " expects " + hex(p.expected) +
                                       " but the executable holds " + hex(w));
            w = p.replacement;
            // Jump tables are looked up in the data copy, so it has to receive the same word, low
            // byte first.
            for (DataChunk& d : image.rodata) {
                const uint32_t db = d.addr & 0x1FFFFFFFu;
                if (phys >= db && phys - db + 4 <= d.bytes.size())
                    for (int k = 0; k < 4; k++)
                        d.bytes[phys - db + k] = (uint8_t)(p.replacement >> (8 * k));
            }
            done = true;
            break;
        }
        if (!done)
            return fail(error, source + ": patch '" + p.id + "' at " + hex(p.address) + " lies outside the executable's text");
    }
    return true;
}

}  // namespace KestravinV4::translator
