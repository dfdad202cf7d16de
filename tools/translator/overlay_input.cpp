// Capture records: the schema text, a KSEG0 word-aligned load address whose
// bytes stay inside the 8 MiB RAM window, a base64 text of exactly "size"
// whole words, and entry lists of "0x%08X" strings inside those bytes.
#include "tools/translator/overlay_input.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tools/translator/game_input.h"

namespace KestravinV4::translator {

namespace {

using json = nlohmann::json;

constexpr const char* k_schema = "kestravin overlay capture v3";
constexpr uint32_t k_ram_window = 0x800000u;

bool fail(std::string& error, const std::string& msg)
{
    error = msg;
    return false;
}

bool load(const std::string& path, json& out, std::string& error)
{
    std::string text;
    if (!read_text_file(path, "capture file", text, error))
        return false;
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, so
    // the check below covers both bad syntax and a wrong top-level type.
    out = json::parse(text, nullptr, false);
    if (out.is_discarded() || !out.is_array())
        return fail(error, path + ": not a JSON array of capture records");
    return true;
}

// Standard base64 with '=' fill; false on any other character or length.
bool base64(const std::string& in, std::vector<uint8_t>& out)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    if (in.size() % 4 != 0)
        return false;
    out.clear();
    for (size_t k = 0; k < in.size(); k += 4) {
        const bool last = k + 4 == in.size();
        // Fill counts only at the end of the last group; an '=' elsewhere reaches value(), gets -1
        // and fails the text. For "QQ==" pad is 2, v becomes 0x410000 and only the byte 0x41 is
        // pushed.
        const int pad = last ? (in[k + 3] == '=') + (in[k + 2] == '=' && in[k + 3] == '=') : 0;
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            const int d = j >= 4 - pad ? 0 : value(in[k + j]);
            if (d < 0)
                return false;
            v = v << 6 | (uint32_t)d;
        }
        out.push_back((uint8_t)(v >> 16));
        if (pad < 2)
            out.push_back((uint8_t)(v >> 8));
        if (pad < 1)
            out.push_back((uint8_t)v);
    }
    return true;
}

bool address(const json& v, uint32_t& out)
{
    if (!v.is_string())
        return false;
    const std::string& s = v.get_ref<const std::string&>();
    // The length and prefix are tested first, so shorter forms and "0X" are refused whatever
    // parse_hex_address would accept.
    return s.size() == 10 && s[0] == '0' && s[1] == 'x' && parse_hex_address(s, out);
}

}  // namespace

// An empty array is a valid file with count 0; only a failed load gives -1.
int overlay_record_count(const std::string& path, std::string& error)
{
    json all;
    return load(path, all, error) ? (int)all.size() : -1;
}

bool read_overlay_record(const std::string& path, int index, OverlayRecord& out, std::string& error)
{
    // The image stays empty until every check has passed, but entries can be partly filled when a
    // later check fails, so out is only meaningful after true.
    out = OverlayRecord{};
    json all;
    if (!load(path, all, error))
        return false;
    const std::string where = path + ": record " + std::to_string(index);
    if (index < 0 || (size_t)index >= all.size())
        return fail(error, where + ": no such record");
    const json& r = all[(size_t)index];
    if (!r.is_object() || r.value("schema", std::string()) != k_schema)
        return fail(error, where + ": not a \"" + k_schema + "\" record");
    uint32_t load_addr = 0;
    // The mask keeps the top three bits and the low two. 0x80100000 leaves 0x80000000 and passes;
    // 0xA0100000 fails on its segment and 0x80100002 on its alignment.
    if (!r.contains("load_addr") || !address(r["load_addr"], load_addr) || (load_addr & 0xE0000003u) != 0x80000000u)
        return fail(error, where + ": load_addr must be a word-aligned KSEG0 address \"0x%08X\"");
    std::vector<uint8_t> bytes;
    if (!r.contains("bytes_b64") || !r["bytes_b64"].is_string() || !base64(r["bytes_b64"].get<std::string>(), bytes))
        return fail(error, where + ": bytes_b64 is no base64 text");
    // The type test refuses negative and fractional sizes, and comparing in 64 bits keeps a huge
    // size from being cut down to a matching one.
    if (!r.contains("size") || !r["size"].is_number_unsigned() || r["size"].get<uint64_t>() != bytes.size())
        return fail(error, where + ": size differs from the bytes given");
    // Empty base64 decodes without error and is refused here. A record may end exactly at the
    // window's end: 4 bytes at 0x807FFFFC pass, 8 do not. This bound also keeps the 32-bit sum for
    // end from wrapping.
    if (bytes.empty() || bytes.size() % 4 != 0 || (load_addr & 0x1FFFFFFFu) + bytes.size() > k_ram_window)
        return fail(error, where + ": the bytes must be whole words inside main RAM");

    const uint32_t end = load_addr + (uint32_t)bytes.size();
    for (const char* list : {"seeds", "dispatch_entry_pcs"}) {
        if (!r.contains(list) || !r[list].is_array())
            return fail(error, where + ": " + list + " is no list");
        for (const json& v : r[list]) {
            uint32_t a = 0;
            if (!address(v, a) || (a & 3u) || a < load_addr || a >= end)
                return fail(error, where + ": " + list + " holds " + v.dump() + ", no word of the record");
            out.entries.push_back(a);
        }
    }
    // unique drops only neighbouring duplicates, so the sort must come first; it also puts the
    // lowest address in front, which becomes the image's entry below.
    std::sort(out.entries.begin(), out.entries.end());
    out.entries.erase(std::unique(out.entries.begin(), out.entries.end()), out.entries.end());
    if (out.entries.empty())
        return fail(error, where + ": no entry to translate from");

    TextChunk t;
    t.addr = load_addr;
    // Words are assembled low byte first, so 08 00 E0 03 becomes 0x03E00008. The whole-word check
    // above keeps k + 3 in range, and the loop must precede the move that gives bytes to the data
    // chunk.
    for (size_t k = 0; k < bytes.size(); k += 4)
        t.words.push_back((uint32_t)bytes[k] | (uint32_t)bytes[k + 1] << 8 | (uint32_t)bytes[k + 2] << 16 |
                          (uint32_t)bytes[k + 3] << 24);
    DataChunk d;
    d.addr = load_addr;
    d.bytes = std::move(bytes);
    out.image.entry = out.entries.front();
    out.image.text.push_back(std::move(t));
    out.image.rodata.push_back(std::move(d));
    return true;
}

// The record must hold a text and a data chunk, as a successful read_overlay_record leaves it,
// because front() is taken of both. The address is fed by shifts, low byte first, so the id does
// not depend on the host's byte order.
uint64_t overlay_pair_id(const OverlayRecord& record, const char* generator)
{
    uint64_t h = 0xCBF29CE484222325ull;
    auto feed = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    for (const char* s = generator; *s; s++)
        feed((uint8_t)*s);
    const TextChunk& t = record.image.text.front();
    for (int k = 0; k < 4; k++)
        feed((uint8_t)(t.addr >> (8 * k)));
    for (uint8_t b : record.image.rodata.front().bytes)
        feed(b);
    // A hash of 0 is replaced by 1 to keep the id nonzero.
    return h ? h : 1;
}

}  // namespace KestravinV4::translator
