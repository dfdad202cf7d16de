// The GPU core's state, shared by its files: the ports and vblank
// (gpu_core.cpp), GP0 command execution (gp0_commands.cpp) and the display
// geometry (gpu_display.cpp). Nothing outside runtime/gpu includes it but
// its tests; the field names are the ones the snapshot and the debug dump
// use.
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

// GP0 collector states.
enum : uint32_t {
    GP0_IDLE = 0,
    GP0_COLLECTING = 1,
    GP0_CPU_TO_VRAM = 2,
    GP0_POLYLINE = 3,
    GP0_POLYLINE_SHADED = 4,
};

#define GP0_CMD_BUF_WORDS 16u
#define GPU_NO_SOURCE 0xFFFFFFFFu

// When the GPU is done with what it received: the command being drawn and
// the upload words waiting in its FIFO, in ticks of 1/11 CPU cycle (a GPU
// cycle is 7). The GPU draws commands one after another, each taking the
// time its pixels take. A part of the machine state with a life of its own:
// GP1 0x01 drops it alone, and so does a clock set back.
#define GPU_FIFO_WORDS 16u
struct GpuTimeline {
    uint64_t busy_until = 0;  // tick the last command or word accepted ends
    uint64_t busy_start = 0;  // tick it starts: until then it waits in the FIFO
    uint64_t word_at = 0;     // CPU cycle the GP0 word being written arrives (DMA); 0 now
    // The tick each of the last 16 upload words leaves the FIFO, oldest at fifo_next.
    uint64_t fifo_leave[GPU_FIFO_WORDS] = {};
    uint32_t fifo_next = 0;
    uint64_t timeline_cycle = 0;  // the CPU cycle the timeline was last written or read at
};

// The GPU's machine state: what a snapshot carries and the reset restores,
// with the timeline above (VRAM apart, below). The default values are the
// power-on ones, so that gpu_reset_state assigns the whole record and no
// field can be missed.
//
// Kept outside on purpose: VRAM (g_gpu_vram, its own 1 MiB global, cleared
// only by a full reset); the counters (diagnostics that survive resets);
// the standard start-up chooses for gpu_init and the CPU-to-VRAM staging
// rows (gpu_core.cpp); the host's vblank callback and its owed-present
// flags (host presentation's hand-off); the per-frame drawing-offset
// statistics (named globals of gpu.h); the screen colour table
// (gpu_display.cpp, a host setting and a cache it rebuilds); the frame and
// scanline lengths, which follow video_mode (gpu_video_timing.cpp); the
// dirty-row record of VRAM's consumer; the renderer layer's choice of back
// end; and the software rasteriser's own state (sw_internal.h).
struct GpuState {
    // ---- drawing environment (GP0 0xE1-0xE6 and textured polygons) ----
    uint32_t texpage_x = 0;          // 0-15, units of 64 pixels
    uint32_t texpage_y = 0;          // 0-1, units of 256 lines
    uint32_t semi_transparency = 0;  // blend mode 0-3
    uint32_t texpage_colors = 0;     // 0 4-bit, 1 8-bit, 2 15-bit
    uint32_t dither_enabled = 0;
    uint32_t draw_to_display = 0;
    uint32_t texture_disable = 0;
    uint32_t texture_flip_x = 0, texture_flip_y = 0;  // rectangles only
    uint32_t texture_window_value = 0;
    uint32_t set_mask_bit = 0, check_mask_bit = 0;
    int32_t draw_area_left = 0, draw_area_top = 0, draw_area_right = 0, draw_area_bottom = 0;  // inclusive
    int32_t draw_offset_x = 0, draw_offset_y = 0;

    // ---- display control (GP1) ----
    uint32_t display_disabled = 1;
    uint32_t dma_direction = 0;
    uint32_t display_area_x = 0, display_area_y = 0;
    uint32_t h_display_x1 = 512, h_display_x2 = 3072;
    uint32_t v_display_y1 = 16, v_display_y2 = 256;
    uint32_t hres1 = 0, hres2 = 0, vres = 0;
    uint32_t video_mode = 0;  // 1 PAL
    uint32_t display_depth = 0;
    uint32_t vertical_interlace = 0;
    uint32_t reverse_flag = 0;
    uint32_t interlace_field = 0;
    uint32_t lcf = 0;
    uint32_t irq1_flag = 0;
    uint32_t gpuread_latch = 0;

    // ---- GP0 collector ----
    uint32_t gp0_state = GP0_IDLE;
    uint32_t gp0_cmd_buf[GP0_CMD_BUF_WORDS] = {};
    int32_t gp0_words_collected = 0, gp0_words_needed = 0;
    uint32_t gp0_next_source_addr = GPU_NO_SOURCE;
    uint32_t gp0_cmd_source_addr = GPU_NO_SOURCE;
    uint32_t polyline_color = 0;   // 24-bit, 0x00BBGGRR
    int32_t polyline_prev_x = 0, polyline_prev_y = 0;
    uint32_t polyline_prev_c = 0;  // 24-bit
    uint32_t polyline_semi_trans = 0;
    uint32_t polyline_has_prev = 0;

    // ---- CPU-to-VRAM and VRAM-to-CPU transfers ----
    uint16_t vram_write_x = 0, vram_write_y = 0, vram_write_w = 0, vram_write_h = 0, vram_write_col = 0,
             vram_write_row = 0;
    uint32_t vram_write_remaining = 0;
    uint32_t vram_read_active = 0;
    uint16_t vram_read_x = 0, vram_read_y = 0, vram_read_w = 0, vram_read_h = 0, vram_read_col = 0,
             vram_read_row = 0;

    // ---- 24-bit presentation guard ----
    uint32_t d24_upload_x1 = 0;
    int32_t d24_present_hold = 0;
    uint32_t d24_prev_disp_h = 0;

