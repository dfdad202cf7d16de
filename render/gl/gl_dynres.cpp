// Dynamic resolution: the internal scale of the full-VRAM surface stepped
// between 1x and the scale it was allocated at while the game runs. A step
// keeps the picture: VRAM is snapshotted at 1x and reseeded at the new
// scale, the display and drawing areas are carried over at full detail
// (resampled block by block), and the surface is re-allocated when it must
// grow (or may shrink). The host's controllers decide when to step; this
// file carries a step out and reports statistics and a host-time ledger.
//
// A step runs on the thread that owns GL. Off the render thread while it
// runs, a step is recorded (with the display area the producer sees) and
// performed in command order; only when the ring cannot take it does the
// step take the renderer. A step asked for while a render pass is open
// waits until the end of the next present. The statistics are copied under
// a byte spin lock that is never held across GL calls.
//
// Native-wide surfaces are rescaled too, only their used rows and, on the
// fast wide path, only their margins. One that cannot be re-allocated is
// rescaled in place when it is large enough, else dropped (the wide
// operations make it again when next needed).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu.h"

extern "C" {

// ---- switch, ceiling and pending step ------------------------------------------------------------
int s_dyn_on = 0;
int s_dyn_pending = 0;
GlHostLedger s_dyn_ledger = {};

}  // extern "C"

namespace {

int s_dyn_timing = -1;

// The display area the producer saw when it recorded the step being
// replayed: by then the GPU may be showing a later frame.
struct DispSnap {
    int disabled, x, y, w, h;
};
int s_dyn_rth_disp_valid = 0;
DispSnap s_dyn_rth_disp = {};

// What the producer sees of the scale while the render thread runs (read
// on any thread): steps recorded and steps replayed, and the scale in
// force after the last step the GL-owning thread committed. A step refused
// there, or a pending one applied by a replayed present, reaches the
// producer only through these.
std::atomic<uint64_t> s_dyn_recorded{0}, s_dyn_replayed{0};
std::atomic<int> s_dyn_scale_now{1};

// Rows of a native-wide surface rescaled in place at a time.
constexpr int k_wide_band = 64;

// ---- resources -----------------------------------------------------------------------------------
GLuint s_dyn_tl_tex = 0, s_dyn_tl_fbo = 0;
GLuint s_dyn_tl_prog = 0, s_dyn_seed_prog = 0, s_dyn_rs_prog = 0;
GLint s_tl_uHr = -1, s_tl_uS = -1, s_seed_uSrc = -1, s_seed_uS = -1;
GLint s_rs_uSrc = -1, s_rs_uOld = -1, s_rs_uNew = -1, s_rs_uOff = -1, s_rs_uSrcOff = -1;

// ---- statistics --------------------------------------------------------------------------------------
GlDynresStats s_stats = {};
std::atomic<uint8_t> s_dyn_stats_lock{0};

struct StatsLock {
    StatsLock()
    {
        while (s_dyn_stats_lock.exchange(1, std::memory_order_acquire)) {
        }
    }
    ~StatsLock() { s_dyn_stats_lock.store(0, std::memory_order_release); }
    StatsLock(const StatsLock&) = delete;
};

const char k_tri_vs[] = R"(#version 330
void main() {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Each native pixel from its block's top-left texel.
const char k_tl_fs[] = R"(#version 330
uniform sampler2D u_hr;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }
)";

// Every texel from its native pixel: nearest enlargement.
const char k_seed_fs[] = R"(#version 330
uniform sampler2D u_src;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }
)";

// A block of native pixels resampled from scale u_old to u_new.
const char k_rs_fs[] = R"(#version 330
uniform sampler2D u_src;
uniform int u_old, u_new;
uniform ivec2 u_off, u_src_off;
out vec4 frag;
void main() {
    ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
    ivec2 b = d / u_new;
    ivec2 r = d - b * u_new;
    frag = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
)";

bool timing()
{
    if (s_dyn_timing < 0) {
        const char* v = std::getenv("PSX_DYNRES_TIMING");
        s_dyn_timing = v && v[0] && v[0] != '0';
    }
    return s_dyn_timing == 1;
}

double ms_since(uint64_t t0) { return double(KestravinV4::host_clock_mono_ns() - t0) / 1e6; }

void count_refused()
{
    StatsLock l;
    s_stats.refused++;
}

