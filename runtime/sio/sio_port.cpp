// The SIO0 port: its registers, the timed byte exchange, the routing of each
// byte to the pad or the card of the selected port, and the acknowledge
// interrupt. A written byte shifts for SIO_BYTE_CYCLES; a second one waits
// in the one-byte TX buffer and a third is dropped. When the shift ends the
// byte goes to its device, and if the device acknowledged it, interrupt 7
// follows SIO_ACK_DELAY_CYCLES later. Time moves only through the pace walk,
// which the service loop drives with exactly the cycles it advances.
//
// The port also keeps the diagnostic rings and counters the debug server
// reads; none of them affects the guest.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "runtime/sio/sio.h"
#include "runtime/sio/sio_internal.h"

// The port's state; sio_internal.h says what lies outside it.
SioState g_sio_state;
// These are references into one object, so the whole-state assignment in sio_init resets the card
// through C as well.
static SioState& S = g_sio_state;
static SioCardState& C = g_sio_state.card;
extern "C" {
// Nonzero while a byte shifts or an acknowledge waits. sio_advance does nothing while it is zero,
// so code that starts either one has to set it.
uint32_t g_sio_timing_active = 0;
}

// Bytes routed so far: what the interrupt controller and presentation watch,
// and the rings' index. sio_init keeps it with the rings.
static uint32_t sio_trace_seq = 0;

// The present hold during a card exchange (the host's, under netplay).
static uint8_t s_hold_armed = 0;
// The byte count and cycle at which the hold last saw the exchange move.
static uint32_t s_hold_seq = 0;
static uint64_t s_hold_cycle = 0;
static constexpr uint64_t k_hold_present_cycles = 5644800u;

// The synchronous pad mode switch (-1 until read).
static int s_pad_sync_rx = -1;

// Register accesses, for the debug poll.
static uint32_t s_access_count = 0;

// Counters.
uint32_t sio_mc_ack_count = 0, sio_mc_cmd_count = 0, sio_mc_read_count = 0, sio_mc_read_done = 0,
         sio_mc_max_state = 0;
static uint32_t sio_mc_probe_count = 0, sio_mc_last_caller = 0;
// The state and control values describe the latest abort only; the count is the running total.
static uint32_t sio_mc_abort_count = 0, sio_mc_abort_state = 0, sio_mc_abort_ctrl = 0;
// sio_tx_writes counts every write to the data register, including those gated or dropped later.
static uint32_t sio_tx_writes = 0, sio_tx_gated = 0, sio_last_ctrl_on_tx = 0;
static uint64_t s_pace_tx_writes_buffered = 0, s_pace_tx_writes_dropped_busy = 0, s_pace_tx_buffer_promoted = 0,
                s_pace_tx_buffer_promoted_during_card = 0, s_pace_pad_byte_processed_in_card_data = 0,
                s_pace_shift_completes = 0, s_pace_ack_fires = 0, s_sio_advance_called = 0,
                s_sio_advance_with_work = 0;

// Rings.
static SioTraceEntry s_trace[SIO_TRACE_CAPACITY];
static SioIrqEvent s_irq_ring[SIO_IRQ_RING_CAPACITY];
static uint32_t sio_irq_seq = 0;
// Closed transactions, stored at the total modulo the capacity, so the oldest is overwritten
// first.
static SioCardTxn s_txns[SIO_CARD_TXN_CAPACITY];
static uint32_t s_txn_total = 0, s_txn_seq = 0;
// The transaction being collected. It reaches the ring only when txn_close copies it.
static SioCardTxn s_txn_live;
static uint8_t s_txn_open = 0;
static SioCardHandoff s_handoff[SIO_HANDOFF_CAPACITY];
static uint32_t s_handoff_count = 0;
static uint8_t s_handoff_armed = 0;
// Indexed by the device that owns the bus after the byte: 0 card, 1 pad, 2 neither.
static SioCardArmAudit s_arm_audit[3];

// Register slots: offset from SIO_DATA_ADDR.
enum : uint32_t { k_off_data = 0x0, k_off_stat = 0x4, k_off_mode = 0x8, k_off_ctrl = 0xA, k_off_baud = 0xE };

// Runtime event ring kinds and the SIO's source number.
static constexpr uint16_t k_ev_enq = 9, k_ev_deq = 10;
static constexpr uint8_t k_ev_src_sio = 28;

static constexpr uint32_t k_stat_tx = SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;

// ---- small helpers ---------------------------------------------------------------------------

static inline uint8_t ram_7514(void) { return g_psx_ram ? g_psx_ram[0x7514u & g_psx_ram_mask] : 0; }
// The port the guest selects now. The routing code copies it to selected_slot only while no device
// owns the bus.
static inline uint32_t ctrl_port(void) { return (S.sio_ctrl & SIO_CTRL_PORT2) ? 1u : 0u; }
static inline uint64_t now(void) { return psx_get_cycle_count(); }

// Drops the shifting byte, the buffered byte and the waiting acknowledge. It leaves sio_stat
// alone, so callers bring the transmit flags back themselves.
static void clear_flight(void)
{
    S.sio_shift_active = 0;
    S.sio_shift_remaining = 0;
    S.sio_shift_ack_irq_en = 0;
    S.sio_tx_buffered = 0;
    S.sio_tx_buffer_ack_irq_en = 0;
    S.sio_pending_ack = 0;
    S.sio_ack_remaining = 0;
    S.sio_pending_ack_irq_en = 0;
    g_sio_timing_active = 0;
}

