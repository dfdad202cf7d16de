// Hooks the runtime calls into the debug server whether or not it runs, and
// the small crash-trace rings they fill. The unrunnable-dispatch ring fills
// in every run (the crash report reads it); the BIOS-call ring, the read
// watch, the cycle watch and the dirty-RAM break only once something arms
// them. Everything here runs on the emulation thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

namespace {

// Both rings hold 65536 entries and are indexed by sequence number & this mask, so entry 65536
// replaces entry 0.
constexpr uint32_t k_ring_mask = 0xFFFFu;
// Both table sizes must be powers of two, because the start slot and the wrap in probe are masks
// with slots - 1.
constexpr uint32_t k_unknown_slots = 1024;
constexpr uint32_t k_bioscall_slots = 2048;

UnknownDispatchEntry s_unknown_ring[k_ring_mask + 1];
// Counts every record since the start and is not wrapped with the ring, so it also tells how many
// entries are held.
uint64_t s_unknown_seq = 0;
UnknownUnique s_unknown_unique[k_unknown_slots];
uint32_t s_unknown_unique_count = 0;

BiosCallEntry s_bioscall_ring[k_ring_mask + 1];
uint64_t s_bioscall_seq = 0;
BiosCallUnique s_bioscall_unique[k_bioscall_slots];
uint32_t s_bioscall_unique_count = 0;

// Probes slot, slot + 1, then the two after, ... over the whole table:
// the caller's match or the first empty slot, or null when full.
template <typename T, typename Match>
T* probe(T* table, uint32_t slots, uint32_t start, Match match)
{
    for (uint32_t i = 0; i < slots; i++) {
        // The mask wraps the walk: in a table of 1024, start 1023 goes on to slot 0. Entries are
        // never removed singly, so reaching an empty slot proves that the key is absent.
        T* s = &table[(start + i) & (slots - 1)];
        if (match(*s))
            return s;
    }
    return nullptr;
}

// A full table loses the count only; the occurrence is in the ring.
void unknown_count(uint32_t phys)
{
    // The low two bits are dropped so that neighbouring words get neighbouring slots: 0x1000
    // starts at slot 0 and 0x1004 at slot 1. 0x2000 also starts at slot 0 and moves on if another
    // address holds it. A phys of 0 marks an empty slot.
    UnknownUnique* u = probe(s_unknown_unique, k_unknown_slots, (phys >> 2) & (k_unknown_slots - 1),
                             [&](const UnknownUnique& s) { return s.phys == phys || s.phys == 0; });
    if (!u)
        return;
    if (u->phys == 0) {
        u->phys = phys;
        s_unknown_unique_count++;
    }
    u->count++;
}

}  // namespace

ReadWatch g_read_watch;
CycleWatch g_cyc_watch;
DirtyBreak g_dirty_break;
Fingerprint g_fp;
FingerprintSlot* g_fp_ring = nullptr;
uint32_t g_fp_head = 0;
uint64_t g_fp_total = 0;
bool g_fp_reset_on_load = false;

const UnknownUnique* unknown_unique(uint32_t* count)
{
    if (count)
        *count = s_unknown_unique_count;
    return s_unknown_unique;
}

const BiosCallEntry* bioscall_ring(uint64_t* seq)
{
    if (seq)
        *seq = s_bioscall_seq;
    return s_bioscall_ring;
}

const BiosCallUnique* bioscall_unique(uint32_t* count)
{
    if (count)
        *count = s_bioscall_unique_count;
    return s_bioscall_unique;
}

void unknown_unique_rebuild()
{
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_unique_count = 0;
    // Only what the ring still holds can be recounted. With 70000 dispatches recorded, 65536 are
    // held and the recount starts at sequence 4464; older ones drop out of the totals.
    const uint64_t held = s_unknown_seq < k_ring_mask + 1 ? s_unknown_seq : k_ring_mask + 1;
    for (uint64_t seq = s_unknown_seq - held; seq < s_unknown_seq; seq++)
        unknown_count(s_unknown_ring[seq & k_ring_mask].phys);
}

