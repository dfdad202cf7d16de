// The per-frame diagnostics and the FPS readout.
//
// Counters the lines name whose owners keep none in this build (the overlay
// loader's and auto-capture's counters) print as 0; the line formats stay whole so that what reads them keeps working.
#include "frontend/vblank_diag.h"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "debug/debug_hooks.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/dynres.h"
#include "frontend/input/host_input.h"
#include "frontend/input/host_osd.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "platform/clock.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt_ring.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/spu.h"
#include "state/netplay.h"

extern "C" {
uint64_t g_frame_report_wait_ticks = 0;
RuntimePerf g_runtime_perf = {};
StackProfSample g_stack_prof[PSX_STACK_PROF_SAMPLES];
uint32_t g_stack_prof_seq = 0;
uint32_t g_stack_frame_now = 0, g_stack_used_now_kb = 0, g_stack_used_max_kb = 0;
}

namespace {

constexpr uint64_t k_ns_per_s = 1'000'000'000;

uint64_t now_ticks() { return KestravinV4::host_clock_mono_ns(); }

double per_second(uint64_t count, double secs) { return secs > 0 ? double(count) / secs : 0.0; }

// ---- the frame report ------------------------------------------------------------------------

struct FrameReport {
    int32_t interval_ms = -1;  // -1 not read yet, 0 off
    uint64_t first_ms, last_ms, last_frames, last_tick, last_wait, last_producer_ns, last_render_ns;
    uint64_t last_generated, last_presents;
} s_report;

// All the time the render thread spent replaying and ticking: the frame
// costs count only while something asks for their measurement.
uint64_t render_busy_ns()
{
    RtStats st{};
    rt_get_stats(&st);
    return st.render_busy_ns;
}


void report_stamp(uint64_t ms)
{
    s_report.last_ms = ms;
    s_report.last_frames = s_frame_count;
    s_report.last_tick = now_ticks();
    s_report.last_wait = g_frame_report_wait_ticks;
    s_report.last_producer_ns = gl_renderer_render_thread_producer_wait_ns();
    s_report.last_render_ns = render_busy_ns();
    gl_renderer_frame_gen_counts(&s_report.last_generated, &s_report.last_presents);
}

// ---- runtime performance diagnostics ----------------------------------------------------------

struct Cadence {
    bool have_baseline = false;
    uint64_t tick, frames, guest_work, pacer, autocapture, provider_poll;
    uint64_t dirty_insns, dirty_dispatches, spu_frames, underruns, overflows;
    uint64_t gl_up[6];
} s_cadence;

double ticks_ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(g_runtime_perf.freq); }