// A byte index of 0 makes write_data classify the next byte as the start of a new exchange.
static void clear_bus_view(void)
{
    S.sio_bus_owner = 0;
    S.sio_bus_byte_index = 0;
}

// No owner, nothing in flight, no interrupt on its way.
static void clear_exchange(void)
{
    S.active_device = SIO_DEV_NONE;
    S.sio_irq_pending = 0;
    S.sio_irq_countdown = 0;
    S.sio_ack_visible_reads = 0;
    clear_flight();
    clear_bus_view();
}

// A write may have put an event nearer than the deadline set before it.
static void bring_deadline_in(void)
{
    if (!psx_in_device_service && !g_psx_guest_time_frozen)
        psx_devices_recompute_deadline();
}

// Stamps one event with the code position, masks and card state of the moment. The count keeps
// growing; the slot is the count modulo the capacity.
static void handoff_record(uint8_t kind, uint8_t byte)
{
    SioCardHandoff& h = s_handoff[s_handoff_count % SIO_HANDOFF_CAPACITY];
    h = {kind, byte, static_cast<uint16_t>(i_mask & 0x7FFu), g_debug_last_store_pc, g_debug_current_func_addr,
         S.sio_ctrl, S.sio_stat, C.mc.state, now()};
    s_handoff_count++;
}

// ---- card transactions -----------------------------------------------------------------------

static void txn_open(void)
{
    // Safe to call for each card byte, because an open transaction is kept as it is.
    if (s_txn_open)
        return;
    s_txn_live = SioCardTxn{};
    s_txn_live.seq = ++s_txn_seq;
    s_txn_live.byte_seq_open = sio_trace_seq;
    s_txn_live.func_open = g_debug_current_func_addr;
    s_txn_live.slot = static_cast<uint8_t>(S.selected_slot);
    // -1 marks that no sector has been seen yet.
    s_txn_live.sector = -1;
    s_txn_open = 1;
}

// Does nothing when no transaction is open, so the reset and abort paths call it without checking.
static void txn_close(uint8_t reason)
{
    if (!s_txn_open)
        return;
    SioCardTxn& t = s_txn_live;
    t.end_reason = reason;
    t.func_close = g_debug_current_func_addr;
    s_txns[s_txn_total % SIO_CARD_TXN_CAPACITY] = t;
    s_txn_total++;
    s_txn_open = 0;
    // A probe answered and then left after the read command: the guest gave
    // the card up, which is the moment the hand-off audit starts watching.
    if (t.bytes == 3 && t.tx[0] == 0x81 && t.tx[1] == 0x52) {
        s_handoff_armed = 1;
        handoff_record(SIO_HANDOFF_PROBE_ABORT, 0x52);
    }
}

// Runs after the card has handled the byte and compares its new state with the one before, so
// state_before must be read ahead of mc_process_byte.
static void txn_note_byte(uint8_t tx, uint32_t state_before)
{
    if (!s_txn_open)
        return;
    SioCardTxn& t = s_txn_live;
    // Only the first SIO_TXN_BYTES are stored; the count goes on and stops at 0xFFFF instead of
    // wrapping.
    if (t.bytes < SIO_TXN_BYTES) {
        t.tx[t.bytes] = tx;
        t.rx[t.bytes] = S.sio_rx_data;
    }
    if (t.bytes < 0xFFFF)
        t.bytes++;
    t.byte_seq_last = sio_trace_seq;
    // The first nonzero command is kept for the whole transaction.
    if (t.cmd == 0 && C.mc.cmd != 0)
        t.cmd = C.mc.cmd;
    // The sector is latched once, the first time the card is seen in state 6 or later.
    if (C.mc.state >= 6 && t.sector < 0)
        t.sector = static_cast<int16_t>(C.mc.sector);
    // The acknowledge bit can be trusted to belong to this byte because both callers of
    // sio_process_byte clear it first.
    if (tx == 0x81 && state_before == 0 && (S.sio_stat & SIO_STAT_ACK))
        t.probes_answered++;
    t.terminal_state = static_cast<uint8_t>(C.mc.state);
    // A return to state 0 means the card ended the transfer itself, so the state it came from
    // decides the result: 12 to 0 is a success, 1 to 0 a bad command.
    if (C.mc.state == 0) {
        t.terminal_state = static_cast<uint8_t>(state_before);
        const uint8_t reason = state_before == 1 ? SIO_TXN_ABORT_BAD_CMD
                               : state_before == 12 || state_before == 18 || state_before == 22 ? SIO_TXN_SUCCESS
                                                                                              : SIO_TXN_ABORT_OTHER;
        txn_close(reason);
    }
}

// Only counts. The caller closes the transaction and clears the state.
static void count_card_abort(uint32_t state, uint32_t ctrl)
{
    sio_mc_abort_count++;
    sio_mc_abort_state = state;
    sio_mc_abort_ctrl = ctrl;
}

// ---- routing -------------------------------------------------------------------------------

static void no_device(void)
{
    // With no acknowledge raised, an unanswered byte reads as 0xFF and leads to no interrupt.
    S.sio_rx_data = 0xFF;
    S.sio_stat |= k_stat_tx;
}

