// Translation files and their tables, the language, the hex readers, the
// hash and the character mapping every writer uses.
//
// Every ".toml" file in the translations folder is read in listing order;
// a later row with the same source bytes replaces an earlier one. Files are
// outside input: a file that does not parse, or holds a row that is not a
// table, is abandoned where it failed (rows read before stay); a row with a
// missing or wrongly typed key, an empty text, malformed hex or a rectangle
// outside VRAM is skipped. Nothing of either is reported.
#include "enhance/text_xlate.h"

#include <toml.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config/hex_digit.h"
#include "enhance/text_xlate_internal.h"
#include "runtime/core/psx_translated.h"
#include "state/snapshot_cursor.h"

namespace fs = std::filesystem;

namespace text_xlate {

// Reads translation files into lookup tables and decides whether the text hooks have anything to
// do. text_xlate_init and text_xlate_set_language choose the language under g_mtx and call
// load_tables_locked, which rebuilds all tables from the folder, then publishes their sizes in the
// atomic counters and the combined switches in g_text_xlate_gate. Source strings are matched by a
// hash of their bytes, which also links captured strings to their translations. The remaining
// functions turn UTF-8 into plain ASCII and ASCII into full-width Shift-JIS codes.
std::string g_lang = "en", g_dir;
std::mutex g_mtx;
std::unordered_map<uint64_t, TableEntry> g_table;
std::vector<MsgInplace> g_msg_inplace;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<VramPatch> g_vram_patches;
std::vector<NulSep> g_msg_seps;
std::unordered_map<uint64_t, CapturedText> g_inv;
uint8_t g_capture_on = 0, g_apply_armed = 0;
std::atomic<int32_t> g_glyph_pending{0}, g_msg_inplace_pending{0}, g_msg_sep_pending{0}, g_vram_patch_n{0};
std::atomic<uint64_t> g_calls{0}, g_hits{0};

namespace {

// The gate follows the switches. Direct calls between translated functions
// skip the dispatcher, so a change also makes them be judged again (the
// dispatcher only lets them go direct while the gate is closed).
void switches_changed()
{
    const uint8_t gate = g_capture_on || g_apply_armed;
    // A reload that leaves the gate as it was must not raise the generation, or functions would be
    // judged again for nothing.
    if (gate != g_text_xlate_gate) {
        g_text_xlate_gate = gate;
        g_text_guard_gen++;
    }
}

// These codes mean the game's own text: entries are still read, but nothing is armed for applying.
bool source_language(const std::string& lang) { return lang.empty() || lang == "off" || lang == "jp"; }

// Typed lookups: a missing key or another TOML type gives the default.
std::string str_or(const toml::table& row, const std::string& key, const std::string& def)
{
    const auto it = row.find(key);
    return it != row.end() && it->second.is_string() ? it->second.as_string().str : def;
}
bool has_int(const toml::table& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->second.is_integer();
}
int64_t int_or(const toml::table& row, const char* key, int64_t def)
{
    const auto it = row.find(key);
    return it != row.end() && it->second.is_integer() ? static_cast<int64_t>(it->second.as_integer()) : def;
}

// The row's text: the selected language's key (no fall-back when it holds
// another type), else "en".
std::string row_text(const toml::table& row)
{
    if (row.count(g_lang))
        return str_or(row, g_lang, std::string());
    return str_or(row, "en", std::string());
}

uint32_t term_kind(const std::string& t)
{
    // Only these exact spellings count; a missing or unknown term ends the text with NUL.
    if (t == "ffff" || t == "FFFF")
        return k_term_ffff;
    return t == "none" ? k_term_none : k_term_nul;
}

// Each element of doc[key] when it holds an array; a non-table element
// abandons the file.
template <typename Fn>
void each_row(const toml::table& doc, const char* key, Fn fn)
{
    const auto it = doc.find(key);
    if (it == doc.end() || !it->second.is_array())
        return;
    for (const toml::value& v : it->second.as_array()) {
        if (!v.is_table())
            throw std::runtime_error("row is not a table");
        fn(v.as_table());
    }
}

// Returns 1 for a stored row, for the load message. A row that replaces an earlier one counts too,
// so the total can exceed the size of g_table.
size_t read_entry(const toml::table& row)
{
    const auto src_it = row.find("src_hex");
    if (src_it == row.end())
        return 0;
    const std::vector<uint8_t> src = hex_to_bytes(str_or(row, "src_hex", std::string()));
    std::string text = row_text(row);
    if (src.empty() || text.empty())
        return 0;
    const uint32_t term = term_kind(str_or(row, "term", "nul"));
    const uint32_t ram_addr = static_cast<uint32_t>(int_or(row, "ram_addr", 0));
    // A row with an address goes into both tables. This push copies the text and has to come
    // before the move into g_table below.
    if (ram_addr != 0)
        g_msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, false});
    g_table[psx_fnv1a64(src.data(), src.size())] = TableEntry{std::move(text), term};
    return 1;
}

