// A guest flip's plan: the slots the guest frame covers at the host's
// refresh, the budget left after the real frame, the generation cost and
// the ceiling, turned into the count and the schedule of its in-between
// frames; and the emulation thread's note of a late guest.
#include "render/framegen/fg_state.h"

extern "C" {

uint8_t s_fg_on = 0;
int32_t s_fg_reproject = 0;
double s_fg_guest_hz = FG_GUEST_HZ, s_fg_refresh_hz = 0, s_fg_swap_ema = 0, s_fg_fit_s = 0;
int32_t s_fg_flip_vb = 1, s_fg_last_slots = 0, s_fg_last_n = 0;
uint64_t s_fg_t0 = 0, s_fg_flip_ns = 0, s_fg_step_ns = 0, s_fg_due = 0;
int32_t s_fg_n = 0, s_fg_k = 0;
FgPacer s_fg_pace = {0, 0};
std::atomic<int32_t> s_fg_late{0};

void fg_plan_numbers(void)
{
    const double p = s_fg_flip_vb / fg_guest_hz();
    s_fg_last_slots = fg_slots(p, s_fg_refresh_hz);
    const double c_real = s_fg_flip_vb * s_fg_real_ema + s_fg_swap_ema;
    s_fg_fit_s = FG_BUDGET_SHARE * p - c_real - s_fg_swap_ema;
    fg_gen_cost_collect();
}

int32_t fg_plan_flip(double now, int32_t forced)
{
    fg_plan_numbers();
    const double p = s_fg_flip_vb / fg_guest_hz();
    const int32_t slots = s_fg_last_slots;
    const double c_real = s_fg_flip_vb * s_fg_real_ema + s_fg_swap_ema;
    int32_t n;
    if (forced) {
        n = (slots > 2 ? slots : 2) - 1;
    } else {
        const double e = fg_cost_now(now);
        const double c_gen = e > 0 ? e + s_fg_swap_ema : 0;
        const double h = fg_plan_hz(p, s_fg_refresh_hz);
        n = fg_plan(p, h, c_real, c_gen, FG_BUDGET_SHARE, fg_ceiling_level(now));
    }
    s_fg_last_n = n;
    return n;
}

void fg_schedule_flip(int32_t n, uint64_t t0)
{
    const double p = s_fg_flip_vb / fg_guest_hz();
    s_fg_n = n;
    s_fg_k = 1;
    s_fg_t0 = t0;
    s_fg_flip_ns = uint64_t(p * 1e9);
    s_fg_step_ns = uint64_t(fg_step_s(p, s_fg_refresh_hz, n) * 1e9);
    if (s_fg_due < s_fg_t0 || s_fg_due > s_fg_t0 + s_fg_step_ns)
        s_fg_due = s_fg_t0;
}

void fg_pace_guest(double now)
{
    if (!s_fg_on || !(s_fg_guest_hz > 1))
        return;
    if (fg_pace_note(&s_fg_pace, now, 1.0 / s_fg_guest_hz, 2.0 / s_fg_guest_hz))
        s_fg_late.exchange(1);
}

}  // extern "C"
