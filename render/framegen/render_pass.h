/* Render passes: what the machine core asks of them.
 *
 * A render pass re-runs guest code with guest time frozen and rolls its
 * effects back afterwards; it must not disturb devices whose reads have side
 * effects.
 */
#ifndef RENDER_PASS_H
#define RENDER_PASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 outside a render pass; inside one, 0 for reads of the SIO, CD-ROM, MDEC
 * and SPU registers (reading them would consume their data), else 1. */
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
