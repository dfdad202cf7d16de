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

#include "render/gl/gl_triangle_inputs.h"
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
// The render thread (gl_rt_thread.cpp). Start: 1 running, 0 refused (GL
// not ready, the renderer ineligible, the ring not started); frames in
// flight are clamped to 1..8. The boundary runs once per guest frame and
// is the only place a hold ends. Stop is part of shutdown.
int gl_renderer_render_thread_start(int frames_in_flight);
void gl_renderer_render_thread_stop(void);
void gl_renderer_render_thread_frame_boundary(void);
// Takes the renderer from the render thread (held until the next frame
// boundary) so that the caller may touch VRAM and GL; reason: a static
// string naming the caller. Nothing while the thread is off or held.
void gl_renderer_render_thread_sync(const char* reason);
// The present thread, asked for (on) with 2..4 slots (below 3 gives 2),
// starts with the next render-thread start; active while it runs.
void gl_renderer_set_present_thread(int on, int slots);
int gl_renderer_present_thread_active(void);
// JSON fragments without braces, with snprintf's result.
int gl_renderer_render_thread_json(char* buf, int size);
int gl_renderer_present_thread_json(char* buf, int size);
/* No context will be made (no display): the table lookup answers null
 * from now on, as after a failed init, until a context is made. */
void gl_backend_withdraw(void);
/* Negative asks for adaptive vsync; with a context it takes effect at once
 * (an adaptive request the driver refuses becomes 1). */
void gl_renderer_set_swap_interval(int interval);

/* ---- VRAM on the GPU ------------------------------------------------------------------ */

/* Scale facts for start-up's display line and diagnostics. The order and
 * the names are the keys diagnostics publish them under. */
typedef struct GlScaleInfo {
    int32_t requested_scale;
    int32_t effective_scale;    /* 0 while the pipeline is not ready */
    int32_t gl_max_scale;       /* the largest scale the limits allow */
    int32_t gl_max_dim;         /* the GPU's size limit, 0 unknown */
    int32_t gl_clamp_reason;    /* bit 0 texture limit, 1 memory budget, 2 ceiling */
    int32_t gl_alloc_retries;
    int32_t gl_budget_mib;      /* 0: no budget */
    int32_t fbo_w, fbo_h;       /* the full-VRAM surface as allocated */
    int32_t drawable_w, drawable_h;
    int32_t hr_scale;
    int32_t windowed;
    int32_t hires_window_x, hires_window_w;
    int32_t hires_fbo_w, hires_fbo_h;
    int32_t hires_window_grows;
    int32_t hires_window_tiles;
    int32_t hires_window_mib;
    int32_t alloc_scale;
} GlScaleInfo;
/* 1 while the pipeline is ready; fills info when given. */
int gl_renderer_scale_info(GlScaleInfo* info);
/* The native display rectangle at the output scale, 0xAARRGGBB with alpha
 * 255, rows w·scale pixels apart; the pixel count (0 on failure) and the
 * size through out_w, out_h. */
int gl_renderer_read_display_hires(int x, int y, int w, int h, uint32_t* out, int64_t capacity, int* out_w,
                                   int* out_h);
/* The same with the caller's stride in bytes, from the software
 * rasteriser when the GPU cannot be read. */
int gl_renderer_capture_display_hires(uint32_t* out, int stride, int x, int y, int w, int h);

/* Uploads the CPU writes queued so far: before a present. */
void gl_renderer_flush_cpu_uploads(void);
/* The upload flush's figures while PSX_RUNTIME_PERF_DIAG is on: flushes,
 * rectangles, pixels, and ns spent converting, uploading to the textures
 * and re-seeding the surface (all 0 while off). */
void gl_renderer_runtime_diag(uint64_t out[6]);
/* After a savestate load: the whole CPU copy to the GPU images at once; 1
 * when an authority mode keeps the CPU copy exact. */
int gl_renderer_restage_vram_after_savestate(void);
/* Replacement textures on (1) or off: while on, the CPU copy is kept exact
 * by the software twin; turning off hands the GPU images the whole copy. */
