// Primitive batches: the OpenGL back end does not draw a primitive when the
// GPU hands it over but appends its vertices to one of two batches, and a
// whole batch is drawn with one buffer upload and one draw (or a few) when
// something forces it out. The flat batch holds untextured triangles, line
// quads and GL lines; the textured batch textured triangles. Each batch is
// keyed on the state its draw depends on (set by its first primitive): an
// append under other keys, or one that would overfill it, flushes it first,
// and so does everything that changes state the keys do not carry or that
// reads or writes the surfaces. Texture page, CLUT, depth, window, bounds,
// filter and blend mode travel per vertex, so textured primitives of many
// textures share one batch.
//
// Every flush is counted under the code of the site that asked for it, in
// a table per batch kind the debug server reads.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

static_assert(sizeof(GEOV) == 24, "the geometry program's vertex layout");
static_assert(sizeof(TEXV) == 108, "the textured program's vertex layout");

extern "C" {

// ---- the flat batch ------------------------------------------------------------------------
GEOV s_fb[GL_FB_STORE];
int s_fb_n = 0;
GEOV s_fbl[GL_FB_LINES][2];
int s_fbl_at[GL_FB_LINES];
int s_fbl_n = 0;
uint8_t s_fb_mode = 0;
int s_fb_semi = -1, s_fb_mask = 0, s_fb_gate = 0, s_fb_depth = 0, s_fb_b3d = 0;

// ---- the textured batch ---------------------------------------------------------------------
TEXV s_tb[GL_TB_VERTS];
int s_tb_n = 0;
int s_tb_semi = -1, s_tb_mask = 0, s_tb_filter = 0, s_tb_gate = 0, s_tb_twin[4] = {}, s_tb_depth = 0, s_tb_b3d = 0;
GLuint s_tb_bank_tex = 0, s_tb_hd_tex = 0;
int s_tb_bank_live_clut = 0;
int s_tb_modes = 0;
int s_tb_wide_tile = -1;

// ---- flush diagnostics ----------------------------------------------------------------------
GlBatchSite s_batch_sites[2][GL_BATCH_SITE_SLOTS];
uint64_t s_batch_total = 0;
uint64_t s_batch_reason[8] = {};
int s_twin_batching = 0;

}  // extern "C"

namespace {

// Draws the bound flat vertices: plain arrays, or the lines in place of
// their quads when the batch carried line copies.
struct FlatDraw {
    int n, lines;
    bool gl_lines;
};

void flat_draw(void* arg)
{
    const FlatDraw& d = *static_cast<const FlatDraw*>(arg);
    if (d.lines > 0)
        flat_batch_draw_hr_lines(d.n, d.lines);
    else
        glDrawArrays(d.gl_lines ? GL_LINES : GL_TRIANGLES, 0, d.n);
}

// The flat batch again on the wide target: its own vertices only (line
// quads, never the line copies), blending and mask stencil set anew after
// the surface's bloom passes.
struct FlatMirror {
    FlatDraw d;
    int semi, mask, depth, b3d;
};

void flat_mirror_draw(void* arg)
{
    FlatMirror& m = *static_cast<FlatMirror*>(arg);
    FlatDraw plain{m.d.n, 0, m.d.gl_lines};
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    blend_semi(m.semi);
    stencil_single(m.mask, s_mask_check);
    if (plain.gl_lines)
        glLineWidth(float(s_out_scale));
    flat_draw(&plain);
    if (s_bcls_on && m.depth != 2)
        geo_bloom_passes(m.semi, m.b3d, m.mask, s_mask_check, flat_draw, &plain);
}

// On a wide target or a window tile: the mirror's draw, or the depth
// clear's rectangle alone (depth only, as the surface drew it: colour
// writes on would paint it black).
void flat_repeat_draw(void* arg)
{
    FlatMirror& m = *static_cast<FlatMirror*>(arg);
    if (m.depth == 2) {
        FlatDraw plain{m.d.n, 0, m.d.gl_lines};
        flat_draw(&plain);
        return;
    }
    flat_mirror_draw(arg);
}

struct TexMirror {
    int n, cls, mask, b3d;
};

void tex_mirror_draw(void* arg)
{
    const TexMirror& m = *static_cast<const TexMirror*>(arg);
    tex_draw_passes_ex(m.n, m.cls, m.mask, s_mask_check, 1, m.b3d);
}

}  // namespace

