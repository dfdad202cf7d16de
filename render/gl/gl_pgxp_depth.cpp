// Precision geometry in the renderer: opaque triangles with precise
// positions and GTE depths (SZ) are depth-tested against each other on the
// surface's depth24 buffer, so that the nearer one shows whatever order the
// game submitted them in; their edges can be pushed outward by a fraction
// of a pixel so that neighbours leave no cracks at high output scales; and
// their colour can follow perspective. Here too: the settings, the
// statistics and the optional per-triangle text log.
//
// A depth-tested batch is drawn depth first: a depth-only pass writes the
// exact depths of all its triangles, then the colour passes test less-or-
// equal against them, pulled toward the viewer by the tolerance. So the
// nearest triangle of the batch wins inside the batch as well as against
// earlier ones, and the colour passes never write depth.
//
// The depth buffer is cleared by a rectangle drawn inside the flat batch
// (never glClear), so that the clear keeps the batch order and the draw
// area's scissor; its 1024-pixel margins reach the native-wide mirror.
// Clears are made pending by the sites that invalidate what the buffer
// holds (the setting, a draw-area change, a fill, a present) and by a
// jump of the average depth, and drawn before the next depth-tested
// triangle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_triangle_inputs.h"

extern "C" {

// ---- settings -----------------------------------------------------------------------------------
int s_pgxp_depth = 0;
int s_pgxp_cpersp = 0;
int s_pgxp_seam = 0;
float s_pgxp_depth_threshold = 4096.0f;
int s_pgxp_render_wanted = 0;

// ---- depth-clear state ------------------------------------------------------------------------------
int s_depth_need_clear = 0;  // 1 after a clear, 0 while one is pending (the initial state)
int s_depth_need_reason = 0;
int s_depth_used = 0;
float s_depth_last_avg = 0.0f;

// ---- statistics ---------------------------------------------------------------------------------------
uint64_t s_depth_tris = 0, s_depth_clears = 0, s_depth_clear_reason[5] = {}, s_seam_tris = 0;

// ---- the environment ----------------------------------------------------------------------------------
bool s_pgxp_near_read = false, s_pgxp_tol_read = false, s_pgxp_seam_px_read = false, s_pgxp_log_read = false;
FILE* s_pgxp_log = nullptr;

}  // extern "C"

namespace {

// Environment values, read the first time they are needed.
float s_env_near = 1024.0f, s_env_tol = 0.02f, s_env_seam_px = 1.0f;

float env_value(const char* name, float fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? gl_pgxp_parse_float(v, fallback) : fallback;
}

// ---- the triangle log ---------------------------------------------------------------------------------
char s_log_path[400];

}  // namespace

