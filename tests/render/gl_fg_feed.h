// Feeding frame generation on llvmpipe: the replay's commands are handed
// to the render thread's execute callback on the test's thread, as the
// ring would, with the host clock injected (a link-time wrap of
// rt_now_ns) so that the plan and the phases of the in-between frames are
// the test's.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/gl/gl_rt.h"
#include "tests/render/fg_scene.h"

namespace kv_gl_test {

// The clock rt_now_ns reads; 0: the real clock.
extern uint64_t g_fg_clock;
// The last precise triangle's first x (16.16) and the precise calls made.
extern int32_t g_fg_precise_x0, g_fg_precise_calls;

constexpr uint64_t k_ms = 1000000;

inline void fg_exec(uint16_t op, const std::vector<int32_t>& words)
{
    RtCommandHeader h{};
    h.opcode = op;
    h.payload = uint32_t(4 * words.size());
    gl_rth_exec(nullptr, &h, words.data());
}

// A VRAM present of the display buffer at (x, y).
inline void fg_present(int x, int y, int w, int h)
{
    std::vector<int32_t> p(RTH_PRESENT_HEAD / 4, 0);
    const int32_t args[6] = {x, y, w, h, 0, 0};
    std::memcpy(&p[11], args, sizeof args);
    p[19] = 6;
    fg_exec(RTH_PRESENT_VRAM, p);
}

// The scene (fg_scene.h) into the display buffer at y0, each triangle
// after its vertices' sources.
inline void fg_draw_scene(double yaw, int y0)
{
    fg_exec(RTH_DRAW_AREA, {0, y0, 319, y0 + 239});
    const FgScene sc = fg_scene(yaw, y0);
    const auto tri = [&](int a, int b, int c) {
        const int v[3] = {a, b, c};
        std::vector<int32_t> src(21);
        for (int k = 0; k < 3; k++) {
            src[k] = 1 + v[k];
            src[3 + 2 * k] = sc.sx[v[k]], src[4 + 2 * k] = sc.sy[v[k]];
            for (int w = 0; w < 3; w++)
                src[9 + 3 * k + w] = sc.cam[v[k]][w];
            src[18 + k] = int32_t(k_fg_h);
        }
        fg_exec(RTH_FG_SOURCE, src);
        fg_exec(RTH_FLAT_TRI, {sc.sx[a], sc.sy[a], sc.sx[b], sc.sy[b], sc.sx[c], sc.sy[c], 0x1F + a});
    };
    fg_scene_triangles(tri);
}

}  // namespace kv_gl_test
