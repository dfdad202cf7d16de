// The software present's letterbox layout.
#include "frontend/present_layout.h"

#include <cstring>

extern "C" {

// Both functions derive a centred rectangle purely from their arguments in integer arithmetic, one
// fitting an aspect into real output pixels, the other working in a fixed frame of 480 lines times
// the scale.
void present_layout_output(int32_t ow, int32_t oh, int present43, int32_t rows, int32_t num, int32_t den,
                           const char* fill, const char* output_aspect, SDL_Rect* dst)
{
    if (present43) {
        num = 4;
        den = 3;
    }
    if (output_aspect && !std::strcmp(output_aspect, "16:9")) {
        num = 16;
        den = 9;
    } else if (output_aspect && !std::strcmp(output_aspect, "21:9")) {
        num = 21;
        den = 9;
    }
    const bool filling = fill && fill[0] == '1';
    if (filling || num <= 0 || den <= 0) {
        *dst = SDL_Rect{0, 0, ow, oh};
        return;
    }
    // Tries full width first, then falls back to full height: 4:3 in 1920x1080 gives 1440 lines,
    // too tall, so it becomes 1440x1080 at x 240.
    int64_t w = ow, h = int64_t(den) * ow / num;
    if (h > oh) {
        h = oh;
        w = int64_t(num) * oh / den;
    }
    int64_t x = (ow - w) / 2, y = (oh - h) / 2;
    if (present43 && rows >= 1 && rows <= 191) {
        int64_t h2 = h * rows / 240;
        h2 = h2 < 1 ? 1 : h2;
        y += (h - h2) / 2;
        h = h2;
    }
    *dst = SDL_Rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
}

void present_layout_logical(int32_t logical_w, int32_t scale, int present43, int32_t rows, SDL_Rect* dst)
{
    const int32_t w = present43 ? 640 * scale : logical_w;
    const int32_t full = 480 * scale;
    int32_t h = full, y = 0;
    // At scale 2, 120 rows give 480 of 960 lines, starting at y 240.
    if (present43 && rows >= 1 && rows <= 239) {
        h = full * rows / 240;
        h = h < 1 ? 1 : h;
        y = (full - h) / 2;
    }
    *dst = SDL_Rect{(logical_w - w) / 2, y, w, h};
}
}
