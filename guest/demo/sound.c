/* The demo's sound: one SPU voice looping a square-wave block in sound RAM,
 * its pitch stepped through a short tune every half second, the way a
 * game's sound driver changes notes at the vblank. The block goes to sound
 * RAM by DMA channel 4. */
#include "demo.h"

#define SPU16(off) (*(volatile u16*)(0x1F801C00u + (off)))
#define SPU_VOICE(v, r) SPU16(16u * (v) + (r))
#define SPU_MAIN_L SPU16(0x180)
#define SPU_MAIN_R SPU16(0x182)
#define SPU_KON SPU16(0x188)
#define SPU_KON_HI SPU16(0x18A)
#define SPU_TRANSFER_ADDR SPU16(0x1A6)
#define SPU_CTRL SPU16(0x1AA)
#define SPU_TRANSFER_CTRL SPU16(0x1AC)

#define DMA_SPU 4u
#define CHCR_TO_DEVICE_BLOCKS 0x01000201u
#define TONE_ADDR 0x1000u /* in sound RAM, past the reverb-free start */
#define NOTE_FRAMES 30u

/* One ADPCM block of 28 samples, half high and half low (filter 0, shift
 * 2), with its loop start, loop end and repeat flags: it plays itself for
 * ever. Sixteen words so that one DMA block moves it. */
static u32 s_tone[16];

/* Pitches of the tune (0x1000 plays 44100 samples a second; a block is one
 * period of 28 samples): A4, C#5, E5, A5, E5, C#5. */
static const u16 k_notes[] = {1144, 1441, 1715, 2288, 1715, 1441};

void sound_init(void)
{
    u8* b = (u8*)s_tone;
    u32 i;
    b[0] = 0x02; /* filter 0, shift 2 */
    b[1] = 0x07; /* loop start, loop end, repeat */
    for (i = 2; i < 9; i++)
        b[i] = 0x77;
    for (i = 9; i < 16; i++)
        b[i] = 0x99;
    /* the other three blocks of the DMA block: silence that is never played */

    DMA_DPCR |= 0x8u << (4u * DMA_SPU);
    SPU_CTRL = 0;
    SPU_MAIN_L = 0x3FFF;
    SPU_MAIN_R = 0x3FFF;
    SPU_CTRL = 0xC000; /* enabled, unmuted */
    SPU_TRANSFER_CTRL = 0x0004;
    SPU_TRANSFER_ADDR = TONE_ADDR >> 3;
    SPU_CTRL = 0xC020; /* DMA write */
    DMA_MADR(DMA_SPU) = (u32)s_tone;
    DMA_BCR(DMA_SPU) = 1u << 16 | 16u;
    DMA_CHCR(DMA_SPU) = CHCR_TO_DEVICE_BLOCKS;
    while (DMA_CHCR(DMA_SPU) & 0x01000000u)
        ;
    SPU_CTRL = 0xC000;

    SPU_VOICE(0, 0x0) = 0x1000; /* volume left and right */
    SPU_VOICE(0, 0x2) = 0x1000;
    SPU_VOICE(0, 0x4) = k_notes[0];
    SPU_VOICE(0, 0x6) = TONE_ADDR >> 3;
    SPU_VOICE(0, 0x8) = 0x000F; /* fastest attack, full sustain */
    SPU_VOICE(0, 0xA) = 0x0000;
    SPU_KON_HI = 0;
    SPU_KON = 1;
}

void sound_frame(u32 frame)
{
    if (frame % NOTE_FRAMES == 0)
        SPU_VOICE(0, 0x4) = k_notes[frame / NOTE_FRAMES % (sizeof k_notes / sizeof k_notes[0])];
}
