// The render thread's breaker, ceiling and cost model, the faults a
// guest flip trips them with, and the timing of generated frames that
// feeds the cost model. A generated frame is timed on the GPU with a
// GL_TIME_ELAPSED query from a ring of four, read back only once its
// result is available at a later flip, so the render thread never waits
// for the GPU; without timer queries no sample is taken and the planner
// keeps treating the cost as unknown (one frame where a third of the
// budget is free).
#include <atomic>
#include <cstring>

#include "render/framegen/fg_state.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt_ring.h"

extern "C" {

uint64_t s_fg_last_gen_ns = 0;
double s_fg_gen_cpu_ms = 0, s_fg_gen_gpu_ms = 0;
std::atomic<double> s_fg_cost_ema_pub{0};
std::atomic<uint32_t> s_fg_gen_cost_seq{0};
std::atomic<uint64_t> s_fg_gen_measured{0}, s_fg_gen_cost_ns{0};
uint32_t s_fg_trip_late = 0, s_fg_trip_bp = 0, s_fg_trip_behind = 0;
uint64_t s_fg_ignored_late = 0, s_fg_ignored_bp = 0;

}  // extern "C"

namespace {

FgBreaker s_fg_brk;
int32_t s_fg_brk_init = 0;  // 1 + the method the breaker is set up for
FgCeiling s_fg_ceil;
uint8_t s_fg_ceil_init = 0;
FgCostModel s_fg_cost;
uint8_t s_fg_cost_init = 0;
uint64_t s_fg_bp_ns_seen = 0;

// The query ring: begun (qh) and read back (qt), and the CPU time of the
// frame each query timed.
GLuint s_fg_q[4];
uint64_t s_fg_q_cpu[4];
uint32_t s_fg_qh = 0, s_fg_qt = 0;
int32_t s_fg_qok = -1;  // -1 undecided, 1 usable, 0 not
uint8_t s_fg_q_open = 0;

FgBreaker& breaker()
{
    if (s_fg_brk_init != 1 + s_fg_reproject) {
        // Reprojection is cheap and recovers fast: shorter holds.
        if (s_fg_reproject)
            fg_breaker_init(&s_fg_brk, 0.1, 1.0, 1.0);
        else
            fg_breaker_init(&s_fg_brk, 0.5, 8.0, 2.0);
        s_fg_brk_init = 1 + s_fg_reproject;
    }
    return s_fg_brk;
}

FgCeiling& ceiling()
{
    if (!s_fg_ceil_init) {
        fg_ceiling_init(&s_fg_ceil, 15, 2.0);
        s_fg_ceil_init = 1;
    }
    return s_fg_ceil;
}

FgCostModel& cost()
{
    if (!s_fg_cost_init) {
        fg_cost_init(&s_fg_cost, 2.0, 16.0);
        s_fg_cost_init = 1;
    }
    s_fg_cost.clamp_spikes = s_fg_reproject ? 1 : 0;
    return s_fg_cost;
}

// The level being planned: the pending sequence's, else the last flip's.
int32_t planned_level() { return s_fg_k <= s_fg_n && s_fg_n > 0 ? s_fg_n : s_fg_last_n; }

bool recently_generating(uint64_t now_ns)
{
    return s_fg_last_gen_ns != 0 && now_ns - s_fg_last_gen_ns < 500000000ull;
}

}  // namespace

