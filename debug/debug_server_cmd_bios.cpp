// The BIOS shortcut layer's call ring, the unrunnable-dispatch and BIOS-call
// rings, the active BIOS image and the guest's TTY output as the debug
// server lists them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

namespace {

// The value is 8 MiB less 512, the size of the entry buffer in the handler below. An entry started
// at exactly this length adds at most 511 characters, so the entries end below 8 MiB.
constexpr size_t k_hle_text = 8388096;  // no entry is started past this

}  // namespace

// Both replies end with a line feed of their own, as the card listings'.
void handle_hle_dump(int id, const char* line)
{
    // A missing tail selects the status reply, while -1 switches a filter off, so that 0 stays
    // usable as a function number, a route or a starting sequence.
    const long tail = arg_int(line, "tail", 0);
    const long fn = arg_int(line, "fn", -1);
    const long route = arg_int(line, "route", -1);
    const long since = arg_int(line, "since", -1);
    const uint64_t total = psx_hle_ring_seq();
    using ull = unsigned long long;
    // Without a positive tail the reply is the layer's state and the running total alone, and the
    // fn, route and since filters have no effect.
    if (tail <= 0) {
        debug_server_send_fmt(
            "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}\n", id,
            psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
            static_cast<ull>(total));
        return;
    }
    // The start counts back from the newest entry, and never reaches below
    // the oldest one the ring still holds.
    const uint64_t held = total < PSX_HLE_RING_SIZE ? total : PSX_HLE_RING_SIZE;
    // Capping the wish at what is held keeps the subtraction below from wrapping. With 100 calls
    // recorded and a tail of 500, want is 100 and start is 0.
    const uint64_t want = static_cast<uint64_t>(tail) < held ? static_cast<uint64_t>(tail) : held;
    uint64_t start = total - want;
    // A given since replaces the start worked out from tail, which then only serves to choose the
    // listing form. A since older than the ring moves up to the oldest held entry, and one at or
    // past total leaves the list empty.
    if (since >= 0) {
        start = static_cast<uint64_t>(since);
        if (start + PSX_HLE_RING_SIZE < total)
            start = total - PSX_HLE_RING_SIZE;
    }
    std::string s;
    char buf[512];
    std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id,
                  static_cast<ull>(total), static_cast<ull>(start));
    s += buf;
    bool truncated = false, first = true;
    for (uint64_t seq = start; seq < total; seq++) {
        // The filters run inside the window, so a tail of 50 means the last 50 calls and not the
        // last 50 that match. An entry the ring does not return is skipped in the same way.
        const HleCallRecord* r = psx_hle_ring_entry(seq);
        if (!r || (fn >= 0 && r->fn != static_cast<uint64_t>(fn)) || (route >= 0 && r->route != route))
            continue;
        // The check comes after the filters, so truncated is set only when a matching entry had to
        // be left out. The loop runs from old to new, which makes the newest matches the ones
        // dropped.
        if (s.size() > k_hle_text) {
            truncated = true;
            break;
        }
        std::snprintf(buf, sizeof buf,
                      "%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\","
                      "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                      "\"v0\":\"0x%08X\",\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                      first ? "" : ",", static_cast<ull>(r->seq), static_cast<ull>(r->cycle),
                      static_cast<ull>(r->cycle_last), r->vec, r->fn, r->a0, r->a1, r->a2, r->a3, r->ra, r->v0,
                      r->repeat, r->tcb, r->exc, r->route);
        s += buf;
        // Cleared only once an entry is written. Deriving the comma from seq instead would put one
        // before the first entry whenever the filters skip the start of the window.
        first = false;
    }
    std::snprintf(buf, sizeof buf, "],\"truncated\":%d}\n", truncated ? 1 : 0);
    s += buf;
    debug_server_send_line(s.c_str());
}

