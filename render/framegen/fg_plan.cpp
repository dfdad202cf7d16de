// Frame generation's planning arithmetic (fg_plan.h). The thresholds are
// the pacing contract between the flip handler and the tick: a guest frame
// that covers 98.5 % of a refresh interval takes that interval, real and
// generated frames share 85 % of the guest period, and a present late by
// half a step or more restarts the cadence rather than chasing it.
#include "render/framegen/fg_plan.h"

#include <cmath>

#include "render/gl/gl_rt_ring.h"

extern "C" {

int32_t fg_slots(double p, double r)
{
    if (p <= 0 || r <= 0)
        return 0;
    const double x = 1.0 / (p * r);
    for (int32_t k = 1; k < 64; k++)
        if (k * x >= FG_COVER)
            return k;
    return 64;
}

double fg_plan_hz(double p, double r)
{
    if (p <= 0 || r <= 0)
        return r;
    return fg_slots(p, r) / p;
}

int32_t fg_plan(double p, double h, double c_real, double c_gen, double share, int32_t max)
{
    if (h <= 0 || p <= 0 || max < 1)
        return 0;
    const double g = std::floor(h * p + 0.5);
    if (g < 2)
        return 0;
    const double budget = p * share - (c_real > 0 ? c_real : 0);
    if (budget <= 0)
        return 0;
    // Unknown cost: one frame to measure, when a third of the share is free.
    if (c_gen <= 0)
        return budget >= p * share / 3 ? 1 : 0;
    const double n = std::floor(budget / c_gen);
    const double cap = g - 1 < max ? g - 1 : max;
    return int32_t(n < 0 ? 0 : n < cap ? n : cap);
}

double fg_step_s(double p, double r, int32_t n)
{
    if (r > 0)
        return 1.0 / r;
    if (n > 0 && p > 0)
        return p / (n + 1);
    return p > 0 ? p : 0;
}

uint64_t fg_next_due(uint64_t due, uint64_t now, uint64_t step)
{
    if (due != 0 && due <= now && now - due < step / 2)
        return due + step;
    return now + step;
}

double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t period)
{
    if (period == 0)
        return 0;
    const double x = (double(elapsed) + double(step)) / double(period);
    return x < FG_COVER ? x : 0;
}

int32_t fg_pace_note(FgPacer* p, double now, double period, double slack)
{
    if (period <= 0)
        return 0;
    if (!p->armed) {
        p->armed = 1;
        p->due = now + period;
        return 0;
    }
    if (now > p->due + slack) {
        p->due = now + period;
        return 1;
    }
    if (now < p->due - period) {
        p->due = now + period;
        return 0;
    }
    p->due += period;
    return 0;
}

uint64_t host_now_ns_rthf(void) { return rt_now_ns(); }

}  // extern "C"
