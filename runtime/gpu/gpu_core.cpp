// The GPU core as the guest sees it: VRAM, the register state, the GP0
// collector that gathers command words into complete commands, the
// CPU-to-VRAM and VRAM-to-CPU streams, GP1 display control, GPUSTAT and
// GPUREAD, and the vblank hand-off to the host. Drawing goes through the
// renderer layer (gp0_commands.cpp); the core itself writes VRAM only for
// CPU-to-VRAM transfers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/text_xlate.h"
#include "enhance/widescreen_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/gpu_renderer.h"

// ---- VRAM and the machine state -------------------------------------------------------
alignas(64) uint16_t g_gpu_vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
GpuState g_gpu_state;
GpuTimeline g_gpu_timeline;

// ---- outside the machine state (see GpuState) ----------------------------------------------
GpuCounters g_gpu_counters;
static uint8_t s_power_on_video_mode = 0;  // start-up's choice for gpu_init

// CPU-to-VRAM staging: the finished rectangle, row-major, filled and handed
// on at the commit.
alignas(64) static uint16_t s_vram_write_pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

// ---- per-frame statistics ------------------------------------------------------------
extern "C" {
uint64_t g_pollhack_vblank_count = 0;
int32_t g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = static_cast<int32_t>(0x80000001u), g_doff_cnt_this = 0;
int32_t g_doff_min_last = 0, g_doff_max_last = 0, g_doff_cnt_last = 0;
}

// ---- vblank hand-off to host presentation -------------------------------------------------
static GpuVblankCallback s_vblank_callback = nullptr;
static uint8_t s_present_pending = 0;   // a present is owed
static uint8_t s_flushing_present = 0;  // the flush is running

// ---- switches -------------------------------------------------------------------------
static int s_pollhack_vblank = -1;

static constexpr uint32_t k_gpustat_polls_per_shortcut = 1000;

// Words of each GP0 command by opcode; -1 polyline (ends at a terminator
// word), 0 no such command.
static constexpr int8_t word_count_of(uint32_t op)
{
    if (op == 0x02)
        return 3;
    if (op < 0x20)
        return 1;
    if (op < 0x40) {
        constexpr int8_t k_poly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        return k_poly[(op - 0x20) >> 2];
    }
    if (op < 0x48)
        return 3;
    if (op < 0x50)
        return -1;
    if (op < 0x58)
        return 4;
    if (op < 0x60)
        return -1;
    if (op < 0x80) {
        constexpr int8_t k_rect[8] = {3, 4, 2, 3, 2, 3, 2, 3};
        return k_rect[(op - 0x60) >> 2];
    }
    if (op < 0xA0)
        return 4;
    if (op < 0xE0)
        return 3;
    if (op < 0xF0 || op == 0xFF)
        return 1;
    return 0;
}

static constexpr struct WordCounts {
    int8_t n[256];
    constexpr WordCounts() : n()
    {
        for (uint32_t op = 0; op < 256; op++)
            n[op] = word_count_of(op);
    }
} k_word_counts;

[[noreturn]] static void gpu_stop(const char* fmt, uint32_t code, uint32_t word)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, fmt, static_cast<unsigned>(code), static_cast<unsigned>(word));
    std::fprintf(stderr, "kestravin: %s\n", msg);
    trap_crash(msg);
}

static bool pollhack_vblank_enabled(void)
{
    if (s_pollhack_vblank < 0) {
        const char* v = std::getenv("PSX_POLLHACK_VBLANK");
        s_pollhack_vblank = (v && v[0] == '1') ? 1 : 0;
    }
    return s_pollhack_vblank == 1;
}

// ---- CPU-to-VRAM ------------------------------------------------------------------------

