// Text substitution at dispatch. An argument register that points at text
// the tables know is pointed at its translation, written as full-width
// Shift-JIS into free stack 2304 bytes below the caller's stack pointer;
// the game's own text is never changed here. The capture records what the
// game prints for translators.
//
// The dispatcher calls this only while the gate is open. Then each register
// costs a read of its first byte; the scan runs into a stack buffer, and the
// lock, the table lookups and any allocation come only for texts that pass
// the recognition tests.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/text_xlate.h"
#include "enhance/text_xlate_internal.h"

using namespace text_xlate;

namespace {

constexpr uint32_t k_scratch_below = 2304, k_scratch_span = 516, k_max_text = 511, k_max_out = 512;
constexpr uint32_t k_ring = 32;
constexpr uint32_t k_a0 = 4, k_sp = 29, k_ra = 31;

uint32_t g_scratch_ring[k_ring];
std::atomic<uint32_t> g_scratch_pos{0};

// PSX_XLATE_ALLOW_NUL and PSX_XLATE_LE, read at first use.
int s_allow_nul = -1, s_little_endian = -1;
bool env_is_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}
bool allow_nul()
{
    if (s_allow_nul < 0)
        s_allow_nul = env_is_one("PSX_XLATE_ALLOW_NUL");
    return s_allow_nul;
}
bool little_endian()
{
    if (s_little_endian < 0)
        s_little_endian = env_is_one("PSX_XLATE_LE");
    return s_little_endian;
}

bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_shown(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

struct Scan {
    uint8_t bytes[k_max_out];
    uint32_t len = 0;
    uint32_t term = k_term_nul;
};

// Copies the text at v up to its terminator; false when it is longer than
// k_max_text or does not look like text.
bool scan_text(uint32_t v, Scan& s)
{
    uint32_t doubles = 0, shown = 0;
    for (uint32_t m = 0;;) {
        const uint32_t a = v + m;
        if ((a & 0xFFFFFFu) > 0x7FFFFFu)
            break;
        const uint8_t b = ram_byte(a), next = ram_byte(a + 1);
        if (b == 0xFF && next == 0xFF) {
            s.term = k_term_ffff;
            break;
        }
        if (b == 0)
            break;
        const uint32_t n = is_lead(b) && is_trail(next) ? 2 : 1;
        if (s.len + n > k_max_text)
            return false;
        s.bytes[s.len++] = b;
        if (n == 2) {
            s.bytes[s.len++] = next;
            doubles++;
            shown++;
        } else if (is_shown(b)) {
            shown++;
        }
        m += n;
    }
    return doubles >= 2 || shown >= 3;
}

bool in_scratch(uint32_t v)
{
    for (const uint32_t r : g_scratch_ring)
        if (r != 0 && r <= v && v < r + k_scratch_span)
            return true;
    return false;
}

// Mostly common kanji and kana: what translators want listed.
bool looks_japanese(const Scan& s)
{
    uint32_t pairs = 0, common = 0, kana = 0;
    for (uint32_t i = 0; i < s.len;) {
        const uint8_t b = s.bytes[i];
        if (i + 1 < s.len && is_lead(b) && is_trail(s.bytes[i + 1])) {
            const uint8_t t = s.bytes[i + 1];
            pairs++;
            if ((b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA))
                common++;
            if (b == 0x83 || (b == 0x82 && t >= 0x4F))
                kana++;
            i += 2;
        } else {
            i++;
        }
    }
    return kana >= 2 && pairs >= 1 && common * 5 >= pairs * 4 && common * 4 >= s.len;
}

bool starts_string(uint32_t v)
{
    const uint32_t before = v - 1;
    if (!usable(before))
        return true;
    const uint8_t b = ram_byte(before);
    return b == 0 || (b == 0xFF && usable(v - 2) && ram_byte(v - 2) == 0xFF);
}

void capture(const Scan& s, uint64_t key, uint32_t v, uint32_t pc, uint32_t ra)
{
    if (!starts_string(v) || s.len < 4 || !looks_japanese(s))
        return;
    std::lock_guard<std::mutex> lock(g_mtx);
    const auto it = g_inv.find(key);
    if (it != g_inv.end()) {
        it->second.seen++;
        it->second.addr = v;
        it->second.pc = pc;
        it->second.ra = ra;
        return;
    }
    if (g_inv.size() >= k_capture_max)
        return;
    CapturedText c;
    c.stored_len = static_cast<uint8_t>(s.len < k_capture_bytes ? s.len : k_capture_bytes);
    std::memcpy(c.bytes, s.bytes, c.stored_len);
    c.full_len = static_cast<uint16_t>(s.len);
    c.addr = v;
    c.pc = pc;
    c.ra = ra;
    c.first_frame = static_cast<uint32_t>(s_frame_count);
    c.seen = 1;
    c.term = s.term;
    c.translated = g_table.count(key) != 0;
    g_inv.emplace(key, c);
}

// Single bytes below 0x20 other than line feeds and 0x10 are the game's
// control codes: a NUL-ended text holding them is left alone.
bool has_control_bytes(const Scan& s)
{
    for (uint32_t i = 0; i < s.len;) {
        const uint8_t b = s.bytes[i];
        if (i + 1 < s.len && is_lead(b) && is_trail(s.bytes[i + 1])) {
            i += 2;
            continue;
        }
        if (b < 0x20 && b != 0x0A && b != 0x10)
            return true;
        i++;
    }
    return false;
}

// The row's text as the game's bytes; 0 when it cannot be placed.
uint32_t encode(const std::string& text, uint32_t term, uint8_t* out, uint32_t cap)
{
    uint32_t n = 0;
    const auto put2 = [&](uint8_t a, uint8_t b) {
        if (n + 2 > cap)
            return false;
        out[n++] = a;
        out[n++] = b;
        return true;
    };
    const bool le = little_endian();
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = utf8_next(text, i);
        bool ok = true;
        if (c == 0x0D)
            ok = put2(0x10, 0xFC);
        else if (c == 0x0C)
            ok = put2(0x30, 0xFC);
        else if (c == 0x0A)
            ok = term != k_term_ffff || put2(0xFE, 0xFF);
        else {
            const uint16_t code = fw_sjis_for_ascii(fold_char(c));
            const uint8_t hi = static_cast<uint8_t>(code >> 8), lo = static_cast<uint8_t>(code);
            ok = le ? put2(lo, hi) : put2(hi, lo);
        }
        if (!ok)
            return 0;  // longer than any place allows
    }
    return n;
}