void read_glyph_label(const toml::table& row)
{
    if (!has_int(row, "addr") || !row.count("src_hex"))
        return;
    const uint32_t addr = static_cast<uint32_t>(int_or(row, "addr", 0));
    std::vector<uint8_t> src = hex_to_bytes(str_or(row, "src_hex", std::string()));
    std::string text = row_text(row);
    // Without a width the label is as wide as its source bytes. A narrower one is skipped: for 6
    // source bytes, width 4 fails and 8 passes.
    const uint32_t width = static_cast<uint32_t>(int_or(row, "width", static_cast<int64_t>(src.size())));
    if (addr == 0 || src.empty() || text.empty() || width == 0 || width < src.size())
        return;
    g_glyph_labels.push_back(GlyphLabel{addr, width, std::move(src), std::move(text), false});
}

void read_vram_patch(const toml::table& row)
{
    if (!row.count("src_hex"))
        return;
    VramPatch p;
    // The defaults for missing keys fail the range check below, so an incomplete rectangle is
    // skipped.
    p.x = static_cast<int32_t>(int_or(row, "x", -1));
    p.y = static_cast<int32_t>(int_or(row, "y", -1));
    p.w = static_cast<int32_t>(int_or(row, "w", 0));
    p.h = static_cast<int32_t>(int_or(row, "h", 0));
    // 64-bit sums: a file's w near INT32_MAX must not wrap into range.
    if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || int64_t{p.x} + p.w > 1024 || int64_t{p.y} + p.h > 512)
        return;
    const std::string key = g_lang + "_hex";
    p.src = hex_to_halfwords(str_or(row, "src_hex", std::string()));
    // English pixels stand in only when the language's key is absent; a key holding bad data gives
    // an empty list, and the size check then drops the row.
    p.dst = hex_to_halfwords(row.count(key) ? str_or(row, key, std::string()) : str_or(row, "en_hex", std::string()));
    // One halfword per pixel position: a 4 by 2 patch needs 8 halfwords, 32 hex digits, in both
    // source and replacement.
    const size_t n = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
    if (p.src.size() != n || p.dst.size() != n)
        return;
    g_vram_patches.push_back(std::move(p));
}

void read_msg_sep(const toml::table& row)
{
    const uint32_t addr = static_cast<uint32_t>(int_or(row, "addr", 0));
    if (addr != 0)
        g_msg_seps.push_back(NulSep{addr, false});
}

}  // namespace

// The caller holds g_mtx. All tables are rebuilt from nothing, so rows of the former language
// cannot linger and the done flags of the new rows start out false.
void load_tables_locked()
{
    g_table.clear();
    g_msg_inplace.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_seps.clear();
    // The counters drop to zero with the tables and are set again only when every file has been
    // read.
    g_glyph_pending = g_msg_inplace_pending = g_msg_sep_pending = g_vram_patch_n = 0;
    for (auto& [key, c] : g_inv)
        c.translated = false;
    std::error_code ec;
    // With no folder the tables stay empty, and the gate has to be updated before leaving, since
    // applying may have been on.
    if (g_dir.empty() || !fs::exists(g_dir, ec)) {
        g_apply_armed = 0;
        switches_changed();
        return;
    }
    const bool source = source_language(g_lang);
    size_t entries = 0, files = 0;
    // A listing error ends the loop and keeps what was read so far.
    for (fs::directory_iterator it(g_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that a file whose type cannot be read is passed over without
        // ending the listing.
        std::error_code kind_ec;
        if (it->path().extension() != ".toml" || !it->is_regular_file(kind_ec))
            continue;
        try {
            const toml::value doc = toml::parse(it->path().string());
            if (!doc.is_table())
                throw std::runtime_error("document is not a table");
            const toml::table& t = doc.as_table();
            each_row(t, "entry", [&](const toml::table& row) { entries += read_entry(row); });
            if (!source) {
                each_row(t, "glyph_label", read_glyph_label);
                each_row(t, "vram_patch", read_vram_patch);
                each_row(t, "msg_sep", read_msg_sep);
            }
            // Reached only by a file read to its end; an abandoned one is not counted, though its
            // earlier rows are.
            files++;
        } catch (...) {
        }
    }
    g_glyph_pending = static_cast<int32_t>(g_glyph_labels.size());
    g_msg_inplace_pending = static_cast<int32_t>(g_msg_inplace.size());
    g_msg_sep_pending = static_cast<int32_t>(g_msg_seps.size());
    g_vram_patch_n = static_cast<int32_t>(g_vram_patches.size());
    // Applying needs a target language and at least one row of some kind.
    g_apply_armed = !source && (!g_table.empty() || !g_msg_inplace.empty() || !g_glyph_labels.empty() ||
                                !g_vram_patches.empty() || !g_msg_seps.empty());
    switches_changed();
    // Captured strings are keyed by the same source hash as g_table, so a lookup tells whether the
    // new language covers them.
    for (auto& [key, c] : g_inv)
        c.translated = g_table.count(key) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu "
                 "file(s) in %s (lang=%s apply=%s)\n",
                 entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), files, g_dir.c_str(),
                 g_lang.c_str(), g_apply_armed ? "on" : "off");
}

