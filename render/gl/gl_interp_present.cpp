// Temporal frame blending's presents: each VRAM or wide present while
// blending is on is captured (the two newest captures stay), and the source interval
// up to the next guest frame is filled with presents at the host rate,
// each a blend of the previous and the current capture at the fraction of
// time passed, or a render pass's image for that time when one was made.
// The presents block the caller until the interval's end: that wait is the
// thread's idle time, which the planner and dynamic resolution are told of.
//
// Generations of render-pass images are promoted here (the oldest fresh
// one made for the frame a flip shows) and dumped as PNG while a dump is
// armed.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "debug/debug_hooks.h"
#include "frontend/png_writer.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timing.h"

extern "C" {

// A present starts in interp_capture, which copies the framebuffer region into one of two
// alternating textures, picks the pass generation to promote and sets the phase window.
// interp_present_source_interval then opens the schedule on that window, promotes the pick, and
// for each due time waits and shows either a pass image or the pair drawn by interp_present_pair.
// The capture has to come first, because the interval uses the window and the pick it leaves
// behind. s_interp_valid ties them together: 0 means no capture, 1 a single one, 2 a full pair.
// interp_reset returns all of this to the empty state.
extern double s_interp_phase_lo, s_interp_phase_hi;
extern uint64_t s_interp_captures, s_interp_duplicates, s_interp_swaps;
extern int s_interp_diag;
extern double s_interp_target_hz;

}  // extern "C"