extern "C" {

double fg_trip(const char* reason)
{
    FgBreaker& b = breaker();
    if (reason && reason[0] == 'g')
        s_fg_trip_late++;
    else
        s_fg_trip_bp++;
    const double now = double(rt_now_ns()) * 1e-9;
    const double r = fg_breaker_trip(&b, now, reason);
    fg_ceiling_trip(&ceiling(), planned_level(), now);
    return r;
}

int32_t fg_ceiling_level(double now) { return fg_ceiling_get(&ceiling(), now); }

double fg_cost_now(double now)
{
    const double e = fg_cost_estimate(&cost(), now, s_fg_fit_s);
    s_fg_cost_ema_pub.store(s_fg_cost.estimate);
    return e;
}

int32_t fg_breaker_ready(double now) { return fg_breaker_open(&breaker(), now); }

const FgBreaker* fg_breaker_state(void) { return s_fg_brk_init ? &s_fg_brk : nullptr; }
const FgCeiling* fg_ceiling_state(void) { return &ceiling(); }
const FgCostModel* fg_cost_state(void) { return &cost(); }
void fg_gen_cost_cold(int32_t count) { fg_cost_cold(&cost(), count); }

void fg_flip_faults(uint64_t now_ns, uint64_t prod_wait_ns, int32_t stale)
{
    const bool gen = recently_generating(now_ns);
    if (s_fg_late.exchange(0)) {
        // Reprojection that costs under 3 ms is not what made the guest late.
        if (gen && !(s_fg_reproject && s_fg_gen_cpu_ms < 3.0))
            fg_trip("guest late");
        else
            s_fg_ignored_late++;
    }
    const double d = double(prod_wait_ns - s_fg_bp_ns_seen) * 1e-9;
    s_fg_bp_ns_seen = prod_wait_ns;
    const double limit = s_fg_flip_vb * 0.25 / fg_guest_hz();
    if (d > limit) {
        if (gen)
            fg_trip("queue backed up");
        else
            s_fg_ignored_bp++;
    } else if (d > 0) {
        s_fg_ignored_bp++;
    }
    if (gen && stale) {
        s_fg_trip_behind++;
        fg_ceiling_trip(&ceiling(), planned_level(), double(now_ns) * 1e-9);
    }
}

void fg_tick_behind(uint64_t now_ns)
{
    if (!recently_generating(now_ns))
        return;
    s_fg_trip_behind++;
    fg_ceiling_trip(&ceiling(), s_fg_n, double(now_ns) * 1e-9);
}

void fg_gen_time_begin(void)
{
    if (s_fg_qok < 0) {
        s_fg_qok = p_glGenQueries && p_glBeginQuery && p_glEndQuery && p_glGetQueryObjectui64v ? 1 : 0;
        if (s_fg_qok)
            p_glGenQueries(4, s_fg_q);
    }
    s_fg_q_open = 0;
    if (s_fg_qok != 1 || s_fg_qh - s_fg_qt >= 4)
        return;
    p_glBeginQuery(GL_TIME_ELAPSED, s_fg_q[s_fg_qh % 4]);
    s_fg_q_open = 1;
}

void fg_gen_time_end(uint64_t cpu_ns)
{
    if (!s_fg_q_open)
        return;
    p_glEndQuery(GL_TIME_ELAPSED);
    s_fg_q_cpu[s_fg_qh % 4] = cpu_ns;
    s_fg_qh++;
    s_fg_q_open = 0;
}

void fg_gen_cost_collect(void)
{
    while (s_fg_qok > 0 && s_fg_qt != s_fg_qh) {
        const uint32_t i = s_fg_qt % 4;
        GLuint64 ready = 0, g = 0;
        p_glGetQueryObjectui64v(s_fg_q[i], GL_QUERY_RESULT_AVAILABLE, &ready);
        if (!ready)
            break;
        p_glGetQueryObjectui64v(s_fg_q[i], GL_QUERY_RESULT, &g);
        const uint64_t c = s_fg_q_cpu[i];
        const double sample = double(c > g ? c : g) * 1e-9;
        fg_cost_add(&cost(), sample, s_fg_fit_s);
        s_fg_cost_ema_pub.store(s_fg_cost.estimate);
        s_fg_gen_cost_seq.fetch_add(1);
        s_fg_gen_cost_ns.fetch_add(uint64_t(sample * 1e9));
        s_fg_gen_measured.fetch_add(1);
        s_fg_gen_cost_seq.fetch_add(1);
        s_fg_gen_gpu_ms = double(g) * 1e-6;
        s_fg_gen_cpu_ms = double(c) * 1e-6;
        s_fg_qt++;
    }
}

void fg_gen_time_forget(void)
{
    s_fg_qok = -1;
    s_fg_qh = s_fg_qt = 0;
    s_fg_q_open = 0;
}

}  // extern "C"
