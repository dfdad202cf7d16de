// The small rings of the machine core that tell why the guest stopped
// making progress: exception deliveries with their exits and per-source
// counts, stores to the watched game word, GPU DMA holds, stack switches
// and the newest dispatches. Each lists the newest entries it is asked for,
// oldest first, never more than its ring holds.
#include <cstdio>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

namespace {

using ull = unsigned long long;

// How many entries a listing walks back from total. The result never exceeds total, so the
// callers' total - n cannot wrap below zero, and never exceeds capacity, so no slot is visited
// twice. With count 500, total 90 and capacity 128 it gives 90; an empty ring gives 0 whatever the
// count.
uint64_t last_n(long count, uint64_t total, uint64_t capacity)
{
    // The floor comes before the cast: a negative count turned unsigned would become huge and
    // select the whole ring instead of one entry.
    const uint64_t c = count < 1 ? 1 : static_cast<uint64_t>(count);
    const uint64_t held = total < capacity ? total : capacity;
    return c < held ? c : held;
}

}  // namespace

// Takes no arguments. The counters come from one psx_irq_get_stats call, except the deliveries:
// those are g_irqctx_seq, the same counter handle_irqctx_ring reports as its total, so the two
// replies can be matched.
void handle_irq_exc_stats(int id, const char*)
{
    // The position is the index into line_deliveries and line_cycles, so the order must follow
    // those arrays. The loop below runs to a literal 12, which has to change together with this
    // table.
    static const char* const k_sources[] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                            "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
    PsxIrqStats st{};
    psx_irq_get_stats(&st);
    Text t(2048);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"cycle\":%llu,\"frame\":%llu,\"deliveries\":%llu,\"exits\":%llu,\"exc_cycles\":%llu,"
          "\"src\":{",
          id, static_cast<ull>(psx_get_cycle_count()), static_cast<ull>(s_frame_count),
          static_cast<ull>(g_irqctx_seq), static_cast<ull>(st.handler_exits), static_cast<ull>(st.handler_cycles));
    for (int i = 0; i < 12; i++)
        t.add("%s\"%s\":{\"n\":%llu,\"cyc\":%llu}", i ? "," : "", k_sources[i],
              static_cast<ull>(st.line_deliveries[i]), static_cast<ull>(st.line_cycles[i]));
    t.add("}}");
    t.send();
}

// Picks the newest n records first and applies the frame filter to those only. A filter for older
// frames can therefore yield fewer than count entries, or none, even if matching records sit
// further back in the ring.
void handle_irqctx_ring(int id, const char* line)
{
    const FrameFilter frames(line);
    const long count = clamp_arg(line, "count", 128, 1, PSX_IRQCTX_RING_SIZE);
    // Read once, so that the reported total, n and the first sequence listed all agree.
    const uint64_t total = g_irqctx_seq;
    const uint64_t n = last_n(count, total, PSX_IRQCTX_RING_SIZE);
    const size_t limit = n * 480;
    Text t(limit + 512);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    int emitted = 0;
    for (uint64_t seq = total - n; seq < total && t.len < limit; seq++) {
        // Sequence s lives in slot s modulo the ring size; last_n keeps the walk within the
        // sequences whose slots have not been reused.
        const IrqContextRecord& e = g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE];
        if (!frames.pass(e.frame))
            continue;
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
              "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
              "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
              "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
              "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\","
              "\"pump_site\":%u,\"exit_cycle\":%llu}",
              emitted ? "," : "", static_cast<ull>(e.seq), static_cast<ull>(e.cycle), e.frame, e.vblank, e.d44,
              e.cdrom_active, e.dma_depth, e.sr, e.istat, e.imask, e.take_pc, e.real_epc, e.exit_pc, e.exit_reason,
              e.same_thread, e.restored, e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved, e.ra_exit, e.ra_saved,
              e.redirects, e.entry_sp, e.pump_site, static_cast<ull>(e.exit_cycle));
        // Counts what passed the filter. It also decides the comma, since the first sequence
        // walked may have been skipped.
        emitted++;
    }
    t.add("],\"emitted\":%d}", emitted);
    t.send();
}

// Lists the whole ring, with no count or frame filter. Every entry walked is printed, so comparing
// seq with the first sequence is enough to place the commas.
void handle_d44_ring(int id, const char*)
{
    const uint64_t total = g_d44_seq;
    const uint64_t n = last_n(PSX_D44_RING_SIZE, total, PSX_D44_RING_SIZE);
    Text t(8192);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    // Stopping at 7936 leaves 256 of the 8192 bytes. An entry begun just below that takes about
    // 200 characters at its widest, so it and the closing still fit.
    for (uint64_t seq = total - n; seq < total && t.len < 7936; seq++) {
        const D44WatchEntry& e = g_d44_ring[seq % PSX_D44_RING_SIZE];
        t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
              "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
              seq == total - n ? "" : ",", static_cast<ull>(e.seq), e.frame, e.old_value, e.new_value, e.store_pc,
              static_cast<int>(e.dma_depth), static_cast<int>(e.dma_channel), e.dma_madr, e.dma_bcr);
    }
    t.add("]}");
    t.send();
}

