// Start-up's netplay steps: the title profile's refusals, the netplay
// presentation forms and the netplay BIOS shortcut request.
#include "frontend/netplay_launch.h"

#include <cstdio>

#include "frontend/display.h"
#include "frontend/presentation.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_texture_banks.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

// The presentation forms of a netplay game: the software rasteriser is the
// authority (locked by the engine's forcing), OpenGL presents in dual
// raster, the simulation draws at native scale.
bool s_netplay_sw_gpu_locked = false;
// Set once OpenGL is chosen to present and cleared again by netplay_present_gl_down, so it records
// the presentation in force and not merely the configured renderer.
bool s_netplay_gl_present = false;
bool s_netplay_sim_native_scale = false;

}  // namespace

bool netplay_launch_renderer_allowed(int renderer)
{
    if (psx_mod_netplay_renderer_allowed(renderer))
        return true;
    std::fputs("kestravin: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
               "renderer\n",
               stderr);
    return false;
}

bool netplay_launch_texture_banks_ok(void)
{
    // The back end is asked about bank support only when the profile needs banks, so a title
    // without that need passes on any renderer.
    if (!psx_mod_netplay_requires_texture_banks() || psx_mod_texture_banks_supported())
        return true;
    std::fputs("kestravin: this title's netplay profile requires OpenGL retained texture banks; the backend is "
               "unavailable\n",
               stderr);
    return false;
}

void netplay_launch_bios_request(BiosHlePlanRequest* req, bool netplay)
{
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    // Without a request, netplay, a profile or its boot flag, the caller's own plan stays
    // untouched.
    if (!req || !netplay || !profile || !profile->netplay_boot_hle)
        return;
    // Every peer boots the same way whatever its own settings say.
    req->kernel_calls = 0;
    req->keep_intro = 0;
    req->boot_skip = 1;
}

// ---- presentation ------------------------------------------------------------------

void netplay_present_reset(void)
{
    s_netplay_sw_gpu_locked = false;
    s_netplay_gl_present = false;
    s_netplay_sim_native_scale = false;
    gl_renderer_set_cpu_auth_dual(0);
}

void netplay_present_choose_backend(int renderer)
{
    // Set for both back ends, because the simulation draws at native scale whichever one presents.
    // It stays set after netplay_present_gl_down, so netplay_present_any still holds when OpenGL
    // fails to come up.
    s_netplay_sim_native_scale = true;
    if (renderer == 0) {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        std::printf("kestravin: renderer backend requested: software (netplay sim)\n");
        return;
    }
    s_netplay_gl_present = true;
    gl_renderer_set_cpu_auth_dual(1);
    gr_set_backend(GR_BACKEND_OPENGL);
    std::printf("kestravin: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO readback)\n");
    std::printf("kestravin: renderer backend requested: opengl (netplay dual-raster)\n");
}

int32_t netplay_present_scale(int32_t scale)
{
    // Both the choice made here and the renderer's own dual mode must hold. With a configured
    // scale of 4 the result is then 4. With software, or after netplay_present_gl_down, it is 1
    // and g_video_scale_applies is 0.
    const bool dual = s_netplay_gl_present && gl_renderer_cpu_auth_dual();
    g_video_scale_applies = dual ? 1 : 0;
    if (dual) {
        if (scale > 1)
            std::printf("kestravin: netplay GL present supersampling %dx (SW authority stays 1x)\n", scale);
        return scale;
    }
    if (scale > 1)
        std::printf("kestravin: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", scale);
    return 1;
}

void netplay_present_gl_down(void)
{
    // The early return leaves the renderer's dual mode alone when OpenGL was not the chosen
    // presenter.
    if (!s_netplay_gl_present)
        return;
    s_netplay_gl_present = false;
    gl_renderer_set_cpu_auth_dual(0);
}

// Stricter than the test in netplay_present_scale: it also needs g_gl_active, so choosing OpenGL
// is not enough by itself.
bool netplay_gl_dual_quality(void) { return s_netplay_gl_present && g_gl_active && gl_renderer_cpu_auth_dual(); }

bool netplay_present_any(void)
{
    return s_netplay_sw_gpu_locked || s_netplay_gl_present || s_netplay_sim_native_scale;
}
