// The OpenGL renderer's render thread: start and stop of the threaded
// mode with its own CPU copy of VRAM, the per-guest-frame boundary that
// decides whether the renderer may stay threaded, and the two callbacks
// the ring runs on the render thread (the replay and the context
// hand-over). The GL context moves between threads only through
// gl_rth_ctx, so exactly one thread has it current at any time. With the
// frame-cost measurement on, each boundary records a command of its own
// that closes the render thread's measured frame (gl_rt_measure.cpp).
// While frame generation is on, the replay hands each command to its
// recording first (render/framegen/fg_record.h) and each present to the
// flip handler (render/framegen/fg_flip.h).
#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/hd_textures.h"
#include "render/framegen/fg_flip.h"
#include "render/framegen/fg_record.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_state.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "state/netplay.h"

extern "C" {

// Whether the previous present the replay saw was dropped: two presents
// are never dropped in a row, so a late renderer still shows every other
// frame.
uint8_t s_rth_present_skipped = 0;

}  // extern "C"

namespace {

constexpr size_t k_vram_bytes = 1024 * 512 * sizeof(uint16_t);
constexpr uint64_t k_ring_bytes = 0x2000000;  // 32 MiB


void bind_vram(uint16_t* v)
{
    s_vram = v;
    sw_renderer_rebind_vram(v);
    gpu_hd_textures_bind_vram(v);
}

// What the threaded mode cannot record: CPU-authority dual rendering, an
// HD-native upload in progress, a 24-bit display (read straight from
// VRAM), a render pass (it rolls the machine back around its draws),
// temporal blending (it presents between guest frames),
// netplay (its rollback reads VRAM back every frame), and any back end but
// OpenGL.
bool eligible()
{
    return s_raster_ok == 1 && s_ctx && !s_cpu_auth_dual && !(s_hd_native_authority && s_rth_a0_open) &&
           !gpu_display_is_depth24() && !s_depth24_skip_up && !s_pass_active && !s_interp_enabled && !psx_netplay_active() &&
           gr_backend() == 1;
}


}  // namespace

