// Dynamic resolution: the internal scale of the full-VRAM surface stepped
// between 1x and the scale it was allocated at while the game runs. A step
// keeps the picture: VRAM is snapshotted at 1x and reseeded at the new
// scale, the display and drawing areas are carried over at full detail
// (resampled block by block), and the surface is re-allocated when it must
// grow (or may shrink). The host's controllers decide when to step; this
// file carries a step out and reports statistics and a host-time ledger.
//
// A step runs on the thread that owns GL. Off the render thread while it
// runs, a step takes the renderer first. A step asked for while a render
// pass is open waits until the end of the next present. The statistics are
// copied under a byte spin lock that is never held across GL calls.
//
// Native-wide surfaces are dropped at a step; the wide operations make
// them again at the new scale when next needed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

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

// Off the render thread while it runs, a step takes the renderer: it then
// runs here, in command order.
void take_renderer() { gl_rth_acquire("dyn_step"); }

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
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const int M = s_gl_max_dim;
    if (!info.disabled && info.width > 0 && info.height > 0) {
        const Rect d = clamp_vram(info.display_x, info.display_y, info.display_x + info.width - 1,
                                  info.display_y + info.height - 1);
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
    wide_free_all();
    const uint64_t t4 = KestravinV4::host_clock_mono_ns();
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
    if (s_rth_on)
        s_rthm_scale = new_s;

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

int gl_renderer_step_internal_scale_now(int32_t scale)
{
    if (!s_alloc_scale || !s_raster_ok)
        return 0;
    scale = std::clamp<int32_t>(scale, 1, s_alloc_scale);
    take_renderer();
    s_dyn_pending = 0;
    return dyn_apply(scale) && s_hr_scale == scale;
}

int gl_renderer_request_internal_scale(int32_t scale)
{
    if (!s_alloc_scale || !s_raster_ok)
        return 0;
    scale = std::clamp<int32_t>(scale, 1, s_alloc_scale);
    take_renderer();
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
    out->scale = s_raster_ok ? (s_rth_on ? s_rthm_scale : s_hr_scale) : 0;
    out->ceiling = gl_renderer_dynamic_resolution_ceiling();
    out->pending = s_rth_on ? 0 : s_dyn_pending;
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
