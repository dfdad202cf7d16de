// The crash texts' pieces. Formatting is snprintf into the caller's buffer
// with integer and string conversions only, which glibc does without
// allocating.
#include "frontend/crash_text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "debug/debug_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_relaxed.h"

namespace {

const char k_hex[] = "0123456789abcdef";

}  // namespace

// ---- a text built by pieces ---------------------------------------------------------------------

bool CrashText::add(const char* fmt, ...)
{
    // cap - len below is unsigned, so this test has to come first: a len past cap would wrap to a
    // huge room.
    if (len >= cap)
        return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its NUL, so an n equal to the room
    // is already one too many. With 10 bytes left, 9 characters fit and 10 do not. The cut text it
    // has written by then is dropped by putting the NUL back at len.
    if (n < 0 || static_cast<size_t>(n) >= cap - len) {
        buf[len] = '\0';
        return false;
    }
    len += static_cast<size_t>(n);
    return true;
}

bool CrashText::put(const char* piece, size_t n)
{
    // The >= keeps one byte for the NUL. The piece itself is copied by length and need not end in
    // a NUL, which append_hex relies on.
    if (len >= cap || n >= cap - len)
        return false;
    std::memcpy(buf + len, piece, n);
    len += n;
    buf[len] = '\0';
    return true;
}

bool CrashText::put(const char* piece) { return put(piece, std::strlen(piece)); }

// ---- JSON strings ----------------------------------------------------------------------------------

size_t crash_json_escape(char* out, size_t cap, const char* s, size_t max_in, CrashEscape how)
{
    // Without room for even the NUL, out is left untouched.
    if (cap == 0)
        return 0;
    size_t o = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s ? s : "");
    size_t in = 0;
    while (in < max_in && p[in]) {
        const unsigned c = p[in];
        char piece[8];
        size_t n = 0, used = 1;
        if (c < 0x80) {
            // 0x7F is replaced under the underscore rule only. The other two pass it through,
            // since JSON allows it unescaped.
            const bool control = c < 0x20 || c == 0x7F;
            if (how == CrashEscape::underscore && (control || c == '"' || c == '\\')) {
                piece[n++] = '_';
            } else if (c == '"' || c == '\\') {
                piece[n++] = '\\';
                piece[n++] = static_cast<char>(c);
            } else if (c < 0x20) {
                // Under drop_controls n stays 0, so nothing is written while in still moves on by
                // one byte.
                if (how == CrashEscape::blank_controls)
                    piece[n++] = ' ';
            } else {
                piece[n++] = static_cast<char>(c);
            }
        } else {
            // Counts the bytes that may be looked at, stopping at max_in and at the NUL, so the
            // length check is not shown anything past the end of the source.
            size_t avail = 0;
            while (avail < 4 && in + avail < max_in && p[in + avail])
                avail++;
            used = KestravinV4::utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(p + in), avail));
            if (used > 0) {
                std::memcpy(piece, p + in, used);
                n = used;
            } else if (how == CrashEscape::underscore) {
                used = 1;
                piece[n++] = '_';
            } else {
                used = 1;
                n = static_cast<size_t>(std::snprintf(piece, sizeof piece, "\\u%04x", c));
            }
        }
        // The test covers the whole piece plus the final NUL, so a cut cannot leave a lone
        // backslash or half a character.
        if (o + n >= cap)
            break;
        std::memcpy(out + o, piece, n);
        o += n;
        in += used;
    }
    out[o] = '\0';
    return o;
}

// ---- the guest ---------------------------------------------------------------------------------------

CrashGuestMemory crash_guest_memory()
{
    CrashGuestMemory m;
    m.ram = psx_relaxed_load(g_psx_ram);
    m.ram_size = psx_relaxed_load(g_psx_ram_size);
    if (!m.ram)
        m.ram_size = 0;
    m.scratchpad = memory_get_scratchpad_ptr();
    return m;
}

const CPUState* crash_cpu_context() { return psx_relaxed_load(debug_cpu_ptr); }

