// What plugin code asks of the machine beyond its memory: whether the game
// has started, the widescreen engine's margins and packet tags, and the
// size of the displayed picture. Each call forwards to its subsystem with
// the same arguments and result.
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/gpu/gpu.h"

extern "C" {

int psx_mod_game_started(void) { return fntrace_is_game_started(); }

int32_t psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }
int32_t psx_mod_widescreen_view_x_margin(void) { return gpu_ws_configured_x_reveal(); }
int psx_mod_tag_hud_primitive(uint32_t packet, int32_t anchor) { return gpu_ws_tag_hud_primitive(packet, anchor); }
int psx_mod_anchor_hud_primitive(uint32_t packet, int32_t anchor) { return gpu_ws_tag_hud_prim(packet, anchor); }
int psx_mod_tag_screen_mask_quad(uint32_t packet) { return gpu_ws_tag_screen_mask_quad(packet); }
int psx_mod_tag_radial_screen_mask_quad(uint32_t packet, float shape)
{
    return gpu_ws_tag_radial_screen_mask_quad(packet, shape);
}
int psx_mod_tag_world_primitive(uint32_t packet, int32_t flag) { return gpu_ws_tag_world_primitive(packet, flag); }
int32_t psx_mod_set_adaptive_backdrop_preload(int32_t on) { return gpu_ws_set_adaptive_backdrop_preload(on); }

int32_t psx_mod_display_width(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.width;
}
int32_t psx_mod_display_height(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.height;
}

}  // extern "C"