static void card_byte(uint8_t b)
{
    const uint32_t before = C.mc.state;
    mc_process_byte(b);
    // In states 10 to 12 the value 0x01 is card data, though on a free bus it would address a pad.
    if (b == 0x01 && before >= 10 && before <= 12)
        s_pace_pad_byte_processed_in_card_data++;
    txn_note_byte(b, before);
}

// Routes one byte. The owner of the bus keeps receiving until it gives the bus up; on a free bus
// 0x81 starts a card, 0x01 a pad, and other values may resume a parked card transfer. Each routed
// byte then adds one trace row.
static void sio_process_byte(uint8_t b)
{
    // Taken before routing, so the trace row can show the state on both sides of the byte.
    const uint8_t mc_before = static_cast<uint8_t>(C.mc.state);
    const uint8_t dev_before = static_cast<uint8_t>(S.active_device);
    const uint32_t aborts_before = sio_mc_abort_count;

    if (S.active_device == SIO_DEV_CARD) {
        // A card back in state 0 still owns the bus. Another 0x81 starts it again; other bytes
        // release it and are routed afresh.
        if (C.mc.state != 0 || b == 0x81) {
            txn_open();
            card_byte(b);
        } else {
            S.active_device = SIO_DEV_NONE;
            // The port is sampled only while the bus is free, so changing the port bit during an
            // exchange does not move it to the other slot.
            S.selected_slot = ctrl_port();
            if (b == 0x01) {
                S.active_device = SIO_DEV_PAD;
                pad_process_byte(0x01);
            } else {
                no_device();
            }
        }
    } else if (S.active_device == SIO_DEV_PAD) {
        pad_process_byte(b);
    } else {
        S.selected_slot = ctrl_port();
        if (b == 0x81) {
            // C.mc is the working copy of one slot's transfer, loaded here from the slot being
            // probed.
            C.mc = C.mc_slots[S.selected_slot];
            if (C.mc.state != 0) {
                // A new probe while this slot still held a transfer.
                count_card_abort(C.mc.state, S.sio_ctrl);
                txn_close(SIO_TXN_ABORT_RESELECT);
                C.mc.state = 0;
            }
            S.active_device = SIO_DEV_CARD;
            // Records which slot the working copy belongs to. Parking a transfer and saving the
            // flag at the end both depend on it.
            C.mc_slot = S.selected_slot;
            sio_mc_probe_count++;
            sio_mc_last_caller = g_debug_current_func_addr;
            txn_open();
            card_byte(b);
        } else if (b == 0x01) {
            if (C.mc.state != 0) {
                // A pad poll in the middle of a card transfer parks it.
                C.mc_slots[C.mc_slot] = C.mc;
                // Cleared after the copy was parked, since clearing first would lose the transfer.
                C.mc.state = 0;
            }
            S.active_device = SIO_DEV_PAD;
            pad_process_byte(0x01);
        } else {
            // This byte is no address, so it makes sense only as the continuation of a transfer
            // parked in the selected slot.
            C.mc = C.mc_slots[S.selected_slot];
            if (C.mc.state == 0) {
                no_device();
            } else if (S.selected_slot == C.mc_slot) {
                // Resumes only when the selected slot is the one last worked on; otherwise the
                // transfer is given up below.
                S.active_device = SIO_DEV_CARD;
                txn_open();
                card_byte(b);
            } else {
                txn_close(SIO_TXN_ABORT_SLOT);
                C.mc.state = 0;
                no_device();
            }
        }
    }

    SioTraceEntry& e = s_trace[sio_trace_seq % SIO_TRACE_CAPACITY];
    e.seq = sio_trace_seq;
    e.tx = b;
    e.rx = S.sio_rx_data;
    e.mc_before = mc_before;
    e.mc_after = static_cast<uint8_t>(C.mc.state);
    e.dev_before = dev_before;
    e.dev_after = static_cast<uint8_t>(S.active_device);
    e.ctrl = static_cast<uint16_t>(S.sio_ctrl);
    e.func = g_debug_current_func_addr;
    e.abort = sio_mc_abort_count != aborts_before;
    const int32_t countdown = S.sio_irq_countdown;
    // Clamped to fit a byte: -3 is stored as 0 and 300 as 255.
    e.countdown = static_cast<uint8_t>(countdown < 0 ? 0 : countdown > 255 ? 255 : countdown);
    e.in_exception = static_cast<uint8_t>(psx_get_in_exception() != 0);
    e.ram_7514 = ram_7514();
    e.sr = memory_get_sr();
    e.slot0_state = static_cast<uint8_t>(C.mc_slots[0].state);
    e.slot1_state = static_cast<uint8_t>(C.mc_slots[1].state);
    // Advances last, so the transaction notes made during routing carry the same number as this
    // row.
    sio_trace_seq++;
}

// ---- interrupts ------------------------------------------------------------------------------

static void note_irq_diag(void)
{
    // Captured now because the owner or slot may differ by the time the acknowledge is due. The
    // source is 1 for the card and 2 otherwise, and raise_irq passes it on.
    S.sio_irq_pending_source = S.active_device == SIO_DEV_CARD ? 1 : 2;
    S.sio_irq_pending_slot = static_cast<uint8_t>(S.selected_slot);
    S.sio_irq_pending_delay = SIO_ACK_DELAY_CYCLES;
    S.sio_irq_pending_mc_state = static_cast<uint8_t>(C.mc.state);
    // The counter has already moved on, so this is one more than the number of the byte just
    // routed.
    S.sio_irq_pending_byte_seq = sio_trace_seq;
}

