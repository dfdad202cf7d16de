/* GPU: the command processor behind the two guest ports, and the video
 * timing of the frame.
 *
 * GP0 (0x1F801810, write) takes drawing and transfer commands, GPUREAD (the
 * same address, read) returns VRAM data and query results; GP1 (0x1F801814,
 * write) takes display and reset commands, GPUSTAT (the same address, read)
 * reports the GPU's state. Every GP0 word is announced by its writer with
 * gpu_set_gp0_source, so that lookups can be keyed by the packet's guest
 * address. At every guest vblank the interrupt controller calls
 * gpu_vblank_tick, which raises the vblank interrupt and runs the host's
 * per-frame callback.
 *
 * The video standard (NTSC or PAL, chosen by GP1 0x08) sets the frame and
 * scanline lengths that the vblank clock and the root counters count in.
 * The frame pacer, the in-between presentation schedule and the flip
 * tracker are small records owned by host presentation, which calls the
 * functions below on them.
 *
 * Emulation thread, except the schedule and tracker functions, which run on
 * whichever thread owns the record.
 */
#ifndef GPU_H
#define GPU_H

#include <stdint.h>

/* Drawing reaches a renderer through the back-end layer (gr_*, GrBackend). */
#include "runtime/gpu/gpu_renderer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Guest port address of GP0 for words the CPU stores. */
#define GPU_GP0_PORT_ADDR 0x1F801810u
#define GPU_GP1_PORT_ADDR 0x1F801814u

/* ---- guest ports ------------------------------------------------------------ */

uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
/* The guest address the next GP0 word comes from. */
void gpu_set_gp0_source(uint32_t addr);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);

/* ---- vblank hand-off ---------------------------------------------------------- */

/* The per-vblank step, called by the interrupt controller's vblank event. */
void gpu_vblank_tick(void);
/* The host's per-frame callback (null for none). */
typedef void (*GpuVblankCallback)(void);
void gpu_set_vblank_callback(GpuVblankCallback fn);
/* 1 while a present is owed (deferred presents only). */
uint8_t gpu_vblank_present_pending(void);
void gpu_vblank_clear_deferred_present(void);

/* ---- VRAM dirty rows (gpu_vram_dirty.cpp) ----------------------------------- */

/* Which VRAM rows were written since a consumer (the savestate writer's
 * VRAM mirror) last synchronised its copy: it copies the rows set in the
 * mask, or all of VRAM when the count is 512, then clears. Off at start;
 * while off, marking does nothing and every query reports all rows. */
#define GPU_VRAM_WIDTH  1024u
#define GPU_VRAM_HEIGHT 512u
#define GPU_VRAM_DIRTY_WORDS 8u  /* u64 words of the mask */

extern int g_psx_vram_dirty_tracking;  /* writers test it before marking a row */

/* On: every row marked (no baseline yet). Returns on != 0. */
int gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking(void);
/* Marks row & 511 without looking at the switch. */
void gpu_vram_dirty_mark_row_impl(uint32_t row);
/* Rows (first + i) & 511 for i < count; 512 or more marks all. */
void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count);
/* Rows y .. y + h - 1 (wrapping) when w > 0 and h > 0; x is not looked at. */
void gpu_vram_dirty_mark_rect(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_vram_dirty_mark_all(void);
/* The consumer has just synchronised: no row is dirty. */
void gpu_vram_dirty_clear(void);
int gpu_vram_dirty_any(void);
/* 512 when tracking is off or the mask is not known to be complete. */
uint32_t gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);
/* PSX_NET_VRAM_DIRTY_VERIFY set, non-empty and not starting with '0': the
 * consumer also compares its copy with VRAM. Read once. */
int gpu_vram_dirty_verify_enabled(void);

/* ---- video timing (gpu_video_timing.cpp) ------------------------------------ */

