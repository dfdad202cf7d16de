// The GPU register image: the 288 bytes of every register and of the GP0
// collector, polyline and transfer state that savestates keep as their GPU
// section (VRAM is a section of its own), that state digests and render
// passes hash, and that the co-simulation dump lists by name. One field
// list, gpu_snap_fields, writes, measures, reads and lists it.
//
// An image comes from a savestate file: it is parsed into a scratch copy
// of the state, checked whole (the collector and both transfers index the
// command buffer and the staging rows), and only then committed and the
// back end told what it now draws with.
#include <cstring>

#include "enhance/widescreen_hooks.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/gpu_renderer.h"
#include "state/snapshot_cursor.h"

namespace {

// The stored form of the record: the polyline colours are BGR555 there,
// 24-bit in the record.
struct GpuSnapView {
    GpuState& g;
    uint16_t polyline_color = 0, polyline_prev_c = 0;
};

// A BGR555 colour as the 24-bit form lines are drawn with: each channel's
// five bits at the top of its byte, so that converting back gives the same
// colour.
uint32_t rgb24_of_15(uint32_t c)
{
    return (c & 0x1Fu) << 3 | ((c >> 5) & 0x1Fu) << 11 | ((c >> 10) & 0x1Fu) << 19;
}

// The fields in stored order; the offsets are those of the format.
template <typename F>
void gpu_snap_fields(F& f, GpuSnapView& v)
{
    GpuState& g = v.g;
    f.u32("texpage_x", g.texpage_x);  // 0
    f.u32("texpage_y", g.texpage_y);
    f.u32("semi_transparency", g.semi_transparency);
    f.u32("texpage_colors", g.texpage_colors);
    f.u32("dither_enabled", g.dither_enabled);  // 16
    f.u32("draw_to_display", g.draw_to_display);
    f.u32("texture_disable", g.texture_disable);
    f.u32("texture_window_value", g.texture_window_value);
    f.u32("set_mask_bit", g.set_mask_bit);  // 32
    f.u32("check_mask_bit", g.check_mask_bit);
    f.u32("interlace_field", g.interlace_field);
    f.u32("reverse_flag", g.reverse_flag);
    f.u32("draw_area_left", g.draw_area_left);  // 48
    f.u32("draw_area_top", g.draw_area_top);
    f.u32("draw_area_right", g.draw_area_right);
    f.u32("draw_area_bottom", g.draw_area_bottom);
    f.u32("draw_offset_x", g.draw_offset_x);  // 64
    f.u32("draw_offset_y", g.draw_offset_y);
    f.u32("hres1", g.hres1);
    f.u32("hres2", g.hres2);
    f.u32("vres", g.vres);  // 80
    f.u32("video_mode", g.video_mode);
    f.u32("display_depth", g.display_depth);
    f.u32("vertical_interlace", g.vertical_interlace);
    f.u32("display_disabled", g.display_disabled);  // 96
    f.u32("irq1_flag", g.irq1_flag);
    f.u32("dma_direction", g.dma_direction);
    f.u32("lcf", g.lcf);
    f.u32("display_area_x", g.display_area_x);  // 112
    f.u32("display_area_y", g.display_area_y);
    f.u32("h_display_x1", g.h_display_x1);
    f.u32("h_display_x2", g.h_display_x2);
    f.u32("v_display_y1", g.v_display_y1);  // 128
    f.u32("v_display_y2", g.v_display_y2);
    f.u32("gpuread_latch", g.gpuread_latch);
    f.u32("gp0_state", g.gp0_state);
    f.words("gp0_cmd_buf", g.gp0_cmd_buf, GP0_CMD_BUF_WORDS);  // 144
    f.u32("gp0_words_collected", g.gp0_words_collected);       // 208
    f.u32("gp0_words_needed", g.gp0_words_needed);
    f.u32("gp0_next_source_addr", g.gp0_next_source_addr);
    f.u32("gp0_cmd_source_addr", g.gp0_cmd_source_addr);
    f.u16("polyline_color", v.polyline_color);  // 224
    f.u32("polyline_prev_x", g.polyline_prev_x);  // 226: unaligned
    f.u32("polyline_prev_y", g.polyline_prev_y);  // 230: unaligned
    f.u16("polyline_prev_c", v.polyline_prev_c);  // 234
    f.u32("polyline_semi_trans", g.polyline_semi_trans);
    f.u32("polyline_has_prev", g.polyline_has_prev);  // 240
    f.u16("vram_write_x", g.vram_write_x);
    f.u16("vram_write_y", g.vram_write_y);
    f.u16("vram_write_w", g.vram_write_w);
    f.u16("vram_write_h", g.vram_write_h);
    f.u16("vram_write_col", g.vram_write_col);
    f.u16("vram_write_row", g.vram_write_row);
    f.u32("vram_write_remaining", g.vram_write_remaining);  // 256
    f.u32("vram_read_active", g.vram_read_active);
    f.u16("vram_read_x", g.vram_read_x);  // 264
    f.u16("vram_read_y", g.vram_read_y);
    f.u16("vram_read_w", g.vram_read_w);
    f.u16("vram_read_h", g.vram_read_h);
    f.u16("vram_read_col", g.vram_read_col);
    f.u16("vram_read_row", g.vram_read_row);
    f.listing_end();  // the dump stops here
    f.u32("s_d24_upload_x1", g.d24_upload_x1);  // 276
    f.u32("s_d24_present_hold", g.d24_present_hold);
    f.u32("s_d24_prev_disp_h", g.d24_prev_disp_h);
}

GpuSnapView view_of(GpuState& g)
{
    return {g, gpu_rgb15(g.polyline_color), gpu_rgb15(g.polyline_prev_c)};
}

// What the collector and the transfers index with must lie inside what
// they index: the command words, and an open transfer's rectangle of the
// staging rows.
bool rect_holds(uint32_t w, uint32_t h, uint32_t col, uint32_t row)
{
    return w >= 1 && w <= GPU_VRAM_WIDTH && h >= 1 && h <= GPU_VRAM_HEIGHT && col < w && row < h;
}

bool state_valid(const GpuState& g)
{
    constexpr int32_t k_max_words = 12;  // the longest command
    if (g.gp0_state > GP0_POLYLINE_SHADED)
        return false;
    if (g.gp0_words_collected < 0 || g.gp0_words_collected > k_max_words || g.gp0_words_needed < 0 ||
        g.gp0_words_needed > k_max_words)
        return false;
    if (g.gp0_state == GP0_CPU_TO_VRAM &&
        !rect_holds(g.vram_write_w, g.vram_write_h, g.vram_write_col, g.vram_write_row))
        return false;
    return !g.vram_read_active || rect_holds(g.vram_read_w, g.vram_read_h, g.vram_read_col, g.vram_read_row);
}

// Parses a whole image into a copy of the current state (the fields the
// image does not hold keep theirs); false when it is short or not valid.
bool parse_image(const uint8_t* image, uint32_t size, GpuState* out)
{
    *out = g_gpu_state;
    SnapCursor c{const_cast<uint8_t*>(image), image + size, 0};
    return gpu_snap_parse(&c, out) && c.count == GPU_SNAPSHOT_BYTES && state_valid(*out);
}

}  // namespace

