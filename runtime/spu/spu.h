/* SPU: the sound processor's register file.
 *
 * 16-bit registers at 0x1F801C00-0x1F801FFF (voices, volumes, control,
 * status, transfer address and FIFO). Every access catches the SPU up to the
 * current cycle first.
 *
 * Emulation thread only.
 */
#ifndef SPU_H
#define SPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- init and reset ----------------------------------------------------------- */

void spu_init(void);
/* The float shadow mix beside the console-exact one (verified enhancement). */
void spu_shadow_set_enabled(int on);

/* ---- guest ports ------------------------------------------------------------ */

/* A 16-bit register; 32-bit bus accesses pass through whole. */
uint32_t spu_read(uint32_t addr);
void spu_write(uint32_t addr, uint32_t value);

/* ---- DMA channel 4 (the DMA controller moves the words) --------------------- */

/* One word into SPU RAM at the transfer address, and one word out of it. */
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);

/* ---- diagnostics ------------------------------------------------------------- */

/* Appends an event to the audio event ring; kinds 8 (DMA to the SPU) and 11
 * (DMA from the SPU) come from the DMA controller. */
void audio_trace_event(uint32_t kind, uint32_t value, uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
