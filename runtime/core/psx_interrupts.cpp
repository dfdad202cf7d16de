// Interrupt controller and exception delivery. Minimal form: nothing pends,
// no vblank is scheduled, and no exception is ever delivered.
#include "runtime/core/psx_interrupts.h"

#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_translated.h"

extern "C" {
static uint32_t* s_cause_ptr = nullptr;
void psx_irq_set_cause_ptr(uint32_t* cause) { s_cause_ptr = cause; }
void psx_check_interrupts_at(CPUState*, uint32_t) {}
void psx_check_interrupts(CPUState*) {}
void psx_rfe_mark_escape(void) {}
void psx_restore_state_escape(void) {}

void psx_irq_refresh_cause_ip2(void)
{
    if (!s_cause_ptr)
        return;
    if (i_stat & i_mask & 0x7FFu)
        *s_cause_ptr |= 1u << 10;
    else
        *s_cause_ptr &= ~(1u << 10);
}
int psx_get_in_exception(void) { return 0; }

void interrupts_advance_cycles(uint32_t) {}
uint32_t interrupts_cycles_to_vblank(void) { return 0xFFFFFFFFu; }
void interrupts_service_scheduled_events(void) {}
uint32_t psx_spu_sample_event_cycles_to_next(void) { return 0xFFFFFFFFu; }
void psx_spu_sample_event_service(void) {}
}

// Escapes and latches of exception delivery. Minimal form: no exception is
// ever delivered, so there is no frame to unwind to.
extern "C" {
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
void* g_exception_owner_fiber = nullptr;
int32_t g_pending_exception_longjmp = 0;
static uint32_t s_compiled_interrupt_resume_pc = 0;
static int32_t s_host_call_depth = 0;

void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc) { psx_check_interrupts_at(ctx, pc); }
void psx_rfe_escape_check(CPUState*) {}
void psx_exception_longjmp(void) {}

int psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    if (pc == 0)
        return 1;
    if ((pc & 3u) == 0)
        s_compiled_interrupt_resume_pc = pc;
    return 0;
}

void psx_snapshot_host_call_reset(void) { s_host_call_depth = 0; }
}