void gl_renderer_set_hd_texture_mode(int on);

/* Brings what the GPU drew into the CPU copy of VRAM. Nothing does so at
 * the vblank: each reader outside the back end calls it first (a 24-bit
 * present, the run summary, the state digest, the debug dumps). */
void gl_renderer_sync_cpu(void);
/* CPU-authority dual mode (a netplay game): the software rasteriser at 1x
 * owns VRAM and the GPU draws for the display only, nothing read back.
 * Turning it on first brings what only the GPU drew into the CPU copy.
 * Returns the mode. */
int gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);

/* The coherence log: every transfer of authority between the CPU copy and
 * the GPU images, the last 65536 of them. Rectangles are inclusive VRAM
 * pixels; a fill's or copy's carries its wrapped extent (x1 and y1 may
 * pass 1023 and 511), a primitive's its box clipped to the draw area. */
typedef struct GlCoherenceEvent {
    uint32_t frame; /* low 32 bits of the guest frame counter */
    uint8_t kind;   /* GL_COH_* */
    uint8_t reserved0;
    int16_t x0, y0, x1, y1;
    uint16_t reserved1;
} GlCoherenceEvent;
#define GL_COH_UPLOAD      1  /* a CPU rectangle uploaded to the GPU images */
#define GL_COH_FILL        2
#define GL_COH_COPY_SRC    3
#define GL_COH_COPY_DST    4
#define GL_COH_PRIM        5  /* a primitive drawn (its bounding box) */
#define GL_COH_PACK        6  /* the surface packed into the raw texture */
#define GL_COH_READBACK    7  /* GPU writes read back into the CPU copy */
#define GL_COH_PRESENT     8
#define GL_COH_TRANSFER_IN 9  /* a CPU-to-VRAM transfer received */
#define GL_COH_PEEK        10 /* raw VRAM words read for a caller */
#define GL_COH_DIFF        11 /* the whole raw VRAM compared with the CPU copy */
/* Events logged so far. */
uint64_t gl_renderer_coh_total(void);
/* The GPU's raw VRAM words of (x, y, w, h) into out (w*h words, rows w
 * apart), everything batched and queued drawn first; 0 when there is no
 * usable GL model or the rectangle leaves VRAM. The CPU copy is untouched. */
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
/* The same in command order while the render thread records: the peek is
 * queued and has run when this returns (1), without holding the render
 * thread; otherwise the direct peek. */
int gl_renderer_fbo_peek_deferred(int x, int y, int w, int h, uint16_t* out);
/* Compares the GPU's raw VRAM with the CPU copy word by word in row order:
 * the number of differing words, their bounding box (min x, min y, max x,
 * max y; 1024, 512, -1, -1 when none) and up to 8 samples (the 1st, 978th,
 * 1955th, ... difference) as position and (GPU word, CPU word). Returns
 * 1 + the samples kept, 0 without a usable GL model or a buffer. */
int gl_renderer_vram_diff(uint32_t* count, int32_t bbox[4], int32_t positions[8][2], uint16_t values[8][2]);
/* 1 and event seq when it is logged and not yet overwritten
 * (total - seq <= 65536), else 0. */
int gl_renderer_coh_get(uint64_t seq, GlCoherenceEvent* out);

/* A count and a box (inclusive; zeros when the count is 0). */
typedef struct GlDiagBox {
    int32_t n;
    int32_t x0, y0, x1, y1;
} GlDiagBox;
/* The authority state now: whether the GPU holds writes the CPU copy
 * lacks, the queued CPU-to-GPU uploads (their number and bounding box) and
 * the area not yet packed into the raw texture (n 1 when there is one).
 * Each pointer may be null. */
void gl_renderer_diag(int* gpu_dirty, GlDiagBox* queue, GlDiagBox* pack);
/* Primitives drawn since start, and through textured_share (may be null)
 * the share of textured ones (0 when none was drawn). */
uint64_t gl_renderer_perf_prim_split(double* textured_share);
/* Frame timings over all frames (selector -1), wide frames (1) or 4:3
 * frames (0): a count and seventeen averages and maxima, milliseconds
 * unless named otherwise. */
