// The port's snapshot: the savestate payload that holds the SIO0 state as
// 565 little-endian bytes, which the state digests hash too, part by part.
// One field list (sio_snap_emit) writes it, measures it with its part ends
// and reads it back. The payload has no version: the older layouts are
// known by their shorter lengths (561 without the mode locks and analog
// device types, 557 without the JogCon fields either, 541 without the
// rumble maps and vibration values), and a restore fills in what they lack.
// What the host drives every frame (buttons, sticks, negCon bytes, the
// configuration capability), the host's settings, the card images and the
// diagnostics are not in it.
//
// A payload comes from a savestate file, so the reader parses it into a
// scratch copy of the port and checks that copy whole before anything is
// applied: the slots, indexes and states that index the card and pad
// buffers. A payload the port could not hold is refused and changes
// nothing.
#include <cstring>

#include "runtime/sio/sio.h"
#include "runtime/sio/sio_internal.h"
#include "state/snapshot_fields.h"

namespace {

// Layouts by length.
constexpr size_t k_layout_current = SIO_SNAPSHOT_BYTES, k_layout_no_locks = 561, k_layout_no_jogcon = 557,
                 k_layout_no_rumble = 541;
// The highest card transfer state and the longest pad reply.
constexpr uint32_t k_card_state_max = 22, k_pad_reply_max = 8;

// What the payload holds besides the record's own fields, in its stored form.
struct SioSnap {
    SioState& s;
    uint32_t& timing_active;
    int16_t type_req[2] = {};   // -1: none
    int8_t jog_last[2] = {};    // the steering's last position, a byte each
};

using kv_snapshot::wide;

template <typename F>
void emit_card(F& f, McContext& c)
{
    f.u32(c.state);
    f.u8(c.cmd);
    f.u16(c.sector);
    f.u8(c.sector_msb);
    f.u8(c.sector_lsb);
    f.bytes(c.data, sizeof c.data);
    f.u32(c.data_idx);
    f.u8(c.checksum);
    f.u8(c.flag);
}

// The payload's fields in stored order, as far as the layout of `length`
// has them; the offsets are those of the format.
template <typename F>
void sio_snap_emit(F& f, SioSnap& v, size_t length)
{
    SioState& s = v.s;
    SioPadState& p = s.pad;
    SioCardState& c = s.card;
    // ---- registers
    f.u8(s.sio_tx_data);  // 0
    f.u8(s.sio_rx_data);
    f.u16(wide(s.sio_stat));
    f.u16(wide(s.sio_mode));
    f.u16(wide(s.sio_ctrl));
    f.u16(wide(s.sio_baud));
    f.part_end();
    // ---- pads
    f.u8(p.pad_analog[0]);  // 10
    f.u8(p.pad_analog[1]);
    f.u8(p.pad_connected);
    f.u32(p.pad_state);
    f.u32(s.selected_slot);
    f.bytes(p.pad_response, sizeof p.pad_response);  // 21
    f.u8(wide(p.pad_response_len));
    f.u8(wide(p.pad_response_idx));
    f.u8(p.pad_current_cmd);
    f.u8(p.pad_in_config[0]);  // 32
    f.u8(p.pad_in_config[1]);
    f.u16(v.type_req[0]);
    f.u16(v.type_req[1]);
    f.part_end();
    // ---- cards
    f.u32(c.mc.state);  // 38
    f.u32(c.mc_slot);
    f.u8(c.mc.cmd);
    f.u16(c.mc.sector);
    f.u8(c.mc.sector_msb);
    f.u8(c.mc.sector_lsb);
    f.bytes(c.mc.data, sizeof c.mc.data);  // 51
    f.u32(c.mc.data_idx);
    f.u8(c.mc.checksum);
    f.u8(c.mc.flag);
    emit_card(f, c.mc_slots[0]);  // 185
    emit_card(f, c.mc_slots[1]);  // 328
    f.u32(s.active_device);  // 471
    f.part_end();
    // ---- timing
    f.u32(v.timing_active);  // 475
    f.u32(s.sio_shift_active);
    f.u8(s.sio_shift_byte);
    f.u32(s.sio_shift_remaining);
    f.u32(s.sio_tx_buffered);  // 488
    f.u8(s.sio_tx_buffer);
    f.u32(s.sio_shift_ack_irq_en);
    f.u32(s.sio_tx_buffer_ack_irq_en);
    f.u32(s.sio_pending_ack);  // 501
    f.u32(s.sio_ack_remaining);
    f.u32(s.sio_pending_ack_irq_en);
    f.u32(s.sio_bus_owner);  // 513
    f.u32(s.sio_bus_byte_index);
    f.u32(s.sio_irq_pending);
    f.u32(s.sio_irq_countdown);
    f.u32(s.sio_ack_visible_reads);  // 529
    f.part_end();
    // ---- tail
    f.u8(s.sio_irq_pending_source);  // 533
    f.u8(s.sio_irq_pending_slot);
    f.u8(s.sio_irq_pending_delay);
    f.u8(s.sio_irq_pending_mc_state);
    f.u32(s.sio_irq_pending_byte_seq);
    if (length >= k_layout_no_jogcon) {
        f.bytes(p.pad_rumble_map, sizeof p.pad_rumble_map);  // 541
        f.u8(p.pad_rumble_small[0]);
        f.u8(p.pad_rumble_small[1]);
        f.u8(p.pad_rumble_large[0]);
        f.u8(p.pad_rumble_large[1]);
    }
    if (length >= k_layout_no_locks) {
        f.u8(v.jog_last[0]);  // 557
        f.u8(v.jog_last[1]);
        f.u8(p.pad_jogcon_motor_command[0]);
        f.u8(p.pad_jogcon_motor_command[1]);
    }
    if (length >= k_layout_current) {
        f.u8(p.analog_mode_locked[0]);  // 561
        f.u8(p.analog_mode_locked[1]);
        f.u8(p.pad_analog_device[0]);
        f.u8(p.pad_analog_device[1]);
    }
    f.part_end();
}

bool accepted_length(size_t n)
{
    return n == k_layout_current || n == k_layout_no_locks || n == k_layout_no_jogcon || n == k_layout_no_rumble;
}

bool card_holdable(const McContext& c) { return c.state <= k_card_state_max && c.data_idx <= MEMCARD_SECTOR_BYTES; }

// Values the port indexes its buffers with, as a restored state must hold
// them. A reply longer than the pad's buffer is not refused: it ends the
// exchange (the restore's rule).
bool holdable(const SioState& s)
{
    const SioPadState& p = s.pad;
    const SioCardState& c = s.card;
    const bool reply_ok = p.pad_response_len > k_pad_reply_max || p.pad_response_idx <= p.pad_response_len;
    return s.selected_slot <= 1 && c.mc_slot <= 1 && card_holdable(c.mc) && card_holdable(c.mc_slots[0]) &&
           card_holdable(c.mc_slots[1]) && s.active_device <= SIO_DEV_CARD && reply_ok;
}

// What a restore makes of the stored fields and of what a short layout
// lacks.
void rebuild(SioSnap& v, size_t length)
{
    SioState& s = v.s;
    SioPadState& p = s.pad;
    p.pad_active_logical = s.selected_slot <= 1 ? int32_t(s.selected_slot) : -1;
    if (p.pad_response_len > k_pad_reply_max) {
        p.pad_state = 0;
        p.pad_response_len = p.pad_response_idx = 0;
        p.pad_current_cmd = 0;
    }
    for (int port = 0; port < 2; port++)
        p.pad_type_req[port] = int8_t(v.type_req[port]);
    if (length < k_layout_no_jogcon) {
        static constexpr uint8_t k_default_map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        for (uint8_t(&map)[6] : p.pad_rumble_map)
            std::memcpy(map, k_default_map, sizeof map);
        std::memset(p.pad_rumble_small, 0, sizeof p.pad_rumble_small);
        std::memset(p.pad_rumble_large, 0, sizeof p.pad_rumble_large);
    }
    if (length < k_layout_no_locks) {
        v.jog_last[0] = v.jog_last[1] = 0;
        std::memset(p.pad_jogcon_motor_command, 0, sizeof p.pad_jogcon_motor_command);
    }
    for (int port = 0; port < 2; port++) {
        p.pad_jogcon_last_steering[port] = v.jog_last[port];
        if (length < k_layout_current) {
            p.analog_mode_locked[port] = 0;
            p.pad_analog_device[port] = p.pad_analog[port] == SIO_PAD_JOGCON ? SIO_PAD_JOGCON : SIO_PAD_ANALOG;
        } else {
            p.analog_mode_locked[port] = p.analog_mode_locked[port] ? 1 : 0;
            p.pad_analog_device[port] = p.pad_analog_device[port] == SIO_PAD_JOGCON ? SIO_PAD_JOGCON : SIO_PAD_ANALOG;
        }
    }
}

// The reader's scratch port: the live one's copy, so what the payload does
// not hold keeps its value.
SioState s_scratch;
uint32_t s_scratch_timing;

}  // namespace

