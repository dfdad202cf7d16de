// Interrupt controller and exception delivery. Minimal form: nothing pends.
#include "runtime/core/psx_translated.h"

extern "C" {
static uint32_t* s_cause_ptr = nullptr;
void psx_irq_set_cause_ptr(uint32_t* cause) { s_cause_ptr = cause; }
void psx_check_interrupts_at(CPUState*, uint32_t) {}
void psx_check_interrupts(CPUState*) {}
void psx_rfe_mark_escape(void) {}
void psx_restore_state_escape(void) {}
}