typedef struct GlPerfAggregate {
    uint64_t count;
    double total_ms_avg, total_ms_max, emu_cpu_ms_avg, present_wall_ms_avg;
    double scene_gpu_ms_avg, scene_gpu_ms_max, present_gpu_ms_avg, present_gpu_ms_max, prims_avg;
    double mirror_gpu_ms_avg, mirror_gpu_ms_max, mirror_passes_avg;
    double cpu_flush_ms_avg, cpu_wide_ms_avg, batches_avg, wide_sets_avg, fbo_creates_avg;
} GlPerfAggregate;
/* No frame is timed in this build: out is zeroed and the count of samples
 * returned is 0. */
int gl_renderer_perf_aggregate(int selector, GlPerfAggregate* out);

/* ---- drawing: settings ------------------------------------------------------------------ */

/* Accurate blending (on at start): colours on the 8k/255 basis of the
 * console's 8-bit values and blend constants 128/255 and 64/255, else k/31
 * and 0.5, 0.25. */
void gl_renderer_set_accurate_blending(int on);
int gl_renderer_accurate_blending(void);
/* Dithering of eligible primitives: 0 off, 1 on the native VRAM grid (the
 * start), 2 on the output pixels; any other mode is 0. */
void gl_renderer_set_dithering(int mode);
int gl_renderer_dithering(void);
/* Texture LOD for 3D primitives, averaging up to `anisotropy` boxes (1..16)
 * along the footprint; returns on != 0. */
int gl_renderer_set_texture_lod(int on, int anisotropy);
int gl_renderer_texture_lod(void);
int gl_renderer_anisotropy(void);
/* Textured primitives of different texture windows share a batch while no
 * mask check is on (off at start); the stored value. */
int gl_renderer_set_texture_window_batching(int on);
int gl_renderer_get_texture_window_batching(void);

/* ---- replacement images ----------------------------------------------------------------- */

/* 1 with the size of the cached GL texture of a replacement image (its
 * cache key and generation), 0 when none is cached. */
int gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height);
/* Drops every cached replacement texture (what is batched is drawn first). */
void gl_renderer_clear_hd_texture_cache(void);

/* ---- drawing: diagnostics ---------------------------------------------------------------- */

/* Reasons an append flushes the textured batch (indices of the
 * diagnostics below). */
#define GL_BATCH_REASON_SOURCE 0 /* bank or replacement texture, or a draw that is drawn alone */
#define GL_BATCH_REASON_CLASS  1 /* blend class */
#define GL_BATCH_REASON_MASK   2 /* set-mask bit */
#define GL_BATCH_REASON_FILTER 3 /* sampling mode, under check-mask */
#define GL_BATCH_REASON_GATE   4 /* backdrop gate */
#define GL_BATCH_REASON_WINDOW 5 /* texture window */
#define GL_BATCH_REASON_FULL   6 /* the batch is full */
#define GL_BATCH_REASON_DEPTH  7 /* depth test or bloom class */
/* out[0] the textured flushes, out[1 + r] those an append forced for
 * reason r. */
void gl_renderer_batch_diag(uint64_t out[9]);
/* The flush sites of one batch (0 textured, anything else flat): each
 * site's code and flush count, in table order, at most max; the number
 * written. */
int gl_renderer_batch_sites(int kind, int* ids, uint64_t* counts, int max);

/* ---- precision geometry ------------------------------------------------------------------ */

/* Depth testing of opaque triangles with precise positions and depths
 * (whose least SZ reaches PSX_PGXP_DEPTH_NEAR), perspective-correct colour,
 * and seam expansion of the depth-tested ones (0 off, 1 PSX_PGXP_SEAM_PX
 * output pixels, 2 half a native pixel; clamped; none below output scale
 * 2). Each setter returns whether precise data is wanted now. Changing the
 * depth setting clears the depth buffer before the next depth-tested
 * triangle. */
int gl_renderer_set_pgxp_depth(int on);
int gl_renderer_set_pgxp_color_perspective(int on);
int gl_renderer_set_pgxp_seam(int mode);
/* The average-SZ rise between two depth-tested triangles that clears the
 * depth buffer (4096 at start); 0 or less never does. */
