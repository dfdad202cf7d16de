/* GPU: the command processor behind the two guest ports, VRAM, the display
 * registers, and the video timing of the frame.
 *
 * GP0 (0x1F801810, write) takes drawing, environment and VRAM transfer
 * commands one word at a time, from the CPU or from DMA channel 2; GPUREAD
 * (the same address, read) returns VRAM data and query results; GP1
 * (0x1F801814, write) takes display and reset commands; GPUSTAT (the same
 * address, read) reports the GPU's state. Every GP0 word is announced by its
 * writer with gpu_set_gp0_source, so that lookups can be keyed by the
 * packet's guest address. Everything that draws goes through the renderer
 * layer (gpu_renderer.h); the core itself writes VRAM only for CPU-to-VRAM
 * transfers. At every guest vblank the interrupt controller calls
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

/* Guest port addresses (console layout). GP0_PORT_ADDR is also the source
 * address of every GP0 word the CPU stores. */
#define GPU_GP0_PORT_ADDR 0x1F801810u
#define GPU_GP1_PORT_ADDR 0x1F801814u

/* VRAM: 1024 x 512 pixels of 16 bits (bits 0-4 red, 5-9 green, 10-14 blue,
 * 15 the mask bit), pixel (x, y) at y * 1024 + x. Savestates carry it whole
 * (section 8). */
#define GPU_VRAM_WIDTH  1024u
#define GPU_VRAM_HEIGHT 512u
#define GPU_VRAM_BYTES  0x100000u

/* ---- init and reset --------------------------------------------------------- */

/* A full reset with VRAM cleared, then the power-on video standard. Start-up
 * calls it once, after the renderer back end is chosen. */
void gpu_init(void);
/* Every register, the collector, the FIFO and both transfers to their reset values;
 * VRAM cleared when clear_vram. Counters and the vblank callback survive. */
void gpu_reset_state(int clear_vram);
/* The standard gpu_init chooses (nonzero = PAL); also takes effect now. */
void gpu_set_power_on_video_mode(int pal);

/* ---- state outside the struct (read on hot paths) -------------------------------
 * The GPU's registers, collector, transfers and drawing time are one record
 * inside runtime/gpu. What other subsystems read on their own fast paths
 * stays a global of its own, and the reset sets it too: VRAM (gpu_get_vram;
 * zeroed by gpu_init and gpu_reset_state(1)), and the frame and scanline
 * lengths the vblank clock and the root counters count in
 * (g_psx_vblank_cycles and its companions under video timing; the reset
 * returns them to NTSC). */

/* ---- guest ports ------------------------------------------------------------ */

uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
/* The guest address the next GP0 word comes from. */
void gpu_set_gp0_source(uint32_t addr);
/* An opcode without a word count stops the process. */
void gpu_write_gp0(uint32_t word);
/* A word a DMA block transfer brings to GP0 at CPU cycle at (not before
 * now). An upload's pixel words pass the 16-word FIFO, which the GPU empties
 * at a pixel a GPU cycle; a word that finds it full is lost (0), and the
 * upload then waits for pixels that never come, as on the console. */
int gpu_dma_write_gp0(uint32_t word, uint64_t at);
/* The CPU cycle from which the GPU asks for the next DMA block: everything
 * it has received has started. */
uint64_t gpu_dma_block_ready_at(void);
/* Commands 0x09-0x0F and 0x20-0x3F stop the process. */
void gpu_write_gp1(uint32_t word);
/* Words of the GP0 command with this opcode (low 8 bits): -1 a polyline,
 * which ends at a terminator word; 0 no such command. */
int32_t gp0_command_word_count(uint32_t opcode);
int32_t gpu_gp0_command_word_count(uint32_t opcode);
/* The command being executed: its words, its word count (0 unknown) and
 * the guest address of its first word (0xFFFFFFFF when the CPU wrote it). */
const uint32_t* gpu_gp0_current_command(int32_t* words, uint32_t* source);

/* ---- vblank hand-off ---------------------------------------------------------- */

/* The per-vblank step, called by the interrupt controller's vblank event. */
void gpu_vblank_tick(void);
/* The host's per-frame callback (null for none). */
typedef void (*GpuVblankCallback)(void);
void gpu_set_vblank_callback(GpuVblankCallback fn);
/* Pays a present owed by a deferred vblank; called at interrupt checks. */
void gpu_vblank_flush_present(void);
/* 1 while a present is owed (deferred presents only). */
uint8_t gpu_vblank_present_pending(void);
void gpu_vblank_arm_deferred_present(void);
void gpu_vblank_clear_deferred_present(void);
/* Lets a savestate loaded from inside the callback flush again. */
void gpu_vblank_release_present_flush_guard(void);

