/* The bu device on cards the host made bad: in slot 1 files whose chain
 * loops, leaves the card or holds fewer blocks than the size says, a name
 * without its terminator, and a file one of whose sectors the broken-sector
 * list moved; in slot 2 a directory frame with a bad checksum, then
 * (guest_out[63] = 5) an unformatted card, loaded with and without
 * _card_auto. Each answer is the call's result and _get_errno << 8. */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u

static volatile u32 s_sw[4];
static u8 s_buf[0x200];

static void sw_ioe(void) { s_sw[0]++; }
static void sw_timeout(void) { s_sw[1]++; }
static void sw_new(void) { s_sw[2]++; }
static void sw_error(void) { s_sw[3]++; }

static u32 listed(const char* pattern)
{
    DirEntry de;
    u32 n = 0;
    for (DirEntry* e = bios_firstfile(pattern, &de); e && n < 16; e = bios_nextfile(&de))
        n++;
    return n;
}

static u32 opens(const char* name, u32 mode)
{
    s32 fd = bios_open(name, mode);
    if (fd >= 0)
        bios_close(fd);
    return (fd >= 0) | bios_get_errno() << 8;
}

/* The SwCARD event a load ends with, one spec a nibble. */
static u32 load(u32 port)
{
    for (u32 i = 0; i < 4; i++)
        s_sw[i] = 0;
    bios_card_load(port);
    for (u32 spins = 0; !(s_sw[0] | s_sw[1] | s_sw[2] | s_sw[3]) && spins < SPIN_LIMIT; spins++)
        ;
    return s_sw[0] | s_sw[1] << 4 | s_sw[2] << 8 | s_sw[3] << 12;
}

int program(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(SwCARD, EvSpIOE, EvMdINTR, sw_ioe));
    EnableEvent(OpenEvent(SwCARD, EvSpTIMOUT, EvMdINTR, sw_timeout));
    EnableEvent(OpenEvent(SwCARD, EvSpNEW, EvMdINTR, sw_new));
    EnableEvent(OpenEvent(SwCARD, EvSpERROR, EvMdINTR, sw_error));
    InitCARD(0);
    StartCARD();
    bios_bu_init();
    ExitCriticalSection();

    /* Slot 1: only the files that hold together are listed and opened. */
    guest_out[1] = listed("bu00:*");
    guest_out[2] = opens("bu00:GOOD", O_RDONLY);
    guest_out[3] = opens("bu00:LOOP", O_RDONLY);
    guest_out[4] = opens("bu00:OUTSIDE", O_RDONLY);
    guest_out[5] = opens("bu00:SIZE", O_RDONLY);
    guest_out[6] = opens("bu00:NNNNNNNNNNNNNNNNNNNN", O_RDONLY);
    guest_out[7] = bios_erase("bu00:LOOP") | bios_get_errno() << 8;
    s32 fd = bios_open("bu00:BROKEN", O_RDONLY);
    bios_lseek(fd, 0x100, 0);
    guest_out[8] = bios_read(fd, s_buf, 0x200) == 0x200 ? s_buf[0] | s_buf[0x80] << 8 | s_buf[0x100] << 16 : 0;
    bios_close(fd);
    guest_out[9] = opens("bu00:NINE", O_CREAT | O_WRONLY | O_BLOCKS(9));
    guest_out[10] = opens("bu00:EIGHT", O_CREAT | O_WRONLY | O_BLOCKS(8));
    guest_out[11] = listed("bu00:*");

    /* Slot 2: a frame with a bad checksum spoils the directory. */
    guest_out[12] = opens("bu10:ANY", O_RDONLY);
    guest_out[13] = listed("bu10:*");
    guest_out[14] = bios_format("bu10:");
    guest_out[15] = opens("bu10:ANY", O_CREAT | O_WRONLY | O_BLOCKS(1));

    /* An unformatted card: refused, then formatted by the load. */
    guest_out[63] = 5;
    for (u32 spins = 0; guest_out[63] && spins < SPIN_LIMIT; spins++)
        ;
    bios_new_card();
    guest_out[16] = load(0x10);
    guest_out[17] = opens("bu10:ANY", O_RDONLY);
    bios_card_auto(1);
    bios_new_card();
    guest_out[18] = load(0x10);
    guest_out[19] = listed("bu10:*") | opens("bu10:ANY", O_CREAT | O_WRONLY | O_BLOCKS(1)) << 4;
    return 0;
}