void fingerprint_reset(Fingerprint& fp)
{
    fp = Fingerprint{};
    // The four running hashes must start from the basis rather than from the default value, so a
    // plain Fingerprint{} is not enough.
    fp.wr = fp.pc = fp.mmio = fp.sp = k_fnv_basis;
}

}  // namespace KestravinV4::dbg

using namespace KestravinV4::dbg;

extern "C" {

void debug_server_trace_dispatch(uint32_t) {}
void debug_server_log_probe(uint32_t, uint32_t, uint32_t) {}
void debug_server_wait_if_paused(void) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(void) {}
void debug_server_log_sio_write(uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_cyc_observe(void) {}
void debug_server_log_call_entry_cpu(CPUState*) {}
static DebugWriteSink s_write_sink = nullptr;
// There is one sink at a time: a new one replaces the old, and null stops the forwarding.
void debug_server_set_write_sink(DebugWriteSink sink) { s_write_sink = sink; }
void debug_server_trace_write_check(uint32_t o, uint32_t value, uint32_t size)
{
    if (s_write_sink)
        s_write_sink(o, value, size);
}
void host_sampler_start(void) {}

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1)
{
    UnknownDispatchEntry& e = s_unknown_ring[s_unknown_seq & k_ring_mask];
    e = UnknownDispatchEntry{};
    // The number is stored before the counter moves on, so an entry's seq & k_ring_mask is its own
    // slot, and a reader can tell from seq whether the slot was reused.
    e.seq = s_unknown_seq;
    e.addr = addr;
    e.phys = phys;
    e.ra = ra;
    e.a0 = a0;
    e.a1 = a1;
    e.frame = static_cast<uint32_t>(s_frame_count);
    s_unknown_seq++;
    unknown_count(phys);
}

void crash_trace_unknown_get(UnknownDispatchEntry* out, uint64_t index)
{
    // Any index is accepted because it is masked. An index older than the ring yields the newer
    // entry in that slot, and one not yet recorded yields whatever the slot holds; the copied seq
    // shows which.
    if (out)
        *out = s_unknown_ring[index & k_ring_mask];
}

uint64_t crash_trace_unknown_seq_get(void) { return s_unknown_seq; }

// No recent-dispatch ring is kept: the crash report's tail is empty.
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint16_t) { return 0; }

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra)
{
    BiosCallEntry& e = s_bioscall_ring[s_bioscall_seq & k_ring_mask];
    e.seq = s_bioscall_seq;
    e.table = table;
    e.index = index;
    e.func = func;
    e.a0 = a0;
    e.a1 = a1;
    e.a2 = a2;
    e.a3 = a3;
    e.ra = ra;
    e.current_func = g_debug_current_func_addr;
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.in_exception = 0;
    s_bioscall_seq++;
    BiosCallUnique* u =
        probe(s_bioscall_unique, k_bioscall_slots, ((table >> 2) ^ (index * 433u)) & (k_bioscall_slots - 1),
              [&](const BiosCallUnique& s) {
                  // Emptiness is judged by count, not by the key, so table 0 with index 0 remains
                  // a usable key.
                  return (s.table == table && s.index == index && s.count) || s.count == 0;
              });
    // With the table full, a new pair goes uncounted here, but the call is already in the ring.
    if (!u)
        return;
    if (u->count == 0) {
        u->table = table;
        u->index = index;
        s_bioscall_unique_count++;
    }
    u->count++;
}

void debug_server_trace_ram_read_watch(uint32_t address, uint32_t value)
{
    ReadWatch& w = g_read_watch;
    // The range excludes hi, and only reads made during the one frame rec_frame are kept. The sign
    // test has to come before the cast, which would turn a negative value into a huge frame
    // number.
    if (address < w.lo || address >= w.hi || w.rec_frame < 0 || static_cast<uint64_t>(w.rec_frame) != s_frame_count)
        return;
    if (!w.records)
        w.records = static_cast<AccessRecord*>(std::calloc(k_access_records, sizeof(AccessRecord)));
    // A failed allocation and a full buffer both only raise overflow, so the earliest reads are
    // the ones kept. After a failure the next matching read tries the allocation again.
    if (!w.records || w.count >= k_access_records) {
        w.overflow++;
        return;
    }
    AccessRecord& r = w.records[w.count++];
    r = AccessRecord{};
    r.kind = k_access_ram_read;
    r.addr = address;
    r.value = value;
    r.cycle = psx_cycle_count;
}

