// Pass planning's arithmetic, the cost model, the rules of the generation
// slots, and the two plugin calls built on the plan: one that renders all
// passes of a frame and one that hands temporal blending to pass images.
#include "render/framegen/render_pass_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend/mod_host.h"
#include "mods/mod_runtime.h"

namespace {

// Turns the display's present times into the phases at which in-between images are rendered, and
// limits their number by what passes have been measured to cost. The cost model is fed one sample
// per pass and once per plan; it yields an estimate of 0 while it is warming up, which the planner
// treats as an unknown cost. The slot functions choose which generation to overwrite and which
// images to show or blend for a phase. Apart from the cached budget percentage and the cross-fade
// flag, the functions work on what the caller passes in.
int32_t s_budget_pct = -1;
int32_t s_crossfade = 0;  // passes were refused at the last frame call

}  // namespace

extern "C" {

// Lists the presents inside the window, cuts the list to the pass limit and budget, and spreads
// the rest evenly. Phases are written in 1/65536 of the window. With start 0, span 4, period 1,
// first present 0 and max_passes 2, the candidates are 0.25, 0.5 and 0.75, and the result is 16384
// and 49152.
uint32_t render_pass_plan_phases(const RenderPassPlanInput* in, uint32_t* phases, uint32_t* candidates)
{
    if (candidates)
        *candidates = 0;
    if (!in || !phases || in->max_passes == 0)
        return 0;
    const double span = in->window_span, period = in->present_period, start = in->window_start;
    // The negated comparisons also reject NaN, which a plain span <= 0.0 would let through.
    if (!(span > 0.0) || !std::isfinite(span) || !(period > 0.0) || !std::isfinite(period) ||
        !std::isfinite(in->first_present) || !std::isfinite(start))
        return 0;
    const double end = start + span;
    double first = in->first_present;
    // Moves to the first present strictly after the start: with start 10, period 2 and first 7.5,
    // the step is (1 + 1) * 2, giving 11.5. A present exactly at the start moves on by one period.
    if (first <= start)
        first += (std::floor((start - first) / period) + 1.0) * period;
    if (!(first < end))
        return 0;

    double cand[RENDER_PASS_PLAN_CANDIDATES];
    uint32_t k = 0;
    for (double p = first; p < end && k < RENDER_PASS_PLAN_CANDIDATES; p += period) {
        const double phase = (p - start) / span;
        if (phase < 1.0 / 64.0)
            continue;
        // p < end does not fully rule this out, as the division can round up to 1.
        if (phase >= 1.0)
            break;
        cand[k++] = phase;
    }
    if (k == 0)
        return 0;
    // Reports the presents found before the pass limit and budget reduce them; it stays 0 on the
    // earlier returns.
    if (candidates)
        *candidates = k;

    uint32_t n = std::min({k, in->max_passes, uint32_t(RENDER_PASS_PLAN_MAX)});
    // A negative budget means no limit. With a known cost, a budget of 10 and a cost of 3 allow 3
    // passes; with a cost of 0, any positive budget allows a single pass, which can then be
    // measured.
    if (in->budget >= 0.0) {
        if (in->cost > 0.0)
            n = uint32_t(std::min(double(n), std::floor(in->budget / in->cost)));
        else
            n = std::min(n, in->budget > 0.0 ? 1u : 0u);
    }
    if (n == 0)
        return 0;

    uint32_t written = 0;
    int64_t last = -1;
    for (uint32_t i = 0; i < n; i++) {
        int64_t idx = i;
        // Takes the candidate at the middle of each of n equal shares: for k = 3 and n = 2 the
        // indices are floor(0.75) = 0 and floor(2.25) = 2.
        if (n < k)
            idx = std::min<int64_t>(int64_t(std::floor((i + 0.5) * double(k) / double(n))), int64_t(k) - 1);
        if (idx == last)
            continue;
        last = idx;
        const double q = std::floor(cand[idx] * 65536.0 + 0.5);
        // A phase just under 1 can round to 65536, the end of the window, so it is held at 65535.
        phases[written++] = uint32_t(std::clamp(q, 1.0, 65535.0));
    }
    return written;
}

void render_pass_cost_add(RenderPassCostModel* m, double ticks, int tainted)
{
    if (!m || !(ticks >= 0.0) || !std::isfinite(ticks))
        return;
    // A pass that had to allocate pays a one-off price: left out, unless
    // every pass allocates.
    if (tainted && m->tainted_run < 8) {
        m->tainted_run++;
        return;
    }
    // Eight tainted samples in a row are dropped and the ninth is accepted, which starts the run
    // again. Any accepted sample also clears the plan count, so render_pass_cost_note_plan counts
    // only plans since the last sample.
    m->tainted_run = 0;
    m->plans = 0;
    if (m->samples < 3) {
        m->warm[m->samples++] = ticks;
        if (m->samples == 3) {
            double w[3] = {m->warm[0], m->warm[1], m->warm[2]};
            std::sort(w, w + 3);
            // The median ignores one outlier: samples 9, 2 and 3 give 3.
            m->estimate = w[1];
            if (m->reference > 0.0) {
                // A rewarm that found the pass no cheaper waits longer next time.
                const uint32_t every = m->rewarm_every;
                // A median at or below 75% of the old estimate returns to the default interval of
                // 30 plans. Otherwise the interval goes to 60 and then doubles up to 960.
                m->rewarm_every = w[1] <= 0.75 * m->reference ? 0 : every ? std::min(every, 480u) * 2 : 60;
                m->reference = 0.0;
            }
        }
        return;
    }
    m->estimate = m->estimate > 0.0 ? 0.75 * m->estimate + 0.25 * ticks : ticks;
}

double render_pass_cost_estimate(const RenderPassCostModel* m) { return m && m->samples >= 3 ? m->estimate : 0.0; }

// Starts a new warm-up and returns 1 once enough plans have passed without a sample. Without it,
// an estimate too high for the budget would allow no pass, and so no sample could ever lower it.
int32_t render_pass_cost_note_plan(RenderPassCostModel* m)
{
    if (!m || m->samples < 3)
        return 0;
    m->plans++;
    if (m->plans < (m->rewarm_every ? m->rewarm_every : 30u))
        return 0;
    m->reference = m->estimate;
    m->samples = 0;
    m->plans = 0;
    return 1;
}

// Adds the prior pass time back to the spare time, so that passes do not shrink their own next
// budget. Spare 4, prior 2 and fraction 0.8 give 4.8, capped at span.
double render_pass_budget(double spare, double prior_pass, double span, double fraction)
{
    if (!(span > 0.0) || !(fraction > 0.0))
        return 0.0;
    return std::min(span, (std::max(prior_pass, 0.0) + std::max(spare, 0.0)) * std::min(fraction, 1.0));
}

double render_pass_ema(double average, double sample)
{
    if (!(sample >= 0.0) || !std::isfinite(sample))
        return average;
    return average <= 0.0 ? sample : 0.75 * average + 0.25 * sample;
}

// Prefers a slot whose valid bit is clear, then the one with the lowest order. The current slot is
// never chosen, so a single slot that is current gives -1. The first loop stops at 32, the width
// of the mask.
int32_t render_pass_generation_write(int32_t current, uint32_t valid_mask, const uint64_t* orders, int32_t count)
{
    if (count <= 0 || !orders)
        return -1;
    for (int32_t i = 0; i < std::min(count, 32); i++)
        if (i != current && !((valid_mask >> i) & 1u))
            return i;
    int32_t best = -1;
    for (int32_t i = 0; i < count; i++)
        if (i != current && (best < 0 || orders[i] < orders[best]))
            best = i;
    return best;
}

int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t* orders, int32_t count)
{
    int32_t best = -1;
    for (int32_t i = 0; orders && i < std::min(count, 32); i++)
        if (((mask >> i) & 1u) && (best < 0 || orders[i] < orders[best]))
            best = i;
    return best;
}

