// The frame-buffer bases the GPU core notes for the widescreen engine. The
// rest of the engine is in the other widescreen_*.cpp files.
#include "enhance/widescreen_hooks.h"

extern "C" {

int32_t ws_fb_base[WS_FB_BASES];
int32_t ws_fb_n = 0;

void gpu_ws_note_fb_base(int32_t x)
{
    for (int32_t i = 0; i < ws_fb_n; i++)
        if (ws_fb_base[i] == x)
            return;
    if (ws_fb_n == WS_FB_BASES) {
        for (int32_t i = 1; i < WS_FB_BASES; i++)
            ws_fb_base[i - 1] = ws_fb_base[i];
        ws_fb_n--;
    }
    ws_fb_base[ws_fb_n++] = x;
}

}
