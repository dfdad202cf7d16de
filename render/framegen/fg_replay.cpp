// Replay and composition of an in-between frame (fg_replay.h). A recorded
// frame is replayed through the ordinary GL operations, so that textures,
// blending, masks and the native-wide mirror behave as in the real frame;
// only the triangles are moved, to their placed positions. The fills a
// frame begins with are the guest clearing its buffer: they are skipped,
// because the background was copied from the newer real frame, and
// replaying them would show the clear colour wherever geometry moved away.
#include "render/framegen/fg_replay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/framegen/fg_place.h"
#include "render/framegen/fg_reproject.h"
#include "render/framegen/fg_state.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu.h"

extern "C" {

// A scale of 0 marks a surface that has to be made. fg_surfaces_ensure sets s_fg_hr_S and s_fg_w_S
// only once an allocation has succeeded, so a failed one is tried again at the next call.
GLuint s_fg_hr_fbo = 0, s_fg_hr_tex = 0, s_fg_hr_rb = 0;
int s_fg_hr_S = 0;
GLuint s_fg_w_fbo = 0, s_fg_w_tex = 0, s_fg_w_rb = 0;
int s_fg_w_S = 0, s_fg_w_w = 0;
uint8_t s_fg_drawing = 0, s_fg_replay_objects_only = 0, s_fg_reprojected_now = 0;
FgVertexFit* s_fg_verts = nullptr;
uint32_t s_fg_verts_cap = 0;
float* s_fg_px = nullptr;
float* s_fg_py = nullptr;
// Counted in triangles while s_fg_px and s_fg_py hold three floats for each, indexed 3 * t + v.
uint32_t s_fg_pos_cap = 0;
float s_fg_margin[16];

}  // extern "C"