bool usable() { return s_ctx && s_raster_ok && !s_hiw && s_alloc_scale > 0; }

void draw_state(GLuint fbo, int w, int h)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glBindVertexArray(s_empty_vao ? s_empty_vao : s_present_vao);
}

void end_draw()
{
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void dyn_rescale_rect(GLuint src, int sx, int sy, int old_s, GLuint dst, int x, int y, int w, int h, int new_s)
{
    draw_state(dst, 0, 0);
    glViewport(x * new_s, y * new_s, w * new_s, h * new_s);
    p_glUseProgram(s_dyn_rs_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src);
    p_glUniform1i(s_rs_uSrc, 0);
    p_glUniform1i(s_rs_uOld, old_s);
    p_glUniform1i(s_rs_uNew, new_s);
    p_glUniform2i(s_rs_uOff, x * new_s, y * new_s);
    p_glUniform2i(s_rs_uSrcOff, sx, sy);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

struct Rect {
    int x, y, w, h;
};

Rect clamp_vram(int x0, int y0, int x1, int y1)  // inclusive corners
{
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, 1023), y1 = std::min(y1, 511);
    return Rect{x0, y0, std::max(x1 - x0 + 1, 0), std::max(y1 - y0 + 1, 0)};
}

// Context creation's sample grid at the new scale: half a surface pixel,
// so that a block's top-left sub-pixel samples where the console does (a
// 64th of a pixel off it, shallow edges would cover other pixels, and
// differently before and after a step).
void store_shift(int scale)
{
    s_shift_hr = s_shift_hi = 0.5f / float(scale);
    const struct {
        GLuint prog;
        GLint loc;
    } uses[] = {{s_geo_prog, s_geo_uShift}, {s_tex_prog, s_tex_uShift}, {s_blit_prog, s_uBlitShift}};
    for (const auto& u : uses)
        if (u.prog && u.loc >= 0) {
            p_glUseProgram(u.prog);
            p_glUniform1f(u.loc, s_shift_hr);
        }
    p_glUseProgram(0);
}

// The column ranges of a native-wide surface a step carries over: all of
// it, or on the fast wide path only the two margins (the 4:3 centre is
// blitted from the full-VRAM surface at every present).
int wide_columns(int c0[2], int c1[2])
{
    const int w = g_wide_w, m = g_wide_off;
    if (m >= 1 && !view_enabled && s_wide_fast && w - 2 * m >= 1) {
        c0[0] = 0, c1[0] = m, c0[1] = w - m, c1[1] = w;
        return 2;
    }
    c0[0] = 0, c1[0] = w;
    return 1;
}

// A surface that could not be re-allocated but is large enough for the new
// scale, rescaled within itself through the scratch: bands of rows taken
// in the order that never overwrites rows still to be read (from the top
// when shrinking, from the bottom when growing). 0 when the scratch cannot
// hold a band.
bool wide_rescale_in_place(int i, int y0, int y1, const int* c0, const int* c1, int nc, int old_s, int new_s)
{
    const int w = g_wide_w;
    if (!stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, w * old_s, k_wide_band * old_s,
                        "copy/stencil scratch", &s_scratch_refused_logged))
        return false;
    const int bands = (y1 - y0 + k_wide_band - 1) / k_wide_band;
    for (int k = 0; k < bands; k++) {
        const int b = new_s < old_s ? k : bands - 1 - k;
        const int by = y0 + b * k_wide_band, bh = std::min(k_wide_band, y1 - by);
        draw_state(s_scratch_fbo, s_scratch_w, s_scratch_h);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_wide_fbo[i]);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
        p_glBlitFramebuffer(0, by * old_s, w * old_s, (by + bh) * old_s, 0, 0, w * old_s, bh * old_s,
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
        for (int r = 0; r < nc; r++)
            dyn_rescale_rect(s_scratch_tex, c0[r] * old_s, 0, old_s, s_wide_fbo[i], c0[r], by, c1[r] - c0[r], bh,
                             new_s);
    }
    return true;
}

