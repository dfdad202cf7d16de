// Commands of the frame counter, the fingerprints, the access recording,
// the registers and guest memory. Memory goes through the bus, so a read
// sees what the guest would at that address, I/O ports included.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"

namespace KestravinV4::dbg {

// The counter printed here is the one that recordings are armed against, so a client can read it
// first and then choose a frame that is still to come.
void handle_frame(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id,
                          static_cast<unsigned long long>(s_frame_count));
}

// len bytes from addr (1 up to the RAM size), byte by byte through the bus;
// the address wraps at 4 GiB, so no length reads outside the guest's map.
void handle_read_ram(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    const long want = arg_int(line, "len", 1);
    // Zero, a negative or a missing len reads one byte, and anything above the RAM size is cut to
    // it. The lower test comes first, so the unsigned comparison never sees a negative number.
    const uint32_t len = want < 1 ? 1u : static_cast<unsigned long>(want) > g_psx_ram_size ? g_psx_ram_size
                                                                                         : static_cast<uint32_t>(want);
    // Two hex digits for each byte and 96 bytes for the rest, which needs about 70. A read of 16
    // bytes therefore takes 128.
    const size_t cap = 96 + 2 * size_t(len);
    char* text = static_cast<char*>(std::malloc(cap));
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    const int n = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr,
                          static_cast<int>(len));
    static constexpr char k_hex[] = "0123456789abcdef";
    size_t at = static_cast<size_t>(n);
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t b = psx_read_byte(addr + i);
        // Writes the high half first: the byte 0xA5 becomes "a5". The first digit overwrites the
        // terminator snprintf left, so from here on the text has a length but no end mark.
        text[at++] = k_hex[b >> 4];
        text[at++] = k_hex[b & 15];
    }
    text[at++] = '"';
    text[at++] = '}';
    // Passes the length because the text is not terminated, and must come before the free below.
    reply_append(text, at);
    std::free(text);
}

// Only the low byte of val is stored, as a host store (the dirty-RAM
// tracking and the lockstep recorder do not count it as the guest's).
void handle_write_ram(int id, const char* line)
{
    uint32_t addr = 0, val = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    // The value goes through the same parser as the address. Both are checked before the store, so
    // a refused request leaves memory unchanged.
    if (!arg_addr(line, "val", &val)) {
        send_error(id, "missing val");
        return;
    }
    psx_host_write_byte(addr, val & 0xFFu);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_mem_words(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    const long want = arg_int(line, "count", 16);
    // Keeps the count between 1 and 256, the number of words the buffer below is sized for.
    const uint32_t count = want < 1 ? 1u : want > 256 ? 256u : static_cast<uint32_t>(want);
    // Each word takes 13 characters: a comma, two quotes and the ten of "0x" with eight digits.
    // The other 64 bytes hold the opening, the closing and the terminator. Raising the limit of
    // 256 means changing it here too, as n is never checked against the size.
    char text[64 + 256 * 13];
    int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
    // Steps by 4 bytes from the address exactly as given, without rounding it to a word boundary
    // first.
    for (uint32_t i = 0; i < count; i++)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%s\"0x%08X\"", i ? "," : "", psx_read_word(addr + 4 * i));
    n += std::snprintf(text + n, sizeof text - size_t(n), "]}");
    reply_append(text, size_t(n));
}

void handle_get_registers(int id, const char*)
{
    const CPUState* c = s_cpu;
    // The pointer can be null, so this must stay ahead of the first register access.
    if (!c) {
        send_error(id, "no cpu");
        return;
    }
    // The whole reply stays under 700 characters, because every register prints at a fixed width.
    // The appends below rely on that and do not check for truncation.
    char text[1024];
    int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id,
                          static_cast<unsigned long long>(s_frame_count));
    for (int i = 0; i < 32; i++)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    // Coprocessor 0 registers 12, 13 and 14 are the status, cause and exception PC of the MIPS
    // processor. The interrupt status and mask are not part of the CPU state and come from
    // globals.
    n += std::snprintf(text + n, sizeof text - size_t(n),
                       "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                       "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                       c->hi, c->lo, c->cop0[12], c->cop0[13], c->cop0[14], i_stat, i_mask, c->pc);
    reply_append(text, size_t(n));
}