namespace {

GLuint s_interp_fbo = 0;
// The scaled size of the captured region before hiw_capture_size adjusts it. A change here forces
// new textures even if the capture size stays equal, and the height also feeds the scanline
// uniforms.
int s_interp_src_w = 0, s_interp_src_h = 0;
// Indices into s_interp_tex. With a full pair, the previous one is the texture the next capture
// overwrites.
int s_interp_cur = 0, s_interp_prev = 0;
int s_interp_linear = 0, s_interp_force_4_3 = 0;
int s_interp_origin_x = -1, s_interp_origin_y = -1;
int s_promote = -1;  // the generation slot chosen for this interval
uint64_t s_pdump_gen = 0;
uint64_t s_diag_t0 = 0, s_diag_captures = 0, s_diag_swaps = 0;

// Keeps an existing texture name and only replaces its storage, whose contents are undefined until
// a capture fills it. Filters are not set here; interp_present_pair sets them at each draw.
void specify(GLuint* tex, int w, int h)
{
    if (!*tex)
        glGenTextures(1, tex);
    glBindTexture(GL_TEXTURE_2D, *tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Waits until the due tick: sleeps while more than 300 microseconds
// remain (leaving 200), spins the rest. The wait is idle time.
void wait_until(uint64_t due)
{
    const uint64_t f = gl_renderer_perf_frequency(), t0 = gl_renderer_perf_ticks();
    for (;;) {
        const uint64_t now = gl_renderer_perf_ticks();
        if (now >= due)
            break;
        // With 500 microseconds left, this sleeps 300 and spins the last 200, so a late wake-up
        // from the sleep has some slack. A due tick already past leaves the loop above without
        // sleeping.
        const uint64_t us = (due - now) * 1000000ull / (f ? f : 1);
        if (us > 300)
            psx_host_sleep_micros(uint32_t(us - 200));
    }
    const uint64_t waited = gl_renderer_perf_ticks() - t0;
    s_idle_ticks_accum += waited;
    dyn_ledger_add(0, waited);
}

// A slot is fresh for this flip when its stamp lies behind the guest clock
// by at most four vblank lengths per image.
bool slot_fresh(const PassGenSlot& g)
{
    const uint64_t now = psx_get_cycle_count();
    const uint64_t vblank = uint64_t(33868800.0 / (s_interp_source_hz > 0.0 ? s_interp_source_hz : 60.0));
    // The first test keeps the unsigned subtraction from wrapping when the stamp is ahead of the
    // clock. At 60 Hz a vblank is 564480 cycles, so a slot with two images stays fresh for 8 *
    // 564480 = 4515840 cycles.
    return now >= g.guest_cycle && now - g.guest_cycle <= 4ull * g.count * vblank;
}

// The slots made for the frame this flip shows: its size, its plan's
// period in vblanks per flip, and its place unless the pass drew the shown
// buffer (the flip flag). The oldest match is promoted at the interval's
// start; with none, the slot being shown has nothing more for this flip.
void choose_promotion(int origin_x, int origin_y)
{
    s_promote = -1;
    uint32_t match = 0;
    uint64_t orders[PASS_GEN_SLOTS];
    for (int i = 0; i < PASS_GEN_SLOTS; i++) {
        PassGenSlot& g = s_pgen[i];
        // Filled before any slot is skipped, so the array is fully initialized when it is passed
        // on with the mask; bit i of the mask stands for orders[i].
        orders[i] = g.order;
        if (!g.valid || g.promoted || i == s_pgen_cur)
            continue;
        if (!slot_fresh(g)) {
            g.valid = 0;
            s_pgen_expired++;
            continue;
        }
        if (render_pass_gen_flip_matches(int32_t(g.flip_shown), g.src_x, g.src_y, g.cap_w, g.cap_h, g.plan_period,
                                         origin_x, origin_y, s_interp_w, s_interp_h, s_interp_flip.cadence))
            match |= 1u << i;
    }
    s_promote = render_pass_generation_oldest(match, orders, PASS_GEN_SLOTS);
    // Runs only when nothing matched. Clearing the shown slot here ends its use even though no
    // successor takes over in promote.
    if (s_promote < 0 && s_pgen_cur >= 0 && s_pgen[s_pgen_cur].valid) {
        s_pgen[s_pgen_cur].valid = 0;
        s_pgen_unmatched++;
    }
}

void dump_slot(const PassGenSlot& g, int slot)
{
    // Sized for tightly packed RGB rows, which is why the pack alignment drops to 1 for the read.
    // At the usual 4, a width of 321 would pad each 963-byte row to 964 and write past the
    // buffer's end.
    std::vector<uint8_t> rgb(size_t(g.cap_w) * g.cap_h * 3);
    for (uint32_t i = 0; i < g.count; i++) {
        glBindTexture(GL_TEXTURE_2D, s_pgen_tex[slot][i]);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        char path[PASS_DUMP_DIR_MAX + 64];
        std::snprintf(path, sizeof path, "%s/g%03llu_%02u_a%05u.png", s_pdump_dir,
                      static_cast<unsigned long long>(s_pdump_gen), i, g.alpha_q16[i]);
        if (FILE* f = std::fopen(path, "wb")) {
            png_write_rgb(f, rgb.data(), g.cap_w, g.cap_h);
            std::fclose(f);
        }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    s_pdump_gen++;
    // Counts generations, not images, and goes down even if a file could not be opened.
    s_pdump_left--;
}

// Makes the slot picked by choose_promotion the shown one. The old slot is invalidated first, and
// the pick is cleared at the end so that a later interval without a new capture cannot promote it
// again.
void promote(uint64_t start, double period)
{
    if (s_promote < 0)
        return;
    if (s_pgen_cur >= 0)
        s_pgen[s_pgen_cur].valid = 0;
    PassGenSlot& g = s_pgen[s_promote];
    s_pgen_cur = s_promote;
    g.promoted = 1;
    g.base_time = double(start);
    // The slot's images span as many source intervals as there are images: with three, its period
    // is three times the schedule's, counted from this interval's start.
    g.period = period * g.count;
    if (!g.count)
        pass_capture_into(s_pgen_tex[s_promote][0], &g);
    s_pgen_promotions++;
    if (s_pdump_left > 0 && s_pdump_dir[0])
        dump_slot(g, s_promote);
    s_promote = -1;
}

}  // namespace

extern "C" {

// Leaves the texture names alone. The zeroed size makes the next capture count as changed, which
// specifies the textures again and starts a new pair.
void interp_reset(void)
{
    s_interp_valid = 0;
    s_interp_w = s_interp_h = 0;
    s_interp_src_w = s_interp_src_h = 0;
    s_interp_source_path = -1;
    frame_interpolation_schedule_reset(&s_interp_schedule);
    frame_flip_tracker_reset(&s_interp_flip);
    s_interp_origin_x = s_interp_origin_y = -1;
    s_interp_phase_lo = 0.0;
    s_interp_phase_hi = 1.0;
    for (PassGenSlot& g : s_pgen)
        g.valid = 0;
    s_promote = -1;
}

// Drops the framebuffer name without deleting it, so the next scaled capture generates a new one.
void interp_forget(void)
{
    s_interp_fbo = 0;
    interp_reset();
}

// Returns 0 when nothing can be captured, and 1 both for a new capture and for a duplicate that
// leaves the pair as it is. The rectangle is in unscaled units: 320x240 at an output scale of 4
// reads 1280x960 pixels.
int interp_capture(GLuint fbo, int sx, int sy, int w, int h, int linear, int force_4_3, int path, int origin_x,
                   int origin_y, int dirty)
{
    if (!s_interp_enabled || !(s_interp_target_hz > 0.0) || s_interp_suspended || w <= 0 || h <= 0 || !fbo)
        return 0;
    const int S = std::max(s_out_scale, 1), W = w * S, H = h * S;
    int cw = 0, ch = 0;
    hiw_capture_size(W, H, force_4_3, &cw, &ch);
    if (cw <= 0 || ch <= 0)
        return 0;
    const bool changed = cw != s_interp_w || ch != s_interp_h || W != s_interp_src_w || H != s_interp_src_h ||
                         path != s_interp_source_path || force_4_3 != s_interp_force_4_3;
    if (s_interp_source == 1) {
        const int fresh = frame_flip_is_new_frame(changed, s_interp_valid == 0, dirty, uint32_t(origin_x),
                                                  uint32_t(origin_y), uint32_t(s_interp_origin_x),
                                                  uint32_t(s_interp_origin_y));
        // Stored for duplicates too, so each call is compared with the one just before it. The
        // tracker likewise gets every call, fresh or not, and updates the phase window before the
        // duplicate returns.
        s_interp_origin_x = origin_x;
        s_interp_origin_y = origin_y;
        frame_flip_tracker_vblank(&s_interp_flip, fresh, &s_interp_phase_lo, &s_interp_phase_hi);
        if (!fresh) {
            s_interp_duplicates++;
            return 1;
        }
    } else {
        s_interp_phase_lo = 0.0;
        s_interp_phase_hi = 1.0;
    }
    if (changed) {
        s_interp_valid = 0;
        s_interp_w = cw, s_interp_h = ch;
        s_interp_src_w = W, s_interp_src_h = H;
        s_interp_source_path = path;
        s_interp_cur = s_interp_prev = 0;
        for (GLuint& t : s_interp_tex)
            specify(&t, cw, ch);
    }
    // Has to follow the block above, since the match compares slots with s_interp_w and
    // s_interp_h.
    choose_promotion(origin_x, origin_y);
    // Picks the texture that is not the newest capture. Starting empty, frame A goes to 0, B to 1,
    // and C overwrites A in 0, leaving B as previous and C as current.
    const int target = s_interp_valid == 0 ? 0 : s_interp_valid == 1 ? 1 - s_interp_cur : s_interp_prev;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    if (cw == W && ch == H) {
        glBindTexture(GL_TEXTURE_2D, s_interp_tex[target]);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sx * S, sy * S, W, H);
        glBindTexture(GL_TEXTURE_2D, 0);
    } else {
        if (!s_interp_fbo)
            p_glGenFramebuffers(1, &s_interp_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_interp_fbo);
        p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_interp_tex[target], 0);
        // The scissor test also clips framebuffer blits, so a leftover rectangle would cut the
        // capture.
        glDisable(GL_SCISSOR_TEST);
        p_glBlitFramebuffer(sx * S, sy * S, sx * S + W, sy * S + H, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                            linear ? GL_LINEAR : GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Skipped for the first capture, which has no predecessor; both indices are then 0.
    if (s_interp_valid)
        s_interp_prev = s_interp_cur;
    s_interp_cur = target;
    s_interp_valid = s_interp_valid ? 2 : 1;
    s_interp_linear = linear;
    s_interp_force_4_3 = force_4_3;
    s_interp_source_path = path;
    s_interp_captures++;
    return 1;
}

// Blocks through one phase window of the source interval. When the schedule declines to begin, it
// returns at once with no present and no wait, and a pending promotion stays pending.
void interp_present_source_interval(void)
{
    const uint64_t f = gl_renderer_perf_frequency(), now = gl_renderer_perf_ticks();
    if (!frame_interpolation_schedule_begin_phase(&s_interp_schedule, now, f, s_interp_source_hz,
                                                  s_interp_target_hz, s_interp_phase_lo, s_interp_phase_hi))
        return;
    s_intervals_since_plan++;
    promote(now, s_interp_schedule.period);
    uint64_t due = 0;
    float alpha = 0.0f;
    while (frame_interpolation_schedule_next(&s_interp_schedule, gl_renderer_perf_ticks(), &due, &alpha)) {
        wait_until(due);
        latency_ring_mark(2);
        // A pass image takes precedence over the blend. With a single capture both arguments are
        // the same texture, so the frame is shown unblended; hold mode passes an alpha of 1
        // instead of the schedule's fraction.
        if (!pass_gen_present(due))
            interp_present_pair(s_interp_tex[s_interp_valid == 2 ? s_interp_prev : s_interp_cur],
                                s_interp_tex[s_interp_cur], s_interp_hold ? 1.0f : alpha, s_interp_blend_mode);
        latency_ring_mark(3);
    }
    // Waits out the rest after the last present, so the caller does not run ahead into the next
    // guest frame. An end of 0 means there is nothing to wait for.
    if (const uint64_t end = frame_interpolation_schedule_end(&s_interp_schedule))
        wait_until(end);
    if (s_interp_diag) {
        const uint64_t t = gl_renderer_perf_ticks();
        // The first pass only records a baseline. Later, 300 captures and 720 presents over 5
        // seconds print as 60.00 and 144.00, and the window restarts.
        if (!s_diag_t0) {
            s_diag_t0 = t;
            s_diag_captures = s_interp_captures;
            s_diag_swaps = s_interp_swaps;
        } else if (f && t - s_diag_t0 >= 5 * f) {
            const double secs = double(t - s_diag_t0) / double(f);
            std::printf("kestravin: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                        double(s_interp_captures - s_diag_captures) / secs,
                        double(s_interp_swaps - s_diag_swaps) / secs);
            std::fflush(stdout);
            s_diag_t0 = t;
            s_diag_captures = s_interp_captures;
            s_diag_swaps = s_interp_swaps;
        }
    }
}

// Draws the two textures into the letterboxed window area and swaps. It returns 0 before touching
// any GL state if blending is off or suspended, or if there is no capture, context or window.
int interp_present_pair(GLuint prev, GLuint curr, float alpha, int blend_mode)
{
    if (!s_ctx || !s_interp_enabled || s_interp_suspended || !s_interp_valid || !s_win)
        return 0;
    const uint64_t t0 = gl_renderer_perf_ticks();
    int dw = 0, dh = 0;
    drawable_size(&dw, &dh);
    const GlPresentRect r = present_letterbox(dw, dh, s_interp_force_4_3);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    // The clear is needed only when the picture leaves part of the window uncovered.
    if (!(r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh))
        present_clear(dw, dh);
    present_bezel(dw, dh, r.x, r.y, r.w, r.h);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(r.x, r.y, r.w, r.h);
    const GLint filter = s_interp_linear ? GL_LINEAR : GL_NEAREST;
    const GLuint units[2] = {prev, curr};
    for (int i = 0; i < 2; i++) {
        p_glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, units[i]);
        // The default minification filter expects mipmaps, which these textures lack, so both
        // filters are set before sampling.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    p_glUseProgram(s_interp_prog);
    p_glUniform1i(s_interp_uPrev, 0);
    p_glUniform1i(s_interp_uCurr, 1);
    p_glUniform1f(s_interp_uAlpha, alpha);
    p_glUniform1i(s_interp_uBlendMode, blend_mode);
    p_glUniform1f(s_interp_uGamma, s_present_gamma);
    p_glUniform4f(s_interp_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
    const bool lines = r.h > 0 && s_interp_src_h > 0 && s_scanline_on;
    p_glUniform1i(s_interp_uScanline, lines);
    p_glUniform1f(s_interp_uScanlineStrength, s_scanline_strength);
    p_glUniform1f(s_interp_uScanlineLines, float(s_interp_src_h));
    p_glUniform1f(s_interp_uScanlineScale, s_interp_src_h > 0 ? float(r.h) / float(s_interp_src_h) : 1.0f);
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    // Counts down so that unit 0 is the active one afterwards; the other texture binds here do not
    // select a unit themselves.
    for (int i = 1; i >= 0; i--) {
        p_glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    pres_record(GL_PRESENT_INTERP, 0, 0, s_interp_w, s_interp_h, r.x, r.y, r.w, r.h);
    // Zeroed so that a swap which records no time does not leave an earlier present's value to be
    // subtracted below.
    s_dyn_last_swap_ticks = 0;
    gl_swap_with_osd();
    s_interp_swaps++;
    const uint64_t spent = gl_renderer_perf_ticks() - t0;
    s_present_ticks_accum += spent;
    const double sample = double(spent);
    if (std::isfinite(sample) && sample >= 0.0)
        s_present_cost_ema = s_present_cost_ema > 0.0 ? 0.75 * s_present_cost_ema + 0.25 * sample : sample;
    // The swap went into the ledger's swap field already.
    dyn_ledger_add(2, spent > s_dyn_last_swap_ticks ? spent - s_dyn_last_swap_ticks : 0);
    dyn_ledger_add(4, 1);
    return 1;
}

}  // extern "C"
