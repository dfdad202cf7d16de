// The parity trace and the device-event trace: two large fixed rings that
// line up guest thread scheduling and interrupt requests with a reference
// run. The parity trace follows one guest thread's dispatches and yields
// with up to six watched words and their last writers, and freezes itself
// at a trigger address so that the moments before it stay in the ring. The
// device trace keeps every raised interrupt line. Disarmed, each emitter
// costs one flag test; armed, recording is stores into the fixed rings.
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dirty_ram_diag.h"
#include "runtime/core/psx_timing.h"

namespace {

// Drops the top three address bits, so that the cached and uncached mirrors compare equal:
// 0x80001000 and 0xA0001000 both become 0x1000.
constexpr uint32_t k_phys29 = 0x1FFFFFFFu;
// The kernel's pointer to the current thread pointer.
constexpr uint32_t k_current_tcb_ptr = 0x108u;

// Settings and running state of the parity trace. seq and rseq count the records made in the main
// and the read ring. Slot i of wpc, wcycle, wframe and wtcb describes the last noted write to
// watch[i]; a zero in watch marks an unused slot.
struct ParityState {
    bool frozen;
    uint64_t seq, rseq;
    uint32_t watched_tcb, trigger, epc_off, state_off;
    uint32_t watch[PARITY_WATCH_SLOTS];
    int watch_count;
    uint32_t wpc[PARITY_WATCH_SLOTS];
    uint64_t wcycle[PARITY_WATCH_SLOTS];
    uint32_t wframe[PARITY_WATCH_SLOTS], wtcb[PARITY_WATCH_SLOTS];
    // The thread parity_trace_record last found current. Writes are credited to it, so the credit
    // is only as fresh as the last recorded event.
    uint32_t last_current_tcb;
};

ParityState s_parity;
ParityRecord s_ring[PARITY_TRACE_RECORDS];
ParityRecord s_rring[PARITY_TRACE_RECORDS];
uint64_t s_device_seq = 0;
DeviceTraceRecord s_device_ring[DEVICE_TRACE_RECORDS];

// Copies the k newest of `total` records, oldest first, skipping any slot a
// newer record has taken.
template <typename R, uint32_t Size>
int copy_newest(R* out, int n, const R (&ring)[Size], uint64_t total)
{
    if (!out || n <= 0)
        return 0;
    uint64_t k = static_cast<uint64_t>(n);
    if (k > total)
        k = total;
    if (k > Size)
        k = Size;
    int got = 0;
    // With total 10 and k 3 this visits records 7, 8 and 9. The result may be smaller than k when
    // a slot's number does not match.
    for (uint64_t s = total - k; s < total; s++) {
        const R& r = ring[s % Size];
        if (r.seq == s)
            out[got++] = r;
    }
    return got;
}

// The parity trace's attention on the pages of its watched words: on while
// it is armed, so that stores there reach parity_trace_note_write.
void watch_pages(bool on)
{
    for (int i = 0; i < s_parity.watch_count; i++) {
        const uint32_t a = s_parity.watch[i] & k_phys29;
        if (!s_parity.watch[i] || a >= PSX_RAM_BUFFER_SIZE)
            continue;
        // Folds RAM mirrors onto the one page index the dirty map uses.
        const uint32_t o = a & g_psx_ram_mask;
        dirty_ram_parity_watch_page(o >> PSX_DIRTY_PAGE_SHIFT, on);
        // An unaligned word can end on the next page, so the page of its last byte is switched
        // too; the mask wraps a word at the very end of RAM to the start.
        dirty_ram_parity_watch_page(((o + 3u) & g_psx_ram_mask) >> PSX_DIRTY_PAGE_SHIFT, on);
    }
}

// Turning one page's attention off may turn off a page another watched
// word still needs: put every watched page back afterwards.
void watch_pages_refresh(void)
{
    watch_pages(false);
    if (g_parity_trace_armed)
        watch_pages(true);
}

// Needed whenever the watch list changes, since the slots are matched by index and an old writer
// would be credited to a new address.
void clear_last_writes(void)
{
    std::memset(s_parity.wpc, 0, sizeof s_parity.wpc);
    std::memset(s_parity.wcycle, 0, sizeof s_parity.wcycle);
    std::memset(s_parity.wframe, 0, sizeof s_parity.wframe);
    std::memset(s_parity.wtcb, 0, sizeof s_parity.wtcb);
}

// Copies slots slot_lo up to but not including slot_hi: a main record takes all of them, a read
// record just the one that matched.
void copy_last_writes(ParityRecord& r, int slot_lo, int slot_hi)
{
    for (int i = slot_lo; i < slot_hi; i++) {
        r.wwpc[i] = s_parity.wpc[i];
        r.wwcy[i] = s_parity.wcycle[i];
        r.wwf[i] = s_parity.wframe[i];
        r.wwt[i] = s_parity.wtcb[i];
    }
}

// Half-open ranges: two bytes at 0x1002 overlap the word at 0x1000, while a write at 0x1004 does
// not.
bool overlaps(uint32_t a, uint32_t an, uint32_t b, uint32_t bn) { return a < b + bn && b < a + an; }

}  // namespace

