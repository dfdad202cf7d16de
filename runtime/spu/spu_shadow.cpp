// The shadow mix: a floating-point re-mix of the voices, made from what the
// rendering loop taps of each voice at each frame (four samples of its
// block around its position, where between them it stands, its level and
// volumes) by Catmull-Rom interpolation instead of the chip's Gaussian
// table. Reverb and CD audio are not in it. It replaces the console-exact
// mix only while a verifier judges the two equivalent: both are followed as
// levels, and every 65536 frames the level ratio and the correlation of the
// two level histories decide. A shadow found wrong (a driver variant, a
// feature it does not model) gives the exact mix back, and must then prove
// itself over twice as many windows before it plays again.
//
// Off by default: the player's setting or PSX_AUDIO_SHADOW switches it on,
// and while it is off the rendering loop neither taps nor calls it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/spu/spu_internal.h"

namespace {

// ---- the setting and the decision --------------------------------------------------------
int s_cfg = 0;
int s_enabled = -1;  // -1 until evaluated

// ---- the verifier ---------------------------------------------------------------------------
constexpr float k_level_rate = 0.0075f;
constexpr uint32_t k_decimation = 64;     // frames per history point
constexpr uint32_t k_history = 1024;      // points per window: 65536 frames
constexpr uint32_t k_lag_span = 56;       // history points the lags reach back
constexpr uint32_t k_max_streak = 16;
constexpr uint32_t k_bad_to_degrade = 3;
constexpr uint32_t k_calibration_slots = 3, k_calibration_tries = 6;

struct Level {
    float l, r;
};

struct ShadowVerifier {
    Level canon_level, shadow_level;
    uint32_t decimation;
    Level canon_history[k_history], shadow_history[k_history];
    uint32_t history_index;
    uint32_t bad_windows;
    float gain = 1.0f;
    bool calibrated;
    float calibration[k_calibration_slots];
    uint32_t calibration_count;
    bool active;
    uint32_t required_streak = 1;
    uint32_t good_streak;
    uint64_t degrades;
    char reason[160];  // pending: set when the verifier leaves the active state
    float last_correlation, last_ratio;
};
ShadowVerifier s_verifier;
SpuShadowInfo s_info;

bool env_says_on(const char* v)
{
    return v[0] != '\0' && std::strchr("1OoTtYy", v[0]) != nullptr;
}

// Mean over both channels of a history.
float mean_level(const Level* h)
{
    double sum = 0;
    for (uint32_t i = 0; i < k_history; i++)
        sum += h[i].l + h[i].r;
    return float(sum / (2.0 * k_history));
}

// Pearson correlation of n points of one channel of each history; false
// when either does not vary.
bool pearson(const Level* a, const Level* b, uint32_t n, bool left, double& r)
{
    double ma = 0, mb = 0;
    for (uint32_t i = 0; i < n; i++) {
        ma += left ? a[i].l : a[i].r;
        mb += left ? b[i].l : b[i].r;
    }
    ma /= n;
    mb /= n;
    double va = 0, vb = 0, cov = 0;
    for (uint32_t i = 0; i < n; i++) {
        const double da = (left ? a[i].l : a[i].r) - ma, db = (left ? b[i].l : b[i].r) - mb;
        va += da * da;
        vb += db * db;
        cov += da * db;
    }
    va /= n;
    vb /= n;
    if (va <= 1e-12 || vb <= 1e-12)
        return false;
    r = cov / n / std::sqrt(va * vb);
    return true;
}

// The best correlation of the newest canon points with the shadow's over
// lags of up to 54 points, the shadow lagging.
float correlation(const ShadowVerifier& v)
{
    const double mean = mean_level(v.canon_history);
    double var = 0;
    for (const Level& p : v.canon_history)
        var += (p.l - mean) * (p.l - mean) + (p.r - mean) * (p.r - mean);
    if (var / (2.0 * k_history) <= 1e-10)
        return 1.0f;
    const uint32_t n = k_history - k_lag_span;
    bool any = false;
    double best = 0;
    for (uint32_t k = 0; k < k_lag_span - 1; k += 2) {
        double sum = 0, r = 0;
        int counted = 0;
        for (bool left : {true, false}) {
            if (pearson(v.canon_history + k_lag_span, v.shadow_history + k_lag_span - k, n, left, r)) {
                sum += r;
                counted++;
            }
        }
        if (counted && (!any || sum / counted > best)) {
            best = sum / counted;
            any = true;
        }
    }
    return any ? float(best) : 0.0f;
}

void judge_window(ShadowVerifier& v)
{
    const float canon = mean_level(v.canon_history);
    if (canon < 0.002f)
        return;  // too quiet to tell
    const float ratio = mean_level(v.shadow_history) / canon;
    const float corr = correlation(v);
    v.last_ratio = ratio;
    v.last_correlation = corr;

    // A shadow that follows the canon at another level is brought to it,
    // once, when three such windows agree.
    const bool off_level = corr >= 0.7f && ratio >= 0.2f && ratio <= 5.0f && (ratio < 0.85f || ratio > 1.15f);
    if (!v.calibrated && off_level && v.calibration_count < k_calibration_tries) {
        v.calibration[v.calibration_count++ % k_calibration_slots] = ratio;
        if (v.calibration_count >= k_calibration_slots) {
            const float m = (v.calibration[0] + v.calibration[1] + v.calibration[2]) / 3.0f;
            bool agree = true;
            for (float c : v.calibration)
                agree = agree && std::fabs(c - m) <= 0.1f * m;
            if (agree) {
                const float g = v.gain / m;
                v.gain = g < 0.25f ? 0.25f : g > 4.0f ? 4.0f : g;
                v.calibrated = true;
            }
        }
        return;
    }

    const bool good = ratio >= 0.55f && ratio <= 1.6f && corr >= 0.5f;
    if (!v.active) {
        v.good_streak = good ? v.good_streak + 1 : 0;
        if (v.good_streak >= v.required_streak) {
            v.active = true;
            v.good_streak = 0;
            v.bad_windows = 0;
        }
        return;
    }
    if (good) {
        if (v.bad_windows > 0)
            v.bad_windows--;
        return;
    }
    if (++v.bad_windows < k_bad_to_degrade)
        return;
    v.active = false;
    v.bad_windows = 0;
    v.good_streak = 0;
    std::snprintf(v.reason, sizeof v.reason,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                  double(corr), double(ratio));
    v.required_streak = v.required_streak * 2 > k_max_streak ? k_max_streak : v.required_streak * 2;
    v.degrades++;
}

inline float follow(float level, float sample) { return level + (std::fabs(sample) - level) * k_level_rate; }

// The voices' float mix of one tapped frame, per side.
Level shadow_frame(const SpuShadowTapFrame& f, float gain)
{
    Level out{0, 0};
    if (!f.enabled)
        return out;
    for (const SpuShadowTapVoice& t : f.voice) {
        if (!t.valid)
            continue;
        const float a = t.s[0] / 32768.0f, b = t.s[1] / 32768.0f, c = t.s[2] / 32768.0f, d = t.s[3] / 32768.0f;
        const float x = t.t;
        const float m = (((-0.5f * a + 1.5f * b - 1.5f * c + 0.5f * d) * x + (a - 2.5f * b + 2.0f * c - 0.5f * d)) * x +
                         (0.5f * c - 0.5f * a)) * x + b;
        const float e = m * (t.env / 32768.0f);
        out.l += e * (t.vol_l / 16384.0f);
        out.r += e * (t.vol_r / 16384.0f);
    }
    out.l *= f.main_l / 16384.0f * gain;
    out.r *= f.main_r / 16384.0f * gain;
    return out;
}

int16_t saturate(float x)
{
    const float v = x * 32768.0f;
    return int16_t(v <= -32768.0f ? -32768 : v >= 32767.0f ? 32767 : int32_t(v));
}

}  // namespace