// Sends the last bytes of the guest's output as hex, so control characters and bytes above 0x7F
// need no JSON escaping. The tail is held to 0 through 65536, which bounds the text at 131072
// digits.
void handle_guest_tty_dump(int id, const char* line)
{
    long tail = arg_int(line, "tail", 4096);
    tail = tail < 0 ? 0 : tail > 65536 ? 65536 : tail;
    std::string bytes(static_cast<size_t>(tail), '\0');
    uint64_t total = 0;
    // The snapshot gives back how many bytes it delivered, and only those n are turned into hex.
    // The rest of the buffer is still the zero fill and must not be listed as output.
    const uint64_t n = psx_guest_tty_snapshot(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &total);
    char head[160];
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id,
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(n));
    std::string s = head;
    static const char k_hex[] = "0123456789abcdef";
    for (uint64_t i = 0; i < n; i++) {
        // Plain char may be signed, and shifting a negative value would index outside the digit
        // table. As an unsigned byte, 0x1B gives 1 and then b.
        const auto b = static_cast<uint8_t>(bytes[i]);
        s += k_hex[b >> 4];
        s += k_hex[b & 15];
    }
    s += "\"}\n";  // ends with a line break of its own, as the dirty-RAM replies
    debug_server_send_line(s.c_str());
}

}  // namespace KestravinV4::dbg

namespace KestravinV4::dbg {

namespace {

// The limits below sit under this 2 MiB buffer by 256, 128, 512 and 256 bytes in turn. Each is
// tested before a record is started, so the margin has to hold that record and the closing text;
// widen it if a record format grows.
constexpr size_t k_log_buf = 2u << 20;
constexpr size_t k_unknown_text = 2096896;  // no record is started past this
constexpr size_t k_summary_text = 2097024;
constexpr size_t k_bioscall_text = 2096640;
constexpr size_t k_bioscall_counts_text = 2096896;
constexpr uint64_t k_log_ring = 65536;
constexpr int k_summary_rows = 200;

// The totals count everything ever recorded, but a ring keeps only the last 65536. For a total of
// 70000 the result is 65536, so the oldest readable sequence is 4464.
uint64_t held_of(uint64_t total) { return total < k_log_ring ? total : k_log_ring; }

}  // namespace

// With a tail, the last records oldest first; without, the most frequent
// addresses, after which the unique table is counted afresh from the ring
// (so a second summary with nothing new lists the same).
void handle_unknown_dispatch_log(int id, const char* line)
{
    const long tail = arg_int(line, "tail", 0);
    Text t(k_log_buf);
    if (!text_ok(id, t))
        return;
    const uint64_t total = crash_trace_unknown_seq_get();
    uint32_t unique = 0;
    const UnknownUnique* table = unknown_unique(&unique);
    using ull = unsigned long long;
    if (tail > 0) {
        // With 4 records and a tail of 10, n is 4 and the loop covers sequences 0 to 3. Since n
        // never exceeds total, the start cannot wrap below zero.
        const uint64_t want = static_cast<uint64_t>(tail), held = held_of(total), n = want < held ? want : held;
        t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"tail\":%llu,\"entries\":[", id,
              static_cast<ull>(total), unique, static_cast<ull>(n));
        for (uint64_t seq = total - n; seq < total && t.len <= k_unknown_text; seq++) {
            UnknownDispatchEntry e{};
            crash_trace_unknown_get(&e, seq);
            t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"frame\":%u}",
                  seq == total - n ? "" : ",", static_cast<ull>(e.seq), e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
        }
    } else {
        t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"summary\":[", id, static_cast<ull>(total), unique);
        // The ranking below uses up the counts as it goes, so it works on a copy and leaves the
        // shared table alone. The copy takes 1024 slots, which the table must therefore have.
        UnknownUnique counts[1024];
        std::memcpy(counts, table, sizeof counts);
        // Each row is a fresh scan for the largest count left, which needs no sorting. The strict
        // comparison lets the earlier slot win a tie: counts of 5, 9 and 5 come out as slots 1, 0
        // and 2.
        for (int row = 0; row < k_summary_rows && t.len <= k_summary_text; row++) {
            UnknownUnique* best = nullptr;
            for (UnknownUnique& u : counts)
                if (u.phys && u.count && (!best || u.count > best->count))
                    best = &u;
            if (!best)
                break;
            t.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", row ? "," : "", best->phys,
                  static_cast<ull>(best->count));
            // Takes the row just written out of the running; without this every row would repeat
            // the same address.
            best->count = 0;
        }
        unknown_unique_rebuild();
    }
    t.add("]}\n");
    t.send();
}

