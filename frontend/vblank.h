// The host's per-frame work: the GPU calls sdl_vblank_present at every guest
// vertical blank, on the emulation thread. There is no host main loop; the
// guest stands still while the callback runs.
#pragma once

#include <cstdint>

extern "C" {

// What the body tells the callback about the frame.
typedef struct VblankHostResult {
    uint32_t netplay_active;   // the netplay steps after the present apply
    uint32_t present_skipped;  // the frame ended without presenting
    int32_t pad_override;      // pad word for the netplay barrier; -1 none
} VblankHostResult;

void sdl_vblank_present(void);
VblankHostResult sdl_vblank_present_body(void);

}  // extern "C"
