// Frame generation's public switches and diagnostics: on and off, the
// method, the rates the host reports each vblank, the holds dynamic
// resolution asks for, and the counts, costs and diagnostic text. The two
// setters park the render thread (the acquire) before they change what it
// reads; the rates and holds are written by atomic exchange and read by
// the render thread at its next flip, so the host never waits for it.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "render/framegen/fg_record.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_reproject.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_rt.h"

extern "C" {

// Stays 0 until the first on/off call, which is where the environment variable is read.
int32_t s_fg_force = 0;
// Points only at string literals in this file, so the exchanged pointer never dangles.
std::atomic<const char*> s_fg_hold_reason{nullptr};
// The JSON text prints this pointer as last_hold; a hold request writes s_fg_hold_reason, not this
// one.
const char* s_fg_hold_why = nullptr;
// End of the hold on the rt_now_ns clock, in nanoseconds. Hold requests only ever move it later.
std::atomic<uint64_t> s_fg_hold_until{0};

}  // extern "C"

namespace {

// Forced mode is on exactly when the variable's first character is '1'.
int32_t force_from_env()
{
    // Only the first character counts: "1" and "10" force, while an unset variable, "" and "yes"
    // do not.
    const char* v = std::getenv("PSX_FRAME_GEN_FORCE");
    return v && v[0] == '1' ? 1 : 0;
}

// Swaps all eight bytes in one atomic step, so a reader on another thread cannot pick up half of
// an old rate and half of a new one.
void store_double(double* at, double v) { __atomic_exchange_n(reinterpret_cast<uint64_t*>(at), std::bit_cast<uint64_t>(v), __ATOMIC_ACQ_REL); }

// Printing a null pointer through %s is undefined, and the reason pointers may still be null.
const char* text(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" {

void gl_renderer_set_frame_generation(int on)
{
    gl_rth_acquire("frame_generation");
    __atomic_store_n(&s_fg_on, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE);
    s_fg_force = force_from_env();
    if (!on)
        fg_gl_free();
    // Runs when switching on as well as off, and also when the setting is repeated.
    fg_ring_reset();
}

void gl_renderer_set_frame_generation_method(int method)
{
    gl_rth_acquire("frame_generation_method");
    // Any value other than 1 selects replay, so 2 is stored as 0.
    const int32_t r = method == 1 ? 1 : 0;
    // Repeating the current method keeps the ring and resources. After a failed rp_resources has
    // set the method back to 0, asking for 1 again counts as a change and goes through.
    if (s_fg_reproject == r)
        return;
    s_fg_reproject = r;
    if (method != 1)
        rp_free();
    fg_ring_reset();
}

// Tells the method in force, which can be 0 after a request for 1 if the reprojection programs
// could not be built.
int gl_renderer_frame_generation_method(void) { return s_fg_reproject ? 1 : 0; }

void gl_renderer_frame_gen_configure(double refresh_hz, double guest_hz)
{
    store_double(&s_fg_refresh_hz, refresh_hz);
    // A rate of 1 or less, or NaN, leaves the previous guest rate standing, because frame times
    // are found by dividing by it.
    if (guest_hz > 1)
        store_double(&s_fg_guest_hz, guest_hz);
}

void gl_renderer_frame_gen_hold(int kind, double seconds)
{
    // Under reprojection an over-budget hold (kind 1) is dropped; other kinds still hold, but
    // briefly.
    if (!__atomic_load_n(&s_fg_on, __ATOMIC_ACQUIRE) || (kind == 1 && s_fg_reproject))
        return;
    s_fg_hold_reason.exchange(kind == 1 ? "dynres over budget" : "dynres stepped down");
    // For example, a 0.25 s request under reprojection ends after 50 ms.
    if (s_fg_reproject && seconds > 0.05)
        seconds = 0.05;
    // Zero or negative seconds mean a default of 0.1 s.
    const uint64_t until = rt_now_ns() + uint64_t(seconds > 0 ? seconds * 1e9 : 1e8);
    // A hold is never shortened.
    uint64_t cur = s_fg_hold_until.load();
    // A failed exchange reloads cur, so the loop also ends once another caller has stored an equal
    // or later end.
    while (until > cur && !s_fg_hold_until.compare_exchange_weak(cur, until)) {
    }
}

// The share of a guest frame's time the real frame may take while leaving room for one generated
// picture in each remaining slot. It is 1.0 whenever there is nothing to reserve for.
double gl_renderer_frame_gen_real_share(void)
{
    if (!s_fg_on || !rth_record_mode() || s_fg_flip_vb <= 1)
        return 1.0;
    const double p = s_fg_flip_vb / fg_guest_hz();
    const double cost = s_fg_cost_ema_pub.load();
    // Written as negated comparisons so that NaN also ends here, before the division by p.
    if (!(p > 0) || !(s_fg_refresh_hz > 0) || !(cost > 0))
        return 1.0;
    const int32_t slots = fg_slots(p, s_fg_refresh_hz);
    if (slots <= 1)
        return 1.0;
    const double gen = cost + s_fg_swap_ema;
    // With p = 33.3 ms, 4 slots and gen = 3 ms: (28.3 - 9) / 33.3 = 0.58. At gen = 8 ms the result
    // would be 0.13, and the floor lifts it to 0.35.
    const double share = std::fmax((0.85 * p - gen * (slots - 1)) / p, 0.35);
    return share <= 1 ? share : 1.0;
}

// Either pointer may be null. The counters are loaded one after the other, so the pair need not
// belong to the same instant.
void gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents)
{
    if (generated)
        *generated = s_fg_generated.load();
    if (real_presents)
        *real_presents = s_fg_real_presents.load();
}

// Reads the measured count and total cost as a matching pair without a lock: an odd sequence
// number means an update is under way, and a number that changed during the reads means they must
// be repeated.
uint64_t gl_renderer_frame_gen_costs(uint64_t* generated, uint64_t* measured, uint64_t* ns)
{
    uint32_t seq;
    uint64_t m, c;
    do {
        do
            seq = s_fg_gen_cost_seq.load();
        while (seq & 1);
        m = s_fg_gen_measured.load();
        c = s_fg_gen_cost_ns.load();
    } while (s_fg_gen_cost_seq.load() != seq);
    // Loaded outside the sequence check, so it may be slightly newer than the pair above.
    if (generated)
        *generated = s_fg_generated.load();
    if (measured)
        *measured = m;
    if (ns)
        *ns = c;
    return c;
}

// Writes JSON members without the surrounding braces, which the caller has to supply. Each append
// continues at the length the previous one returned, and the first two end in a comma, so their
// order matters.
int gl_renderer_frame_gen_json(char* buf, int size)
{
    if (size < 0)
        size = 0;
    const uint64_t now_ns = rt_now_ns();
    const double now = double(now_ns) * 1e-9;
    const FgBreaker* brk = fg_breaker_state();
    // Having no breaker counts as allowed. When allows is false, brk is therefore not null, which
    // the breaker_s argument below relies on.
    const bool allows = !brk || fg_breaker_open(brk, now);
    const FgCeiling* ceil = fg_ceiling_state();
    const FgCostModel* cost = fg_cost_state();
    const FgCamFit& f = s_fg_fit;
    const FgCamView& v0 = f.views[0];
    using ull = unsigned long long;
    const uint64_t until = s_fg_hold_until.load();
    // The times are unsigned, so subtracting after the hold has ended would wrap to a huge number.
    const double held = until > now_ns ? double(until - now_ns) * 1e-9 : 0.0;
    // Rotation angle from the quaternion's scalar part: 0.99985 gives about 2 degrees. The
    // absolute value makes a quaternion and its negative agree, and the cap at 1 keeps rounding
    // error from turning acos into NaN.
    const double angle = 2 * std::acos(std::fmin(std::fabs(v0.rot[0]), 1.0)) * 57.29578;
    const double shift = std::sqrt(v0.trans[0] * v0.trans[0] + v0.trans[1] * v0.trans[1] + v0.trans[2] * v0.trans[2]);
    int len = rth_text_append(buf, size, 0,
                     "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,"
                     "\"dups\":%llu,\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,"
                     "\"flip_vblanks\":%d,\"refresh_hz\":%.1f,\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,"
                     "\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,",
                     int(s_fg_on), int(s_fg_on && s_rth_on && allows), int(s_fg_force), ull(s_fg_generated.load()),
                     ull(s_fg_real_presents.load()), ull(s_fg_flips), ull(s_fg_dups), ull(s_fg_flushed),
                     ull(s_fg_skipped_plan), int(s_fg_last_n), int(s_fg_last_slots), int(s_fg_flip_vb),
                     s_fg_refresh_hz, s_fg_real_ema * 1000, cost->estimate * 1000, s_fg_gen_cpu_ms, s_fg_gen_gpu_ms,
                     s_fg_swap_ema * 1000, s_fg_last_match_ms);
    len = rth_text_append(buf, size, len,
                 "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%u,\"breaker_s\":%.2f,"
                 "\"trips\":%u,\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,"
                 "\"gen_samples\":%u,\"gen_cold\":%u,\"gen_probes\":%u,\"ignored_late\":%llu,\"ignored_bp\":%llu,"
                 "\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,\"ceiling\":%d,\"trips_late\":%u,\"trips_backed_up\":%u,"
                 "\"trips_behind\":%u,",
                 f.nprims, f.nviews, v0.pairs, v0.inliers, unsigned(s_fg_src_seen),
                 allows ? 0.0 : brk->open_until - now, brk ? brk->trips : 0u, text(brk ? brk->reason : nullptr), held,
                 text(s_fg_hold_why), ull(s_swaps_total), cost->samples, cost->skipped, cost->probes,
                 ull(s_fg_ignored_late), ull(s_fg_ignored_bp), s_fg_real_ema * 1000, s_fg_real_gpu_ema * 1000,
                 int(ceil->level), s_fg_trip_late, s_fg_trip_bp, s_fg_trip_behind);
    // The last part ends without a comma, so a caller adding more members must write one first.
    len = rth_text_append(buf, size, len,
                 "\"place_camera\":%u,\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,"
                 "\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,"
                 "\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\",\"rp_ms\":[%.3f,%.3f,%.3f],"
                 "\"rp_zn\":%u,\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d,"
                 "\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu",
                 f.n_camera, f.n_own, f.n_borrowed, f.n_none, angle, shift, f.near_clamped, f.spread, int(f.ok),
                 ull(s_fg_rejected), text(s_fg_reject_why), text(s_fg_noplan_why), 0.0, s_rp_t_z, s_rp_t_w, s_rp_zn,
                 ull(s_rp_frames), ull(s_rp_fallback), int(s_fg_reproject), ull(s_fg_np_brk), ull(s_fg_np_stale),
                 ull(s_fg_np_held), ull(s_fg_np_room), ull(s_fg_end_ahead), ull(s_fg_end_bp), ull(s_fg_end_phase));
    return len;
}

}  // extern "C"
