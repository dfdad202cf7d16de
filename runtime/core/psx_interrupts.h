/* Interrupt controller and exception delivery.
 *
 * Devices raise lines in I_STAT (bits 0-10: 0 vblank, 1 GPU, 2 CD-ROM,
 * 3 DMA, 4-6 root counters, 7 pad/card port, 8 serial port, 9 SPU,
 * 10 lightpen); the controller mirrors whether an enabled line is pending
 * into COP0 CAUSE bit 10 (IP2), and the interrupt check delivers the guest
 * exception. The vblank and the SPU sample clock are scheduled here from the
 * cycle count, so both are devices of the service loop. The registers
 * themselves (i_stat, i_mask) are decoded with the other I/O registers
 * (psx_mmio.h).
 *
 * Emulation thread only.
 */
#ifndef PSX_INTERRUPTS_H
#define PSX_INTERRUPTS_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- controller ------------------------------------------------------------ */

/* The CAUSE word to mirror into; null disables mirroring. */
void psx_irq_set_cause_ptr(uint32_t* cause);
/* CAUSE bit 10 = (I_STAT & I_MASK & 0x7FF) != 0, other bits kept. */
void psx_irq_refresh_cause_ip2(void);
/* 1 while a guest exception handler runs. */
int psx_get_in_exception(void);

/* ---- advance and deadlines (vblank, SPU sample clock) ---------------------- */

void interrupts_advance_cycles(uint32_t n);
uint32_t interrupts_cycles_to_vblank(void);
/* Raises what became due; the service loop calls it between steps. */
void interrupts_service_scheduled_events(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);
/* Catches up to psx_cycle_count by itself. */
void psx_spu_sample_event_service(void);

/* ---- checks and escapes (dispatchers, traps, the scheduler loop) ---------- */

void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, uint32_t pc);
/* As _at, skipped when the last counted check was at this cycle and pc. */
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
/* After every dispatched target: may unwind to the handler's frame. */
void psx_rfe_escape_check(CPUState* ctx);
/* Unwinds to the innermost exception frame as a return from the handler. */
void psx_exception_longjmp(void);
/* A non-zero word-aligned pc becomes the compiled resume PC; 1 when pc is 0. */
int psx_irq_arm_compiled_resume_pc(uint32_t pc);
/* Host-call depth (savestates are refused while it is non-zero). */
void psx_snapshot_host_call_reset(void);

/* Escape state of the innermost exception: reason 0 none, 1 returned by RFE,
 * 2 context replaced, 3 EPC was the sentinel. */
extern int32_t g_exc_escape_reason;
extern int32_t g_rfe_escape_pending;
/* Legacy thread mode: the fiber that delivered the innermost exception and
 * the unwind value waiting for it. */
extern void*   g_exception_owner_fiber;
extern int32_t g_pending_exception_longjmp;

#ifdef __cplusplus
}
#endif

#endif