static void commit_cpu_to_vram(void)
{
    GpuState& g = g_gpu_state;
    const uint32_t x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
    uint16_t* out = s_vram_write_pixels;
    for (uint32_t r = 0; r < h; r++) {
        const uint16_t* row = g_gpu_vram + ((y + r) & (GPU_VRAM_HEIGHT - 1u)) * GPU_VRAM_WIDTH;
        for (uint32_t c = 0; c < w; c++)
            *out++ = row[(x + c) & (GPU_VRAM_WIDTH - 1u)];
    }
    gr_vram_upload_commit(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                          s_vram_write_pixels);
    if ((g.display_depth & 1u) && w > 255 && g.d24_present_hold < 1) {
        const uint32_t right = x + w < GPU_VRAM_WIDTH ? x + w : GPU_VRAM_WIDTH;
        if (right > g.d24_upload_x1)
            g.d24_upload_x1 = right;
    }
    g.gp0_state = GP0_IDLE;
    g.vram_write_remaining = 0;
    text_xlate_vram_upload(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                           static_cast<int32_t>(h));
}

// One pixel of the stream; true when it completed the rectangle.
static bool cpu_to_vram_pixel(uint16_t v)
{
    GpuState& g = g_gpu_state;
    const uint32_t x = (g.vram_write_x + g.vram_write_col) & (GPU_VRAM_WIDTH - 1u);
    const uint32_t y = (g.vram_write_y + g.vram_write_row) & (GPU_VRAM_HEIGHT - 1u);
    if (!(g.check_mask_bit && (gr_vram_read(static_cast<int>(x), static_cast<int>(y)) & 0x8000u))) {
        g_gpu_vram[y * GPU_VRAM_WIDTH + x] = g.set_mask_bit ? static_cast<uint16_t>(v | 0x8000u) : v;
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_row_impl(y);
    }
    if (++g.vram_write_col < g.vram_write_w)
        return false;
    g.vram_write_col = 0;
    return ++g.vram_write_row >= g.vram_write_h;
}

static void cpu_to_vram_word(uint32_t word)
{
    GpuState& g = g_gpu_state;
    if (g_gpu_a0_capture_slot >= 0)
        gpu_diag_upload_word(word);
    if (cpu_to_vram_pixel(static_cast<uint16_t>(word)) || cpu_to_vram_pixel(static_cast<uint16_t>(word >> 16))) {
        commit_cpu_to_vram();  // the rest of the word is ignored
        return;
    }
    if (g.vram_write_remaining > 0 && --g.vram_write_remaining == 0)
        commit_cpu_to_vram();
}

// ---- VRAM-to-CPU ----------------------------------------------------------------------------

// The next pixel of the stream; ends the transfer after the last one.
static uint16_t vram_to_cpu_pixel(void)
{
    GpuState& g = g_gpu_state;
    const int x = static_cast<int>((g.vram_read_x + g.vram_read_col) & (GPU_VRAM_WIDTH - 1u));
    const int y = static_cast<int>((g.vram_read_y + g.vram_read_row) & (GPU_VRAM_HEIGHT - 1u));
    const uint16_t v = gr_vram_read(x, y);
    if (++g.vram_read_col >= g.vram_read_w) {
        g.vram_read_col = 0;
        if (++g.vram_read_row >= g.vram_read_h)
            g.vram_read_active = 0;
    }
    return v;
}

// ---- polylines --------------------------------------------------------------------------------