// Sends the running counters alone, hence the null ring pointer. Reply keys and fields differ in
// name: "words" carries s.steps and "steps" carries s.iterations, a pairing handle_dma_hold_ring
// repeats for each record.
void handle_dma_hold_stats(int id, const char*)
{
    GpuHoldStats s{};
    dma_debug_get_gpu_hold(&s, nullptr);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,"
                          "\"words\":%llu,\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,"
                          "\"exc_host_us\":%llu}",
                          id, static_cast<ull>(s_frame_count), static_cast<ull>(s.holds), static_cast<ull>(s.cycles),
                          static_cast<ull>(s.microseconds), static_cast<ull>(s.steps), static_cast<ull>(s.iterations),
                          static_cast<ull>(s.in_exception_holds), static_cast<ull>(s.in_exception_cycles),
                          static_cast<ull>(s.in_exception_microseconds));
}

void handle_dma_hold_ring(int id, const char* line)
{
    const long count = arg_int(line, "count", 256);
    const FrameFilter frames(line);
    GpuHoldStats s{};
    const GpuHoldRecord* ring = nullptr;
    dma_debug_get_gpu_hold(&s, &ring);
    const uint64_t total = s.holds;
    // The count goes in as the client sent it; last_n does the clamping, so zero or a negative
    // number lists one entry when the ring has any.
    const uint64_t n = last_n(count, total, PSX_GPU_HOLD_RING);
    const size_t limit = n * 260;
    Text t(limit + 256);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    int emitted = 0;
    // A ring pointer still null after the call gives an empty list rather than a read through it.
    for (uint64_t seq = total - n; ring && seq < total && t.len + 4 < limit; seq++) {
        const GpuHoldRecord& e = ring[seq % PSX_GPU_HOLD_RING];
        if (!frames.pass(e.frame))
            continue;
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%u,\"words\":%u,\"steps\":%u,"
              "\"host_us\":%u,\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
              emitted ? "," : "", static_cast<ull>(e.seq), static_cast<ull>(e.start_cycle), e.frame, e.cycles,
              e.steps, e.iterations, e.microseconds, e.store_pc, e.madr, e.in_exception, e.still_active);
        emitted++;
    }
    t.add("],\"emitted\":%d}", emitted);
    t.send();
}

// Entries are unfiltered, so the reply carries no "emitted" count. The keys "target" and "ra" come
// from the fields addr and r31, the latter being the MIPS return address register.
void handle_sp_ring(int id, const char* line)
{
    const uint64_t total = g_spdom_seq;
    const uint64_t n = last_n(arg_int(line, "count", 64), total, PSX_SPDOM_RING_SIZE);
    const size_t limit = n * 200;
    // The 256 bytes past the limit hold the entry that starts just below it, at most about 180
    // characters, and the closing brackets. They also hold the opening and closing when n is 0.
    Text t(limit + 256);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    for (uint64_t seq = total - n; seq < total && t.len < limit; seq++) {
        const SpdomEntry& e = g_spdom_ring[seq % PSX_SPDOM_RING_SIZE];
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
              "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
              seq == total - n ? "" : ",", static_cast<ull>(e.seq), static_cast<ull>(e.cycle), e.frame, e.prev_sp,
              e.new_sp, e.addr, e.r31, e.tcb);
    }
    t.add("]}");
    t.send();
}

void handle_disp_ring(int id, const char* line)
{
    const uint64_t total = g_disp_tail_seq;
    const uint64_t n = last_n(arg_int(line, "count", 64), total, PSX_DISP_TAIL_SIZE);
    // 130 characters per entry plus 56 towards the opening. For n = 64 the entries stop at 8376 in
    // a buffer of 8576; an entry needs under 120, so the last one begun and the closing fit in the
    // remaining 200.
    const size_t limit = n * 130 + 56;
    Text t(n * 130 + 256);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    for (uint64_t seq = total - n; seq < total && t.len < limit; seq++) {
        const DispTailEntry& e = g_disp_tail[seq % PSX_DISP_TAIL_SIZE];
        // The sequence printed is the loop's own, where the other listings here print the one
        // stored in the record.
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
              seq == total - n ? "" : ",", static_cast<ull>(seq), static_cast<ull>(e.cycle), e.addr, e.r31, e.sp);
    }
    t.add("]}");
    t.send();
}

}  // namespace KestravinV4::dbg
