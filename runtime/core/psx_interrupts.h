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
 * Delivery performs the R3000 exception entry on the context and runs the
 * guest handler as a nested dispatch on the host stack. The handler's return
 * (RFE, a dispatch of the exception-return sentinel, a state restore) comes
 * back to the delivering frame by a jump to the innermost exception's jump
 * buffer; every delivery keeps the outer buffer aside and puts it back, so
 * nested exceptions unwind one level at a time.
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

/* ---- constants ---------------------------------------------------------------- */

/* Interrupt lines (bit numbers of I_STAT and I_MASK; console layout). */
enum {
    PSX_IRQ_VBLANK = 0, PSX_IRQ_GPU = 1, PSX_IRQ_CDROM = 2, PSX_IRQ_DMA = 3,
    PSX_IRQ_TIMER0 = 4, PSX_IRQ_TIMER1 = 5, PSX_IRQ_TIMER2 = 6, PSX_IRQ_SIO0 = 7,
    PSX_IRQ_SIO1 = 8, PSX_IRQ_SPU = 9, PSX_IRQ_LIGHTPEN = 10
};
#define PSX_IRQ_LINE_MASK 0x7FFu

/* Savestate section 4: three LE u32 (I_STAT, I_MASK, cycles since vblank).
 * An older 8-byte form without the last word is still read. Stored format. */
#define PSX_IRQ_SECTION_SIZE      12u
#define PSX_IRQ_SECTION_SIZE_OLD  8u

/* Cooldowns after a handler returns, in cycles: nothing was acknowledged
 * (the handler would only be re-entered for the same lines), or the usual
 * gap before the next delivery. */
#define PSX_IRQ_COOLDOWN_UNACKED  0x2000u
#define PSX_IRQ_COOLDOWN_NORMAL   0x80u

/* ---- state outside the controller's struct (read on hot paths) -----------
 * The controller's and exception delivery's state is one struct
 * (InterruptsState, psx_interrupts_internal.h). These stay globals, and
 * interrupts_init resets them: I_STAT and I_MASK (i_stat and i_mask,
 * psx_mmio.h) and g_psx_irq_busy (psx_translated.h), which translated code
 * tests at every block end; the resume PC and site the second dispatcher
 * writes, and the escape state of the innermost exception, which the
 * dispatchers, the scheduler and the traps read (both below). */

/* ---- controller ------------------------------------------------------------ */

/* I_STAT |= 1 << (line & 31) and CAUSE IP2 refreshed; delivered at a later
 * check. source names the raiser for traces. */
void psx_irq_raise(uint32_t line, uint32_t source);
/* The CAUSE word to mirror into; null disables mirroring. */
void psx_irq_set_cause_ptr(uint32_t* cause);
/* CAUSE bit 10 = (I_STAT & I_MASK & 0x7FF) != 0, other bits kept. */
void psx_irq_refresh_cause_ip2(void);

/* ---- init and savestates ---------------------------------------------------- */

/* Power-on state of the controller, the vblank clock and every exception,
 * deferral and cooldown latch. */
void interrupts_init(void);
/* After a savestate load has written I_STAT, I_MASK and the vblank clock. */
void interrupts_resync_after_restore(void);
uint32_t interrupts_snapshot_save(uint8_t out[PSX_IRQ_SECTION_SIZE]);
/* 0 on success; -1 for any size but 12 or 8 (nothing is then changed). */
int interrupts_snapshot_load(const uint8_t* data, uint32_t size);

/* ---- advance and deadlines (vblank, SPU sample clock) ---------------------- */

void interrupts_advance_cycles(uint32_t n);
/* Cycles until the vblank is due; 0 when overdue. */
uint32_t interrupts_cycles_to_vblank(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);
/* Raises what became due; the service loop calls it between steps. */
void interrupts_service_scheduled_events(void);
/* Cycles until the next event that can raise an interrupt I_MASK enables:
 * the vblank (while enabled), the root counters, the CD-ROM, DMA and the
 * SIO; 0xFFFFFFFF for none. */
uint32_t cycles_to_next_event(void);

/* The host audio pump (null for none): run at every vblank and, while the
 * guest enables SPU interrupts, every 768 cycles. */
typedef void (*PsxAudioPumpFn)(void);
void psx_set_midframe_audio_pump(PsxAudioPumpFn fn);
uint32_t psx_spu_sample_event_cycles_to_next(void);
/* Catches up to psx_cycle_count by itself. */
void psx_spu_sample_event_service(void);

/* ---- checks and escapes (dispatchers, traps, the scheduler loop) ---------- */

void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, uint32_t pc);
/* As _at, skipped when the last counted check was at this cycle and pc. */
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
int psx_interrupts_checked_at_current_cycle(uint32_t pc);
/* 1 when the next check would deliver or perform a deferred switch. */
int psx_interrupt_delivery_needed(CPUState* ctx);
/* g_psx_irq_busy again from the exception, deferral and idle-watch state
 * (after idle-loop skipping was switched). */
void psx_irq_refresh_busy(void);
/* A poller with work waiting (a queued savestate request, a self-check
 * window waiting for its snapshot) asks for the checks' turn, one source
 * bit each. While any asks, translated code makes the check at every block
 * end and the pollers run at each check outside a handler; a frame loop
 * that waits with interrupts on and nothing pending makes no check at all
 * otherwise, and one that only takes its interrupts polls every 16384th. */
