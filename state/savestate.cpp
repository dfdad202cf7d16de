// The savestate slot manager's start-up services without the serializer.
#include "state/savestate.h"

#include <cstdio>

extern "C" {

static char s_disc_scope[16] = "";

void savestate_set_disc_scope(int index)
{
    if (index >= 1)
        std::snprintf(s_disc_scope, sizeof s_disc_scope, "_disc%d", index);
    else
        s_disc_scope[0] = '\0';
}

const char* savestate_disc_scope(void) { return s_disc_scope; }
void savestate_configure(const char*, uint32_t, uint32_t, const char*, uint32_t) {}

int savestate_request_load(int slot)
{
    if (slot < 0 || slot >= PSX_SAVESTATE_SLOTS)
        return 0;
    std::fprintf(stderr, "savestate: savestates are not available in this build\n");
    return 0;
}

int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    if (pixels)
        *pixels = nullptr;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    return 0;
}
}