void gl_renderer_set_pgxp_depth_threshold(float threshold);
int gl_renderer_get_pgxp_depth(void);
int gl_renderer_get_pgxp_color_perspective(void);
int gl_renderer_get_pgxp_seam(void);
/* Depth clears by reason: 0 the setting, 1 a draw-area change, 2 a fill,
 * 3 a depth jump, 4 a present. */
void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5]);
/* Depth-tested triangles, depth clears and seam-expanded triangles; each
 * pointer may be null. */
void gl_renderer_pgxp_render_stats(uint64_t* tris, uint64_t* clears, uint64_t* seams);

/* ---- native widescreen ------------------------------------------------------------------ */

/* Fast native-wide mode: the present takes the 4:3 band from the full-VRAM
 * surface, so draws inside it are not mirrored on the wide target. */
int gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast(void);
/* Widescreen ablation for debugging: 0 off, 1 no native-wide drawing, 2
 * and 3 each one stage of it left out; other values 0. Returns the mode. */
int gl_renderer_set_ws_ablate(int mode);
int gl_renderer_get_ws_ablate(void);


/* ---- presenting ---------------------------------------------------------------------- */

/* Present path codes, as the report line "TOLVANE_PRESENT path=" prints
 * them. */
#define GL_PRESENT_VRAM  0 /* the display area of the high-resolution surface */
#define GL_PRESENT_WIDE  1 /* a native-wide surface */
#define GL_PRESENT_CPU   2 /* a CPU-side image (24-bit displays) */
#define GL_PRESENT_BLANK 3 /* a black frame */
#define GL_PRESENT_INTERP 4 /* a temporal blend of two images */
#define GL_PRESENT_STEREO 5 /* a stereo pair */

/* Every present letterboxes into the window: the 4:3 rule with force_4_3,
 * else the display aspect; PS1_TOLVANE_OUTPUT_ASPECT "16:9" or "21:9"
 * replaces either, PS1_TOLVANE_FILL_SCREEN beginning with "1" fills the
 * window (both read at every present). Then overlays, a pending screenshot
 * (PSX_PRESENT_SHOT_BURST = n turns each into a burst of n frames) and the
 * swap. Nothing without a ready context. */

/* The VRAM display rectangle x, y, w, h from the high-resolution surface,
 * bilinear when aa is set. Skipped as a clean repeat (no draw, no swap) when
 * the same rectangle was presented last, no cell inside it changed since,
 * no present is forced, the OSD needs none and vsync does not pace; returns
 * 1 when presented or skipped, 0 without a ready context. */
int gl_renderer_present_vram(int x, int y, int w, int h, int aa, int force_4_3);
/* The native-wide surface of frame-buffer base `base`, rows y..y+h-1 at
 * the full wide width, with the same skip rule over whole rows; 1 when
 * presented or skipped, 0 without a ready context, wide surfaces or a
 * surface of that base. */
int gl_renderer_present_wide_fbo(int base, int y, int h, int aa);
/* A CPU-side image of w x h 32-bit pixels (bytes B, G, R, A): a picture of
 * 1..191 rows at its own height of a 240-line frame; with 0 < crop_w < w
 * only its first crop_w columns. Never skipped. */
void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int force_4_3, int crop_w);
/* A black frame. */
void gl_renderer_present_blank(void);
/* The last window shown again, fitted into the window by its own aspect
 * (it survives a resize); 1 when shown, 0 with nothing held, no context or
 * an empty window. */
int gl_renderer_present_hold_last(void);
/* Whether the display is 24-bit this frame. */
void gl_renderer_note_present_depth24(int flag);
/* The display aspect of presents without force_4_3 (4:3 at start, and
 * for a part that is not positive); returns the stored numerator. */
int gl_renderer_set_display_aspect(int num, int den);
/* Caps a widescreen display aspect of a picture `width` native pixels wide
 * to what the largest texture holds at the current scale; 1 when it
 * changed *num / *den. */
