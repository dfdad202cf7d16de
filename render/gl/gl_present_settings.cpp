// The small settings that shape every present: FMV chroma smoothing and
// the CPU image's filter, scanlines, gamma and the swap interval. The host
// presentation sets them; each setter takes the renderer first, so that no
// recorded present runs with half of a change. Out-of-range values are
// clamped (strength, gamma), replaced (adaptive swap interval) or ignored
// (filter mode).
#include <cmath>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"

extern "C" {

int gl_renderer_set_fmv_chroma_smoothing(int on)
{
    gl_rth_acquire("fmv_chroma");
    s_fmv_chroma = on != 0;
    return s_fmv_chroma;
}

int gl_renderer_fmv_chroma_smoothing(void) { return s_fmv_chroma; }

uint64_t gl_renderer_fmv_chroma_frames(void)
{
    gl_rth_acquire("fmv_chroma_stats");
    return s_fmv_chroma_frames;
}

void gl_renderer_set_fmv_filter(int mode)
{
    gl_rth_acquire("set_fmv_filter");
    if (mode >= 0 && mode <= 3)
        s_fmv_filter_cfg = mode;
}

int gl_renderer_set_scanlines(int on, float strength)
{
    gl_rth_acquire("set_scanlines");
    s_scanline_on = on != 0;
    // NaN fails both comparisons and lands on 0.
    s_scanline_strength = strength > 1.0f ? 1.0f : strength >= 0.0f ? strength : 0.0f;
    return s_scanline_on;
}

int gl_renderer_get_scanlines(float* strength)
{
    if (strength)
        *strength = s_scanline_strength;
    return s_scanline_on;
}

void gl_renderer_set_post_gamma(float gamma)
{
    gl_rth_acquire("set_post_gamma");
    if (!std::isfinite(gamma))
        gamma = 1.0f;
    gamma = gamma < 0.5f ? 0.5f : gamma > 3.0f ? 3.0f : gamma;
    if (std::fabs(gamma - 1.0f) <= 0.005f)
        gamma = 1.0f;
    if (gamma == s_present_gamma)
        return;
    s_present_gamma = gamma;
    gl_renderer_invalidate_present();
    s_force_present_remaining = 2;
}

float gl_renderer_get_post_gamma(void) { return s_present_gamma; }

void gl_renderer_set_swap_interval(int interval)
{
    gl_rth_acquire("set_swap_interval");
    s_swap_interval = interval;
    s_pt_interval_gen++;  // the present thread applies it to its own context
    if (s_ctx && SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) {
        SDL_GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
}

int gl_renderer_get_swap_interval(void)
{
    gl_rth_acquire("get_swap_interval");
    if (!s_ctx)
        return -2;
    if (s_pt_on)
        return s_swap_interval;
    return SDL_GL_GetSwapInterval();
}

}  // extern "C"
