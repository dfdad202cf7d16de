// Projected triangles: for native-wide rendering the widescreen engine can
// re-project a 3D polygon itself and hand over triangles in homogeneous clip
// space (x and y are screen position times w) where the GPU's 2D vertices
// overflowed. Each is clipped against the near plane w = 1 and the widened
// drawing area, and the resulting convex polygon is drawn as a fan through
// the textured path with sub-pixel positions, its own texture coordinates
// and, when asked, perspective-correct texturing. No depth is written:
// projected triangles are never depth-tested or seam-grown. While the
// render thread records, a triangle is one command, drawn at its replay.
#include <algorithm>
#include <cmath>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

extern "C" {

float s_pu[3] = {}, s_pv[3] = {};

}  // extern "C"

namespace {

GlProjVertex lerp(const GlProjVertex& a, const GlProjVertex& b, double t)
{
    auto mix = [t](double p, double q) { return p + (q - p) * t; };
    return {mix(a.x, b.x), mix(a.y, b.y), mix(a.w, b.w), mix(a.u, b.u),
            mix(a.v, b.v), mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// The part of polygon in (n vertices) where dist >= 0, walking each edge
// from the last vertex round: the count written to out.
template <typename Dist>
int clip_plane(const GlProjVertex* in, int n, GlProjVertex* out, Dist dist)
{
    int m = 0;
    const GlProjVertex* prev = &in[n - 1];
    double dp = dist(*prev);
    for (int i = 0; i < n; i++) {
        const GlProjVertex& cur = in[i];
        const double dc = dist(cur);
        if ((dp < 0.0) != (dc < 0.0))
            out[m++] = lerp(*prev, cur, dp / (dp - dc));
        if (dc >= 0.0)
            out[m++] = cur;
        prev = &cur;
        dp = dc;
    }
    return m;
}

}  // namespace

extern "C" {

int gl_projected_clip(const GlProjVertex* tri, double l, double r, double t, double b, GlProjVertex* out)
{
    GlProjVertex buf[2][GL_PROJ_CLIP_MAX];
    for (int i = 0; i < 3; i++)
        buf[0][i] = tri[i];
    int n = 3, cur = 0;
    auto step = [&](auto dist) {
        if (n > 0) {
            n = clip_plane(buf[cur], n, buf[cur ^ 1], dist);
            cur ^= 1;
        }
    };
    step([](const GlProjVertex& p) { return p.w - 1.0; });
    step([l](const GlProjVertex& p) { return p.x - l * p.w; });
    step([r](const GlProjVertex& p) { return r * p.w - p.x; });
    step([t](const GlProjVertex& p) { return p.y - t * p.w; });
    step([b](const GlProjVertex& p) { return b * p.w - p.y; });
    for (int i = 0; i < n; i++)
        out[i] = buf[cur][i];
    return n;
}

int gl_renderer_projective_supported(void)
{
    const bool recording = s_rth_on == 1 && !rt_on_render_thread() && !rt_held();
    const bool wide = recording ? s_rthm_cur != 0 : g_wide_cur != 0;
    return s_raster_ok && wide && !s_hd_native_authority && !s_cpu_auth_dual && !s_depth24_skip_up;
}

void gl_renderer_draw_projected_triangle(const GlProjVertex* tri, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                                         int raw, int semi, int perspective)
{
    if (rth_record_mode()) {
        if (rth_record_projected(tri, texpage, clut_x, clut_y, raw, semi, perspective))
            return;
        gl_rth_acquire("projected_oversize");
    }
    if (!s_raster_ok)
        return;
    const double c = double(view_shift + g_wide_off - g_wide_cur_base);
    const double l = std::fmin(double(s_area_x1), -c) - 1.0, r = std::fmax(double(s_area_x2 + 1), g_wide_w - c) + 1.0;
    const double t = double(s_area_y1) - 1.0, b = double(s_area_y2) + 1.0;
    GlProjVertex poly[GL_PROJ_CLIP_MAX];
    const int n = gl_projected_clip(tri, l, r, t, b, poly);
    // Every piece samples inside the source triangle's texels, whatever the
    // clip removed.
    int bounds[4] = {int(tri[0].u), int(tri[0].v), int(tri[0].u), int(tri[0].v)};
    for (int i = 1; i < 3; i++) {
        bounds[0] = std::min(bounds[0], int(tri[i].u)), bounds[1] = std::min(bounds[1], int(tri[i].v));
        bounds[2] = std::max(bounds[2], int(tri[i].u)), bounds[3] = std::max(bounds[3], int(tri[i].v));
    }
    for (int k = 1; k + 1 < n; k++) {
        const GlProjVertex* piece[3] = {&poly[0], &poly[k], &poly[k + 1]};
        int xs[3], ys[3], us[3], vs[3];
        float colours[9];
        for (int i = 0; i < 3; i++) {
            const GlProjVertex& p = *piece[i];
            const double inv = 1.0 / p.w;
            s_pc_x[i] = float(p.x * inv), s_pc_y[i] = float(p.y * inv);
            xs[i] = int(std::floor(p.x * inv)), ys[i] = int(std::floor(p.y * inv));
            s_pq[i] = float(inv);
            s_pu[i] = float(p.u), s_pv[i] = float(p.v);
            us[i] = int(p.u), vs[i] = int(p.v);
            colours[3 * i] = float(p.r), colours[3 * i + 1] = float(p.g), colours[3 * i + 2] = float(p.b);
        }
        s_pc_valid = 1;
        s_pq_valid = perspective != 0;
        s_projected_uv_valid = 1;
        s_pz_valid = 0;
        gpu_textured_triangle(xs, ys, us, vs, colours, texpage, clut_x, clut_y, raw, semi, bounds);
        s_pc_valid = s_pq_valid = s_pz_valid = 0;
        s_projected_uv_valid = 0;
    }
    s_pc_valid = s_pq_valid = s_pz_valid = 0;
    s_projected_uv_valid = 0;
}

}  // extern "C"
