// The GPU core's state, shared by its files: the ports and vblank
// (gpu_core.cpp), GP0 command execution (gp0_commands.cpp) and the display
// geometry (gpu_display.cpp). Nothing outside runtime/gpu includes it; the
// field names are the ones the snapshot and the debug dump use.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu.h"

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

struct GpuState {
    // ---- drawing environment (GP0 0xE1-0xE6 and textured polygons) ----
    uint32_t texpage_x;          // 0-15, units of 64 pixels
    uint32_t texpage_y;          // 0-1, units of 256 lines
    uint32_t semi_transparency;  // blend mode 0-3
    uint32_t texpage_colors;     // 0 4-bit, 1 8-bit, 2 15-bit
    uint32_t dither_enabled;
    uint32_t draw_to_display;
    uint32_t texture_disable;
    uint32_t texture_flip_x, texture_flip_y;  // rectangles only
    uint32_t texture_window_value;
    uint32_t set_mask_bit, check_mask_bit;
    int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;  // inclusive
    int32_t draw_offset_x, draw_offset_y;

    // ---- display control (GP1) ----
    uint32_t display_disabled;
    uint32_t dma_direction;
    uint32_t display_area_x, display_area_y;
    uint32_t h_display_x1, h_display_x2;
    uint32_t v_display_y1, v_display_y2;
    uint32_t hres1, hres2, vres;
    uint32_t video_mode;  // 1 PAL
    uint32_t display_depth;
    uint32_t vertical_interlace;
    uint32_t reverse_flag;
    uint32_t interlace_field;
    uint32_t lcf;
    uint32_t irq1_flag;
    uint32_t gpuread_latch;

    // ---- GP0 collector ----
    uint32_t gp0_state;
    uint32_t gp0_cmd_buf[GP0_CMD_BUF_WORDS];
    int32_t gp0_words_collected, gp0_words_needed;
    uint32_t gp0_next_source_addr;
    uint32_t gp0_cmd_source_addr;
    uint32_t polyline_color;   // 24-bit, 0x00BBGGRR
    int32_t polyline_prev_x, polyline_prev_y;
    uint32_t polyline_prev_c;  // 24-bit
    uint32_t polyline_semi_trans;
    uint32_t polyline_has_prev;

    // ---- CPU-to-VRAM and VRAM-to-CPU transfers ----
    uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
    uint32_t vram_write_remaining;
    uint32_t vram_read_active;
    uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;

    // ---- 24-bit presentation guard ----
    uint32_t d24_upload_x1;
    int32_t d24_present_hold;
    uint32_t d24_prev_disp_h;
};

extern GpuState g_gpu;
extern uint16_t g_gpu_vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

// Counters (diagnostics; they survive a reset).
struct GpuCounters {
    uint64_t gp0_write_count, gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;
    uint32_t gp0_opcode_count[256];
    uint32_t gpustat_poll_count;  // GPUSTAT reads since the last vblank
};
extern GpuCounters g_gpu_counters;

// BGR555 of a colour word with red in bits 0-7, green 8-15, blue 16-23.
static inline uint16_t gpu_rgb15(uint32_t w)
{
    return static_cast<uint16_t>(((w >> 3) & 0x1Fu) | ((w >> 6) & 0x3E0u) | ((w >> 9) & 0x7C00u));
}

// A vertex word: x bits 0-10 and y bits 16-26, both signed 11-bit.
static inline void gpu_parse_vertex(uint32_t w, int32_t* x, int32_t* y)
{
    *x = static_cast<int32_t>(w << 21) >> 21;
    *y = static_cast<int32_t>(w << 5) >> 21;
}

// ---- drawing time (gpu_core.cpp) ----
// The GPU draws commands one after another, each taking the time its pixels
// take at the GPU's clock; while it draws, GPUSTAT shows it busy. Commands
// are drawn at once here: only the time is modelled. pixels is what the
// command covers; textured and read-back (blended or mask-tested) pixels
// cost a cycle more each.
void gpu_busy_draw(uint32_t pixels, bool textured, bool reads_back);
// The same for work counted directly in GPU cycles.
void gpu_busy_cycles(uint32_t gpu_cycles);
// GP1 resets drop whatever was still being drawn.
void gpu_busy_reset(void);

// ---- gp0_commands.cpp ----
// Counts the command in g_gpu.gp0_cmd_buf and runs it.
void gp0_execute_command(void);