static void raise_irq(void)
{
    // Read before the raise, so the ring shows what the interrupt changed in i_stat.
    const uint32_t before = i_stat;
    psx_irq_raise(PSX_IRQ_SIO0, S.sio_irq_pending_source);
    SioIrqEvent& r = s_irq_ring[sio_irq_seq % SIO_IRQ_RING_CAPACITY];
    r = {sio_irq_seq, S.sio_irq_pending_byte_seq, before, i_stat, S.sio_irq_pending_mc_state, S.active_device,
         S.sio_ctrl, g_debug_current_func_addr, ram_7514(), S.sio_irq_pending_source, S.sio_irq_pending_slot,
         S.sio_irq_pending_delay};
    sio_irq_seq++;
    if (s_handoff_armed && S.sio_irq_pending_source == 1)
        handoff_record(SIO_HANDOFF_CARD_ACK, S.sio_rx_data);
}

// ---- the pace walk ---------------------------------------------------------------------------

static void shift_complete(void)
{
    s_pace_shift_completes++;
    // Only this byte's own acknowledge counts, not a level left from the
    // last one that the guest never read away.
    S.sio_stat &= ~SIO_STAT_ACK;
    // The device answers when the shift ends, not when the guest writes, so sio_rx_data keeps the
    // old byte until now.
    sio_process_byte(S.sio_shift_byte);
    S.sio_shift_active = 0;
    note_irq_diag();
    // Turns the device's immediate acknowledge into a timed one, with the interrupt enable that
    // was sampled when the byte was written.
    if (S.sio_stat & SIO_STAT_ACK) {
        S.sio_pending_ack = 1;
        S.sio_ack_remaining = SIO_ACK_DELAY_CYCLES;
        S.sio_pending_ack_irq_en = S.sio_shift_ack_irq_en;
    }
    // The level shows once the acknowledge is due.
    S.sio_stat &= ~SIO_STAT_ACK;
    // The waiting byte starts at once, so its shift can run alongside the acknowledge delay of the
    // byte before it.
    if (S.sio_tx_buffered) {
        S.sio_shift_byte = S.sio_tx_buffer;
        S.sio_shift_active = 1;
        S.sio_shift_remaining = SIO_BYTE_CYCLES;
        S.sio_shift_ack_irq_en = S.sio_tx_buffer_ack_irq_en;
        S.sio_tx_buffered = 0;
        S.sio_bus_byte_index++;
        S.sio_stat |= SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
        s_pace_tx_buffer_promoted++;
        if (S.sio_bus_owner == 1)
            s_pace_tx_buffer_promoted_during_card++;
    } else {
        S.sio_stat |= k_stat_tx | SIO_STAT_RX_READY;
        // A waiting acknowledge still needs the walk, so timing goes idle only when there is none.
        if (!S.sio_pending_ack)
            g_sio_timing_active = 0;
    }
}

// The acknowledge becomes visible to the guest here, and raises the interrupt if it is enabled.
static void ack_fire(void)
{
    S.sio_pending_ack = 0;
    S.sio_stat |= SIO_STAT_ACK;
    // Limits how many status reads show the level; sio_read counts them down.
    S.sio_ack_visible_reads = SIO_ACK_VISIBLE_READS;
    // Either enable is enough, so a guest that turns the interrupt on after writing the byte still
    // gets it.
    if (S.sio_pending_ack_irq_en || (S.sio_ctrl & SIO_CTRL_ACK_IRQ)) {
        S.sio_pending_ack_irq_en = 0;
        S.sio_stat |= SIO_STAT_IRQ;
        raise_irq();
        event_ring_record_aux(k_ev_deq, k_ev_src_sio, 0);
        s_pace_ack_fires++;
    } else {
        S.sio_pending_ack_irq_en = 0;
    }
    // A promoted byte may still be shifting, in which case timing has to stay on.
    if (!S.sio_shift_active && !S.sio_tx_buffered && !S.sio_pending_ack)
        g_sio_timing_active = 0;
}

// Steps to each event inside the budget. A shift and an acknowledge due on
// the same cycle: the byte is routed first.
static void sio_pace_walk(int64_t budget)
{
    enum { k_none, k_shift, k_ack } ev;
    for (;;) {
        // An event at zero or below is overdue and is handled even when the budget is used up.
        const bool shift_due = S.sio_shift_active && S.sio_shift_remaining <= 0;
        const bool ack_due = S.sio_pending_ack && S.sio_ack_remaining <= 0;
        if (budget <= 0 && !shift_due && !ack_due)
            return;
        int64_t step;
        // Tested before the acknowledge, which settles the order when both are due.
        if (shift_due) {
            step = 0;
            ev = k_shift;
        } else if (ack_due) {
            step = 0;
            ev = k_ack;
        } else {
            // Picks the nearest event. With a budget of 500, a shift at 300 and an acknowledge at
            // 200, it steps 200 and fires the acknowledge, then steps 100 to end the shift,
            // leaving 200 for whatever that starts.
            const bool shift_limits = S.sio_shift_active && S.sio_shift_remaining <= budget;
            step = shift_limits ? S.sio_shift_remaining : budget;
            ev = shift_limits ? k_shift : k_none;
            if (S.sio_pending_ack && (S.sio_ack_remaining < step || (S.sio_ack_remaining == step && !shift_limits))) {
                step = S.sio_ack_remaining;
                ev = k_ack;
            }
        }
        // Both countdowns lose the same step, which keeps them on one time line.
        if (S.sio_shift_active)
            S.sio_shift_remaining -= static_cast<int32_t>(step);
        if (S.sio_pending_ack)
            S.sio_ack_remaining -= static_cast<int32_t>(step);
        budget -= step;
        // No event lay within the budget, so the step has used all of it.
        if (ev == k_none)
            return;
        if (ev == k_shift)
            shift_complete();
        else
            ack_fire();
    }
}

