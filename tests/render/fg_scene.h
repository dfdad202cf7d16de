// The frame-generation tests' scene: a 6 x 6 grid of points in camera
// space, turned by yaw about the camera, projected at distance 250 into
// the display buffer at y0, and drawn as 50 triangles.
#pragma once

#include <cmath>
#include <cstdint>

namespace kv_gl_test {

constexpr int k_fg_grid = 6;
constexpr double k_fg_h = 250;  // projection-plane distance

struct FgScene {
    int32_t cam[k_fg_grid * k_fg_grid][3];
    int32_t sx[k_fg_grid * k_fg_grid], sy[k_fg_grid * k_fg_grid];
};

inline FgScene fg_scene(double yaw, int y0)
{
    FgScene s;
    for (int j = 0; j < k_fg_grid; j++)
        for (int i = 0; i < k_fg_grid; i++) {
            const double x = -250 + 100.0 * i, y = -150 + 60.0 * j, z = 1000 + 40.0 * (i + j);
            const double X = std::cos(yaw) * x + std::sin(yaw) * z, Z = -std::sin(yaw) * x + std::cos(yaw) * z;
            const int n = j * k_fg_grid + i;
            s.cam[n][0] = int32_t(std::lround(X)), s.cam[n][1] = int32_t(std::lround(y));
            s.cam[n][2] = int32_t(std::lround(Z));
            s.sx[n] = int32_t(std::lround(160 + X * k_fg_h / Z));
            s.sy[n] = y0 + int32_t(std::lround(120 + y * k_fg_h / Z));
        }
    return s;
}

// Calls tri(a, b, c) for the grid's 50 triangles.
template <typename F>
void fg_scene_triangles(F tri)
{
    for (int j = 0; j + 1 < k_fg_grid; j++)
        for (int i = 0; i + 1 < k_fg_grid; i++) {
            const int n = j * k_fg_grid + i;
            tri(n, n + 1, n + k_fg_grid);
            tri(n + 1, n + k_fg_grid + 1, n + k_fg_grid);
        }
}

}  // namespace kv_gl_test
