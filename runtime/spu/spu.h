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

/* ---- CD audio input ------------------------------------------------------------ */

/* Decoded CD audio from the CD-ROM controller (XA-ADPCM and CD-DA): stereo
 * frames of two signed 16-bit samples at 44100 Hz. The SPU's mixer does not
 * exist yet, so this is where that audio stops: push counts what arrives
 * and reset empties the input. Nothing happens for a null pointer or a
 * count of 0 or less. */
void spu_cd_audio_push(const int16_t* frames, int32_t count);
void spu_cd_audio_reset(void);
/* Frames pushed since the last reset. */
uint64_t spu_cd_audio_frames_pushed(void);

#ifdef __cplusplus
}
#endif

#endif
