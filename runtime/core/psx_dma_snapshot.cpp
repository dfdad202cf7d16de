// The DMA controller's image: the 253 bytes savestates keep as their DMA
// section, which render-pass checkpoints and state digests take too. One
// field list, dma_snap_fields, writes, measures and reads it.
//
// An image comes from a savestate file: it is parsed into a scratch copy of
// the controller and checked whole before anything is applied - the walk's
// state and word index, and the CD-ROM transfer's start, from which the
// overlay capture measures RAM.
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_memory.h"
#include "state/snapshot_cursor.h"

namespace {

// The fields in stored order; the offsets are those of the format.
template <typename F>
void dma_snap_fields(F& f, DmaState& s)
{
    for (DmaChannelRegs& c : s.channels) {  // 0
        f.u32("madr", c.madr);
        f.u32("bcr", c.bcr);
        f.u32("chcr", c.chcr);
    }
    f.u32("dpcr", s.dpcr);  // 84
    f.u32("dicr", s.dicr);
    for (DmaMdecAsync& m : s.mdec_async) {  // 92, 110
        f.u8("active", m.active);
        f.u8("started", m.started);
        f.u32("total", m.total);
        f.u32("remaining", m.remaining);
        f.u32("credit", m.credit);
        f.u32("reserved", m.reserved);
    }
    DmaCdromAsync& cd = s.cdrom_async;  // 128
    f.u8("active", cd.active);
    f.u8("reserved", cd.reserved);
    f.u32("total", cd.total);
    f.u32("remaining", cd.remaining);
    f.u32("credit", cd.credit);
    f.u32("start", cd.start);
    DmaLinkedListWalk& w = s.gpu_linked_list;  // 146
    f.u8("active", w.active);
    f.u8("state", w.state);
    f.u8("emit", w.emit);
    f.u8("aborted", w.aborted);
    f.u32("start", w.start);  // 150
    f.u32("node", w.node);
    f.u32("next", w.next);
    f.u32("count", w.count);
    f.u32("index", w.index);
    f.u32("delay", w.delay);
    f.u32("nodes", w.nodes);
    f.u32("node_limit", w.node_limit);
    f.u32("steps", w.steps);
    f.u32("empty_nodes", w.empty_nodes);
    for (DmaDelayedComplete& d : s.delayed) {  // 190 + 9 n
        f.u8("pending", d.pending);
        f.u32("words", d.words);
        f.u32("cycles", d.cycles);
    }
}

bool state_valid(const DmaState& s)
{
    const DmaLinkedListWalk& w = s.gpu_linked_list;
    const uint32_t start = s.cdrom_async.start;
    return w.state < 4 && w.index <= w.count && start == (start & g_psx_ram_mask & 0x7FFFFCu);
}

bool parse_image(const uint8_t* in, int size, DmaState* out)
{
    if (!in || size < 0 || static_cast<uint32_t>(size) != dma_snapshot_bytes())
        return false;
    *out = g_dma_state;
    SnapCursor c{const_cast<uint8_t*>(in), in + size, 0};
    return kv_snap::parse_at(c, [&](auto& f) { dma_snap_fields(f, *out); }) && state_valid(*out);
}

}  // namespace

extern "C" {

uint32_t dma_snapshot_bytes(void)
{
    SnapCursor c{nullptr, nullptr, 0};
    kv_snap::emit_at(c, [](auto& f) { dma_snap_fields(f, g_dma_state); });
    return c.count;
}

int dma_snapshot_write(uint8_t* out)
{
    if (!out)
        return 0;
    SnapCursor c{out, out + dma_snapshot_bytes(), 0};
    return kv_snap::emit_at(c, [](auto& f) { dma_snap_fields(f, g_dma_state); });
}

int dma_snapshot_validate(const uint8_t* in, int size)
{
    DmaState s;
    return parse_image(in, size, &s) ? 1 : 0;
}

int dma_snapshot_read(const uint8_t* in, int size)
{
    DmaState s;
    if (!parse_image(in, size, &s))
        return 0;
    const bool was_walking = g_dma_state.gpu_linked_list.active != 0;
    g_dma_state = s;
    if (was_walking)
        gpu_ws_end_linked_list();
    const DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    if (w.active) {
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(w.start);
        gpu_ws_restore_linked_list_rank(w.empty_nodes);
    }
    return 1;
}

}  // extern "C"