extern "C" {

void batch_site_note(int kind, int site)
{
    if (kind == GL_BATCH_TEX ? !s_tb_n : !s_fb_n)
        return;
    GlBatchSite* table = s_batch_sites[kind == GL_BATCH_TEX ? 0 : 1];
    const unsigned start = static_cast<unsigned>(site) % GL_BATCH_SITE_SLOTS;
    for (unsigned i = 0; i < GL_BATCH_SITE_SLOTS; i++) {
        GlBatchSite& slot = table[(start + i) % GL_BATCH_SITE_SLOTS];
        if (slot.id == site) {
            slot.count++;
            return;
        }
        if (slot.id == 0) {
            slot = GlBatchSite{site, 1};
            return;
        }
    }
}

void flush_flat_at(int site)
{
    if (s_fb_n) {
        batch_site_note(GL_BATCH_FLAT, site);
        flush_flat_batch_impl();
    }
    if (!flush_site_keeps_queue(site))
        hiw_flush_queue();
}

void flush_tex_at(int site)
{
    if (s_tb_n) {
        batch_site_note(GL_BATCH_TEX, site);
        flush_tex_batch_impl();
    }
    if (!flush_site_keeps_queue(site))
        hiw_flush_queue();
}

void flush_batches_at(int flat_site, int tex_site)
{
    flush_flat_at(flat_site);
    flush_tex_at(tex_site);
}

void flush_line_batch(void)
{
    if (s_fb_n && s_fb_mode == 1)
        flush_flat_at(GL_SITE_LINE_BATCH);
}

void draw_state_clean(void)
{
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Runs of lines whose quads lie one after another are drawn in one call,
// and the triangles between runs around them.
void flat_batch_draw_hr_lines(int n, int lines)
{
    glLineWidth(float(s_hr_scale));
    int next = 0;  // the first batch vertex not drawn yet
    for (int c = 0; c < lines;) {
        int b = c;
        while (b + 1 < lines && s_fbl_at[b + 1] == s_fbl_at[b] + 6)
            b++;
        if (s_fbl_at[c] > next)
            glDrawArrays(GL_TRIANGLES, next, s_fbl_at[c] - next);
        glDrawArrays(GL_LINES, n + 2 * c, 2 * (b - c + 1));
        next = s_fbl_at[b] + 6;
        c = b + 1;
    }
    if (n > next)
        glDrawArrays(GL_TRIANGLES, next, n - next);
}

void flush_flat_batch_impl(void)
{
    if (!s_fb_n)
        return;
    wide_stencil_ready();
    FlatDraw d{s_fb_n, s_fbl_n, s_fb_mode == 1};
    const int semi = s_fb_semi, mask = s_fb_mask, depth = s_fb_depth, gate = s_fb_gate;
    const int b3d = d.lines > 0 ? -1 : s_fb_b3d;
    s_fb_n = s_fbl_n = 0;

    hr_begin(1);
    blend_semi(semi);
    stencil_single(mask, s_mask_check);
    if (d.gl_lines)
        glLineWidth(float(s_hr_scale));
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    // On the surface the lines replace their quads: the copies go behind
    // the batch in the same upload.
    if (d.lines > 0)
        std::memcpy(s_fb + d.n, s_fbl, sizeof(GEOV) * 2 * size_t(d.lines));
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(GEOV) * size_t(d.n + 2 * d.lines)), s_fb, GL_STREAM_DRAW);
    depth_apply_ex(depth, 0, d.n);
    flat_draw(&d);
    if (s_bcls_on && depth != 2)
        geo_bloom_passes(semi, b3d, mask, s_mask_check, flat_draw, &d);
    depth_restore_ex(depth, 0);
    FlatMirror fm{d, semi, mask, depth, b3d};
    hiw_draw_tiles(0, depth, d.n, flat_repeat_draw, &fm);
    if (g_wide_cur) {
        const WideReplay replay{0, semi, mask, b3d, 0, d.gl_lines, 0, 0, 0, 0};
        wide_mirror_draw(WideMirror{&s_fb[0].x, d.n, 6, 0, gate, s_mask_check, depth, 1, 1.0f, 0.0f,
                                    flat_repeat_draw, &fm, &replay});
    }
    draw_state_clean();
}

