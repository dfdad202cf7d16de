// The BIOS shortcut layer's call ring as the debug server lists it.
#include <cstdio>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_bios_hle.h"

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

}  // namespace KestravinV4::dbg