// With a tail, the last calls oldest first; without, the count table in
// slot order; both filtered by "index" (when not negative) and "table".
void handle_bioscall_dump(int id, const char* line)
{
    const long tail = arg_int(line, "tail", 0);
    const long index = arg_int(line, "index", -1);
    char table_text[32];
    // Presence of the key, not its value, turns the filter on, so a table of "0" matches address 0
    // instead of everything. Base 0 lets the text be hex or decimal: "0xA0" and "160" are the same
    // table.
    const bool by_table = json_get_str(line, "table", table_text, sizeof table_text) != nullptr;
    const uint32_t table = by_table ? static_cast<uint32_t>(std::strtoull(table_text, nullptr, 0)) : 0;
    auto pass = [&](uint32_t t_addr, uint32_t i) {
        return (index < 0 || i == static_cast<uint64_t>(index)) && (!by_table || t_addr == table);
    };
    Text t(k_log_buf);
    if (!text_ok(id, t))
        return;
    uint64_t total = 0;
    const BiosCallEntry* ring = bioscall_ring(&total);
    using ull = unsigned long long;
    if (tail >= 1) {
        const uint64_t want = static_cast<uint64_t>(tail), held = held_of(total), n = want < held ? want : held;
        t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"entries\":[", id, static_cast<ull>(total),
              static_cast<ull>(n));
        bool first = true;
        for (uint64_t seq = total - n; seq < total && t.len <= k_bioscall_text; seq++) {
            // A record's slot is its sequence modulo the ring size, so sequence 65537 is read from
            // slot 1. The tail in the head counts records before filtering, and fewer may be
            // listed.
            const BiosCallEntry& e = ring[seq % k_log_ring];
            if (!pass(e.table, e.index))
                continue;
            t.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                  "\"in_exc\":%u,\"frame\":%u}",
                  first ? "" : ",", static_cast<ull>(e.seq), e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra,
                  e.current_func, e.in_exception, e.frame);
            first = false;
        }
    } else {
        uint32_t unique = 0;
        const BiosCallUnique* counts = bioscall_unique(&unique);
        t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"counts\":[", id, static_cast<ull>(total), unique);
        bool first = true;
        // Walks all 2048 slots, since used ones need not be adjacent; a zero count marks a slot
        // with nothing to list. The unique figure in the head is taken before the filters.
        for (uint32_t i = 0; i < 2048 && t.len <= k_bioscall_counts_text; i++) {
            const BiosCallUnique& u = counts[i];
            if (!u.count || !pass(u.table, u.index))
                continue;
            t.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", u.table, u.index,
                  static_cast<ull>(u.count));
            first = false;
        }
    }
    t.add("]}\n");
    t.send();
}

// The active BIOS image against the ROM now in memory.
void handle_bios_info(int id, const char*)
{
    const PsxBiosImage& b = psx_bios_image;
    char image_id[160], sha[160];
    json_escape(image_id, sizeof image_id, b.image_id);
    json_escape(sha, sizeof sha, b.sha256);
    // Only this sum is fetched from memory. The crc32 and sha256 are quoted from the image's
    // description, so match speaks for the word sums alone.
    const uint32_t loaded = memory_get_bios_checksum();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                          "\"bundled\":%u,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                          "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                          "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                          id, image_id, sha, b.crc32, b.size, b.bundled, b.kbless_ram_lo, b.kbless_ram_hi,
                          b.kbless_rom_off, b.shell_entry_phys, b.deliver_event_ret, b.image_wordsum, loaded,
                          loaded == b.image_wordsum ? 1 : 0);
}

}  // namespace KestravinV4::dbg
