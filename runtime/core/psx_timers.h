/* Root counters.
 *
 * Three 16-bit counters (interrupts 4, 5 and 6) at 0x1F801100 + 0x10 * n:
 * +0 count, +4 mode, +8 target. Each counts CPU cycles or a slower clock its
 * mode selects (counter 0: the dot clock of the display's horizontal
 * resolution; counter 1: scanlines; counter 2: one eighth of the CPU clock),
 * and raises its interrupt on reaching the target or on wrapping past
 * 0xFFFF. With synchronisation on, counter 0 pauses or restarts with the
 * horizontal blank and counter 1 with the vertical blank, and counter 2
 * stops or runs free. They count only when the service loop advances them,
 * and report how far their next interrupt is so the loop can step them
 * exactly to it.
 *
 * Emulation thread only; the debug read-out may be called from the freeze
 * watchdog's thread without locks (its values are diagnostic).
 */
#ifndef PSX_TIMERS_H
#define PSX_TIMERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- mode register bits (console layout) ----------------------------------- */

#define PSX_TMR_SYNC_ENABLE   0x0001u
#define PSX_TMR_SYNC_MODE     0x0006u  /* with the enable: the blank's effect (below) */
#define PSX_TMR_RESET_AT_TGT  0x0008u
#define PSX_TMR_IRQ_AT_TGT    0x0010u
#define PSX_TMR_IRQ_AT_WRAP   0x0020u
#define PSX_TMR_IRQ_REPEAT    0x0040u  /* clear: one-shot */
#define PSX_TMR_IRQ_TOGGLE    0x0080u  /* clear: pulse */
#define PSX_TMR_CLOCK_SRC     0x0100u  /* counter 0: dot clock; counter 1: scanlines */
#define PSX_TMR_CLOCK_DIV8    0x0200u  /* counter 2: CPU clock / 8 */
#define PSX_TMR_IRQ_IDLE      0x0400u  /* interrupt request line, 1 = idle */
#define PSX_TMR_REACHED_TGT   0x0800u  /* cleared when the mode is read */
#define PSX_TMR_REACHED_WRAP  0x1000u  /* cleared when the mode is read */

/* Synchronisation modes (mode bits 1-2). Counters 0 and 1, against the
 * horizontal and the vertical blank: 0 pause during the blank, 1 restart at
 * 0 when it begins, 2 count only inside it, from 0, and stand at 0 outside,
 * 3 wait for the first one, then run free. Counter 2: 0 and 3 stop the count, 1
 * and 2 run free. */

/* The dot clock: a dot lasts 10, 8, 7, 5 or 4 GPU clocks at 256, 320, 368,
 * 512 or 640 pixels (GP1 0x08), and 11 GPU clocks last 7 CPU cycles.
 * Counter 0's clock remainder on it counts elevenths of a CPU cycle. */

/* ---- init ------------------------------------------------------------------- */

void timers_init(void);

/* ---- guest ports (0x1F801100-0x1F80112F) ----------------------------------- */

uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);

/* ---- advance and deadlines -------------------------------------------------- */

void timers_advance(uint32_t cycles);
/* Cycles to the nearest target or wrap event of a counter whose interrupt
 * is enabled in irq_mask; 0xFFFFFFFF when none. */
uint32_t timers_cycles_to_irq(uint32_t irq_mask);

/* ---- snapshot (savestates, render-pass checkpoints, state digests) --------- */

/* Counts, modes, targets, toggle states and clock remainders, as savestate
 * section 5 (48 bytes) packs them. */
void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t remainders[3]);
void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t remainders[3]);

/* ---- diagnostics ------------------------------------------------------------ */

/* Interrupt events (target or wrap with its enable set) per counter, whether
 * or not the toggle mode let the interrupt through. */
extern uint64_t g_timer_irq_fired[3];
/* Any output may be null; a counter above 2 gives nothing. */
void timers_get_debug(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* events);

#ifdef __cplusplus
}
#endif

#endif
