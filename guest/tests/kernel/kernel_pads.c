/* Pads read by the kernel at every vblank: InitPAD's buffers for both ports
 * (the host plugs a digital pad into port 1 only), a buffer written 0x55
 * and waited for as programs wait for the next read, then PAD_init and
 * PAD_dr, whose word also reaches the destination given. guest_out[n]
 * records the buffers' first bytes. */
#include "kernel_api.h"

#define SPIN_LIMIT 20000000u

static volatile u8 s_pad1[0x22], s_pad2[0x22];
static volatile u32 s_word;

static void wait_read(volatile u8* b)
{
    b[0] = 0x55;
    for (u32 spins = 0; b[0] == 0x55 && spins < SPIN_LIMIT; spins++)
        ;
}

int program(void)
{
    EnterCriticalSection();
    ChangeClearRCnt(3, 0);
    InitPAD((u8*)s_pad1, 0x22, (u8*)s_pad2, 0x22);
    guest_out[1] = s_pad1[0] | s_pad1[1] << 8 | s_pad2[0] << 16; /* zeroed */
    StartPAD();
    ChangeClearPAD(1);
    ExitCriticalSection();
    wait_read(s_pad1);
    wait_read(s_pad1);
    guest_out[2] = s_pad1[0];
    guest_out[3] = s_pad1[1];
    guest_out[4] = s_pad1[2] | s_pad1[3] << 8;
    guest_out[5] = s_pad2[0];

    EnterCriticalSection();
    StopPAD();
    guest_out[6] = PAD_init(0x12345678u, 0, 0, 0);   /* no such type: 0 */
    guest_out[7] = PAD_init(0x20000000u, (u32*)&s_word, 0, 0);
    s_word = 0x55;
    ExitCriticalSection();
    for (u32 spins = 0; s_word == 0x55 && spins < SPIN_LIMIT; spins++)
        ;
    guest_out[8] = PAD_dr();
    guest_out[9] = s_word;
    EnterCriticalSection();
    StopPAD();
    return 0x600D;
}