int gpu_snap_emit(SnapCursor* c)
{
    GpuSnapView v = view_of(g_gpu_state);
    return kv_snap::emit_at(*c, [&](auto& f) { gpu_snap_fields(f, v); });
}

int gpu_snap_parse(SnapCursor* c, GpuState* into)
{
    GpuSnapView v{*into};
    if (!kv_snap::parse_at(*c, [&](auto& f) { gpu_snap_fields(f, v); }))
        return 0;
    into->polyline_color = rgb24_of_15(v.polyline_color);
    into->polyline_prev_c = rgb24_of_15(v.polyline_prev_c);
    return 1;
}

void gpu_snap_commit(const GpuState& s)
{
    g_gpu_state = s;
    const GpuState& g = g_gpu_state;
    psx_video_timing_set_pal(static_cast<int>(g.video_mode));
    // The back end draws with what it was last told: all of the environment
    // goes to it again, and the palette it holds is dropped, since an image
    // cannot say what it was.
    gr_set_texture_window(g.texture_window_value);
    gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
    gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
    gr_set_mask_bits(static_cast<int>(g.set_mask_bit), static_cast<int>(g.check_mask_bit));
    gr_set_dither(static_cast<int>(g.dither_enabled));
    gr_vram_upload_set_open(g.gp0_state == GP0_CPU_TO_VRAM);
    gr_clut_cache_drop();
    ws_nw_sync_target();
}

extern "C" {

uint32_t gpu_snapshot_bytes(void)
{
    SnapCursor c{nullptr, nullptr, 0};
    gpu_snap_emit(&c);
    return c.count;
}

int gpu_snapshot_write(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    SnapCursor c{buffer, buffer + gpu_snapshot_bytes(), 0};
    return gpu_snap_emit(&c);
}

int gpu_snapshot_validate(const uint8_t* buffer, uint32_t size)
{
    GpuState s;
    return buffer && size == gpu_snapshot_bytes() && parse_image(buffer, size, &s) ? 1 : 0;
}

int gpu_snapshot_read(const uint8_t* buffer, uint32_t size)
{
    GpuState s;
    if (!buffer || size != gpu_snapshot_bytes() || !parse_image(buffer, size, &s))
        return 0;
    gpu_ws_scene_reset();
    gpu_snap_commit(s);
    return 1;
}

uint32_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
int gpu_cosim_snapshot_write(uint8_t* buffer) { return gpu_snapshot_write(buffer); }

void gpu_cosim_dump(char* buffer, uint32_t size)
{
    GpuSnapView v = view_of(g_gpu_state);
    kv_snap::Dump d(buffer, size);
    gpu_snap_fields(d, v);
    d.finish();
}

}  // extern "C"