extern "C" {

int rth_text_append(char* buf, int size, int len, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int room = len < size ? size - len : 0;
    const int n = std::vsnprintf(room > 0 ? buf + len : nullptr, size_t(room), fmt, ap);
    va_end(ap);
    return n < 0 ? len : len + n;
}

void rth_present_or_drop(uint16_t op, const uint8_t* payload, int drop)
{
    if (drop) {
        s_rth_presents_stale++;
        s_rth_present_skipped = 1;
        return;
    }
    s_rth_present_skipped = 0;
    rth_present_payload(op, payload);
}

void gl_rth_exec(void*, const RtCommandHeader* header, const void* payload)
{
    if (header->opcode == RTH_FRAME_BOUNDARY) {
        rthf_close();
        return;
    }
    rthf_open();
    if (s_fg_on)
        fg_record(header, payload);
    switch (header->opcode) {
    case RTH_PRESENT_VRAM:
    case RTH_PRESENT_WIDE:
        if (s_fg_on)
            fg_on_present(header->opcode, static_cast<const uint8_t*>(payload), header->payload);
        else
            rth_present_or_drop(header->opcode, static_cast<const uint8_t*>(payload),
                                rt_frames_ahead() >= 2 && !s_rth_present_skipped);
        break;
    default: rth_exec_record(header, payload); break;
    }
}

void gl_rth_ctx(void*, int32_t take)
{
    if (take) {
        SDL_GL_MakeCurrent(s_win, s_ctx);
        return;
    }
    if (rt_on_render_thread() && s_fg_on) {
        // The held real frame is shown before the context goes, and the
        // recorded frames may no longer match what the holder draws.
        if (s_fg_pending) {
            if (s_fg_k <= s_fg_n)
                s_fg_flushed++;
            fg_present_real();
        }
        s_fg_broken = 1;
    }
    glFlush();
    SDL_GL_MakeCurrent(s_win, nullptr);
    // The frame's time now holds someone else's work.
    if (rt_on_render_thread())
        rthf_taint();
}

int gl_renderer_render_thread_start(int frames_in_flight)
{
    if (s_rth_on)
        return 1;
    if (!s_ctx || s_raster_ok != 1 || !s_vram || !eligible())
        return 0;
    auto* priv = static_cast<uint16_t*>(std::malloc(k_vram_bytes));
    if (!priv)
        return 0;
    SDL_SetHint("SDL_MAC_OPENGL_ASYNC_DISPATCH", "1");
    flush_batches_at(GL_SITE_RTH_START_FLAT, GL_SITE_RTH_START_TEX);
    flush_cpu_upload();
    std::memcpy(priv, s_vram, k_vram_bytes);
    s_rth_vram_pub = s_vram;
    s_rth_vram_priv = priv;
    rth_mirror_seed(1);
    bind_vram(priv);
    s_rth_present_skipped = 0;
    fg_ring_reset();
    s_rth_on = 1;
    pt_gl_start();
    const int n = frames_in_flight < 1 ? 1 : frames_in_flight > 8 ? 8 : frames_in_flight;
    RtConfig c{k_ring_bytes, n, gl_rth_exec, gl_rth_ctx, nullptr, fg_tick};
    if (rt_start(&c) != 1) {
        pt_end();
        s_rth_on = 0;
        bind_vram(s_rth_vram_pub);
        s_rth_vram_pub = s_rth_vram_priv = nullptr;
        std::free(priv);
        return 0;
    }
    gr_refresh_backend();
    return 1;
}

void gl_renderer_render_thread_stop(void)
{
    if (s_rth_on != 1)
        return;
    const bool held = rt_held() != 0;
    rt_stop();
    rthf_reset();
    pt_end();
    // While held the public copy is current already.
    if (!held && s_hd_native_authority)
        std::memcpy(s_rth_vram_pub, s_rth_vram_priv, k_vram_bytes);
    s_rth_on = 0;
    bind_vram(s_rth_vram_pub);
    std::free(s_rth_vram_priv);
    s_rth_vram_pub = s_rth_vram_priv = nullptr;
    gr_refresh_backend();
}

void gl_renderer_render_thread_frame_boundary(void)
{
    if (s_rth_on != 1)
        return;
    if (s_fg_on)
        fg_pace_guest(double(rt_now_ns()) * 1e-9);
    const bool ok = eligible();
    if (rt_held() && ok) {
        // The hold ends here and only here: the render thread resumes on
        // the public copy as the emulation thread left it.
        std::memcpy(s_rth_vram_priv, s_rth_vram_pub, k_vram_bytes);
        bind_vram(s_rth_vram_priv);
        rth_mirror_seed(0);
        rt_release();
    } else if (!rt_held() && !ok) {
        gl_rth_acquire("ineligible");
    }
    if (!rt_held() && (rthf_wanted() || s_fg_on))
        if (void* p = rt_cmd_begin(RTH_FRAME_BOUNDARY, 0, 4)) {
            std::memset(p, 0, 4);
            rt_cmd_commit();
        }
    rt_frame_end();
}

int gl_renderer_render_thread_active(void) { return s_rth_on; }

void gl_renderer_render_thread_sync(const char* reason) { gl_rth_acquire(reason); }

int gl_renderer_render_thread_json(char* buf, int size)
{
    if (size < 0)
        size = 0;
    RtStats st;
    rt_get_stats(&st);
    using ull = unsigned long long;
    const auto ms = [](uint64_t ns) { return double(ns) / 1e6; };
    int len = rth_text_append(buf, size, 0,
                     "\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,"
                     "\"frames_produced\":%llu,\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,"
                     "\"acquires\":%llu,\"releases\":%llu,\"oversize\":%llu,\"backpressure_waits\":%llu,"
                     "\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,"
                     "\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,\"ring_high_water\":%llu,\"recent_acquires\":[",
                     int(s_rth_on), st.held, st.max_frames_ahead, ull(st.records), ull(st.bytes),
                     ull(st.frames_produced), ull(st.frames_consumed), ull(s_rth_presents), ull(s_rth_presents_stale),
                     ull(st.acquires), ull(st.releases), ull(st.oversize), ull(st.frames_ahead_waits),
                     ms(st.frames_ahead_wait_ns), ull(st.ring_full_waits), ms(st.ring_full_wait_ns),
                     ms(st.acquire_wait_ns), ms(st.render_busy_ns), ms(st.render_idle_ns), ull(st.ring_high_water));
    RtAcquireEvent ev[16];
    const int n = rt_acquire_events(ev, 16);
    for (int i = 0; i < n; i++)
        len = rth_text_append(buf, size, len, "%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "",
                     ull(ev[i].frame), double(ev[i].wait_ns) / 1000.0, ev[i].reason);
    len = rth_text_append(buf, size, len, "],");
    const int room = len < size ? size - len : 0;
    return len + gl_renderer_present_thread_json(room > 0 ? buf + len : nullptr, room);
}

}  // extern "C"
