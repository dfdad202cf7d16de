// OpenXR poses to the GTE's camera. OpenXR's y points up and its z toward
// the viewer; the GTE's y points down and its z into the screen, so both
// axes flip (S = diag(1, -1, -1)) on the way in and out. The eye's pose is
// taken relative to the anchor (the play space's origin as the game's
// camera sees it), its asymmetric field of view becomes the projection
// override's scale and offset (16.16 screen units).
#include <cmath>
#include <initializer_list>

#include "render/framegen/openxr.h"

namespace {

constexpr double k_max_fov = 1.56;  // radians; tangents beyond it run away
constexpr double k_max_translation = 65536.0;

// The unit quaternion's rotation, row by row; false for a quaternion that
// is not finite or too far from unit length to trust.
bool matrix(const double q[4], double out[9])
{
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(q[i]))
            return false;
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n2 < 0.5 || n2 > 1.5)
        return false;
    const double n = std::sqrt(n2);
    const double x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
    out[0] = 1 - 2 * (y * y + z * z), out[1] = 2 * (x * y - z * w), out[2] = 2 * (x * z + y * w);
    out[3] = 2 * (x * y + z * w), out[4] = 1 - 2 * (x * x + z * z), out[5] = 2 * (y * z - x * w);
    out[6] = 2 * (x * z - y * w), out[7] = 2 * (y * z + x * w), out[8] = 1 - 2 * (x * x + y * y);
    return true;
}

bool finite3(const double p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

bool units_ok(double u) { return std::isfinite(u) && u >= 1.0 && u <= 65536.0; }

constexpr double k_s[3] = {1.0, -1.0, -1.0};

// S * Rb^T * Ra * S.
void relative(const double ra[9], const double rb[9], double out[9])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double v = 0.0;
            for (int k = 0; k < 3; k++)
                v += rb[k * 3 + i] * ra[k * 3 + j];
            out[i * 3 + j] = k_s[i] * v * k_s[j];
        }
}

// S * R^T * (a - b) * units; false when a component leaves the GTE's range.
bool offset(const double r[9], const double a[3], const double b[3], double units, double out[3])
{
    for (int i = 0; i < 3; i++) {
        double v = 0.0;
        for (int k = 0; k < 3; k++)
            v += r[k * 3 + i] * (a[k] - b[k]);
        out[i] = k_s[i] * v * units;
        if (!(std::fabs(out[i]) <= k_max_translation))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

int32_t vr_pose_to_view(const double anchor_q[4], const double anchor_p[3], const double eye_q[4],
                        const double eye_p[3], const double fov[4], double units_per_m, int32_t width, int32_t height,
                        GteRenderPose* out)
{
    double ra[9], re[9];
    if (!out || !matrix(anchor_q, ra) || !matrix(eye_q, re) || width < 1 || width > 1024 || height < 1 ||
        height > 512 || !units_ok(units_per_m) || !finite3(anchor_p) || !finite3(eye_p))
        return 0;
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(fov[i]) || !(std::fabs(fov[i]) < k_max_fov))
            return 0;
    double rot[9], t[3];
    relative(re, ra, rot);
    if (!offset(ra, eye_p, anchor_p, units_per_m, t))
        return 0;
    const double tl = std::tan(fov[0]), tr = std::tan(fov[1]), tu = std::tan(fov[2]), td = std::tan(fov[3]);
    if (!(tr - tl > 0.05) || !(tu - td > 0.05))
        return 0;
    const double sx = width / (tr - tl), sy = height / (tu - td);
    const double ox = -tl * sx - width / 2.0, oy = tu * sy - height / 2.0;
    for (double v : {sx, sy, ox, oy})
        if (!(std::fabs(v) <= 32767.0))
            return 0;
    GteRenderPose p{};
    p.size = sizeof(GteRenderPose);
    for (int i = 0; i < 9; i++)
        p.rotation[i] = int32_t(std::lround(rot[i] * 4096.0));
    for (int i = 0; i < 3; i++)
        p.view_offset[i] = int32_t(std::lround(t[i]));
    p.project_override = 1;
    p.project_divisor = 0;
    p.project_scale_x = int32_t(std::lround(sx * 65536.0));
    p.project_scale_y = int32_t(std::lround(sy * 65536.0));
    p.project_offset_x = int32_t(std::lround(ox * 65536.0));
    p.project_offset_y = int32_t(std::lround(oy * 65536.0));
    *out = p;
    return 1;
}

int32_t vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                             double units_per_m, double out_matrix[9], double out_translation[3])
{
    double ra[9], rb[9], t[3];
    if (!out_matrix || !out_translation || !matrix(qa, ra) || !matrix(qb, rb) || !units_ok(units_per_m) ||
        !finite3(pa) || !finite3(pb) || !offset(rb, pa, pb, units_per_m, t))
        return 0;
    relative(ra, rb, out_matrix);
    for (int i = 0; i < 3; i++)
        out_translation[i] = t[i];
    return 1;
}

}  // extern "C"
