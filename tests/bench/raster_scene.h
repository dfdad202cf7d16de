// The scene the fill-rate figures draw, software and OpenGL alike: triangles
// of the size a 3D scene at 320 x 240 is made of (about 300 pixels each,
// all orientations), with the colours and texture coordinates every kind
// of primitive needs.
#pragma once

#include <cstdint>
#include <vector>

namespace kv_bench {

struct Tri {
    int x[3], y[3], u[3], v[3];
    uint16_t c15[3];
    uint32_t c24[3];
};

inline constexpr uint32_t k_page = 10 | 0x10;  // 4-bit texture at (640, 256)
inline constexpr int k_clut_x = 0, k_clut_y = 480;

// A fixed scene: a grid of quads over the 320 x 240 frame, each split into
// two triangles, jittered so that edges take every slope.
inline std::vector<Tri> scene()
{
    std::vector<Tri> tris;
    uint32_t seed = 12345;
    auto rnd = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % uint32_t(n));
    };
    for (int gy = 0; gy < 10; ++gy)
        for (int gx = 0; gx < 13; ++gx) {
            const int x0 = gx * 24 + rnd(6), y0 = gy * 24 + rnd(6);
            const int qx[4] = {x0, x0 + 22 + rnd(6), x0 + rnd(6), x0 + 22 + rnd(6)};
            const int qy[4] = {y0, y0 + rnd(6), y0 + 22 + rnd(6), y0 + 22 + rnd(6)};
            const int qu[4] = {0, 63, 0, 63}, qv[4] = {0, 0, 63, 63};
            static const int splits[2][3] = {{0, 1, 2}, {1, 3, 2}};
            for (const int* k : splits) {
                Tri t;
                for (int i = 0; i < 3; ++i) {
                    t.x[i] = qx[k[i]];
                    t.y[i] = qy[k[i]];
                    t.u[i] = qu[k[i]];
                    t.v[i] = qv[k[i]];
                    t.c15[i] = uint16_t(rnd(32768));
                    t.c24[i] = uint32_t(rnd(1 << 24));
                }
                tris.push_back(t);
            }
        }
    return tris;
}

// The scene's 64 x 64 4-bit texture (16 words a row) with no transparent
// texel, and its CLUT.
inline std::vector<uint16_t> scene_texels()
{
    std::vector<uint16_t> tex(16 * 64);
    for (size_t i = 0; i < tex.size(); ++i)
        tex[i] = uint16_t(0x1111 * ((i % 15) + 1) + (i & 0x0101));
    return tex;
}

inline std::vector<uint16_t> scene_clut()
{
    std::vector<uint16_t> clut(16);
    for (int i = 0; i < 16; ++i)
        clut[i] = uint16_t(0x0421 * (i + 1) + 0x1000);
    return clut;
}

}  // namespace kv_bench
