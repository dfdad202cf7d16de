/* The CD-ROM controller's ports as a game's CD library drives them, with
 * no BIOS: commands go out through the index-0 registers, each interrupt is
 * awaited on I_STAT line 2, its type and response are read and logged, and
 * it is acknowledged in the controller and in I_STAT. Sector data comes
 * through the data port or DMA channel 3. */
#ifndef CD_H
#define CD_H

#include "guest.h"

#define CD_INDEX (*(volatile u8*)0x1F801800u)
#define CD_REG1 (*(volatile u8*)0x1F801801u)
#define CD_REG2 (*(volatile u8*)0x1F801802u)
#define CD_REG3 (*(volatile u8*)0x1F801803u)
#define I_STAT (*(volatile u32*)0x1F801070u)
#define I_MASK (*(volatile u32*)0x1F801074u)
#define IRQ_CDROM 0x4u

/* DMA channel 3 and the control register. */
#define DMA3_MADR (*(volatile u32*)0x1F8010B0u)
#define DMA3_BCR (*(volatile u32*)0x1F8010B4u)
#define DMA3_CHCR (*(volatile u32*)0x1F8010B8u)
#define DMA_DPCR (*(volatile u32*)0x1F8010F0u)

enum {
    CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_READN = 0x06, CD_PAUSE = 0x09, CD_INIT = 0x0A,
    CD_SETMODE = 0x0E, CD_GETTN = 0x13, CD_GETTD = 0x14, CD_SEEKL = 0x15, CD_TEST = 0x19,
    CD_GETID = 0x1A, CD_READS = 0x1B, CD_READTOC = 0x1E
};

/* Every response goes into the log as {command, type, count, bytes...}. */
extern u8 cd_log[4096];
extern u32 cd_log_len;

extern u8 cd_resp[16];
extern u32 cd_resp_len;

/* Writes the parameters and the command; does not wait. */
void cd_send(u8 cmd, const u8* params, u32 n);
/* Waits for the next interrupt on I_STAT, then cd_take. */
u32 cd_wait(u8 cmd);
/* Reads the current interrupt's type and response, logs them under cmd and
 * acknowledges it in the controller and in I_STAT; returns the type. */
u32 cd_take(u8 cmd);
/* cd_send, then the first response; and the second when the first is 3 and
 * `second` is set. Returns the last type. */
u32 cd_command(u8 cmd, const u8* params, u32 n, int second);
void cd_setloc(u32 lba);
/* After a data-ready: the sector's bytes through the data port. */
void cd_read_fifo(u8* dst, u32 bytes);
/* After a data-ready: the sector's words through DMA channel 3. */
void cd_read_dma(u32* dst, u32 words);

#endif
