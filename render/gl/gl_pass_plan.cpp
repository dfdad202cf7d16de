// The renderer's side of pass planning: the plan's input taken from
// temporal blending's present schedule and the host time the present path
// left idle since the last plan, and the cost model fed by every pass. The
// cost model belongs to one capture size; another size starts it afresh.
#include <algorithm>

#include "debug/debug_hooks.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"

namespace {

RenderPassCostModel s_pass_cost = {};
int s_pass_cost_w = 0, s_pass_cost_h = 0;
uint64_t s_pass_cost_rewarms = 0;
uint64_t s_idle_ticks_last = 0, s_pass_ticks_last = 0, s_present_ticks_last = 0;
RenderPassPlanDiag s_pass_plan_diag = {};

bool cost_size_matches() { return s_pass_cost_w == s_interp_w && s_pass_cost_h == s_interp_h; }

}  // namespace

extern "C" {

double gl_pass_cost_estimate(void) { return render_pass_cost_estimate(&s_pass_cost); }
uint64_t gl_pass_cost_rewarms(void) { return s_pass_cost_rewarms; }

// The costs were the old context's: planned with them, the first plans of
// the next one would spend present time measured before it (a slow scene,
// another scale) or refuse passes it has room for.
void gl_pass_plan_forget(void)
{
    s_pass_cost = RenderPassCostModel{};
    s_pass_cost_w = s_pass_cost_h = 0;
    s_idle_ticks_last = s_pass_ticks_last = s_present_ticks_last = 0;
    s_idle_ticks_accum = s_pass_ticks_accum = s_present_ticks_accum = 0;
    s_intervals_since_plan = 0;
    s_present_cost_ema = 0.0;
}

uint32_t gl_renderer_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t max, uint32_t* wanted)
{
    gl_rth_acquire("pass_plan");
    uint32_t w = 0;
    if (wanted)
        *wanted = 0;
    s_idle_ticks_last = s_idle_ticks_accum;
    s_pass_ticks_last = s_pass_ticks_accum;
    s_present_ticks_last = s_present_ticks_accum;
    s_idle_ticks_accum = s_pass_ticks_accum = s_present_ticks_accum = 0;
    const int32_t intervals = s_intervals_since_plan;
    s_intervals_since_plan = 0;
    const uint64_t end = frame_interpolation_schedule_end(&s_interp_schedule);
    if (!max || !phases || !gl_renderer_pass_ready() || intervals < 1 || !(s_interp_schedule.period > 0.0) ||
        end == 0)
        return 0;

    const double fraction = render_pass_budget_percent() / 100.0;
    const int m = pass_gen_cap(s_interp_w, s_interp_h);
    if (m <= 1)
        return 0;
    const double freq = double(gl_renderer_perf_frequency());
    const double t = freq / s_interp_source_hz;
    const bool size_ok = cost_size_matches();
    RenderPassPlanInput in;
    in.first_present = s_interp_schedule.next_slot;
    in.present_period = s_interp_schedule.period;
    in.window_start = double(end) + double(offset) * t;
    in.window_span = double(frames) * t;
    in.cost = size_ok ? render_pass_cost_estimate(&s_pass_cost) : 0.0;
    const double reserve = 2.0 * s_present_cost_ema;
    const double spare = std::max(0.0, double(s_present_ticks_last) + double(s_idle_ticks_last) - reserve);
    in.budget = render_pass_budget(spare, double(s_pass_ticks_last), in.window_span, fraction);
    in.max_passes = std::min(max, uint32_t(m - 1));
    uint32_t count = render_pass_plan_phases(&in, phases, &w);
    // An estimate that leaves no room is measured again now and then.
    if (w > 0 && size_ok && render_pass_cost_note_plan(&s_pass_cost)) {
        s_pass_cost_rewarms++;
        in.cost = 0.0;
        count = render_pass_plan_phases(&in, phases, nullptr);
    }

    RenderPassPlanDiag& d = s_pass_plan_diag;
    const double ms = freq > 0.0 ? 1000.0 / freq : 0.0;
    d.plans++;
    d.frame = s_frame_count;
    d.idle_ms = double(s_idle_ticks_last) * ms;
    d.present_ms = double(s_present_ticks_last) * ms;
    d.prior_pass_ms = double(s_pass_ticks_last) * ms;
    d.present_reserve_ms = reserve * ms;
    d.spare_ms = spare * ms;
    d.frame_ms = in.window_span * ms;
    d.cost_ms = in.cost * ms;
    d.budget_ms = in.budget * ms;
    d.wanted = w;
    d.planned = count;
    if (w > 0 && count == 0 && !(in.budget > 0.0))
        d.zero_credit_refusals++;
    if (wanted)
        *wanted = w;
    return count;
}

void gl_renderer_pass_plan_diag(RenderPassPlanDiag* out)
{
    gl_rth_acquire("pass_plan_diag");
    if (out)
        *out = s_pass_plan_diag;
}

double gl_renderer_pass_note_cost(uint64_t ticks)
{
    gl_rth_acquire("pass_note_cost");
    if (!cost_size_matches()) {
        s_pass_cost = RenderPassCostModel{};
        s_pass_cost_w = s_interp_w;
        s_pass_cost_h = s_interp_h;
    }
    // A pass that had to make GL objects pays once for them.
    const int tainted = s_pass_allocs != s_pass_allocs_begin;
    render_pass_cost_add(&s_pass_cost, double(ticks), tainted);
    s_pass_ticks_accum += ticks;
    return render_pass_cost_estimate(&s_pass_cost);
}

}  // extern "C"
