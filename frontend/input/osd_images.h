// The images the on-screen display hands the OpenGL renderer's swap, and
// its say in whether an unchanged frame may be skipped. This build draws no
// OSD image: every image is null and 0 x 0 (null outputs are skipped).
#pragma once

#include <cstdint>

extern "C" {

// The OSD overlay (32-bit pixels, bytes B, G, R, A) and its size; non-zero
// while there is one.
int host_osd_image(const uint32_t** pixels, int* width, int* height);
// Non-zero when an overlay must be drawn this frame, which forbids skipping
// an unchanged present.
int host_osd_needs_present(void);
// The renderer showed the image.
void host_osd_present_done(void);
// The volume overlay, in the same form.
void host_osd_volume_image(const uint32_t** pixels, int* width, int* height);

}  // extern "C"
