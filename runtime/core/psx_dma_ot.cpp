// The GPU's ordering-table walk: a generic linked-list step machine (one
// header or packet word per cycle of guest time), the table channel 2 uses
// to feed packets to GP0, the walk's start with its CPU hold, its cancel,
// and the walk and hold statistics the debug server reads.
//
// A list is a chain of packets, each headed by a word whose high 8 bits
// count the words that follow and whose low 24 bits address the next
// header; 0xFFFFFF ends it. A node of k words costs k + 1 cycles from its
// header to the next, an empty node 1, and the first header is read 1 cycle
// after the start. A list that never ends stops after the node limit.
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "platform/clock.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"

// Walks the list in steps timed in guest cycles, and feeds each packet word to GP0 through a table
// of callbacks. dma_ot_start sets up the walk in g_dma_state and then drains it at once for a
// render pass, holds the CPU while device service moves it, or leaves it active for
// dma_ot_advance. Reaching the end or the node limit runs the completion callback, which updates
// MADR and completes the channel; a cancel skips that and clears the walk. The statistics and hold
// records live outside the walk state, so the end of a walk must be recorded before that state is
// cleared.
extern "C" uint32_t g_debug_last_store_pc;

// ---- walk statistics -----------------------------------------------------------------
static GpuOtStats s_gpu_ot_stats;
static uint64_t s_gpu_ot_start_cycle = 0;
// CHCR reads made during the current walk; a cancel stores the count, which shows how long the
// guest polled before giving up.
static uint64_t s_gpu_ot_polls_this_walk = 0;

// ---- CPU holds ---------------------------------------------------------------------------
static GpuHoldStats s_hold_stats;
static GpuHoldRecord s_hold_ring[PSX_GPU_HOLD_RING];

enum : uint16_t { k_ev_dma_sched = 8 };
enum : uint32_t { k_timeline_walk_start = 4, k_timeline_walk_end = 5 };
// Doubles as the mask for a header's link field: header 0x02001000 gives a count of 2 and a link
// of 0x001000.
static constexpr uint32_t k_terminator = 0xFFFFFFu;

// Saturates where a plain cast would wrap: 0x100000000 becomes 0xFFFFFFFF, not 0.
static inline uint32_t cap_u32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// ---- the step machine ------------------------------------------------------------------

static uint32_t resolve(const DmaLinkedListOps* ops, void* ctx, uint32_t addr)
{
    return ops->resolve_address ? ops->resolve_address(ctx, addr) : addr;
}

// Marks the walk inactive before the callback runs, but keeps node, nodes and steps, which
// gpu_ll_complete reads.
static void finish(DmaLinkedListWalk* w, const DmaLinkedListOps* ops, void* ctx, int aborted)
{
    w->aborted = static_cast<uint8_t>(aborted);
    w->active = 0;
    w->state = 0;
    w->delay = 0;
    if (ops->complete)
        ops->complete(ctx, aborted);
}

