// The adaptive-rate resampling ring (see rab.h): filter design at init,
// the push with its overrun rule, and the pull with the fill controller,
// the polyphase filter and the fades.
#include "frontend/audio/rab.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double k_pi = 3.14159265358979323846;

// Row p holds the filter for a read position p/phases past a frame. Its centre tap is j = h - 1,
// which rab_pull lines up with frame F, the whole part of read_pos.
void design_filter(RabState* s)
{
    const RabConfig& c = s->cfg;
    // The cutoff is a fraction of the input's Nyquist frequency, lowered when the output is slower
    // so that nothing folds back: 48000 to 24000 Hz gives 0.46.
    const double fc = c.out_rate < c.in_rate ? 0.92 * c.out_rate / c.in_rate : 0.92;
    const double h = s->half_taps;
    for (int p = 0; p < c.phases; p++) {
        float* row = s->coeffs + size_t(p) * size_t(c.taps);
        double sum = 0;
        for (int j = 0; j < c.taps; j++) {
            const double x = j - h + 1 - double(p) / c.phases;
            const double t = x / h;
            // A Blackman window: 1 at t = 0 and 0 at t = ±1, so the outermost taps fade out
            // instead of cutting off.
            const double w =
                std::fabs(t) < 1 ? 0.42 - 0.5 * std::cos(k_pi * (t + 1)) + 0.08 * std::cos(2 * k_pi * (t + 1)) : 0.0;
            // At x = 0 the quotient would be 0/0; its limit is 1.
            const double sinc = std::fabs(x * fc) < 1e-9 ? 1.0 : std::sin(k_pi * x * fc) / (k_pi * x * fc);
            row[j] = float(w * sinc * fc);
            sum += row[j];
        }
        // Scales each row to a sum of 1. Otherwise the level would vary slightly with the phase.
        if (sum > 1e-12)
            for (int j = 0; j < c.taps; j++)
                row[j] = float(row[j] / sum);
    }
}

inline int16_t to_sample(double v)
{
    const double s = std::clamp(v * 32768.0, -32768.0, 32767.0);
    return int16_t(std::nearbyint(s));  // ties to even in the default rounding mode
}

}  // namespace

