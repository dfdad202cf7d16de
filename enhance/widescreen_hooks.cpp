// The widescreen engine's hooks that are not built yet, in their inactive
// form: the ordering-table prepass keeps only the node rank (a restored walk
// resynchronises it) and records nothing. The rest of the engine is in the
// other widescreen_*.cpp files.
#include "enhance/widescreen_hooks.h"

static int s_ll_rank = -1;  // empty nodes seen in the current walk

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

void gpu_ws_begin_linked_list(void) { s_ll_rank = -1; }
void gpu_ws_end_linked_list(void) { s_ll_rank = -1; }
int gpu_ws_prepass_linked_list(uint32_t) { return 0; }
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}
void gpu_ws_restore_linked_list_rank(int rank) { s_ll_rank = rank; }
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t count)
{
    if (count == 0)
        s_ll_rank++;
}

}
