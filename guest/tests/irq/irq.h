/* Interrupts for guest test programs that run without a BIOS: the I/O
 * registers they use and the program's own exception handler. irq_install
 * puts the jump stub at the exception vector and names the C function that
 * handles every interrupt; the handler runs with interrupts disabled and
 * acknowledges what it serviced in I_STAT. */
#ifndef IRQ_H
#define IRQ_H

#include "guest.h"

#define I_STAT (*(volatile u32*)0x1F801070u)
#define I_MASK (*(volatile u32*)0x1F801074u)
#define GPU_GP1 (*(volatile u32*)0x1F801814u)
#define TIMER_COUNT(n) (*(volatile u32*)(0x1F801100u + 0x10u * (n)))
#define TIMER_MODE(n) (*(volatile u32*)(0x1F801104u + 0x10u * (n)))
#define TIMER_TARGET(n) (*(volatile u32*)(0x1F801108u + 0x10u * (n)))

/* SR with BEV clear: the vector in RAM, IM2 (the controller's line) and
 * IEc set. */
#define SR_IRQ_ON 0x401u
#define SR_IEC 0x1u

void irq_install(void (*handler)(void));
u32 irq_sr_get(void);
void irq_sr_set(u32 sr);

/* GP1 0x08 display mode with only the standard chosen (bit 3: PAL). */
static inline void irq_video_standard(u32 pal) { GPU_GP1 = 0x08000000u | (pal ? 8u : 0u); }

#endif