// With flip set the position is ignored, so equal-sized rectangles at (0,0) and (0,240) match, as
// with two display buffers.
int32_t render_pass_gen_flip_matches(int32_t flip, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t phase,
                                     int32_t x2, int32_t y2, int32_t w2, int32_t h2, uint32_t phase2)
{
    return w == w2 && h == h2 && phase == phase2 && (flip || (x == x2 && y == y2));
}

// Expects alphas in ascending order, in 1/65536. For 16384 and 49152, phase 0.5 gives images 0 and
// 1 with fraction 0.5. Before the first or after the last alpha, that single image is used for
// both.
int32_t render_pass_select(const uint32_t* alphas, uint32_t count, double phase, uint32_t* lower, uint32_t* upper,
                           double* fraction)
{
    if (!alphas || count == 0 || !lower || !upper || !fraction || std::isnan(phase))
        return 0;
    const double p = phase * 65536.0;
    *lower = *upper = 0;
    *fraction = 0.0;
    if (p <= double(alphas[0]))
        return 1;
    for (uint32_t i = 1; i < count; i++) {
        if (double(alphas[i]) <= p)
            continue;
        // Earlier iterations ensure alphas[i - 1] <= p < alphas[i], so the divisor is above zero.
        // Fractions within 1/256 of either end become one image without blending.
        const double lo = alphas[i - 1], f = (p - lo) / (double(alphas[i]) - lo);
        if (f <= 1.0 / 256.0) {
            *lower = *upper = i - 1;
        } else if (f >= 255.0 / 256.0) {
            *lower = *upper = i;
        } else {
            *lower = i - 1;
            *upper = i;
            *fraction = f;
        }
        return 1;
    }
    *lower = *upper = count - 1;
    return 1;
}