extern "C" {

int g_parity_trace_armed = 0;
int g_device_trace_armed = 0;

void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count)
{
    // Must come before the list is replaced: watch_pages walks the current list, and the old pages
    // could not be found afterwards.
    watch_pages(false);
    s_parity.watched_tcb = watched_tcb;
    s_parity.trigger = trigger;
    s_parity.epc_off = epc_off;
    s_parity.state_off = state_off;
    // A null list or a negative count watches nothing; extra addresses beyond the slots are
    // ignored.
    s_parity.watch_count = !watch || count < 0 ? 0 : count > PARITY_WATCH_SLOTS ? PARITY_WATCH_SLOTS : count;
    for (int i = 0; i < PARITY_WATCH_SLOTS; i++)
        s_parity.watch[i] = i < s_parity.watch_count ? watch[i] : 0;
    clear_last_writes();
    // Read records belong to the old watch list, so their count restarts. The main ring, its count
    // and the frozen state are kept.
    s_parity.rseq = 0;
    if (g_parity_trace_armed)
        watch_pages(true);
}

// The flag is set before the refresh, which reads it to decide whether pages go back on. Arming
// neither clears the rings nor lifts a freeze; parity_trace_reset does both.
void parity_trace_arm(int on)
{
    g_parity_trace_armed = on != 0;
    watch_pages_refresh();
}
int parity_trace_is_armed(void) { return g_parity_trace_armed; }
int parity_trace_is_frozen(void) { return s_parity.frozen; }
uint64_t parity_trace_total(void) { return s_parity.seq; }
uint64_t parity_trace_reads_total(void) { return s_parity.rseq; }

// Empties both rings and lifts the freeze, but keeps the settings and the armed flag, so an armed
// trace starts recording again at once.
void parity_trace_reset(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    std::memset(s_rring, 0, sizeof s_rring);
    s_parity.seq = s_parity.rseq = 0;
    s_parity.frozen = false;
    clear_last_writes();
    s_parity.last_current_tcb = 0;
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, ParityReadFn read,
                         CPUState* ctx)
{
    if (!g_parity_trace_armed || s_parity.frozen)
        return;
    // Without a reader every guest word counts as 0.
    auto word = [&](uint32_t addr) { return read ? read(ctx, addr) : 0u; };
    // Two steps: the word at 0x108 points to the place that holds the current thread's pointer.
    const uint32_t ptr = word(k_current_tcb_ptr);
    const uint32_t cur = ptr ? word(ptr) : 0u;
    // Stored before the thread filter below, so that writes made by other threads are credited to
    // them and not to the watched one.
    s_parity.last_current_tcb = cur;
    const uint32_t watched = s_parity.watched_tcb;
    // A watched thread of 0 turns the filter off and records every thread; epc and state then stay
    // 0, having no thread block to be read from.
    if (watched && cur != watched)
        return;

    const uint64_t seq = s_parity.seq;
    ParityRecord& r = s_ring[seq % PARITY_TRACE_RECORDS];
    r.seq = seq;
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.kind = kind;
    r.cycle = psx_get_cycle_count();
    r.cur_tcb = cur;
    r.pc = pc;
    r.ra = ra;
    r.sp = sp;
    r.epc = watched ? word(watched + s_parity.epc_off) : 0u;
    r.state = watched ? word(watched + s_parity.state_off) : 0u;
    r.target = target;
    for (int i = 0; i < PARITY_WATCH_SLOTS; i++)
        r.w[i] = i < s_parity.watch_count && s_parity.watch[i] ? word(s_parity.watch[i]) : 0u;
    copy_last_writes(r, 0, PARITY_WATCH_SLOTS);
    s_parity.seq = seq + 1;
    // The triggering event is stored first and then relabelled, so it is the last record in the
    // ring and its own kind is replaced by 6, "trigger". With a watched thread set, only that
    // thread can trip it. A trigger of 0 never fires.
    if (s_parity.trigger && target == s_parity.trigger) {
        r.kind = 6;
        s_parity.frozen = true;
    }
}