CrashCpu crash_cpu_read(const CPUState* ctx)
{
    CrashCpu c;
    // The defaults stand here: present is false and the registers are zero, which the CPU block
    // prints as they are.
    if (!ctx)
        return c;
    c.present = true;
    c.pc = psx_relaxed_load(ctx->pc);
    c.hi = psx_relaxed_load(ctx->hi);
    c.lo = psx_relaxed_load(ctx->lo);
    c.sr = psx_relaxed_load(ctx->cop0[PSX_COP0_SR]);
    c.cause = psx_relaxed_load(ctx->cop0[PSX_COP0_CAUSE]);
    c.epc = psx_relaxed_load(ctx->cop0[PSX_COP0_EPC]);
    for (int i = 0; i < 32; i++)
        c.gpr[i] = psx_relaxed_load(ctx->gpr[i]);
    return c;
}

namespace {

// Where n bytes at guest address a lie in host memory, n cut to what is there.
const uint8_t* guest_bytes(const CrashGuestMemory& m, uint32_t a, uint32_t* n)
{
    // Dropping the top three bits makes the cached and uncached views of an address the same:
    // 0x80165000 and 0xA0165000 both give 0x00165000.
    const uint32_t phys = a & 0x1FFFFFFFu;
    if (phys >= k_crash_scratchpad_base && phys < k_crash_scratchpad_base + k_crash_scratchpad_bytes) {
        if (!m.scratchpad) {
            *n = 0;
            return nullptr;
        }
        const uint32_t off = phys - k_crash_scratchpad_base;
        // 64 bytes asked for at offset 1000 come back as 24.
        if (*n > k_crash_scratchpad_bytes - off)
            *n = k_crash_scratchpad_bytes - off;
        return m.scratchpad + off;
    }
    if (phys < 0x800000u && m.ram && m.ram_size) {
        // RAM smaller than the 8 MiB window repeats through it. The mask needs a power-of-two
        // size: with 2 MiB, 0x00201000 lands on offset 0x1000.
        const uint32_t off = phys & (m.ram_size - 1);
        if (off >= m.ram_size) {
            *n = 0;
            return nullptr;
        }
        if (*n > m.ram_size - off)
            *n = m.ram_size - off;
        return m.ram + off;
    }
    *n = 0;
    return nullptr;
}

// Converts up to 128 bytes at a time on the stack, high digit first, so the 1024 bytes of
// scratchpad take eight puts. With n 0 it adds nothing and succeeds, whatever p is.
bool append_hex(CrashText& t, const uint8_t* p, uint32_t n)
{
    char chunk[257];
    const size_t start = t.len;
    for (uint32_t i = 0; i < n;) {
        uint32_t k = 0;
        for (; k < 128 && i < n; k++, i++) {
            const uint8_t b = psx_relaxed_load(p[i]);
            chunk[2 * k] = k_hex[b >> 4];
            chunk[2 * k + 1] = k_hex[b & 15];
        }
        if (!t.put(chunk, 2 * k)) {
            // The whole string is one piece: what went in comes out again.
            t.len = start;
            t.buf[start] = '\0';
            return false;
        }
    }
    return true;
}

}  // namespace

// guest_bytes shortens n before the header is printed, so "len" is the number of bytes really
// shown while "addr" stays the address asked for. An address with no memory behind it gives len 0
// and an empty hex string, which still counts as success; false means the text had no room, and
// then the whole peek is taken back.
bool hb_append_ram_peek(CrashText& t, const CrashGuestMemory& m, uint32_t a, uint32_t n)
{
    const size_t start = t.len;
    const uint8_t* p = guest_bytes(m, a, &n);
    if (t.add("{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", a, n) && append_hex(t, p, p ? n : 0) && t.put("\"}"))
        return true;
    t.len = start;
    t.buf[start] = '\0';
    return false;
}