// One step; returns the cycles until the next one.
static uint32_t step(DmaLinkedListWalk* w, const DmaLinkedListOps* ops, void* ctx)
{
    switch (w->state) {
    case 1: {
        // Tested before the header is read, so an aborted walk's node is the first one not
        // visited. This is what ends a list that links back to itself.
        if (w->nodes >= w->node_limit) {
            finish(w, ops, ctx, 1);
            return 0;
        }
        // An address reached through a link was already resolved when the link was followed, so
        // the hook must accept its own results.
        w->node = resolve(ops, ctx, w->node);
        const uint32_t header = ops->read_word(ctx, w->node);
        if (ops->observe_header)
            ops->observe_header(ctx, w->node, header);
        w->count = header >> 24;
        w->next = header & k_terminator;
        w->index = 0;
        w->nodes++;
        w->steps++;
        if (w->count != 0) {
            // The node's begin step falls in the same cycle as its header.
            w->state = 2;
            w->emit = 1;
            // Zero cycles makes the advance loop run the begin step at once, even with no cycles
            // left to spend.
            return 0;
        }
        // An empty node has no begin step of its own, so the hook is called here with a count of
        // 0, and the state stays at 1 for the next header.
        w->empty_nodes++;
        w->emit = ops->begin_node ? (ops->begin_node(ctx, w->node, 0) != 0) : 1;
        if (w->next == k_terminator)
            finish(w, ops, ctx, 0);
        else
            w->node = resolve(ops, ctx, w->next);
        return 1;
    }
    case 2:
        w->emit = ops->begin_node ? (ops->begin_node(ctx, w->node, w->count) != 0) : 1;
        w->state = 3;
        return 1;
    case 3: {
        // The extra 4 skips the header: word 0 of a node at 0x1000 is at 0x1004. Each word is
        // resolved separately, not just the node's base.
        const uint32_t addr = resolve(ops, ctx, w->node + 4u * w->index + 4u);
        if (w->emit && ops->emit_word)
            ops->emit_word(ctx, addr, ops->read_word(ctx, addr));
        else if (w->emit)
            (void)ops->read_word(ctx, addr);
        w->index++;
        w->steps++;
        if (w->index >= w->count) {
            if (w->next == k_terminator) {
                finish(w, ops, ctx, 0);
            } else {
                w->node = resolve(ops, ctx, w->next);
                w->state = 1;
            }
        }
        return 1;
    }
    // An active walk in an unknown state is ended as aborted, so the advance loop cannot spin on
    // it.
    default:
        finish(w, ops, ctx, 1);
        return 0;
    }
}

extern "C" {

// Reads nothing yet: the first header is fetched when the delay of 1 runs out.
void dma_gpu_ll_start(DmaLinkedListWalk* w, uint32_t addr, uint32_t node_limit)
{
    std::memset(w, 0, sizeof *w);
    w->active = 1;
    w->state = 1;
    w->start = addr;
    w->node = addr;
    w->delay = 1;
    w->node_limit = node_limit;
    w->empty_nodes = -1;
}

void dma_gpu_ll_cancel(DmaLinkedListWalk* w) { std::memset(w, 0, sizeof *w); }

uint32_t dma_gpu_ll_cycles_to_event(const DmaLinkedListWalk* w)
{
    if (!w->active)
        return 0xFFFFFFFFu;
    // Not less than 1 for an active walk, so a caller that advances by the answer moves time
    // forward.
    return w->delay ? w->delay : 1u;
}

// Spends n cycles on the walk and stores the unspent part of the last step's cost as the delay.
// For a single packet of two words, the header falls on cycle 1 and the words on cycles 2 and 3. A
// call with n = 2 reads the header and the first word and leaves a delay of 1; a further call with
// n = 1 emits the second word and finishes.
void dma_gpu_ll_advance(DmaLinkedListWalk* w, uint32_t n, const DmaLinkedListOps* ops, void* ctx)
{
    if (!ops || n == 0 || !w->active || !ops->read_word)
        return;
    // When n equals the delay the step is due now, so only a smaller n returns early.
    if (n < w->delay) {
        w->delay -= n;
        return;
    }
    n -= w->delay;
    w->delay = 0;
    while (w->active) {
        const uint32_t d = step(w, ops, ctx);
        if (!w->active)
            break;
        if (n < d) {
            w->delay = d - n;
            break;
        }
        n -= d;
    }
}

}  // extern "C"

// ---- channel 2's table ---------------------------------------------------------------------

static void record_walk_end(const DmaLinkedListWalk& w)
{
    GpuOtStats& s = s_gpu_ot_stats;
    const uint64_t cycles = psx_cycle_count - s_gpu_ot_start_cycle;
    s.last_nodes = w.nodes;
    s.last_steps = w.steps;
    s.last_cycles = cycles;
    if (w.nodes > s.max_nodes)
        s.max_nodes = w.nodes;
    if (w.steps > s.max_steps)
        s.max_steps = w.steps;
    if (cycles > s.max_cycles)
        s.max_cycles = cycles;
}