void substitute(CPUState* ctx, uint32_t r, const Scan& s, uint64_t key, uint32_t e)
{
    std::string text;
    uint32_t row_term;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        const auto it = g_table.find(key);
        if (it == g_table.end())
            return;
        text = it->second.text;
        row_term = it->second.term;
    }
    if (s.term == k_term_nul && !allow_nul() && has_control_bytes(s))
        return;
    const uint32_t term = row_term == k_term_nul ? s.term : row_term;
    uint8_t out[k_max_out];
    const uint32_t n = encode(text, term, out, k_max_out);
    if (n == 0 || !usable(e) || ctx->gpr[k_sp] < 0x80001000u || ((e + n + 2) & 0x01800000u) != 0)
        return;
    for (uint32_t i = 0; i < n; i++)
        *ram_at(e + i) = out[i];
    if (term == k_term_ffff) {
        *ram_at(e + n) = 0xFF;
        *ram_at(e + n + 1) = 0xFF;
    } else {
        *ram_at(e + n) = 0;
    }
    g_scratch_ring[g_scratch_pos.fetch_add(1, std::memory_order_relaxed) % k_ring] = e;
    ctx->gpr[r] = e;
    g_hits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc)
{
    const bool capture_on = g_capture_on, apply = g_apply_armed;
    if ((!capture_on && !apply) || !g_psx_ram)
        return;
    const uint64_t n = g_calls.fetch_add(1, std::memory_order_relaxed);
    if (apply && n % 512 == 0) {
        if (g_glyph_pending.load(std::memory_order_relaxed) > 0)
            glyph_labels_pass();
        if (g_msg_inplace_pending.load(std::memory_order_relaxed) > 0)
            msg_inplace_pass();
        if (g_msg_sep_pending.load(std::memory_order_relaxed) > 0)
            msg_seps_pass();
    }
    const uint32_t e = (ctx->gpr[k_sp] & ~7u) - k_scratch_below;
    for (uint32_t r = k_a0; r < k_a0 + 4; r++) {
        const uint32_t v = ctx->gpr[r];
        if (!usable(v))
            continue;
        const uint8_t first = *ram_at(v);
        if (!is_shown(first) && !is_lead(first))
            continue;
        if (in_scratch(v))
            continue;
        Scan s;
        if (!scan_text(v, s))
            continue;
        const uint64_t key = psx_fnv1a64(s.bytes, s.len);
        if (capture_on)
            capture(s, key, v, pc, ctx->gpr[k_ra]);
        if (apply)
            substitute(ctx, r, s, key, e);
    }
}