namespace {

// The target of a J or JAL two words before ra; false when there is none.
bool jal_target_before(const CrashGuestMemory& m, uint32_t ra, uint32_t* target)
{
    // Below 8 the subtraction would wrap to the top of the address space.
    if (ra < 8)
        return false;
    // A JAL returns past its delay slot, so the jump lies two words before ra: 0x80010008 points
    // back to 0x80010000.
    const uint32_t at = (ra & ~3u) - 8;
    uint32_t n = 4;
    const uint8_t* p = guest_bytes(m, at, &n);
    if (!p || n < 4)
        return false;
    uint32_t w = 0;
    // Guest words are little-endian, so the highest byte goes in first.
    for (int i = 3; i >= 0; i--)
        w = (w << 8) | psx_relaxed_load(p[i]);
    // The top six bits are the opcode, 2 for J and 3 for JAL. The word 0x0C059400 at 0x80010000
    // has opcode 3 and field 0x59400; times four, with the top four bits of its own address, that
    // is 0x80165000.
    const uint32_t op = w >> 26;
    if (op != 2 && op != 3)
        return false;
    *target = (at & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
    return true;
}

}  // namespace

bool crash_append_ram_peeks(CrashText& t, const CrashGuestMemory& m, const CrashCpu& cpu, bool scratchpad)
{
    const size_t start = t.len;
    const uint32_t ra = cpu.present ? cpu.gpr[31] : 0, s0 = cpu.present ? cpu.gpr[16] : 0;
    // Both registers are rounded down to a word. Where stepping back 32 or 16 bytes would go below
    // address 0, the peek starts at the rounded register instead.
    const uint32_t ra_word = ra & ~3u, s0_word = s0 & ~3u;
    uint32_t target = 0;
    bool ok = t.put("{\"ra\":") && hb_append_ram_peek(t, m, ra < 32 ? ra_word : ra_word - 32, 64) &&
              t.put(",\"s0\":") && hb_append_ram_peek(t, m, s0 < 16 ? s0_word : s0_word - 16, 48) &&
              t.put(",\"jal_target\":");
    // Without a jump an empty peek of the same shape is written, so the member is there either
    // way.
    if (ok)
        ok = cpu.present && jal_target_before(m, ra, &target) ? hb_append_ram_peek(t, m, target, 64)
                                                              : t.put("{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    ok = ok && t.put(",\"overlay_80165000\":") && hb_append_ram_peek(t, m, 0x80165000u, 64);
    if (ok && scratchpad)
        ok = t.put(",\"scratchpad\":") && hb_append_ram_peek(t, m, k_crash_scratchpad_base, k_crash_scratchpad_bytes);
    if (ok && t.put("}"))
        return true;
    t.len = start;
    t.buf[start] = '\0';
    return false;
}

// Reads the registers and the memory pointers once, then adds the pieces while ok holds, so the
// first one that does not fit ends the work. The peeks are asked for without the scratchpad
// because it has a member of its own here.
size_t hb_format_cpu_scratchpad(char* buffer, size_t size)
{
    CrashText t{buffer, size};
    if (size)
        buffer[0] = '\0';
    const CrashCpu c = crash_cpu_read(crash_cpu_context());
    const CrashGuestMemory m = crash_guest_memory();
    // iec is bit 0 of SR and im2 is bit 10, so an sr of 0x00000401 shows both as 1.
    bool ok = t.add("  \"cpu\": {\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\","
                    "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
                    c.pc, c.hi, c.lo, c.sr, c.cause, c.epc, c.sr & 1u, (c.sr >> 10) & 1u);
    for (int i = 0; ok && i < 32; i++)
        ok = t.add("%s\"0x%08X\"", i ? "," : "", c.gpr[i]);
    ok = ok && t.put("]},\n  \"scratchpad\": \"");
    if (ok && m.scratchpad)
        ok = append_hex(t, m.scratchpad, k_crash_scratchpad_bytes);
    ok = ok && t.put("\",\n  \"ram_peeks\": ") && crash_append_ram_peeks(t, m, c, false) && t.put("\n");
    // Half a block would break the JSON around it, so the buffer is emptied as well.
    if (!ok) {
        if (size)
            buffer[0] = '\0';
        return 0;
    }
    return t.len;
}
