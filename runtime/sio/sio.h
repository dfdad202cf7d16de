/* SIO: the controller and memory-card port.
 *
 * Registers at 0x1F801040-0x1F80105F (data, status, mode, control, baud).
 * A byte written to TX data starts an exchange with the selected pad or
 * card; its acknowledge raises interrupt 7 after a delay measured in CPU
 * cycles, so the port is one of the devices the service loop steps.
 *
 * Emulation thread only.
 */
#ifndef SIO_H
#define SIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- init and reset ----------------------------------------------------------- */

void sio_init(void);

/* Memory cards: the writable-state directory, the two card image paths
 * (null or empty: the default name in the directory) and the slot-enable
 * flags. The port has no card protocol yet, so no card answers. */
void memcard_init_slots(const char* dir, const char* card1, const char* card2, int enable1, int enable2);
/* Writes back every card image the guest changed. */
void memcard_flush_all(void);

/* ---- pads (host input feeds them once per frame) -------------------------------- */

/* The button word of the pad on port 0 or 1: active low, 0xFFFF released. */
void sio_set_pad_state_slot(int port, uint16_t buttons);

/* ---- guest ports ------------------------------------------------------------ */

/* Register at addr, at the width its address implies; catches up first. */
uint32_t sio_read(uint32_t addr);
void sio_write(uint32_t addr, uint32_t value);

/* ---- advance and deadlines -------------------------------------------------- */

void sio_advance(uint32_t cycles);
/* 0xFFFFFFFF when bit 7 of irq_mask is clear or nothing is pending. */
uint32_t sio_cycles_to_irq(uint32_t irq_mask);
/* Advances by cycles and raises a due interrupt; the bus calls it with 0
 * before I_STAT is read, so that a due acknowledge is visible. */
void sio_tick(uint32_t cycles);

/* ---- diagnostics ------------------------------------------------------------ */

/* After every I_MASK write (memory-card hand-off audit). */
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);

#ifdef __cplusplus
}
#endif

#endif