static uint32_t gpu_ll_resolve_address(void*, uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }
static uint32_t gpu_ll_read_word(void*, uint32_t addr) { return psx_read_word(addr); }
static void gpu_ll_observe_header(void*, uint32_t addr, uint32_t header)
{
    gpu_ws_validate_linked_list_header(addr, header);
}
static int gpu_ll_begin_node(void*, uint32_t addr, uint32_t count)
{
    gpu_ws_validate_linked_list_node(addr, count);
    gpu_set_gp0_linked_list_node(addr, count);
    return 1;
}
static void gpu_ll_emit_word(void*, uint32_t addr, uint32_t word)
{
    // The source address goes first, so that it is in place when GP0 takes the word.
    gpu_set_gp0_source(addr);
    gpu_write_gp0(word);
}
// Runs for aborted walks too, and they count as completed. MADR is set before
// dma_complete_transfer, which may raise the interrupt, so a handler finds the final value:
// 0xFFFFFF after a normal end, or the unvisited node after an abort.
static void gpu_ll_complete(void*, int aborted)
{
    const DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    s_gpu_ot_stats.walks_completed++;
    record_walk_end(w);
    gpu_timeline_note(k_timeline_walk_end, w.nodes, w.steps);
    dma_channel(PSX_DMA_GPU).madr = aborted ? w.node : k_terminator;
    gpu_ws_end_linked_list();
    dma_complete_transfer(PSX_DMA_GPU);
}

extern "C" const DmaLinkedListOps gpu_ll_ops = {
    gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_observe_header,
    gpu_ll_begin_node,      gpu_ll_emit_word, gpu_ll_complete,
};

// ---- start, hold, advance, cancel ------------------------------------------------------------

// The CPU stands still while the service loop drives the walk: each
// iteration charges exactly the distance to the next step.
static void hold_cpu_for_walk(void)
{
    DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    const uint64_t start = psx_get_cycle_count();
    const uint64_t t0 = KestravinV4::host_clock_mono_ns();
    // Not zero when a restart holds the CPU for a walk already under way; the record counts just
    // the steps made during this hold.
    const uint32_t steps0 = w.steps;
    uint32_t iterations = 0;
    // Also ends if the channel loses its start bit or its DPCR enable while devices are serviced.
    while (w.active && dma_channel_running(PSX_DMA_GPU)) {
        const uint32_t before = w.steps;
        psx_advance_cycles(dma_gpu_ll_cycles_to_event(&w));
        psx_devices_service_to_now();
        iterations++;
        // Each due event reads at least a header or a packet word, so an unchanged count means
        // that service did not move the walk. Leaving here keeps the CPU from being held forever;
        // the record then shows the walk as still active.
        if (w.active && w.steps == before)
            break;
    }
    const uint32_t steps = w.steps - steps0;
    const uint64_t held = psx_get_cycle_count() - start;
    const uint64_t us = (KestravinV4::host_clock_mono_ns() - t0) / 1000u;
    const bool in_exc = psx_get_in_exception() != 0;

    GpuHoldStats& hs = s_hold_stats;
    // Indexed by the count before it is raised, so seq modulo the ring size gives a record's slot.
    GpuHoldRecord& r = s_hold_ring[hs.holds % PSX_GPU_HOLD_RING];
    r.seq = hs.holds;
    r.start_cycle = start;
    r.cycles = cap_u32(held);
    r.steps = steps;
    r.iterations = iterations;
    r.microseconds = cap_u32(us);
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.store_pc = g_debug_last_store_pc;
    r.madr = dma_channel(PSX_DMA_GPU).madr;
    r.in_exception = in_exc ? 1 : 0;
    r.still_active = w.active;
    hs.holds++;
    hs.cycles += held;
    hs.microseconds += us;
    hs.steps += steps;
    hs.iterations += iterations;
    if (in_exc) {
        hs.in_exception_holds++;
        hs.in_exception_cycles += held;
        hs.in_exception_microseconds += us;
    }
}