namespace {

// Without a context its names went with it and are only forgotten.
void free_surface(GLuint* fbo, GLuint* tex, GLuint* rb)
{
    if (s_ctx) {
        if (*fbo)
            p_glDeleteFramebuffers(1, fbo);
        if (*tex)
            glDeleteTextures(1, tex);
        if (*rb)
            p_glDeleteRenderbuffers(1, rb);
    }
    *fbo = *tex = *rb = 0;
}

// The payload is a plain byte buffer, so words are copied out with memcpy instead of being read
// through a cast pointer; that keeps alignment and aliasing out of the question. put is the
// counterpart for writing.
int32_t word(const uint8_t* p, uint32_t i)
{
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

void put(uint8_t* p, uint32_t i, int32_t v) { std::memcpy(p + 4 * i, &v, 4); }

// These latches apply to the next draw. A triangle that is left out of the replay would otherwise
// hand its latch to whichever triangle comes after it.
void clear_latches()
{
    s_pc_valid = 0;
    s_pq_valid = 0;
    s_projected_uv_valid = 0;
    s_pz_valid = 0;
}

// Runs one command through the same entry as a real replay. The head is built afresh from the
// recorded fields, and its other members stay zero.
void exec(uint16_t op, uint16_t tag, uint32_t bytes, const void* payload)
{
    RtCommandHeader h{};
    h.opcode = op;
    h.flags = tag;
    h.payload = bytes;
    rth_exec_record(&h, payload);
}

// The x, y words of each vertex of the four plain triangle opcodes.
const uint32_t* vertex_words(uint16_t op)
{
    // Index of each vertex's x word, with y in the word after it. The stride grows from two to
    // five words: opcode 12 has its vertices at words 0, 5 and 10, so the third y is word 11.
    static constexpr uint32_t w9[3] = {0, 2, 4}, w10[3] = {0, 3, 6}, w11[3] = {0, 4, 8}, w12[3] = {0, 5, 10};
    switch (op) {
    case 9: return w9;
    case 10: return w10;
    case 11: return w11;
    case 12: return w12;
    default: return nullptr;
    }
}

// A triangle of q at positions xs, ys (VRAM pixels): whole pixels are
// drawn as they are, anything finer through the precise-coordinate latch.
void draw_triangle(uint16_t op, uint16_t tag, uint32_t bytes, const uint8_t* p, const double xs[3], const double ys[3])
{
    // The positions are patched in a copy, because the recorded frame is const and has to stay as
    // it was for further replays. A payload longer than the buffer is not drawn.
    uint8_t buf[256];
    if (bytes > sizeof buf)
        return;
    std::memcpy(buf, p, bytes);
    // This opcode carries its positions as doubles, x at byte 0 and y at byte 8 of each 64-byte
    // vertex, so fractions go in directly and no latch is needed.
    if (op == RTH_PROJECTED_TRI) {
        for (int v = 0; v < 3; v++) {
            std::memcpy(buf + 64 * v, &xs[v], 8);
            std::memcpy(buf + 64 * v + 8, &ys[v], 8);
        }
        exec(op, tag, bytes, buf);
        return;
    }
    const uint32_t* at = vertex_words(op);
    int32_t r[6];
    bool whole = true;
    for (int v = 0; v < 3; v++) {
        // The payload takes whole pixels only, rounded to the nearest. An x of 10.25 is stored as
        // 10, which differs from the input, so whole turns false and the latch below carries the
        // fraction.
        r[2 * v] = int32_t(std::floor(xs[v] + 0.5));
        r[2 * v + 1] = int32_t(std::floor(ys[v] + 0.5));
        whole = whole && double(r[2 * v]) == xs[v] && double(r[2 * v + 1]) == ys[v];
        put(buf, at[v], r[2 * v]);
        put(buf, at[v] + 1, r[2 * v + 1]);
    }
    // The latch takes 16.16 fixed point, so 10.25 becomes 671744. It has to be set before exec,
    // which draws the triangle. A pending s_pz_valid latch takes this path too, even when each
    // position is a whole pixel.
    if (!whole || s_pz_valid) {
        int32_t q[6];
        for (int v = 0; v < 3; v++) {
            q[2 * v] = int32_t(std::lround(xs[v] * 65536.0));
            q[2 * v + 1] = int32_t(std::lround(ys[v] * 65536.0));
        }
        GL_BACKEND.set_precise_triangle(1, q[0], q[1], q[2], q[3], q[4], q[5]);
    }
    exec(op, tag, bytes, buf);
}

// The first rectangle has inclusive ends, d is x, y, width, height. With d at 0 and 320 wide, a
// rectangle from 320 to 639 does not overlap, while one ending at x 0 does.
bool overlaps(int x1, int y1, int x2, int y2, const int32_t* d)
{
    return x2 >= d[0] && x1 < d[0] + d[2] && y2 >= d[1] && y1 < d[1] + d[3];
}

}  // namespace

extern "C" {

int32_t fg_pos_reserve(uint32_t n)
{
    if (n <= s_fg_pos_cap)
        return 1;
    const size_t bytes = size_t(n) * 3 * sizeof(float);
    // Each pointer is stored as soon as its realloc succeeds, since the old block may be gone by
    // then. If the second one fails, the capacity keeps its old value, which both arrays still
    // satisfy.
    float* x = static_cast<float*>(std::realloc(s_fg_px, bytes));
    if (!x)
        return 0;
    s_fg_px = x;
    float* y = static_cast<float*>(std::realloc(s_fg_py, bytes));
    if (!y)
        return 0;
    s_fg_py = y;
    s_fg_pos_cap = n;
    return 1;
}

void fg_surface_warm(GLuint fbo)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClearStencil(0);
    // glClear obeys the stencil write mask, so all eight bits are opened first; otherwise masked
    // bits would keep undefined contents of the new surface.
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFlush();
    fg_gen_cost_cold(2);
}

int32_t fg_surfaces_ensure(int32_t wide)
{
    const int S = s_hr_scale;
    if (s_fg_hr_S != S) {
        free_surface(&s_fg_hr_fbo, &s_fg_hr_tex, &s_fg_hr_rb);
        // Zeroed before the attempt, so that after a failure no later call takes the missing
        // surface for a finished one.
        s_fg_hr_S = 0;
        if (!hr_alloc_surface(S, &s_fg_hr_tex, &s_fg_hr_rb, &s_fg_hr_fbo))
            return 0;
        s_fg_hr_S = S;
        fg_surface_warm(s_fg_hr_fbo);
    }
    // Without wide the native-wide surface is left as it is, even at an old scale. It is compared
    // again, by scale and by width, when a wide frame next asks for it.
    if (!wide || (s_fg_w_S == S && s_fg_w_w == g_wide_w))
        return 1;
    free_surface(&s_fg_w_fbo, &s_fg_w_tex, &s_fg_w_rb);
    s_fg_w_S = 0;
    if (!wide_alloc_surface(S, &s_fg_w_tex, &s_fg_w_rb, &s_fg_w_fbo))
        return 0;
    s_fg_w_S = S;
    s_fg_w_w = g_wide_w;
    fg_surface_warm(s_fg_w_fbo);
    return 1;
}

void fg_blit2(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h)
{
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    // The scissor test also clips blits, so a leftover rectangle would cut the copy. It stays
    // disabled afterwards, and callers that need it must enable it again.
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void fg_state_apply(const FgGpuState* st, GLuint wide)
{
    s_semi_en = st->semi_en, s_semi_mode = st->semi_mode;
    s_mask_set = st->mask_set, s_mask_check = st->mask_check;
    s_tw_mask_x = st->tw_mask_x, s_tw_mask_y = st->tw_mask_y, s_tw_off_x = st->tw_off_x, s_tw_off_y = st->tw_off_y;
    s_mod_r = st->mod_r, s_mod_g = st->mod_g, s_mod_b = st->mod_b, s_mod_raw = st->mod_raw;
    s_area_x1 = st->area_x1, s_area_y1 = st->area_y1, s_area_x2 = st->area_x2, s_area_y2 = st->area_y2;
    s_off_x = st->off_x, s_off_y = st->off_y;
    // The target comes from the caller and not from st->wide_on: 0 stands for no wide target. The
    // base is taken from the recorded state in either case.
    g_wide_cur = wide;
    g_wide_cur_base = st->wide_base;
    view_enabled = st->view_enabled, view_shift = st->view_shift;
    view_pad_left = st->view_pad_left, view_pad_right = st->view_pad_right;
    s_rths_flat_bd = st->flat_bd, s_rths_vp_w = st->vp_w, s_rths_bg_full = st->bg_full;
    clear_latches();
}

void fg_replay(const FgFrame* ref, const FgFrame* q, double x, GLuint wfbo)
{
    std::memset(s_fg_margin, 0, sizeof s_fg_margin);
    const FgPrimList* prims = &q->prims;
    // Over a reprojected background only what moves on its own is drawn:
    // objects at their recorded places, small flat elements matched
    // between the frames.
    const bool objects = s_fg_replay_objects_only != 0;
    // The marks in s_rp_needle are indexed by triangle of the frame the class map was made for.
    // The count must agree with q before they are used here.
    const bool needles = objects && s_rp_needle && s_rp_needle_n == prims->count;
    bool placed = false;
    if (objects) {
        if (ref && needles && fg_pos_reserve(prims->count)) {
            // Both arrays start at the recorded positions, so a triangle the matching does not
            // write stays where the frame had it.
            for (uint32_t t = 0; t < prims->count; t++)
                for (int v = 0; v < 3; v++)
                    s_fg_px[3 * t + v] = prims->items[t].sx[v], s_fg_py[3 * t + v] = prims->items[t].sy[v];
            fg_hud_lerp(prims, &ref->prims, 1 - x, s_fg_px, s_fg_py, 24.0f);
            placed = true;
        }
    } else if (s_fg_verts && s_fg_verts_cap >= 3 * prims->count && fg_pos_reserve(prims->count)) {
        // Here each triangle is placed by the camera fit first and the flat elements are then
        // blended towards ref by 1 - x. When the fit array is too small or memory runs out, placed
        // stays false and the recorded positions are drawn.
        fg_cam_place(prims, &s_fg_fit, s_fg_verts, x, s_fg_px, s_fg_py, s_fg_margin);
        if (ref)
            fg_hud_lerp(prims, &ref->prims, 1 - x, s_fg_px, s_fg_py, 24.0f);
        placed = true;
    }
    const int32_t* d = q->display;
    // The wide surface stands for the display buffer only. If the recording began with the wide
    // target on another base, the replay starts without one until opcode 24 selects this buffer.
    fg_state_apply(&q->state, q->state.wide_on && q->state.wide_base == d[0] ? wfbo : 0);
    bool drew = false;
    for (uint32_t i = 0; i < q->cmd_count; i++) {
        uint16_t op, tag;
        uint32_t bytes;
        const uint8_t* p = fg_frame_cmd(q, i, &op, &tag, &bytes);
        // The drawing area is read anew for each command, because commands replayed earlier in the
        // loop may have changed it. With objects set, inside is false throughout, which drops
        // opcodes 13 to 17.
        const bool inside = !objects && overlaps(s_area_x1, s_area_y1, s_area_x2, s_area_y2, d);
        switch (op) {
        case 1: case 2: case 3: case 4: case 6: case 20: case 21: case 23: case 33: case 39: case 41:
            exec(op, tag, bytes, p);
            break;
        case 13: case 14: case 15: case 16: case 17:
            drew = drew || inside;
            if (inside)
                exec(op, tag, bytes, p);
            break;
        case 7:
            if (!drew || objects)
                break;  // the guest's clears that begin its frame
            // Fills carry x, y, width, height while overlaps wants inclusive ends, hence the - 1:
            // x 0 with width 320 covers 0 to 319.
            if (overlaps(word(p, 0), word(p, 1), word(p, 0) + word(p, 2) - 1, word(p, 1) + word(p, 3) - 1, d))
                exec(op, tag, bytes, p);
            break;
        case 24:
            // Batched triangles belong to the target that was current when they were queued, so
            // they are drawn before g_wide_cur changes. Opcode 25 below needs the same order.
            flush_batches_at(GL_SITE_FG_TARGET_FLAT, GL_SITE_FG_TARGET_TEX);
            g_wide_cur = word(p, 0) == d[0] ? wfbo : 0;
            g_wide_cur_base = word(p, 0);
            break;
        case 25:
            flush_batches_at(GL_SITE_FG_TARGET_FLAT, GL_SITE_FG_TARGET_TEX);
            g_wide_cur = 0;
            break;
        case 26: case 27:
            if (wfbo && !objects && word(p, 0) == d[0])
                exec(op, tag, bytes, p);
            break;
        case 9: case 10: case 11: case 12: case 28: {
            const int32_t t = q->cmd_prim ? q->cmd_prim[i] : -1;
            // A command without a triangle has -1 here. The index is also checked against the list
            // before it reaches the position arrays.
            const bool known = t >= 0 && uint32_t(t) < prims->count;
            if (known && (!objects || rp_is_car(prims, uint32_t(t)) || (needles && s_rp_needle[t]))) {
                const FgPrim& pr = prims->items[t];
                double xs[3], ys[3];
                // A position that is not finite cannot be converted to an integer with a defined
                // result, so the whole triangle is left out.
                bool finite = true;
                for (int v = 0; v < 3; v++) {
                    const float px = placed ? s_fg_px[3 * t + v] : pr.sx[v];
                    const float py = placed ? s_fg_py[3 * t + v] : pr.sy[v];
                    finite = finite && std::isfinite(px) && std::isfinite(py);
                    // Positions are relative to the display buffer, the commands use VRAM
                    // coordinates: with d[0] at 320, 10.5 becomes 330.5.
                    xs[v] = double(px) + d[0];
                    ys[v] = double(py) + d[1];
                }
                if (finite)
                    draw_triangle(op, tag, bytes, p, xs, ys);
            }
            // Done even when the triangle was skipped: its latches must not reach the next one,
            // and it still ends the run of opening clears, so later fills are replayed.
            clear_latches();
            drew = true;
            break;
        }
        default: break;  // copies, uploads and the rest are not replayed
        }
    }
    // What is still batched has to be drawn while the generation surfaces are the ones in use;
    // after the caller swaps the real ones back it would land there.
    flush_batches_at(GL_SITE_FG_END_FLAT, GL_SITE_FG_END_TEX);
    hiw_flush_queue();
}

void fg_compose(const FgFrame* q, GLuint wfbo, GLuint wtex, int a0, int a1)
{
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    const bool wide = wfbo != 0;
    const GlPresentRect r = present_letterbox(dw, dh, !wide && a1 != 0);
    const int32_t* d = q->display;
    // Not after a reprojection: the picture that was warped had its centre joined in by
    // rp_keep_real already.
    if (wide && !s_fg_reprojected_now)
        wide_blit_center(wfbo, d[0]);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, dw, dh);
    // Only a picture that leaves part of the window uncovered needs the clear. In a 1920 x 1080
    // window, a picture 1440 wide at x 240 leaves bars at both sides.
    if (!(r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh))
        present_clear(dw, dh);
    if (wide) {
        // The wide surface starts at x 0 and keeps VRAM rows, so only y takes the display origin.
        // The full VRAM surface below needs both coordinates.
        present_target_quad(wtex, g_wide_w, 512, 0, d[1], g_wide_w, d[3], a0, r, 1, 1, s_out_scale);
    } else {
        present_bezel(dw, dh, r.x, r.y, r.w, r.h);
        present_target_quad(s_hr_tex, 1024, 512, d[0], d[1], d[2], d[3], a0, r, 1, 1, s_out_scale);
    }
    // Bloom takes the last real frame's mask and reused passes; post
    // anti-aliasing stays on real frames.
    if (postfx_wanted())
        postfx_present(0, 0, r.x, r.y, r.w, r.h);
}

void fg_present_real(void)
{
    // Cleared before the test, so the sequence ends even when no real frame was kept.
    s_fg_pending = 0;
    if (!s_fg_real_kept)
        return;
    // Taken once: a second call finds nothing kept and returns without a swap.
    s_fg_real_kept = 0;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_fg_real_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    // The blit copies at the kept size without scaling, so after a resize the part of the window
    // it does not reach is cleared to black first.
    if (dw != s_fg_real_w || dh != s_fg_real_h) {
        glViewport(0, 0, dw, dh);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    p_glBlitFramebuffer(0, 0, s_fg_real_w, s_fg_real_h, 0, 0, s_fg_real_w, s_fg_real_h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl_swap_now();
    s_fg_real_presents.fetch_add(1);
    s_fg_due = fg_next_due(s_fg_due, rt_now_ns(), s_fg_step_ns);
}

void fg_gl_free(void)
{
    free_surface(&s_fg_hr_fbo, &s_fg_hr_tex, &s_fg_hr_rb);
    free_surface(&s_fg_w_fbo, &s_fg_w_tex, &s_fg_w_rb);
    s_fg_hr_S = s_fg_w_S = s_fg_w_w = 0;
    // The kept real frame has no renderbuffer among its names, so an empty one stands in for the
    // shared helper.
    GLuint rb = 0;
    free_surface(&s_fg_real_fbo, &s_fg_real_tex, &rb);
    s_fg_real_w = s_fg_real_h = 0;
    s_fg_real_kept = 0;
    rp_free();
}

void fg_gl_forget(void)
{
    // Relies on s_ctx being null by now. The names are then only zeroed; with a context set,
    // fg_gl_free would issue the GL deletes.
    fg_gl_free();
    fg_gen_time_forget();
    // A pending sequence's held frame is gone, and the recorded frames may
    // not be paired across the loss: the next flip rebuilds the ring.
    s_fg_pending = 0;
    s_fg_capture_real = 0;
    s_fg_broken = 1;
}

}  // extern "C"
