// The internal scale's rules: how the GPU's size limit, a memory budget and
// the high-resolution window setting turn a requested scale into the scale
// of the full-VRAM surface and of what is displayed, what is printed about
// it, and the allocation that steps the scale down until the surface fits.
// Pure functions of their inputs (no GL), so that every edge of the rules
// can be tested without a driver.
#pragma once

#include <stdint.h>

extern "C" {

// ---- constants ------------------------------------------------------------------------
// The scale range of the back end.
#define GL_SCALE_MAX 32
// Bits of the clamp reason: why the output scale is below the request.
#define GL_CLAMP_TEXTURE_LIMIT 1  // the GPU's size limit
#define GL_CLAMP_MEMORY_BUDGET 2  // the memory budget
#define GL_CLAMP_CEILING       4  // a request above GL_SCALE_MAX
// The budget without PSX_GL_VRAM_BUDGET_MB: 2048 MiB.
#define GL_DEFAULT_VRAM_BUDGET (2048ull << 20)
// Bytes per scale² of the full surface (colour, depth-stencil, scratch:
// 4 MiB) and of the window (1.25 MiB).
#define GL_FULL_SURFACE_BYTES   4194304ull
#define GL_WINDOW_SURFACE_BYTES 1310720ull

// ---- the environment -------------------------------------------------------------------
// PSX_GL_MAX_DIM: its leading integer replaces limit when positive and
// below it (or when the limit is unknown, 0); it can only lower the limit.
int gl_limit_with_env(int limit, const char* text);
// PSX_GL_VRAM_BUDGET_MB in bytes: decimal digits that end the text (the
// digit that passes 16,777,216 may be the last); 0 means no budget. Unset,
// empty, or anything else: GL_DEFAULT_VRAM_BUDGET.
uint64_t gl_budget_from_env(const char* text);
// PSX_GL_HIRES_WINDOW: 1 forced (first character '1'), 0 forbidden ('0'),
// -1 automatic (anything else, unset).
int gl_window_setting(const char* text);

// ---- the choice --------------------------------------------------------------------------
typedef struct GlScalePlan {
    int requested;     // r, as stored by the scale slot (1..32)
    int full_scale;    // n: the largest scale the full-VRAM surface may take
    int full_reasons;  // GL_CLAMP_* bits of n
    int window_scale;  // w: the largest the window may take, 0 when none
    int windowed;      // the high-resolution window is used
    int out_scale;     // what is displayed: n, or w in window mode
    int hr_scale;      // the full-VRAM surface: n, or 1 in window mode
    int clamp_reason;  // full_reasons, or in window mode 1 when w < r, else 0
} GlScalePlan;

// limit: the GPU's size limit (0 unknown); budget in bytes (0 none);
// window_setting as gl_window_setting answers.
GlScalePlan gl_scale_plan(int requested, int limit, uint64_t budget, int window_setting);
// Prints the window line in window mode, else the clamp line when the
// scale is below the request; nothing otherwise.
void gl_scale_plan_log(const GlScalePlan* plan, int limit, uint64_t budget);
// The largest scale the limits allow (1..32), counting the window's height
// bound: what diagnostics report as the GPU's maximum.
int gl_max_scale(int limit, uint64_t budget);

// ---- allocation ---------------------------------------------------------------------------
// Tries alloc at *hr_scale and, while it fails above 1x, one scale lower
// with a retry line each time, lowering *out_scale with it and counting
// *retries. Returns the scale allocated, or 0 when even 1x failed.
int gl_surface_alloc_retry(int* hr_scale, int* out_scale, int* retries, int (*alloc)(int scale, void* user),
                           void* user);

}  // extern "C"