// Counts calls of sio_tick, not cycles, and raises the interrupt on the call that brings the
// countdown to 0.
static void legacy_countdown_step(void)
{
    if (!S.sio_irq_pending || S.sio_irq_countdown <= 0)
        return;
    if (--S.sio_irq_countdown != 0)
        return;
    S.sio_stat |= SIO_STAT_TX_READY | SIO_STAT_TX_IDLE | SIO_STAT_ACK | SIO_STAT_IRQ;
    S.sio_irq_pending = 0;
    S.sio_ack_visible_reads = SIO_ACK_VISIBLE_READS;
    raise_irq();
    event_ring_record_aux(k_ev_deq, k_ev_src_sio, 1);
}

// ---- register writes -------------------------------------------------------------------------

static bool pad_sync_rx(void)
{
    // The environment is read once and the result kept. A value whose first character is 1 turns
    // the mode on; later changes have no effect.
    if (s_pad_sync_rx < 0) {
        const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
        s_pad_sync_rx = v && v[0] == '1' ? 1 : 0;
    }
    return s_pad_sync_rx == 1;
}

// The byte is exchanged on the write itself; only the acknowledge is timed.
static void tx_synchronous(uint8_t b)
{
    // Nothing may stay in flight, or the walk could route an older byte after this one.
    clear_flight();
    S.sio_bus_owner = 2;
    S.sio_bus_byte_index++;
    const uint32_t stat_before = S.sio_stat;
    // Leaves only this byte's own acknowledge to be tested below.
    S.sio_stat &= ~SIO_STAT_ACK;
    sio_process_byte(b);
    const bool acked = (S.sio_stat & SIO_STAT_ACK) != 0;
    if (acked && (S.sio_ctrl & SIO_CTRL_ACK_IRQ)) {
        // The level is withdrawn until ack_fire. Without the interrupt enabled nothing is timed,
        // and an acknowledge stays visible from the write on.
        S.sio_stat &= ~(SIO_STAT_TX_READY | SIO_STAT_TX_IDLE | SIO_STAT_ACK);
        S.sio_pending_ack = 1;
        S.sio_ack_remaining = SIO_SYNC_ACK_CYCLES;
        S.sio_pending_ack_irq_en = 1;
        g_sio_timing_active = 1;
        event_ring_record_aux(k_ev_enq, k_ev_src_sio, SIO_SYNC_ACK_CYCLES);
        note_irq_diag();
        // Replaces the source note_irq_diag has just derived, so it has to come after that call.
        S.sio_irq_pending_source = 2;
    } else {
        S.sio_stat |= k_stat_tx;
    }
    SioCardArmAudit& a = s_arm_audit[S.active_device == SIO_DEV_CARD ? 0 : S.active_device == SIO_DEV_PAD ? 1 : 2];
    a.tx_total++;
    if (!acked)
        a.no_ack++;
    else if (S.sio_ctrl & SIO_CTRL_ACK_IRQ)
        a.ack_armed++;
    else
        a.ack_without_irq++;
    a.ctrl = static_cast<uint16_t>(S.sio_ctrl);
    a.stat_before = static_cast<uint16_t>(stat_before);
    a.stat_after = static_cast<uint16_t>(S.sio_stat);
    a.countdown = S.sio_irq_countdown;
}

static void write_data(uint8_t b)
{
    S.sio_tx_data = b;
    sio_tx_writes++;
    sio_last_ctrl_on_tx = S.sio_ctrl;
    // A card address written with select on also starts the hand-off audit.
    if (b == 0x81 && (S.sio_ctrl & SIO_CTRL_SELECT))
        s_handoff_armed = 1;
    if (s_handoff_armed && (b == 0x52 || b == 0x53 || b == 0x57 || b == 0x81))
        handoff_record(SIO_HANDOFF_TX, b);
    // With the transmitter off the byte is counted and then lost; it is not sent when the
    // transmitter comes on.
    if (!(S.sio_ctrl & SIO_CTRL_TX_ENABLE)) {
        sio_tx_gated++;
        return;
    }
    // A card exchange keeps its timed path even in this mode. Otherwise a pad address, a pad that
    // owns the bus or a bus already marked 2 takes the synchronous one.
    if (pad_sync_rx() && S.active_device != SIO_DEV_CARD &&
        (b == 0x01 || S.active_device == SIO_DEV_PAD || S.sio_bus_owner == 2)) {
        tx_synchronous(b);
        return;
    }
    // The first byte names the owner for the whole exchange: 1 for 0x81, 2 for 0x01, 3 for
    // anything else.
    if (S.sio_bus_byte_index == 0)
        S.sio_bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
    S.sio_bus_byte_index++;
    // The enable is sampled with the byte and travels with it through the buffer and the shift.
    const uint8_t irq_en = (S.sio_ctrl & SIO_CTRL_ACK_IRQ) ? 1 : 0;
    if (S.sio_shift_active) {
        if (S.sio_tx_buffered) {
            s_pace_tx_writes_dropped_busy++;
            return;
        }
        S.sio_tx_buffer = b;
        S.sio_tx_buffered = 1;
        S.sio_tx_buffer_ack_irq_en = irq_en;
        S.sio_stat &= ~SIO_STAT_TX_IDLE;
        s_pace_tx_writes_buffered++;
        return;
    }
    S.sio_shift_byte = b;
    S.sio_shift_active = 1;
    S.sio_shift_remaining = SIO_BYTE_CYCLES;
    S.sio_shift_ack_irq_en = irq_en;
    S.sio_stat &= ~k_stat_tx;
    // Without this sio_advance would return early and the byte would never finish shifting.
    g_sio_timing_active = 1;
}

