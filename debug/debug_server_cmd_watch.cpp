// The watchpoint table, the write-trace range table and the trace buffers
// init makes, with the commands that keep them. No hook records into the
// buffers yet, so a reset has nothing to clear but what was recorded.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"

namespace KestravinV4::dbg {

Watchpoint g_watchpoints[k_watchpoints] = {};
TraceBuffers g_traces;

namespace {

constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;

}  // namespace

void trace_make(TraceBuffer& b)
{
    if (!b.entries)
        b.entries = static_cast<TraceEntry*>(std::calloc(b.capacity, sizeof(TraceEntry)));
}

// Only the recorded entries are cleared: the rest are still the zero pages
// calloc gave, which a whole memset would make resident for nothing.
void trace_reset(TraceBuffer& b)
{
    if (!b.entries)
        return;
    const uint64_t used = b.total < b.capacity ? b.total : b.capacity;
    std::memset(b.entries, 0, sizeof(TraceEntry) * used);
    b.total = 0;
}

void handle_wtrace_add(int id, const char* line)
{
    uint32_t lo = 0, hi = 0;
    if (!arg_addr(line, "lo", &lo)) {
        send_error(id, "missing lo");
        return;
    }
    if (!arg_addr(line, "hi", &hi)) {
        send_error(id, "missing hi");
        return;
    }
    TraceRanges& r = g_ranges;
    if (r.wtrace_count >= k_wtrace_ranges) {
        send_error(id, "max ranges reached");
        return;
    }
    const int slot = r.wtrace_count++;
    r.wtrace[slot] = {lo & k_phys_mask, hi & k_phys_mask};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                          r.wtrace[slot].lo, r.wtrace[slot].hi);
}

void handle_wtrace_del(int id, const char* line)
{
    TraceRanges& r = g_ranges;
    const long slot = arg_int(line, "slot", -1);
    if (slot < 0 || slot >= r.wtrace_count) {
        send_error(id, "invalid slot");
        return;
    }
    std::memmove(&r.wtrace[slot], &r.wtrace[slot + 1],
                 sizeof(AddrRange) * static_cast<size_t>(r.wtrace_count - slot - 1));
    r.wtrace_count--;
    send_ok(id);
}

void handle_wtrace_clear(int id, const char*)
{
    trace_reset(g_traces.wtrace);
    send_ok(id);
}

}  // namespace KestravinV4::dbg
