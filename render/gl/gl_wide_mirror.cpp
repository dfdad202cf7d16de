// The native-wide mirror: every draw on the full-VRAM surface (a flushed
// flat or textured batch, a line drawn at once) is drawn again on the
// current native-wide target, moved into the wide surface's x (the 4:3 band
// sits at g_wide_off inside it, the frame buffer starts at g_wide_cur_base)
// and, for backdrop primitives, stretched about the band's centre so that a
// picture made for 4:3 reaches the revealed sides. The mirror runs right
// after the surface's own draw, with the same buffer, programs, textures,
// blending and mask stencil.
//
// In fast native-wide mode the present takes the band from the full-VRAM
// surface, so a draw that stays inside the band is not mirrored at all.
#include <algorithm>
#include <cmath>

#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

extern "C" {

int s_wide_fast = 0;
int s_bd_gate = 0;
int s_bdg_applied = 0, s_bdg_prims = 0;

}  // extern "C"

namespace {

constexpr int k_vram_h = 512;

// The uniforms of the program the mirror draws with.
struct MirrorUniforms {
    GLint shift, xoff, xhalf, xscale, xcenter, margin;
};

MirrorUniforms uniforms_of(int textured)
{
    if (textured)
        return {s_tex_uShift, s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter, s_tex_uMargin};
    return {s_geo_uShift, s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uMargin};
}

// The band stands alone in fast mode: nothing beside it needs the wide
// surface's own drawing of it.
bool band_composed_alone()
{
    return s_wide_fast && !ws_view_local_width() && !ws_view_full_composite() && !view_enabled;
}

}  // namespace

extern "C" {

// The band source changes under recorded draws: the render thread lets go
// of the renderer first.
int gl_renderer_set_wide_fast(int on)
{
    gl_rth_acquire("set_wide_fast");
    s_wide_fast = on != 0;
    return s_wide_fast;
}

int gl_renderer_get_wide_fast(void) { return s_wide_fast; }

int wide_band_split(void) { return band_composed_alone(); }

void bdg_publish(void)
{
    g_bdg_applied = s_bdg_applied;
    g_bdg_prims = s_bdg_prims;
    s_bdg_applied = s_bdg_prims = 0;
    g_bdg_cur = g_wide_cur != 0;
    g_bdg_base = g_wide_cur_base;
    g_bdg_w = g_wide_w;
    g_bdg_off = g_wide_off;
}

int wide_mirror_wanted(int textured, int gate, float lo_x, float hi_x, int n)
{
    if (!g_wide_cur || s_ws_ablate == 1 || (!textured && s_wide_suppress))
        return 0;
    const bool may_skip = textured ? gate == 0 : !g_ws_bd_stretch_on;
    if (may_skip && n >= 1 && band_composed_alone()) {
        const int b = g_wide_cur_base, wb = g_wide_w - 2 * g_wide_off;
        if (std::floor(lo_x) >= float(b) && std::ceil(hi_x) < float(b + wb))
            return 0;
    }
    return 1;
}

int wide_mirror_stretch(int gate, float* scale, float* centre)
{
    *scale = 1.0f;
    *centre = 0.0f;
    const int w = g_wide_w, wb = g_wide_w - 2 * g_wide_off;
    if (gate == 0 || !g_ws_bd_stretch_on || w <= 0 || wb <= 0)
        return 0;
    float s = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(w) / float(wb);
    // A textured edge keeps the band and stretches only beyond it: the
    // negative scale of the vertex stage.
    if (gate == 2)
        s = g_ws_tex_edge_pct > 0 ? -(float(g_ws_tex_edge_pct) / 100.0f) : -s;
    *centre = float(g_wide_cur_base) + float(wb) * 0.5f;
    if (s == 1.0f)
        return 0;
    *scale = s;
    s_bdg_applied++;
    return 1;
}

void wide_mirror_draw(const WideMirror& m)
{
    if (m.n < 1)
        return;
    float lo = m.v[0], hi = m.v[0];
    for (int k = 1; k < m.n; k++) {
        const float x = m.v[size_t(k) * size_t(m.stride)];
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    if (m.lo_x <= m.hi_x)
        lo = m.lo_x, hi = m.hi_x;
    if (!wide_mirror_wanted(m.textured, m.gate, lo, hi, m.n))
        return;
    float s = 1.0f, c = 0.0f;
    wide_mirror_stretch(m.gate, &s, &c);
    const int xoff = g_wide_off + view_shift - g_wide_cur_base;
    wst_note_draw(g_wide_cur, m.v, m.n, m.stride, xoff, s, c, m.check);
    if (hiw_wide_mirror_deferred(m, xoff, s, c)) {
        if (s_ws_ablate != 3)
            hr_begin(1);
        return;
    }

    const MirrorUniforms u = uniforms_of(m.textured);
    s_bd_gate = m.gate;
    wide_target_begin(xoff, u.xoff, u.xhalf);
    p_glUniform1f(u.xscale, s);
    p_glUniform1f(u.xcenter, c);
    p_glUniform2f(u.margin, 0.0f, 0.0f);
    if (m.batch)
        depth_apply_ex(m.depth, m.textured, m.n);
    if (s_ws_ablate != 2)
        m.draw(m.arg);
    if (m.batch)
        depth_restore_ex(m.depth, m.textured);

    p_glUniform1f(u.xscale, 1.0f);
    p_glUniform1f(u.xcenter, 0.0f);
    if (s_hiw)
        p_glUniform1f(u.shift, s_shift_hr);
    p_glUniform1f(u.xoff, 0.0f);
    p_glUniform1f(u.xhalf, 512.0f);
    p_glUniform2f(u.margin, float(s_hr_margin_x), float(s_hr_margin_y));
    s_bd_gate = 0;
    if (s_ws_ablate != 3)
        hr_begin(1);
}

void wide_target_begin(int xoff, GLint loc_xoff, GLint loc_xhalf)
{
    if (s_ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    if (s_hiw)
        p_glUniform1f(loc_xoff == s_tex_uXoff ? s_tex_uShift : s_geo_uShift, s_shift_hi);
    const int so = s_out_scale, w = g_wide_w;
    glViewport(0, 0, so * w, so * k_vram_h);
    glEnable(GL_SCISSOR_TEST);
    int top = s_area_y1 > 0 ? s_area_y1 : 0;
    int bottom = s_area_y2 + 1 < k_vram_h ? s_area_y2 + 1 : k_vram_h;
    if (s_pass_active) {  // a render pass's rows only
        top = std::max(top, s_pass_y);
        bottom = std::min(bottom, s_pass_y + s_pass_h);
    }
    const int rows = bottom - top > 0 ? bottom - top : 0;
    const int cols = w - view_pad_left - view_pad_right;
    glScissor(view_pad_left * so, top * so, (cols > 0 ? cols : 0) * so, rows * so);
    p_glUniform1f(loc_xoff, float(xoff));
    p_glUniform1f(loc_xhalf, float(w) * 0.5f);
}

}  // extern "C"