void shadow_verifier_judge(float canon_l, float canon_r, float shadow_l, float shadow_r)
{
    ShadowVerifier& v = s_verifier;
    v.canon_level = {follow(v.canon_level.l, canon_l), follow(v.canon_level.r, canon_r)};
    v.shadow_level = {follow(v.shadow_level.l, shadow_l), follow(v.shadow_level.r, shadow_r)};
    if (++v.decimation < k_decimation)
        return;
    v.decimation = 0;
    v.canon_history[v.history_index] = v.canon_level;
    v.shadow_history[v.history_index] = v.shadow_level;
    if (++v.history_index < k_history)
        return;
    v.history_index = 0;
    judge_window(v);
}

void spu_shadow_verify_chunk(int16_t* frames, const float* shadow, uint32_t count)
{
    ShadowVerifier& v = s_verifier;
    for (uint32_t f = 0; f < count; f++) {
        const bool was_active = v.active;
        shadow_verifier_judge(frames[2 * f] / 32768.0f, frames[2 * f + 1] / 32768.0f, shadow[2 * f], shadow[2 * f + 1]);
        if (was_active && !v.active && v.reason[0]) {
            std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.reason);
            std::memcpy(s_info.reason, v.reason, sizeof s_info.reason);
            v.reason[0] = '\0';
        }
        if (v.active) {
            frames[2 * f] = saturate(shadow[2 * f]);
            frames[2 * f + 1] = saturate(shadow[2 * f + 1]);
        }
    }
    s_info.active = v.active ? 1 : 0;
    s_info.degrades = v.degrades;
    s_info.correlation = v.last_correlation;
    s_info.ratio = v.last_ratio;
    s_info.gain = v.gain;
}

extern "C" {

int spu_shadow_set_enabled(int on)
{
    s_cfg = on ? 1 : 0;
    s_enabled = -1;
    return s_cfg;
}

int spu_shadow_enabled(void)
{
    if (s_enabled < 0) {
        const char* env = std::getenv("PSX_AUDIO_SHADOW");
        s_enabled = env ? (env_says_on(env) ? 1 : 0) : s_cfg;
    }
    return s_enabled;
}

void spu_shadow_reset(void)
{
    s_verifier = ShadowVerifier{};
    s_info = SpuShadowInfo{};
    s_info.gain = s_verifier.gain;
}

void spu_shadow_process(int16_t* frames, uint32_t count)
{
    const uint32_t tapped = spu_shadow_tap_count();
    if (!frames || !spu_shadow_enabled() || tapped == 0)
        return;
    const uint32_t n = count < tapped ? count : tapped;
    static float s_shadow[2 * SPU_CHUNK_FRAMES];
    const SpuShadowTapFrame* tap = spu_shadow_tap_buffer();
    for (uint32_t f = 0; f < n; f++) {
        const Level m = shadow_frame(tap[f], s_verifier.gain);
        s_shadow[2 * f] = m.l;
        s_shadow[2 * f + 1] = m.r;
    }
    spu_shadow_verify_chunk(frames, s_shadow, n);
}

void spu_shadow_get_info(SpuShadowInfo* dst)
{
    if (!dst)
        return;
    *dst = s_info;
    dst->enabled = spu_shadow_enabled();
}

}  // extern "C"