/* ---- VRAM and the drawing area ------------------------------------------------- */

uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);  /* GPU_VRAM_BYTES */
/* The pixel through the active back end; 0 outside VRAM. */
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);

/* The drawing area (inclusive) and the drawing offset. */
typedef struct GpuDrawArea {
    int32_t left, top, right, bottom;
    int32_t offset_x, offset_y;
} GpuDrawArea;
void gpu_get_draw_area(GpuDrawArea* out);

/* ---- display geometry and readout (gpu_display.cpp) ----------------------------- */

/* The displayed picture, as presentation, the renderers, screenshots and
 * savestates see it; every field is filled by every call. */
typedef struct GpuDisplayInfo {
    int32_t display_x, display_y;  /* VRAM origin */
    int32_t width;                 /* visible pixels, at most 640 */
    int32_t height;                /* 15-bit: visible lines (<= 512); 24-bit: rows to copy */
    int32_t frame_height;          /* 24-bit: the whole output frame; 15-bit: height */
    int32_t frame_top;             /* 24-bit: first output line showing the picture */
    int32_t vram_row_skip;         /* 24-bit: VRAM rows above the first visible line */
    int32_t screen_offset_y;       /* centre against the standard visible range, in lines */
    int32_t depth24;
    int32_t disabled;
} GpuDisplayInfo;

void gpu_get_display_info(GpuDisplayInfo* out);
int gpu_display_is_depth24(void);
/* The horizontal and vertical display ranges and the two horizontal mode
 * codes; a null pointer skips its field. */
void gpu_get_crtc_debug(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2);

/* Screen kinds of the colour table (names "raw", "crt", "composite",
 * "trinitron"). Anything above 3 means raw; returns the kind in effect.
 * PSX_SCREEN, when it names a kind, overrides it at every rebuild. */
enum { GPU_SCREEN_RAW = 0, GPU_SCREEN_CRT = 1, GPU_SCREEN_COMPOSITE = 2, GPU_SCREEN_TRINITRON = 3 };
uint32_t gpu_set_screen_kind(uint32_t kind);

/* A displayed pixel (x, y relative to the displayed area) as 8-bit RGB: 15-bit
 * through the screen table, 24-bit from VRAM's bytes (black past the row). */
void gpu_display_pixel_rgb_in(const uint16_t* vram, const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r,
                              uint8_t* g, uint8_t* b);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y);  /* 0xFFRRGGBB */
/* count pixels of displayed row y from x 0, the same values as
 * gpu_display_pixel_argb gives them, for a reader of whole frames. */
void gpu_display_row_argb(const GpuDisplayInfo* info, int32_t y, uint32_t* out, uint32_t count);

/* 24-bit pictures: one output row (VRAM row skip plus line index) as
 * 0xFFRRGGBB, opaque black past the VRAM row; how many pixels of a row
 * starting at VRAM x the uploads so far cover; the guard's resets; and the
 * hold the presenter consumes after a height change (1 = do not present). */
void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t row, uint32_t* out, uint32_t count);
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t count);
void gpu_depth24_upload_span_reset(void);
int gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);

/* ---- display colour tables (gpu_color_lut.cpp) --------------------------------- */

/* A table: each 15-bit colour's R, G, B bytes for an sRGB (or Display P3)
 * display, and whether it is the plain expansion. */
typedef struct ColorLut ColorLut;
typedef struct ColorLutParams {
    int kind;          /* GPU_SCREEN_*; 0 the plain expansion */
    double strength;   /* negative: the kind's default */
    int target_gamut;  /* 1 Display P3, else sRGB */
} ColorLutParams;

/* 1 with *kind for one of the four names (case-sensitive); 0 and *kind
 * unchanged otherwise. */
int screen_kind_from_name(const char* name, int* kind);
/* Null when the allocation fails; a null record gives the plain expansion. */
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* table);
int color_lut_is_passthrough(const ColorLut* table);  /* 0 for null */
void color_lut_map555(const ColorLut* table, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b);

/* ---- precise and perspective triangles (gpu_triangle_prep.cpp) ---------------- */

/* Texture correction: perspective-correct texturing of triangles whose
 * vertices the GTE projected with a depth. Switching it (or native-wide
 * correction) makes precision tracking follow what needs it. */
