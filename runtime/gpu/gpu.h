/* GPU: the command processor behind the two guest ports.
 *
 * GP0 (0x1F801810, write) takes drawing and transfer commands, GPUREAD (the
 * same address, read) returns VRAM data and query results; GP1 (0x1F801814,
 * write) takes display and reset commands, GPUSTAT (the same address, read)
 * reports the GPU's state. Every GP0 word is announced by its writer with
 * gpu_set_gp0_source, so that lookups can be keyed by the packet's guest
 * address.
 *
 * Emulation thread only.
 */
#ifndef GPU_H
#define GPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Guest port address of GP0 for words the CPU stores. */
#define GPU_GP0_PORT_ADDR 0x1F801810u
#define GPU_GP1_PORT_ADDR 0x1F801814u

/* ---- guest ports ------------------------------------------------------------ */

uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
/* The guest address the next GP0 word comes from. */
void gpu_set_gp0_source(uint32_t addr);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);

#ifdef __cplusplus
}
#endif

#endif