void runtime_perf_setup()
{
    RuntimePerf& p = g_runtime_perf;
    p.setup_done = 1;
    const char* on = std::getenv("PSX_RUNTIME_PERF_DIAG");
    p.on = on && *on && *on != '0';
    if (!p.on)
        return;
    p.freq = k_ns_per_s;
    p.interval_ms = 5000;
    if (const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG_MS"); v && !runtime_perf_parse_interval(v, &p.interval_ms))
        std::fprintf(stderr, "kestravin: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", v);
    if (const char* v = std::getenv("PSX_BENCH_WINDOW")) {
        if (runtime_perf_parse_bench_window(v, &p.bench_start, &p.bench_end))
            p.bench_armed = 1;
        else
            std::fprintf(stderr,
                         "kestravin: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         v);
    }
    std::printf("kestravin: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
    if (p.bench_armed)
        std::printf(", bench=%llu:%llu", (unsigned long long)p.bench_start, (unsigned long long)p.bench_end);
    std::printf("\n");
    std::fflush(stdout);
}

void bench_step(uint64_t now)
{
    RuntimePerf& p = g_runtime_perf;
    if (!p.bench_armed || p.bench_done)
        return;
    if (!p.bench_started && s_frame_count == p.bench_start) {
        p.bench_started = 1;
        p.bench_snap = {now, p.guest_work, p.pacer, p.autocapture, p.provider_poll, g_dirty_ram_insns_run,
                        g_dirty_window_dispatches};
        return;
    }
    if (!p.bench_started || s_frame_count != p.bench_end)
        return;
    p.bench_done = 1;
    const auto& b = p.bench_snap;
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                (unsigned long long)p.bench_start, (unsigned long long)p.bench_end,
                (unsigned long long)(p.bench_end - p.bench_start), ticks_ms(now - b.tick),
                ticks_ms(p.guest_work - b.guest_work), ticks_ms(p.pacer - b.pacer),
                ticks_ms(p.autocapture - b.autocapture), ticks_ms(p.provider_poll - b.provider_poll),
                (unsigned long long)(g_dirty_ram_insns_run - b.dirty_insns),
                (unsigned long long)(g_dirty_window_dispatches - b.dirty_dispatches), 0ull, 0ull, 0u, 0u, 0u, 0ull,
                0u, 0u, 0, 0ull);
    std::fflush(stdout);
}

// Whole-string decimal, as strtoull reads it; false on anything else.
bool parse_u64(const char* begin, const char* end, uint64_t* out)
{
    if (begin == end || *begin < '0' || *begin > '9')
        return false;
    uint64_t v = 0;
    for (const char* c = begin; c < end; c++) {
        if (*c < '0' || *c > '9' || v > (UINT64_MAX - uint64_t(*c - '0')) / 10)
            return false;
        v = v * 10 + uint64_t(*c - '0');
    }
    *out = v;
    return true;
}

// The emulation thread's stack base (its high end); 0 when unknown.
uintptr_t stack_base()
{
    thread_local uintptr_t base = 0;
    thread_local bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&a, &addr, &size) == 0)
                base = reinterpret_cast<uintptr_t>(addr) + size;
            pthread_attr_destroy(&a);
        }
    }
    return base;
}

}  // namespace

extern "C" {

int runtime_perf_parse_interval(const char* text, uint32_t* interval_ms)
{
    if (!text)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return 0;
    *interval_ms = uint32_t(v < 250 ? 250 : v > 600000 ? 600000 : v);
    return 1;
}

int runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end)
{
    if (!text)
        return 0;
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return 0;
    uint64_t a = 0, b = 0;
    if (!parse_u64(text, colon, &a) || !parse_u64(colon + 1, colon + std::strlen(colon), &b) || a < 1 || b <= a)
        return 0;
    *start = a;
    *end = b;
    return 1;
}

double fps_speed(double game_fps, int pal) { return game_fps / (pal ? 50.0 : 59.94); }

void frame_report_tick(void)
{
    if (s_report.interval_ms < 0) {
        const char* v = std::getenv("PSX_FRAME_REPORT_MS");
        const int ms = v ? std::atoi(v) : 0;
        s_report.interval_ms = ms > 0 ? ms : 0;
        s_report.first_ms = psx_host_mono_ms();
        report_stamp(s_report.first_ms);
        if (s_report.interval_ms > 0)
            std::printf("kestravin: frame report every %d ms\n", s_report.interval_ms);
        return;
    }
    if (s_report.interval_ms == 0)
        return;
    const uint64_t now_ms = psx_host_mono_ms();
    if (now_ms - s_report.last_ms < uint64_t(s_report.interval_ms))
        return;
    const uint64_t tick = now_ticks();
    const double secs = double(now_ms - s_report.last_ms) / 1000.0;
    const double total_secs = double(now_ms - s_report.first_ms) / 1000.0;
    const double wall = double(tick - s_report.last_tick);
    const uint64_t producer = gl_renderer_render_thread_producer_wait_ns() - s_report.last_producer_ns;
    const uint64_t slept = g_frame_report_wait_ticks - s_report.last_wait;
    const double emu_busy = wall > 0 ? 100.0 * (1.0 - double(producer + slept) / wall) : 0.0;
    const double render_busy = gl_renderer_render_thread_active() && wall > 0
                                   ? 100.0 * double(render_busy_ns() - s_report.last_render_ns) / wall
                                   : 0.0;
    GlDynresStats ds{};
    gl_renderer_dynres_stats(&ds);
    const double load = g_dynres.on && g_dynres.rt_mode ? g_dynres.rt.load : 0.0;
    // In-between frames and the held real frames shown after them.
    uint64_t generated = 0, presents = 0;
    gl_renderer_frame_gen_counts(&generated, &presents);
    generated -= s_report.last_generated;
    presents -= s_report.last_presents;
    std::printf("kestravin: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
                "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
                (unsigned long long)s_frame_count, (unsigned long long)(now_ms - s_report.first_ms),
                per_second(s_frame_count - s_report.last_frames, secs), per_second(s_frame_count, total_secs),
                emu_busy, render_busy, ds.scale, load, per_second(generated, secs), per_second(presents, secs));
    std::fflush(stdout);
    report_stamp(now_ms);
}