void dma_ot_start(uint32_t chcr)
{
    DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    // A start during a walk does not begin again from MADR; the walk goes on from its current
    // node.
    if (w.active) {
        s_gpu_ot_stats.restarts++;
    } else {
        const uint32_t addr = psx_mod_gpu_dma_resolve_address(dma_channel(PSX_DMA_GPU).madr);
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(addr);
        dma_gpu_ll_start(&w, addr, PSX_DMA_GPU_LL_NODE_LIMIT);
        gpu_timeline_note(k_timeline_walk_start, addr, 0);
        event_ring_record_aux(k_ev_dma_sched, PSX_DMA_GPU, chcr);
        s_gpu_ot_stats.walks_started++;
        // Set after the walk is in place and before any step runs, as record_walk_end measures
        // from it.
        s_gpu_ot_start_cycle = psx_cycle_count;
        s_gpu_ot_polls_this_walk = 0;
    }
    if (g_psx_render_pass_active) {
        // A render pass sees the whole list drawn before the start returns.
        while (g_psx_render_pass_active && w.active)
            dma_gpu_ll_advance(&w, 0xFFFFFFFFu, &gpu_ll_ops, nullptr);
        return;
    }
    // Within device service a hold would enter the service loop again, and in a replay or with
    // guest time frozen it must not advance the clock. The walk stays active instead.
    if (!psx_in_device_service && !g_ls_replay_active && !g_psx_guest_time_frozen)
        hold_cpu_for_walk();
}

void dma_ot_advance(uint32_t n)
{
    // Publishes the transfer in progress before any word moves, for the bus to read during the
    // walk's accesses. The address is the node at entry and is not updated as the walk goes on to
    // later nodes.
    g_dma_cur_ch = PSX_DMA_GPU;
    g_dma_cur_madr = g_dma_state.gpu_linked_list.node;
    g_dma_cur_bcr = dma_channel(PSX_DMA_GPU).bcr;
    g_dma_initiator_pc = dma_channel_initiator_pc(PSX_DMA_GPU);
    dma_gpu_ll_advance(&g_dma_state.gpu_linked_list, n, &gpu_ll_ops, nullptr);
}

uint32_t dma_ot_cycles_to_event(void) { return dma_gpu_ll_cycles_to_event(&g_dma_state.gpu_linked_list); }
bool dma_ot_active(void) { return g_dma_state.gpu_linked_list.active != 0; }

void dma_ot_cancel(void)
{
    DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    GpuOtStats& s = s_gpu_ot_stats;
    // Statistics come first, because the cancel at the end clears the whole walk. The completion
    // callback is not run, so MADR stays as it was and no interrupt is raised from here.
    record_walk_end(w);
    s.walks_cancelled++;
    GpuOtCancelRecord& c = s.cancels[s.cancel_index % PSX_GPU_OT_CANCEL_RING];
    c.store_pc = g_debug_last_store_pc;
    c.chcr = dma_channel(PSX_DMA_GPU).chcr;
    c.nodes = w.nodes;
    c.steps = w.steps;
    c.cycles = cap_u32(psx_cycle_count - s_gpu_ot_start_cycle);
    c.chcr_reads = cap_u32(s_gpu_ot_polls_this_walk);
    s.cancel_index++;
    gpu_ws_end_linked_list();
    dma_gpu_ll_cancel(&w);
}

void dma_ot_note_chcr_read(void)
{
    s_gpu_ot_stats.chcr_reads++;
    if (g_dma_state.gpu_linked_list.active) {
        s_gpu_ot_stats.chcr_reads_in_walk++;
        s_gpu_ot_polls_this_walk++;
    }
}

void dma_ot_reset(void)
{
    std::memset(&s_gpu_ot_stats, 0, sizeof s_gpu_ot_stats);
    std::memset(&s_hold_stats, 0, sizeof s_hold_stats);
    std::memset(s_hold_ring, 0, sizeof s_hold_ring);
    s_gpu_ot_start_cycle = 0;
    s_gpu_ot_polls_this_walk = 0;
}

// ---- diagnostics ----------------------------------------------------------------------------------

extern "C" {

void dma_debug_get_gpu_ot_stats(GpuOtStats* out)
{
    if (!out)
        return;
    *out = s_gpu_ot_stats;
    // These two are taken from live state at the time of the call; the rest is a copy of the
    // accumulated counters.
    out->walk_active = g_dma_state.gpu_linked_list.active;
    out->initiator_pc = dma_channel_initiator_pc(PSX_DMA_GPU);
}

// The statistics are copied, but the ring is handed out as a pointer to the live array, which
// later holds overwrite.
void dma_debug_get_gpu_hold(GpuHoldStats* out_stats, const GpuHoldRecord** out_ring)
{
    if (out_stats)
        *out_stats = s_hold_stats;
    if (out_ring)
        *out_ring = s_hold_ring;
}

}  // extern "C"
