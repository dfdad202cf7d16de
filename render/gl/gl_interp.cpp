// Temporal frame blending's settings: the rates that make in-between
// presents worthwhile, the blend mode, whether blending follows the
// guest's own frame flips, suspension, and who owns the present cadence.
// The state the render passes read lives in gl_pass_gen.cpp.
//
// A change of the rates, the source or the suspension drops what was
// captured: the next frame is shown without blending until a second one
// is captured.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"

extern "C" {

// ---- settings and statistics ----------------------------------------------------------------------
double s_interp_host_hz = 0.0, s_interp_target_hz = 0.0;
int s_interp_diag = 0;
FrameFlipTracker s_interp_flip = {};
double s_interp_phase_lo = 0.0, s_interp_phase_hi = 1.0;
uint64_t s_interp_captures = 0, s_interp_duplicates = 0, s_interp_swaps = 0;

}  // extern "C"

namespace {

const char* mode_text()
{
    if (s_interp_hold)
        return "hold, in-between frames from render passes";
    return s_interp_blend_mode == 1 ? "change-adaptive blend" : "linear blend";
}

}  // namespace

extern "C" {

void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double source_hz, int mode)
{
    gl_rth_acquire("set_interpolation");
    double target = target_hz > 0.0 ? target_hz : host_hz;
    if (target < source_hz)
        target = source_hz;
    const int on = enable && source_hz >= 1.0 && source_hz <= 1000.0 && source_hz <= target && target <= 1000.0;
    const char* diag = std::getenv("PSX_GL_INTERP_DIAG");
    s_interp_diag = diag && diag[0] && diag[0] != '0';
    const double new_target = on ? target : 0.0, new_source = on ? source_hz : 0.0;
    if (on != s_interp_enabled || new_target != s_interp_target_hz || new_source != s_interp_source_hz)
        interp_reset();
    s_interp_enabled = on;
    s_interp_host_hz = host_hz;
    s_interp_target_hz = new_target;
    s_interp_source_hz = new_source;
    s_interp_blend_mode = mode == 1;
    s_interp_hold = mode == 2;
    if (on)
        std::printf("kestravin: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                    "render thread (%s; no motion vectors)\n",
                    target, source_hz, mode_text());
    else
        std::printf("kestravin: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    std::fflush(stdout);
}

void gl_renderer_set_interpolation_blend(int mode)
{
    gl_rth_acquire("set_interpolation_blend");
    s_interp_blend_mode = mode == 1;
    s_interp_hold = mode == 2;
}

void gl_renderer_set_interpolation_suspended(int flag)
{
    flag = flag != 0;
    // Threaded, the flag reaches the blend in command order: the presents
    // recorded before it are still blended.
    if (rth_record_mode()) {
        if (void* p = rt_cmd_begin(RTH_INTERP_SUSPENDED, 0, 4)) {
            const int32_t v = flag;
            std::memcpy(p, &v, 4);
            rt_cmd_commit();
        }
        return;
    }
    if (flag == s_interp_suspended)
        return;
    // The pacing asks whether blending owns the cadence from the
    // emulation thread.
    __atomic_store_n(&s_interp_suspended, flag, __ATOMIC_RELAXED);
    interp_reset();
}

void gl_renderer_set_interpolation_source(int source)
{
    gl_rth_acquire("set_interpolation_source");
    source = source == 1;
    if (source != s_interp_source) {
        s_interp_source = source;
        interp_reset();
    }
    if (source && s_interp_enabled) {
        std::printf("kestravin: GL temporal blending follows guest frame flips (flip-aware source)\n");
        std::fflush(stdout);
    }
}

int gl_renderer_interpolation_owns_cadence(void)
{
    return s_ctx && s_interp_enabled && !__atomic_load_n(&s_interp_suspended, __ATOMIC_RELAXED);
}

void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    uint64_t* swaps)
{
    gl_rth_acquire("interpolation_diag");
    if (enabled)
        *enabled = s_interp_enabled;
    if (suspended)
        *suspended = s_interp_suspended;
    if (valid)
        *valid = s_interp_valid;
    if (host_hz)
        *host_hz = s_interp_host_hz;
    if (target_hz)
        *target_hz = s_interp_target_hz;
    if (swaps)
        *swaps = s_interp_swaps;
}

void gl_renderer_interpolation_source_diag(int* source, uint32_t* cadence, uint64_t* captures,
                                           uint64_t* duplicates)
{
    gl_rth_acquire("interpolation_source_diag");
    if (source)
        *source = s_interp_source;
    if (cadence)
        *cadence = s_interp_flip.cadence;
    if (captures)
        *captures = s_interp_captures;
    if (duplicates)
        *duplicates = s_interp_duplicates;
}

}  // extern "C"