// Select falling ends the exchange; a card's flag byte survives in its slot.
static void end_exchange(void)
{
    if (S.active_device == SIO_DEV_CARD) {
        // A transfer still under way is closed as aborted, so this has to be tested before the
        // state is cleared below.
        if (C.mc.state != 0)
            txn_close(SIO_TXN_ABORT_OTHER);
        C.mc_slots[C.mc_slot & 1u].flag = C.mc.flag;
    }
    C.mc.state = 0;
    mc_clear_saved_transfers();
    pad_reset_exchange();
    S.active_device = SIO_DEV_NONE;
    // Also drops an acknowledge not yet due, so a byte answered just before select falls raises no
    // interrupt.
    clear_flight();
    clear_bus_view();
    S.sio_stat |= k_stat_tx;
}

static void port_reset(uint32_t v)
{
    // Looks at the working copy and both slots, so it must run before they are cleared.
    if (sio_card_protocol_active())
        count_card_abort(C.mc.state, v);
    txn_close(SIO_TXN_ABORT_RESET);
    S.sio_stat = k_stat_tx;
    // This wipes the control value write_ctrl has just stored, so the guest reads 0 back after a
    // reset.
    S.sio_mode = S.sio_ctrl = S.sio_baud = 0;
    pad_reset_exchange();
    C.mc.state = 0;
    C.mc_slots[0].state = C.mc_slots[1].state = 0;
    clear_exchange();
}

// Compares the old and new values to find edges. The order is acknowledge, reset, select rising,
// transmitter off, select falling, and the later steps test v because a reset clears S.sio_ctrl.
static void write_ctrl(uint32_t v)
{
    const uint32_t old = S.sio_ctrl;
    S.sio_ctrl = v;
    if (v & SIO_CTRL_ACK) {
        // Clears only what is already shown. An acknowledge still counting down is kept and will
        // appear later.
        S.sio_stat &= ~(SIO_STAT_ACK | SIO_STAT_IRQ);
        S.sio_ack_visible_reads = 0;
    }
    if (v & SIO_CTRL_RESET)
        port_reset(v);
    // A new selection starts a fresh exchange, so the next byte names the owner again.
    if (!(old & SIO_CTRL_SELECT) && (v & SIO_CTRL_SELECT))
        clear_bus_view();
    if ((old & SIO_CTRL_TX_ENABLE) && !(v & SIO_CTRL_TX_ENABLE) &&
        (S.sio_shift_active || S.sio_tx_buffered || S.sio_pending_ack)) {
        // The byte in flight is lost.
        clear_flight();
        if (!(v & SIO_CTRL_SELECT))
            clear_bus_view();
        S.sio_stat |= k_stat_tx;
    }
    // Only a real fall ends the exchange; writing the register again with select still off does
    // nothing here.
    if ((old & SIO_CTRL_SELECT) && !(v & SIO_CTRL_SELECT))
        end_exchange();
}

// Lets the debug server be polled while a guest spins on the port's registers.
static void debug_poll_every_1024(void)
{
    if ((++s_access_count & 1023u) == 0)
        debug_server_poll();
}

// Sets the number the next routed byte gets, and with it the trace slot. Rows already in the ring
// are not changed.
void sio_restore_byte_seq(uint32_t seq) { sio_trace_seq = seq; }

