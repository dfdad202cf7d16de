/* Loads overlay code from the disc and calls it in a loop, the way a game
 * runs the code of a level it has just read: ROUTINE.BIN goes to 0x80100000
 * through the kernel's cdrom: device (CD DMA), 4096 calls give the sum the
 * TTY shows, and the calls go on until the host ends the run. */
#include "../kernel/kernel_api.h"

#define ROUTINE_ADDR 0x80100000u
typedef u32 (*Routine)(u32 acc, u32 i);

int main(void)
{
    const s32 fd = bios_open("cdrom:\\ROUTINE.BIN;1", 1);
    const s32 got = bios_read(fd, (void*)ROUTINE_ADDR, 2048);
    bios_close(fd);
    bios_FlushCache();
    const Routine routine = (Routine)ROUTINE_ADDR;
    u32 acc = 1;
    for (u32 i = 0; i < 4096; i++)
        acc = routine(acc, i);
    bios_printf("ovl_load: read %d, sum %08x\n", got, acc);
    for (u32 i = 0;; i++)
        guest_out[1] = routine(guest_out[1], i);
    return 0;
}