void runtime_perf_frame_begin(void)
{
    RuntimePerf& p = g_runtime_perf;
    if (!p.setup_done)
        runtime_perf_setup();
    if (!p.on)
        return;
    const uint64_t now = now_ticks();
    if (p.frame_end)
        p.guest_work += now - p.frame_end;
    bench_step(now);
}

void runtime_perf_diag_tick(void)
{
    const RuntimePerf& p = g_runtime_perf;
    if (!p.on)
        return;
    const uint64_t now = now_ticks();
    AudioTraceStats at{};
    audio_trace_get_stats(&at);
    double fill = 0, target = 0, corr = 0;
    uint64_t underruns = 0, overflows = 0;
    int legacy = 0, rate = 0;
    psx_audio_out_stats(&fill, &target, &underruns, &overflows, &corr, &legacy, &rate);
    uint64_t gl_up[6];
    gl_renderer_runtime_diag(gl_up);
    Cadence& c = s_cadence;
    const bool have = c.have_baseline;
    if (have && (now - c.tick) * 1000 < uint64_t(p.interval_ms) * p.freq)
        return;
    if (have) {
        const double secs = double(now - c.tick) / double(p.freq);
        auto ms_per_s = [&](uint64_t ticks) { return secs > 0 ? ticks_ms(ticks) / secs : 0.0; };
        std::printf(
            "kestravin: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
            "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
            "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
            "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu "
            "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f "
            "last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
            per_second(s_frame_count - c.frames, secs),
            per_second(at.frames[AUDIO_TAP_SPU_OUT] - c.spu_frames, secs), fill,
            (unsigned long long)(underruns - c.underruns), (unsigned long long)(overflows - c.overflows),
            legacy ? 0.0 : corr, per_second(gl_up[0] - c.gl_up[0], secs), per_second(gl_up[1] - c.gl_up[1], secs),
            per_second(gl_up[2] - c.gl_up[2], secs) / 1e6, ms_per_s(gl_up[3] - c.gl_up[3]),
            ms_per_s(gl_up[4] - c.gl_up[4]), ms_per_s(gl_up[5] - c.gl_up[5]), ms_per_s(p.guest_work - c.guest_work),
            ms_per_s(p.pacer - c.pacer), ms_per_s(p.autocapture - c.autocapture),
            ms_per_s(p.provider_poll - c.provider_poll), per_second(g_dirty_ram_insns_run - c.dirty_insns, secs),
            per_second(g_dirty_window_dispatches - c.dirty_dispatches, secs), 0ull, 0ull, 0u, 0ull, 0ull, 0ull, 0u,
            0u, 0u, 0.0, 0.0, 0.0, 0u, 0, 0ull);
        std::fflush(stdout);
    }
    c = {true,
         now,
         s_frame_count,
         p.guest_work,
         p.pacer,
         p.autocapture,
         p.provider_poll,
         g_dirty_ram_insns_run,
         g_dirty_window_dispatches,
         at.frames[AUDIO_TAP_SPU_OUT],
         underruns,
         overflows,
         {gl_up[0], gl_up[1], gl_up[2], gl_up[3], gl_up[4], gl_up[5]}};
}

