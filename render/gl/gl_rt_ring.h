/* The render thread and its command ring: one producer (the emulation
 * thread) records commands into a byte ring, one consumer (the render
 * thread) replays them in order through an execute callback.
 *
 * The ring knows nothing of GL or of the GPU. It is started with three
 * callbacks (execute a command, hand the GL context over, a periodic tick)
 * and a user pointer, and offers reserving and publishing a record, the end
 * of a guest frame with a bounded number of frames in flight, draining,
 * parking the render thread so that the caller owns the context (acquire),
 * and statistics.
 *
 * Records are 16-aligned: a 16-byte header (RtCommandHeader) and the
 * payload rounded up to 16. Positions grow without wrapping (the ring offset
 * is the position masked), so fullness is a subtraction. A command that
 * would cross the ring's end is preceded by a padding record filling the
 * rest, and starts at offset 0.
 *
 * Producer calls (begin, commit, frame end, drain, acquire, release, start,
 * stop) come from one thread; the flag and statistics readers from any.
 */
#ifndef GL_RT_RING_H
#define GL_RT_RING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ---------------------------------------------------------------------- */

/* In front of every record, little-endian. size includes the header; opcode
 * 0 is padding (flags 0, sequence 0) or, with flags RT_FLAG_FRAME_END, the
 * end of a guest frame; payload is the byte count asked for, not rounded. */
typedef struct RtCommandHeader {
    uint32_t size;
    uint16_t opcode;
    uint16_t flags;
    uint32_t payload;
    uint32_t seq;
} RtCommandHeader;
#define RT_FLAG_FRAME_END 0x8000u
#define RT_RING_MIN       0x100000u /* 1 MiB */

/* ---- start and stop ------------------------------------------------------------------ */

typedef void (*RtExecFn)(void* user, const RtCommandHeader* header, const void* payload);
/* take 1: make the GL context current on the calling thread; 0: release it. */
typedef void (*RtContextFn)(void* user, int32_t take);
/* Returns the next deadline in ns, 0 for none. */
typedef uint64_t (*RtTickFn)(void* user, uint64_t now_ns);

typedef struct RtConfig {
    uint64_t ring_bytes;       /* a power of two, at least RT_RING_MIN */
    int32_t max_frames_ahead;  /* below 2 gives 1 */
    RtExecFn execute;          /* required */
    RtContextFn context;       /* required */
    void* user;
    RtTickFn tick; /* optional */
} RtConfig;

/* 1 started; 0 refused (bad size, a callback missing, already running, no
 * memory, no thread), the context then still with the caller. Starting
 * releases the context from the caller; the render thread takes it. */
int32_t rt_start(const RtConfig* config);
/* Executes everything queued (unless held), ends the thread and hands the
 * context back to the caller (a holder already has it); the previous
 * running flag. */
int32_t rt_stop(void);

/* ---- recording ------------------------------------------------------------------------ */

/* Opens a record: the payload area to fill with exactly payload bytes, or
 * null for opcode 0, a stopped ring, a record already open, or a record
 * larger than half the ring (counted as an oversize refusal). Blocks while
 * the ring is full. */
void* rt_cmd_begin(uint32_t opcode, uint16_t flags, uint32_t payload);
/* Publishes the open record; nothing when none is open. */
void rt_cmd_commit(void);
/* The end of a guest frame. Blocks while more than the maximum of frames is
 * in flight: with max n, frame k ends only once the render thread has passed
 * the end of frame k - n. While held it only counts the frame as produced
 * and consumed. */
void rt_frame_end(void);
/* Blocks until every record written so far has been executed. */
void rt_drain(void);

/* ---- acquire and release ---------------------------------------------------------------- */

/* Drains, parks the render thread and makes the context current on the
 * caller, who may then touch everything the render thread owns until
 * rt_release or rt_stop. reason: a static string naming the caller (logged;
 * "?" for none). Acquires do not nest: while held it does nothing. */
void rt_acquire(const char* reason);
/* Releases the context and resumes the render thread. */
void rt_release(void);

/* ---- query state ------------------------------------------------------------------------ */

int32_t rt_running(void);
int32_t rt_held(void);
int32_t rt_on_render_thread(void);
/* Monotonic ns. */
uint64_t rt_now_ns(void);
/* Brings the next tick forward to deadline; only on the render thread, and
 * ignored for 0 or when a deadline at or before it is already set. */
void rt_tick_at(uint64_t deadline_ns);
/* max(0, frames produced - frames consumed - 1). */
int64_t rt_frames_ahead(void);
uint64_t rt_render_idle_ns(void);
uint64_t rt_backpressure_events(void);

/* ---- statistics -------------------------------------------------------------------------- */

typedef struct RtStats {
    uint64_t records, bytes;
    uint64_t frames_produced, frames_consumed;
    uint64_t acquires, releases;
    uint64_t oversize;
    uint64_t frames_ahead_waits, ring_full_waits;
    uint64_t frames_ahead_wait_ns, ring_full_wait_ns;
    uint64_t acquire_wait_ns;
    uint64_t render_busy_ns, render_idle_ns;
    uint64_t ring_high_water;
    int32_t max_frames_ahead;
    int32_t running;
    int32_t held;
} RtStats;
void rt_get_stats(RtStats* out);

/* The newest acquires, newest first. */
#define RT_ACQUIRE_LOG 64
typedef struct RtAcquireEvent {
    uint64_t frame;    /* frames produced at the acquire */
    uint64_t wait_ns;  /* from the call until the caller held the context */
    const char* reason;
} RtAcquireEvent;
/* At most min(acquires logged, RT_ACQUIRE_LOG, capacity) entries; 0 for a
 * capacity below 1. */
int32_t rt_acquire_events(RtAcquireEvent* out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