int gl_renderer_fit_wide_aspect(int width, int* num, int* den);

/* Forgets what the skip rule relies on (after savestate loads and anything
 * else that changes the picture behind the renderer's back): every cell
 * dirty, no last path, the next 8 presents forced, nothing held. */
void gl_renderer_invalidate_present(void);
/* 1 when a cell changed since it was presented lies in the rectangle
 * (clamped to VRAM); 0 for an empty one or before the context is ready. */
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);
/* The probe: presents skipped as clean, presents swapped, operations that
 * marked cells dirty. take returns each through its non-null pointer and
 * zeroes it, and the forced presents left through the fourth. */
void gl_renderer_present_probe_reset(void);
void gl_renderer_present_probe_take(uint64_t* skip, uint64_t* swap, uint64_t* dirty, int* forced);

/* ---- temporal frame blending ------------------------------------------------------------ */

/* In-between presents at the host rate: enabled when enable is set and
 * 1 <= source_hz <= target <= 1000 (target: target_hz, else host_hz, at
 * least source_hz); mode 0 linear blend, 1 change-adaptive, 2 hold with
 * render-pass images. Logs the outcome. */
void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double source_hz, int mode);
void gl_renderer_set_interpolation_blend(int mode);
/* Pause menus, netplay holds and rewind hand presents back to the normal
 * path while set; with the render thread running, in command order. */
void gl_renderer_set_interpolation_suspended(int flag);
/* 1: follow the guest's frame flips instead of every vblank. */
void gl_renderer_set_interpolation_source(int source);
/* 1 while blending paces the presents (a context, enabled, not suspended). */
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    uint64_t* swaps);
void gl_renderer_interpolation_source_diag(int* source, uint32_t* cadence, uint64_t* captures,
                                           uint64_t* duplicates);

/* ---- present settings and the present log ------------------------------------------------ */

/* FMV chroma smoothing of 24-bit frames (returns the flag) and the frames
 * drawn with it. */
int gl_renderer_set_fmv_chroma_smoothing(int on);
int gl_renderer_fmv_chroma_smoothing(void);
uint64_t gl_renderer_fmv_chroma_frames(void);
/* The CPU image's filter: 0 nearest, 1 bilinear, 2 sharp, 3 bicubic;
 * other values are ignored. */
void gl_renderer_set_fmv_filter(int mode);
/* Scanlines with a strength clamped to 0..1; returns the flag. */
int gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
/* Gamma of presents, 0.5..3.0 (1.0 off; within 0.005 of 1.0 is 1.0); a
 * change forces the next two presents. */
void gl_renderer_set_post_gamma(float gamma);
float gl_renderer_get_post_gamma(void);
/* The swap interval in force: -2 without a context. */
int gl_renderer_get_swap_interval(void);

/* One present of the log, in the order presents were drawn. Window
 * rectangles have their origin bottom left. */
typedef struct GlPresentRecord {
    uint32_t frame;  /* low 32 bits of the guest frame counter */
    uint32_t ticks;  /* SDL_GetTicks */
    uint8_t path;    /* GL_PRESENT_* */
    uint8_t win_r, win_g, win_b;  /* window pixel at the image's centre (probing) */
    uint16_t gl_error;            /* glGetError (probing) */
    int16_t sx, sy, sw, sh;       /* source rectangle */
    int16_t ix, iy, iw, ih;       /* image rectangle */
    uint8_t surf_r, surf_g, surf_b, surf_valid; /* surface pixel (path 0, probing) */
} GlPresentRecord;
#define GL_PRESENT_LOG 4096
/* Records written so far; record n is kept while total - n <= 4096. */
uint64_t gl_renderer_pres_total(void);
int gl_renderer_pres_get(uint64_t seq, GlPresentRecord* out);

/* The bezel drawn around the image: a w x h RGBA8 image, rows top first.
 * w < 1, h < 1 or no pixels removes it (1); 0 without a ready context or
 * when the texture cannot be made. */
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h);
int gl_renderer_has_bezel(void);

#ifdef __cplusplus
}
#endif

#endif