extern "C" {

uint32_t sio_snapshot_bytes(void) { return SIO_SNAPSHOT_BYTES; }

void sio_snapshot_write(uint8_t* buffer)
{
    if (!buffer)
        return;
    SioSnap v{g_sio_state, g_sio_timing_active};
    for (int port = 0; port < 2; port++) {
        v.type_req[port] = g_sio_state.pad.pad_type_req[port];
        v.jog_last[port] = int8_t(g_sio_state.pad.pad_jogcon_last_steering[port]);
    }
    kv_snapshot::Writer w(buffer, SIO_SNAPSHOT_BYTES);
    sio_snap_emit(w, v, SIO_SNAPSHOT_BYTES);
}

int sio_snapshot_validate(const uint8_t* data, size_t length)
{
    if (!data || !accepted_length(length))
        return 0;
    s_scratch = g_sio_state;
    s_scratch_timing = g_sio_timing_active;
    SioSnap v{s_scratch, s_scratch_timing};
    kv_snapshot::Reader r(data, length);
    sio_snap_emit(r, v, length);
    return r.complete() && holdable(s_scratch) ? 1 : 0;
}

int sio_snapshot_read(const uint8_t* data, size_t length)
{
    if (!sio_snapshot_validate(data, length))
        return 0;
    SioSnap v{s_scratch, s_scratch_timing};
    kv_snapshot::Reader r(data, length);
    sio_snap_emit(r, v, length);
    rebuild(v, length);
    g_sio_state = s_scratch;
    g_sio_timing_active = s_scratch_timing;
    sio_restore_byte_seq(s_scratch.sio_irq_pending_byte_seq);
    return 1;
}

void sio_snapshot_section_ends(uint32_t out[SIO_SNAPSHOT_PARTS])
{
    if (!out)
        return;
    kv_snapshot::Writer counter;
    SioSnap v{s_scratch, s_scratch_timing};
    sio_snap_emit(counter, v, SIO_SNAPSHOT_BYTES);
    for (int i = 0; i < SIO_SNAPSHOT_PARTS; i++)
        out[i] = uint32_t(counter.part_end_at(i));
}

}  // extern "C"
