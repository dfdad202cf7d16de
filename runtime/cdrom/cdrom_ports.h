/* CD-ROM controller: its guest register port and its device timing.
 *
 * Four byte registers at 0x1F801800-0x1F801803: the index register and the
 * registers it selects. The drive answers commands and delivers sectors
 * after delays measured in CPU cycles, raising interrupt 2, so it is one of
 * the devices the service loop steps.
 *
 * Emulation thread only.
 */
#ifndef CDROM_PORTS_H
#define CDROM_PORTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- init and the mounted disc ------------------------------------------------ */

/* Resets the controller and, with a path, mounts that image in place of the
 * previous one; a failed mount leaves the drive empty. */
void cdrom_init(const char* path);
/* 1 when an image is mounted and the lid is closed. */
int cdrom_has_disc(void);

/* ---- load state (read by the host's per-frame work) ---------------------------- */

/* 1 while data sectors are read (not an XA stream). */
int cdrom_data_read_active(void);
/* 1 while a data read runs or a read burst ended within the last 30 frames. */
int cdrom_load_in_progress(void);
/* 1 while the post-load boost is on and a command or read is still pending. */
int cdrom_savestate_cd_wait_active(void);
/* Non-zero while an XA-audio stream plays. */
int cdrom_xa_stream_active(void);

/* ---- guest ports ------------------------------------------------------------ */

/* 32-bit and 8-bit bus accesses; 8-bit reads use the low byte. */
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);

/* ---- DMA channel 3 (the DMA controller moves the words) --------------------- */

/* The next word of the current sector buffer (0 when none is ready). */
uint32_t cdrom_dma_read(void);
/* 1 while the current sector buffer has a word left and data is requested. */
int cdrom_dma_ready(void);
/* Words of the current sector for a transfer whose BCR low half is 0. */
uint32_t cdrom_dma_sector_word_count(void);
/* LBA of the last Setloc, -1 if none. */
int32_t cdrom_get_setloc_lba(void);

/* ---- advance and deadlines -------------------------------------------------- */

void cdrom_advance(uint32_t cycles);
/* 0xFFFFFFFF when bit 2 of irq_mask is clear or nothing is scheduled; 0
 * when an event is due; capped at 0x7FFFFFFF. */
uint32_t cdrom_cycles_to_irq(uint32_t irq_mask);

#ifdef __cplusplus
}
#endif

#endif
