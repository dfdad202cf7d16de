/* Memory cards through the kernel's raw calls: the events each command
 * ends with (counted by spec: SwCARD's IOE, TIMOUT, NEW, ERROR four bits
 * each; HwCARD's IOE in eight bits, then TIMOUT, NEW, ERROR and UNKNOWN in
 * four), _card_status while a command
 * runs, the frames sectors take, and the card's flag byte - a fresh card
 * refuses commands until _new_card, and a failed write shows at the
 * command after it. The host works the cards when the program asks
 * (guest_out[63], cleared when done): 1 arms a failed write, 2 swaps card
 * 1, 3 pulls card 2, 4 plugs a pad into port 1. */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u
#define SECTOR 0x123u

static volatile u32 s_vblanks;
static volatile u32 s_sw[4], s_hw[5], s_sw_at, s_chans;
static u8 s_buf[128], s_buf2[128];
static volatile u8 s_pad1[0x22], s_pad2[0x22];

static void on_vblank(void) { s_vblanks++; }
static void sw_event(u32 i)
{
    s_sw[i]++;
    s_sw_at = s_vblanks;
    s_chans = s_chans << 8 | (bios_card_chan() + 1);
}
static void sw_ioe(void) { sw_event(0); }
static void sw_timeout(void) { sw_event(1); }
static void sw_new(void) { sw_event(2); }
static void sw_error(void) { sw_event(3); }
static void hw_ioe(void) { s_hw[0]++; }
static void hw_timeout(void) { s_hw[1]++; }
static void hw_new(void) { s_hw[2]++; }
static void hw_error(void) { s_hw[3]++; }
static void hw_unknown(void) { s_hw[4]++; }

static void vsync(u32 n)
{
    u32 until = s_vblanks + n;
    for (u32 spins = 0; s_vblanks < until && spins < SPIN_LIMIT; spins++)
        ;
}

static void clear(void)
{
    for (u32 i = 0; i < 4; i++)
        s_sw[i] = 0;
    for (u32 i = 0; i < 5; i++)
        s_hw[i] = 0;
}

static u32 sw_total(void) { return s_sw[0] + s_sw[1] + s_sw[2] + s_sw[3]; }

/* Waits for `count` card events and two frames more, in which no other may
 * come; the events by spec in guest_out[at] (SwCARD) and [at + 1] (HwCARD). */
static void result(u32 at, u32 count)
{
    for (u32 spins = 0; sw_total() < count && spins < SPIN_LIMIT; spins++)
        ;
    vsync(2);
    u32 sw = 0, hw = 0;
    for (u32 i = 0; i < 4; i++)
        sw |= s_sw[i] << (4 * i);
    for (u32 i = 0; i < 5; i++)
        hw |= s_hw[i] << (i ? 4 * i + 4 : 0);
    guest_out[at] = sw;
    guest_out[at + 1] = hw;
    clear();
}

static void ask_host(u32 what)
{
    guest_out[63] = what;
    for (u32 spins = 0; guest_out[63] && spins < SPIN_LIMIT; spins++)
        ;
}

static void open_card_events(void)
{
    static void (*const sw[4])(void) = {sw_ioe, sw_timeout, sw_new, sw_error};
    static void (*const hw[5])(void) = {hw_ioe, hw_timeout, hw_new, hw_error, hw_unknown};
    static const u32 specs[5] = {EvSpIOE, EvSpTIMOUT, EvSpNEW, EvSpERROR, EvSpUNKNOWN};
    for (u32 i = 0; i < 4; i++)
        EnableEvent(OpenEvent(SwCARD, specs[i], EvMdINTR, sw[i]));
    for (u32 i = 0; i < 5; i++)
        EnableEvent(OpenEvent(HwCARD, specs[i], EvMdINTR, hw[i]));
}

int program(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
    open_card_events();
    InitCARD(0);
    StartCARD();
    bios_bu_init();
    ExitCriticalSection();
    for (u32 i = 0; i < 128; i++)
        s_buf[i] = (u8)(i * 7 + 3);

    /* A card that was never written answers "new": refused until _new_card,
     * which the write test's sector then clears. */
    bios_card_info(0x00);
    guest_out[1] = bios_card_status(0);
    result(2, 1);
    guest_out[4] = bios_card_status(0);
    guest_out[5] = bios_card_read(0x00, SECTOR, s_buf2);
    result(6, 1);
    bios_new_card();
    guest_out[8] = bios_card_write_test(0x00);
    result(9, 1);
    guest_out[11] = bios_card_status(0);

    /* A sector written and read back, each in its frames. */
    u32 at = s_vblanks;
    guest_out[12] = bios_card_write(0x00, SECTOR, s_buf);
    guest_out[13] = bios_card_status(0);
    result(14, 1);
    guest_out[16] = s_sw_at - at;
    at = s_vblanks;
    guest_out[17] = bios_card_read(0x00, SECTOR, s_buf2);
    guest_out[18] = bios_card_status(0);
    result(19, 1);
    guest_out[21] = s_sw_at - at;
    guest_out[22] = bios_memcmp(s_buf, s_buf2, 128) == 0;
    bios_card_info(0x00);
    guest_out[23] = bios_card_status(0);
    guest_out[24] = bios_card_wait(0);
    result(25, 1);

    /* Refused outright, with no event: sector 0x400, a multitap port. */
    guest_out[27] = bios_card_read(0x00, 0x400, s_buf2) | bios_card_write(0x00, 0x400, s_buf) << 1 |
                    bios_card_read(0x01, 0, s_buf2) << 2 | bios_card_info(0x12) << 3;
    vsync(3);
    guest_out[28] = sw_total() + s_hw[0] + s_hw[1] + s_hw[2] + s_hw[3] + s_hw[4];
    clear();

    /* Two slots at once alternate frames: a directory load (36 sectors)
     * alone, then on both; two reads at once end in turn. */
    bios_new_card();
    bios_card_write_test(0x10);
    result(29, 1);
    at = s_vblanks;
    bios_card_load(0x00);
    result(31, 1);
    guest_out[33] = s_sw_at - at;
    at = s_vblanks;
    bios_card_load(0x00);
    bios_card_load(0x10);
    result(34, 2);
    guest_out[36] = s_sw_at - at;
    vsync(1);
    s_chans = 0;
    bios_card_read(0x10, SECTOR, s_buf2);
    bios_card_read(0x00, SECTOR, s_buf2);
    result(37, 2);
    guest_out[39] = s_chans;

    /* A card pulled: the command times out, and the pads read at that
     * vblank and after it answer as ever. */
    ask_host(4);
    InitPAD((u8*)s_pad1, sizeof s_pad1, (u8*)s_pad2, sizeof s_pad2);
    ask_host(3);
    bios_card_info(0x10);
    result(40, 1);
    guest_out[42] = bios_card_status(1);
    guest_out[43] = bios_card_chan();
    guest_out[56] = s_pad1[0] | s_pad1[1] << 8 | s_pad2[0] << 16;

    /* A write that fails reports at the command after it. */
    ask_host(1);
    bios_card_write(0x00, SECTOR + 1, s_buf);
    result(44, 1);
    bios_card_info(0x00);
    result(46, 1);
    guest_out[48] = bios_card_status(0);

    /* A swapped card is new again: refused until _new_card, then read. */
    ask_host(2);
    bios_card_info(0x00);
    result(49, 1);
    bios_card_read(0x00, SECTOR, s_buf2);
    result(51, 1);
    bios_new_card();
    bios_card_read(0x00, SECTOR, s_buf2);
    result(53, 1);
    guest_out[55] = s_buf2[0] | s_buf2[127] << 8;
    return 0;
}
