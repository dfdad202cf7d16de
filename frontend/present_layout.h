// Where the software present draws the picture in the window: the
// letterbox layout of the output, without SDL state, so that it can be
// checked on its own.
#pragma once

#include <cstdint>

#include <SDL.h>

extern "C" {

// The destination in output pixels ow x oh: the presentation aspect (4:3
// when present43, else num:den, replaced by an output_aspect of "16:9" or
// "21:9") fitted and centred; the whole output when fill starts with "1" or
// the aspect is not positive. A 4:3 picture of 1..191 rows is drawn at its
// own height of a 240-line frame, centred.
void present_layout_output(int32_t ow, int32_t oh, int present43, int32_t rows, int32_t num, int32_t den,
                           const char* fill, const char* output_aspect, SDL_Rect* dst);
// The destination in the renderer's logical size (480 x scale lines) when
// the output size is unknown.
void present_layout_logical(int32_t logical_w, int32_t scale, int present43, int32_t rows, SDL_Rect* dst);

}  // extern "C"
