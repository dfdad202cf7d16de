/* Booted from disc by our BIOS. It plays three parts, told apart by the gp
 * its header gave it: the boot EXE (files through cdrom:, then LoadExec of
 * the second EXE), the second EXE, and a quick one that only ends. */
#include "kernel_api.h"

#define SECOND_GP 0x5EC0D000u
#define QUICK_GP 0x0C1C0000u

/* What the host checks, below guest_out and out of every EXE's way (the
 * second EXE's load and start clear this one's BSS). */
#define S_FILE ((u8*)0x801E0000u)         /* DATA\FILE.BIN from byte 1000 on, 4096 bytes */
#define S_TAIL ((u8*)0x801E1000u)         /* its last 10 bytes */
#define S_SECTOR ((u32*)0x801E1100u)      /* its first sector by CdReadSector */
#define S_NAMES ((char(*)[20])0x801E1900u) /* DATA\* as firstfile/nextfile list it */
#define S_ASYNC ((u32*)0x801E2000u)       /* the same sector by the asynchronous calls */

int main(void)
{
    u32 gp, sp;
    __asm__ volatile("move %0, $gp" : "=r"(gp));
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    if (gp == QUICK_GP)
        return 0xC1C;
    guest_out[1] = gp;
    guest_out[2] = sp;
    if (gp == SECOND_GP) {
        bios_printf("second: started by LoadExec\n");
        return 0x5EC0;
    }
    bios_printf("main: args [%s]\n", (const char*)0x80000180u);
    u32 evcbs = 0, tcbs = 0, stack = 0;
    bios_GetConf(&evcbs, &tcbs, &stack);
    guest_out[3] = tcbs;
    guest_out[4] = evcbs;
    guest_out[5] = stack;

    s32 fd = bios_open("cdrom:\\DATA\\FILE.BIN;1", 1);
    guest_out[6] = (u32)fd;
    guest_out[7] = (u32)bios_lseek(fd, 1000, 0);
    guest_out[8] = (u32)bios_read(fd, S_FILE, 4096);
    guest_out[9] = (u32)bios_lseek(fd, 0, 1);
    guest_out[10] = (u32)bios_read(fd, S_TAIL, 16);           /* at the end: 0 */
    guest_out[11] = (u32)bios_lseek(fd, -10, 2);
    guest_out[12] = (u32)bios_read(fd, S_TAIL, 16);           /* the last 10 */
    guest_out[13] = (u32)bios_close(fd);
    guest_out[14] = (u32)bios_open("cdrom:\\NOPE.BIN;1", 1);
    guest_out[15] = bios_get_errno();
    guest_out[16] = (u32)bios_read(fd, S_TAIL, 16);           /* closed: -1 */

    DirEntry de;
    u32 n = 0;
    for (DirEntry* e = bios_firstfile("cdrom:\\DATA\\*", &de); e && n < 8; e = bios_nextfile(&de))
        bios_memcpy(S_NAMES[n++], e->name, 20);
    guest_out[17] = n;
    guest_out[18] = bios_firstfile("cdrom:\\DATA\\FILE?.BIN", &de) ? de.size : 0;
    guest_out[19] = bios_nextfile(&de) ? 1 : 0;               /* FILE2.BIN is no FILE?.BIN */

    guest_out[20] = bios_cd("cdrom:\\DATA");
    fd = bios_open("cdrom:file2.bin", 1);                     /* relative, any case, no version */
    guest_out[21] = (u32)fd;
    bios_close(fd);
    guest_out[22] = (u32)bios_CdGetLbn("cdrom:\\DATA\\FILE.BIN;1");
    guest_out[23] = (u32)bios_CdReadSector(1, guest_out[22], S_SECTOR);

    /* The asynchronous calls, each waited for through the CD's completion
     * event with interrupts on. */
    u32 done = OpenEvent(0xF0000003u, 0x20u, EvMdNOINTR, 0);
    EnableEvent(done);
    ExitCriticalSection();
    u32 lba = guest_out[22] + 150;
    u8 msf[3] = {(u8)(lba / 4500 / 10 * 16 + lba / 4500 % 10), (u8)(lba / 75 % 60 / 10 * 16 + lba / 75 % 60 % 10),
                 (u8)(lba % 75 / 10 * 16 + lba % 75 % 10)};
    guest_out[26] = bios_CdAsyncSeekL(msf) && WaitEvent(done);
    guest_out[27] = bios_CdAsyncReadSector(1, S_ASYNC, 0x80) && WaitEvent(done);
    u8 stat = 0xEE;
    guest_out[28] = bios_CdAsyncGetStatus(&stat) && WaitEvent(done);
    guest_out[29] = stat;
    EnterCriticalSection();

    u32 hdr[15];
    guest_out[24] = bios_LoadTest("cdrom:\\SECOND.EXE;1", hdr);
    guest_out[25] = hdr[1];                                    /* its gp */
    bios_printf("main: starting the second program\n");
    bios_LoadExec("cdrom:\\second.exe", 0x801FE000u, 0);
    return 0xBAD;
}
