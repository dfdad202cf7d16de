/* A file read with ReadS and broken off midway for the host, which may save
 * the controller there and restore it: main reads sector 0 of the file
 * (guest_out[1] its first sector) through DMA channel 3, waits for sector
 * 1's data-ready and, leaving it unacknowledged, reads the first 1000 bytes
 * of that sector through the data port, then returns with the drive still
 * reading. finish (published in guest_out[2]) takes up from there: the rest
 * of sector 1 through the port, sector 2 through DMA, Pause and GetID with
 * both their answers. guest_out[3] is where the file's bytes are. */
#include "cd.h"

#define SECTOR 2048u
#define FIRST_PART 1000u

static u8 s_file[3 * SECTOR];

static void take_port(u8* dst, u32 bytes)
{
    u32 i;
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    for (i = 0; i < bytes; i++)
        dst[i] = CD_REG2;
}

static void finish(void)
{
    take_port(s_file + SECTOR + FIRST_PART, SECTOR - FIRST_PART);
    CD_REG3 = 0x00;
    cd_take(CD_READS);
    cd_wait(CD_READS);
    cd_read_dma((u32*)(s_file + 2 * SECTOR), SECTOR / 4);
    cd_command(CD_PAUSE, 0, 0, 1);
    cd_command(CD_GETID, 0, 0, 1);
}

int main(void)
{
    u8 mode = 0x80;
    I_MASK = IRQ_CDROM;
    I_STAT = 0;
    guest_out[2] = (u32)finish;
    guest_out[3] = (u32)s_file;
    cd_command(CD_INIT, 0, 0, 1);
    cd_command(CD_SETMODE, &mode, 1, 0);
    cd_setloc(guest_out[1]);
    cd_command(CD_READS, 0, 0, 0);
    cd_wait(CD_READS);
    cd_read_dma((u32*)s_file, SECTOR / 4);
    while (!(I_STAT & IRQ_CDROM))
        ;
    take_port(s_file + SECTOR, FIRST_PART);
    return 0;
}
