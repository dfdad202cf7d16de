/* The CD-ROM driver of the guest tests (see cd.h). */
#include "cd.h"

/* Drives the controller by polling: cd_send issues a command, cd_wait spins on I_STAT, and cd_take
   logs the response before acknowledging it. cd_resp holds only the latest response, so callers
   read it before the next wait. */
u8 cd_log[4096];
u32 cd_log_len;
u8 cd_resp[16];
u32 cd_resp_len;

static void log_byte(u8 b)
{
    if (cd_log_len < sizeof cd_log)
        cd_log[cd_log_len++] = b;
}

void cd_send(u8 cmd, const u8* params, u32 n)
{
    u32 i;
    CD_INDEX = 0;
    for (i = 0; i < n; i++)
        CD_REG2 = params[i];
    CD_REG1 = cmd;
}

u32 cd_wait(u8 cmd)
{
    while (!(I_STAT & IRQ_CDROM))
        ;
    return cd_take(cmd);
}

u32 cd_take(u8 cmd)
{
    u32 type, i;
    CD_INDEX = 1;
    type = CD_REG3 & 7;
    cd_resp_len = 0;
    while ((CD_INDEX & 0x20) && cd_resp_len < sizeof cd_resp)
        cd_resp[cd_resp_len++] = CD_REG1;
    log_byte(cmd);
    log_byte((u8)type);
    log_byte((u8)cd_resp_len);
    for (i = 0; i < cd_resp_len; i++)
        log_byte(cd_resp[i]);
    CD_INDEX = 1;
    CD_REG3 = 0x07;
    /* Writing 0 clears a bit in I_STAT and writing 1 leaves it, so other pending interrupts
       survive. */
    I_STAT = ~IRQ_CDROM;
    return type;
}

u32 cd_command(u8 cmd, const u8* params, u32 n, int second)
{
    u32 type;
    cd_send(cmd, params, n);
    type = cd_wait(cmd);
    /* An error as first answer brings no second one, so waiting for it would spin forever. */
    if (type == 3 && second)
        type = cd_wait(cmd);
    return type;
}

static u8 bcd(u32 v) { return (u8)((v / 10) * 16 + v % 10); }

void cd_setloc(u32 lba)
{
    u8 p[3];
    /* Sector 16 becomes frame 166, sent as 00:02:16 in BCD. */
    u32 f = lba + 150;
    p[0] = bcd(f / 4500);
    p[1] = bcd(f / 75 % 60);
    p[2] = bcd(f % 75);
    cd_command(CD_SETLOC, p, 3, 0);
}

void cd_read_fifo(u8* dst, u32 bytes)
{
    u32 i;
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    for (i = 0; i < bytes; i++)
        dst[i] = CD_REG2;
    CD_REG3 = 0x00;
}

void cd_read_dma(u32* dst, u32 words)
{
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    DMA_DPCR |= 0x8000u;
    DMA3_MADR = (u32)dst;
    DMA3_BCR = 0x00010000u | words;
    DMA3_CHCR = 0x11000000u;
    while (DMA3_CHCR & 0x01000000u)
        ;
    CD_REG3 = 0x00;
}
