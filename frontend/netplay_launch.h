// Start-up's netplay path, the steps a netplay launch takes besides the
// offline ones: the title profile's renderer and texture-bank refusals, the
// presentation a session needs (the software rasteriser owns VRAM on the
// CPU and the simulation runs at native scale; OpenGL, when chosen, only
// presents it at its own quality, "dual raster"), and the netplay form of
// the BIOS shortcut plan. In this build the launch then ends at the refused
// start.
//
// Emulation thread only, during start-up.
#pragma once

#include <cstdint>

#include "runtime/core/psx_bios_hle.h"

// The title profile accepts the renderer (0 software, 1 OpenGL, 2 Vulkan);
// false after its refusal on standard error.
bool netplay_launch_renderer_allowed(int renderer);
// The back end provides the texture banks the title profile needs (true
// without such a profile); false after its refusal on standard error.
bool netplay_launch_texture_banks_ok(void);
// With netplay and a title profile that asks for it: no kernel-call
// shortcuts, no intro, the boot skipped.
void netplay_launch_bios_request(BiosHlePlanRequest* req, bool netplay);

// ---- presentation ------------------------------------------------------------------
// Clears the netplay presentation forms (and the renderer's CPU-authority
// dual mode): every launch starts offline.
void netplay_present_reset(void);
// Installs the back end of a netplay game for renderer (0 software, else
// OpenGL) and announces it: OpenGL presents the software rasteriser's VRAM
// in dual raster.
void netplay_present_choose_backend(int renderer);
// The scale a netplay game draws at, given the configured one: kept when
// OpenGL presents in dual raster, else 1; a change is announced. Sets
// whether the configured scale applies.
int32_t netplay_present_scale(int32_t scale);
// No OpenGL context came up: the software rasteriser presents alone.
void netplay_present_gl_down(void);
// OpenGL presents a CPU-authoritative software picture at its own quality.
bool netplay_gl_dual_quality(void);
// Any netplay presentation form is on: the SDL path then stages at 1x.
bool netplay_present_any(void);
