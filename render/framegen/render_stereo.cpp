// Stereo pairs on the machine side: the request's checks, the cost rule
// that sheds pairs costing more than 80 % of their frame budget (letting
// every 30th consecutive one through, so that a cheaper pair is noticed),
// the two eye transactions from one checkpoint, the checks that both eyes
// saw the same machine, publication and the statistics.
#include "render/framegen/render_stereo.h"

#include "overlay/overlay_loader.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_internal.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

// Guest CPU cycles in a millisecond, from the 33.8688 MHz clock.
constexpr double k_cycles_per_ms = 33868.8;
constexpr uint32_t k_shed_run_every = 30;
constexpr uint64_t k_fresh_frames = 24;

// Zero is a valid eye index, so a plain zeroed struct would name the left eye before any eye had
// run.
RenderStereoStats fresh_stats()
{
    RenderStereoStats s{};
    s.last_eye = -1;
    s.last_failed_eye = -1;
    return s;
}

RenderStereoStats s_stereo = fresh_stats();
uint8_t s_pair_busy = 0;
uint32_t s_pair_retry = 0;

// Adapts the pass callback to the eye callback: the eye index comes from the context, and the
// pass's own third argument is ignored.
int32_t stereo_eye_draw(CPUState* ctx, void* user, uint32_t)
{
    const StereoEyeContext* e = static_cast<const StereoEyeContext*>(user);
    return e->fn(ctx, e->user, e->eye);
}

// Ends an attempt that had already set the busy flag. The flag must be cleared here, or later
// calls would return 0 until a session reset. The last_failed fields survive the next attempt's
// start, which clears only last_failure.
int32_t fail(const char* reason)
{
    s_stereo.failed++;
    s_stereo.last_failure = reason;
    s_stereo.last_failed_attempt = s_stereo.attempts;
    s_stereo.last_failed_eye = s_stereo.last_eye;
    s_stereo.last_failed_reason = reason;
    s_stereo.retained_pair_id = s_stereo.last_pair_id;
    gl_renderer_stereo_stage_reset();
    s_pair_busy = 0;
    return 0;
}

}  // namespace

