/* The card patch sites as programs use them, after GetC0Table: a jump at
 * E+28 (E from the lui/addiu at H+70) to code at 0xDFAC that waits for the
 * port's acknowledge level and comes back through [0xDFFC]; a call at
 * P+9C8 before each card byte; three NOPs at H+70 that remove the early
 * hook; a NOP at P+1988 that stops the byte _card_info sends after the
 * flag. The host stamps the port's byte count when asked (guest_out[63] =
 * 6). */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u
#define SIO_STAT (*(volatile u16*)0x1F801044u)
#define JOY_ACK 0x80u

static volatile u32 s_delays, s_hooks, s_acks;
static u8 s_buf[128];

static void card_delay(void) { s_delays++; }

/* Reached from the words at 0xDFAC; back through [0xDFFC]. */
static void hook_wait(void)
{
    s_hooks++;
    for (u32 i = 0; i < 2000; i++)
        if (SIO_STAT & JOY_ACK) {
            s_acks++;
            break;
        }
    ((void (*)(void))*(volatile u32*)0x8000DFFCu)();
}

static void stamp(void)
{
    guest_out[63] = 6;
    for (u32 spins = 0; guest_out[63] && spins < SPIN_LIMIT; spins++)
        ;
}

/* One sector read, then the calls counted: delays << 16 | hooks, with
 * whether it was read in bit 31. */
static u32 read_counted(void)
{
    s_delays = s_hooks = 0;
    u32 ok = bios_card_read(0x00, 0x40, s_buf) && bios_card_wait(0) == 0x01;
    return ok << 31 | s_delays << 16 | s_hooks;
}

static void put_far_jump(volatile u32* at, u32 target, u32 link)
{
    at[0] = 0x3C080000u | (target >> 16);                   /* lui t0, hi */
    at[1] = 0x35080000u | (target & 0xFFFFu);               /* ori t0, t0, lo */
    at[2] = link ? 0x0100F809u : 0x01000008u;               /* jalr t0 / jr t0 */
    at[3] = 0;
}

int program(void)
{
    EnterCriticalSection();
    InitCARD(0);
    StartCARD();
    bios_bu_init();
    ExitCriticalSection();
    bios_new_card();
    bios_card_write_test(0x00);
    bios_card_wait(0);
    volatile u32* p = (volatile u32*)GetB0Table()[0x5B];
    volatile u32* h = (volatile u32*)GetC0Table()[0x06];
    u32 e = h[0x70 / 4] << 16;
    e += (u32)(s32)(s16)(h[0x74 / 4] & 0xFFFFu);
    volatile u32* hook = (volatile u32*)(e | 0x80000000u);

    guest_out[1] = read_counted();

    /* P+9C8: a call before every byte after the first. */
    p[0x9C8 / 4] = 0x0C000000u | (((u32)card_delay >> 2) & 0x03FFFFFFu);
    for (u32 i = 1; i < 5; i++)
        p[0x9C8 / 4 + i] = 0;
    guest_out[2] = read_counted();

    /* E+28: a jump to 0xDFAC, whose code goes on to the program's. */
    put_far_jump((volatile u32*)0x8000DFACu, (u32)hook_wait, 0);
    hook[0x28 / 4] = 0x08000000u | (0xDFACu >> 2);
    for (u32 i = 1; i < 5; i++)
        hook[0x28 / 4 + i] = 0;
    bios_FlushCache();
    guest_out[3] = read_counted();
    guest_out[4] = s_acks;

    /* H+70 NOPs: no early hook, the card still read. */
    for (u32 i = 0; i < 3; i++)
        h[0x70 / 4 + i] = 0;
    guest_out[5] = read_counted();

    /* P+1988: the info's byte after the flag, as built, NOPed, then
     * overwritten with words the kernel does not know. */
    stamp();
    bios_card_info(0x00);
    guest_out[6] = bios_card_wait(0);
    stamp();
    p[0x1988 / 4] = 0;
    bios_card_info(0x00);
    guest_out[7] = bios_card_wait(0);
    stamp();
    p[0x1988 / 4] = 0x12345678u;
    bios_card_info(0x00);
    bios_card_wait(0);
    bios_card_info(0x00);
    guest_out[8] = bios_card_wait(0);
    stamp();
    return 0;
}
