// The widescreen engine's hooks that are not built yet, in their inactive
// form: the node rank is kept (a restored walk resynchronises it), nothing
// else is recorded, and every site leaves the game's result as it is. The
// settings and the plain site lists are in widescreen_config.cpp and
// widescreen_sites.cpp.
#include "enhance/widescreen_hooks.h"

#include "enhance/pgxp_hooks.h"
#include "runtime/core/gte_enhance.h"

static int s_ll_rank = -1;  // empty nodes seen in the current walk

extern "C" {
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
int psx_ws_prim_in_backdrop(void) { return 0; }

int32_t ws_fb_base[WS_FB_BASES];
int32_t ws_fb_n = 0;

void gpu_ws_note_fb_base(int32_t x)
{
    for (int32_t i = 0; i < ws_fb_n; i++)
        if (ws_fb_base[i] == x)
            return;
    if (ws_fb_n == WS_FB_BASES) {
        for (int32_t i = 1; i < WS_FB_BASES; i++)
            ws_fb_base[i - 1] = ws_fb_base[i];
        ws_fb_n--;
    }
    ws_fb_base[ws_fb_n++] = x;
}

void gpu_ws_scene_reset(void) {}
void ws_nw_sync_target(void) {}
void ws_presentation_checkpoint_save(void) {}
void ws_presentation_checkpoint_restore(void) {}

void gpu_ws_begin_linked_list(void) { s_ll_rank = -1; }
void gpu_ws_end_linked_list(void) { s_ll_rank = -1; }
int gpu_ws_prepass_linked_list(uint32_t) { return 0; }
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
void gpu_ws_restore_linked_list_rank(int rank) { s_ll_rank = rank; }
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t count)
{
    if (count == 0)
        s_ll_rank++;
}

// ---- the GTE: nothing is widened --------------------------------------------------
void psx_ws_note_gte_project(int) {}
int gpu_ws_precise_nclip_enabled(void) { return 0; }
int gpu_pgxp_rederive_enable(void)
{
    return pgxp_set_enabled(gte_geometry_correction_enabled() || gpu_ws_precise_nclip_enabled());
}

// ---- interpreter sites not built: the game's own results ------------------------
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;

int psx_ws_func_has_screen_cull(const uint32_t*, int32_t) { return 0; }
int psx_ws_cull_bltz_at(const uint32_t*, int32_t, int32_t) { return 0; }
// With no margin the widened tests are the plain ones.
int psx_ws_cull_bltz(int32_t x) { return x < 0; }
int psx_ws_cull_bgez(int32_t x) { return x >= 0; }
int psx_ws_cull_slti(int32_t x, uint32_t imm16) { return x < static_cast<int16_t>(imm16); }
int psx_ws_cull_slti_lower(int32_t x, uint32_t imm16) { return x < static_cast<int16_t>(imm16); }
int psx_ws_cull_sltiu(uint32_t x, uint32_t imm16)
{
    return x < static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm16)));
}
int psx_ws_cull_vxrange(uint32_t x, uint32_t imm16) { return psx_ws_cull_sltiu(x, imm16); }
int32_t psx_ws_depth_bound(int32_t imm) { return imm; }
int32_t psx_ws_screen_x_bound(uint32_t imm16) { return static_cast<int16_t>(imm16); }
uint32_t psx_ws_player_x_bound(uint32_t value) { return value; }
uint32_t psx_ws_plane_nx(uint32_t value) { return value; }
uint32_t psx_ws_xclip_bound(uint32_t value) { return value; }
int32_t psx_ws_clip_edge_x(int32_t value, int32_t) { return value; }
int psx_ws_is_local_viewport_width_site(uint32_t) { return 0; }
int psx_ws_is_backdrop_site(uint32_t) { return 0; }
int psx_ws_cull_scale_site(uint32_t, uint32_t, int32_t, int32_t, int32_t*) { return 0; }
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, int32_t, int32_t*) { return 0; }
int psx_ws_cull_keep_site(uint32_t, uint32_t, int32_t, int32_t*) { return 0; }
int psx_ws_angle_site(uint32_t, uint32_t, int32_t*) { return 0; }
int psx_ws_nclip_branch(uint32_t, uint32_t, int32_t, int taken) { return taken; }
int psx_ws_masked_reject_site(uint32_t, uint32_t, int32_t, int taken) { return taken != 0; }
uint32_t psx_ws_local_viewport_width(uint32_t value) { return value; }
int32_t psx_ws_backdrop_x(int16_t x) { return x; }
int psx_ws_backdrop_preload(void) { return 0; }
int32_t psx_ws_backdrop_value(uint32_t value, int, int32_t) { return static_cast<int32_t>(value); }
void psx_ws_backdrop_ring_note(uint32_t, int32_t, int32_t, uint32_t, int32_t, int16_t, int16_t, uint8_t, uint32_t,
                               uint32_t)
{
}
}
