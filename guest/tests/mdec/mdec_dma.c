/* Movie decoding as a game's movie library drives the MDEC, with no BIOS:
 * reset the decoder, let it request DMA, then feed the commands (the
 * quantisation tables, the scale table and a decode command with its
 * stream) through channel 0 in 32-word blocks while channel 1 takes the
 * pixels back in 16-word blocks, and wait for both channels.
 *
 * The host puts the command words in mdec_in; guest_out[1] holds their
 * count (a multiple of 32), guest_out[2] the output words to take (a
 * multiple of 16). Results: guest_out[3] the status after reset, [4] with
 * DMA requests enabled, [5] after the transfers; the pixels in mdec_out.
 * A transfer that never ends returns 1 after a bounded wait. */
#include "guest.h"

#define MDEC_DATA (*(volatile u32*)0x1F801820u)
#define MDEC_CTRL (*(volatile u32*)0x1F801824u)
#define DMA_MADR(n) (*(volatile u32*)(0x1F801080u + 0x10u * (n)))
#define DMA_BCR(n) (*(volatile u32*)(0x1F801084u + 0x10u * (n)))
#define DMA_CHCR(n) (*(volatile u32*)(0x1F801088u + 0x10u * (n)))
#define DMA_DPCR (*(volatile u32*)0x1F8010F0u)

#define CHCR_START 0x01000000u
#define CHCR_BLOCKS 0x00000200u
#define CHCR_FROM_RAM 0x00000001u

/* In .data: the clearing of .bss at start must not erase what the host put. */
u32 mdec_in[16384] = {1};
u32 mdec_out[24576];

int main(void)
{
    u32 in_words = guest_out[1], out_words = guest_out[2], spin;

    MDEC_CTRL = 0x80000000u; /* reset */
    guest_out[3] = MDEC_CTRL;
    MDEC_CTRL = 0x60000000u; /* DMA in and out */
    guest_out[4] = MDEC_CTRL;
    DMA_DPCR |= 0x88u;       /* channels 0 and 1 on */

    DMA_MADR(1) = (u32)mdec_out;
    DMA_BCR(1) = (out_words / 16u) << 16 | 16u;
    DMA_CHCR(1) = CHCR_START | CHCR_BLOCKS;
    DMA_MADR(0) = (u32)mdec_in;
    DMA_BCR(0) = (in_words / 32u) << 16 | 32u;
    DMA_CHCR(0) = CHCR_START | CHCR_BLOCKS | CHCR_FROM_RAM;

    for (spin = 0; spin < 2000000u && (DMA_CHCR(0) & CHCR_START); spin++)
        ;
    for (; spin < 4000000u && (DMA_CHCR(1) & CHCR_START); spin++)
        ;
    guest_out[5] = MDEC_CTRL;
    return (DMA_CHCR(0) | DMA_CHCR(1)) & CHCR_START ? 1 : 0;
}
