// The developer diagnostics the per-frame work prints while the game runs,
// and the FPS readout the player sees; all off unless an environment
// switch (or, for the FPS readout, its hotkey) turns it on, each switch
// read at the first VBlank and kept, and each skipped with one cached test
// per VBlank while off.
//
// - The frame report ("PSX_FRAME_REPORT_MS"): frame rate, emulation-thread
//   busy time, render-thread load, dynamic resolution and frame generation,
//   every so many milliseconds.
// - The runtime performance diagnostics ("PSX_RUNTIME_PERF_DIAG", with
//   "PSX_RUNTIME_PERF_DIAG_MS" and "PSX_BENCH_WINDOW"): host time per
//   category (guest work, pacing waits, auto-capture, code-provider
//   polling), a cadence line every interval and one bench line over a
//   window of frames.
// - The FPS readout ("PSX_FPS_TELEMETRY" or the hotkey): game and display
//   rates in the window title (at most once a second) and the OSD status,
//   and the "[FPS]" line on standard error.
// - The stack sample: the emulation thread's stack use at every VBlank, one
//   sample kept every 128 frames for the debug server.
//
// Times are read from the host's monotonic clock (nanoseconds: a frequency
// of 1e9). Emulation thread; the debug server reads the samples and the
// counters without locks (diagnostics only).
#pragma once

#include <cstdint>

extern "C" {

// Nanoseconds slept in the normal pacing wait (the frame report's pacing
// sleep).
extern uint64_t g_frame_report_wait_ticks;

typedef struct RuntimePerf {
    uint8_t setup_done;
    uint8_t on;
    uint32_t interval_ms;    // 250..600000, 5000 by default
    uint64_t freq;           // ticks a second, at least 1
    uint64_t frame_end;      // tick of the body's last exit; 0 none yet
    uint64_t guest_work, pacer, autocapture, provider_poll;  // ticks
    // The bench window: frames start..end, one line at end.
    uint8_t bench_armed, bench_started, bench_done;
    uint64_t bench_start, bench_end;
    struct {
        uint64_t tick, guest_work, pacer, autocapture, provider_poll;
        uint64_t dirty_insns, dirty_dispatches;
    } bench_snap;
} RuntimePerf;
extern RuntimePerf g_runtime_perf;

// Stack use: the frame and KiB at this VBlank, the maximum seen, and the
// samples (one every 128 frames, ring of 512, seq written so far).
typedef struct StackProfSample {
    uint32_t frame;
    uint32_t used_kb;
} StackProfSample;
#define PSX_STACK_PROF_SAMPLES 512u
#define PSX_STACK_PROF_STRIDE 128u
extern StackProfSample g_stack_prof[PSX_STACK_PROF_SAMPLES];
extern uint32_t g_stack_prof_seq;
extern uint32_t g_stack_frame_now, g_stack_used_now_kb, g_stack_used_max_kb;

// The body's diagnostic steps, in their order.
void frame_report_tick(void);
// Set-up at the first VBlank, the guest-work account and the bench window.
void runtime_perf_frame_begin(void);
void runtime_perf_diag_tick(void);
void fps_telemetry_tick(void);
// sp: the address of a local of the body.
void stack_sample_tick(const void* sp);
// The normal pacing wait, timed into the frame report and the pacer
// account while either is on.
void vblank_diag_pacing_wait(double period_ms);

// Checks of the switches, for their tests.
// "PSX_RUNTIME_PERF_DIAG_MS": 1 and the interval clamped to 250..600000
// when the whole text is a base-10 integer, else 0.
int runtime_perf_parse_interval(const char* text, uint32_t* interval_ms);
// "PSX_BENCH_WINDOW": 1 for "start:end", both unsigned decimal, start >= 1,
// end > start, nothing after end.
int runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end);
// The "[FPS]" speed: frames a second against 50 (PAL) or 59.94.
double fps_speed(double game_fps, int pal);

}  // extern "C"

// Stamps the body's exit on every return path while the diagnostics are
// on: the time up to the next body's entry is the guest's work.
struct RuntimePerfFrameScope {
    RuntimePerfFrameScope() = default;
    RuntimePerfFrameScope(const RuntimePerfFrameScope&) = delete;
    RuntimePerfFrameScope& operator=(const RuntimePerfFrameScope&) = delete;
    ~RuntimePerfFrameScope();
};