static bool polyline_terminator(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

// The segment is drawn only when its ends are less than a VRAM apart.
static bool polyline_segment_fits(int32_t x, int32_t y)
{
    const int32_t dx = x - g_gpu_state.polyline_prev_x, dy = y - g_gpu_state.polyline_prev_y;
    return (dx < 0 ? -dx : dx) <= 1023 && (dy < 0 ? -dy : dy) <= 511;
}

static void polyline_vertex(uint32_t word, int32_t* x, int32_t* y)
{
    gpu_parse_vertex(word, x, y);
    *x += g_gpu_state.draw_offset_x;
    *y += g_gpu_state.draw_offset_y;
}

static void polyline_word(uint32_t word)
{
    GpuState& g = g_gpu_state;
    int32_t x, y;
    if (g.gp0_state == GP0_POLYLINE) {
        if (polyline_terminator(word) && g.polyline_has_prev >= 2) {
            g.gp0_state = GP0_IDLE;
            return;
        }
        polyline_vertex(word, &x, &y);
        if (g.polyline_has_prev && polyline_segment_fits(x, y))
            gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_has_prev = g.polyline_has_prev ? 2u : 1u;
        return;
    }
    switch (g.polyline_has_prev) {
    case 0:  // the first vertex, coloured by the command word
        polyline_vertex(word, &x, &y);
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 1;
        return;
    case 2:
        polyline_vertex(word, &x, &y);
        if (polyline_segment_fits(x, y))
            gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 3;
        return;
    case 3:
        if (polyline_terminator(word)) {
            g.gp0_state = GP0_IDLE;
            return;
        }
        [[fallthrough]];
    default:  // 1: a colour
        g.polyline_color = word & 0xFFFFFFu;
        g.polyline_has_prev = 2;
        return;
    }
}

// ---- GP1 ----------------------------------------------------------------------------------------

static void gp1_display_range_v(uint32_t word)
{
    GpuState& g = g_gpu_state;
    const uint32_t y1 = word & 0x3FFu, y2 = (word >> 10) & 0x3FFu;
    const uint32_t h = y2 > y1 ? y2 - y1 : 0;
    // A change of height in 24-bit mode (a movie changing size) holds the
    // picture until the new frames have arrived.
    if ((g.display_depth & 1u) && g.d24_prev_disp_h != 0 && g.d24_prev_disp_h != h) {
        g.d24_upload_x1 = 0;
        g.d24_present_hold = 3;
    }
    g.v_display_y1 = y1;
    g.v_display_y2 = y2;
    if (y2 > y1)
        g.d24_prev_disp_h = h;
}

static void gp1_display_mode(uint32_t word)
{
    GpuState& g = g_gpu_state;
    g.hres1 = word & 3u;
    g.vres = (word >> 2) & 1u;
    g.video_mode = (word >> 3) & 1u;
    psx_video_timing_set_pal(static_cast<int>(g.video_mode));
    const uint32_t depth = (word >> 4) & 1u;
    if (depth != g.display_depth)
        g.d24_upload_x1 = 0;
    g.display_depth = depth;
    g.vertical_interlace = (word >> 5) & 1u;
    if (!g.vertical_interlace)
        g.interlace_field = 0;
    g.hres2 = (word >> 6) & 1u;
    g.reverse_flag = (word >> 7) & 1u;
}

static void gp1_info(uint32_t word)
{
    GpuState& g = g_gpu_state;
    switch (word & 0xFu) {
    case 2:
        g.gpuread_latch = g.texture_window_value;
        break;
    case 3:
        g.gpuread_latch = (static_cast<uint32_t>(g.draw_area_top) << 10) | static_cast<uint32_t>(g.draw_area_left);
        break;
    case 4:
        g.gpuread_latch =
            (static_cast<uint32_t>(g.draw_area_bottom) << 10) | static_cast<uint32_t>(g.draw_area_right);
        break;
    case 5:
        g.gpuread_latch = ((static_cast<uint32_t>(g.draw_offset_y) << 11) & 0x3FF800u) |
                          (static_cast<uint32_t>(g.draw_offset_x) & 0x7FFu);
        break;
    case 7:
        g.gpuread_latch = 2;  // GPU version
        break;
    case 8:
        g.gpuread_latch = 0;
        break;
    default:
        break;
    }
}

extern "C" {

// ---- init and reset --------------------------------------------------------------------------------

void gpu_init(void)
{
    gpu_reset_state(1);
    g_gpu_state.video_mode = s_power_on_video_mode;
    psx_video_timing_set_pal(static_cast<int>(g_gpu_state.video_mode));
}

void gpu_reset_state(int clear_vram)
{
    if (clear_vram) {
        std::memset(g_gpu_vram, 0, sizeof g_gpu_vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(g_gpu_vram);
    g_gpu_state = GpuState{};
    gpu_busy_reset();
    gr_set_dither(0);
    psx_video_timing_set_pal(0);
}

void gpu_set_power_on_video_mode(int pal)
{
    s_power_on_video_mode = pal ? 1 : 0;
    g_gpu_state.video_mode = s_power_on_video_mode;
    psx_video_timing_set_pal(s_power_on_video_mode);
}

// ---- guest ports -------------------------------------------------------------------------------------

}  // extern "C"

// ---- drawing time and the FIFO ---------------------------------------------------------

namespace {

// Time is kept in ticks of 1/11 CPU cycle: the GPU's clock runs 11/7 times
// the CPU's, so a GPU cycle is 7 ticks.
constexpr uint64_t k_ticks_per_cycle = 11, k_ticks_per_gpu_cycle = 7;
// Each command's set-up, in GPU cycles.
constexpr uint32_t k_command_cycles = 16;
// An upload's pixels pass the GPU's 16-word FIFO and are written at a pixel
// a GPU cycle, two a word.
constexpr uint64_t k_upload_word_ticks = 2 * k_ticks_per_gpu_cycle;

uint64_t ticks_now() { return std::max(psx_get_cycle_count(), g_gpu_timeline.word_at) * k_ticks_per_cycle; }

}  // namespace

// A clock set back (a savestate, the end of a render pass, whose cycles are
// discarded) leaves the timeline in the future, where it would hold the GPU
// busy and its FIFO full: it is dropped.
static void timeline_follow_clock(void)
{
    const uint64_t now = psx_get_cycle_count();
    if (now < g_gpu_timeline.timeline_cycle)
        gpu_busy_reset();
    g_gpu_timeline.timeline_cycle = now;
}

void gpu_busy_cycles(uint32_t gpu_cycles)
{
    timeline_follow_clock();
    // Whole CPU cycles from a command's start, as the CPU sees it end.
    const uint64_t cycles = (uint64_t(gpu_cycles) * k_ticks_per_gpu_cycle + k_ticks_per_cycle - 1) / k_ticks_per_cycle;
    GpuTimeline& t = g_gpu_timeline;
    t.busy_start = std::max(ticks_now(), t.busy_until);
    t.busy_until = t.busy_start + cycles * k_ticks_per_cycle;
}

void gpu_busy_draw(uint32_t pixels, bool textured, bool reads_back)
{
    gpu_busy_cycles(k_command_cycles + pixels * (1u + (textured ? 1u : 0u) + (reads_back ? 1u : 0u)));
}

void gpu_busy_reset(void) { g_gpu_timeline = GpuTimeline{}; }

extern "C" {

uint32_t gpu_read_gpustat(void)
{
    GpuState& g = g_gpu_state;
    if (++g.gpustat_poll_count >= k_gpustat_polls_per_shortcut) {
        // A guest that polls GPUSTAT for its vblank within one frame gets it.
        g.gpustat_poll_count = 0;
        if (pollhack_vblank_enabled()) {
            g_pollhack_vblank_count++;
            g.lcf ^= 1u;
            psx_irq_raise(PSX_IRQ_VBLANK, 0);
            event_ring_record_aux(10, 16, 0xFFFFFFFFu);
        }
    }
    // Busy while a command is drawn, upload words wait in the FIFO or a
    // CPU-to-VRAM transfer still waits for pixels; a DMA block is taken only
    // once everything received has started (the FIFO has emptied).
    timeline_follow_clock();
    const GpuTimeline& t = g_gpu_timeline;
    const uint64_t now = psx_get_cycle_count() * k_ticks_per_cycle;
    const bool drawing = now < t.busy_until || g.gp0_state == GP0_CPU_TO_VRAM;
    const uint32_t block_ready = now < t.busy_start ? 0u : 1u;
    const uint32_t fifo_room = t.fifo_leave[t.fifo_next] <= now ? 1u : 0u;
    // The DMA request follows the direction: never when off, the FIFO's room,
    // ready for a block, ready to send VRAM.
    const uint32_t dir = g.dma_direction & 3u;
    const uint32_t dma_request = dir == 0 ? 0u : dir == 1 ? fifo_room : dir == 2 ? block_ready : (g.vram_read_active & 1u);
    return (g.texpage_x & 0xFu) | (g.texpage_y & 1u) << 4 | (g.semi_transparency & 3u) << 5 |
           (g.texpage_colors & 3u) << 7 | (g.dither_enabled & 1u) << 9 | (g.draw_to_display & 1u) << 10 |
           (g.set_mask_bit & 1u) << 11 | (g.check_mask_bit & 1u) << 12 | (g.interlace_field & 1u) << 13 |
           (g.reverse_flag & 1u) << 14 | (g.texture_disable & 1u) << 15 | (g.hres2 & 1u) << 16 |
           (g.hres1 & 3u) << 17 | (g.vres & 1u) << 19 | (g.video_mode & 1u) << 20 | (g.display_depth & 1u) << 21 |
           (g.vertical_interlace & 1u) << 22 | (g.display_disabled & 1u) << 23 | (g.irq1_flag & 1u) << 24 |
           dma_request << 25 | (drawing ? 0u : 1u) << 26 | (g.vram_read_active & 1u) << 27 |
           block_ready << 28 | (g.dma_direction & 3u) << 29 | (g.lcf & 1u) << 31;
}

uint32_t gpu_read_gpuread(void)
{
    GpuState& g = g_gpu_state;
    if (!g.vram_read_active)
        return g.gpuread_latch;
    uint32_t v = vram_to_cpu_pixel();
    if (g.vram_read_active)
        v |= static_cast<uint32_t>(vram_to_cpu_pixel()) << 16;
    g.gpuread_latch = v;
    if (g_gpu_c0_capture_slot >= 0)
        gpu_diag_download_word(v, !g.vram_read_active);
    return v;
}

void gpu_set_gp0_source(uint32_t addr) { g_gpu_state.gp0_next_source_addr = addr; }

int32_t gp0_command_word_count(uint32_t opcode) { return k_word_counts.n[opcode & 0xFFu]; }
int32_t gpu_gp0_command_word_count(uint32_t opcode) { return gp0_command_word_count(opcode); }

const uint32_t* gpu_gp0_current_command(int32_t* words, uint32_t* source)
{
    const GpuState& g = g_gpu_state;
    *words = g.gp0_words_needed;
    *source = g.gp0_cmd_source_addr;
    return g.gp0_cmd_buf;
}

void gpu_write_gp0(uint32_t word)
{
    GpuState& g = g_gpu_state;
    g_gpu_counters.gp0_write_count++;
    switch (g.gp0_state) {
    case GP0_IDLE: {
        const uint32_t op = word >> 24;
        const int32_t n = gp0_command_word_count(op);
        if (n == 0)
            gpu_stop("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
        if (n < 0) {
            g.polyline_semi_trans = (word >> 25) & 1u;
            g.polyline_color = g.polyline_prev_c = word & 0xFFFFFFu;
            g.polyline_has_prev = 0;
            gr_set_semi_transparency(static_cast<int>(g.polyline_semi_trans), static_cast<int>(g.semi_transparency));
            g.gp0_state = (word & 0x10000000u) ? GP0_POLYLINE_SHADED : GP0_POLYLINE;
            g_gpu_counters.gp0_draw_count++;
            g_gpu_counters.gp0_opcode_count[op]++;
            return;
        }
        g.gp0_cmd_buf[0] = word;
        g.gp0_cmd_source_addr = g.gp0_next_source_addr;
        g.gp0_words_collected = 1;
        g.gp0_words_needed = n;
        if (n == 1)
            gp0_execute_command();
        else
            g.gp0_state = GP0_COLLECTING;
        return;
    }
    case GP0_COLLECTING:
        g.gp0_cmd_buf[g.gp0_words_collected++] = word;
        if (g.gp0_words_collected >= g.gp0_words_needed) {
            g.gp0_state = GP0_IDLE;  // before the command, which may open a transfer
            gp0_execute_command();
        }
        return;
    case GP0_CPU_TO_VRAM:
        cpu_to_vram_word(word);
        return;
    default:
        polyline_word(word);
        return;
    }
}

int gpu_dma_write_gp0(uint32_t word, uint64_t at)
{
    if (g_psx_render_pass_active) {  // its time is discarded: nothing queues
        gpu_write_gp0(word);
        return 1;
    }
    timeline_follow_clock();
    GpuTimeline& tl = g_gpu_timeline;
    tl.word_at = at;
    if (g_gpu_state.gp0_state == GP0_CPU_TO_VRAM) {
        const uint64_t t = ticks_now();
        if (tl.fifo_leave[tl.fifo_next] > t) {
            tl.word_at = 0;
            return 0;  // the FIFO is full: the word is lost
        }
        tl.busy_start = std::max(t, tl.busy_until);
        tl.busy_until = tl.busy_start + k_upload_word_ticks;
        tl.fifo_leave[tl.fifo_next] = tl.busy_until;
        tl.fifo_next = (tl.fifo_next + 1) % GPU_FIFO_WORDS;
    }
    gpu_write_gp0(word);
    tl.word_at = 0;
    return 1;
}

uint64_t gpu_dma_block_ready_at(void)
{
    return (g_gpu_timeline.busy_start + k_ticks_per_cycle - 1) / k_ticks_per_cycle;
}

void gpu_write_gp1(uint32_t word)
{
    GpuState& g = g_gpu_state;
    const uint32_t cmd = (word >> 24) & 0x3Fu;
    switch (cmd) {
    case 0x00:
        gpu_reset_state(0);
        break;
    case 0x01:
        gpu_busy_reset();
        // An active VRAM-to-CPU transfer is left alone.
        if (g.gp0_state == GP0_CPU_TO_VRAM)
            gr_vram_upload_set_open(0);
        g.gp0_state = GP0_IDLE;
        g.gp0_words_collected = g.gp0_words_needed = 0;
        g.vram_write_remaining = 0;
        break;
    case 0x02:
        g.irq1_flag = 0;
        break;
    case 0x03:
        if ((word & 1u) && !g.display_disabled)
            ws_display_off_clear_reveal();
        g.display_disabled = word & 1u;
        break;
    case 0x04:
        g.dma_direction = word & 3u;
        break;
    case 0x05:
        g.display_area_x = word & 0x3FFu;
        g.display_area_y = (word >> 10) & 0x1FFu;
        gpu_ws_note_fb_base(static_cast<int32_t>(g.display_area_x));
        gpu_timeline_note(2, g.display_area_x, g.display_area_y);
        break;
    case 0x06:
        g.h_display_x1 = word & 0xFFFu;
        g.h_display_x2 = (word >> 12) & 0xFFFu;
        break;
    case 0x07:
        gp1_display_range_v(word);
        break;
    case 0x08:
        gp1_display_mode(word);
        break;
    default:
        if (cmd >= 0x10 && cmd <= 0x1F)
            gp1_info(word);
        else
            gpu_stop("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
        break;
    }
}

// ---- vblank hand-off ---------------------------------------------------------------------------------------

void gpu_vblank_tick(void)
{
    GpuState& g = g_gpu_state;
    g.lcf ^= 1u;
    gpu_timeline_note(1, g.lcf, 0);
    if (g.vertical_interlace)
        g.interlace_field = (~g.lcf) & 1u;

    if (g_doff_cnt_this != 0) {
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
        g_doff_cnt_last = g_doff_cnt_this;
    }
    g_doff_min_this = 0x7FFFFFFF;
    g_doff_max_this = static_cast<int32_t>(0x80000001u);
    g_doff_cnt_this = 0;

    GpuSplitTrace& t = g.split_trace_this;
    if (t.display_w != 0 && (t.display_w != g.split_recent_display_w || t.display_h != g.split_recent_display_h)) {
        g.split_recent_left_age = g.split_recent_right_age = 255;
        g.split_recent_display_w = t.display_w;
        g.split_recent_display_h = t.display_h;
    }
    auto age = [](uint8_t& a, uint8_t seen) { a = seen ? 0 : (a < 255 ? static_cast<uint8_t>(a + 1) : a); };
    age(g.split_recent_left_age, t.left_seen);
    age(g.split_recent_right_age, t.right_seen);
    t = {};

    g.gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    // Raised before the callback, so that whatever the host does at the
    // frame boundary sees this frame's vblank pending.
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    if (s_vblank_callback)
        s_vblank_callback();  // netplay, which would defer it, is never active
}

void gpu_set_vblank_callback(GpuVblankCallback fn) { s_vblank_callback = fn; }

void gpu_vblank_flush_present(void)
{
    if (s_flushing_present || !s_present_pending || psx_get_in_exception())
        return;
    s_flushing_present = 1;
    while (s_present_pending && s_vblank_callback) {
        s_present_pending = 0;
        s_vblank_callback();
    }
    s_present_pending = 0;
    s_flushing_present = 0;
}

uint8_t gpu_vblank_present_pending(void) { return s_present_pending; }
void gpu_vblank_arm_deferred_present(void)
{
    if (!s_present_pending)
        s_present_pending = 1;
}
void gpu_vblank_clear_deferred_present(void)
{
    s_present_pending = 0;
    s_flushing_present = 0;
}
void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = 0; }

// ---- VRAM and the drawing area -----------------------------------------------------------------------------

uint16_t* gpu_get_vram(void) { return g_gpu_vram; }
uint16_t* gpu_get_vram_ptr(void) { return g_gpu_vram; }
uint32_t gpu_get_vram_bytes(void) { return static_cast<uint32_t>(sizeof g_gpu_vram); }

uint16_t gpu_vram_peek(uint32_t x, uint32_t y)
{
    if (x >= GPU_VRAM_WIDTH || y >= GPU_VRAM_HEIGHT)
        return 0;
    return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
}

void gpu_get_draw_area(GpuDrawArea* out)
{
    if (!out)
        return;
    const GpuState& g = g_gpu_state;
    *out = {g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom, g.draw_offset_x, g.draw_offset_y};
}

// ---- diagnostics -------------------------------------------------------------------------------------------------

void gpu_get_gp0_counters(GpuGp0Counters* out)
{
    if (!out)
        return;
    const GpuCounters& c = g_gpu_counters;
    out->writes = c.gp0_write_count;
    out->nops = c.gp0_nop_count;
    out->fills = c.gp0_fill_count;
    out->draws = c.gp0_draw_count;
    out->env = c.gp0_env_count;
    out->copies = c.gp0_copy_count;
    std::memcpy(out->by_opcode, c.gp0_opcode_count, sizeof out->by_opcode);
}

GpuSplitTrace* gpu_split_trace_this(void) { return &g_gpu_state.split_trace_this; }
void gpu_split_recent(uint8_t* left_age, uint8_t* right_age, uint16_t* display_w, uint16_t* display_h)
{
    const GpuState& g = g_gpu_state;
    if (left_age)
        *left_age = g.split_recent_left_age;
    if (right_age)
        *right_age = g.split_recent_right_age;
    if (display_w)
        *display_w = g.split_recent_display_w;
    if (display_h)
        *display_h = g.split_recent_display_h;
}

}  // extern "C"
