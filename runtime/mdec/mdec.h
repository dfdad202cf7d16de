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

/* ---- init and reset ----------------------------------------------------------- */

void mdec_init(void);

/* ---- diagnostics (read by the host's per-frame work) ------------------------------ */

/* Macroblock decodes so far. */
uint32_t mdec_get_decode_count(void);
/* 1 when a decode happened within the last frames vblanks. */
int mdec_recently_active(uint32_t frames);

/* ---- guest ports ------------------------------------------------------------ */

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

/* ---- DMA channels 0 and 1 (the DMA controller moves the words) -------------- */

/* 1 when the MDEC takes input words (output drained, a command expects data). */
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
/* Feeds up to count words while they are accepted; returns how many were. */
uint32_t mdec_dma_write_words(const uint32_t* src, uint32_t count);
/* 1 when decoded output words are available. */
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);

/* ---- diagnostics ------------------------------------------------------------- */

void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);

#ifdef __cplusplus
}
#endif

#endif
