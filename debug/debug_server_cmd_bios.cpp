// The BIOS shortcut layer's call ring and the guest's TTY output as the
// debug server lists them.
#include <cstdio>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_guest_tty.h"

namespace KestravinV4::dbg {

namespace {

constexpr size_t k_hle_text = 8388096;  // no entry is started past this

}  // namespace

void handle_hle_dump(int id, const char* line)
{
    const long tail = arg_int(line, "tail", 0);
    const long fn = arg_int(line, "fn", -1);
    const long route = arg_int(line, "route", -1);
    const long since = arg_int(line, "since", -1);
    const uint64_t total = psx_hle_ring_seq();
    using ull = unsigned long long;
    if (tail <= 0) {
        debug_server_send_fmt(
            "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}", id,
            psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
            static_cast<ull>(total));
        return;
    }
    // The start counts back from the newest entry, and never reaches below
    // the oldest one the ring still holds.
    const uint64_t held = total < PSX_HLE_RING_SIZE ? total : PSX_HLE_RING_SIZE;
    const uint64_t want = static_cast<uint64_t>(tail) < held ? static_cast<uint64_t>(tail) : held;
    uint64_t start = total - want;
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
        const HleCallRecord* r = psx_hle_ring_entry(seq);
        if (!r || (fn >= 0 && r->fn != static_cast<uint64_t>(fn)) || (route >= 0 && r->route != route))
            continue;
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
        first = false;
    }
    std::snprintf(buf, sizeof buf, "],\"truncated\":%d}", truncated ? 1 : 0);
    s += buf;
    debug_server_send_line(s.c_str());
}

void handle_guest_tty_dump(int id, const char* line)
{
    long tail = arg_int(line, "tail", 4096);
    tail = tail < 0 ? 0 : tail > 65536 ? 65536 : tail;
    std::string bytes(static_cast<size_t>(tail), '\0');
    uint64_t total = 0;
    const uint64_t n = psx_guest_tty_snapshot(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &total);
    char head[160];
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id,
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(n));
    std::string s = head;
    static const char k_hex[] = "0123456789abcdef";
    for (uint64_t i = 0; i < n; i++) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        s += k_hex[b >> 4];
        s += k_hex[b & 15];
    }
    s += "\"}\n";  // ends with a line break of its own, as the dirty-RAM replies
    debug_server_send_line(s.c_str());
}

}  // namespace KestravinV4::dbg