extern "C" {

// The values follow the field order of RabConfig. With ki at 0 the controller is purely
// proportional: kp 0.02 reaches the 0.005 limit at a relative error of 0.25, a fill of 135 or 225
// ms.
void rab_config_defaults(RabConfig* cfg)
{
    if (!cfg)
        return;
    *cfg = RabConfig{2, 48000.0, 48000.0, 32, 32, 180.0, 280.0, 0.02, 0.0, 0.005, 75.0, 0.75, 1.0, 12.0, 235.0};
}

// Arguments are checked before the state is touched. The memset then overwrites the buffer
// pointers, so a state that still owns buffers has to go through rab_free first.
int rab_init(RabState* state, const RabConfig* cfg)
{
    if (!state || !cfg)
        return RAB_ERR_NULL;
    if (cfg->channels != 1 && cfg->channels != 2)
        return RAB_ERR_CHANNELS;
    if (cfg->taps < 4 || (cfg->taps & 1))
        return RAB_ERR_TAPS;
    if (cfg->phases < 16)
        return RAB_ERR_PHASES;
    // Written as a negation so that a NaN rate is rejected too.
    if (!(cfg->in_rate > 0) || !(cfg->out_rate > 0))
        return RAB_ERR_RATE;
    std::memset(state, 0, sizeof *state);
    state->cfg = *cfg;
    state->half_taps = cfg->taps / 2;
    state->coeffs = static_cast<float*>(std::calloc(size_t(cfg->phases) * size_t(cfg->taps), sizeof(float)));
    if (!state->coeffs)
        return RAB_ERR_COEFF_ALLOC;
    design_filter(state);
    // The ring must hold more than the target, or the fill could not reach it and playback would
    // not start. The defaults give 280 ms: 13440 + 32 + 2 = 13474 frames.
    const double span_ms = std::max(cfg->target_ms + 40.0, cfg->capacity_ms);
    state->ring_frames = int64_t(std::floor(span_ms * cfg->in_rate / 1000.0)) + cfg->taps + 2;
    state->ring = static_cast<float*>(std::calloc(size_t(state->ring_frames) * size_t(cfg->channels), sizeof(float)));
    if (!state->ring) {
        std::free(state->coeffs);
        state->coeffs = nullptr;
        return RAB_ERR_RING_ALLOC;
    }
    state->write_pos = 0;
    // Puts the first filter window exactly on frame 0: with 32 taps, read_pos is 15 and the window
    // starts at 15 - 16 + 1.
    state->read_pos = state->half_taps - 1;
    state->ratio = cfg->in_rate / cfg->out_rate;
    state->gain = 0;
    state->primed = 0;
    state->err_filtered = state->adjust = 0;
    return RAB_OK;
}

void rab_free(RabState* state)
{
    if (!state)
        return;
    std::free(state->coeffs);
    std::free(state->ring);
    state->coeffs = nullptr;
    state->ring = nullptr;
}

int rab_push(RabState* s, const int16_t* frames, int count)
{
    const int ch = s->cfg.channels;
    for (int i = 0; i < count; i++) {
        // Moving the reader by one whole frame keeps its fraction, so the filter phase does not
        // jump.
        if (double(s->write_pos) - s->read_pos >= double(s->ring_frames - 1)) {
            s->read_pos += 1;  // the oldest frame makes room
            s->overrun_drops++;
        }
        // Positions only count up; the modulo finds the slot. In a ring of 13474 frames, frame
        // 13480 lies in slot 6.
        float* slot = s->ring + size_t(s->write_pos % uint64_t(s->ring_frames)) * size_t(ch);
        for (int c = 0; c < ch; c++)
            slot[c] = float(frames[i * ch + c]) / 32768.0f;
        s->write_pos++;
    }
    s->pushed += uint64_t(count);
    return count;
}

// Clamped because read_pos starts ahead of write_pos. At 48000 Hz, 8655 frames written and
// read_pos 15 make 180 ms.
double rab_fill_ms(const RabState* s) { return std::max(0.0, double(s->write_pos) - s->read_pos) * 1000.0 / s->cfg.in_rate; }

int rab_pull(RabState* s, int16_t* out, int count)
{
    const RabConfig& c = s->cfg;
    const double fill = rab_fill_ms(s);
    s->fill_ms = fill;
    // Priming latches: after an underrun, output resumes once the filter window is filled, without
    // waiting for the target again.
    if (!s->primed && fill >= c.target_ms)
        s->primed = 1;
    const double dt = std::clamp(count * 1000.0 / c.out_rate, 0.1, 100.0);

    // The fill controller: a filtered relative error through a PI law,
    // with anti-windup and a slew limit on the correction.
    const bool in_band = fill > c.target_ms - c.deadband_ms && fill < c.target_ms + c.deadband_ms;
    const double error = in_band ? 0.0 : (fill - c.target_ms) / c.target_ms;
    // A one-pole low-pass: a 10 ms pull with filter_ms 75 moves 10/85 of the way to the new error.
    s->err_filtered += (error - s->err_filtered) * dt / (c.filter_ms + dt);
    const double u = c.kp * s->err_filtered + s->integral;
    // Stops integrating while the output is saturated in the direction of the error; the integral
    // would otherwise take long to unwind.
    const bool wind = (u > c.max_adjust && s->err_filtered >= 0) || (u < -c.max_adjust && s->err_filtered <= 0);
    if (!wind)
        s->integral = std::clamp(s->integral + s->err_filtered * c.ki * dt / 1000.0, -c.max_adjust, c.max_adjust);
    const double goal = std::clamp(u, -c.max_adjust, c.max_adjust);
    // At 0.75 percent per second a 10 ms pull may change the correction by at most 0.000075.
    const double max_step = c.slew_pct_per_s / 100.0 * dt / 1000.0;
    s->adjust += std::clamp(goal - s->adjust, -max_step, max_step);
    // A fill above the target raises the ratio, so the ring drains faster.
    s->ratio = (1 + s->adjust) * c.in_rate / c.out_rate;
    s->correction = s->adjust;

    const double g = 1.0 / (c.out_rate * 0.003);  // fades take 3 ms
    const int ch = c.channels, taps = c.taps, h = s->half_taps;
    for (int i = 0; i < count; i++) {
        const double fl = std::floor(s->read_pos);
        const int64_t F = int64_t(fl);
        // The window covers frames F - h + 1 to F + h: the last must have been written and the
        // first must not be negative.
        const bool ready = s->primed && double(F + h) < double(s->write_pos) && F - h >= -1;
        if (ready) {
            // The fraction picks the nearest lower phase: 0.5 of 32 phases is row 16.
            const int k = std::min(int(c.phases * (s->read_pos - fl)), c.phases - 1);
            const float* row = s->coeffs + size_t(k) * size_t(taps);
            const int64_t first = F - h + 1;
            double acc[2] = {0, 0};
            for (int j = 0; j < taps; j++) {
                const float* fr = s->ring + size_t(uint64_t(first + j) % uint64_t(s->ring_frames)) * size_t(ch);
                for (int cc = 0; cc < ch; cc++)
                    acc[cc] += double(row[j]) * fr[cc];
            }
            s->last_l = float(acc[0]);
            s->last_r = float(acc[1]);
            s->read_pos += s->ratio;
            s->gain = std::min(1.0, s->gain + g);
        } else {
            // The last frame is held while the gain falls, which avoids a click. Underruns count
            // output frames, not separate gaps.
            s->gain = std::max(0.0, s->gain - g);
            if (s->primed && double(F + h) >= double(s->write_pos))
                s->underruns++;
        }
        out[i * ch] = to_sample(double(s->last_l) * s->gain);
        if (ch == 2)
            out[i * ch + 1] = to_sample(double(s->last_r) * s->gain);
    }
    s->pulled += uint64_t(count);
    return count;
}

void rab_get_stats(const RabState* s, RabStats* st)
{
    if (!s || !st)
        return;
    *st = RabStats{s->pushed, s->pulled, s->underruns, s->overrun_drops, s->fill_ms, s->correction};
}

}  // extern "C"
