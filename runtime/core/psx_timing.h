/* Cycle accounting and device deadlines.
 *
 * The guest has one clock, psx_cycle_count: CPU cycles since boot. Devices do
 * not run on their own; whenever a charge reaches psx_next_service_cycle the
 * charge path calls psx_devices_service_to_now, which steps every device
 * together, in event-sized steps, from the cycle they last reached to the
 * current one and sets the next deadline - never more than 16384 cycles
 * ahead, so device state and the interrupt controller never fall further
 * behind than that. I/O accesses bring the devices up to date first
 * (psx_devices_mmio_sync).
 *
 * Guest time can also be frozen (a render pass: charges still count, so the
 * pass can measure itself against its budget, but devices stand still and
 * the pass's cycles are discarded at its end) or uncharged (a host call of
 * guest code, which turns into ordinary time if it overruns its budget).
 *
 * Every device offers a query of the cycles until its next event
 * (0xFFFFFFFF for none) and an advance by n cycles; the loop advances them
 * in a fixed order: SIO, CD-ROM, DMA, root counters, interrupt controller
 * (vblank), SPU sample clock.
 *
 * Emulation thread only; every variable is a plain load or store.
 */
#ifndef PSX_TIMING_H
#define PSX_TIMING_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_cyc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ------------------------------------------------------------ */

#define PSX_DEADLINE_MAX          0x4000u   /* farthest deadline, also while frozen */
#define PSX_WATCHDOG_PERIOD       0x10000u
#define PSX_PC_SAMPLE_PERIOD      0x100000u
#define PSX_CYCLE_SECTION_SIZE    8u        /* savestate section 6: the clock, LE u64 */

/* ---- the clock and its flags (psx_cyc.h declares the charge-path ones) ----- */

extern uint64_t g_psx_cycle_fast_limit;  /* load-timing bound; 0 after every service */
extern int      g_psx_guest_time_frozen; /* frozen or uncharged span in effect */
extern int      g_psx_render_pass_active;
extern int      g_plp_cycle_diag;        /* count service runs in g_plp_svc_calls */
extern uint64_t g_plp_svc_calls;

/* The cycle-sample hook of the guest profiler: called at most once per
 * service with the cycle reached and the periods that elapsed. */
typedef void (*PsxCycleSampleHook)(uint64_t cycle, uint32_t periods);
extern uint32_t psx_cycle_sample_period;  /* 0 = off */
extern PsxCycleSampleHook psx_cycle_sample_hook;

/* Current guest time, cycles still batched by translated code included. */
uint64_t psx_get_cycle_count(void);

/* ---- configure -------------------------------------------------------------- */

/* PSX_EVENT_STEP_CONSERVATIVE=1...: every charge steps the devices one
 * cycle at a time (diagnosis). Read once; never cleared. */
void psx_event_step_conservative_env_init(void);

/* ---- devices and deadlines ---------------------------------------------- */

void psx_devices_service_to_now(void);
/* Guest cycles the devices are behind the current time: their queries of
 * the cycles to their next event count from that far back. */
uint64_t psx_devices_lag(void);
/* Sets the deadline without advancing anything; returns its distance. */
uint32_t psx_devices_recompute_deadline(void);
/* Before every device register access. */
void psx_devices_mmio_sync(void);
/* The charge path taken instead of the inline one in the slow modes. */
void psx_advance_cycles_slow(uint32_t n);

/* ---- frozen and uncharged spans ------------------------------------------- */

/* What a span saves and its end puts back; owned by the caller. */
typedef void (*PsxFreezeOverrunFn)(uint64_t limit);
typedef struct CycleFreezeState {
    uint64_t cycle_count;
    uint64_t next_service_cycle;
    uint64_t fast_limit;
    uint32_t batch;
    uint32_t batch_limit;
    uint32_t* local_acc;
    uint32_t local_acc_value;
    uint32_t in_device_service;
    int32_t  bb_defer;
    uint32_t gcs_frac;
    uint32_t gcs_mod_gate;
    uint32_t gcs_ram_gate;
} CycleFreezeState;

/* A render pass: 0 (nothing done) for a null save or when time is already
 * frozen. overrun is called once if the pass runs past limit (0 = none). */
int  psx_cycle_freeze_begin(CycleFreezeState* save, uint64_t limit, PsxFreezeOverrunFn overrun);
void psx_cycle_freeze_end(CycleFreezeState* save);
/* A host call of guest code; refused like a freeze. */
int      psx_cycle_uncharged_begin(CycleFreezeState* save, uint64_t limit);
uint64_t psx_cycle_uncharged_counted(void);
/* 1: the span's cycles were discarded; 0: it overran and they stay charged. */
int      psx_cycle_uncharged_end(CycleFreezeState* save);
/* 1 while an uncharged span runs. */
int      psx_cycle_uncharged_active(void);
/* A long jump left the host call of the running span (if any): it ends as
 * if it had overrun, its cycles charged. */
void     psx_cycle_uncharged_abandon(void);

/* ---- lockstep cycle replay -------------------------------------------------- */

int      psx_cycle_replay_begin(uint64_t cycle);
uint64_t psx_cycle_replay_end(void);

/* ---- boot and savestates ---------------------------------------------------- */

void psx_cycles_reset_for_boot(void);
/* After a savestate load has put psx_cycle_count back; ctx may be null. */
void psx_cycles_resync_after_restore(CPUState* ctx);

/* ---- starvation watchdog (stubs in this system) ----------------------------- */

void     starvation_ring_record(void);
void     starvation_watchdog_heartbeat(void);
void     starvation_watchdog_check(void);
void     starvation_ring_dump(void);
void     starvation_ring_reset(void);
void     starvation_ring_pc_sample(void);
uint32_t starvation_ring_total(void);
uint32_t starvation_ring_get(uint32_t index, void* out);
void     psx_cycles_watchdog_fire(void);
void     psx_cycles_pc_sample_fire(void);

#ifdef __cplusplus
}
#endif

#endif