void parity_trace_note_write(uint32_t addr, uint32_t size, uint32_t writer_pc)
{
    if (!g_parity_trace_armed || s_parity.frozen)
        return;
    // A size of 0 is treated as one byte, so that the write can still overlap a word.
    const uint32_t a = addr & k_phys29, n = size ? size : 1u;
    // No early exit: one write may touch several watched words and updates each of them.
    for (int i = 0; i < s_parity.watch_count; i++) {
        if (!s_parity.watch[i] || !overlaps(a, n, s_parity.watch[i] & k_phys29, 4))
            continue;
        s_parity.wpc[i] = writer_pc;
        s_parity.wcycle[i] = psx_get_cycle_count();
        s_parity.wframe[i] = static_cast<uint32_t>(s_frame_count);
        s_parity.wtcb[i] = s_parity.last_current_tcb;
    }
}

// Records a read that overlaps a watched word, taking it as four bytes wide. The record's fields
// are reused: epc holds the address as given, target and w[i] hold b, and pc holds c.
void parity_trace_note_read(uint32_t addr, uint32_t b, uint32_t c)
{
    if (!g_parity_trace_armed || s_parity.frozen)
        return;
    const uint32_t a = addr & k_phys29;
    for (int i = 0; i < s_parity.watch_count; i++) {
        if (!s_parity.watch[i] || !overlaps(a, 4, s_parity.watch[i] & k_phys29, 4))
            continue;
        const uint64_t seq = s_parity.rseq;
        ParityRecord& r = s_rring[seq % PARITY_TRACE_RECORDS];
        // Clears what an older record left in the slot, since just one watch slot is filled in
        // here.
        r = {};
        r.seq = seq;
        r.frame = static_cast<uint32_t>(s_frame_count);
        r.cycle = psx_get_cycle_count();
        r.pc = c;
        r.epc = addr;
        r.target = b;
        r.w[i] = b;
        copy_last_writes(r, i, i + 1);
        s_parity.rseq = seq + 1;
        // One record per read, even when it overlaps two watched words; the lowest slot gets it.
        return;
    }
}

int parity_trace_get(ParityRecord* out, int n) { return copy_newest(out, n, s_ring, s_parity.seq); }
int parity_trace_reads_get(ParityRecord* out, int n) { return copy_newest(out, n, s_rring, s_parity.rseq); }

// The position in the table is the kind number, so the order must stay; entry 6 is the kind
// parity_trace_record sets on a trigger.
const char* parity_kind_str(uint32_t kind)
{
    static const char* const k_names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < sizeof k_names / sizeof *k_names ? k_names[kind] : "?";
}

void device_trace_arm(int on) { g_device_trace_armed = on != 0; }
int device_trace_is_armed(void) { return g_device_trace_armed; }
uint64_t device_trace_total(void) { return s_device_seq; }

void device_trace_reset(void)
{
    std::memset(s_device_ring, 0, sizeof s_device_ring);
    s_device_seq = 0;
}

// Unlike the parity trace this has no filter and no freeze: while armed, each call takes a slot,
// and the oldest records are overwritten.
void device_trace_note(uint32_t source, uint32_t value)
{
    if (!g_device_trace_armed)
        return;
    DeviceTraceRecord& r = s_device_ring[s_device_seq % DEVICE_TRACE_RECORDS];
    // The record gets the number that chose its slot, which is what copy_newest checks when
    // reading back.
    r.seq = s_device_seq++;
    r.cycle = psx_get_cycle_count();
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.src = source;
    r.detail = value;
}

int device_trace_get(DeviceTraceRecord* out, int n) { return copy_newest(out, n, s_device_ring, s_device_seq); }

const char* device_source_str(uint32_t source)
{
    static const char* const k_names[] = {"vblank", "gpu",  "cdrom", "dma",  "timer0", "timer1",
                                          "timer2", "sio0", "sio1",  "spu", "pio"};
    return source < sizeof k_names / sizeof *k_names ? k_names[source] : "?";
}

}
