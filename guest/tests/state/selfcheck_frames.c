/* A frame loop on our BIOS, booted from a disc of its own, that never ends.
 * It waits for each vblank one of two ways: by default in a critical
 * section, for the vblank line in I_STAT, which it acknowledges itself (the
 * line stays pending meanwhile: the interrupt check's masked path); with
 * the boot line's argument "idle", as a game's frame loop does, with
 * interrupts on, in a loop of loads until the kernel's vblank event has
 * called its function (nothing pending: translated code skips the check at
 * its block ends). Each frame then stirs a work area of RAM from a
 * generator and the frame's number and hashes it, fills a rectangle of
 * VRAM whose colour and place change every frame, and logs a line every 60
 * frames. What a frame does depends only on the frames before it, so two
 * runs of the same frames from one state are the same. */
#include "../kernel/kernel_api.h"

#define GP0 (*(volatile u32*)0x1F801810u)
#define GPUSTAT (*(volatile u32*)0x1F801814u)
#define BOOT_ARGUMENT ((const char*)0x80000180u) /* the kernel's copy of the boot line's argument */
#define WORK_WORDS 2048u
#define HASH_ROUNDS 24576u /* more block ends than the pollers' period */

static u32 work[WORK_WORDS];
static u32 s_seed = 1u;
static volatile u32 s_vblanks;

static void on_vblank(void) { s_vblanks++; }

static u32 rnd(void)
{
    s_seed = s_seed * 1103515245u + 12345u;
    return s_seed >> 8;
}

static void fill(u32 frame)
{
    while (!(GPUSTAT & (1u << 26)))
        ;
    GP0 = 0x02000000u | (rnd() & 0xFFFFFFu);
    GP0 = ((frame & 127u) << 16) | ((frame * 16u) & 511u & ~15u);
    GP0 = (16u << 16) | 32u;
}

int main(void)
{
    const int idle = bios_strcmp(BOOT_ARGUMENT, "idle") == 0;
    u32 seen = 0;
    EnterCriticalSection();
    GP0 = 0xE1000400u; /* drawing to the display area allowed */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    if (idle) {
        /* The kernel acknowledges the vblank and calls on_vblank. */
        EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
        ChangeClearRCnt(3, 1);
        StartRCnt(3);
        ExitCriticalSection();
    } else {
        I_MASK = 1u;
        I_STAT = ~1u;
    }
    u32 h = 2166136261u;
    for (u32 frame = 0;; frame++) {
        if (idle) {
            while (s_vblanks == seen)
                ;
            seen = s_vblanks;
        } else {
            while (!(I_STAT & 1u))
                ;
        }
        for (u32 i = 0; i < 128u; i++)
            work[rnd() & (WORK_WORDS - 1u)] += rnd() ^ frame;
        for (u32 i = 0; i < HASH_ROUNDS; i++)
            h = (h ^ work[i & (WORK_WORDS - 1u)]) * 16777619u;
        if (!idle)
            I_STAT = ~1u;
        fill(frame);
        if (frame % 60u == 0)
            bios_printf("frames: %d %x\n", frame, h);
    }
    return 0;
}
