// What a guest frame costs the render thread, for dynamic resolution: the
// replay opens a measured frame at the first command after a frame
// boundary and closes it at the boundary's own command. CPU cost is the
// wall time between them less the render thread's idle time and its
// buffer swaps; GPU cost comes from GL_TIME_ELAPSED queries, kept up to 8
// frames in flight so that a result is read only once it is available and
// the replay never stalls on the GPU. A frame whose context left the
// render thread (an acquire) is spoilt: it and every frame whose GPU time
// was still pending are dropped from the counts.
//
// Everything here but the switch and the counters belongs to the render
// thread; the counters are added to atomically and read with plain loads.
#include <atomic>
#include <cstdlib>

#include "render/framegen/fg_state.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_rt.h"

extern "C" {

uint64_t s_rthf_swap_ns = 0;
double s_fg_real_ema = 0.0, s_fg_real_gpu_ema = 0.0;

}  // extern "C"

namespace {

constexpr int k_slots = 8;     // frames of queries in flight
constexpr int k_segments = 4;  // queries per frame

std::atomic<int> s_rthf_want{0};
uint8_t s_rthf_open = 0, s_rthf_taint = 0, s_rthf_paused = 0;
uint64_t s_rthf_t0 = 0, s_rthf_idle0 = 0, s_rthf_swap0 = 0;
// Time left out of the open frame (in-between frames drawn inside it),
// and where the running pause began.
uint64_t s_rthf_excl = 0, s_rthf_pause_t0 = 0, s_rthf_pause_swap = 0;

// -1 not decided yet, 0 off, 1 on.
int s_rthf_qok = -1;
GLuint s_rthf_q[k_slots][k_segments] = {};
int s_rthf_nseg[k_slots] = {};
uint64_t s_rthf_slot_cpu[k_slots] = {};
uint32_t s_rthf_head = 0, s_rthf_tail = 0;
bool s_rthf_has_q = false;

std::atomic<uint64_t> s_rthf_frames{0}, s_rthf_cost_ns{0}, s_rthf_cpu_ns{0}, s_rthf_gpu_ns{0},
    s_rthf_gpu_frames{0}, s_rthf_dropped{0};

void ema(double* avg, uint64_t ns)
{
    const double s = double(ns) / 1e9;
    *avg = *avg > 0.0 ? 0.1 * s + 0.9 * *avg : s;
}

bool timer_wanted()
{
    if (!p_glGenQueries || !p_glBeginQuery || !p_glEndQuery || !p_glGetQueryObjectui64v)
        return false;
    const char* v = std::getenv("PSX_DYNRES_GPU_TIMER");
    return !(v && v[0] == '0');
}

// Finished GPU frames, oldest first, up to the first still pending.
void collect()
{
    while (s_rthf_tail != s_rthf_head) {
        const uint32_t slot = s_rthf_tail & (k_slots - 1);
        const int n = s_rthf_nseg[slot];
        GLuint64 ready = 0;
        p_glGetQueryObjectui64v(s_rthf_q[slot][n - 1], GL_QUERY_RESULT_AVAILABLE, &ready);
        if (!ready)
            return;
        uint64_t gpu = 0;
        for (int i = 0; i < n; i++) {
            GLuint64 t = 0;
            p_glGetQueryObjectui64v(s_rthf_q[slot][i], GL_QUERY_RESULT, &t);
            gpu += t;
        }
        const uint64_t cpu = s_rthf_slot_cpu[slot];
        s_rthf_cpu_ns.fetch_add(cpu);
        s_rthf_gpu_ns.fetch_add(gpu);
        s_rthf_cost_ns.fetch_add(cpu > gpu ? cpu : gpu);
        s_rthf_frames.fetch_add(1);
        s_rthf_gpu_frames.fetch_add(1);
        ema(&s_fg_real_ema, cpu);
        ema(&s_fg_real_gpu_ema, gpu);
        s_rthf_tail++;
    }
}

}  // namespace

