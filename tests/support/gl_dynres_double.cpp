// The renderer double of dynamic resolution.
#include "tests/support/gl_dynres_double.h"

namespace {
GlDynresDouble s_double;
// Kept outside the double, so a reset leaves it set. A test whose counter is about to go out of
// scope must pass null first.
uint64_t* s_clock = nullptr;
}  // namespace

GlDynresDouble& gl_dynres_double() { return s_double; }
void gl_dynres_double_reset() { s_double = GlDynresDouble{}; }
void gl_dynres_double_use_clock(uint64_t* now_ns) { s_clock = now_ns; }

extern "C" {

int32_t __wrap_gl_renderer_set_dynamic_resolution(int on)
{
    s_double.dynamic_resolution_asked = on;
    return s_double.ceiling;
}

int32_t __wrap_gl_renderer_dynamic_resolution_ceiling(void) { return s_double.ceiling; }

void __wrap_gl_renderer_dynres_stats(GlDynresStats* out)
{
    if (!out)
        return;
    *out = s_double.stats;
    // The ceiling field overrides whatever stats holds, so a test sets it in one place.
    out->ceiling = s_double.ceiling;
}

void __wrap_gl_renderer_host_ledger(GlHostLedger* out)
{
    s_double.ledger_reads++;
    if (out)
        *out = s_double.ledger;
}

// The request is recorded and the clock moved before any refusal, so a refused step still costs
// time. A refusal leaves the stats unchanged.
int __wrap_gl_renderer_step_internal_scale_now(int32_t scale)
{
    s_double.step_requests.push_back(scale);
    if (s_clock)
        *s_clock += s_double.step_ns;
    if (s_double.refuse_steps || s_double.ceiling < 1)
        return 0;
    // Clamped to 1..ceiling: with a ceiling of 4, a request for 9 gives 4 and one for 0 gives 1.
    const int32_t to = scale < 1 ? 1 : scale > s_double.ceiling ? s_double.ceiling : scale;
    s_double.stats.last_from = s_double.stats.scale;
    s_double.stats.last_to = to;
    // Nanoseconds to milliseconds: 2500000 becomes 2.5.
    s_double.stats.last_ms = double(s_double.step_ns) / 1e6;
    s_double.stats.scale = to;
    s_double.stats.steps++;
    return 1;
}

int __wrap_gl_renderer_render_thread_active(void) { return s_double.render_thread; }

int __wrap_gl_renderer_render_thread_measure(int on)
{
    // The previous setting is the last switch recorded, or 0 before the first.
    const int previous = s_double.measure_switches.empty() ? 0 : s_double.measure_switches.back();
    s_double.measure_switches.push_back(on);
    return previous;
}

void __wrap_gl_renderer_render_thread_costs(GlRenderThreadCosts* out)
{
    if (out)
        *out = s_double.costs;
}

uint64_t __wrap_gl_renderer_render_thread_producer_wait_ns(void) { return s_double.producer_wait_ns; }

uint64_t __wrap_gl_renderer_frame_gen_costs(uint64_t* generated, uint64_t* measured, uint64_t* ns)
{
    *generated = s_double.gen_frames;
    *measured = s_double.gen_measured;
    *ns = s_double.gen_ns;
    return s_double.gen_ns;
}

void __wrap_gl_renderer_frame_gen_hold(int reason, double seconds)
{
    s_double.gen_holds.push_back({reason, seconds});
}
}