// Every native-wide surface carried to the new scale: re-allocated and its
// used rows resampled into the new one; else rescaled within itself when it
// is large enough; else dropped.
void wide_step(int old_s, int new_s)
{
    if (g_wide_w < 1)
        return;
    int c0[2], c1[2];
    const int nc = wide_columns(c0, c1);
    for (int i = 0; i < GL_WIDE_SLOTS; i++) {
        if (!s_wide_fbo[i])
            continue;
        const bool band = s_dyn_wide_y0[i] < s_dyn_wide_y1[i];
        const int y0 = band ? s_dyn_wide_y0[i] : 0, y1 = band ? s_dyn_wide_y1[i] : 512;
        const bool current = g_wide_cur == s_wide_fbo[i];
        GLuint tex = 0, rb = 0, fbo = 0;
        if (wide_alloc_surface(new_s, &tex, &rb, &fbo)) {
            for (int r = 0; r < nc; r++)
                dyn_rescale_rect(s_wide_tex[i], c0[r] * old_s, y0 * old_s, old_s, fbo, c0[r], y0, c1[r] - c0[r],
                                 y1 - y0, new_s);
            p_glDeleteFramebuffers(1, &s_wide_fbo[i]);
            p_glDeleteRenderbuffers(1, &s_wide_rb[i]);
            glDeleteTextures(1, &s_wide_tex[i]);
            s_wide_tex[i] = tex, s_wide_rb[i] = rb, s_wide_fbo[i] = fbo;
            s_wide_as[i] = new_s;
            if (current)
                g_wide_cur = fbo;
            StatsLock l;
            s_stats.wide_reallocs++;
        } else if (s_wide_as[i] < new_s || !wide_rescale_in_place(i, y0, y1, c0, c1, nc, old_s, new_s)) {
            wide_free_slot(i);
            if (current)
                g_wide_cur = 0;
            continue;
        }
        // Its mask stencil is rebuilt from the resampled alpha.
        wst_add(i, 0, 0, g_wide_w, 512);
    }
}

// The scratch back to what the new scale's copies need, when a larger
// scale or a wide band grew it past that.
void trim_scratch(int new_s)
{
    int w = 1024 * new_s, h = 512 * new_s;
    if (new_s >= 3)
        w = std::min(w, 2048), h = std::min(h, 2048);
    if (!s_scratch_tex || (s_scratch_w <= w && s_scratch_h <= h))
        return;
    gl_drain_errors();
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() == GL_NO_ERROR)
        s_scratch_w = w, s_scratch_h = h;
    else
        s_scratch_w = s_scratch_h = 0;  // the next grow specifies it again
}

}  // namespace