void gpu_texture_correction_set(int on);
int gpu_texture_correction_enabled(void);
/* Triangles the software rasteriser drew with perspective weights. */
uint32_t gpu_texture_correction_hits(void);
/* Attempts, armed, off, no source (no packet address), no depth; any
 * pointer may be null. */
void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* off, uint64_t* no_source,
                                  uint64_t* no_depth);
/* Native-wide projection correction (a mod host call): a saturated screen
 * x of a native-wide view replaced by the GTE's precise one. Switching it
 * zeroes the count of replaced vertices, which the query returns beside
 * the switch. */
void psx_mod_set_native_wide_projection_correction(int on);
int gpu_ws_native_wide_projection_correction(uint64_t* vertices);
/* Accepted and ignored. */
void psx_mod_set_native_wide_near_clip(void);

/* ---- snapshot (gpu_snapshot.cpp, gpu_checkpoint.cpp) ---------------------------- */

/* The register image: savestate section 7, the state digests and render
 * passes. A stored format: 288 little-endian bytes, packed (two fields fall
 * on odd offsets), no header; it cannot change. VRAM is section 8. */
#define GPU_SNAPSHOT_BYTES 288u

uint32_t gpu_snapshot_bytes(void);  /* measured by the writer */
/* Into a buffer of gpu_snapshot_bytes() bytes; 0 for a null buffer. */
int gpu_snapshot_write(uint8_t* buffer);
/* 1 when the image could be read: its size, a collector state of 0-4,
 * word counts of 0-12, and open transfers of 1..1024 x 1..512 pixels whose
 * column and row lie inside. */
int gpu_snapshot_validate(const uint8_t* buffer, uint32_t size);
/* Restores a valid image (anything else changes nothing): the video
 * standard follows it, the widescreen scene starts again, and the back end
 * is given the drawing environment and the upload state anew, with its
 * palette cache dropped. The polylines' colours come back as their BGR555
 * values. */
int gpu_snapshot_read(const uint8_t* buffer, uint32_t size);
/* The same image for co-simulation (nothing in this build calls these). */
uint32_t gpu_cosim_snapshot_bytes(void);
int gpu_cosim_snapshot_write(uint8_t* buffer);
/* The image's fields up to vram_read_row as one line " name value ...\n"
 * (hexadecimal; the command words as " gp0_cmd_buf<i> %08x"), cut short
 * silently, always terminated; nothing for a null buffer or a size below 2. */
void gpu_cosim_dump(char* buffer, uint32_t size);

/* The render-pass checkpoint: one slot. Save keeps the image, the GPUSTAT
 * polls, this frame's drawing-offset statistics and split trace, and the
 * widescreen presentation state (a second save replaces the first);
 * restore puts them back and empties the slot, so that a second restore
 * changes nothing. The hash is the image's FNV-1a folded with the poll
 * count; 0 when the image cannot be made. */
int gpu_pass_checkpoint_save(void);
void gpu_pass_checkpoint_restore(void);
uint64_t gpu_pass_state_hash(void);

/* ---- diagnostics -------------------------------------------------------------- */

typedef struct GpuGp0Counters {
    uint64_t writes;  /* every GP0 word */
    uint64_t nops, fills, draws, env, copies;
    uint32_t by_opcode[256];
} GpuGp0Counters;
void gpu_get_gp0_counters(GpuGp0Counters* out);

/* Extra vblank interrupts raised for a guest polling GPUSTAT (1000 reads in
 * one frame with PSX_POLLHACK_VBLANK=1). */
extern uint64_t g_pollhack_vblank_count;
/* Drawing-offset y seen this frame and last frame: min, max, count. */
extern int32_t g_doff_min_this, g_doff_max_this, g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last, g_doff_cnt_last;

/* Split-viewport trace of the current frame, written by the widescreen
 * engine's draw-area hook and aged at every vblank. */
typedef struct GpuSplitTrace {
    uint8_t left_seen, right_seen;
    uint16_t display_w, display_h;
} GpuSplitTrace;
GpuSplitTrace* gpu_split_trace_this(void);
/* Frames since each half was last seen (255 = long ago) and the display size
 * they were seen at; any pointer may be null. */
void gpu_split_recent(uint8_t* left_age, uint8_t* right_age, uint16_t* display_w, uint16_t* display_h);

/* ---- VRAM dirty rows (gpu_vram_dirty.cpp) ----------------------------------- */

/* Which VRAM rows were written since a consumer (the savestate writer's
 * VRAM mirror) last synchronised its copy: it copies the rows set in the
 * mask, or all of VRAM when the count is 512, then clears. Off at start;
 * while off, marking does nothing and every query reports all rows. */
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
