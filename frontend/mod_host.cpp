// The frontend half of the mod host interface.
#include "frontend/mod_host.h"

#include <cstdio>
#include <vector>

static std::vector<ModFrameHook>& mod_frame_hooks()
{
    static std::vector<ModFrameHook> hooks;
    return hooks;
}

extern "C" {

ModControllerPolicy g_mod_controller_policy[2] = {{nullptr, 1, 0}, {nullptr, 1, 0}};
int32_t g_mod_controller_mode_override[2] = {-1, -1};
uint32_t g_direct_shortcut_allowed = 0;
int32_t g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;

// The renderers have no scanline pass in this build: the switch is only
// kept.
int psx_video_set_scanlines(int on, float strength)
{
    g_video_scanlines = on ? 1 : 0;
    if (strength >= 0.0f && strength <= 1.0f)
        g_video_scanline_strength = strength;
    return 1;
}

int psx_video_get_scanlines(float* strength)
{
    if (strength)
        *strength = g_video_scanline_strength;
    return g_video_scanlines;
}

void mod_register_frame_hook(ModFrameHook hook)
{
    if (hook)
        mod_frame_hooks().push_back(hook);
}

void mod_run_frame_hooks(void)
{
    for (ModFrameHook h : mod_frame_hooks())
        h();
}

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    if (player > 1 || mode < 1 || mode > 2) {
        std::fprintf(stderr, "kestravin: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    g_mod_controller_mode_override[player] = int32_t(mode);
    return 1;
}

int psx_mod_set_controller_presentation_policy(uint32_t player, ModControllerPolicyFn callback,
                                               uint32_t initial_mode, uint32_t config_capable)
{
    if (!callback || player > 1 || initial_mode < 1 || initial_mode > 2) {
        std::fprintf(stderr, "kestravin: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     player, initial_mode);
        return 0;
    }
    g_mod_controller_policy[player] = {callback, initial_mode, config_capable ? 1u : 0u};
    return 1;
}
}
