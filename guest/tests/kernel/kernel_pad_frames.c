/* Pads as a program sees them frame by frame through InitPAD's buffers:
 * at every vblank the kernel reads both ports into them, and the program,
 * which waits for each read, logs port 1's status, buttons and the four
 * bytes after them (an analog pad's sticks) and port 2's buttons beside
 * the number of the host frame that sampled them (the host writes it to
 * host_frame before the vblank's interrupt is taken). */
#include "kernel_api.h"

#define FRAMES 16u
#define SPIN_LIMIT 20000000u

typedef struct PadFrame {
    u32 host_frame;
    u32 status;
    u32 buttons1, buttons2;
    u32 sticks1; /* right x, right y, left x, left y from the low byte up */
} PadFrame;

volatile u32 host_frame;
volatile PadFrame pad_frames[FRAMES];
static volatile u8 s_pad1[0x22], s_pad2[0x22];

int program(void)
{
    EnterCriticalSection();
    ChangeClearRCnt(3, 0);
    InitPAD((u8*)s_pad1, 0x22, (u8*)s_pad2, 0x22);
    StartPAD();
    ChangeClearPAD(1);
    ExitCriticalSection();
    for (u32 f = 0; f < FRAMES; f++) {
        s_pad1[0] = 0x55;
        for (u32 spins = 0; s_pad1[0] == 0x55 && spins < SPIN_LIMIT; spins++)
            ;
        pad_frames[f].host_frame = host_frame;
        pad_frames[f].status = s_pad1[0];
        pad_frames[f].buttons1 = (u32)s_pad1[2] | (u32)s_pad1[3] << 8;
        pad_frames[f].buttons2 = (u32)s_pad2[2] | (u32)s_pad2[3] << 8;
        pad_frames[f].sticks1 =
            (u32)s_pad1[4] | (u32)s_pad1[5] << 8 | (u32)s_pad1[6] << 16 | (u32)s_pad1[7] << 24;
    }
    EnterCriticalSection();
    StopPAD();
    return 0x600D;
}
