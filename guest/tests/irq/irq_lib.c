/* The exception vector of the interrupt test programs: a four-word jump stub
 * at 0x80000080 (lui/addiu k0 with irq_entry's address, jr k0, nop), as a
 * kernel installs it. */
#include "irq.h"

void (*irq_c_handler)(void);
void irq_entry(void);

void irq_install(void (*handler)(void))
{
    volatile u32* vec = (volatile u32*)0x80000080u;
    u32 a = (u32)irq_entry;
    irq_c_handler = handler;
    vec[0] = 0x3C1A0000u | ((a + 0x8000u) >> 16); /* lui   k0, %hi(irq_entry) */
    vec[1] = 0x275A0000u | (a & 0xFFFFu);         /* addiu k0, k0, %lo(irq_entry) */
    vec[2] = 0x03400008u;                         /* jr    k0 */
    vec[3] = 0;                                   /* nop */
}
