// Text at fixed places: in-place messages, glyph labels and separators in
// RAM, patched once the game has loaded their source bytes (and again only
// after a reload); VRAM rectangles, patched after each upload that brings
// their source pixels back; and the status report of the debug server's
// xlate command.
//
// These places hold 16-bit codes low byte first (the full-width space 0x8140
// is 40 81). Every write checks its first and last address before it is
// made and declares exactly the bytes it wrote to the dirty-RAM tracker.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "enhance/text_xlate.h"
#include "enhance/text_xlate_internal.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/gpu/gpu_renderer.h"

using namespace text_xlate;

namespace {

// Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t k_phys = 0x1FFFFFFFu;

// An empty list matches at once, so a label without source bytes is patched on the first pass.
// ram_byte reads 0 at unusable addresses, which would match a zero source byte; the passes
// therefore check the range before they call this.
bool ram_equals(uint32_t addr, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); i++)
        if (ram_byte(addr + static_cast<uint32_t>(i)) != bytes[i])
            return false;
    return true;
}

// Low byte first: 0x8140 goes out as 40 81, the reverse of what the dispatch encoder writes by
// default.
void put_code(std::vector<uint8_t>& out, uint16_t code)
{
    out.push_back(static_cast<uint8_t>(code));
    out.push_back(static_cast<uint8_t>(code >> 8));
}