extern "C" {

void pgxp_update_render_wanted(void)
{
    s_pgxp_render_wanted = s_pgxp_depth || s_pgxp_cpersp || s_pgxp_seam > 0 || s_bcls_on;
}

float gl_pgxp_parse_float(const char* text, float fallback)
{
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    return end == text || !std::isfinite(v) ? fallback : v;
}

float pgxp_depth_near(void)
{
    if (!s_pgxp_near_read) {
        s_env_near = env_value("PSX_PGXP_DEPTH_NEAR", 1024.0f);
        s_pgxp_near_read = true;
    }
    return s_env_near;
}

float pgxp_depth_tolerance(void)
{
    if (!s_pgxp_tol_read) {
        s_env_tol = std::clamp(env_value("PSX_PGXP_DEPTH_TOL", 0.02f), 0.0f, 0.5f);
        s_pgxp_tol_read = true;
    }
    return s_env_tol;
}

float pgxp_seam_px(void)
{
    if (!s_pgxp_seam_px_read) {
        s_env_seam_px = std::max(env_value("PSX_PGXP_SEAM_PX", 1.0f), 0.0f);
        s_pgxp_seam_px_read = true;
    }
    return s_env_seam_px;
}

void pgxp_depth_request_clear(int reason)
{
    if (reason != 0 && reason != 3 && !s_depth_used)
        return;
    s_depth_need_clear = 0;
    s_depth_need_reason = reason;
}

int pgxp_depth_wanted(int semi, const float* z)
{
    if (semi >= 0 || !s_pgxp_depth || !s_pc_valid || !s_pz_valid)
        return 0;
    return std::min({z[0], z[1], z[2]}) >= pgxp_depth_near();
}

void depth_before_tri(void)
{
    const float avg = (s_pz[0] + s_pz[1] + s_pz[2]) * 0.33333334f;
    if (s_depth_used && s_pgxp_depth_threshold > 0.0f && avg - s_depth_last_avg >= s_pgxp_depth_threshold) {
        s_depth_need_reason = 3;
        s_depth_last_avg = avg;
    } else {
        s_depth_last_avg = avg;
        if (s_depth_need_clear) {
            s_depth_used = 1;
            s_depth_tris++;
            return;
        }
    }
    s_depth_need_clear = 1;
    flush_flat_at(GL_SITE_DEPTH_CLEAR_FLAT);
    flush_tex_at(GL_SITE_DEPTH_CLEAR_TEX);
    const float x0 = float(s_area_x1 - 1024), x1 = float(s_area_x2 + 1 + 1024);
    const float y0 = float(s_area_y1), y1 = float(s_area_y2 + 1);
    const GEOV quad[6] = {{x0, y0, 0, 0, 0, -1}, {x1, y0, 0, 0, 0, -1}, {x0, y1, 0, 0, 0, -1},
                          {x1, y0, 0, 0, 0, -1}, {x0, y1, 0, 0, 0, -1}, {x1, y1, 0, 0, 0, -1}};
    std::copy(quad, quad + 6, s_fb);
    s_fb_n = 6;
    s_fbl_n = 0;
    s_fb_mode = 0;
    s_fb_semi = -1;
    s_fb_mask = s_mask_set;
    s_fb_gate = 0;
    s_fb_depth = 2;
    s_fb_b3d = 0;
    flush_flat_at(GL_SITE_DEPTH_CLEAR_RECT);
    s_depth_clears++;
    s_depth_clear_reason[std::clamp(s_depth_need_reason, 0, 4)]++;
    if (FILE* log = pgxp_tri_log())
        std::fputs("C\n", log);
    s_depth_used = 1;
    s_depth_tris++;
}

void depth_apply_ex(int mode, int textured, int n)
{
    if (mode == 0)
        return;
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    if (mode == 2) {
        glDepthFunc(GL_ALWAYS);
        glDisable(GL_STENCIL_TEST);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        return;
    }
    // The exact depths first, every covered pixel (every kept texel): no
    // blending, no mask stencil, no colour.
    const GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), blend = glIsEnabled(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    p_glUniform1f(textured ? s_tex_uZbias : s_geo_uZbias, 0.0f);
    if (textured)
        p_glUniform1i(s_uSemiPass, 0);
    glDrawArrays(GL_TRIANGLES, 0, n);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (stencil)
        glEnable(GL_STENCIL_TEST);
    if (blend)
        glEnable(GL_BLEND);
    // The colour passes test against them, pulled slightly toward the viewer.
    glDepthMask(GL_FALSE);
    p_glUniform1f(textured ? s_tex_uZbias : s_geo_uZbias, pgxp_depth_tolerance());
}

void depth_restore_ex(int mode, int textured)
{
    if (mode == 0)
        return;
    if (mode == 1)
        p_glUniform1f(textured ? s_tex_uZbias : s_geo_uZbias, 0.0f);
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    if (mode == 2)
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

float pgxp_seam_width(void)
{
    if (s_out_scale < 2)
        return 0.0f;
    if (s_pgxp_seam == 1)
        return pgxp_seam_px() / float(s_out_scale);
    return s_pgxp_seam == 2 ? 0.5f : 0.0f;
}

int seam_expand(float* xs, float* ys, float w, float* b)
{
    if (!(w > 0.0f))
        return 0;
    const float area = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
    if (std::fabs(area) < 1e-4f)
        return 0;
    // Edge k runs from vertex k to vertex k + 1.
    float nx[3], ny[3];
    const float s = area > 0.0f ? 1.0f : -1.0f;
    for (int k = 0; k < 3; k++) {
        const int j = (k + 1) % 3;
        const float ex = xs[j] - xs[k], ey = ys[j] - ys[k];
        const float len = std::sqrt(ex * ex + ey * ey);
        if (len < 1e-5f)
            return 0;
        nx[k] = s * ey / len;
        ny[k] = s * -ex / len;
    }
    float px[3], py[3];
    for (int i = 0; i < 3; i++) {
        // The vertex's two edges: the one ending at it and the one leaving it.
        const int a = (i + 2) % 3, c = i;
        const float sx = nx[a] + nx[c], sy = ny[a] + ny[c];
        const float d = 1.0f + nx[a] * nx[c] + ny[a] * ny[c];
        float ox = sx, oy = sy;
        if (d >= 0.25f) {
            ox = sx / d, oy = sy / d;
        } else {
            // A sharp corner: the mitre is capped at twice the width.
            const float len = std::sqrt(sx * sx + sy * sy);
            if (len > 1e-6f)
                ox = sx * 2.0f / len, oy = sy * 2.0f / len;
        }
        px[i] = xs[i] + w * ox;
        py[i] = ys[i] + w * oy;
    }
    for (int j = 0; j < 3; j++) {
        // Barycentrics of the moved vertex in the original triangle.
        for (int i = 0; i < 3; i++) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            b[3 * j + i] =
                ((xs[i1] - px[j]) * (ys[i2] - py[j]) - (xs[i2] - px[j]) * (ys[i1] - py[j])) / area;
        }
    }
    for (int i = 0; i < 3; i++)
        xs[i] = px[i], ys[i] = py[i];
    s_seam_tris++;
    return 1;
}

void seam_attr(const float* b, float* attr, int stride, int k, const float* weights)
{
    float out[3][3];
    for (int j = 0; j < 3; j++)
        for (int c = 0; c < k; c++) {
            double num = 0.0, den = 0.0, plain = 0.0;
            for (int i = 0; i < 3; i++) {
                const double a = attr[i * stride + c], bi = b[3 * j + i];
                plain += bi * a;
                if (weights) {
                    num += bi * weights[i] * a;
                    den += bi * weights[i];
                }
            }
            out[j][c] = float(weights && den > 1e-12 ? num / den : plain);
        }
    for (int j = 0; j < 3; j++)
        for (int c = 0; c < k; c++)
            attr[j * stride + c] = out[j][c];
}

int seam_grow(float* v, int stride, float* z, float* b)
{
    float px[3] = {v[0], v[stride], v[2 * stride]}, py[3] = {v[1], v[stride + 1], v[2 * stride + 1]};
    if (!seam_expand(px, py, pgxp_seam_width(), b))
        return 0;
    float moved[3];
    for (int j = 0; j < 3; j++)
        moved[j] = seam_depth(b, j, z);
    for (int i = 0; i < 3; i++) {
        v[i * stride] = px[i];
        v[i * stride + 1] = py[i];
        z[i] = moved[i];
    }
    return 1;
}

float seam_depth(const float* b, int j, const float* z)
{
    double sum = 0.0;
    for (int i = 0; i < 3; i++)
        sum += double(b[3 * j + i]) / double(z[i]);
    if (sum <= 1e-9)
        return z[j];
    return float(std::clamp(1.0 / sum, 1.0, 65535.0));
}

// ---- the triangle log -------------------------------------------------------------------------------------

FILE* pgxp_tri_log(void)
{
    if (!s_pgxp_log_read) {
        s_pgxp_log_read = true;
        const char* v = std::getenv("PSX_PGXP_TRI_LOG");
        std::snprintf(s_log_path, sizeof s_log_path, "%s", v ? v : "");
    }
    if (!s_log_path[0])
        return nullptr;
    char on[sizeof s_log_path + 3];
    std::snprintf(on, sizeof on, "%s.on", s_log_path);
    FILE* sw = std::fopen(on, "r");
    if (!sw) {
        if (s_pgxp_log) {
            std::fclose(s_pgxp_log);
            s_pgxp_log = nullptr;
        }
        return nullptr;
    }
    std::fclose(sw);
    if (!s_pgxp_log)
        s_pgxp_log = std::fopen(s_log_path, "a");
    return s_pgxp_log;
}

void pgxp_tri_log_tri(char kind, int depth, int semi, const float* v, int stride)
{
    FILE* log = pgxp_tri_log();
    if (!log)
        return;
    const int valid = s_pc_valid && s_pz_valid;
    std::fprintf(log, "%c %d %d %d", kind, depth, semi, valid);
    for (int i = 0; i < 3; i++)
        std::fprintf(log, " %.3f %.3f %.1f", double(v[i * stride]), double(v[i * stride + 1]),
                     double(valid ? s_pz[i] : 0.0f));
    std::fprintf(log, " area %d %d %d %d\n", s_area_x1, s_area_y1, s_area_x2, s_area_y2);
}

// ---- settings and statistics --------------------------------------------------------------------------------

int gl_renderer_set_pgxp_depth(int on)
{
    s_pgxp_depth = on != 0;
    pgxp_depth_request_clear(0);
    s_pz_valid = 0;
    pgxp_update_render_wanted();
    return s_pgxp_render_wanted;
}

int gl_renderer_set_pgxp_color_perspective(int on)
{
    s_pgxp_cpersp = on != 0;
    pgxp_update_render_wanted();
    return s_pgxp_render_wanted;
}

int gl_renderer_set_pgxp_seam(int mode)
{
    s_pgxp_seam = std::clamp(mode, 0, 2);
    pgxp_update_render_wanted();
    return s_pgxp_render_wanted;
}

void gl_renderer_set_pgxp_depth_threshold(float threshold) { s_pgxp_depth_threshold = threshold; }

int gl_renderer_get_pgxp_depth(void) { return s_pgxp_depth; }
int gl_renderer_get_pgxp_color_perspective(void) { return s_pgxp_cpersp; }
int gl_renderer_get_pgxp_seam(void) { return s_pgxp_seam; }
int gl_renderer_pgxp_render_wanted(void) { return s_pgxp_render_wanted; }

void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5])
{
    std::copy(s_depth_clear_reason, s_depth_clear_reason + 5, out);
}

void gl_renderer_pgxp_render_stats(uint64_t* tris, uint64_t* clears, uint64_t* seams)
{
    if (tris)
        *tris = s_depth_tris;
    if (clears)
        *clears = s_depth_clears;
    if (seams)
        *seams = s_seam_tris;
}

}  // extern "C"
