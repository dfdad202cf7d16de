/* Movie decoding through the data port, with no BIOS, the way a program
 * without a movie library drives it (and the way the published hardware
 * tests read it back): every command and table word goes to the port once
 * the status shows room for input (bit 30 clear), every output word is read
 * once the status shows output (bit 31 clear).
 *
 * The host puts the words in mdec_in: the table commands with their words
 * (guest_out[1] of them), then the decode command and its parameters
 * (guest_out[2] words, the parameters a multiple of 32). guest_out[4] picks
 * the way in of the parameters:
 *   0: DMA channel 0 in 32-word blocks, the pixels (guest_out[3] words)
 *      read through the port as they come;
 *   1: the port, a word at a time, the status after each word written to
 *      mdec_status; the pixels read through the port afterwards.
 * The pixels land in mdec_out. A wait that never ends returns 1. */
#include "guest.h"

#define MDEC_DATA (*(volatile u32*)0x1F801820u)
#define MDEC_STAT (*(volatile u32*)0x1F801824u)
#define MDEC_CTRL (*(volatile u32*)0x1F801824u)
#define DMA_MADR(n) (*(volatile u32*)(0x1F801080u + 0x10u * (n)))
#define DMA_BCR(n) (*(volatile u32*)(0x1F801084u + 0x10u * (n)))
#define DMA_CHCR(n) (*(volatile u32*)(0x1F801088u + 0x10u * (n)))
#define DMA_DPCR (*(volatile u32*)0x1F8010F0u)

#define STAT_INPUT_FULL 0x40000000u
#define STAT_OUTPUT_EMPTY 0x80000000u
#define CHCR_START 0x01000000u
#define CHCR_BLOCKS_FROM_RAM 0x00000201u
#define SPIN 2000000u

/* In .data: the clearing of .bss at start must not erase what the host put. */
u32 mdec_in[8192] = {1};
u32 mdec_out[12288];
u32 mdec_status[1024];

static int put(u32 w)
{
    u32 spin;
    for (spin = 0; spin < SPIN && (MDEC_STAT & STAT_INPUT_FULL); spin++)
        ;
    MDEC_DATA = w;
    return spin == SPIN;
}

static int get(u32* w)
{
    u32 spin;
    for (spin = 0; spin < SPIN && (MDEC_STAT & STAT_OUTPUT_EMPTY); spin++)
        ;
    *w = MDEC_DATA;
    return spin == SPIN;
}

int main(void)
{
    const u32 tables = guest_out[1], decode = guest_out[2], out_words = guest_out[3];
    const u32* cmd = mdec_in + tables;
    u32 i;

    MDEC_CTRL = 0x80000000u; /* reset */
    for (i = 0; i < tables; i++)
        if (put(mdec_in[i]))
            return 1;
    if (guest_out[4] == 0) {
        MDEC_CTRL = 0x40000000u; /* DMA in */
        DMA_DPCR |= 0x08u;
        if (put(cmd[0]))
            return 1;
        DMA_MADR(0) = (u32)(cmd + 1);
        DMA_BCR(0) = ((decode - 1) / 32u) << 16 | 32u;
        DMA_CHCR(0) = CHCR_START | CHCR_BLOCKS_FROM_RAM;
        for (i = 0; i < out_words; i++)
            if (get(&mdec_out[i]))
                return 1;
        for (i = 0; i < SPIN && (DMA_CHCR(0) & CHCR_START); i++)
            ;
        return (DMA_CHCR(0) & CHCR_START) ? 1 : 0;
    }
    MDEC_CTRL = 0x60000000u; /* DMA requests shown in the status */
    for (i = 0; i < decode; i++) {
        MDEC_DATA = cmd[i];
        mdec_status[i] = MDEC_STAT;
    }
    for (i = 0; i < out_words; i++)
        if (get(&mdec_out[i]))
            return 1;
    return 0;
}