extern "C" {

int dyn_resources(void)
{
    if (!s_dyn_tl_prog) {
        s_dyn_tl_prog = build_program_ex(k_tri_vs, k_tl_fs, 0);
        s_dyn_seed_prog = build_program_ex(k_tri_vs, k_seed_fs, 0);
        s_dyn_rs_prog = build_program_ex(k_tri_vs, k_rs_fs, 0);
        if (!s_dyn_tl_prog || !s_dyn_seed_prog || !s_dyn_rs_prog) {
            s_dyn_tl_prog = s_dyn_seed_prog = s_dyn_rs_prog = 0;
            return 0;
        }
        s_tl_uHr = p_glGetUniformLocation(s_dyn_tl_prog, "u_hr");
        s_tl_uS = p_glGetUniformLocation(s_dyn_tl_prog, "u_s");
        s_seed_uSrc = p_glGetUniformLocation(s_dyn_seed_prog, "u_src");
        s_seed_uS = p_glGetUniformLocation(s_dyn_seed_prog, "u_s");
        s_rs_uSrc = p_glGetUniformLocation(s_dyn_rs_prog, "u_src");
        s_rs_uOld = p_glGetUniformLocation(s_dyn_rs_prog, "u_old");
        s_rs_uNew = p_glGetUniformLocation(s_dyn_rs_prog, "u_new");
        s_rs_uOff = p_glGetUniformLocation(s_dyn_rs_prog, "u_off");
        s_rs_uSrcOff = p_glGetUniformLocation(s_dyn_rs_prog, "u_src_off");
    }
    if (!s_dyn_tl_tex) {
        glGenTextures(1, &s_dyn_tl_tex);
        glBindTexture(GL_TEXTURE_2D, s_dyn_tl_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1024, 512, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
        p_glGenFramebuffers(1, &s_dyn_tl_fbo);
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_dyn_tl_fbo);
        p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_dyn_tl_tex, 0);
        const GLenum st = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (st != GL_FRAMEBUFFER_COMPLETE) {
            s_last_fbo_status = st;
            std::printf("kestravin: GL FBO incomplete (0x%X)\n", unsigned(st));
            std::fflush(stdout);
            p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
            p_glDeleteFramebuffers(1, &s_dyn_tl_fbo);
            glDeleteTextures(1, &s_dyn_tl_tex);
            s_dyn_tl_fbo = s_dyn_tl_tex = 0;
            return 0;
        }
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return 1;
}

void dyn_context_ready(void)
{
    s_dyn_pending = 0;
    s_alloc_scale = 0;
    if (!s_dyn_on || !s_ctx || s_hiw || s_cpu_auth_dual || s_hr_scale < 2)
        return;
    if (dyn_resources()) {
        s_alloc_scale = s_hr_scale;
        std::printf("kestravin: GL dynamic resolution: levels 1x..%dx (surfaces allocated at the level, ceiling %dx)\n",
                    s_hr_scale, s_hr_scale);
    } else {
        std::printf("kestravin: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n",
                    s_hr_scale);
    }
    std::fflush(stdout);
}

void dyn_forget(void)
{
    s_dyn_tl_tex = s_dyn_tl_fbo = 0;
    s_dyn_tl_prog = s_dyn_seed_prog = s_dyn_rs_prog = 0;
    s_dyn_pending = 0;
}

int dyn_apply(int new_s)
{
    if (!usable()) {
        count_refused();
        return 0;
    }
    new_s = std::clamp(new_s, 1, s_alloc_scale);
    const int old_s = s_hr_scale;
    if (new_s == old_s)
        return 1;
    if (s_pass_active) {
        s_dyn_pending = new_s;
        StatsLock l;
        s_stats.deferred++;
        return 0;
    }
    const bool timed = timing();
    const uint64_t t0 = KestravinV4::host_clock_mono_ns();
    // Drain what is queued against the old scale.
    flush_batches_at(10586, 10587);
    flush_cpu_upload();
    hiw_flush_queue();
    pack_flush();
    if (timed)
        glFinish();
    const uint64_t t1 = KestravinV4::host_clock_mono_ns();

    // The 1x snapshot.
    draw_state(s_dyn_tl_fbo, 1024, 512);
    p_glUseProgram(s_dyn_tl_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    p_glUniform1i(s_tl_uHr, 0);
    p_glUniform1i(s_tl_uS, old_s);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    // The display and drawing areas, kept at full detail in the scratch.
    Rect keep[2];
    int n = 0;
    DispSnap disp = s_dyn_rth_disp;
    if (!s_dyn_rth_disp_valid) {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        disp = DispSnap{info.disabled ? 1 : 0, info.display_x, info.display_y, info.width, info.height};
    }
    const int M = s_gl_max_dim;
    if (!disp.disabled && disp.w > 0 && disp.h > 0) {
        const Rect d = clamp_vram(disp.x, disp.y, disp.x + disp.w - 1, disp.y + disp.h - 1);
        if (d.w > 0 && d.h > 0 && (M == 0 || (old_s * d.w <= M && old_s * d.h <= M)))
            keep[n++] = d;
    }
    if (s_area_x2 >= s_area_x1 && s_area_y2 >= s_area_y1) {
        const Rect a = clamp_vram(s_area_x1, s_area_y1, s_area_x2, s_area_y2);
        const bool inside = n && a.x >= keep[0].x && a.y >= keep[0].y && a.x + a.w <= keep[0].x + keep[0].w &&
                            a.y + a.h <= keep[0].y + keep[0].h;
        const int pw = (n ? keep[0].w * old_s : 0) + a.w * old_s;
        const int ph = std::max(n ? keep[0].h * old_s : 0, a.h * old_s);
        if (a.w > 0 && a.h > 0 && !inside && (M == 0 || (pw <= M && ph <= M)))
            keep[n++] = a;
    }
    int need_w = 0, need_h = 0;
    for (int i = 0; i < n; i++) {
        need_w += keep[i].w * old_s;
        need_h = std::max(need_h, keep[i].h * old_s);
    }
    if (n && !stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, need_w, need_h, "copy/stencil scratch",
                             &s_scratch_refused_logged))
        n = 0;
    int at[2] = {0, 0};
    for (int i = 0, x = 0; i < n; i++) {
        at[i] = x;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
        p_glBlitFramebuffer(keep[i].x * old_s, keep[i].y * old_s, (keep[i].x + keep[i].w) * old_s,
                            (keep[i].y + keep[i].h) * old_s, x, 0, x + keep[i].w * old_s, keep[i].h * old_s,
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
        x += keep[i].w * old_s;
    }
    if (timed)
        glFinish();
    const uint64_t t1b = KestravinV4::host_clock_mono_ns();

    // The surface at the new scale, or the larger one already there.
    GLuint tex = 0, rb = 0, fbo = 0;
    if (hr_alloc_surface(new_s, &tex, &rb, &fbo)) {
        p_glDeleteFramebuffers(1, &s_hr_fbo);
        glDeleteTextures(1, &s_hr_tex);
        p_glDeleteRenderbuffers(1, &s_hr_rb);
        s_hr_tex = tex, s_hr_rb = rb, s_hr_fbo = fbo;
        s_hr_alloc = new_s;
        StatsLock l;
        s_stats.hr_reallocs++;
    } else if (s_hr_alloc < new_s) {
        {
            StatsLock l;
            s_stats.refused++;
        }
        end_draw();
        std::printf("kestravin: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", old_s,
                    new_s);
        std::fflush(stdout);
        return 0;
    }
    // Reseed everything from the snapshot, then the kept areas at full
    // detail.
    draw_state(s_hr_fbo, 1024 * new_s, 512 * new_s);
    p_glUseProgram(s_dyn_seed_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_dyn_tl_tex);
    p_glUniform1i(s_seed_uSrc, 0);
    p_glUniform1i(s_seed_uS, new_s);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    if (timed)
        glFinish();
    const uint64_t t2 = KestravinV4::host_clock_mono_ns();
    for (int i = 0; i < n; i++)
        dyn_rescale_rect(s_scratch_tex, at[i], 0, old_s, s_hr_fbo, keep[i].x, keep[i].y, keep[i].w, keep[i].h, new_s);
    if (timed)
        glFinish();
    const uint64_t t3 = KestravinV4::host_clock_mono_ns();
    wide_step(old_s, new_s);
    if (timed)
        glFinish();
    const uint64_t t4 = KestravinV4::host_clock_mono_ns();
    trim_scratch(new_s);
    end_draw();

    s_out_scale = s_hr_scale = new_s;
    store_shift(new_s);
    s_stencil_valid = 0;
    s_stencil_stale = GlRect{0, 0, 1023, 511, 1};
    if (s_mask_check)
        rebuild_mask_stencils();
    gl_pass_invalidate_backups();
    for (uint64_t& row : s_present_dirty)
        row = ~0ull;
    // The producer's mirror is the producer's: a step the render thread
    // replays was mirrored when it was recorded, and the scale in force is
    // published for when it has been carried out (or refused).
    if (s_rth_on && !rt_on_render_thread())
        s_rthm_scale = new_s;
    s_dyn_scale_now.store(new_s, std::memory_order_release);

    const double total = ms_since(t0);
    {
        StatsLock l;
        s_stats.steps++;
        s_stats.last_from = old_s;
        s_stats.last_to = new_s;
        s_stats.last_ms = total;
        s_stats.last_prep_ms = double(t1 - t0) / 1e6;
        s_stats.last_seed_ms = double(t2 - t1) / 1e6;
        s_stats.last_rects_ms = double(t3 - t2) / 1e6;
        s_stats.last_wide_ms = double(t4 - t3) / 1e6;
        s_stats.rects = uint64_t(n);
    }
    if (timed) {
        std::printf("kestravin: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, "
                    "rects back %.2f, wide %.2f)\n",
                    old_s, new_s, total, double(t1 - t0) / 1e6, double(t1b - t1) / 1e6, double(t2 - t1b) / 1e6,
                    double(t3 - t2) / 1e6, double(t4 - t3) / 1e6);
        std::fflush(stdout);
    }
    return 1;
}

void dyn_present_end(void)
{
    if (!s_dyn_pending || s_pass_active)
        return;
    const int s = s_dyn_pending;
    s_dyn_pending = 0;
    dyn_apply(s);
}

void dyn_ledger_add(int field, uint64_t v)
{
    if (!s_dyn_on || field < 0 || field > 5)
        return;
    uint64_t* f = &s_dyn_ledger.paced_wait;
    StatsLock l;
    f[field] += v;
}

int32_t gl_renderer_set_dynamic_resolution(int on)
{
    if (s_ctx)
        gl_rth_acquire("set_dynamic_resolution");
    s_dyn_on = on != 0;
    if (!s_ctx || !s_raster_ok)
        return 0;
    if (s_dyn_on && !s_alloc_scale && !s_hiw && !s_cpu_auth_dual && s_hr_scale >= 2 && dyn_resources())
        s_alloc_scale = s_hr_scale;
    else if (!s_dyn_on && s_alloc_scale)
        s_dyn_pending = s_alloc_scale;
    return s_alloc_scale;
}

int32_t gl_renderer_dynamic_resolution_ceiling(void) { return s_dyn_on && s_raster_ok ? s_alloc_scale : 0; }

int dyn_record_step(int scale)
{
    if (!rth_record_mode())
        return 0;
    s_rthm_scale = dyn_producer_scale();
    if (scale == s_rthm_scale)
        return 1;  // already on its way, or in force
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    auto* p = static_cast<uint8_t*>(rt_cmd_begin(RTH_DYN_STEP, 0, 24));
    if (!p) {
        gl_rth_acquire("dyn_step");
        return 0;
    }
    const int32_t f[6] = {scale, info.disabled ? 1 : 0, info.display_x, info.display_y, info.width, info.height};
    std::memcpy(p, f, sizeof f);
    s_rthm_scale = scale;
    // Counted before the commit: the replayed count never passes it.
    s_dyn_recorded.fetch_add(1, std::memory_order_release);
    rt_cmd_commit();
    return 1;
}

void dyn_replay_step(const uint8_t* payload)
{
    int32_t f[6];
    std::memcpy(f, payload, sizeof f);
    s_dyn_rth_disp = DispSnap{f[1], f[2], f[3], f[4], f[5]};
    s_dyn_rth_disp_valid = 1;
    dyn_apply(f[0]);
    s_dyn_rth_disp_valid = 0;
    s_dyn_replayed.fetch_add(1, std::memory_order_release);
}

int dyn_producer_scale(void)
{
    const uint64_t recorded = s_dyn_recorded.load(std::memory_order_acquire);
    if (s_dyn_replayed.load(std::memory_order_acquire) >= recorded)
        return s_dyn_scale_now.load(std::memory_order_acquire);
    return s_rthm_scale;
}

void dyn_producer_seed(int scale)
{
    s_dyn_scale_now.store(scale, std::memory_order_release);
    s_dyn_replayed.store(s_dyn_recorded.load(std::memory_order_acquire), std::memory_order_release);
}

int gl_renderer_step_internal_scale_now(int32_t scale)
{
    if (!s_alloc_scale || !s_raster_ok)
        return 0;
    scale = std::clamp<int32_t>(scale, 1, s_alloc_scale);
    if (dyn_record_step(scale))
        return 1;
    s_dyn_pending = 0;
    return dyn_apply(scale) && s_hr_scale == scale;
}

int gl_renderer_request_internal_scale(int32_t scale)
{
    if (!s_alloc_scale || !s_raster_ok)
        return 0;
    scale = std::clamp<int32_t>(scale, 1, s_alloc_scale);
    if (dyn_record_step(scale))
        return 1;
    s_dyn_pending = scale == s_hr_scale ? 0 : scale;
    return 1;
}

void gl_renderer_dynres_stats(GlDynresStats* out)
{
    if (!out)
        return;
    {
        StatsLock l;
        *out = s_stats;
    }
    // While the render thread runs unheld, the producer knows only what it
    // recorded; the scale in use and the pending step are the render
    // thread's.
    const bool producer = s_rth_on && !rt_on_render_thread() && !rt_held();
    out->scale = s_raster_ok ? (producer ? dyn_producer_scale() : s_hr_scale) : 0;
    out->ceiling = gl_renderer_dynamic_resolution_ceiling();
    out->pending = producer ? 0 : s_dyn_pending;
    out->reserved = 0;
}

void gl_renderer_host_ledger(GlHostLedger* out)
{
    if (!out)
        return;
    StatsLock l;
    *out = s_dyn_ledger;
}

uint64_t gl_renderer_render_thread_producer_wait_ns(void) { return 0; }

}  // extern "C"