extern "C" {

// At 564480 cycles a frame lasts 16.67 ms, so a budget of 1 allows 13.33 ms and a budget of 2
// allows 26.67 ms.
double render_stereo_allowed_ms(uint32_t frame_cycles, uint32_t budget)
{
    return double(frame_cycles) * double(budget) / k_cycles_per_ms * 0.8;
}

// Returns 1 only after publication. Busy, refused, shed and failed calls all return 0; the
// counters tell the last three apart, while a busy call leaves no trace.
int32_t psx_mod_render_stereo(CPUState* ctx, const RenderPassRequest* request, StereoEyeFn fn, void* user)
{
    if (s_pair_busy)
        return 0;
    // This count doubles as the pair id, so refused, shed and failed attempts leave gaps between
    // published ids.
    s_stereo.attempts++;
    s_stereo.last_eye = -1;
    // The size comes first and is checked before anything else is read.
    if (!ctx || !fn || !request || request->struct_size < sizeof(RenderPassRequest) || request->w == 0 ||
        request->h == 0 || request->alpha_q16 < 1 || request->alpha_q16 > 8 ||
        uint32_t(request->x) + request->w > 1024 || uint32_t(request->y) + request->h > 512) {
        s_stereo.refused++;
        s_stereo.last_failure = "arguments";
        return 0;
    }
    if (render_pass_transaction_status(1) != RENDER_PASS_READY) {
        s_stereo.refused++;
        s_stereo.last_failure = "status";
        return 0;
    }
    // With 13.33 ms allowed and an average of 20 ms, 29 calls are shed and the next runs. If that
    // pair takes 5 ms, the average falls only to 18.5 ms, so shedding resumes and recovery takes
    // several retries. An average of 0 never sheds.
    if (s_stereo.avg_pair_ms > render_stereo_allowed_ms(g_psx_vblank_cycles, request->alpha_q16)) {
        if (++s_pair_retry < k_shed_run_every) {
            s_stereo.shed++;
            return 0;
        }
    }
    s_pair_retry = 0;

    // Pending cycles must be flushed before the counters are sampled, since both eyes are compared
    // with these values.
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    const uint64_t cycle0 = psx_cycle_count, stores0 = g_guest_store_count;
    uint64_t mismatch0 = 0, aborted0 = 0;
    render_pass_stereo_counters(&mismatch0, &aborted0);
    s_stereo.last_failure = nullptr;
    for (int e = 0; e < 2; e++)
        s_stereo.eye_cycles[e] = s_stereo.eye_hashes[e] = 0;
    gl_renderer_stereo_stage_reset();
    // The budget stays behind: the eye request carries only the rectangle.
    const RenderPassRequest eye_rq = {sizeof(RenderPassRequest), 0, request->x, request->y, request->w, request->h};
    StereoEyeContext ec = {fn, user, 0};
    s_pair_busy = 1;
    render_pass_next_plan_serial();
    const uint64_t t0 = gl_renderer_perf_ticks();

    const char* reason = nullptr;
    for (int eye = 0; eye < 2 && !reason; eye++) {
        s_stereo.last_eye = eye;
        // Each eye must start at the cycle and store counts sampled above; a difference means that
        // the machine moved on, for instance because the first eye was not fully undone.
        if (psx_cycle_count != cycle0 || g_guest_store_count != stores0) {
            reason = "checkpoint_changed";
            break;
        }
        StereoEyeResult r;
        const int32_t kept = render_pass_stereo_eye(ctx, &eye_rq, stereo_eye_draw, &ec, eye, &r);
        s_stereo.eye_cycles[eye] = r.cycle;
        s_stereo.eye_hashes[eye] = r.hash;
        for (int k = 0; k < 3; k++)
            s_stereo.eye_view[eye][k] = r.view[k];
        if (!kept) {
            uint64_t mismatch = 0, aborted = 0;
            render_pass_stereo_counters(&mismatch, &aborted);
            // The transaction's own reason wins; otherwise a changed abort counter separates an
            // aborted eye from a refused or discarded one.
            reason = r.reason ? r.reason : aborted == aborted0 ? "eye_refused_or_discarded" : "eye_abort";
            break;
        }
        // Advances only after a kept eye, so the second callback sees index 1.
        ec.eye++;
    }
    if (!reason) {
        uint64_t mismatch = 0, aborted = 0;
        render_pass_stereo_counters(&mismatch, &aborted);
        // Two kept eyes are not enough: differing cycles or hashes, or a mismatch counted during
        // the pair, reject it before publication.
        if (mismatch != mismatch0 || s_stereo.eye_cycles[0] != s_stereo.eye_cycles[1] ||
            s_stereo.eye_hashes[0] != s_stereo.eye_hashes[1])
            reason = "eye_checkpoint_mismatch";
    }

    const uint64_t f = gl_renderer_perf_frequency();
    // Measured before publication, so publishing is not part of the cost; failed pairs enter the
    // average too. The first non-zero time sets the average directly.
    s_stereo.last_pair_ms = f ? double(gl_renderer_perf_ticks() - t0) * 1000.0 / double(f) : 0.0;
    s_stereo.avg_pair_ms =
        s_stereo.avg_pair_ms > 0.0 ? 0.9 * s_stereo.avg_pair_ms + 0.1 * s_stereo.last_pair_ms : s_stereo.last_pair_ms;

    if (!reason) {
        if (gl_renderer_stereo_publish(s_stereo.attempts, cycle0, s_stereo.eye_view)) {
            s_stereo.pairs++;
            s_stereo.last_pair_id = s_stereo.attempts;
            s_stereo.last_guest_cycle = cycle0;
            s_pair_busy = 0;
            return 1;
        }
        reason = "pair_publish";
    }
    return fail(reason);
}

int32_t psx_mod_render_stereo_status(void)
{
    return s_pair_busy ? RENDER_PASS_BUSY : render_pass_transaction_status(1);
}

int32_t psx_mod_set_stereo_presentation(int32_t mode)
{
    return mode == 0 || mode == 1 ? gl_renderer_stereo_set_presentation(mode) : 0;
}

void render_stereo_get_stats(RenderStereoStats* out)
{
    if (out)
        *out = s_stereo;
}

// The first test keeps the unsigned subtraction from wrapping when now lies before the pair. The
// limit is inclusive: at 564480 cycles per frame, an age of 13547520 is still fresh.
int32_t render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t frame_cycles)
{
    return now >= pair_cycle && now - pair_cycle <= k_fresh_frames * frame_cycles;
}

}  // extern "C"

// Attempt numbers, and so pair ids, start again from 1, and the forgotten average lets the next
// valid pair run unshed.
void render_stereo_reset_session(void)
{
    s_stereo = fresh_stats();
    s_pair_busy = 0;
    s_pair_retry = 0;
}
