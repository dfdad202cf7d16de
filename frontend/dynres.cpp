// Dynamic resolution on the host side.
#include "frontend/dynres.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/vblank.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/mdec/mdec.h"
#include "state/netplay.h"

extern "C" {
// Once per VBlank this code measures where the host's time went, picks an internal render scale
// between a floor and a ceiling, and hands it to the OpenGL renderer. All state sits in g_dynres,
// which dynres_setup must fill first; until then, or when there is no range to move in, the step
// does nothing. A VBlank step turns cumulative counters into differences, works out whether to
// hold, feeds the controller for the current mode (frame time, or render thread costs) and applies
// the level it returns. The pacer wait and savestate load entry points only leave values in the
// block for the next step to use.
int32_t g_video_dynres = 0;
// -1 means the environment said nothing; 0 or 1 overrides g_video_dynres.
int32_t g_video_dynres_env = -1;
// In lines, or -1 for the display setting that floor_lines resolves. With 240 reference lines, 720
// gives a floor scale of 3, if the ceiling allows it.
int32_t g_video_dynres_min = 720;
// 0 means no request from the environment; any other value wins over g_video_dynres_min.
int32_t g_video_dynres_min_env = 0;
}

DynresBlock g_dynres;

namespace {

// Host-clock ticks per second.
constexpr double k_ticks_per_s = 1e9;
// Stands in when g_video_ref_lines is below 1, which also keeps floor_scale from dividing by zero.
constexpr int32_t k_reference_lines = 240;
// Holds of the VBlank step, in seconds.
constexpr double k_game_entry_hold_s = 5.0;
constexpr double k_condition_hold_s = 1.0;
constexpr double k_savestate_hold_s = 2.0;
// In render-thread mode a hold that only re-arms fast descent is short.
constexpr double k_rt_short_hold_s = 0.5;
// A movie decoded within this many frames holds.
constexpr uint32_t k_movie_frames = 2;
// Frame generation held after a down step, and while over budget.
constexpr double k_gen_hold_down_s = 0.25;
constexpr double k_gen_hold_over_s = 0.1;
// The up_blocked text stops growing at this length.
constexpr size_t k_up_blocked_cap = 232;

uint64_t ticks() { return KestravinV4::host_clock_mono_ns(); }
double seconds(uint64_t t) { return double(t) / k_ticks_per_s; }

int32_t reference_lines() { return g_video_ref_lines < 1 ? k_reference_lines : g_video_ref_lines; }

// The floor setting as lines: "display" follows the internal-resolution
// request when there is one, and is the display's height otherwise.
int32_t floor_lines()
{
    // With a floor of -1, a request of 720 gives 720 lines, while a request of 0 or -1 ends at the
    // display's height.
    int32_t lines = g_video_dynres_min_env ? g_video_dynres_min_env : g_video_dynres_min;
    if (lines == -1) {
        const int32_t request = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
        if (request != 0)
            lines = request;
    }
    // Still -1 here when there was no request or the request itself was the display. An unknown
    // height comes back as 0, which floor_scale turns into scale 1.
    if (lines == -1)
        lines = psx_sdl_display_pixel_height(nullptr);
    return lines;
}

// Rounds up, so that the floor reaches at least the wanted lines unless the ceiling cuts it. With
// 240 reference lines, 720 gives 959 / 240 = 3 and 1080 gives 1319 / 240 = 5; a ceiling of 4 turns
// the latter into 4.
int32_t floor_scale(int32_t lines, int32_t ceiling)
{
    const int32_t ref = reference_lines();
    if (lines < 2 || lines <= ref)
        return 1;
    const int32_t s = std::min((lines + ref - 1) / ref, ceiling);
    return s < 1 ? 1 : s;
}

// Writes one trace line and flushes it, so that a trace survives a crash.
template <typename... Args>
void trace_line(const char* format, Args... args)
{
    // The trace is null when none was asked for or the file could not be opened, so callers need
    // no check of their own.
    if (!g_dynres.trace)
        return;
    std::fprintf(g_dynres.trace.get(), format, args...);
    std::fflush(g_dynres.trace.get());
}

// The last reason when it was given at this very sample.
const char* decision(const char* reason, double reason_t, double now)
{
    // The exact comparison of doubles works because callers pass the same now that they gave to
    // the controller's sample; a fresh clock reading here would not match.
    return reason && reason_t == now ? reason : "";
}

// What this VBlank holds and why. Later conditions override earlier ones.
struct Hold {
    // Can be set while seconds is 0: "boot" names a reason and marks the sample invalid without
    // asking for a timed hold.
    const char* reason = nullptr;
    double seconds = 0.0;
    double other_seconds = 0.0;  // the hold of every condition but a savestate load
    bool savestate = false;
    // Handed on in the controller's sample; it is separate from the timed hold, as game entry and
    // a window resize hold without setting it.
    bool invalid = false;
};

// Compares the text, so the strings tested in render_thread_step must stay identical to those set
// in vblank_hold.
bool is_reason(const Hold& h, const char* reason) { return h.reason && std::strcmp(h.reason, reason) == 0; }

// A controller set up again for the other mode, its force kept.
template <typename C, typename P>
void restart(C& c, void (*init)(C*, const P*, int32_t, int32_t, int32_t), int32_t (*force)(C*, int32_t),
             int32_t scale, uint64_t& windows_traced)
{
    // The parameters and the forced level are copied out first because init sets the same
    // controller up anew. The range is taken from the frame-time controller for both modes, as
    // dynres_setup gives both the same one.
    const P p = c.p;
    const int32_t forced = c.forced;
    init(&c, &p, g_dynres.ft.floor, g_dynres.ft.ceiling, scale);
    windows_traced = 0;
    if (forced > 0)
        force(&c, forced);
}

// Starts the controller of the new mode at the given scale. For the render thread it also takes
// fresh cost and producer-wait baselines, so that the next differences do not reach back to before
// the switch.
void switch_controller(bool rt_active, int32_t scale)
{
    DynresBlock& d = g_dynres;
    d.rt_mode = rt_active;
    gl_renderer_render_thread_measure(rt_active ? 1 : 0);
    if (!rt_active) {
        restart(d.ft, dynres_init, dynres_force, scale, d.ft_windows_traced);
        return;
    }
    restart(d.rt, dynrt_init, dynrt_force, scale, d.rt_windows_traced);
    gl_renderer_render_thread_costs(&d.prev_costs);
    d.prev_producer_wait = gl_renderer_render_thread_producer_wait_ns();
}

// Has side effects and must run once per VBlank: it records the game's start and the window size,
// consumes the pending savestate hold, and switches controllers when the render thread starts or
// stops.
Hold vblank_hold()
{
    DynresBlock& d = g_dynres;
    Hold h;
    if (!fntrace_is_game_started()) {
        h.reason = "boot";
        h.invalid = true;
    } else if (!d.game_started) {
        d.game_started = true;
        h.reason = "game entry";
        h.seconds = k_game_entry_hold_s;
    }
    // Runs again on every VBlank while its condition lasts, so the one-second hold is asked for
    // anew until the condition ends.
    const auto condition = [&h](const char* reason) {
        h.reason = reason;
        h.seconds = k_condition_hold_s;
        h.invalid = true;
    };
    if (s_presentation_fast_forward)
        condition("fast-forward");
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    if (info.disabled || info.depth24 || mdec_recently_active(k_movie_frames))
        condition("FMV or no display");
    if (autocompile_busy())
        condition("overlay compile");
    if (psx_netplay_is_resimulating())
        condition("resim");
    int w = 0, h_px = 0;
    if (sdl_window)
        SDL_GetWindowSizeInPixels(sdl_window, &w, &h_px);
    // A stored size of 0 x 0 means there is nothing to compare with yet, so the first size seen
    // does not count as a resize.
    if ((w != d.win_w || h_px != d.win_h) && (d.win_w > 0 || d.win_h > 0)) {
        h.reason = "window resize";
        h.seconds = k_condition_hold_s;
    }
    d.win_w = w;
    d.win_h = h_px;
    const double pending = d.savestate_hold;
    // Taken before the savestate hold is merged in, so that render_thread_step can tell whether
    // the savestate alone made the hold longer. Fast-forward plus a load gives seconds = 2.0 and
    // other_seconds = 1.0.
    h.other_seconds = h.seconds;
    if (pending > 0.0) {
        // Cleared as it is taken, so one load causes one hold request.
        d.savestate_hold = 0.0;
        h.reason = "savestate load";
        h.savestate = true;
        h.seconds = std::max(h.seconds, pending);
    }
    const bool rt_active = gl_renderer_render_thread_active() != 0;
    if (rt_active != d.rt_mode) {
        GlDynresStats stats;
        gl_renderer_dynres_stats(&stats);
        // The new controller starts from the renderer's present scale, so that the change of mode
        // does not itself cause a step.
        switch_controller(rt_active, stats.scale);
        if (!h.reason)
            h.reason = rt_active ? "render thread started" : "render thread stopped";
        h.seconds = std::max(h.seconds, k_condition_hold_s);
        h.other_seconds = std::max(h.other_seconds, k_condition_hold_s);
    }
    return h;
}

// The text outlives its condition: it stays until the controller's hold has run out, then becomes
// empty. Only the pointer is stored, which works because the reasons are string literals.
void set_hold_text(const Hold& h, double now, double hold_until)
{
    if (h.reason)
        g_dynres.hold_reason = h.reason;
    else if (now >= hold_until)
        g_dynres.hold_reason = "";
}

// What one VBlank measured, in seconds.
struct Measure {
    double now;
    double period;
    double interval;
    double pass;
    double extra_presents;
    double swap;
    double pacer_wait;
    double renderer_wait;
    // Time spent changing the scale since the previous step, collected by dynres_apply_level.
    double excluded;
};

void trace_window(const DynrtController& c, double now)
{
    DynresBlock& d = g_dynres;
    // These rows have other columns than the header dynres_setup wrote, so a second header goes
    // out once, before the first of them.
    if (!d.rt_header) {
        d.rt_header = true;
        trace_line("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n");
    }
    trace_line("%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", now - d.trace_start, c.level, c.load, c.bp_share,
               c.guest_hz, d.cpu_ms, d.gpu_ms, c.guest_bound, decision(c.reason, c.reason_t, now));
}

// Takes the hold by value because it may shorten it. Costs come from the render thread's
// cumulative counters, so the sample holds what was added since the previous call.
int32_t render_thread_step(const Measure& m, Hold h)
{
    DynresBlock& d = g_dynres;
    DynrtController& c = d.rt;
    if (is_reason(h, "savestate load") || is_reason(h, "game entry") || is_reason(h, "window resize"))
        dynrt_arm_descent(&c);
    // A valid game entry drops from 5 s to 0.5 s, and so does a savestate load with 2.0 s against
    // 0.0 s from other conditions. During fast-forward the sample is invalid and the load keeps
    // its 2.0 s.
    if (!h.invalid && (is_reason(h, "game entry") || (h.savestate && h.seconds > h.other_seconds)))
        h.seconds = k_rt_short_hold_s;
    if (h.seconds > 0.0)
        dynrt_hold(&c, m.now, h.seconds);
    set_hold_text(h, m.now, c.hold_until);

    GlRenderThreadCosts costs;
    gl_renderer_render_thread_costs(&costs);
    const uint64_t producer_wait = gl_renderer_render_thread_producer_wait_ns();
    uint64_t gen_frames = 0, gen_measured = 0, gen_ns = 0;
    gl_renderer_frame_gen_costs(&gen_frames, &gen_measured, &gen_ns);
    const uint64_t frames = costs.frames - d.prev_costs.frames;

    DynrtSample s{};
    s.period = m.period;
    s.interval = m.interval;
    s.rendered = int32_t(frames);
    s.invalid = h.invalid;
    // Frame generation cost is carried until a sample has rendered frames to charge it to. An
    // invalid sample discards the carry, so that it does not burden a later valid one.
    if (h.invalid) {
        d.gen_carry = 0.0;
    } else if (frames > 0) {
        s.gen_cost = d.gen_carry;
        d.gen_carry = 0.0;
    }
    s.cost = double(costs.render_ns - d.prev_costs.render_ns) * 1e-9 + s.gen_cost;
    s.wait = double(producer_wait - d.prev_producer_wait) * 1e-9;
    // Updated only when new frames were measured, which also avoids dividing by zero; otherwise
    // the last average stays. 6,000,000 ns over 3 frames gives 0.002 s per frame.
    if (gen_measured > d.prev_gen_measured)
        d.gen_cost_per_frame = double(gen_ns - d.prev_gen_ns) * 1e-9 / double(gen_measured - d.prev_gen_measured);
    // Added after the sample took the old carry, so this VBlank's generated frames count towards a
    // later sample. Two frames at 0.002 s add 0.004 s.
    d.gen_carry += double(gen_frames - d.prev_gen_frames) * d.gen_cost_per_frame;
    d.cpu_sum += double(costs.cpu_ns - d.prev_costs.cpu_ns) * 1e-6;
    d.gpu_sum += double(costs.gpu_ns - d.prev_costs.gpu_ns) * 1e-6;
    d.rendered_count += int64_t(frames);
    // GPU times are counted apart from rendered frames because the two counters can advance
    // differently; each average below divides by its own count.
    d.gpu_count += int64_t(costs.gpu_frames - d.prev_costs.gpu_frames);
    d.prev_costs = costs;
    d.prev_producer_wait = producer_wait;
    d.prev_gen_frames = gen_frames;
    d.prev_gen_measured = gen_measured;
    d.prev_gen_ns = gen_ns;

    // Read before sampling, since dynrt_sample can change the level and the comparison below must
    // see the old one.
    const int32_t before = c.level;
    const int32_t level = dynrt_sample(&c, m.now, &s);
    if (level < before)
        gl_renderer_frame_gen_hold(0, k_gen_hold_down_s);
    else if (c.over_run > 0 && c.load_nogen >= 1.0 - c.p.budget_margin)
        gl_renderer_frame_gen_hold(1, k_gen_hold_over_s);
    // A changed window count means the controller has closed a window: the averages are computed,
    // one trace row is written and the sums start again. Between windows cpu_ms and gpu_ms keep
    // their last values.
    if (c.windows != d.rt_windows_traced) {
        d.rt_windows_traced = c.windows;
        d.cpu_ms = d.rendered_count > 0 ? d.cpu_sum / double(d.rendered_count) : 0.0;
        d.gpu_ms = d.gpu_count > 0 ? d.gpu_sum / double(d.gpu_count) : 0.0;
        d.cpu_sum = d.gpu_sum = 0.0;
        d.rendered_count = d.gpu_count = 0;
        trace_window(c, m.now);
    }
    return level;
}

int32_t frame_time_step(const Measure& m, const Hold& h)
{
    DynresBlock& d = g_dynres;
    DynresController& c = d.ft;
    // What is left of the interval after waits, swap, render pass, extra presents and scale steps.
    // An interval of 16.7 ms with 5 ms of pacer wait and 1 ms of swap, the rest zero, leaves 10.7
    // ms.
    const double busy =
        m.interval - m.pacer_wait - m.renderer_wait - m.swap - m.pass - m.extra_presents - m.excluded;
    if (h.seconds > 0.0)
        dynres_hold(&c, m.now, h.seconds);
    set_hold_text(h, m.now, c.hold_until);
    const DynresSample s{m.period, m.interval, busy, h.invalid};
    const int32_t level = dynres_sample(&c, m.now, &s);
    // Gives one trace row per controller window instead of one per VBlank.
    if (c.windows != d.ft_windows_traced) {
        d.ft_windows_traced = c.windows;
        trace_line("%.3f,%d,%.3f,%d,%.2f,%s\n", m.now - d.trace_start, c.level, c.load, c.late, c.vblank_hz,
                   decision(c.reason, c.reason_t, m.now));
    }
    return level;
}

// Up-blocked levels of the active controller as a JSON object.
template <typename Controller, typename BlockedFn>
void up_blocked_text(const Controller& c, BlockedFn blocked, double now, char* out, size_t size)
{
    // Lists only levels with blocked time left, as in {"4":2.5,"5":10.0}; when dynamic resolution
    // is off the result is {}.
    size_t n = 0;
    out[n++] = '{';
    if (g_dynres.on)
        for (int32_t level = c.floor; level <= c.ceiling && n < k_up_blocked_cap; level++) {
            const double left = blocked(&c, level, now);
            if (left <= 0.0)
                continue;
            const int w = std::snprintf(out + n, size - n, "%s\"%d\":%.1f", n > 1 ? "," : "", level, left);
            // An entry that did not fit is not counted in n, so the closing brace overwrites its
            // beginning and the text remains valid JSON.
            if (w < 0 || size_t(w) >= size - n)
                break;
            n += size_t(w);
        }
    out[n++] = '}';
    out[n] = '\0';
}

// A deadline already passed, or never set, reads as 0 instead of a negative time.
double left_until(double until, double now) { return until > now ? until - now : 0.0; }

// A null reason must not reach the %s of the status text.
const char* text(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" {

void dynres_read_switches(void)
{
    // An empty value or one that starts with 0 turns it off and anything else turns it on; an
    // unset variable leaves the -1 that defers to the setting.
    if (const char* v = std::getenv("PSX_DYNRES"))
        g_video_dynres_env = (*v && *v != '0') ? 1 : 0;
    psx_ir_read_switch("PSX_DYNRES_MIN", &g_video_dynres_min_env);
}

int32_t dynres_requested(void) { return g_video_dynres_env >= 0 ? g_video_dynres_env : g_video_dynres; }

void dynres_setup(void)
{
    DynresBlock& d = g_dynres;
    // Drops counters, baselines and flags of an earlier setup. last_ticks becomes 0, which makes
    // the next VBlank step take new baselines.
    d = DynresBlock{};
    d.hold_reason = "";
    if (!g_gl_active)
        return;
    const int32_t ceiling = gl_renderer_dynamic_resolution_ceiling();
    // With a ceiling of 1 there is no lower scale to go to. The message appears only if the
    // feature was asked for.
    if (ceiling <= 1) {
        if (dynres_requested())
            std::printf("kestravin: dynamic resolution off: the internal scale is fixed here (1x, the "
                        "high-resolution window, or dual raster)\n");
        return;
    }
    // Both controllers get the same range and start at the ceiling, so either can take over when
    // the render thread starts or stops.
    const int32_t floor = floor_scale(floor_lines(), ceiling);
    dynres_init(&d.ft, nullptr, floor, ceiling, ceiling);
    dynrt_init(&d.rt, nullptr, floor, ceiling, ceiling);
    // With the floor at 720 lines and 240 reference lines, a ceiling of 6 gives the range 3..6,
    // while a ceiling of 3 leaves nothing to vary and the step stays off.
    d.on = d.ft.floor < d.ft.ceiling;
    // A forced level turns the step on even when floor and ceiling are equal. Text that is not a
    // number reads as 0 and is ignored.
    if (const char* v = std::getenv("PSX_DYNRES_FORCE"); v && std::atoi(v) > 0) {
        const int32_t level = std::atoi(v);
        d.on = true;
        // Both controllers are forced, so the level survives a change of mode; restart then
        // carries it over.
        dynrt_force(&d.rt, level);
        gl_renderer_step_internal_scale_now(dynres_force(&d.ft, level));
    }
    if (const char* path = std::getenv("PSX_DYNRES_TRACE"); path && *path) {
        d.trace.reset(std::fopen(path, "w"));
        trace_line("t_s,level,load,late,vblank_hz,decision\n");
    }
    d.trace_start = seconds(ticks());
    const int32_t ref = reference_lines();
    std::printf("kestravin: dynamic resolution %s: %dx..%dx (%d..%d lines)\n", d.on ? "on" : "inert (floor = ceiling)",
                d.ft.floor, d.ft.ceiling, d.ft.floor * ref, d.ft.ceiling * ref);
}

void dynres_vblank_step(void)
{
    DynresBlock& d = g_dynres;
    if (!d.on || !g_gl_active)
        return;
    const uint64_t now_ticks = ticks();
    GlHostLedger ledger;
    gl_renderer_host_ledger(&ledger);
    // The first call has no earlier reading to subtract, so it only stores baselines.
    if (d.last_ticks == 0) {
        d.last_ticks = now_ticks;
        d.prev_ledger = ledger;
        d.prev_pacer_wait = d.pacer_wait;
        return;
    }
    Measure m{};
    m.now = seconds(now_ticks);
    m.period = g_frame_period_ms / 1000.0;
    m.interval = seconds(now_ticks - d.last_ticks);
    m.pass = seconds(ledger.render_pass - d.prev_ledger.render_pass);
    const uint64_t presents = ledger.presents - d.prev_ledger.presents;
    // Charges the average extra cost for all presents but one: three presents with 6 ms in total
    // give 2 * 6 / 3 = 4 ms. With fewer than two the value stays 0.
    if (presents >= 2)
        m.extra_presents = double(presents - 1) * seconds(ledger.present_extra - d.prev_ledger.present_extra) /
                           double(presents);
    m.swap = seconds(ledger.swap - d.prev_ledger.swap);
    // In a late interval without any render pass the swap is not subtracted, so its time stays in
    // the busy time that frame_time_step computes.
    if (m.pass <= 0.0 && m.interval > d.ft.p.late_factor * m.period)
        m.swap = 0.0;
    m.pacer_wait = seconds(d.pacer_wait - d.prev_pacer_wait);
    m.renderer_wait = seconds(ledger.paced_wait - d.prev_ledger.paced_wait);
    m.excluded = seconds(d.excluded);
    // Must be cleared before dynres_apply_level runs below: a step made there falls after
    // now_ticks and so belongs to the next interval.
    d.excluded = 0;
    d.last_ticks = now_ticks;
    d.prev_ledger = ledger;
    d.prev_pacer_wait = d.pacer_wait;

    // A step is logged one VBlank late, because only now is the length of the interval that
    // contained it known.
    if (d.step_to_log) {
        d.step_to_log = false;
        d.step_interval_ms = m.interval * 1000.0;
        trace_line("%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", m.now - d.trace_start, d.step_to,
                   d.step_from, d.step_to, d.step_ms, d.step_interval_ms);
    }
    // Must come before d.rt_mode is read, as vblank_hold may switch the mode, and the sample has
    // to go to the new controller.
    const Hold h = vblank_hold();
    const int32_t level = d.rt_mode ? render_thread_step(m, h) : frame_time_step(m, h);
    dynres_apply_level(level);
}

void dynres_apply_level(int32_t level)
{
    DynresBlock& d = g_dynres;
    GlDynresStats stats;
    gl_renderer_dynres_stats(&stats);
    // Compared with the renderer's actual scale, not the controller's last level, so a step the
    // renderer refused is tried again on the next VBlank.
    if (level == stats.scale)
        return;
    const uint64_t t0 = ticks();
    const int applied = gl_renderer_step_internal_scale_now(level);
    const uint64_t spent = ticks() - t0;
    if (!applied)
        return;
    dynres_note_step_cost(&d.ft, seconds(spent));
    // Adds up, because psx_dynres_force can cause further steps before the next VBlank takes the
    // sum.
    d.excluded += spent;
    // stats was read before the step, so its scale is still the old one.
    d.step_from = stats.scale;
    d.step_to = level;
    d.step_ms = seconds(spent) * 1000.0;
    d.step_to_log = true;
}

// Adds the time waited to a running total, from which the VBlank step takes differences. Pacer
// waits have to go through here, or they would count as busy time in frame-time mode.
void dynres_pacer_wait(FramePacer* pacer, double period_ms)
{
    if (!g_dynres.on) {
        frame_pacer_wait(pacer, period_ms);
        return;
    }
    const uint64_t t0 = ticks();
    frame_pacer_wait(pacer, period_ms);
    g_dynres.pacer_wait += ticks() - t0;
}

// Two loads before the next VBlank step still give one hold of 2 s, since the value is set and not
// added.
void dynres_on_savestate_loaded(void) { g_dynres.savestate_hold = k_savestate_hold_s; }

// Forces the controller of the current mode and changes the scale at once, without waiting for a
// VBlank. Returns the level the controller settled on, or -1 when dynamic resolution is off.
int32_t psx_dynres_force(int32_t level)
{
    if (!g_dynres.on)
        return -1;
    const int32_t applied = g_dynres.rt_mode ? dynrt_force(&g_dynres.rt, level) : dynres_force(&g_dynres.ft, level);
    dynres_apply_level(applied);
    return applied;
}

// Any of the pointers may be null. The floor reads 0 while dynamic resolution is off; the ceiling
// is both stored in alloc and returned.
int32_t psx_dynres_summary(int32_t* on, int32_t* scale, int32_t* floor, int32_t* alloc)
{
    GlDynresStats stats;
    gl_renderer_dynres_stats(&stats);
    if (on)
        *on = g_dynres.on ? 1 : 0;
    if (scale)
        *scale = stats.scale;
    if (floor)
        *floor = g_dynres.on ? g_dynres.ft.floor : 0;
    if (alloc)
        *alloc = stats.ceiling;
    return stats.ceiling;
}

// Writes members without the enclosing braces, which the caller has to add. The result is that of
// snprintf: a value of size or more means the text was cut.
int psx_dynres_status_json(char* buffer, size_t size)
{
    const DynresBlock& d = g_dynres;
    const double now = seconds(ticks());
    GlDynresStats st;
    gl_renderer_dynres_stats(&st);
    // The 48 bytes beyond the cap leave room for the last entry begun below it, the closing brace
    // and the terminator.
    char blocked[k_up_blocked_cap + 48];
    const int32_t lines = st.scale * g_video_ref_lines;
    if (d.rt_mode) {
        const DynrtController& c = d.rt;
        GlRenderThreadCosts costs;
        gl_renderer_render_thread_costs(&costs);
        up_blocked_text(c, dynrt_up_blocked_s, now, blocked, sizeof blocked);
        return std::snprintf(
            buffer, size,
            "\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
            "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,"
            "\"guest_hz\":%.2f,\"cpu_ms\":%.3f,\"gpu_ms\":%.3f,\"guest_bound\":%d,\"over\":%d,"
            "\"scaled_share\":%.3f,\"hold\":\"%s\",\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,"
            "\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,\"windows\":%llu,\"held_windows\":%llu,"
            "\"guest_bound_windows\":%llu,\"thin_windows\":%llu,\"steps\":%llu,\"last_from\":%d,"
            "\"last_to\":%d,\"last_ms\":%.3f,\"frames_measured\":%llu,\"gpu_frames\":%llu,"
            "\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":%s,\"fast_downs\":%llu,"
            "\"descent_armed\":%d",
            d.on ? 1 : 0, dynres_requested(), st.ceiling, d.on ? c.floor : 0, st.scale, lines, c.forced, c.load,
            1.0 - c.p.budget_margin, c.bp_share, c.guest_hz, d.cpu_ms, d.gpu_ms, c.guest_bound, c.over,
            c.scaled_share, text(d.hold_reason), left_until(c.hold_until, now), text(c.reason),
            (unsigned long long)c.downs, (unsigned long long)c.ups, (unsigned long long)c.undos,
            (unsigned long long)c.relapses, (unsigned long long)c.windows, (unsigned long long)c.held_windows,
            (unsigned long long)c.guest_bound_windows, (unsigned long long)c.thin_windows,
            (unsigned long long)st.steps, st.last_from, st.last_to, st.last_ms, (unsigned long long)costs.frames,
            (unsigned long long)costs.gpu_frames, (unsigned long long)costs.dropped,
            left_until(c.down_blocked_until, now), blocked, (unsigned long long)c.fast_downs, c.descent_armed);
    }
    // This form has no "mode" member, which is how a reader tells it from the render thread's. The
    // arguments must keep the order of the format, and the 64-bit counters need their casts to
    // match %llu.
    const DynresController& c = d.ft;
    up_blocked_text(c, dynres_up_blocked_s, now, blocked, sizeof blocked);
    return std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
        "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,"
        "\"last_to\":%d,\"last_ms\":%.3f,\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,"
        "\"last_rects_ms\":%.3f,\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,"
        "\"step_cost_ms\":%.3f,\"down_blocked_s\":%.1f,\"up_blocked\":%s",
        d.on ? 1 : 0, dynres_requested(), st.ceiling, d.on ? c.floor : 0, st.scale, lines, c.forced, c.load, c.late,
        c.vblank_hz, c.scaled_share, text(d.hold_reason), left_until(c.hold_until, now), text(c.reason),
        (unsigned long long)c.downs, (unsigned long long)c.ups, (unsigned long long)c.undos,
        (unsigned long long)c.relapses, (unsigned long long)c.windows, (unsigned long long)c.held_windows,
        (unsigned long long)st.steps, (unsigned long long)st.deferred, st.last_from, st.last_to, st.last_ms,
        d.step_interval_ms, st.last_prep_ms, st.last_seed_ms, st.last_rects_ms, st.last_wide_ms,
        (unsigned long long)st.hr_reallocs, (unsigned long long)st.wide_reallocs, c.step_cost_s * 1000.0,
        left_until(c.down_blocked_until, now), blocked);
}

}  // extern "C"
