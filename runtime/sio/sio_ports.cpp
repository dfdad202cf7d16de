// The SIO's entry points until the port is built: no pad or card answers,
// nothing is ever pending.
#include "runtime/sio/sio.h"

extern "C" {
void sio_init(void) {}
// No card is ever written, so there is nothing to flush.
void memcard_init_slots(const char*, const char*, const char*, int, int) {}
void memcard_flush_all(void) {}
// No pad answers yet, so its state has nowhere to go.
void sio_set_pad_state_slot(int, uint16_t) {}
uint32_t sio_read(uint32_t) { return 0; }
void sio_write(uint32_t, uint32_t) {}
void sio_advance(uint32_t) {}
uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
void sio_tick(uint32_t) {}
void sio_card_handoff_on_imask(uint32_t, uint32_t) {}
}