    // ---- per frame: GPUSTAT polls and the split-viewport trace ----
    uint32_t gpustat_poll_count = 0;  // GPUSTAT reads since the last vblank
    GpuSplitTrace split_trace_this = {};  // written by the widescreen draw-area hook
    uint16_t split_recent_display_w = 0, split_recent_display_h = 0;
    uint8_t split_recent_left_age = 255, split_recent_right_age = 255;  // frames since seen, saturating
};

// Hidden, so that position-independent code addresses them directly, as a
// file's own static would be.
extern GpuState g_gpu_state __attribute__((visibility("hidden")));
extern GpuTimeline g_gpu_timeline __attribute__((visibility("hidden")));
extern uint16_t g_gpu_vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT] __attribute__((visibility("hidden")));

// Counters (diagnostics; they survive a reset).
struct GpuCounters {
    uint64_t gp0_write_count, gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;
    uint32_t gp0_opcode_count[256];
};
extern GpuCounters g_gpu_counters __attribute__((visibility("hidden")));

// BGR555 of a colour word with red in bits 0-7, green 8-15, blue 16-23.
static inline uint16_t gpu_rgb15(uint32_t w)
{
    return static_cast<uint16_t>(((w >> 3) & 0x1Fu) | ((w >> 6) & 0x3E0u) | ((w >> 9) & 0x7C00u));
}

// 1 when the command being executed takes full 16-bit vertex x (host
// packets of the background arena, world primitives a mod tagged there).
extern "C" uint32_t g_bg2d_host_size;
extern "C" int gpu_ws_wide_vertex_x(void);

// A vertex word: x bits 0-10 and y bits 16-26, both signed 11-bit (x
// 16-bit where the widescreen engine's host packets say so).
static inline void gpu_parse_vertex(uint32_t w, int32_t* x, int32_t* y)
{
    *x = static_cast<int32_t>(w << 21) >> 21;
    *y = static_cast<int32_t>(w << 5) >> 21;
    if (__builtin_expect(g_bg2d_host_size != 0, 0) && gpu_ws_wide_vertex_x())
        *x = static_cast<int16_t>(w & 0xFFFFu);
}

// ---- drawing time (gpu_core.cpp) ----
// While the GPU draws, GPUSTAT shows it busy. Commands are drawn at once
// here: only the time is modelled (GpuTimeline). pixels is what the
// command covers; textured and read-back (blended or mask-tested) pixels
// cost a cycle more each.
void gpu_busy_draw(uint32_t pixels, bool textured, bool reads_back);
// The same for work counted directly in GPU cycles.
void gpu_busy_cycles(uint32_t gpu_cycles);
// GP1 resets drop whatever was still being drawn: the timeline alone.
void gpu_busy_reset(void);

// ---- gp0_commands.cpp ----
// Counts the command in g_gpu_state.gp0_cmd_buf and runs it.
void gp0_execute_command(void);

// ---- before each triangle (gpu_triangle_prep.cpp) ----
// Native-wide projection correction's switch.
extern uint32_t s_native_wide_projection_correction;

// The console draws no triangle wider than 1023 or taller than 511 pixels;
// the triangle is that of vertices a, 1 and b of the decoded (not offset)
// arrays. In a native-wide view one made so by saturated x alone is drawn:
// the rescue is asked only of a triangle the plain test rejects.
bool gpu_triangle_rescued(int a, int b);
inline bool gpu_triangle_rejected(const int32_t* x, const int32_t* y, int a, int b)
{
    const int32_t lo_x = std::min({x[a], x[1], x[b]}), hi_x = std::max({x[a], x[1], x[b]});
    const int32_t lo_y = std::min({y[a], y[1], y[b]}), hi_y = std::max({y[a], y[1], y[b]});
    if (__builtin_expect(hi_x - lo_x <= 1023 && hi_y - lo_y < 512, 1))
        return false;
    return !gpu_triangle_rescued(a, b);
}

// True while nothing can be armed for a triangle: geometry and native-wide
// correction off and the software back end. The triangle then only
// disarms, and costs no call into the preparation.
inline bool gpu_triangle_inputs_plain()
{
    return !(g_gte_enhance & GTE_ENH_GEOMETRY) && !s_native_wide_projection_correction &&
           gr_backend() != GR_BACKEND_OPENGL;
}

// Arms or disarms the next triangle's precise vertices, depth and
// perspective weights: i0-i2 are its vertex words in gp0_cmd_buf, xs and ys
// its final positions (offset and transforms applied). The texture step
// follows the first for textured triangles.
void prepare_precise_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys);
// An upright textured quad whose four vertex words (packet indices) all have
// precise shadows is drawn as triangles rather than as a sprite, with
// geometry or texture correction on; the outcome is noted when any had one.
bool gpu_sprite_precise_bypass(const int idx[4]);
void prepare_texture_triangle(int i0, int i1, int i2);
// A textured polygon in gp0_cmd_buf with a vertex its 2D word cannot place
// (the GTE's quotient saturated, or a clamped coordinate), redrawn on the
// OpenGL back end's wide target from the projection records of its vertex
// words: true when drawn so, and the polygon is then not drawn again.
bool native_wide_projective_draw();

// ---- the register image (gpu_snapshot.cpp) ----
// The field list's writer (a null position measures) and reader, over the
// cursor of state/snapshot_cursor.h: 1, or 0 at the first field that does
// not fit, those before it written or read. The reader fills a record of
// the caller's; commit makes one the GPU's and tells the back end.
struct SnapCursor;
int gpu_snap_emit(SnapCursor* c);
int gpu_snap_parse(SnapCursor* c, GpuState* into);
void gpu_snap_commit(const GpuState& s);