extern "C" {

// ---- init --------------------------------------------------------------------------------

void sio_init(void)
{
    // Resets port, pads and card together, as all three live in this object. The diagnostic
    // counters and rings keep their contents.
    S = SioState{};
    g_sio_timing_active = 0;
    // An open transaction is forgotten and does not enter the ring.
    s_txn_open = 0;
    s_hold_armed = 0;
}

// ---- guest ports -----------------------------------------------------------------------------

uint32_t sio_read(uint32_t addr)
{
    debug_poll_every_1024();
    // Zero cycles leave the pace walk alone, but each register read still moves the legacy
    // countdown by one.
    sio_tick(0);
    switch (addr - SIO_DATA_ADDR) {
    case k_off_data:
        // Only the ready flag is consumed. A second read returns the same byte until another is
        // exchanged.
        S.sio_stat &= ~SIO_STAT_RX_READY;
        if (S.active_device == SIO_DEV_CARD && C.mc.state >= 10 && C.mc.state <= 12)
            card_data_writes_arm(S.sio_rx_data, C.mc.state, C.mc.data_idx, C.mc_slot);
        return S.sio_rx_data;
    case k_off_stat: {
        // Taken before the level expires, so the last permitted read still shows it: with two
        // reads left, the first and second see the acknowledge and the third does not.
        const uint32_t v = S.sio_stat;
        if (S.sio_ack_visible_reads > 0 && --S.sio_ack_visible_reads == 0)
            S.sio_stat &= ~SIO_STAT_ACK;
        return v;
    }
    case k_off_mode: return S.sio_mode;
    case k_off_ctrl: return S.sio_ctrl;
    case k_off_baud: return S.sio_baud;
    default: return 0;
    }
}

void sio_write(uint32_t addr, uint32_t value)
{
    debug_poll_every_1024();
    switch (addr - SIO_DATA_ADDR) {
    case k_off_data: write_data(static_cast<uint8_t>(value)); break;
    case k_off_mode: S.sio_mode = value & 0xFFFFu; break;
    case k_off_ctrl: write_ctrl(value & 0xFFFFu); break;
    case k_off_baud: S.sio_baud = value & 0xFFFFu; break;
    // Writes to the status register end up here too and change nothing.
    default: break;
    }
    sio_tick(0);
    bring_deadline_in();
}

// ---- advance and deadlines --------------------------------------------------------------------

void sio_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    // Counted before the idle test, so the two counters together show how often there was work.
    s_sio_advance_called++;
    if (!g_sio_timing_active)
        return;
    s_sio_advance_with_work++;
    sio_pace_walk(cycles);
}

void sio_tick(uint32_t cycles)
{
    // Walks without looking at g_sio_timing_active, unlike sio_advance. The countdown below moves
    // once per call, whatever the number of cycles.
    if (cycles > 0)
        sio_pace_walk(cycles);
    legacy_countdown_step();
}

void sio_tick_quantum(void) { sio_tick(SIO_QUANTUM_CYCLES); }

// Gives the distance to the nearest port event, or 0xFFFFFFFF when there is none or the mask
// excludes this interrupt.
uint32_t sio_cycles_to_irq(uint32_t irq_mask)
{
    if (!(irq_mask & (1u << PSX_IRQ_SIO0)))
        return 0xFFFFFFFFu;
    uint32_t e =
        S.sio_irq_pending && S.sio_irq_countdown > 0 ? static_cast<uint32_t>(S.sio_irq_countdown) : 0xFFFFFFFFu;
    if (g_sio_timing_active) {
        if (S.sio_pending_ack && S.sio_ack_remaining > 0 && static_cast<uint32_t>(S.sio_ack_remaining) < e)
            e = static_cast<uint32_t>(S.sio_ack_remaining);
        // The end of a shift raises no interrupt itself but may start the acknowledge that does,
        // so it counts as an event. With an acknowledge at 100 and a shift at 600 the result is
        // 100.
        if (S.sio_shift_active && S.sio_shift_remaining > 0 && static_cast<uint32_t>(S.sio_shift_remaining) < e)
            e = static_cast<uint32_t>(S.sio_shift_remaining);
    }
    return e;
}

// ---- card activity -------------------------------------------------------------------------------

int sio_card_protocol_active(void) { return C.mc.state != 0 || C.mc_slots[0].state != 0 || C.mc_slots[1].state != 0; }

// Returns 1 while a card transfer is making progress. Once k_hold_present_cycles pass without a
// newly routed byte it returns 0, so a stalled transfer cannot hold presentation for good.
int sio_hold_present_for_card(void)
{
    if (!sio_card_protocol_active()) {
        s_hold_armed = 0;
        return 0;
    }
    if (s_hold_armed && s_hold_seq == sio_trace_seq)
        return now() - s_hold_cycle < k_hold_present_cycles ? 1 : 0;
    // The first call, or a byte routed since the last one, restarts the wait from the current
    // cycle.
    s_hold_armed = 1;
    s_hold_seq = sio_trace_seq;
    s_hold_cycle = now();
    return 1;
}

uint32_t sio_get_seq(void) { return sio_trace_seq; }

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_handoff_armed)
        return;
    // Bit 7 is this port's interrupt in the mask. Only a change of it is recorded, so rewriting
    // the same mask adds nothing.
    const bool was = old_mask & 0x80u, is = new_mask & 0x80u;
    if (!was && is)
        handoff_record(SIO_HANDOFF_B7_SET, 0);
    else if (was && !is)
        handoff_record(SIO_HANDOFF_B7_CLEAR, 0);
}

void sio_netplay_canonicalize_session_pads(void)
{
    pad_canonicalize();
    S.selected_slot = 0;
    // Resetting the pads ended their exchange, so a pad may not go on owning the bus. A card that
    // owns it is left in place.
    if (S.active_device == SIO_DEV_PAD)
        S.active_device = SIO_DEV_NONE;
}

// ---- diagnostics ----------------------------------------------------------------------------------

uint16_t sio_peek_stat(void) { return static_cast<uint16_t>(S.sio_stat); }
uint16_t sio_peek_ctrl(void) { return static_cast<uint16_t>(S.sio_ctrl); }
// Unlike a guest read, the peeks clear no ready flag and use up no visible acknowledge read.
uint8_t sio_peek_rx_data(void) { return S.sio_rx_data; }
int32_t sio_peek_ack_visible_reads(void) { return S.sio_ack_visible_reads; }