#define PSX_POLL_SAVESTATE 1u
#define PSX_POLL_SELFCHECK 2u
void psx_irq_want_poll(uint32_t source, int on);
/* 1 unless pc is 0 or the exception-return sentinel. */
int psx_is_dispatchable(uint32_t pc);
/* After every dispatched target: may unwind to the handler's frame. */
void psx_rfe_escape_check(CPUState* ctx);
/* Unwinds to the innermost exception frame as a return from the handler. */
void psx_exception_longjmp(void);
/* psx_rfe_mark_escape and psx_restore_state_escape: psx_translated.h. */

/* ---- resume latches --------------------------------------------------------- */

/* Compiled and last check PCs 0, last check cycle all ones. */
void psx_irq_clear_resume_latches(void);
/* A non-zero word-aligned pc becomes the compiled resume PC and the last
 * check PC; 1 when pc is 0. */
int psx_irq_arm_compiled_resume_pc(uint32_t pc);

/* Written by the second dispatcher while it polls interrupts: the PC it
 * resumes at (preferred over the compiled one) and its site id (1-6). */
extern uint32_t g_dirty_safe_resume_pc;
extern uint32_t g_cosim_dirty_pump_site;

/* ---- host-call depth (savestates are refused while it is non-zero) -------- */

void psx_snapshot_host_call_begin(void);
/* Returns the new depth. */
int32_t psx_snapshot_host_call_end(void);
void psx_snapshot_host_call_reset(void);
int32_t psx_snapshot_host_call_depth(void);
void psx_snapshot_host_call_restore(int32_t depth);

/* ---- resume-context safety for savestates ------------------------------------ */

uint32_t psx_irq_resume_context_snapshot_pc(void);
uint32_t psx_irq_resume_context_snapshot_site(void);
int psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int psx_irq_resume_context_snapshot_safe(void);

/* ---- escape state of the innermost exception -------------------------------- */

/* Reason 0 none, 1 returned by RFE, 2 context replaced, 3 EPC was the
 * sentinel. */
extern int32_t g_exc_escape_reason;
extern int32_t g_rfe_escape_pending;
/* Legacy thread mode: the fiber that delivered the innermost exception and
 * the unwind value waiting for it. */
extern void*   g_exception_owner_fiber;
extern int32_t g_pending_exception_longjmp;
extern uint64_t g_exc_setjmp_epoch;
extern uint32_t g_exception_real_epc;

/* ---- query state ---------------------------------------------------------------- */

/* 1 while a guest exception handler runs. */
int psx_get_in_exception(void);
uint64_t psx_exception_setjmp_epoch(void);
uint32_t psx_last_irq_check_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_interrupt_total_checks(void);
uint32_t psx_interrupt_fast_maintenance(void);

/* ---- diagnostics ---------------------------------------------------------------- */

/* Total checks, evaluations since the last vblank, in exception, cycles left
 * of the cooldown, exception entries, re-entry blocks. */
void psx_get_freeze_diag(uint64_t out[6]);
/* Need-defer, need-irq, skip-none, skip-SR, skip-cooldown, skip-nested. */
void psx_interrupt_delivery_diag(uint64_t out[6]);
/* Entry, fast-SR, fast-none, total checks, evaluations, interrupts delivered. */
void psx_interrupt_check_path_diag(uint64_t out[6]);

/* Deliveries so far: vblanks raised and delivered, all interrupts delivered,
 * CD-ROM ones delivered; per line (0-10, [11] = none pending) deliveries and
 * handler cycles. */
typedef struct PsxIrqStats {
    uint64_t vblanks_raised;
    uint64_t vblanks_delivered;
    uint64_t delivered;
    uint64_t cdrom_delivered;
    uint64_t handler_cycles;
    uint64_t handler_exits;
    uint64_t line_deliveries[12];
    uint64_t line_cycles[12];
} PsxIrqStats;
void psx_irq_get_stats(PsxIrqStats* out);

/* One delivery, as the debug server reads it (field names are its keys). */
typedef struct IrqContextRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t istat;
    uint32_t imask;
    uint32_t sr;
    uint32_t d44;
    uint32_t cdrom_active;
    uint32_t vblank;
    int32_t  dma_depth;
    uint32_t take_pc;
    uint32_t real_epc;
    uint32_t exit_pc;
    uint32_t exit_reason;
    uint32_t same_thread;
    uint32_t restored;
    uint32_t v0_exit, v0_saved;
    uint32_t v1_exit, v1_saved;
    uint32_t ra_exit, ra_saved;
    uint32_t redirects;
    uint32_t entry_sp;
    uint32_t pump_site;
    uint64_t exit_cycle;
} IrqContextRecord;
#define PSX_IRQCTX_RING_SIZE 4096u
extern IrqContextRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;

/* FNV-1a step over the vblank clock, the last SIO progress cycle and the
 * exception flag (lockstep comparison). */
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* since_vblank, uint32_t* in_exception);
/* Prints the newest delivery that carried the vblank to standard error. */
void interrupts_log_last_vblank_irqctx(const char* tag);

#ifdef __cplusplus
}
#endif

#endif