// A background tile lands on the wide target alone, at the view's place,
// over the surface's whole width but only in the 240 rows below its top.
static void tex_tile_draw(int n, int top)
{
    const int xoff = view_shift + g_wide_off - g_wide_cur_base;
    wst_note_draw(g_wide_cur, &s_tb[0].x, n, 27, xoff, 1.0f, 0.0f, s_mask_check);
    wide_target_begin(xoff, s_tex_uXoff, s_tex_uXhalf);
    const int so = s_out_scale, y0 = std::clamp(top, 0, 512), y1 = std::clamp(top + 240, 0, 512);
    glScissor(0, y0 * so, g_wide_w * so, (y1 - y0) * so);
    p_glUniform1f(s_tex_uXscale, 1.0f);
    p_glUniform1f(s_tex_uXcenter, 0.0f);
    p_glUniform2f(s_tex_uMargin, 0.0f, 0.0f);
    tex_draw_passes_ex(n, s_tb_semi, s_tb_mask, s_mask_check, 1, s_tb_b3d);
    if (s_hiw)
        p_glUniform1f(s_tex_uShift, s_shift_hr);
    p_glUniform1f(s_tex_uXoff, 0.0f);
    p_glUniform1f(s_tex_uXhalf, 512.0f);
    p_glUniform2f(s_tex_uMargin, float(s_hr_margin_x), float(s_hr_margin_y));
}

void flush_tex_batch_impl(void)
{
    if (!s_tb_n)
        return;
    wide_stencil_ready();
    const int n = s_tb_n;
    s_tb_n = 0;
    s_batch_total++;

    const int tile = s_tb_wide_tile;
    if (tile < 0)
        hr_begin(1);
    else
        hiw_flush_queue();  // the queued mirrors land on the wide target first
    p_glUseProgram(s_tex_prog);
    // Texel and palette lookups read the raw words (or a mod's bank); unit 2
    // holds the replacement image, or the colour image as a placeholder no
    // vertex samples.
    const GLuint texels = s_tb_bank_tex ? s_tb_bank_tex : s_raw_tex;
    const GLuint palette = s_tb_bank_tex && !s_tb_bank_live_clut ? s_tb_bank_tex : s_raw_tex;
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texels);
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, palette);
    p_glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, s_tb_hd_tex ? s_tb_hd_tex : s_up_tex);
    p_glActiveTexture(GL_TEXTURE0);
    p_glUniform1i(s_uVram, 0);
    p_glUniform1i(s_uPalette, 1);
    p_glUniform1i(s_uHdTexture, 2);
    p_glUniform1i(s_uMaskSet, s_tb_mask);
    const int modes = s_tb_modes;
    p_glUniform1i(s_uModes, modes);
    s_tb_modes = 0;
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(TEXV) * size_t(n)), s_tb, GL_STREAM_DRAW);
    if (tile >= 0) {
        if (g_wide_cur)
            tex_tile_draw(n, tile);
    } else {
        depth_apply_ex(s_tb_depth, 1, n);
        tex_draw_passes_ex(n, s_tb_semi, s_tb_mask, s_mask_check, 1, s_tb_b3d);
        depth_restore_ex(s_tb_depth, 1);
        TexMirror tm{n, s_tb_semi, s_tb_mask, s_tb_b3d};
        hiw_draw_tiles(1, s_tb_depth, n, tex_mirror_draw, &tm);
        if (g_wide_cur) {
            const WideReplay replay{1,     s_tb_semi, s_tb_mask, s_tb_b3d, modes, 0, s_tb_bank_tex || s_tb_hd_tex,
                                    texels, palette,   s_tb_hd_tex ? s_tb_hd_tex : s_up_tex};
            wide_mirror_draw(WideMirror{&s_tb[0].x, n, 27, 1, s_tb_gate, s_mask_check, s_tb_depth, 1, 1.0f, 0.0f,
                                        tex_mirror_draw, &tm, &replay});
        }
    }

    for (GLenum unit : {GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0}) {
        p_glActiveTexture(unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    draw_state_clean();
}

// ---- settings and diagnostics --------------------------------------------------------------------

int gl_renderer_set_texture_window_batching(int on)
{
    s_twin_batching = on != 0;
    return s_twin_batching;
}

int gl_renderer_get_texture_window_batching(void) { return s_twin_batching; }

void gl_renderer_batch_diag(uint64_t out[9])
{
    gl_rth_acquire("batch_diag");
    out[0] = s_batch_total;
    for (int i = 0; i < 8; i++)
        out[1 + i] = s_batch_reason[i];
}

int gl_renderer_batch_sites(int kind, int* ids, uint64_t* counts, int max)
{
    gl_rth_acquire("batch_sites");
    const GlBatchSite* table = s_batch_sites[kind == GL_BATCH_TEX ? 0 : 1];
    int written = 0;
    for (int i = 0; i < GL_BATCH_SITE_SLOTS && written < max; i++) {
        if (!table[i].id)
            continue;
        ids[written] = table[i].id;
        counts[written] = table[i].count;
        written++;
    }
    return written;
}

}  // extern "C"
