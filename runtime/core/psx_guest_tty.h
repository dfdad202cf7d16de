/* Guest TTY capture: the console text a guest's BIOS sends to the TTY.
 *
 * Every character goes into a 64 KiB ring that diagnostics read back, and
 * each complete line is echoed to standard error as "tty: LINE". The one
 * feeder is the bus: a byte written to the serial data port of expansion
 * region 2 (0x1F802023), where development hardware received console text,
 * and where our BIOS writes every character of putchar, puts and printf.
 *
 * Emulation thread; the ring may be read unsynchronised (diagnostic).
 */
#ifndef PSX_GUEST_TTY_H
#define PSX_GUEST_TTY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ----------------------------------------------------------------- */
#define PSX_GUEST_TTY_PORT     0x1F802023u /* guest-visible: the serial data port */
#define PSX_GUEST_TTY_RING     65536u      /* characters kept */
#define PSX_GUEST_TTY_LINE_MAX 256u        /* a longer run is printed in pieces */

/* ---- the capture ------------------------------------------------------------------ */
/* Puts one character (its low 8 bits). */
void psx_guest_tty_putchar(uint32_t ch);
/* Total and line length to 0; the ring's bytes stay until overwritten. */
void psx_guest_tty_reset(void);

/* ---- diagnostics ------------------------------------------------------------------- */
/* Copies the count most recent characters, count = min(total, len, ring),
 * into buf in order and returns count; with a null buf or len 0 only the
 * count. The total since the reset goes to out_total when non-null. */
uint64_t psx_guest_tty_snapshot(uint8_t* buf, uint64_t len, uint64_t* out_total);

#ifdef __cplusplus
}
#endif

#endif