// A negative frame switches recording off; arming a frame already passed
// records nothing, since each read compares against the running frame.
void handle_record_frame(int id, const char* line)
{
    long frame = arg_int(line, "frame", -1);
    // Folds all negative values into -1, so the reply and later dumps show a single value for off.
    if (frame < 0)
        frame = -1;
    g_read_watch.rec_frame = frame;
    // Starts every request with an empty list. This also happens when recording is switched off,
    // so a dump has to be taken before that: afterwards the count is 0 and there is nothing to
    // list.
    g_read_watch.count = 0;
    g_read_watch.overflow = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                          static_cast<long long>(frame), static_cast<unsigned long long>(s_frame_count));
}

namespace {

const char* access_kind_name(uint8_t kind)
{
    // The position in this table is the kind number, so its order is tied to the kinds stored in
    // the records. Kind 4 gives "ramr", and 5 or more gives "?" instead of reading past the end.
    static const char* const k_names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    return kind < 5 ? k_names[kind] : "?";
}

// Despite its name, dflt_hi is the upper limit and not a default; the defaults come from the
// callers. With a limit of 4000, 0 and -5 become 1 and 5000 becomes 4000.
uint32_t clamp_count(long v, uint32_t dflt_hi)
{
    return v < 1 ? 1u : static_cast<unsigned long>(v) > dflt_hi ? dflt_hi : static_cast<uint32_t>(v);
}

}  // namespace

// Pages through the recorded accesses. The offset is a position in the recording before the kind
// filter applies, so the next page starts one past the last i received: after an entry with i
// 1499, ask for offset 1500.
void handle_record_frame_dump(int id, const char* line)
{
    const ReadWatch& w = g_read_watch;
    long offset = arg_int(line, "offset", 0);
    if (offset < 0)
        offset = 0;
    const uint32_t count = clamp_count(arg_int(line, "count", 1500), 4000);
    // Any negative kind, the default included, lists every kind.
    const long kind = arg_int(line, "kind", -1);
    std::string text;
    char entry[192];
    std::snprintf(entry, sizeof entry,
                  "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
                  static_cast<long long>(w.rec_frame), w.count, w.overflow, static_cast<int>(offset));
    text += entry;
    // The count may exceed the array, and the array may not exist at all, so the number of
    // readable records is worked out here. The loop must use this number and not the count, which
    // is what the reply gives as total.
    const uint32_t held = w.records ? (w.count < k_access_records ? w.count : k_access_records) : 0;
    uint32_t written = 0;
    for (uint64_t i = uint64_t(offset); i < held && written < count; i++) {
        const AccessRecord& r = w.records[i];
        if (kind >= 0 && r.kind != kind)
            continue;
        // The comma follows the number written, while i is the record's own position, so a
        // filtered list shows gaps in i.
        std::snprintf(entry, sizeof entry,
                      "%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\","
                      "\"ra\":\"0x%08X\",\"cyc\":%llu}",
                      written ? "," : "", static_cast<int>(i), access_kind_name(r.kind), r.addr, r.value, r.pc, r.ra,
                      static_cast<unsigned long long>(r.cycle));
        text += entry;
        written++;
    }
    text += "]}\n";
    reply_append(text.data(), text.size());
}

