// The CPU copy of VRAM stays the authority while the GPU draws. Every drawn
// primitive grows two boxes: the pack-dirty box, where the raw texture
// lacks what the surface holds, and (outside the authority modes) the
// CPU-dirty box, where the CPU copy lacks it. Before anything reads the CPU
// copy the batches are drawn, the surface is packed into the raw texture
// (one native word per pixel, from each block's top-left sub-pixel, the
// sample the console's grid puts there) and the CPU-dirty box is read back
// into the CPU copy. A textured draw that samples pixels not yet packed
// packs them first.
//
// Every transfer of authority between the CPU copy and the GPU images
// (uploads, fills, copies, drawn primitives, packs, readbacks, presents,
// transfers in) is logged in a ring of the last 65536 events, stamped with
// the guest frame, for diagnostics and the tests.
//
// Also here, around every draw: the surface bound with the draw area as
// the scissor and the backdrop gate of the native-wide mirror; and the
// diagnostics of the authority state and of the primitives drawn.
#include <algorithm>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "state/netplay.h"

extern "C" {

// ---- dirty state -------------------------------------------------------------------------------
GlRect s_pack_dirty = {};
GlRect s_cpu_dirty = {};
int s_gpu_dirty = 0;

GLuint s_raw_pbo = 0;
int s_pbo_upload = -1;

uint64_t s_scene_prims = 0, s_scene_prims_tex = 0;

// ---- the coherence log -------------------------------------------------------------------------
static_assert(sizeof(GlCoherenceEvent) == 16, "the log's entries are 16 bytes");
static_assert(sizeof(GlPerfAggregate) == 144, "an aggregate record is 144 bytes");
GlCoherenceEvent s_coh_ring[GL_COH_ENTRIES] = {};
uint64_t s_coh_seq = 0;

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

bool authority_mode() { return s_cpu_auth_dual || s_hd_native_authority || s_depth24_skip_up; }

bool pbo_upload_on()
{
    if (s_pbo_upload < 0) {
        const char* v = std::getenv("PSX_GL_PBO_UPLOAD");
        s_pbo_upload = v && v[0] && v[0] != '0';
    }
    return s_pbo_upload;
}

// The CPU copy's words of r into the raw texture, rows 1024 words apart;
// through the pixel buffer (made on first use) when it is switched on and
// could be made.
void raw_upload_from_cpu(const GlRect& r)
{
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    const uint16_t* words = s_vram + size_t(r.y0) * k_vram_w + r.x0;
    const void* from = words;
    if (pbo_upload_on() && !s_raw_pbo)
        p_glGenBuffers(1, &s_raw_pbo);
    const bool pbo = pbo_upload_on() && s_raw_pbo;
    if (pbo) {
        // From the first word to the last: the rows between at full width.
        const size_t bytes = size_t(r.y1 - r.y0) * k_vram_w * 2 + size_t(w) * 2;
        p_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, s_raw_pbo);
        p_glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(bytes), words, GL_STREAM_DRAW);
        from = nullptr;
    }
    GLint row_length = 0;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, k_vram_w);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, from);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (pbo)
        p_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

}  // namespace

