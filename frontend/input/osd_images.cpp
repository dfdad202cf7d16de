// No OSD image is drawn in this build: the renderer's overlay branch finds
// nothing to show and never has a present forced.
#include "frontend/input/osd_images.h"

namespace {

void no_image(const uint32_t** pixels, int* width, int* height)
{
    if (pixels)
        *pixels = nullptr;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
}

}  // namespace

extern "C" {

int host_osd_image(const uint32_t** pixels, int* width, int* height)
{
    no_image(pixels, width, height);
    return 0;
}

int host_osd_needs_present(void) { return 0; }

void host_osd_present_done(void) {}

void host_osd_volume_image(const uint32_t** pixels, int* width, int* height) { no_image(pixels, width, height); }

}  // extern "C"
