// The breaker, the ceiling and the cost model as pure records
// (fg_throttle.h). The breaker doubles its hold while trips keep coming
// within its window of the last hold's end, so a steady fault backs off
// to the longest hold and an isolated one costs the shortest. The
// ceiling lowers the cap below the level that failed and gives one frame
// back per interval. The cost model smooths samples (0.2 new) and, while
// its estimate leaves no room, grants a probe after a probe interval that
// doubles for as long as fresh samples still do not fit.
#include "render/framegen/fg_throttle.h"

#include <algorithm>

extern "C" {

void fg_breaker_init(FgBreaker* b, double initial, double max, double window)
{
    *b = FgBreaker{};
    b->open_until = b->last_until = -1e30;
    b->initial_backoff = initial;
    b->max_backoff = max;
    b->window = window;
}

double fg_breaker_trip(FgBreaker* b, double now, const char* reason)
{
    b->trips++;
    b->reason = reason;
    if (b->open_until > now)
        return b->open_until;
    if (b->backoff > 0 && b->window >= now - b->last_until)
        b->backoff = std::min(2 * b->backoff, b->max_backoff);
    else
        b->backoff = b->initial_backoff;
    b->open_until = b->last_until = now + b->backoff;
    return b->backoff;
}

int32_t fg_breaker_open(const FgBreaker* b, double now) { return now >= b->open_until ? 1 : 0; }

void fg_ceiling_init(FgCeiling* c, int32_t max, double raise_interval)
{
    c->level = c->max = max;
    c->last_raise = -1e30;
    c->raise_interval = raise_interval;
}

void fg_ceiling_trip(FgCeiling* c, int32_t level, double now)
{
    if (level < 1)
        return;
    const int32_t v = level >= 3 ? level : 2;
    if (v <= c->level)
        c->level = v - 1;
    c->last_raise = now;
}

int32_t fg_ceiling_get(FgCeiling* c, double now)
{
    if (c->level >= c->max)
        return c->level;
    while (now - c->last_raise >= c->raise_interval) {
        c->level++;
        c->last_raise = c->last_raise < -1e29 ? now : c->last_raise + c->raise_interval;
        if (c->level >= c->max)
            break;
    }
    return c->level;
}

void fg_cost_init(FgCostModel* m, double initial_probe_interval, double max_probe_interval)
{
    *m = FgCostModel{};
    m->probe_interval = m->initial_probe_interval = initial_probe_interval;
    m->max_probe_interval = max_probe_interval;
    m->over_since = -1;
}

void fg_cost_cold(FgCostModel* m, int32_t count) { m->cold = std::max(m->cold, count); }

void fg_cost_add(FgCostModel* m, double sample, double budget)
{
    if (sample <= 0)
        return;
    if (m->cold > 0) {
        m->cold--;
        m->skipped++;
        return;
    }
    m->samples++;
    if (m->probing) {
        m->estimate = sample;
        m->probing = 0;
        m->probe_interval = budget > 0 && sample > budget
                                ? std::min(2 * m->probe_interval, m->max_probe_interval)
                                : m->initial_probe_interval;
    } else if (m->estimate > 0) {
        if (m->clamp_spikes)
            sample = std::min(sample, 4 * m->estimate);
        m->estimate = 0.2 * sample + 0.8 * m->estimate;
    } else {
        m->estimate = sample;
    }
    if (budget <= 0 || budget >= m->estimate)
        m->over_since = -1;
}

double fg_cost_estimate(FgCostModel* m, double now, double budget)
{
    if (m->estimate <= 0)
        return 0;
    if (m->probing) {
        if (now - m->probe_start < m->probe_interval)
            return m->estimate;
        // The probe's sample never came: start over the wait for the next.
        m->probing = 0;
        m->over_since = now;
    }
    if (budget > 0 && m->estimate > budget) {
        if (m->over_since < 0) {
            m->over_since = now;
            return m->estimate;
        }
        if (now - m->over_since >= m->probe_interval) {
            m->over_since = now;
            m->probing = 1;
            m->probe_start = now;
            m->probes++;
            return 0;
        }
        return m->estimate;
    }
    m->over_since = -1;
    return m->estimate;
}

}  // extern "C"