extern "C" {

// A render pass draws on the GPU images alone: its drawing is rolled back;
// an in-between frame is never the console's.
int twin_needed(void)
{
    return !s_raster_ok || s_depth24_skip_up ||
           ((s_cpu_auth_dual || s_hd_native_authority) && !s_pass_active && !s_fg_drawing);
}

void coh_log(int kind, int x0, int y0, int x1, int y1)
{
    GlCoherenceEvent& e = s_coh_ring[s_coh_seq & (GL_COH_ENTRIES - 1)];
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.kind = static_cast<uint8_t>(kind);
    e.reserved0 = 0;
    e.x0 = static_cast<int16_t>(x0), e.y0 = static_cast<int16_t>(y0);
    e.x1 = static_cast<int16_t>(x1), e.y1 = static_cast<int16_t>(y1);
    e.reserved1 = 0;
    s_coh_seq++;
}

// The log is written where the draws run: after an acquire it is complete.
uint64_t gl_renderer_coh_total(void)
{
    gl_rth_acquire("coh_total");
    return s_coh_seq;
}

int gl_renderer_coh_get(uint64_t seq, GlCoherenceEvent* out)
{
    gl_rth_acquire("coh_get");
    if (!out || seq >= s_coh_seq || s_coh_seq - seq > GL_COH_ENTRIES)
        return 0;
    *out = s_coh_ring[seq & (GL_COH_ENTRIES - 1)];
    return 1;
}

void rect_add(GlRect* r, int x0, int y0, int x1, int y1)
{
    if (!vram_clip(&x0, &y0, &x1, &y1))
        return;
    if (!r->valid) {
        *r = GlRect{x0, y0, x1, y1, 1};
        return;
    }
    r->x0 = std::min(r->x0, x0);
    r->y0 = std::min(r->y0, y0);
    r->x1 = std::max(r->x1, x1);
    r->y1 = std::max(r->y1, y1);
}

void mark_prim_dirty(const int* xs, const int* ys, int count)
{
    s_scene_prims++;
    s_bdg_prims++;
    int lo_x = xs[0], hi_x = xs[0], lo_y = ys[0], hi_y = ys[0];
    for (int i = 1; i < count; i++) {
        lo_x = std::min(lo_x, xs[i]), hi_x = std::max(hi_x, xs[i]);
        lo_y = std::min(lo_y, ys[i]), hi_y = std::max(hi_y, ys[i]);
    }
    // A precise vertex may reach into the pixel past its integer position.
    const int e = s_pc_valid ? 1 : 0;
    const int ax0 = std::max(lo_x, s_area_x1), ax1 = std::min(hi_x + e, s_area_x2);
    const int ay0 = std::max(lo_y, s_area_y1), ay1 = std::min(hi_y + e, s_area_y2);
    const int x0 = std::max(ax0, 0), x1 = std::min(ax1, k_vram_w - 1);
    const int y0 = std::max(ay0, 0), y1 = std::min(ay1, k_vram_h - 1);
    const bool empty = x1 < x0 || y1 < y0;
    if (!empty) {
        rect_add(&s_pack_dirty, x0, y0, x1, y1);
        if (s_out_scale > 1)
            rect_add(&s_stencil_stale, x0, y0, x1, y1);
    }
    if (!authority_mode()) {
        if (!empty)
            rect_add(&s_cpu_dirty, x0, y0, x1, y1);
        s_gpu_dirty = 1;
    }
    // Logged even when it drew nothing.
    coh_log(GL_COH_PRIM, ax0, ay0, ax1, ay1);
    if (!empty)
        present_dirty_mark(GlRect{x0, y0, x1, y1, 1});
}

void hr_begin(int scissor)
{
    const int s = s_hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    const int mx = s_hr_margin_x, my = s_hr_margin_y;
    glViewport(-mx * s, -my * s, (k_vram_w + 2 * mx) * s, (k_vram_h + 2 * my) * s);
    glEnable(GL_SCISSOR_TEST);
    if (!scissor)
        return;
    int x1 = s_area_x1, y1 = s_area_y1, x2 = s_area_x2, y2 = s_area_y2;
    if (s_pass_active) {
        // A render pass draws only inside its rectangle.
        x1 = std::max(x1, s_pass_x), y1 = std::max(y1, s_pass_y);
        x2 = std::min(x2, s_pass_x + s_pass_w - 1), y2 = std::min(y2, s_pass_y + s_pass_h - 1);
    }
    glScissor(x1 * s, y1 * s, std::max(x2 - x1 + 1, 0) * s, std::max(y2 - y1 + 1, 0) * s);
}

int bd_prim_gate(const int* xs, int count, int textured)
{
    if (g_wide_w <= 0 || !g_ws_bd_stretch_on)
        return 0;
    if (!textured && ws_view_flat_backdrop())
        return 1;
    if (g_ws_bd_phase_mode)
        return ws_prim_backdrop_class();
    // Without the engine's classes: what lies on the 4:3 screen, a little
    // over its edges allowed, is backdrop unless tagged.
    if (2 * g_wide_off >= g_wide_w || count < 1 || ws_prim_tagged())
        return 0;
    const int lo = *std::min_element(xs, xs + count), hi = *std::max_element(xs, xs + count);
    const int t = g_ws_bd_phase_thresh;
    return lo >= g_wide_cur_base - t && hi <= g_wide_cur_base + g_wide_w - 2 * g_wide_off + t ? 1 : 0;
}

void pack_flush(void)
{
    if (!s_raster_ok || !s_pack_dirty.valid)
        return;
    const GlRect r = s_pack_dirty;
    s_pack_dirty.valid = 0;
    coh_log(GL_COH_PACK, r.x0, r.y0, r.x1, r.y1);
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    if (s_hd_native_authority) {
        // The CPU copy is exact here: the raw words come from it.
        raw_upload_from_cpu(r);
        return;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
    glViewport(0, 0, k_vram_w, k_vram_h);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x0, r.y0, w, h);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    p_glUseProgram(s_pack_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    p_glUniform1i(s_uPackHr, 0);
    p_glUniform1i(s_uPackScale, s_hr_scale);
    p_glBindVertexArray(s_empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindTexture(GL_TEXTURE_2D, 0);
    draw_state_clean();
}

void ensure_cpu(void)
{
    if (!s_raster_ok || !s_gpu_dirty)
        return;
    if (authority_mode() || psx_netplay_active()) {
        s_gpu_dirty = 0;
        s_cpu_dirty.valid = 0;
        return;
    }
    flush_batches_at(GL_SITE_READBACK_FLAT, GL_SITE_READBACK_TEX);
    flush_cpu_upload();
    pack_flush();
    const GlRect r = s_cpu_dirty.valid ? s_cpu_dirty : GlRect{0, 0, k_vram_w - 1, k_vram_h - 1, 1};
    GLint row_length = 0, alignment = 0, pack_buffer = 0;
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glPixelStorei(GL_PACK_ROW_LENGTH, k_vram_w);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                 s_vram + size_t(r.y0) * k_vram_w + r.x0);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // A writer of the CPU copy like any other: the raw saves' mirror takes
    // these rows at its next synchronisation.
    gpu_vram_dirty_mark_rect(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
    s_gpu_dirty = 0;
    s_cpu_dirty.valid = 0;
    coh_log(GL_COH_READBACK, r.x0, r.y0, r.x1, r.y1);
}

void gl_renderer_sync_cpu(void)
{
    gl_rth_acquire("sync_cpu");
    ensure_cpu();
}

int gl_renderer_set_cpu_auth_dual(int on)
{
    gl_rth_acquire("set_cpu_auth_dual");
    if (on && !s_cpu_auth_dual) {
        // From now on nothing is read back: what only the GPU holds comes
        // over first, or it would be lost.
        ensure_cpu();
        s_cpu_auth_dual = 1;
        s_gpu_dirty = 0;
        s_cpu_dirty.valid = 0;
    } else if (!on) {
        s_cpu_auth_dual = 0;
    }
    return s_cpu_auth_dual;
}

int gl_renderer_cpu_auth_dual(void) { return s_cpu_auth_dual; }

// ---- diagnostics -------------------------------------------------------------------------------

void gl_renderer_diag(int* gpu_dirty, GlDiagBox* queue, GlDiagBox* pack)
{
    gl_rth_acquire("diag");
    if (gpu_dirty)
        *gpu_dirty = s_gpu_dirty;
    if (queue) {
        *queue = GlDiagBox{};
        for (int i = 0; i < s_up_nrects; i++) {
            const GlUpRect& r = s_up_rects[i];
            if (i == 0) {
                *queue = GlDiagBox{0, r.x0, r.y0, r.x1, r.y1};
            } else {
                queue->x0 = std::min(queue->x0, r.x0), queue->y0 = std::min(queue->y0, r.y0);
                queue->x1 = std::max(queue->x1, r.x1), queue->y1 = std::max(queue->y1, r.y1);
            }
            queue->n = i + 1;
        }
    }
    if (pack)
        *pack = s_pack_dirty.valid ? GlDiagBox{1, s_pack_dirty.x0, s_pack_dirty.y0, s_pack_dirty.x1, s_pack_dirty.y1}
                                   : GlDiagBox{};
}

uint64_t gl_renderer_perf_prim_split(double* textured_share)
{
    gl_rth_acquire("perf_prim_split");
    if (textured_share)
        *textured_share = s_scene_prims ? double(s_scene_prims_tex) / double(s_scene_prims) : 0.0;
    return s_scene_prims;
}

// Frame timings are not aggregated in this build: no samples.
int gl_renderer_perf_aggregate(int, GlPerfAggregate* out)
{
    gl_rth_acquire("perf_aggregate");
    if (out)
        *out = GlPerfAggregate{};
    return 0;
}

// The page covers 64, 128 or 256 columns by depth; a CLUT one row of 16 or
// 256 entries (none for 15-bit texels). tx < 0 tests the CLUT alone.
void flush_pack_if_sampling(int tx, int ty, int depth, int cx, int cy)
{
    if (!s_pack_dirty.valid)
        return;
    const GlRect& p = s_pack_dirty;
    const int page_w = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    if (tx >= 0 && p.x0 < tx + page_w && p.x1 >= tx && p.y0 <= ty + 255 && p.y1 >= ty) {
        flush_batches_at(GL_SITE_PACK_PAGE_FLAT, GL_SITE_PACK_PAGE_TEX);
        pack_flush();
        return;
    }
    if (depth > 1)
        return;
    const int clut_w = depth == 0 ? 16 : 256;
    if (p.x0 < cx + clut_w && p.x1 >= cx && p.y0 <= cy && cy <= p.y1) {
        flush_batches_at(GL_SITE_PACK_CLUT_FLAT, GL_SITE_PACK_CLUT_TEX);
        pack_flush();
    }
}

}  // extern "C"
