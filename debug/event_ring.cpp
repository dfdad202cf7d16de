// The runtime event ring: a fixed ring of interrupt and device-timing events
// that the devices fill whether or not the debug server runs. Recording is a
// handful of stores; the text writers run only when a reader asks.
#include "debug/debug_hooks.h"

#include <cstdio>
#include <cstring>

#include "overlay/overlay_loader.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"

extern "C" {
extern uint32_t g_debug_last_store_pc;
}

// Event n lives in slot n % EVENT_RING_RECORDS, so a new event overwrites the one recorded a full
// ring earlier.
static EventRingRecord s_ring[EVENT_RING_RECORDS];
// Number the next event will get, which is also the count recorded since the last clear.
static uint64_t s_seq = 0;

namespace {

// Event n as stored, or null once a newer event has taken its slot.
const EventRingRecord* held(uint64_t n)
{
    const EventRingRecord& r = s_ring[n % EVENT_RING_RECORDS];
    // Both tests are needed: a zeroed slot also carries seq 0, so in an empty ring only n < s_seq
    // keeps event 0 from looking held.
    return n < s_seq && r.seq == n ? &r : nullptr;
}

// With EVENT_RING_RECORDS + 5 events recorded, events 0 to 4 are overwritten and the oldest held
// is 5.
uint64_t oldest_held(void) { return s_seq > EVENT_RING_RECORDS ? s_seq - EVENT_RING_RECORDS : 0; }

int event_text(char* out, size_t size, const EventRingRecord& r)
{
    return std::snprintf(out, size,
                         "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                         "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                         "\"detail\":%u,\"aux\":\"0x%08X\"}",
                         static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                         event_ring_kind_name(r.kind), event_ring_mode_name(r.mode), r.pc, r.func, r.ovl, r.istat,
                         r.imask, static_cast<unsigned>(r.detail), r.aux);
}

}  // namespace

extern "C" {

void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux)
{
    EventRingRecord& r = s_ring[s_seq % EVENT_RING_RECORDS];
    const uint32_t ovl = overlay_loader_native_inprogress();
    r.seq = s_seq++;
    r.cycle = psx_get_cycle_count();
    r.pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.ovl = ovl;
    r.istat = i_stat;
    r.imask = i_mask;
    r.aux = aux;
    r.kind = kind;
    // A nonzero ovl wins over the interpreter flag; with neither set the mode is 1, so recording
    // never stores 0.
    r.mode = ovl ? 2 : g_dirty_interp_active ? 3 : 1;
    r.detail = detail;
}

void event_ring_record(uint16_t kind, uint8_t detail) { event_ring_record_aux(kind, detail, 0); }

// Numbering restarts at 0, so a sequence number a reader kept from before no longer names the same
// event.
void event_ring_clear(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    s_seq = 0;
}

// Hands out the live ring, not a copy; the newest event is at (result - 1) % EVENT_RING_RECORDS,
// and a result of 0 means there is none.
uint64_t event_ring_get(const EventRingRecord** out)
{
    if (out)
        *out = s_ring;
    return s_seq;
}

const char* event_ring_kind_name(uint16_t kind)
{
    static const char* const k_names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                          "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",        "DEQ"};
    return kind < sizeof k_names / sizeof *k_names ? k_names[kind] : "NONE";
}

const char* event_ring_mode_name(uint8_t mode)
{
    switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
    }
}

// Returns the number of events written, or -1 when the file can't be opened; an empty ring gives
// an empty array and 0.
int event_ring_dump_file(const char* path)
{
    FILE* f = std::fopen(path ? path : "event_ring.json", "w");
    if (!f)
        return -1;
    char line[512];
    int written = 0;
    std::fputs("[", f);
    for (uint64_t n = oldest_held(); n < s_seq; n++) {
        const EventRingRecord* r = held(n);
        if (!r)
            continue;
        event_text(line, sizeof line, *r);
        std::fprintf(f, "%s%s", written ? ",\n" : "", line);
        written++;
    }
    std::fputs("]\n", f);
    std::fclose(f);
    return written;
}

size_t event_ring_dump_json(char* buffer, size_t size, int n)
{
    if (!buffer || size == 0)
        return 0;
    size_t len = 0;
    // Appends what fits; the text stays terminated inside the buffer.
    auto put = [&](const char* text) {
        // One byte stays reserved for the terminator, so len never exceeds size - 1 and room can't
        // wrap below zero.
        const size_t t = std::strlen(text), room = size - 1 - len;
        const size_t k = t < room ? t : room;
        std::memcpy(buffer + len, text, k);
        len += k;
        buffer[len] = 0;
    };
    char line[512];
    std::snprintf(line, sizeof line, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(s_seq));
    put(line);
    const uint64_t want = n < 1 ? 256 : static_cast<uint64_t>(n);
    // With 1000 events recorded and n = 100 this starts at 900; the check below moves it up when
    // the ring no longer reaches back that far.
    uint64_t first = s_seq > want ? s_seq - want : 0;
    if (first < oldest_held())
        first = oldest_held();
    bool any = false;
    // The 600 bytes cover a full line of at most 511 characters, its comma and the closing
    // brackets, so no event is cut halfway. Events go out oldest first, so a small buffer loses
    // the newest ones.
    for (uint64_t i = first; i < s_seq && size - len > 600; i++) {
        const EventRingRecord* r = held(i);
        if (!r)
            continue;
        if (any)
            put(",");
        event_text(line, sizeof line, *r);
        put(line);
        any = true;
    }
    put("]}");
    return len;
}

}