// Only I/O reads are listed; the read watch records RAM reads, so in this
// build the list is empty.
void handle_record_reads_dump(int id, const char* line)
{
    const ReadWatch& w = g_read_watch;
    long offset = arg_int(line, "offset", 0);
    if (offset < 0)
        offset = 0;
    const uint32_t count = clamp_count(arg_int(line, "count", 1500), 4000);
    std::string text;
    char entry[160];
    std::snprintf(entry, sizeof entry, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[",
                  id, static_cast<long long>(w.rec_frame), w.count, static_cast<int>(offset));
    text += entry;
    const uint32_t held = w.records ? (w.count < k_access_records ? w.count : k_access_records) : 0;
    uint32_t skipped = 0, written = 0;
    for (uint32_t i = 0; i < held && written < count; i++) {
        const AccessRecord& r = w.records[i];
        if (r.kind != k_access_mmio_read)
            continue;
        // Here the offset counts matching entries and not positions in the recording, unlike in
        // the full dump. With an offset of 2 the first two I/O reads are passed over wherever they
        // lie, and a next page starts at the old offset plus the entries received.
        if (skipped < static_cast<unsigned long>(offset)) {
            skipped++;
            continue;
        }
        std::snprintf(entry, sizeof entry, "%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                      written ? "," : "", static_cast<int>(i), r.addr, r.value, r.pc);
        text += entry;
        written++;
    }
    text += "]}\n";
    reply_append(text.data(), text.size());
}

// Has two separate uses. A nonzero reset_on_load only sets a flag and answers at once without any
// entries; otherwise the ring is listed from its oldest slot and filtered by frame.
void handle_frame_fingerprint(int id, const char* line)
{
    if (arg_int(line, "reset_on_load", 0) != 0) {
        g_fp_reset_on_load = true;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
        return;
    }
    // The count limits matching entries, and the walk starts at the oldest, so a small count gives
    // the oldest matches and not the newest. To get recent frames, set frame_lo as well.
    const uint32_t count = clamp_count(arg_int(line, "count", 1024), k_fp_ring);
    const long lo = arg_int(line, "frame_lo", -1), hi = arg_int(line, "frame_hi", -1);
    // Gives 0 when the ring has not been allocated, which keeps the loop below from touching a
    // null pointer.
    const uint32_t available = g_fp_ring ? (g_fp_total < k_fp_ring ? uint32_t(g_fp_total) : k_fp_ring) : 0;
    const bool wrapped = g_fp_total >= k_fp_ring;
    std::string text;
    char entry[352];
    std::snprintf(entry, sizeof entry, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
                  static_cast<unsigned long long>(g_fp_total), available);
    text += entry;
    uint32_t written = 0;
    for (uint32_t i = 0; i < available && written < count; i++) {
        // Until the ring has filled, its oldest entry is in slot 0. After that it is in the slot
        // at the head, the next one to be replaced. With the head at 10 the walk goes 10, 11 and
        // so on to the end, then from 0 to 9.
        const FingerprintSlot& s = g_fp_ring[wrapped ? (g_fp_head + i) % k_fp_ring : i];
        // Both bounds are inclusive, and a negative one is not applied. Each sign test must come
        // before its cast, which would turn -1 into a huge frame number.
        if ((lo >= 0 && s.frame < static_cast<unsigned long>(lo)) || (hi >= 0 && s.frame > static_cast<unsigned long>(hi)))
            continue;
        const Fingerprint& f = s.fp;
        std::snprintf(entry, sizeof entry,
                      "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"ws\":\"0x%016llx\","
                      "\"mmio\":\"0x%016llx\",\"mc\":%llu,\"sp\":\"0x%016llx\",\"sc\":%llu,\"qc\":%llu,\"cyc\":%llu}",
                      written ? "," : "", s.frame, static_cast<unsigned long long>(f.wr),
                      static_cast<unsigned long long>(f.pc), static_cast<unsigned long long>(f.wc),
                      static_cast<unsigned long long>(f.ws), static_cast<unsigned long long>(f.mmio),
                      static_cast<unsigned long long>(f.mc), static_cast<unsigned long long>(f.sp),
                      static_cast<unsigned long long>(f.sc), static_cast<unsigned long long>(f.qc),
                      static_cast<unsigned long long>(s.cycle));
        text += entry;
        written++;
    }
    text += "]}\n";
    reply_append(text.data(), text.size());
}

}  // namespace KestravinV4::dbg
