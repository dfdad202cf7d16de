/* The scheduler loop and the BIOS's guest threads.
 *
 * psx_scheduler_run is the emulation main loop: it enters guest code through
 * psx_dispatch from the context of the BIOS's current thread and returns when
 * the guest has nothing left to run or a lobby request arrives. Guest threads
 * are the BIOS's thread control blocks (TCBs) in guest RAM; the runtime
 * performs the BIOS thread switch (ChangeThread, SYSCALL 3) itself. With the
 * HLE scheduler (the default) a switch saves the old thread into its TCB and
 * unwinds the host stack to the loop with a jump; in the legacy mode every
 * guest thread runs on a host fiber of its own and a switch is a fiber switch.
 * Savestate resumes and the lobby request also unwind to the loop.
 *
 * Also here: the host clock and sleeps, and the fiber wrappers.
 *
 * Emulation thread only (in legacy mode, one of its fibers at a time).
 */
#ifndef PSX_SCHEDULER_H
#define PSX_SCHEDULER_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest kernel words (physical addresses; the BIOS's layout) ---------- */

#define PSX_KERNEL_PCB_PTR     0x108u /* process control block; its first word is the current TCB */
#define PSX_KERNEL_TCB_TABLE   0x110u /* address of the TCB table */
#define PSX_KERNEL_TCB_SIZE    0x114u /* size of the table in bytes */
#define PSX_TCB_BYTES          192u
#define PSX_TCB_IN_USE         0x4000u
#define PSX_TCB_FREE           0x1000u
/* Offsets in a TCB (little-endian words). General register n is at
 * PSX_TCB_GPR + 4n; the r0 slot is never written. */
#define PSX_TCB_STATUS         0x00u
#define PSX_TCB_GPR            0x08u
#define PSX_TCB_EPC            0x88u  /* resume PC */
#define PSX_TCB_HI             0x8Cu
#define PSX_TCB_LO             0x90u
#define PSX_TCB_SR             0x94u  /* as stored by exception entry: mode stack pushed */
#define PSX_TCB_CAUSE          0x98u

/* ---- the loop's escape record ------------------------------------------------ */

enum {
    PSX_SCHED_NONE = 0,
    PSX_SCHED_SWITCH = 1, /* restore the current TCB and dispatch its resume PC */
    PSX_SCHED_RESUME = 2, /* dispatch the record's resume PC */
    PSX_SCHED_ENDED = 3,  /* the chain ended: leave the loop */
    PSX_SCHED_LOBBY = 4,  /* leave the loop */
    PSX_SCHED_FATAL = 5   /* stop the process */
};

typedef struct SchedEscape {
    uint32_t reason;
    uint32_t target_tcb;
    uint32_t resume_pc;
} SchedEscape;

extern SchedEscape g_sched_escape;
extern jmp_buf g_scheduler_jmpbuf;        /* valid only while g_in_scheduler_run */
extern uint8_t g_in_scheduler_run;
extern uint32_t g_sched_return_tcb;       /* the TCB a ChangeThread came from */
extern uint8_t g_sched_top_level_resume;  /* a savestate resume re-entered the loop */
extern int32_t g_return_to_lobby_req;
/* Why a SYSCALL left pc 0: 1 same-thread switch, 2 back after a fiber switch,
 * 3 critical section, 4 unknown address. */
extern uint32_t g_pc0_reason;

/* ---- diagnostic rings (written here, read by debug tools) ------------------ */

#define PSX_SCHED_RING_SIZE 256u

typedef struct ThreadContextRecord {
    uint32_t seq;
    uint32_t frame;
    uint8_t op;  /* 0 "save", 1 "restore" */
    uint32_t tcb;
    uint32_t resume_pc;
    uint32_t sp;
    uint32_t ra;
    uint32_t sr;
    uint32_t epc;
} ThreadContextRecord;

typedef struct ThreadSwitchRecord {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind;  /* 1 thread switch */
    uint32_t from_tcb;
    uint32_t to_tcb;
    uint32_t zero;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
} ThreadSwitchRecord;

extern ThreadContextRecord g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_thread_ctx_ring_seq;
extern ThreadSwitchRecord g_sched_escape_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_sched_escape_seq;

/* ---- the loop ------------------------------------------------------------------ */

void psx_scheduler_run(CPUState* ctx);
/* Unwinds to the loop (its escape record already set); `what` names the
 * cause in the stop line when the loop is not running. */
#ifdef __cplusplus
[[noreturn]]
#endif
void psx_scheduler_jump_to_loop(const char* what);
/* Savestate resume: never returns (dispatches pc from the loop). */
void psx_scheduler_resume_at(uint32_t pc);
int psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);
void psx_request_return_to_lobby(void);
int psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);

/* The mode: PSX_HLE_SCHEDULER when set and non-empty (a first character of
 * "0" means off), else the default start-up passes; decided on the first
 * psx_hle_scheduler_enabled call and kept. */
int psx_hle_scheduler_set_default(int on);
int psx_hle_scheduler_enabled(void);

/* ---- TCBs ------------------------------------------------------------------------ */

void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
int psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
/* Returns the TCB's resume PC. */
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);
/* 0 when the control-block pointer is 0. */
uint32_t psx_sched_current_tcb(CPUState* ctx);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
/* The status word, 0 when tcb is not a TCB of the table. */
uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb);

/* ChangeThread (SYSCALL 3, a1 = new TCB): 0 when the caller continues after
 * the SYSCALL, 1 when it must leave its function (pc holds the next address);
 * a switch under the HLE scheduler does not return. */
int psx_sched_change_thread(CPUState* ctx, uint32_t new_tcb);

/* ---- legacy mode: guest threads on host fibers ------------------------------------ */

#define PSX_HOST_THREADS 32u

typedef struct HostThreadRecord {
    uint32_t tcb;
    void* fiber;
    void* return_fiber;
    uint32_t return_tcb;
    CPUState* ctx;
    uint32_t in_use;
    uint32_t owns_fiber;  /* 0 for the emulation thread's own fiber */
    uint32_t finished;    /* the fiber must be recreated before it runs again */
} HostThreadRecord;

HostThreadRecord* psx_find_host_thread(uint32_t tcb);
/* Zeroed and in use; stops the process when all are in use. */
HostThreadRecord* psx_alloc_host_thread(void);
/* Body of every guest-thread fiber; param is its HostThreadRecord. */
void psx_thread_fiber_entry(void* record);

/* Fibers: the emulation thread's own (converted on first use; converting
 * again returns the current fiber), created ones and the switch. */
void* psx_fiber_convert_thread(void);
void* psx_fiber_current(void);
void* psx_fiber_create(size_t stack_bytes, void (*entry)(void*), void* parameter);
void psx_fiber_switch(void* fiber);
void psx_fiber_destroy(void* fiber);

/* ---- host clock and sleeps ------------------------------------------------------- */

uint64_t psx_host_mono_ms(void);
void psx_host_sleep_micros(uint32_t us);
/* Sleeps min(ms, 1000000) milliseconds. */
void psx_host_sleep_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