/* Frame and scanline lengths in CPU cycles, by standard (console timing). */
#define PSX_NTSC_VBLANK_CYCLES 564480u
#define PSX_NTSC_HBLANK_CYCLES 2146u
#define PSX_NTSC_LINES         263u
#define PSX_PAL_VBLANK_CYCLES  677376u
#define PSX_PAL_HBLANK_CYCLES  2157u
#define PSX_PAL_LINES          314u

extern uint32_t g_psx_vblank_cycles;   /* CPU cycles per frame */
extern uint32_t g_psx_hblank_cycles;   /* CPU cycles per scanline */
extern uint32_t g_psx_lines_per_frame;

/* 1 when the standard changed (the three values follow it), 0 when pal was
 * already in effect. */
int psx_video_timing_set_pal(int pal);
int psx_video_timing_is_pal(void);
/* Counts changes of standard; consumers compare it with the value they saw. */
uint32_t psx_video_timing_generation(void);

/* ---- frame pacing (host performance-counter ticks) ---------------------------- */

typedef struct FramePacer {
    uint64_t next_deadline;  /* 0 = not started */
} FramePacer;

/* Milliseconds worth sleeping before deadline: a sleep is cut one
 * millisecond short and skipped below two, so that the wait never oversleeps
 * the deadline by a scheduler tick. At most max_ticks are considered. */
uint64_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t max_ticks);
/* Waits for the pacer's deadline and advances it by one period; a pacer more
 * than twelve periods late restarts from now. Returns the new deadline. */
uint64_t frame_pacer_wait(FramePacer* pacer, double period_ms);

/* In-between presentations of one source frame: all zero = inactive. */
typedef struct FrameInterpolationSchedule {
    double anchor;       /* end of the last source frame begun */
    double next_slot;    /* time of the next in-between presentation */
    double frame_start;
    double frame_end;
    double period;       /* presentation period */
    double blend_from;   /* blend fraction at the frame's start */
    double blend_to;     /* blend fraction at its end */
} FrameInterpolationSchedule;

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);
/* Starts one source frame; 1 when the rates are accepted, else 0 and the
 * schedule is zeroed. */
int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                       double source_fps, double output_fps);
int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                             double source_fps, double output_fps, double blend_from,
                                             double blend_to);
/* Takes the next presentation of the current frame: 1 with its time and
 * blend fraction, 0 when the frame has none left. */
int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* time,
                                      float* fraction);
/* 1 with the slot time when a slot is due at now and not after limit;
 * missed slots are skipped. */
int frame_interpolation_schedule_due(FrameInterpolationSchedule* s, uint64_t now, double limit, uint64_t* time);
void frame_interpolation_schedule_consume(FrameInterpolationSchedule* s);
/* The current frame's end, 0 when inactive. */
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);

/* How many vblanks the game holds each of its frames. */
typedef struct FrameFlipTracker {
    uint32_t vblanks_since_flip;  /* saturates at 0xFFFF */
    uint32_t cadence;             /* vblanks per flip, 1..4 */
    int32_t  flip_count;          /* saturates at -1 (all bits set) */
} FrameFlipTracker;

void frame_flip_tracker_reset(FrameFlipTracker* t);
/* One vblank: returns the vblanks since the last flip before this one (0 on
 * a flip) and the blend fractions of now and of the next vblank. */
uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int flipped, double* fraction_now, double* fraction_next);
int frame_flip_is_new_frame(int flag_a, int flag_b, int flag_c, uint32_t value_1, uint32_t value_2,
                            uint32_t previous_1, uint32_t previous_2);

/* ---- per-title ordering-table notes (no caller in this build) --------------- */

uint32_t psx_qv_note_wood_batch_ot(uint32_t address);
uint32_t psx_qv_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag);
uint32_t psx_qv_note_sibling_ot_hint(uint32_t address);
uint32_t psx_qv_wood_batch_ot(void);
uint32_t psx_qv_sibling_ot_hint(void);

#ifdef __cplusplus
}
#endif

#endif