void fps_telemetry_tick(void)
{
    if (s_fps_telemetry_enabled < 0) {
        const char* v = std::getenv("PSX_FPS_TELEMETRY");
        s_fps_telemetry_enabled = v && *v && *v != '0';
    }
    if (!s_fps_telemetry_enabled || psx_netplay_in_load_barrier())
        return;
    const uint64_t now = now_ticks();
    if (s_fps_last_time == 0) {
        s_fps_last_time = now;
        s_fps_last_frame = s_frame_count;
        if (sdl_window && !s_fps_base_title[0])
            std::snprintf(s_fps_base_title, sizeof s_fps_base_title, "%s", SDL_GetWindowTitle(sdl_window));
        return;
    }
    if (now - s_fps_last_time < k_ns_per_s)
        return;
    const double secs = double(now - s_fps_last_time) / double(k_ns_per_s);
    const double game = double(s_frame_count - s_fps_last_frame) / secs;
    const double speed = fps_speed(game, psx_video_timing_is_pal());
    double display = 0.0;
    if (g_frame_interpolation && g_gl_active)
        display = g_frame_interpolation_fps > 0 ? double(g_frame_interpolation_fps) : g_host_refresh_hz;
    if (!g_headless) {
        if (sdl_window) {
            // A long base title is cut with the readout.
            char title[256];
            const int n = display > 0 ? std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]",
                                                      s_fps_base_title, game, speed, display)
                                      : std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]",
                                                      s_fps_base_title, game, speed);
            if (n > 0)
                SDL_SetWindowTitle(sdl_window, title);
        }
        char status[96];
        if (display > 0)
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", game, speed, display);
        else
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", game, speed);
        host_osd_set_status(status);
    }
    // No netplay session keeps timing counters in this build: the plain line.
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", game, speed,
                 (unsigned long long)s_frame_count);
    std::fflush(stderr);
    s_fps_last_time = now;
    s_fps_last_frame = s_frame_count;
}

void stack_sample_tick(const void* sp)
{
    g_stack_frame_now = uint32_t(s_frame_count);
    const uintptr_t base = stack_base();
    const uintptr_t at = reinterpret_cast<uintptr_t>(sp);
    g_stack_used_now_kb = base > at ? uint32_t((base - at) / 1024) : 0;
    if (g_stack_used_now_kb > g_stack_used_max_kb)
        g_stack_used_max_kb = g_stack_used_now_kb;
    if ((g_stack_frame_now & (PSX_STACK_PROF_STRIDE - 1)) == 0) {
        g_stack_prof[g_stack_prof_seq % PSX_STACK_PROF_SAMPLES] = {g_stack_frame_now, g_stack_used_now_kb};
        g_stack_prof_seq++;
    }
}

void vblank_diag_pacing_wait(double period_ms)
{
    if (s_report.interval_ms <= 0 && !g_runtime_perf.on) {
        dynres_pacer_wait(&s_frame_pacer, period_ms);
        return;
    }
    const uint64_t t0 = now_ticks();
    dynres_pacer_wait(&s_frame_pacer, period_ms);
    const uint64_t slept = now_ticks() - t0;
    g_frame_report_wait_ticks += slept;
    if (g_runtime_perf.on)
        g_runtime_perf.pacer += slept;
}

}  // extern "C"

RuntimePerfFrameScope::~RuntimePerfFrameScope()
{
    if (g_runtime_perf.on)
        g_runtime_perf.frame_end = now_ticks();
}