// Returns the total number of rows ever written. The index is the next slot to be written, which
// is also the oldest row once the ring has wrapped: a total of the capacity plus 5 gives index 5.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* index)
{
    if (ring)
        *ring = s_trace;
    if (index)
        *index = sio_trace_seq % SIO_TRACE_CAPACITY;
    return sio_trace_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEvent** ring, uint32_t* index)
{
    if (ring)
        *ring = s_irq_ring;
    if (index)
        *index = sio_irq_seq % SIO_IRQ_RING_CAPACITY;
    return sio_irq_seq;
}

// Covers closed transactions only; open tells whether another one is still being collected.
uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* index, int* open)
{
    if (ring)
        *ring = s_txns;
    if (index)
        *index = s_txn_total % SIO_CARD_TXN_CAPACITY;
    if (open)
        *open = s_txn_open;
    return s_txn_total;
}

// Points at the live record, whose contents change with each further card byte. Null when none is
// open.
const SioCardTxn* sio_get_card_txn_live(void) { return s_txn_open ? &s_txn_live : nullptr; }

// The count is the total recorded and can exceed the capacity, so readers must limit it before
// walking the ring.
const SioCardHandoff* sio_get_card_handoff(uint32_t* index, uint32_t* count)
{
    if (index)
        *index = s_handoff_count % SIO_HANDOFF_CAPACITY;
    if (count)
        *count = s_handoff_count;
    return s_handoff;
}

uint32_t sio_card_handoff_cap(void) { return SIO_HANDOFF_CAPACITY; }
int sio_card_handoff_armed(void) { return s_handoff_armed; }

// Copies all three rows, so out needs room for three.
void sio_get_card_arm_audit(SioCardArmAudit out[3])
{
    if (out)
        std::memcpy(out, s_arm_audit, sizeof s_arm_audit);
}

int32_t sio_get_card_arm_countdown_after(void) { return s_arm_audit[0].countdown; }

uint32_t sio_get_mc_probe_count(void) { return sio_mc_probe_count; }
uint32_t sio_get_mc_ack_count(void) { return sio_mc_ack_count; }
uint32_t sio_get_mc_cmd_count(void) { return sio_mc_cmd_count; }
uint32_t sio_get_mc_read_count(void) { return sio_mc_read_count; }
uint32_t sio_get_mc_read_done(void) { return sio_mc_read_done; }
uint32_t sio_get_mc_last_caller(void) { return sio_mc_last_caller; }
uint32_t sio_get_mc_abort_count(void) { return sio_mc_abort_count; }
uint32_t sio_get_mc_abort_state(void) { return sio_mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl(void) { return sio_mc_abort_ctrl; }
uint32_t sio_get_mc_max_state(void) { return psx_relaxed_load(sio_mc_max_state); }
uint32_t sio_get_tx_writes(void) { return psx_relaxed_load(sio_tx_writes); }
uint32_t sio_get_tx_gated(void) { return sio_tx_gated; }
uint32_t sio_get_last_ctrl_on_tx(void) { return sio_last_ctrl_on_tx; }
uint64_t sio_get_advance_called(void) { return s_sio_advance_called; }
uint64_t sio_get_advance_with_work(void) { return s_sio_advance_with_work; }

// Each value is loaded on its own, so together they may not describe a single instant. Null
// pointers are skipped.
void sio_get_freeze_diag(uint32_t* pending, int32_t* countdown, uint32_t* stat, uint32_t* ctrl, uint32_t* card_active)
{
    // The freeze watchdog's thread asks while the emulation thread runs.
    if (pending)
        *pending = psx_relaxed_load(S.sio_irq_pending);
    if (countdown)
        *countdown = psx_relaxed_load(S.sio_irq_countdown);
    if (stat)
        *stat = psx_relaxed_load(S.sio_stat);
    if (ctrl)
        *ctrl = psx_relaxed_load(S.sio_ctrl);
    if (card_active)
        *card_active = static_cast<uint32_t>(sio_card_protocol_active());
}

void sio_get_pace_state(SioPaceState* out)
{
    if (!out)
        return;
    // The position in this array is the meaning of each value for the reader, so the order must
    // stay fixed. The signed countdowns are sign-extended first: -5 survives as -5 when read back
    // as a signed 64-bit value.
    const uint64_t v[16] = {1,
                            SIO_QUANTUM_CYCLES,
                            S.sio_shift_active,
                            static_cast<uint64_t>(static_cast<int64_t>(S.sio_shift_remaining)),
                            S.sio_tx_buffered,
                            S.sio_pending_ack,
                            static_cast<uint64_t>(static_cast<int64_t>(S.sio_ack_remaining)),
                            S.sio_bus_owner,
                            S.sio_bus_byte_index,
                            s_pace_tx_writes_buffered,
                            s_pace_tx_writes_dropped_busy,
                            0,
                            s_pace_tx_buffer_promoted,
                            s_pace_tx_buffer_promoted_during_card,
                            s_pace_pad_byte_processed_in_card_data,
                            0};
    std::memcpy(out->v, v, sizeof v);
}

// There are no burst figures to report, so the caller gets a zeroed structure.
void sio_get_burst_stats(SioBurstStats* out)
{
    if (out)
        *out = SioBurstStats{};
}

}  // extern "C"
