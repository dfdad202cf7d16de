// What the port, the pad model and the card model share inside runtime/sio.
// Nothing outside the folder includes this.
#pragma once

#include <cstdint>

// ---- the port (sio_port.cpp) -------------------------------------------------------

// Who owns the current exchange.
enum : uint32_t { SIO_DEV_NONE = 0, SIO_DEV_PAD = 1, SIO_DEV_CARD = 2 };

extern uint8_t sio_rx_data;      // byte the device answered for the last completed byte
extern uint32_t sio_stat;
extern uint32_t sio_ctrl;
extern uint32_t selected_slot;   // CTRL bit 13 when a device was chosen

// Card counters the card model keeps up to date.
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
// Power-on state of both pads.
void pad_init(void);
// Both pads plugged, digital, released, configurable and unconfigured.
void pad_canonicalize(void);

// ---- the cards (sio_memcard.cpp) -----------------------------------------------------

// A card transfer: live, or parked in a slot's context while a pad poll runs.
struct McContext {
    uint32_t state;
    uint8_t cmd;
    uint16_t sector;
    uint8_t sector_msb, sector_lsb;
    uint8_t data[128];
    uint32_t data_idx;
    uint8_t checksum;  // running checksum on a read, end status on a write
    uint8_t flag;      // 0x08 until the slot's first write ends
};

extern McContext mc;             // the live transfer
extern uint32_t mc_slot;         // the slot it serves
extern McContext mc_slots[2];    // saved contexts

// One byte of a card exchange (the first is the 0x81 probe).
void mc_process_byte(uint8_t b);
// Power-on transfer state: nothing live, both contexts empty with flag 0x08.
void mc_init(void);
// Deselect: the transfer fields of both contexts cleared, their flags kept.
void mc_clear_saved_transfers(void);