void debug_server_log_call_entry_fn(uint32_t addr) { g_psx_last_fn_entry = addr; }

// Register 29 is the MIPS stack pointer. The result is 0 until debug_server_set_cpu has handed
// over a context.
uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

void debug_server_note_savestate_loaded(void)
{
    if (!g_fp_reset_on_load)
        return;
    // The request is used up by one load; later loads leave the fingerprint running. The ring's
    // memory is not cleared, but a total of 0 marks its entries as stale.
    g_fp_reset_on_load = false;
    fingerprint_reset(g_fp);
    g_fp_head = 0;
    g_fp_total = 0;
}

int debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* cpu)
{
    CycleWatch& w = g_cyc_watch;
    if (w.armed) {
        // Drops the segment bits, so 0x80010000 and 0xA0010000 both match an anchor of 0x00010000.
        const uint32_t phys = address & 0x1FFFFFFFu;
        const uint64_t cyc = psx_cycle_count;
        // The same address at an unchanged cycle count is taken as a repeat of one dispatch and is
        // not counted twice.
        if (phys != w.last_phys || cyc != w.last_cycle) {
            w.last_phys = phys;
            w.last_cycle = cyc;
            if (w.has_end) {
                // With an end address, the pair measures elapsed cycles: anchor at cycle 1000 and
                // end at 1450 record 450. Meeting the anchor again inside the region does not
                // restart it. If both addresses are equal, one visit opens the region and the next
                // closes it.
                if (!w.in_region && phys == w.anchor_phys) {
                    w.in_region = true;
                    w.region_start = cyc;
                } else if (w.in_region && phys == w.end_phys) {
                    w.ring[w.hits % k_cyc_watch_ring] = {w.hits, phys, cyc - w.region_start};
                    w.hits++;
                    w.in_region = false;
                    if (w.hits >= w.limit)
                        w.armed = false;
                }
            } else if (phys == w.anchor_phys && w.hits < w.limit) {
                // Without an end address the entry holds the absolute cycle count instead of a
                // difference. When hits passes k_cyc_watch_ring, the oldest entries are
                // overwritten.
                w.ring[w.hits % k_cyc_watch_ring] = {w.hits, phys, cyc};
                w.hits++;
                if (w.hits >= w.limit)
                    w.armed = false;
            }
        }
    }
    DirtyBreak& b = g_dirty_break;
    // This range is compared with the address as given, segment bits included, unlike the masked
    // cycle watch above.
    if (!b.active || address < b.lo || address >= b.hi)
        return 0;
    // The break fires once: it disarms itself before saving the registers, and something else has
    // to set active again. The return value of 1 tells the caller of the hit; nothing in here
    // waits.
    b.active = false;
    b.hits++;
    b.target = address;
    // Registers 31, 4 to 7 and 29 are the MIPS return address, arguments and stack pointer;
    // without a context they are recorded as 0.
    b.ra = cpu ? cpu->gpr[31] : 0;
    for (int i = 0; i < 4; i++)
        b.a[i] = cpu ? cpu->gpr[4 + i] : 0;
    b.sp = cpu ? cpu->gpr[29] : 0;
    b.frame = static_cast<uint32_t>(s_frame_count);
    return 1;
}

int host_sampler_supported(void) { return 0; }
uint64_t host_sampler_seq(void) { return 0; }
uint64_t host_sampler_image_base(void) { return 0; }
int host_sampler_get(uint64_t, void*) { return 0; }  // no sample is ever taken

size_t ce_profile_json(char* buf, size_t size)
{
    if (!buf || !size)
        return 0;
    const int n = std::snprintf(buf, size,
                                "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
                                "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                                4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
    // snprintf returns the length the whole text would need, so a cut text is reported as size -
    // 1, the characters actually stored: a 16-byte buffer gives 15.
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

}  // extern "C"
