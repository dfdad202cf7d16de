// What the port, the pad model and the card model share inside runtime/sio.
// Nothing outside the folder includes this.
//
// The machine's state is one record, g_sio_state (defined in sio_port.cpp):
// the port's registers and timing with the pads' and the card transfer's
// records inside it, all at their power-on values by default, which sio_init
// assigns whole. Beside it: g_sio_timing_active (exported: sio_advance tests
// it at every service step; sio_init resets it too) and the host's settings
// that outlive the reset, g_pad_legacy_cfg and the multitap-analog flag. The card images
// (the media in the slots, mirrored to their files), the byte counter with
// the diagnostic rings and counters, the card transaction being recorded
// and the present hold are the host's side and stay outside.
#pragma once

#include <cstdint>

#include "runtime/sio/sio.h"

// Who owns the current exchange.
enum : uint32_t { SIO_DEV_NONE = 0, SIO_DEV_PAD = 1, SIO_DEV_CARD = 2 };

// ---- the state -----------------------------------------------------------------------

// The two pads, and the exchange being served.
struct SioPadState {
    // ---- per port
    uint8_t pad_connected;  // bit p: port p is plugged
    uint8_t pad_analog[2];  // pad type
    uint8_t pad_analog_device[2] = {SIO_PAD_ANALOG, SIO_PAD_ANALOG};  // the type analog mode turns into
    uint16_t pad_buttons[2] = {0xFFFF, 0xFFFF};
    uint8_t pad_stick[2][4] = {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};  // left X, left Y, right X, right Y
    uint8_t pad_negcon_analog[2][3];
    uint8_t pad_supports_config[2] = {1, 1};
    uint8_t pad_in_config[2];
    uint8_t analog_mode_locked[2];
    int8_t pad_type_req[2] = {-1, -1};  // -1: none
    // Per poll parameter byte: 0 small motor, 1 large, else none.
    uint8_t pad_rumble_map[2][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    uint8_t pad_rumble_small[2], pad_rumble_large[2];
    int16_t pad_jogcon_last_steering[2];
    uint8_t pad_jogcon_motor_command[2];

    // ---- the exchange being served
    uint32_t pad_state;          // 0 idle, 1 addressed, 2 responding
    int32_t pad_active_logical;  // the port served, -1 none
    uint8_t pad_current_cmd;
    uint32_t pad_response_idx, pad_response_len;
    uint8_t pad_response[8];
};

// A card transfer: live, or parked in a slot's context while a pad poll runs.
struct McContext {
    uint32_t state;
    uint8_t cmd;
    uint16_t sector;
    uint8_t sector_msb, sector_lsb;
    uint8_t data[128];
    uint32_t data_idx;
    uint8_t checksum;     // running checksum on a read, end status on a write
    uint8_t flag = 0x08;  // 0x08 until the slot's first write ends
};

// The card side of the port.
struct SioCardState {
    McContext mc;           // the live transfer
    uint32_t mc_slot;       // the slot it serves
    McContext mc_slots[2];  // saved contexts
};

struct SioState {
    // ---- registers
    uint8_t sio_tx_data;
    uint8_t sio_rx_data = 0xFF;  // byte the device answered for the last completed byte
    uint32_t sio_stat = SIO_STAT_TX_READY | SIO_STAT_TX_IDLE;
    uint32_t sio_mode;
    uint32_t sio_ctrl;
    uint32_t sio_baud;

    // ---- the exchange since select: its owner, and the diagnostic view of it
    uint32_t active_device;
    uint32_t selected_slot;       // CTRL bit 13 when a device was chosen
    uint32_t sio_bus_owner;       // 0 none, 1 card, 2 pad, 3 other
    uint32_t sio_bus_byte_index;

    // ---- the byte shifting, the one behind it, and the pending acknowledge
    uint32_t sio_shift_active;
    uint8_t sio_shift_byte;
    int32_t sio_shift_remaining;
    uint8_t sio_shift_ack_irq_en;
    uint32_t sio_tx_buffered;
    uint8_t sio_tx_buffer;
    uint8_t sio_tx_buffer_ack_irq_en;
    uint32_t sio_pending_ack;
    int32_t sio_ack_remaining;
    uint8_t sio_pending_ack_irq_en;
    int32_t sio_ack_visible_reads;

    // ---- a countdown in sio_tick calls that only a restored snapshot can carry
    uint32_t sio_irq_pending;
    int32_t sio_irq_countdown;

    // ---- what the next interrupt will be reported as
    uint8_t sio_irq_pending_source, sio_irq_pending_slot, sio_irq_pending_delay;
    uint8_t sio_irq_pending_mc_state;
    uint32_t sio_irq_pending_byte_seq;

    SioPadState pad;
    SioCardState card;
};

// Hidden, so that position-independent code addresses it directly, as a
// file's own static would be.
extern SioState g_sio_state __attribute__((visibility("hidden")));

// The port's byte counter, set by a restored snapshot (sio_port.cpp).
void sio_restore_byte_seq(uint32_t seq);

// Card counters the card model keeps up to date (sio_port.cpp).
extern uint32_t sio_mc_ack_count;
extern uint32_t sio_mc_cmd_count;
extern uint32_t sio_mc_read_count;
extern uint32_t sio_mc_read_done;
extern uint32_t sio_mc_max_state;

// ---- the pads (sio_pad.cpp) ---------------------------------------------------------

// One byte of a pad exchange (0x01 when the port hands the exchange over).
void pad_process_byte(uint8_t b);
void pad_fill_jogcon_poll(int port, uint8_t id);
// Back to idle: state, length, index and command 0.
void pad_reset_exchange(void);
// Both pads plugged, digital, released, configurable and unconfigured.
void pad_canonicalize(void);

// ---- the cards (sio_memcard.cpp) -----------------------------------------------------

// One byte of a card exchange (the first is the 0x81 probe).
void mc_process_byte(uint8_t b);
// The card side from power-on: nothing live, both contexts empty with flag
// 0x08 (sio_init resets it with the rest of the port).
void mc_init(void);
// Deselect: the transfer fields of both contexts cleared, their flags kept.
void mc_clear_saved_transfers(void);
