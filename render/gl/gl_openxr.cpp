// The mod-facing OpenXR calls: each takes the renderer from the render
// thread and refuses whatever could disturb an open render pass or an open
// OpenXR frame before it reaches the runtime layer (openxr.cpp). The native
// surface (the 2D picture on a quad in the headset) keeps its settings here.
#include <cmath>

#include "render/framegen/openxr.h"
#include "render/framegen/render_pass_gl.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_rt.h"

extern "C" {

// The surface call refuses during an open frame and psx_mod_openxr_begin refuses while this is
// set, which keeps the quad and a mod's own stereo frame apart.
uint8_t s_native_surface_enabled = 0;

}  // extern "C"

namespace {

uint8_t s_native_surface_pending = 0;
double s_native_surface_distance = 0.0, s_native_surface_width = 0.0, s_native_surface_units = 0.0;
// Id of the stereo pair shown when the frame began; the end compares it to tell whether a new pair
// appeared in between.
uint64_t s_xr_begin_pair = 0;

bool frame_open()
{
    OpenXRStats st;
    psx_openxr_stats(&st);
    return st.frame_open != 0;
}

bool compiled()
{
    OpenXRStats st;
    psx_openxr_stats(&st);
    return st.compiled != 0;
}

}  // namespace

extern "C" {

int32_t psx_mod_openxr_enable(int32_t flag)
{
    // The acquire comes first because the test after it reads renderer state.
    gl_rth_acquire("openxr_enable");
    if (s_pass_active || frame_open())
        return 0;
    return psx_openxr_enable(flag);
}

uint64_t psx_mod_openxr_recenter(void)
{
    gl_rth_acquire("openxr_recenter");
    return psx_openxr_recenter();
}

int32_t psx_mod_openxr_quad(void)
{
    gl_rth_acquire("openxr_quad");
    return s_pass_active ? 0 : psx_openxr_quad();
}

int32_t psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_m)
{
    gl_rth_acquire("openxr_native_surface");
    if (s_pass_active || frame_open() || !compiled())
        return 0;
    if (!std::isfinite(distance_m) || !std::isfinite(width_m) || !std::isfinite(units_per_m))
        return 0;
    // Distance 0 switches the surface off, so width and scale are then only required to be finite.
    // Otherwise 2.0, 3.0, 256.0 passes, while a distance of 0.1 is refused and the earlier
    // settings stay in force.
    if (distance_m != 0.0 && !(distance_m >= 0.25 && distance_m <= 20.0 && width_m > 0.0 && width_m <= 10.0 &&
                               units_per_m >= 1.0 && units_per_m <= 65536.0))
        return 0;
    s_native_surface_distance = distance_m;
    s_native_surface_width = width_m;
    s_native_surface_units = units_per_m;
    s_native_surface_enabled = distance_m != 0.0;
    s_native_surface_pending = 0;
    return 1;
}

int32_t psx_mod_openxr_begin(int32_t w, int32_t h, int64_t time)
{
    gl_rth_acquire("openxr_begin");
    // The size may not exceed the 1024x512 of VRAM, and a nonzero stereo status refuses the frame.
    if (s_native_surface_enabled || s_pass_active || w < 1 || w > 1024 || h < 1 || h > 512 ||
        pass_stereo_status() != 0)
        return 0;
    gl_stereo_shown(&s_xr_begin_pair, nullptr);
    return psx_openxr_begin(w, h, time);
}

int32_t psx_mod_openxr_view(void)
{
    gl_rth_acquire("openxr_view");
    return psx_openxr_view();
}

int32_t psx_mod_openxr_input(OpenXRInput* out)
{
    gl_rth_acquire("openxr_input");
    return s_pass_active ? 0 : psx_openxr_input(out);
}

int32_t psx_mod_openxr_hands(OpenXRHands* out)
{
    gl_rth_acquire("openxr_hands");
    return psx_openxr_hands(out);
}

int32_t psx_mod_openxr_end(int32_t submit)
{
    gl_rth_acquire("openxr_end");
    uint64_t id = 0, cycle = 0;
    const bool pair = gl_stereo_shown(&id, &cycle) != 0;
    // The runtime's end is called even with nothing to show, without a copy function, so a frame
    // that was begun is still closed.
    if (!submit || !pair || s_pass_active)
        return psx_openxr_end(nullptr, nullptr);
    // Pair data is handed over only for a pair that was not already on show at the begin.
    if (id != s_xr_begin_pair)
        psx_openxr_pair_metadata(id, cycle);
    return psx_openxr_end(nullptr, openxr_copy_eye);
}

}  // extern "C"
