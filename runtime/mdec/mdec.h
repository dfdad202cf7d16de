/* MDEC: the movie decoder's two ports.
 *
 * 0x1F801820: command/parameter words (write), data and response (read);
 * 0x1F801824: control (write) and status (read).
 *
 * Emulation thread only.
 */
#ifndef MDEC_H
#define MDEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest ports ------------------------------------------------------------ */

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
