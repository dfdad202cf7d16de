// The queue of CPU-written VRAM rectangles waiting for upload to the GPU
// images. Every CPU write lands in the CPU copy first (the authority); the
// queue only remembers where, merging what it can, so that a flush uploads
// few rectangles. Sixteen are kept: a seventeenth that merges with none
// flushes them first (or, before the GPU images exist, collapses all into
// their bounding rectangle). Whatever is queued lies inside 1024 x 512.
#include <algorithm>

#include "render/gl/gl_internal.h"

extern "C" {

// ---- the queue -------------------------------------------------------------------------
GlUpRect s_up_rects[GL_UP_RECTS] = {};
int s_up_nrects = 0;

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

bool absorbed(GlUpRect& q, int x0, int y0, int x1, int y1)
{
    if (x0 >= q.x0 && x1 <= q.x1 && y0 >= q.y0 && y1 <= q.y1)
        return true;
    if (q.x0 >= x0 && q.x1 <= x1 && q.y0 >= y0 && q.y1 <= y1) {
        q = GlUpRect{x0, y0, x1, y1, 1};
        return true;
    }
    if (y0 == q.y0 && y1 == q.y1 && x1 + 1 >= q.x0 && q.x1 >= x0 - 1) {
        q.x0 = std::min(q.x0, x0);
        q.x1 = std::max(q.x1, x1);
        return true;
    }
    if (x0 == q.x0 && x1 == q.x1 && y1 + 1 >= q.y0 && q.y1 >= y0 - 1) {
        q.y0 = std::min(q.y0, y0);
        q.y1 = std::max(q.y1, y1);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void up_add(int x0, int y0, int x1, int y1)
{
    if (!vram_clip(&x0, &y0, &x1, &y1))
        return;
    for (int i = 0; i < s_up_nrects; i++)
        if (absorbed(s_up_rects[i], x0, y0, x1, y1))
            return;
    if (s_up_nrects == GL_UP_RECTS && s_raster_ok)
        flush_cpu_upload();
    if (s_up_nrects == GL_UP_RECTS) {
        for (const GlUpRect& q : s_up_rects) {
            x0 = std::min(x0, q.x0), y0 = std::min(y0, q.y0);
            x1 = std::max(x1, q.x1), y1 = std::max(y1, q.y1);
        }
        s_up_nrects = 0;
    }
    s_up_rects[s_up_nrects++] = GlUpRect{x0, y0, x1, y1, 1};
}

void up_add_transfer(int x, int y, int w, int h)
{
    if (w < 1 || h < 1)
        return;
    x &= k_vram_w - 1;
    y &= k_vram_h - 1;
    w = std::min(w, k_vram_w);
    h = std::min(h, k_vram_h);
    const int right = std::min(x + w, k_vram_w) - 1, bottom = std::min(y + h, k_vram_h) - 1;
    const int wrap_w = x + w - k_vram_w, wrap_h = y + h - k_vram_h;
    up_add(x, y, right, bottom);
    if (wrap_w > 0)
        up_add(0, y, wrap_w - 1, bottom);
    if (wrap_h > 0)
        up_add(x, 0, right, wrap_h - 1);
    if (wrap_w > 0 && wrap_h > 0)
        up_add(0, 0, wrap_w - 1, wrap_h - 1);
}

}  // extern "C"