extern "C" {

int gl_renderer_render_thread_measure(int on) { return s_rthf_want.exchange(on != 0 ? 1 : 0); }

void gl_renderer_render_thread_costs(GlRenderThreadCosts* out)
{
    if (!out)
        return;
    out->frames = s_rthf_frames.load(std::memory_order_relaxed);
    out->render_ns = s_rthf_cost_ns.load(std::memory_order_relaxed);
    out->cpu_ns = s_rthf_cpu_ns.load(std::memory_order_relaxed);
    out->gpu_ns = s_rthf_gpu_ns.load(std::memory_order_relaxed);
    out->gpu_frames = s_rthf_gpu_frames.load(std::memory_order_relaxed);
    out->dropped = s_rthf_dropped.load(std::memory_order_relaxed);
}

int rthf_wanted(void) { return s_rthf_want.load(std::memory_order_relaxed); }

void rthf_open(void)
{
    // Frame generation plans with the real frames' cost, measured or not.
    if (s_rthf_open || !(rthf_wanted() || s_fg_on))
        return;
    if (s_rthf_qok < 0) {
        s_rthf_qok = timer_wanted() ? 1 : 0;
        if (s_rthf_qok)
            p_glGenQueries(k_slots * k_segments, &s_rthf_q[0][0]);
    }
    s_rthf_open = 1;
    s_rthf_taint = 0;
    s_rthf_paused = 0;
    s_rthf_excl = 0;
    s_rthf_t0 = rt_now_ns();
    s_rthf_idle0 = rt_render_idle_ns();
    s_rthf_swap0 = s_rthf_swap_ns;
    s_rthf_has_q = s_rthf_qok == 1 && s_rthf_head - s_rthf_tail < uint32_t(k_slots);
    if (s_rthf_has_q) {
        const uint32_t slot = s_rthf_head & (k_slots - 1);
        s_rthf_nseg[slot] = 1;
        p_glBeginQuery(GL_TIME_ELAPSED, s_rthf_q[slot][0]);
    }
}

void rthf_close(void)
{
    if (!s_rthf_open)
        return;
    if (s_rthf_paused)
        rthf_resume();
    s_rthf_open = 0;
    const uint64_t now = rt_now_ns();
    if (s_rthf_has_q)
        p_glEndQuery(GL_TIME_ELAPSED);
    if (s_rthf_taint) {
        s_rthf_head++;
        s_rthf_tail = s_rthf_head;
        s_rthf_dropped.fetch_add(1);
        return;
    }
    const int64_t away =
        int64_t((rt_render_idle_ns() + s_rthf_swap_ns) - (s_rthf_idle0 + s_rthf_swap0)) + int64_t(s_rthf_excl);
    const int64_t c = int64_t(now - s_rthf_t0) - away;
    const uint64_t cpu = c > 0 ? uint64_t(c) : 0;
    if (s_rthf_has_q) {
        s_rthf_slot_cpu[s_rthf_head & (k_slots - 1)] = cpu;
        s_rthf_head++;
    } else {
        s_rthf_cpu_ns.fetch_add(cpu);
        s_rthf_cost_ns.fetch_add(cpu);
        s_rthf_frames.fetch_add(1);
        ema(&s_fg_real_ema, cpu);
    }
    if (s_rthf_qok == 1)
        collect();
}

void rthf_pause(void)
{
    if (!s_rthf_open || s_rthf_paused)
        return;
    s_rthf_paused = 1;
    s_rthf_pause_t0 = rt_now_ns();
    s_rthf_pause_swap = s_rthf_swap_ns;
    if (s_rthf_has_q)
        p_glEndQuery(GL_TIME_ELAPSED);
}

void rthf_resume(void)
{
    if (!s_rthf_paused)
        return;
    s_rthf_paused = 0;
    s_rthf_excl += rt_now_ns() - s_rthf_pause_t0;
    s_rthf_swap_ns = s_rthf_pause_swap;
    if (!s_rthf_has_q)
        return;
    const uint32_t slot = s_rthf_head & (k_slots - 1);
    if (s_rthf_nseg[slot] >= k_segments) {
        // No segment left: the frame is not measured, but every begun
        // query still gets its end.
        s_rthf_taint = 1;
        p_glBeginQuery(GL_TIME_ELAPSED, s_rthf_q[slot][k_segments - 1]);
        return;
    }
    p_glBeginQuery(GL_TIME_ELAPSED, s_rthf_q[slot][s_rthf_nseg[slot]++]);
}

void rthf_taint(void)
{
    if (s_rthf_open)
        s_rthf_taint = 1;
}

// The stopping thread owns the context: a query left running is ended
// before its name goes, or the next start could not begin one. The
// averages go too: they are what frames cost on this context, and frame
// generation would plan the next one's with them (a slow scene measured
// before a restart left no room for any in-between frame after it).
void rthf_reset(void)
{
    if (s_rthf_open && s_rthf_has_q && !s_rthf_paused)
        p_glEndQuery(GL_TIME_ELAPSED);
    if (s_rthf_qok == 1 && p_glDeleteQueries)
        p_glDeleteQueries(k_slots * k_segments, &s_rthf_q[0][0]);
    s_rthf_qok = -1;
    s_rthf_open = 0;
    s_rthf_taint = 0;
    s_rthf_paused = 0;
    s_rthf_has_q = false;
    s_rthf_head = s_rthf_tail = 0;
    s_fg_real_ema = s_fg_real_gpu_ema = 0.0;
}

}  // extern "C"