// Requires i to be inside s and always advances it, so a loop over the string ends. E3 80 80 gives
// 0x3000 and moves i by 3. Continuation bytes are masked, not checked.
uint32_t utf8_next(const std::string& s, size_t& i)
{
    const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = at(i);
    const size_t left = s.size() - i - 1;
    if (b < 0x80) {
        i += 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF && left >= 1) {
        const uint32_t c = (b & 0x1Fu) << 6 | (at(i + 1) & 0x3Fu);
        i += 2;
        return c;
    }
    if (b >= 0xE0 && b <= 0xEF && left >= 2) {
        const uint32_t c = (b & 0x0Fu) << 12 | (at(i + 1) & 0x3Fu) << 6 | (at(i + 2) & 0x3Fu);
        i += 3;
        return c;
    }
    // A stray continuation byte, a sequence cut off by the end or a four-byte lead yields a space
    // and advances one byte, so a four-byte character becomes four spaces.
    i += 1;
    return ' ';
}

uint32_t fold_char(uint32_t c)
{
    // Full-width forms map to ASCII: 0xFF21 becomes 0x41, 'A'. This has to precede the next test,
    // which would turn them into spaces.
    if (c >= 0xFF01 && c <= 0xFF5E)
        return c - 0xFEE0;
    if (c == 0x3000 || c >= 0x7F)
        return ' ';
    return c;
}

}  // namespace text_xlate

using namespace text_xlate;

extern "C" {

uint8_t g_text_xlate_gate = 0;

void text_xlate_init(const char* base_dir, const char* lang)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    // PSX_LANG overrides the caller's language; if neither is given, g_lang keeps its value.
    const char* env = std::getenv("PSX_LANG");
    if (env && env[0])
        g_lang = env;
    else if (lang && lang[0])
        g_lang = lang;
    if (base_dir && base_dir[0])
        g_dir = (fs::path(base_dir) / "translations").string();
    // Only a leading 0 or 1 changes the capture switch. It is set before the load, whose gate
    // update takes it in.
    const char* cap = std::getenv("PSX_XLATE_CAPTURE");
    if (cap && cap[0] == '0')
        g_capture_on = 0;
    else if (cap && cap[0] == '1')
        g_capture_on = 1;
    load_tables_locked();
}

void text_xlate_set_language(const char* lang)
{
    const char* env = std::getenv("PSX_LANG");
    // PSX_LANG wins here as well, so while it is set a caller's choice has no effect. A null
    // language becomes the empty code, which counts as the source language.
    const std::string code = env && env[0] ? env : lang ? lang : "";
    std::lock_guard<std::mutex> lock(g_mtx);
    // Choosing the current language again does not reread the files.
    if (code == g_lang)
        return;
    g_lang = code;
    load_tables_locked();
}

}  // extern "C"

std::vector<uint8_t> hex_to_bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    // An odd last digit is ignored: "8260F" gives 82 60. One bad digit in a pair empties the whole
    // result, which callers treat as a malformed row.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::vector<uint16_t> hex_to_halfwords(const std::string& hex)
{
    const std::vector<uint8_t> b = hex_to_bytes(hex);
    if (b.empty() || b.size() % 2)
        return {};
    std::vector<uint16_t> out(b.size() / 2);
    // The low byte comes first: "6082" gives 0x8260.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return out;
}

uint16_t fw_sjis_for_ascii(uint32_t ch)
{
    // Digits and capitals share one offset: '0' becomes 0x824F and 'A' 0x8260. Small letters lie
    // one code further on, so 'a' becomes 0x8281.
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))
        return static_cast<uint16_t>(ch + 0x821F);
    if (ch >= 'a' && ch <= 'z')
        return static_cast<uint16_t>(ch + 0x8220);
    switch (ch) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    // Characters without a case here, such as '#' or '~', become the full-width space.
    default: return 0x8140;
    }
}

// read_entry keys g_table with this hash, so a lookup must hash the same source bytes with it.
uint64_t psx_fnv1a64(const uint8_t* bytes, size_t len) { return kv_snap::fnv1a64(bytes, len); }
