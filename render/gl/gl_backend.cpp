// GL_BACKEND, the OpenGL back end's table in its direct form: every slot
// runs at once on the thread that owns the context. Beside whatever the GPU
// images need, each slot keeps the software rasteriser's state in step (its
// twin), so the CPU copy of VRAM can be drawn exactly whenever it must: while
// the pipeline is not ready the twin is all there is. The drawing and VRAM
// slots are in gl_backend_draw.cpp, the native-wide ones in gl_wide.cpp
// (wide surfaces are the GPU's alone: no twin keeps them). CPU writes of
// VRAM (pokes, uploads, savestate restores) also queue their rectangles for
// upload.
//
// The state operations store what the draw path reads at the next draw;
// those that change what batched primitives depend on (the mask check, the
// draw area and offset) draw the batches first. What they store before the
// context exists is what the first draw after init uses.
#include "render/gl/gl_backend.h"

#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "render/gl/gl_scale.h"

extern "C" {

// ---- back-end state --------------------------------------------------------------------
uint16_t* s_vram = nullptr;
int s_semi_en = 0, s_semi_mode = 0;
int s_mask_set = 0, s_mask_check = 0;
int s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
int s_mod_r = 0, s_mod_g = 0, s_mod_b = 0, s_mod_raw = 0;
int s_dither_bit = 0;
int s_tex_filter = 0;
int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = 0, s_area_y2 = 0;
int s_off_x = 0, s_off_y = 0;
uint8_t s_hd_native_authority = 0;
uint8_t s_cpu_auth_dual = 0;

// ---- the next triangle's precision inputs ------------------------------------------------
int s_pc_valid = 0;
float s_pc_x[3] = {}, s_pc_y[3] = {};
int s_pq_valid = 0;
float s_pq[3] = {};
int s_pz_valid = 0;
float s_pz[3] = {};
uint8_t s_projected_uv_valid = 0;

}  // extern "C"

// ---- the table's lookup ----------------------------------------------------------------------
static bool s_withdrawn = false;  // no context now: a failed init, or no display

namespace {

// ---- setup -------------------------------------------------------------------------------------

void glb_init(uint16_t* vram)
{
    s_vram = vram;
    sw_renderer_init(vram);
}

// The scale takes effect at the next context creation; the twin draws the
// CPU copy at 1x, the GPU surfaces carry the scale.
void glb_set_scale(int scale)
{
    s_req_scale = scale < 1 ? 1 : scale > GL_SCALE_MAX ? GL_SCALE_MAX : scale;
    sw_renderer_set_scale(1);
}

int glb_scale(void) { return s_out_scale; }

void glb_set_texture_filter(int mode)
{
    s_tex_filter = static_cast<unsigned>(mode) < 4 ? mode : 0;
    sw_set_texture_filter(mode != 0);
}

int glb_texture_filter(void) { return s_tex_filter; }

// ---- state -------------------------------------------------------------------------------------

void glb_set_semi_transparency(int enabled, int mode)
{
    s_semi_en = enabled;
    s_semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, mode);
}

// Check-mask draws test stencil bit 0, so before the first of them the
// stencil must mirror every pixel's mask bit, CPU writes included.
void glb_set_mask_bits(int set_mask, int check_mask)
{
    const int check = check_mask != 0;
    if (check != s_mask_check)
        flush_batches_at(GL_SITE_MASK_FLAT, GL_SITE_MASK_TEX);
    if (check && !s_mask_check) {
        flush_cpu_upload();
        rebuild_mask_stencils();
    }
    s_mask_set = set_mask != 0;
    s_mask_check = check;
    sw_set_mask_bits(set_mask, check_mask);
}

void glb_set_texture_window(uint32_t word)
{
    s_tw_mask_x = word & 31;
    s_tw_mask_y = (word >> 5) & 31;
    s_tw_off_x = (word >> 10) & 31;
    s_tw_off_y = (word >> 15) & 31;
    sw_set_texture_window(word);
}

void glb_set_color_modulation(int r, int g, int b, int raw)
{
    s_mod_r = r;
    s_mod_g = g;
    s_mod_b = b;
    s_mod_raw = raw;
    sw_set_color_modulation(r, g, b, raw);
}

void glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_pc_valid = valid != 0;
    if (s_pc_valid) {
        const float k = 1.0f / 65536.0f;
        s_pc_x[0] = x0 * k, s_pc_y[0] = y0 * k;
        s_pc_x[1] = x1 * k, s_pc_y[1] = y1 * k;
        s_pc_x[2] = x2 * k, s_pc_y[2] = y2 * k;
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    s_pq_valid = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    s_pq[0] = q0, s_pq[1] = q1, s_pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_depth_triangle(int valid, float z0, float z1, float z2)
{
    s_pz_valid = valid && z0 > 0.0f && z1 > 0.0f && z2 > 0.0f;
    s_pz[0] = z0, s_pz[1] = z1, s_pz[2] = z2;
}

// The software table dithers too, so the twin is told.
void glb_set_dither(int enabled)
{
    s_dither_bit = enabled != 0;
    sw_set_dither(enabled);
}

// The batches are drawn with the area in force when they flush.
void glb_set_draw_area(int left, int top, int right, int bottom)
{
    flush_batches_at(GL_SITE_DRAW_AREA, GL_SITE_DRAW_AREA);
    if (left != s_area_x1 || top != s_area_y1 || right != s_area_x2 || bottom != s_area_y2)
        pgxp_depth_request_clear(1);
    s_area_x1 = left, s_area_y1 = top, s_area_x2 = right, s_area_y2 = bottom;
    sw_set_draw_area(left, top, right, bottom);
}

void glb_get_draw_area(int* left, int* top, int* right, int* bottom) { sw_get_draw_area(left, top, right, bottom); }

void glb_set_draw_offset(int x, int y)
{
    flush_batches_at(GL_SITE_DRAW_OFFSET, GL_SITE_DRAW_OFFSET);
    s_off_x = x;
    s_off_y = y;
    sw_set_draw_offset(x, y);
}

// ---- VRAM --------------------------------------------------------------------------------------

// The CPU copy is written at once; the GPU images get it at the next flush.
void glb_vram_write(int x, int y, uint16_t v)
{
    x &= 1023;
    y &= 511;
    if (pass_refuse_write("poke", x, y, 1, 1))
        return;
    depth24_upload_policy();
    sw_vram_write(x, y, v);
    up_add(x, y, x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (pass_refuse_wrapped("upload", x, y, w, h))
        return;
    depth24_upload_policy();
    sw_vram_transfer_in(x, y, w, h, src);
    // A movie frame into the shown 24-bit display is scanned out from the
    // CPU copy; a whole-VRAM transfer still goes up.
    if (depth24_movie_frame(x, y, w, h) && (w < 1024 || h < 512))
        depth24_mark_scanout_band();
    else
        up_add_transfer(x, y, w, h);
    coh_log(GL_COH_TRANSFER_IN, x, y, x + w - 1, y + h - 1);
}

}  // namespace

extern "C" {

// ---- the table -------------------------------------------------------------------------------

// Slots 42 and 43 stay empty: the renderer layer then keeps replacement
// textures told of uploads, copies and draws itself.
const GrBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_set_dither,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_view,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
    glb_set_depth_triangle,
    nullptr, /* hd_texture_note */
    nullptr, /* vram_upload_open */
};

const GrBackend* gl_backend_get(void)
{
    if (s_withdrawn)
        return nullptr;
    return s_rth_on == 1 ? &GL_RT_BACKEND : &GL_BACKEND;
}

void gl_backend_withdraw(void) { s_withdrawn = true; }
void gl_backend_offer(void) { s_withdrawn = false; }

// ---- textured batching ---------------------------------------------------------------------------

GlBatchClass gl_batch_policy_lle(int semi, int check_mask, int bank_batchable)
{
    if (semi < 0)
        return {-1, 0};
    return {(check_mask != 0 || semi == 2) ? semi : 4, bank_batchable == 0};
}

GlBatchClass gl_batch_policy_hle(int semi, int check_mask, int bank_batchable)
{
    if (check_mask == 0 && semi != 2)
        return {4, 0};
    return gl_batch_policy_lle(semi, check_mask, bank_batchable);
}

GlBatchClass gl_batch_classify(int semi, int check_mask, int bank_batchable)
{
    return gl_batch_policy_lle(semi, check_mask, bank_batchable);
}

const char* gl_batch_policy_name(void) { return "LLE"; }

}  // extern "C"