// Writes bytes at addr (each address checked) and declares them.
void write_text(uint32_t addr, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    for (size_t i = 0; i < bytes.size(); i++)
        if (usable(addr + static_cast<uint32_t>(i)))
            *ram_at(addr + static_cast<uint32_t>(i)) = bytes[i];
    // The length declared is that of the whole vector, so callers must pass a range that is usable
    // from end to end.
    dirty_ram_text_bless(addr & k_phys, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---- the status report -------------------------------------------------------------

class Out {
public:
    // Stores a NUL at once, so size must be at least 1; text_xlate_debug_json returns before this
    // otherwise.
    Out(char* buf, int size) : m_buf(buf), m_size(size) { m_buf[0] = '\0'; }
    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (m_len >= m_size - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(m_buf + m_len, static_cast<size_t>(m_size - m_len), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, so a cut text is clamped to
        // the buffer: with size 16 and 10 characters held, a 9-character text moves m_len to 15,
        // not 19. Later calls then return at the first test.
        if (n > 0)
            m_len = n < m_size - 1 - m_len ? m_len + n : m_size - 1;
    }
    // A JSON string body: quotes, backslashes and controls escaped.
    void str(const std::string& s)
    {
        for (const char ch : s) {
            // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged instead of
            // comparing as negative and being escaped as controls.
            const unsigned char c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\')
                put("\\%c", c);
            else if (c < 0x20)
                put("\\u%04x", c);
            else
                put("%c", c);
        }
    }
    // Closing text is always written, over the end of the list if need be.
    void close(const char* text)
    {
        const int n = static_cast<int>(std::strlen(text));
        // Steps back just far enough for the closing text and its NUL: with size 100, 99
        // characters held and a 2-character closing, m_len becomes 97 and the text ends at 99.
        if (m_len + n > m_size - 1)
            m_len = m_size - 1 - n > 0 ? m_size - 1 - n : 0;
        put("%s", text);
    }
    int len() const { return m_len; }

private:
    char* m_buf;
    int m_size;
    int m_len = 0;
};

const char* tf(bool b) { return b ? "true" : "false"; }

// Reads the tables directly, so the caller must hold g_mtx.
void stats(Out& o)
{
    // The patched totals are counted afresh from the flags, while the pending figures are the
    // stored counters. Rows the passes skip for want of text are in neither, so the two need not
    // add up to the row count.
    size_t glyph_patched = 0, msg_patched = 0;
    unsigned long long vram_applied = 0;
    for (const GlyphLabel& g : g_glyph_labels)
        glyph_patched += g.patched;
    for (const MsgInplace& m : g_msg_inplace)
        msg_patched += m.patched;
    for (const VramPatch& p : g_vram_patches)
        vram_applied += p.applied;
    o.put("{\"lang\":\"");
    o.str(g_lang);
    o.put("\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,"
          "\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,"
          "\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
          tf(g_apply_armed), tf(g_capture_on), g_table.size(), g_inv.size(),
          static_cast<unsigned long long>(g_calls.load()), static_cast<unsigned long long>(g_hits.load()),
          g_glyph_labels.size(), glyph_patched, g_glyph_pending.load(), g_vram_patches.size(), vram_applied,
          g_msg_inplace.size(), msg_patched, g_msg_inplace_pending.load());
}

// Entries come in the hash map's order, which is neither capture order nor address order. The
// caller holds g_mtx.
void capture_list(Out& o, bool todo_only, int size)
{
    o.put("[");
    bool first = true;
    for (const auto& [key, c] : g_inv) {
        if (todo_only && c.translated)
            continue;
        // An entry needs at most 192 hex digits plus fewer than 200 other characters, so one begun
        // with 512 left always fits. A buffer smaller than 512 lists nothing and yields an empty
        // array.
        if (o.len() > size - 512)
            break;
        o.put("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
              "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", static_cast<unsigned long long>(key), c.addr, c.pc, c.ra, unsigned{c.full_len},
              static_cast<unsigned long long>(c.seen), c.term == k_term_ffff ? "ffff" : "nul", tf(c.translated));
        // Only the first 96 bytes of a text are stored, while len gives its full length: a
        // 120-byte text shows len 120 and 192 hex digits.
        for (uint32_t i = 0; i < c.stored_len && o.len() < size - 4; i++)
            o.put("%02x", c.bytes[i]);
        o.put("\"}");
        first = false;
    }
    o.close("]");
}

}  // namespace

namespace text_xlate {

// Run from the dispatch hook on every 512th call while the pending count is above zero. The count
// is rebuilt from zero each time, and labels without text or width are left out of it so that they
// do not keep the pass running.
void glyph_labels_pass()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    int32_t pending = 0;
    for (GlyphLabel& g : g_glyph_labels) {
        if (g.patched || g.text.empty() || g.width == 0)
            continue;
        // Inside the 8 MiB window as a whole: a file's huge width must not
        // wrap its last byte back into RAM.
        if (!usable(g.addr) || (g.addr & k_phys) + uint64_t{g.width} > 0x800000u || g.src.size() > g.width ||
            !ram_equals(g.addr, g.src)) {
            // The source bytes are not in RAM yet; the label stays unpatched and is compared again
            // on a later pass.
            pending++;
            continue;
        }
        // Rounded down to whole codes: a width of 7 gives 6 bytes, or three characters, and the
        // seventh byte keeps its old value.
        const size_t budget = g.width & ~1u;
        std::vector<uint8_t> out;
        for (size_t i = 0; i < g.text.size();) {
            const uint16_t code = fw_sjis_for_ascii(fold_char(utf8_next(g.text, i)));
            if (out.size() + 2 <= budget)
                put_code(out, code);
        }
        // Full-width spaces cover what is left of the old label: width 12 with the text HP gives
        // two letters and four spaces.
        while (out.size() + 2 <= budget)
            put_code(out, 0x8140);
        if (out.empty()) {
            pending++;
            continue;
        }
        write_text(g.addr, out);
        g.patched = true;
    }
    g_glyph_pending = pending;
}

// Unlike a label, a message must have source bytes: they show when it is loaded and also set how
// long the replacement may be.
void msg_inplace_pass()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    int32_t pending = 0;
    for (MsgInplace& m : g_msg_inplace) {
        if (m.patched || m.text.empty() || m.src.empty())
            continue;
        // The source is known not to be empty here, so the subtraction cannot wrap below the start
        // address.
        const uint32_t last = m.addr + static_cast<uint32_t>(m.src.size()) - 1;
        if (!usable(m.addr) || !usable(last) || !ram_equals(m.addr, m.src)) {
            pending++;
            continue;
        }
        // Each character becomes exactly two bytes, control codes included, so cutting two bytes
        // at a time never splits one. A line feed is written as FE FF whatever the terminator,
        // whereas the dispatch encoder drops it for NUL-ended texts.
        std::vector<uint8_t> out;
        for (size_t i = 0; i < m.text.size();) {
            const uint32_t c = utf8_next(m.text, i);
            if (c == 0x0D)
                out.insert(out.end(), {0x10, 0xFC});
            else if (c == 0x0C)
                out.insert(out.end(), {0x30, 0xFC});
            else if (c == 0x0A)
                out.insert(out.end(), {0xFE, 0xFF});
            else
                put_code(out, fw_sjis_for_ascii(fold_char(c)));
        }
        // Cut at a whole code to the source's length.
        while (out.size() > m.src.size())
            out.resize(out.size() - 2);
        // Happens only with a one-byte source, which has no room for a code. Marking it patched
        // takes it out of later passes.
        if (out.empty()) {
            m.patched = true;
            continue;
        }
        // With k_term_none neither padding nor terminator is added, so source bytes beyond a
        // shorter text stay in RAM. Otherwise a 10-byte source with the text OK gets two letters
        // and three spaces.
        if (m.term != k_term_none)
            while (out.size() + 2 <= m.src.size())
                put_code(out, 0x8140);
        // The terminator goes only where its bytes are usable; the
        // declaration covers exactly what was written.
        const uint32_t end = m.addr + static_cast<uint32_t>(out.size());
        // The terminator comes after the padded text and can lie past the source: for 10 source
        // bytes the NUL goes to offset 10, for 9 it goes to offset 8, over the last source byte.
        if (m.term == k_term_nul && usable(end))
            out.push_back(0x00);
        else if (m.term == k_term_ffff && usable(end) && usable(end + 1))
            out.insert(out.end(), {0xFF, 0xFF});
        write_text(m.addr, out);
        m.patched = true;
    }
    g_msg_inplace_pending = pending;
}

// The caller holds g_mtx. A null ram returns before the pending count is touched, so the
// separators remain due.
void msg_seps_patch_locked(uint8_t* ram)
{
    if (!ram)
        return;
    int32_t pending = 0;
    for (NulSep& s : g_msg_seps) {
        if (s.patched)
            continue;
        // Only a full-width space (40 81) is turned into the FF FF terminator; anything else there
        // counts as not loaded yet.
        if (!usable(s.addr) || !usable(s.addr + 1) || ram_byte(s.addr) != 0x40 || ram_byte(s.addr + 1) != 0x81) {
            pending++;
            continue;
        }
        write_text(s.addr, {0xFF, 0xFF});
        s.patched = true;
    }
    g_msg_sep_pending = pending;
}

// Takes the lock itself, so it must not be called with g_mtx held: std::mutex is not recursive.
void msg_seps_pass()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    msg_seps_patch_locked(g_psx_ram);
}

