/* DMA controller.
 *
 * Seven channels move words between main RAM and the devices: 0 MDEC in,
 * 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 OTC. Registers at
 * 0x1F801080-0x1F8010FF (per channel MADR, BCR, CHCR; then DPCR, DICR).
 * Transfers that move words as device time passes are driven by the service
 * loop.
 *
 * Emulation thread only.
 */
#ifndef PSX_DMA_H
#define PSX_DMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the transfer in progress (read by the bus and diagnostics) ----------- */

extern int32_t  g_dma_exec_depth;   /* non-zero while a transfer writes memory */
extern int32_t  g_dma_cur_ch;       /* channel moving words now, -1 when none */
extern uint32_t g_dma_cur_madr;     /* address of the word being written */
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc; /* guest PC of the store that started it */

/* ---- guest ports ------------------------------------------------------------ */

uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
/* Changes only the bits set in mask (narrow stores pass their lane). */
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);

/* ---- advance and deadlines -------------------------------------------------- */

void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event(void);

#ifdef __cplusplus
}
#endif

#endif