int32_t render_pass_gen_select(const uint32_t* alphas, uint32_t count, double phase, uint32_t* lower,
                               uint32_t* upper, double* fraction)
{
    // Written so that NaN fails as well; the outputs are then left unwritten.
    if (!(phase <= 4.0))
        return 0;
    return render_pass_select(alphas, count, phase, lower, upper, fraction);
}

int32_t render_pass_gen_select_mode(const uint32_t* alphas, uint32_t count, double phase, int32_t hold,
                                    uint32_t* lower, uint32_t* upper, double* fraction)
{
    if (!render_pass_gen_select(alphas, count, phase, lower, upper, fraction))
        return 0;
    if (hold) {
        *upper = *lower;
        *fraction = 0.0;
    }
    return 1;
}

int32_t render_pass_budget_parse(const char* text)
{
    const int n = text ? std::atoi(text) : 0;
    // Values outside 5 to 100 are replaced by 80, not clamped, and text without a leading number
    // becomes 0 and so 80 too.
    return n >= 5 && n <= 100 ? n : 80;
}

int32_t render_pass_budget_percent(void)
{
    if (s_budget_pct < 0)
        s_budget_pct = render_pass_budget_parse(std::getenv("PSX_RENDER_PASS_BUDGET"));
    return s_budget_pct;
}

uint32_t psx_mod_render_pass_frame(CPUState* ctx, const RenderPassFrameRequest* request, RenderPassDrawFn fn,
                                   void* user)
{
    // While the renderer refuses passes the in-betweens cross-fade; once
    // they run again, temporal blending holds for their images.
    const int32_t status = psx_mod_render_pass_status();
    const int32_t refused = status == RENDER_PASS_GL_REFUSES || status == RENDER_PASS_DISABLED;
    // The blend mode is set only when the state changes, and before the request is checked, so
    // even an invalid request keeps it up to date.
    if (refused != s_crossfade) {
        s_crossfade = refused;
        psx_mod_set_frame_interpolation_blend(refused ? 1 : 2);
    }
    if (!ctx || !request || !fn || request->struct_size < sizeof(RenderPassFrameRequest) || request->frames == 0 ||
        request->w == 0 || request->h == 0)
        return 0;
    uint32_t phases[RENDER_PASS_PLAN_MAX];
    const uint32_t n = psx_mod_render_pass_plan(request->frames, request->offset, phases, RENDER_PASS_PLAN_MAX);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        const RenderPassRequest rq = {sizeof(RenderPassRequest), phases[i], request->x, request->y, request->w,
                                      request->h};
        // A pass that fails is not counted, but the remaining phases are still tried.
        if (psx_mod_render_pass(ctx, &rq, fn, user))
            kept++;
    }
    return kept;
}

int32_t psx_mod_activate_render_pass_rate(const char* package_id, const char* feature_id, const char* option_id,
                                          int32_t flip)
{
    uint32_t rate = 0;  // the display's refresh
    char value[17];
    if (package_id && feature_id && option_id &&
        psx_mod_option_value(package_id, feature_id, option_id, value, sizeof value) &&
        std::strcmp(value, "display") != 0) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(value, &end, 10);
        // strtoul itself accepts leading spaces and a sign, so the first character must be a
        // digit. "60" gives 60; "60Hz" and "-5" give 0.
        rate = value[0] >= '0' && value[0] <= '9' && *end == '\0' && n <= 0xFFFFFFFFul ? uint32_t(n) : 0;
    }
    // Matches blend mode 2 set below, so the next frame call switches only if passes are refused.
    s_crossfade = 0;
    if (!psx_mod_set_frame_interpolation_source(1) || !psx_mod_set_render_pass_flip(flip) ||
        !psx_mod_set_frame_interpolation_blend(2))
        return 0;
    return psx_mod_set_frame_interpolation(rate);
}

}  // extern "C"
