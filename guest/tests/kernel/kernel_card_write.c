/* One memory-card sector written through the kernel's card calls, as a game
 * saves: sector 0x123 of slot 1 gets the bytes i * 7 + 0x5A. guest_out[1]
 * then tells how the write ended (1 written, 2 refused or failed), and the
 * program keeps running until the host ends the run. */
#include "kernel_api.h"

#define SECTOR 0x123u
#define SPIN_LIMIT 40000000u

static volatile u32 s_written, s_failed;
static u8 s_buf[128];

static void on_ioe(void) { s_written = 1; }
static void on_other(void) { s_failed = 1; }

int program(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(SwCARD, EvSpIOE, EvMdINTR, on_ioe));
    EnableEvent(OpenEvent(SwCARD, EvSpTIMOUT, EvMdINTR, on_other));
    EnableEvent(OpenEvent(SwCARD, EvSpERROR, EvMdINTR, on_other));
    EnableEvent(OpenEvent(SwCARD, EvSpNEW, EvMdINTR, on_other));
    InitCARD(0);
    StartCARD();
    bios_bu_init();
    ExitCriticalSection();
    for (u32 i = 0; i < 128; i++)
        s_buf[i] = (u8)(i * 7 + 0x5A);

    /* A card never written answers "new" until _new_card. */
    bios_new_card();
    if (!bios_card_write(0x00, SECTOR, s_buf))
        s_failed = 1;
    for (u32 spins = 0; !s_written && !s_failed && spins < SPIN_LIMIT; spins++)
        ;
    guest_out[1] = s_written && !s_failed ? 1 : 2;
    for (;;)
        ;
}
