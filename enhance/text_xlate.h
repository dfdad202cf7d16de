// What the machine core and the GPU use of in-game text translation. No
// translation files are loaded in this build, so neither hook changes
// anything.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Per-dispatch hook of the text translator.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t addr);
// After every committed CPU-to-VRAM upload: may overwrite configured
// rectangles inside the uploaded area.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

}  // extern "C"
