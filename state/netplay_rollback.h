// The rollback engine and the input-admission scheduler of a netplay
// session, both absent from this build. Their callers (the scheduler,
// savestate polling, the VBlank hand-off, presentation) are written against
// these functions; every answer here is the one that sends a caller down its
// path for a machine without rollback: 0, "nothing to do", or for the
// scheduler's helpers the value passed in.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// ---- what callers read -----------------------------------------------------------
// Recovery of a chain that ended with pc 0: non-zero with *out_pc to resume
// at, 0 to decline (always).
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* out_pc);
// The last safe block PC; 0, none.
uint32_t psx_netplay_rb_sticky_bb_pc(void);
int psx_netplay_rb_active(void);
int psx_netplay_rb_is_resimulating(void);
int psx_netplay_rb_tip_holding(void);
int psx_netplay_rb_fmv_media_active(void);
int psx_netplay_rb_media_kf_busy(void);
int psx_netplay_rb_confirmed_remaining(void);
int psx_netplay_rb_take_replay_ticks(void);
uint32_t psx_netplay_rb_episode_target(void);
// Since when (host ms) the first boot digest disagrees with the peer's; 0, never.
uint32_t psx_netplay_rb_boot_dig0_mismatch_since_ms(void);
void psx_netplay_rb_flush_resume(void);
// The CPU state a present digest covers: a whole copy with pc 0, when both
// records are given.
void psx_netplay_rb_cpu_for_present_digest(CPUState* out, const CPUState* in);

// ---- the engine's lifecycle and steps (nothing to do) ------------------------------
void psx_netplay_rb_bind(CPUState* ctx);
void psx_netplay_rb_start(void);
void psx_netplay_rb_shutdown(void);
void psx_netplay_rb_cold_reset(void);
void psx_netplay_rb_poll(CPUState* ctx, uint32_t pc);
void psx_netplay_rb_pump(void);
void psx_netplay_rb_finish_frame(void);
void psx_netplay_rb_request_snap(void);
void psx_netplay_rb_begin_rewind(uint32_t frame);
void psx_netplay_rb_tip_extend(uint32_t frames);
void psx_netplay_rb_clear_fmv_desync_hold(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
void psx_netplay_rb_media_kf_on_ready(void);
void psx_netplay_rb_boot_dig0_note_local(uint64_t digest);
void psx_netplay_rb_boot_dig0_note_peer(uint64_t digest);
void psx_netplay_rb_ownership_step(void);

// ---- the engine's other queries (0) -------------------------------------------------
int psx_netplay_rb_top_level_resume_active(void);
int psx_netplay_rb_rewind_suppressed(void);
int psx_netplay_rb_fmv_defer_rewind(void);
int psx_netplay_rb_lockstep_no_invent(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_desync_hold(void);
int psx_netplay_rb_post_fmv_heal_eligible(void);
int psx_netplay_rb_fmv_episode_unsafe(void);
int psx_netplay_rb_media_kf_probe_match(void);
int psx_netplay_rb_poll_replay_stall(void);
int psx_netplay_rb_take_promote_sweep(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_boot_dig0_gate(void);
int psx_netplay_rb_tip_hold_invent_slack(void);
int psx_netplay_rb_tip_hold_rereplay_pending(void);
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void);
int psx_netplay_rb_tip_runway(void);
int psx_netplay_rb_tip_hold_block_quiet(void);
int psx_netplay_rb_ignore_peer_frame_commit(void);
int psx_netplay_rb_abort_resim_core_mismatch(void);
int psx_netplay_rb_load_pending(void);
int psx_netplay_rb_baseline_fork_cap(void);
int psx_netplay_rb_try_admit(void);
uint32_t psx_netplay_rb_confirmed_frontier(void);
uint32_t psx_netplay_rb_episode_count(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
int psx_netplay_rb_phase(void);
uint32_t psx_netplay_rb_snap_count(void);
uint32_t psx_netplay_rb_rtt_estimate_ms(void);

// ---- the input-admission scheduler (nothing calls it here) ----------------------------
// The wire tick of a simulated tick: the same tick.
uint32_t np_sched_wire_for_sim(uint32_t sim);
int np_sched_real_delay_enabled(void);  // 1
int np_sched_pre_admit(uint32_t sim);   // 0
// A remote input missed at sim: answers 1 (invent it) with the tag "stub"
// through tag when given.
int np_sched_on_remote_miss(uint32_t sim, int slot, int lead, int delay, int budget, int resim, const char** tag);
const char* np_sched_admit_stall_tag(void);  // ""
void np_sched_bind(void);
void np_sched_reset_session(void);
void np_sched_sync_delay_from_session(void);
void np_sched_note_remote_hit(uint32_t sim);
void np_sched_post_admit(uint32_t sim);
void np_sched_set_admit_stall(const char* tag);
void np_sched_clear_admit_stall(void);
void np_sched_note_mispredict(uint32_t sim);
void np_sched_note_episode_boundary(uint32_t sim);
void psx_netplay_timesync_on_episode_boundary(uint32_t sim);
void np_sched_arm_absurd_invent_catchup(void);

}  // extern "C"
