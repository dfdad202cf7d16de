/* OpenGL renderer: the back end that keeps the guest's VRAM as GPU images
 * beside the CPU copy and draws at an internal scale.
 *
 * Its table, GL_BACKEND, is installed by the GPU's renderer layer before any
 * window exists; until gl_renderer_init_context has made the context and
 * every VRAM image, each slot of the table runs its software twin, so a
 * context that never comes up leaves a working software renderer behind.
 * The CPU copy of VRAM stays the authority: CPU writes land there first
 * and are queued for upload to the GPU images.
 *
 * Everything here runs on the thread that owns the GL context (the
 * emulation thread) unless a function says otherwise.
 */
#ifndef GL_RENDERER_H
#define GL_RENDERER_H

#include <stdint.h>

#include <SDL.h>

#include "runtime/gpu/gpu_renderer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the back-end table ------------------------------------------------------------- */

extern const GrBackend GL_BACKEND;

/* Textured batching policy: a textured triangle joins the current batch
 * when alone is 0 and its class is the batch's. semi is the PS1 blend mode
 * or -1 for an opaque draw. */
typedef struct GlBatchClass {
    int32_t cls;
    int alone;
} GlBatchClass;
GlBatchClass gl_batch_classify(int semi, int check_mask, int bank_batchable);
GlBatchClass gl_batch_policy_lle(int semi, int check_mask, int bank_batchable);
GlBatchClass gl_batch_policy_hle(int semi, int check_mask, int bank_batchable);
/* "LLE": the policy in force. */
const char* gl_batch_policy_name(void);

/* ---- context ---------------------------------------------------------------------- */

/* SDL's GL attributes for the renderer's context (double buffer, 8-bit
 * stencil, no version): set before the window is created, so that its
 * visual carries the stencil. */
void gl_renderer_request_context_attributes(void);
/* 1 when the GL pipeline is ready on the window; 0 after its message, the
 * software renderer then carries on alone. Once per run, on the thread that
 * will first own the context. */
int gl_renderer_init_context(SDL_Window* window);
/* Releases the context and everything made with it; safe when init failed
 * or never ran. */
void gl_renderer_shutdown(void);
/* No context will ever be made this run (no display): the table lookup
 * answers null from now on, as after a failed init. */
void gl_backend_withdraw(void);
/* Negative asks for adaptive vsync; with a context it takes effect at once
 * (an adaptive request the driver refuses becomes 1). */
void gl_renderer_set_swap_interval(int interval);

/* ---- presenting ---------------------------------------------------------------------- */

/* A CPU-side image of w x h 32-bit pixels (bytes B, G, R, A) letterboxed
 * into the window (the 4:3 rule with force_4_3, else the display aspect;
 * a picture of 1..191 rows at its own height of a 240-line frame; with
 * 0 < crop_w < w only its first crop_w columns), filtered when aa is set,
 * then swapped. Nothing without a ready context. */
void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int force_4_3, int crop_w);
/* A black frame. */
void gl_renderer_present_blank(void);
/* The display aspect of presents without force_4_3 (4:3 at start). */
void gl_renderer_set_display_aspect(int num, int den);

#ifdef __cplusplus
}
#endif

#endif
