// A reference of the GPU's triangle attribute plane for tests, written from
// the public description of how the console interpolates colours and
// texture coordinates, independent of the product's code: an attribute (an
// 8-bit colour channel, or u or v in texels) at pixel (x, y) is
// c0 + dx (x - x0) + dy (y - y0) from the first vertex, the gradients dx and
// dy truncated to 12 fraction bits, half a unit added and the fraction
// dropped. Colour channels then clamp to 0..255; texture coordinates wrap
// at 256.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gpuref {

// x, y: the three vertices; c: the attribute at each.
inline int plane_value(const int x[3], const int y[3], const int c[3], int px, int py)
{
    const int64_t ax = x[1] - x[0], ay = y[1] - y[0], bx = x[2] - x[0], by = y[2] - y[0];
    const int64_t den = ax * by - bx * ay;
    const int64_t d1 = c[1] - c[0], d2 = c[2] - c[0];
    const int64_t gx = (d1 * by - d2 * ay) * 4096 / den, gy = (d2 * ax - d1 * bx) * 4096 / den;
    const int64_t v = int64_t(c[0]) * 4096 + gx * (px - x[0]) + gy * (py - y[0]) + 2048;
    return int(v >> 12);
}

inline int plane_channel(const int x[3], const int y[3], const int c[3], int px, int py)
{
    return std::clamp(plane_value(x, y, c, px, py), 0, 255);
}

inline int plane_texel(const int x[3], const int y[3], const int c[3], int px, int py)
{
    return plane_value(x, y, c, px, py) & 255;
}

}  // namespace gpuref
