// Dynamic resolution on the host side: start-up's set-up of the floor and
// the ceiling, the step the VBlank work runs once per guest VBlank (what it
// measures, which holds it applies, which controller it feeds), applying
// the level a controller returns to the OpenGL renderer, and what the debug
// server reads and asks (force, summary, status).
//
// The floor comes from the dynamic-resolution minimum (lines, like the
// internal resolution), the ceiling from the scale the renderer allocated
// for dynamic resolution; without a ceiling above 1 it is off and nothing
// is sampled. While the render thread runs, the render-thread controller
// decides, else the frame-time controller; the step switches between them
// when the thread starts or stops.
//
// Times of the VBlank step are host-clock ticks (nanoseconds) for what was
// measured, and the guest's frame period for how long a frame should take.
// A CSV trace (PSX_DYNRES_TRACE) gets a line when a window closes or a step
// was applied, never otherwise. Emulation thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "frontend/dynres_control.h"
#include "render/gl/gl_dynres.h"
#include "runtime/gpu/gpu.h"

// ---- video settings of dynamic resolution ------------------------------------------------
extern "C" {
extern int32_t g_video_dynres;          // the configured switch
extern int32_t g_video_dynres_env;      // PSX_DYNRES: 1 on, 0 off, -1 unset
extern int32_t g_video_dynres_min;      // the floor in lines (-1 the display, 1 native)
extern int32_t g_video_dynres_min_env;  // PSX_DYNRES_MIN; nonzero wins
}

struct DynresTraceClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct DynresBlock {
    bool on;
    DynresController ft;
    // feed state of the VBlank step
    uint64_t last_ticks;  // 0: no baseline yet
    uint64_t prev_pacer_wait;
    GlHostLedger prev_ledger;
    uint64_t pacer_wait;  // ticks the VBlank pacer waited while on
    uint64_t excluded;    // ticks spent applying steps, taken out of the next sample
    int32_t win_w, win_h;
    bool game_started;
    double savestate_hold;  // s; asked for by a savestate load, consumed by the next step
    const char* hold_reason;
    uint64_t ft_windows_traced;
    int32_t step_from, step_to;
    double step_ms;
    double step_interval_ms;  // the VBlank interval that contained the last applied step
    bool step_to_log;
    std::unique_ptr<std::FILE, DynresTraceClose> trace;
    double trace_start;
    bool rt_mode;
    DynrtController rt;
    // feed state of the render-thread mode
    GlRenderThreadCosts prev_costs;
    uint64_t prev_producer_wait;
    uint64_t prev_gen_frames, prev_gen_measured, prev_gen_ns;
    double gen_cost_per_frame;  // s
    double gen_carry;           // s, carried into the next sample
    uint64_t rt_windows_traced;
    bool rt_header;
    double cpu_ms, gpu_ms;      // averages of the last window
    double cpu_sum, gpu_sum;    // ms
    int64_t rendered_count, gpu_count;
};
extern DynresBlock g_dynres;

extern "C" {

// Start-up's renderer phase: PSX_DYNRES and PSX_DYNRES_MIN.
void dynres_read_switches(void);
// The switch in force: the environment's when set, else the configured one.
int32_t dynres_requested(void);
// Once the OpenGL renderer exists (or failed): the floor, the ceiling, the
// controllers, PSX_DYNRES_FORCE, PSX_DYNRES_TRACE and the line that says
// what came of it.
void dynres_setup(void);
// The VBlank work's step; nothing unless on and the OpenGL path presents.
void dynres_vblank_step(void);
// Switches the renderer to level; a step it applied is timed, taken out of
// the next sample and written to the trace.
void dynres_apply_level(int32_t level);
// The normal pacing wait; while on, its length counts as idle.
void dynres_pacer_wait(FramePacer* pacer, double period_ms);
// A savestate was loaded: the next step holds for 2 s.
void dynres_on_savestate_loaded(void);

// The debug server's entries. Forces the active controller (0 or less
// releases) and applies its level; -1 while off.
int32_t psx_dynres_force(int32_t level);
// On flag, the renderer's scale, the floor (0 while off), the allocated
// scale; null pointers are skipped. Returns the allocated scale.
int32_t psx_dynres_summary(int32_t* on, int32_t* scale, int32_t* floor, int32_t* alloc);
// The status as JSON members without the braces; snprintf's answer.
int psx_dynres_status_json(char* buffer, size_t size);

}  // extern "C"
