// The software back end's table: the rasteriser, its VRAM operations and its
// scaled surfaces in the renderer layer's slot order. It has no depth and no
// queued work, so those slots stay empty.
#include "runtime/gpu/gpu_renderer.h"

namespace {

// The slot takes no result; the rasteriser reports the requested mode.
void sw_slot_set_texture_filter(int mode) { sw_set_texture_filter(mode); }

}  // namespace

extern "C" const GrBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_slot_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_set_dither,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_view,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
    nullptr, /* set_depth_triangle */
    nullptr, /* hd_texture_note */
    nullptr, /* vram_upload_open */
};

static_assert(sizeof(GrBackend) == 44 * sizeof(void*), "a back-end table is its name and 43 operation slots");