int vram_patches_apply_locked(int x, int y, int w, int h, bool force)
{
    int applied = 0;
    for (VramPatch& p : g_vram_patches) {
        // Without force the upload must cover the whole patch: for an upload at x 640 of width 64,
        // a patch at x 700 of width 8 ends at 708, past 704, and is skipped.
        if (!force && (p.x < x || p.y < y || p.x + p.w > x + w || p.y + p.h > y + h))
            continue;
        // The full rectangle is compared before the first write, so a mismatch leaves VRAM
        // untouched. There is no patched flag: the source pixels themselves decide, which lets a
        // patch apply again whenever they return.
        bool same = true;
        for (int r = 0; r < p.h && same; r++)
            for (int c = 0; c < p.w && same; c++)
                same = gr_vram_read(p.x + c, p.y + r) == p.src[static_cast<size_t>(r) * p.w + c];
        if (!same)
            continue;
        for (int r = 0; r < p.h; r++)
            for (int c = 0; c < p.w; c++)
                gr_vram_write(p.x + c, p.y + r, p.dst[static_cast<size_t>(r) * p.w + c]);
        p.applied++;
        applied++;
    }
    return applied;
}

}  // namespace text_xlate

extern "C" {

void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Tested before the lock, so uploads cost almost nothing when there are no patches.
    if (g_vram_patch_n.load(std::memory_order_relaxed) <= 0 || !g_apply_armed)
        return;
    std::lock_guard<std::mutex> lock(g_mtx);
    vram_patches_apply_locked(x, y, w, h, false);
}

int text_xlate_debug_json(const char* sub, char* buf, int size)
{
    if (!buf || size < 1)
        return 0;
    const std::string cmd = sub ? sub : "stats";
    std::lock_guard<std::mutex> lock(g_mtx);
    Out o(buf, size);
    if (cmd == "stats") {
        stats(o);
    } else if (cmd == "reload") {
        // Needs g_mtx, already held here. The captured texts survive the reload, and the count
        // reported is that of the message table alone.
        load_tables_locked();
        o.put("{\"reloaded\":true,\"entries\":%zu}", g_table.size());
    } else if (cmd == "vpatch") {
        // The zero rectangle is ignored because force is set, but each patch still needs its
        // source pixels in VRAM.
        const int now = g_apply_armed ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
        o.put("{\"applied_now\":%d,\"patches\":[", now);
        bool first = true;
        for (const VramPatch& p : g_vram_patches) {
            if (o.len() > size - 160)
                break;
            o.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
                  static_cast<unsigned long long>(p.applied));
            first = false;
        }
        o.close("]}");
    } else if (cmd == "glyph") {
        o.put("[");
        bool first = true;
        for (const GlyphLabel& g : g_glyph_labels) {
            if (o.len() > size - 256)
                break;
            o.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"", first ? "" : ",", g.addr, g.width,
                  tf(g.patched));
            o.str(g.text);
            o.put("\"}");
            first = false;
        }
        o.close("]");
    } else {
        capture_list(o, cmd == "todo", size);
    }
    return o.len();
}

}  // extern "C"
