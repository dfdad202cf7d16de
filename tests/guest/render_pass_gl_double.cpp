// A test double of the renderer's half of render passes, in place of the
// one that cannot run any: ready for every kind, the begin keeps the whole
// CPU copy of VRAM, the end puts the pass rectangle back, and its check
// compares all of VRAM with what the begin kept. A test may add leaks.
#include "tests/guest/render_pass_gl_double.h"

#include <cstring>
#include <vector>

#include "runtime/gpu/gpu.h"

RenderPassGlDouble g_rp_gl;

namespace {
constexpr int k_w = 1024, k_h = 512;
std::vector<uint16_t> s_before(k_w * k_h);
int32_t s_x, s_y, s_w, s_h, s_open;

int32_t begin(int32_t x, int32_t y, int32_t w, int32_t h)
{
    g_rp_gl.begins++;
    if (s_open || x < 0 || y < 0 || w < 1 || h < 1 || x + w > k_w || y + h > k_h)
        return 0;
    std::memcpy(s_before.data(), gpu_get_vram(), s_before.size() * sizeof(uint16_t));
    s_x = x, s_y = y, s_w = w, s_h = h, s_open = 1;
    return 1;
}

void end()
{
    g_rp_gl.ends++;
    if (!s_open)
        return;
    uint16_t* v = gpu_get_vram();
    for (int32_t r = s_y; r < s_y + s_h; r++)
        std::memcpy(v + r * k_w + s_x, s_before.data() + r * k_w + s_x, s_w * sizeof(uint16_t));
    s_open = 0;
}
}  // namespace

extern "C" {
int32_t __wrap_gl_renderer_pass_unavailable(void) { return 0; }
int32_t __wrap_gl_renderer_local_view_unavailable(void) { return 0; }
int32_t __wrap_gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t, uint32_t, int32_t)
{
    return begin(x, y, w, h);
}
int32_t __wrap_gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h) { return begin(x, y, w, h); }
void __wrap_gl_renderer_pass_end(uint32_t alpha, int32_t commit)
{
    g_rp_gl.last_alpha = alpha;
    g_rp_gl.last_commit = commit;
    end();
}
int32_t __wrap_gl_renderer_local_view_end(int32_t commit)
{
    g_rp_gl.last_commit = commit;
    end();
    return 1;
}
uint32_t __wrap_gl_renderer_pass_leaks(void) { return g_rp_gl.leaks; }
int32_t __wrap_gl_renderer_stereo_unavailable(void) { return 0; }
int32_t __wrap_gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t) { return begin(x, y, w, h); }
int32_t __wrap_gl_renderer_stereo_end(int32_t eye, int32_t commit)
{
    g_rp_gl.last_commit = commit;
    const bool open = s_open != 0;
    end();
    if (!open || (commit && eye == g_rp_gl.failing_eye))
        return 0;
    if (commit)
        g_rp_gl.staged |= 1u << eye;
    return 1;
}
void __wrap_gl_renderer_stereo_stage_reset(void) { g_rp_gl.staged = 0; }
int32_t __wrap_gl_renderer_stereo_publish(uint64_t id, uint64_t, const int32_t views[2][3])
{
    if (g_rp_gl.staged != 3u)
        return 0;
    g_rp_gl.published++;
    g_rp_gl.published_id = id;
    std::memcpy(g_rp_gl.published_views, views, sizeof g_rp_gl.published_views);
    return 1;
}
int32_t __wrap_gl_renderer_pass_verify_vram(void)
{
    return std::memcmp(s_before.data(), gpu_get_vram(), s_before.size() * sizeof(uint16_t)) == 0;
}
}
