// The freeze watchdog: a heartbeat thread that watches the emulation thread
// from outside. Ten times a second it samples the runtime's progress
// counters into a 64-entry ring, rewrites psx_freeze_heartbeat.json (to a
// temporary name, then moved into place, so a reader always finds a whole
// file) and judges the last 19 intervals: healthy, or a wedge of one of
// four kinds. The first wedge of each class (hard: a frozen frame counter;
// soft: the rest) writes a freeze dump, psx_freeze_dump_<backend>_<epoch>_<n>.json,
// with the ring, the emulation thread's host stack and the guest's CPU. A
// fatal stop asks for one last dump of kind "fatal". Menus and pause loops
// that hold the guest still switch the judging off.
//
// The emulation thread's stack is taken by signalling it: its handler
// walks its own frames (platform/thread_sample.h) and returns, and the
// heartbeat names the addresses only after the thread runs on, so the
// thread is never held while the watchdog takes a lock. Counters are read
// with relaxed atomic loads; a sample need not be consistent across them.
//
// Files go where the crash report goes (crash_report.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- wedge kinds ---------------------------------------------------------------------
enum : int {
    k_wedge_none = 0,
    k_wedge_hard_freeze = 1,    // no frame over the window
    k_wedge_reentry_storm = 2,  // over 20,000 exception re-entry blocks per frame
    k_wedge_slow_frames = 3,    // fewer than 10 frames
    k_wedge_fatal = 4,          // the fatal dump alone
    k_wedge_spin_freeze = 5,    // frames, yet the guest stands on one spot
};
// "hard_freeze", ...; "unknown" for any other kind.
const char* freeze_wedge_kind_name(int kind);

// ---- one sample --------------------------------------------------------------------------
struct HeartbeatSample {
    uint64_t frame = 0;
    uint64_t cycles = 0;
    uint64_t reentry_blocks = 0;
    uint64_t dirty_insns = 0;  // interpreted instructions run
    uint32_t current_func = 0;
    uint32_t last_store_pc = 0;
    uint32_t i_stat = 0;
    uint16_t sio_stat = 0;
    uint16_t sio_ctrl = 0;
    uint8_t in_exception = 0;
    uint8_t mc_max_state = 0;
    int64_t wall = 0;          // seconds since 1970
    uint64_t tcp_stall_ms = 0;
    uint16_t t1_count = 0;
    uint64_t t1_irq_fired = 0;
};

// The kind of the window from then to now (19 intervals apart).
// mdec_recent(frames) tells whether the MDEC decoded within the last frames.
int freeze_classify(const HeartbeatSample& now, const HeartbeatSample& then, int (*mdec_recent)(uint32_t frames));

// ---- the dump policy ------------------------------------------------------------------------
// One automatic dump per class per run; a class whose dumps failed three
// times closes too. An episode (a stretch of wedge samples) ends after 20
// healthy samples in a row.
struct FreezeDumpPolicy {
    uint32_t dumps_written = 0;
    uint32_t dumps_failed = 0;
    uint32_t suppressed = 0;
    uint32_t healthy = 0;          // healthy samples in the current episode
    uint32_t episode_kind = 0;
    uint32_t requested_kind = 0;   // the dump asked for now, 0 none
    uint32_t soft_failures = 0;
    uint32_t hard_failures = 0;
    uint32_t soft_closed = 0;
    uint32_t hard_closed = 0;
    uint32_t episode_active = 0;
};
inline constexpr uint32_t k_freeze_automatic_dump_limit = 2;

extern "C" {

// 1 when a dump of kind should be written now.
int freeze_dump_policy_observe(FreezeDumpPolicy* policy, int kind, int fatal_seen);
// The outcome of the dump observe asked for (nothing when none was).
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int ok);

// "psx_freeze_dump_%s_%lld_%u.json"; false when it does not fit in size
// (at most 128 bytes in all).
bool freeze_dump_format_path(char* buffer, size_t size, const char* backend, long long epoch, unsigned sequence);

// ---- the watchdog -----------------------------------------------------------------------------
// Once per process, on the emulation thread: names the backend (cut to 31
// characters; empty keeps "psx-runtime"), makes the calling thread the one
// watched and starts the heartbeat thread.
void freeze_heartbeat_start(const char* backend);
// Judging off (non-zero) or on; returns the flag as stored (1 or 0).
int freeze_heartbeat_set_paused(int flag);
// Once per process: one dump of kind "fatal" with the current counters.
// Safe in a crash handler (no stack walk, no allocation, plain writes).
void freeze_heartbeat_fatal_dump(const char* reason);

}  // extern "C"
