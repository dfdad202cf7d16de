// The OpenGL renderer's shared state and workers, for render/gl and its
// tests only. Each block names the file that owns it. Everything here
// belongs to the thread that owns the GL context (the emulation thread
// today) and takes no locks.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <SDL.h>

#include "render/gl/gl_entry.h"
#include "render/gl/gl_renderer.h"

extern "C" {

// ---- context and readiness (gl_context.cpp) -------------------------------------------
extern SDL_Window* s_win;
extern SDL_GLContext s_ctx;
extern int s_present_w, s_present_h;  // the last presented size
extern int s_swap_interval;           // negative: adaptive
extern uint8_t s_raster_ok;           // the pipeline is ready: every VRAM image exists

// ---- resolution (gl_context.cpp) -----------------------------------------------------------
extern int s_req_scale;            // 1..32, from the scale slot
extern int s_gl_max_dim;           // the GPU's size limit, 0 unknown
extern uint64_t s_vram_budget;     // bytes, 0 none
extern int s_hr_scale;             // the full-VRAM surface's scale
extern int s_out_scale;            // the displayed scale
extern int s_hr_alloc;             // the scale the surface was allocated at, 0 none
extern int s_alloc_scale;          // dynamic resolution's ceiling, 0 while it is off
extern uint8_t s_hiw;              // the high-resolution window is in force
extern int s_scale_clamp_reason;   // GL_CLAMP_* bits
extern int s_scale_alloc_retries;
extern float s_shift_hr, s_shift_hi;  // sub-pixel grid shifts of the surface and of the window
extern int s_hr_margin_x, s_hr_margin_y;  // native pixels the surface's viewport reaches past each side

// ---- back-end state (gl_backend.cpp) -------------------------------------------------------
extern uint16_t* s_vram;  // the CPU copy, also the software rasteriser's
extern int s_semi_en, s_semi_mode;
extern int s_mask_set, s_mask_check;
extern int s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y;
extern int s_mod_r, s_mod_g, s_mod_b, s_mod_raw;
extern int s_dither_bit;
extern int s_tex_filter;
extern int s_pc_valid;
extern float s_pc_x[3], s_pc_y[3];
extern int s_pq_valid;
extern float s_pq[3];
extern int s_pz_valid;
extern float s_pz[3];
extern uint8_t s_projected_uv_valid;
extern float s_pu[3], s_pv[3];  // the texture coordinates of a projected triangle's vertices
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;
extern int s_off_x, s_off_y;
// Authority modes: the CPU copy stays exact for replacement textures, or
// the software rasteriser at 1x is the VRAM authority.
extern uint8_t s_hd_native_authority;
extern uint8_t s_cpu_auth_dual;

// ---- programs (gl_programs.cpp) -------------------------------------------------------------
extern GLuint s_present_prog, s_present_plain_prog, s_interp_prog;
extern GLint s_plain_uTex, s_plain_uUvRect, s_plain_uUvClamp;
extern GLuint s_geo_prog, s_tex_prog, s_blit_prog, s_blit_hi_prog, s_pack_prog, s_stencil_prog;
extern float s_tex_aniso;
// Uniform locations, looked up once per context.
extern GLint s_present_uTex, s_present_uUvRect, s_present_uUvClamp, s_present_uTexSize, s_present_uSharpScale,
    s_present_uSharp, s_present_uGamma, s_present_uChroma, s_present_uScanline, s_present_uScanlineStrength, s_present_uScanlineLines,
    s_present_uScanlineScale;
extern GLint s_interp_uPrev, s_interp_uCurr, s_interp_uAlpha, s_interp_uBlendMode, s_interp_uGamma,
    s_interp_uUvRect, s_interp_uScanline, s_interp_uScanlineStrength, s_interp_uScanlineLines,
    s_interp_uScanlineScale;
extern GLint s_geo_uShift, s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uZbias, s_geo_uBcls,
    s_geo_uBadd, s_geo_uDither, s_geo_uAccurate, s_geo_uMargin;
extern GLint s_uVram, s_uPalette, s_uHdTexture, s_uSemiPass, s_uSemiMode, s_uMaskSet, s_uAniso, s_tex_uShift,
    s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter, s_tex_uZbias, s_tex_uBcls, s_tex_uDither,
    s_tex_uAccurate, s_uModes, s_tex_uMargin;
extern GLint s_uBlitSrc, s_uBlitPass, s_uBlitMaskSet, s_uBlitSrcDiv, s_uBlitSrcOff, s_uBlitShift;
extern GLint s_uBhSrc, s_uBhPass, s_uBhMaskSet, s_uBhSrcDiv, s_uBhSrcOff, s_uBhShift, s_uBhXoff, s_uBhXhalf;
extern GLint s_uPackHr, s_uPackScale;
extern GLint s_uStencilSrc, s_uStencilOff;

// Compiles and links one program; 0 after the driver's log was printed.
// With dual_source, `frag` and `blend_factor` are colour 0's two indices.
GLuint build_program_ex(const char* vs, const char* fs, int dual_source);
// The present and temporal-blend programs with their uniforms; 0 when
// either failed.
int gl_programs_build_present(void);
// The six drawing programs; 0 when one failed.
int gl_programs_build_draw(void);
// Looks up the drawing programs' uniforms and sets their initial values.
void gl_programs_init_uniforms(void);
// Forgets every program and location (the context is gone).
void gl_programs_forget(void);
// A context is ready again: the table lookup answers once more, whatever
// an earlier failed init or a run without a display withdrew.
void gl_backend_offer(void);

// ---- the textured program's variants (gl_tex_variants.cpp) -------------------------------------
// With the full textured program in use: binds the variant compiled for the
// modes in its u_modes (built the first time), with the full program's
// uniform values; nothing when the modes take every filter or the variant
// cannot be had. tex_variant_end goes back to the full program.
void tex_variant_begin(void);
void tex_variant_end(void);
// An int uniform of the textured program (the full program's location),
// written into the bound variant and, at its end, into the full program.
void tex_set1i(GLint full_loc, int value);
// Forgets the variants, the full program's values kept on our side and the
// program in use (the context is gone).
void tex_variants_forget(void);
// Variants used (1) or every draw on the full program (0); the old value.
int tex_variants_enable(int on);
// How many variants have been built since the context was made.
int tex_variants_built(void);

// ---- GL objects of the draw path (gl_context.cpp) --------------------------------------------
extern GLuint s_present_tex, s_interp_tex[3], s_present_vao;
extern GLuint s_geo_vao, s_geo_vbo, s_tex_vao, s_tex_vbo, s_blit_vao, s_blit_vbo, s_empty_vao;
extern GLenum s_last_fbo_status;

// ---- VRAM images and surfaces (gl_vram.cpp) --------------------------------------------------
extern uint8_t* s_conv;  // 1024 x 512 RGBA8 staging of the uploads
extern GLuint s_up_tex;  // VRAM as colour: 5-bit fields << 3, alpha the mask bit
extern GLuint s_raw_tex, s_raw_fbo;  // VRAM words, R16UI
extern GLuint s_hr_tex, s_hr_rb, s_hr_fbo;  // the full-VRAM surface at s_hr_scale
extern GLuint s_scratch_tex, s_scratch_fbo;
extern int s_scratch_w, s_scratch_h;
extern int s_scratch_refused_logged;
extern GLuint s_hiw_scratch_tex, s_hiw_scratch_fbo;
extern int s_hiw_scratch_w, s_hiw_scratch_h;
extern int s_hiw_scratch_refused_logged;
// High-resolution window tiles (gl_hires_window.cpp) and their counters.
extern int s_hiw_n, s_hiw_grows, s_hiw_last_x0, s_hiw_last_x1, s_hiw_refused_logged;

// Native-wide surfaces: four slots keyed by a VRAM x base (-1 free), each
// with the scale it was made at, the rectangle drawn since and the rows
// dynamic resolution keeps. g_wide_w is their width in native pixels (0
// while widescreen surfaces are not configured), g_wide_off the 4:3 area's
// offset inside, g_wide_cur the current target's framebuffer (0 none).
#define GL_WIDE_SLOTS 4
extern GLuint s_wide_tex[GL_WIDE_SLOTS], s_wide_rb[GL_WIDE_SLOTS], s_wide_fbo[GL_WIDE_SLOTS];
extern int s_wide_base[GL_WIDE_SLOTS], s_wide_as[GL_WIDE_SLOTS];
extern int s_wst_x0[GL_WIDE_SLOTS], s_wst_y0[GL_WIDE_SLOTS], s_wst_x1[GL_WIDE_SLOTS], s_wst_y1[GL_WIDE_SLOTS];
extern int s_dyn_wide_y0[GL_WIDE_SLOTS], s_dyn_wide_y1[GL_WIDE_SLOTS];
extern uint64_t s_cw_fbo_creates;
extern int s_wide_refused_logged;
extern int g_wide_w, g_wide_off;
extern GLuint g_wide_cur;
extern int g_wide_cur_base;  // the current target's frame-buffer x base

// ---- the native-wide slots (gl_wide.cpp) ------------------------------------------------------
// The engine's view: whether one is set, its x shift and the side pads the
// wide target's scissor leaves out (all 0 when off).
extern int view_enabled, view_shift, view_pad_left, view_pad_right;
// Milliseconds spent in configure, target and clear slots, and their calls.
extern double s_cw_wide_ms;
extern uint64_t s_cw_wide_cfgs, s_cw_wide_sets, s_cw_wide_clears;
// Widescreen ablation (debug): 1 no mirror and no wide clears, 2 the mirror
// runs without drawing, 3 the wide target is not bound.
extern int s_ws_ablate;
void glb_wide_configure(int width, int margin);
void glb_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void glb_wide_set_target(int base);
void glb_wide_disable_target(void);
void glb_wide_clear(int base, int y, int h, uint16_t c);
void glb_wide_clear_margins(int base, int y, int h, uint16_t c, int sides);
// Rows y..y + h - 1 of base's surface at the full wide width (output
// scale), 0xAARRGGBB and opaque, rows pitch bytes apart; the pixels
// written, 0 without that surface or when a row is wider than the pitch.
int glb_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h);
// The whole surface of base, rows contiguous (as many whole rows as limit
// pixels hold); its size through the non-null pointers, the pixel count.
int glb_wide_dump_full(uint32_t* dst, uint32_t limit, uint32_t* width_out, uint32_t* height_out, int base);

// A 2D texture of w x h, nearest and clamped, made on unit 0 and left
// unbound; its contents are undefined.
GLuint gl_texture_new(GLint internal, int w, int h, GLenum format, GLenum type);
GLuint gl_texture_rgba8(int w, int h);
// The conversion buffer and the two 1024 x 512 VRAM textures, committed
// before the first frame; 0 when the buffer cannot be had.
int gl_vram_textures_create(void);
// The full-VRAM surface with the scratch at s_hr_scale, stepping down on
// failure; 0 when even 1x failed.
int gl_vram_surfaces_create(void);
// The raw texture's framebuffer and, in window mode, the window scratch;
// 0 when the raw framebuffer is incomplete.
int gl_vram_framebuffers_create(void);
// A full-VRAM surface at scale: colour, depth24-stencil8 and their
// framebuffer, depth cleared to 1 and stencil to 0; 0 with the outputs
// zeroed after its line when incomplete or refused.
int hr_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
// One native-wide surface of g_wide_w·scale x 512·scale, cleared; counted.
int wide_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
// A window tile's surface of w x h: colour 0, depth 1, stencil 0.
int gl_tile_alloc_surface(int w, int h, GLuint* tex, GLuint* rb, GLuint* fbo);
// The surface of base, made when missing; 0 when widescreen is not
// configured, the GPU limit refuses it (one line per run), or all four
// slots are held (none is evicted).
GLuint wide_fbo_for(int base);
// The surface of base when one exists (none is made), else 0.
GLuint wide_fbo_existing(int base);
// Releases every native-wide slot; no target is current afterwards.
void wide_free_all(void);
// Releases one slot (the caller forgets it as the current target).
void wide_free_slot(int i);
// Grows a scratch texture to cover need_w x need_h (contents are lost; it
// never shrinks); 0 when the GPU limit or the driver refuses, with one
// line per *logged latch.
int stage_tex_grow(GLuint tex, int* w, int* h, int need_w, int need_h, const char* name, int* logged);
// Forgets every VRAM object (the context is gone) and frees s_conv.
void gl_vram_forget(void);
// The framebuffer status, printed and stored when not complete; 1 complete.
int gl_fbo_complete(GLenum target);
void gl_drain_errors(void);

// ---- the displayed area read back (gl_vram_read.cpp) --------------------------------------------
// The native rectangle at s_out_scale as 0xAARRGGBB (alpha 255), rows
// stride bytes apart; the pixel count, 0 for any rectangle outside VRAM,
// a capacity or stride too small, or no usable surface.
int gl_read_display_argb(int x, int y, int w, int h, uint32_t* out, int stride, int64_t capacity, int* out_w,
                         int* out_h);

// ---- uploads (gl_upload_queue.cpp, gl_upload.cpp) -------------------------------------------------
// An inclusive VRAM rectangle: a queued upload (valid is 1 for every
// entry) or a dirty box (valid 0 while empty).
typedef struct GlRect {
    int x0, y0, x1, y1;
    int valid;
} GlRect;
typedef GlRect GlUpRect;
// Clips an inclusive rectangle into VRAM; false when nothing is left.
inline bool vram_clip(int* x0, int* y0, int* x1, int* y1)
{
    *x0 = *x0 < 0 ? 0 : *x0;
    *y0 = *y0 < 0 ? 0 : *y0;
    *x1 = *x1 > 1023 ? 1023 : *x1;
    *y1 = *y1 > 511 ? 511 : *y1;
    return *x0 <= *x1 && *y0 <= *y1;
}
#define GL_UP_RECTS 16
extern GlUpRect s_up_rects[GL_UP_RECTS];
extern int s_up_nrects;
// One bit per 16 x 16 VRAM cell changed since it was last presented.
extern uint64_t s_present_dirty[32];
extern uint64_t s_probe_dirty_marks;
// A replacement-texture switch waiting for an open upload to close, and
// the open upload it waits for.
extern uint8_t s_hd_authority_pending;
extern uint8_t s_rth_a0_open;

// Queues an inclusive rectangle, clipped into VRAM, merged with a queued
// one where one holds the other or they share rows or columns and touch.
void up_add(int x0, int y0, int x1, int y1);
// The rectangles of a w x h transfer at (x, y), wrapped at the right and
// bottom edges (at most four).
void up_add_transfer(int x, int y, int w, int h);
// Uploads what is queued into both native images and re-seeds the surface,
// the batches drawn first so that they land before what the CPU wrote.
void flush_cpu_upload(void);
// Sets the present-dirty bits of every 16 x 16 cell the rectangle touches
// and counts the mark.
void present_dirty_mark(const GlRect& r);


// ---- the high-resolution window (gl_hires_window*.cpp) ----------------------------------------
// In window mode the full-VRAM surface stays at 1x and only the columns
// around the display are kept at s_out_scale, in up to four tiles that
// span all 512 rows. Every draw, fill, copy and upload lands on the 1x
// surface (the VRAM authority the packs read) and again on each tile it
// reaches; presents and readbacks of the display take a tile.
#define GL_HIW_TILES 4
typedef struct HiwTile {
    int x0, x1;  // VRAM columns [x0, x1)
    GLuint tex, fbo, rb;
} HiwTile;
extern HiwTile s_hiw_t[GL_HIW_TILES];
// A tile holding columns [x0, x1), made, merged or re-placed as needed
// (64-column aligned); null outside window mode or when no tile fits, with
// one line per run.
const HiwTile* hiw_ensure(int x0, int x1);
// The first tile holding columns [x0, x1), null when none does.
const HiwTile* hiw_tile_holding(int x0, int x1);
// Binds tile t with its viewport and sets the drawing program's shift,
// x offset, half width and margin so that the tile is the surface at
// s_out_scale seen through a window on its columns.
void hiw_tile_begin(const HiwTile& t, int textured);
// The draw (the bound buffer's vertices, blending and stencil passes
// included) repeated on every tile the draw area reaches, scissored to
// it; depth (mode, batch vertex count n) as the surface drew it. The
// surface is bound again afterwards with its uniforms.
void hiw_draw_tiles(int textured, int depth, int n, void (*draw)(void*), void* arg);
// Clears a native rectangle (alpha 0, stencil 0) in every tile it reaches.
void hiw_clear_rect(int x, int y, int w, int h, float r, float g, float b);
// After gpu_copy_rect (the copy scratch still holds the w x h source at
// 1x): the copy carried into the tiles, their own pixels where a tile
// holds the source.
void hiw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
// Uploaded rectangles drawn into the tiles from the colour image.
void hiw_reseed(const GlUpRect* rects, int n);
// The mask stencil rebuilt from alpha inside the tiles over the inclusive
// rectangle r.
void hiw_rebuild_stencils(const GlRect& r);
// Deletes every tile (a context exists) or forgets them (it is gone).
void hiw_free_all(void);
void hiw_forget(void);
// The size of a window-mode capture asked for at w x h in a W x H
// drawable: the letterbox of the content (4:3, else the display aspect)
// when it has fewer pixels, else w x h.
void hiw_capture_size_in(int W, int H, int w, int h, int is43, int* out_w, int* out_h);
// The same in the renderer's window; w x h outside window mode.
void hiw_capture_size(int w, int h, int is43, int* out_w, int* out_h);
// Fast native-wide mode: the 4:3 picture of VRAM columns [base, base +
// inner) copied into the band of wide surface fbo.
void wide_blit_center(GLuint fbo, int base);

// ---- flush sites --------------------------------------------------------------------------------
// Every call site that flushes a batch counts the flush under a code of
// its own (the diagnostics report them; the numbers mean nothing else).
enum GlFlushSite {
    GL_SITE_MASK_FLAT = 0x147F, GL_SITE_MASK_TEX = 0x1480,  // set_mask_bits, the check bit changes
    GL_SITE_DRAW_AREA = 0x14AF,
    GL_SITE_DRAW_OFFSET = 0x14B1,
    GL_SITE_FILL_FLAT = 0x13C3, GL_SITE_FILL_TEX = 0x13C4,
    GL_SITE_COPY_FLAT = 0x13E8, GL_SITE_COPY_TEX = 0x13E9,
    GL_SITE_WIDE_CLEAR_LINES = 0x1291,  // the full-width flat rectangle: a GL-line batch first,
    GL_SITE_WIDE_CLEAR_FLAT = 0x1384, GL_SITE_WIDE_CLEAR_TEX = 0x1385,  // then both batches,
    GL_SITE_WIDE_CLEAR_DRAWN = 0x138D,                                  // then its own triangles
    GL_SITE_LINE_BATCH = 4753,
    GL_SITE_GEO_TEX = 4536,  // an untextured draw after textured ones
    GL_SITE_LINE_KEY = 4560, GL_SITE_LINE_FULL = 4562,
    GL_SITE_QUAD_KEY = 4607, GL_SITE_QUAD_FULL = 4609,
    GL_SITE_LINE_ALONE = 4626,
    GL_SITE_TRI_KEY = 4703, GL_SITE_TRI_FULL = 4705,
    GL_SITE_TEX_FLAT = 4835,  // a textured draw after untextured ones
    GL_SITE_TEX_KEY = 4868, GL_SITE_TEX_FULL = 4870, GL_SITE_TEX_ALONE = 4929,
    GL_SITE_HD_CLEAR = 3508, GL_SITE_HD_EVICT = 3548,
    GL_SITE_PACK_PAGE_FLAT = 3151, GL_SITE_PACK_PAGE_TEX = 3152,
    GL_SITE_PACK_CLUT_FLAT = 3158, GL_SITE_PACK_CLUT_TEX = 3159,
    GL_SITE_TEXTURE_LOD = 5189, GL_SITE_ACCURATE = 5209, GL_SITE_DITHERING = 5232,
    GL_SITE_UPLOAD_FLAT = 5301, GL_SITE_UPLOAD_TEX = 5302,  // before CPU writes reach the GPU images
    GL_SITE_READBACK_FLAT = 5311, GL_SITE_READBACK_TEX = 5312,
    GL_SITE_DISPLAY_FLAT = 5321, GL_SITE_DISPLAY_TEX = 5322,  // the displayed area read back
    GL_SITE_PRESENT_FLAT = 10049, GL_SITE_PRESENT_TEX = 10050,            // a VRAM present
    GL_SITE_WIDE_PRESENT_FLAT = 10253, GL_SITE_WIDE_PRESENT_TEX = 10254,  // a native-wide present
    GL_SITE_DEPTH_CLEAR_FLAT = 4409, GL_SITE_DEPTH_CLEAR_TEX = 4410,  // before a depth clear,
    GL_SITE_DEPTH_CLEAR_RECT = 4421,                                  // then its rectangle
    GL_SITE_WIDE_CFG_LINES = 0x1291, GL_SITE_WIDE_CFG_TEX = 0x1B93,  // the native-wide slots
    GL_SITE_WIDE_VIEW = 0x1B88,
    GL_SITE_WIDE_TARGET_FLAT = 0x1BA0, GL_SITE_WIDE_TARGET_TEX = 0x1BA1,
    GL_SITE_WIDE_UNTARGET = 0x1BA8,
    GL_SITE_WIDE_BAND_TEX = 0x1BB0,
    GL_SITE_WIDE_MARGINS_FLAT = 0x1BD0, GL_SITE_WIDE_MARGINS_TEX = 0x1BD1,
    GL_SITE_WIDE_READ_FLAT = 0x1C10, GL_SITE_WIDE_READ_TEX = 0x1C11,
    GL_SITE_WIDE_DUMP_TEX = 0x1C44,
    GL_SITE_WIDE_TILE_FLAT = 0x1C60, GL_SITE_WIDE_TILE_TEX = 0x1C61,  // a background tile: what came before,
    GL_SITE_WIDE_TILE_DRAWN = 0x1C62,                                 // then the tile itself
    GL_SITE_RTH_START_FLAT = 10301, GL_SITE_RTH_START_TEX = 10302,  // the render thread's start
    GL_SITE_D24_LEAVE_FLAT = 10411, GL_SITE_D24_LEAVE_TEX = 10412,  // leaving a 24-bit display
    GL_SITE_HD_MODE_FLAT = 10413, GL_SITE_HD_MODE_TEX = 10414,      // the HD-texture authority switched
    GL_SITE_PASS_BEGIN_FLAT = 10401, GL_SITE_PASS_BEGIN_TEX = 10402,  // render passes: the begin,
    GL_SITE_PASS_END_FLAT = 10403, GL_SITE_PASS_END_TEX = 10404,      // the end,
    GL_SITE_PASS_JOURNAL_FLAT = 10405, GL_SITE_PASS_JOURNAL_TEX = 10406,  // a journalled write
    GL_SITE_FG_TARGET_FLAT = 10501, GL_SITE_FG_TARGET_TEX = 10502,  // frame generation: a replayed wide target,
    GL_SITE_FG_END_FLAT = 10503, GL_SITE_FG_END_TEX = 10504,        // the replay's end,
    GL_SITE_FG_BEGIN_FLAT = 10505, GL_SITE_FG_BEGIN_TEX = 10506,    // and before an in-between frame
    GL_SITE_RP_KEEP_FLAT = 10507, GL_SITE_RP_KEEP_TEX = 10508,      // depth reprojection: a real image kept,
    GL_SITE_RP_WARP_FLAT = 10509, GL_SITE_RP_WARP_TEX = 10510,      // and before the warp
};

// ---- primitive batches (gl_batch.cpp) ---------------------------------------------------------
// An untextured vertex, the geometry program's 24-byte layout: position in
// VRAM pixels (sub-pixel for precise vertices), colour 0..1 and a code:
// the mask bit + 2·(SZ + 65536·cp) for a precise 3D vertex (SZ its GTE
// depth, cp 1 when its colour is interpolated with perspective) +
// GPU_GEO_DITHER_CODE when the primitive is dithered; negative for a
// depth-clear vertex.
typedef struct GEOV {
    float x, y;
    float r, g, b;
    float code;
} GEOV;
#define GPU_GEO_DITHER_CODE 262144.0f

// A textured vertex, the textured program's 108-byte layout; integers are
// stored as floats, exactly.
typedef struct TEXV {
    float x, y;          // VRAM pixels
    float u, v;          // texels
    float r, g, b, a;    // modulation 0..1 (128/255 neutral); a 1, or -(SZ + 65536·cp) when precise and 3D
    float tpage_x, tpage_y;
    float clut_x, clut_y;
    float depth;         // texels of 0 4 bits, 1 8 bits, 2 15 bits
    float raw;           // 1: no modulation
    float limits[4];     // UV bounds u min, v min, u max, v max, inclusive
    float semi;          // 0 opaque or the blend mode + 1; + 8 when dithered
    float q;             // perspective weight 1/w, 0 affine
    float twin;          // the texture window in the GP0(E2h) layout
    float hd_source[4];  // a replacement's page origin and native size, or the exact plane's gradients
    float hd_mode;       // 0 none; -1 the exact plane: u and v stepped from the last vertex
    float filter;        // sampling mode 0..3, + 16 with texture LOD
} TEXV;

// The flat batch holds GL_FB_VERTS vertices; the rest of its store takes
// the copies of its line quads at flush time. The textured batch holds
// 2730 triangles.
#define GL_FB_VERTS 8190
#define GL_FB_STORE 10920
#define GL_FB_LINES 1365
#define GL_TB_VERTS 8190

// The two batch kinds of the site tables.
#define GL_BATCH_TEX 0
#define GL_BATCH_FLAT 1

extern GEOV s_fb[GL_FB_STORE];
extern int s_fb_n;
extern GEOV s_fbl[GL_FB_LINES][2];  // end points of the lines the batch holds as quads
extern int s_fbl_at[GL_FB_LINES];   // where each line's quad begins in s_fb
extern int s_fbl_n;
// The flat batch's keys, set by its first primitive.
extern uint8_t s_fb_mode;  // 0 triangles, 1 GL lines
extern int s_fb_semi;      // -1 opaque, else the blend mode
extern int s_fb_mask, s_fb_gate, s_fb_depth, s_fb_b3d;
extern TEXV s_tb[GL_TB_VERTS];
extern int s_tb_n;
// The textured batch's keys.
extern int s_tb_semi;  // blend class: -1 opaque, 0..3 two passes, 4 dual source
extern int s_tb_mask, s_tb_filter, s_tb_gate, s_tb_twin[4], s_tb_depth, s_tb_b3d;
extern GLuint s_tb_bank_tex, s_tb_hd_tex;
// The mod texture bank of the primitive being drawn (0 none) and whether its
// palette comes from live VRAM (gl_texture_banks.cpp).
extern GLuint s_selected_bank_tex;
extern int s_selected_bank_live_clut;
// Deletes every bank texture (with a context) and forgets them.
void texture_banks_release(void);
extern int s_tb_bank_live_clut;
// The sampling the batch's vertices ask for, bit m for mode m, bit 4 texture
// LOD, bit 5 a replacement: the program runs only those paths.
extern int s_tb_modes;
// While 0 or more, the textured batch holds a background tile: flushed
// onto the wide target alone, within the 240 rows from this one.
extern int s_tb_wide_tile;
#define GL_TB_MODE_LOD 16
#define GL_TB_MODE_HD 32

typedef struct GlBatchSite {
    int id;  // 0: a free slot
    uint64_t count;
} GlBatchSite;
#define GL_BATCH_SITE_SLOTS 128
extern GlBatchSite s_batch_sites[2][GL_BATCH_SITE_SLOTS];
extern uint64_t s_batch_total;      // textured flushes
extern uint64_t s_batch_reason[8];  // textured flushes an append forced, by reason
extern int s_twin_batching;         // texture windows may differ inside one batch

// Counts one flush at the site while the batch is non-empty.
void batch_site_note(int kind, int site);
// Draw and empty a batch; nothing when it is empty.
void flush_flat_batch_impl(void);
void flush_tex_batch_impl(void);
// The site's note, then the flush.
void flush_flat_at(int site);
void flush_tex_at(int site);
// Flat, then textured.
void flush_batches_at(int flat_site, int tex_site);
// Flushes the flat batch while it holds GL lines.
void flush_line_batch(void);
// The bound flat vertices on the surface, the lines in place of their quads:
// n batch vertices, the line copies behind them.
void flat_batch_draw_hr_lines(int n, int lines);
// What every draw leaves behind: blending off with the ADD equations,
// stencil and scissor off, colour writes on, nothing bound.
void draw_state_clean(void);

// ---- blending, dithering and the mask stencil (gl_blend.cpp) ----------------------------------
extern int s_accurate_blend;  // the k·8/255 colour basis and constants 128/255, 64/255
extern int s_dither_mode;     // 0 off, 1 on the native grid, 2 on the output pixels
extern int s_bcls_on;         // bloom sources are tagged in stencil bit 1
// Blend state of a PS1 mode; -1 blending off.
void blend_semi(int semi);
// The mask stencil of a pass: all its texels (single), or only STP ones.
void stencil_single(int set_mask, int check_mask);
void stencil_stp(int check_mask);
// The bound textured vertices drawn with the passes of their blend class,
// their mask stencils and the bloom passes.
void tex_draw_passes_ex(int n, int cls, int set_mask, int check_mask, int textured, int b3d);
// The bloom passes of untextured geometry, each drawing through draw(arg).
void geo_bloom_passes(int semi, int b3d, int set_mask, int check_mask, void (*draw)(void*), void* arg);
void bcls_end_geo(int semi, int set_mask, int check_mask);
void accurate_apply_uniforms(void);
void dither_apply_uniforms(void);

// ---- the CPU copy's authority (gl_coherence.cpp) -----------------------------------------------
// The area drawn since the last pack (the raw texture is stale there), the
// area the CPU copy lacks, and whether the GPU holds writes the CPU copy
// lacks at all.
extern GlRect s_pack_dirty, s_cpu_dirty;
extern int s_gpu_dirty;
// The pixel buffer of raw uploads from the CPU copy (0 until first used).
extern GLuint s_raw_pbo;
// "PSX_GL_PBO_UPLOAD": raw words of the CPU copy go up through the pixel
// buffer; read once (-1 unread).
extern int s_pbo_upload;
// Grows r by the rectangle clamped into VRAM; an empty one is ignored.
void rect_add(GlRect* r, int x0, int y0, int x1, int y1);
// The coherence log: entry seq at seq mod GL_COH_ENTRIES.
#define GL_COH_ENTRIES 65536
extern GlCoherenceEvent s_coh_ring[GL_COH_ENTRIES];
extern uint64_t s_coh_seq;
// Appends an event (kind GL_COH_*) stamped with the guest frame.
void coh_log(int kind, int x0, int y0, int x1, int y1);
// Primitives drawn, and the textured ones among them (diagnostics).
extern uint64_t s_scene_prims, s_scene_prims_tex;
// Dirty tracking of a drawn primitive (count 2 or 3 vertices).
void mark_prim_dirty(const int* xs, const int* ys, int count);
// Binds the surface with its viewport and the scissor on: the draw area
// when scissor is set, else left as it is.
void hr_begin(int scissor);
// The pack-dirty area of the surface into the raw texture.
void pack_flush(void);
// The GPU's writes into the CPU copy: before anything reads it.
void ensure_cpu(void);
// Packs first when a draw samples GPU-drawn pixels not yet packed.
void flush_pack_if_sampling(int tx, int ty, int depth, int cx, int cy);
// Whether the native-wide mirror stretches a primitive (0, 1 or 2).
int bd_prim_gate(const int* xs, int count, int textured);
// The software twin must keep the CPU copy exact: GL is not ready, or an
// authority mode holds.
int twin_needed(void);
// The 24-bit display policy (gl_depth24.cpp): while a 24-bit display is
// shown uploads of its movie frames are skipped and the CPU copy is the
// authority; the area they covered is cleared on leaving.
extern int s_depth24_skip_up;
extern GlRect s_d24_skip_fb;
// First in every drawing, transfer and display operation: enters or leaves
// the mode as the display changed.
void depth24_upload_policy(void);
// Grows the skipped area by the display's current 24-bit scan-out.
void depth24_mark_scanout_band(void);
// 1 for a transfer of w x h at (x, y) that is a movie frame into the shown
// 24-bit display while its uploads are skipped.
int depth24_movie_frame(int x, int y, int w, int h);
// After the whole CPU copy was uploaded again: the mode as the display is.
void depth24_after_restage(void);

// ---- the mask stencil (gl_stencil.cpp) ---------------------------------------------------------
extern int s_stencil_valid;  // every mask stencil matches colour alpha
// Where the full-VRAM surface's stencil may be stale: what primitives drew
// since the last rebuild, kept above 1x.
extern GlRect s_stencil_stale;
// "PSX_GL_WIDE_STENCIL_FULL": native-wide surfaces rebuilt whole; read
// once (-1 unread).
extern int s_wst_full;
// Rebuilds every stale mask stencil from colour alpha when one went stale.
void rebuild_mask_stencils(void);
// Bit 0 of the stencil from colour alpha over one rectangle (surface
// pixels) of a sw x sh surface, through the scratch in tiles.
void rebuild_target_stencil_tiled(GLuint fbo, int sw, int sh, int x, int y, int w, int h);
// Grows a wide surface's stale-stencil rectangle (half-open, wide-surface
// pixels), clamped to the surface; nothing for a slot outside 0..3.
void wst_add(int slot, int x0, int y0, int x1, int y1);
// Rebuilds wide slot i's stale rectangle and empties it; with split the
// part inside the 4:3 band [g_wide_off, g_wide_w - g_wide_off) stays stale.
void wst_rebuild(int i, int split);
// Before a check-mask draw on the current wide target above 1x: its stale
// stencil rebuilt (nothing when PSX_GL_WIDE_STENCIL_FULL is on).
void wide_stencil_ready(void);
// Grows the stale rectangle of wide target `target` by n vertices (x, y
// first, stride floats apart) drawn at x offset xoff with the vertex
// stage's stretch s about centre c; nothing under check-mask, which keeps
// the stencil itself.
void wst_note_draw(GLuint target, const float* v, int n, int stride, int xoff, float s, float c, int check);

// ---- the native-wide mirror (gl_wide_mirror.cpp) ----------------------------------------------
// Fast native-wide mode: the present composes the band from the full-VRAM
// surface. The last draw's backdrop gate while it is mirrored, and the
// mirrors drawn stretched and the primitives drawn since the last present.
extern int s_wide_fast;
extern int s_bd_gate;
extern int s_bdg_applied, s_bdg_prims;
// At a present: the frame's gate counters and the wide target into the
// widescreen engine's gate record, the counters started again.
void bdg_publish(void);
// One draw to repeat on the wide target: its n vertices (x, y first, stride
// floats apart) already in the bound buffer, their kind and backdrop gate,
// check-mask, depth mode (batches only), and the draw itself (blending,
// stencil and bloom passes included). lo_x..hi_x, when not reversed, is the
// x range the band test uses instead of the vertices'.
// What drawing it again later takes: the program's kind, blend class,
// set-mask, bloom class, the textured program's modes and its three
// textures; GL lines and textures that may be dropped before a replay
// (replacement images, banks) keep the mirror out of the queue.
typedef struct WideReplay {
    int textured, semi, mask_set, b3d, modes, gl_lines, volatile_textures;
    GLuint texels, palette, hd;
} WideReplay;
typedef struct WideMirror {
    const float* v;
    int n, stride;
    int textured, gate, check, depth, batch;
    float lo_x, hi_x;
    void (*draw)(void*);
    void* arg;
    const WideReplay* replay;
} WideMirror;
// The band of the wide surface is composed on its own (fast mode, no local
// viewport width, no full background composite, no view): 1 when so.
int wide_band_split(void);
// Whether a draw spanning lo_x..hi_x is mirrored at all.
int wide_mirror_wanted(int textured, int gate, float lo_x, float hi_x, int n);
// The stretch of a gated draw (scale, centre); 1 when it is not 1.
int wide_mirror_stretch(int gate, float* scale, float* centre);
// The draw repeated on the current wide target when it needs it, the
// surface bound again afterwards.
void wide_mirror_draw(const WideMirror& m);
// Binds the wide target with its viewport and scissor (the view's pads and
// the draw area's rows) and sets x offset and half width of the program
// owning those locations.
void wide_target_begin(int xoff, GLint loc_xoff, GLint loc_xhalf);

// ---- the deferred wide queue (gl_wide_queue.cpp) ------------------------------------------------
// PSX_GL_WIDE_QUEUE (-1 unread); records ever queued, queue replays.
extern int s_wide_queue;
extern uint64_t s_hq_cmds, s_hq_flushes;
// Whether mirrors are queued now: the window has tiles, or the switch is
// on; never under a widescreen ablation mode.
int hiw_queue_wanted(void);
int hiw_queue_pending(void);
// The mirror of m (x offset, stretch) queued, or, when it cannot be and
// records wait, drawn right after them: 1 when done so, 0 when the direct
// mirror is to draw it (nothing queued).
int hiw_wide_mirror_deferred(const WideMirror& m, int xoff, float scale, float centre);
// Every queued record drawn on its target, in order; the queue emptied.
void hiw_flush_queue(void);
// The queue emptied without drawing (its surfaces are gone).
void hiw_queue_discard(void);
// 1 for the flush sites that only make room for the next primitive: the
// queue waits through them.
int flush_site_keeps_queue(int site);

// ---- projected triangles (gl_projected.cpp) ----------------------------------------------------
// The most vertices a projected triangle keeps through its five clip planes.
#define GL_PROJ_CLIP_MAX 8
// The triangle clipped by w >= 1, x >= l·w, x <= r·w, y >= t·w and y <= b·w,
// in that order, into out: its vertex count (0 when nothing is left).
int gl_projected_clip(const GlProjVertex* tri, double l, double r, double t, double b, GlProjVertex* out);

// ---- untextured geometry (gl_geometry.cpp) ------------------------------------------------------
// Vertex colours hold their 8-bit channel value c as (c + 0.5)/255: the
// programs take the floor of the interpolated value times 255, the
// console's rounding of its colour plane.
inline float channel_value(int c) { return (float(c) + 0.5f) * (1.0f / 255.0f); }
// The console's attribute plane of a triangle through its integer vertices
// (an 8-bit colour channel, or u or v in texels): from the first vertex,
// the x and y gradients truncated to 12 fraction bits, half a unit added.
// out gets its value at each vertex, plus half of the last fraction bit,
// so that the floor of what the programs interpolate at a pixel's corner
// is the console's value there.
void console_plane(const int* xs, const int* ys, const int* c, float* out);
// That plane's x and y gradients in 4096ths.
void console_gradients(const int* xs, const int* ys, const int* c, int64_t* gx, int64_t* gy);
// One triangle (GL_TRIANGLES, 3 vertices) or line (GL_LINES, 2) in VRAM
// pixels with 24-bit colours (0x00BBGGRR); semi -1 opaque, else the mode.
void gpu_geometry(int mode, const int* xs, const int* ys, const uint32_t* colours, int count, int semi);
// Clears a rectangle of the surface (colour with alpha 0, stencil 0) and
// tracks it dirty.
void fill_segment(int x, int y, int w, int h, float r, float g, float b);

// ---- copies (gl_copy.cpp) -------------------------------------------------------------------------
// One piece of a rectangle wrapped at the VRAM edges: where it lies in
// VRAM, where in the w x h picture, and its size.
typedef struct GlPiece {
    int x, y, ox, oy, w, h;
} GlPiece;
// The pieces of a w x h rectangle at (x, y) (both inside VRAM); the number
// of non-empty ones.
int gl_wrap_pieces(int x, int y, int w, int h, GlPiece out[4]);
// The bound quad drawn in the copy's two passes (pass_loc the program's
// u_stp_pass): texels with the mask bit clear, then those with it set,
// each with its stencil rule, so that check-mask keeps masked pixels,
// set-mask sets the bit and stencil bit 0 keeps mirroring it.
void gl_copy_passes(GLint pass_loc);
// A copy on the surface, wrapped at the right and bottom edges (sx, sy, dx,
// dy inside VRAM, w 1..1024, h 1..512), in the mask mode of the moment,
// its destination tracked dirty; 0 when the scratch cannot hold the source
// (nothing was drawn).
int gpu_copy_rect(int sx, int sy, int dx, int dy, int w, int h);

// ---- textured geometry (gl_textured.cpp) ---------------------------------------------------------
extern int s_tex_lod;  // texture LOD with anisotropy s_tex_aniso
// One textured triangle: colours r, g, b per vertex (channel_value), texpage the GP0
// attribute, bounds the UV box {u min, v min, u max, v max} or null.
void gpu_textured_triangle(const int* xs, const int* ys, const int* us, const int* vs, const float* colours,
                           uint32_t texpage, int clut_x, int clut_y, int raw, int semi, const int* bounds);
// A sprite: (ua, va) at (x, y), (ub, vb) at the opposite corner.
void gpu_textured_rect(int x, int y, int w, int h, int ua, int va, int ub, int vb, int clut_x, int clut_y,
                       uint32_t texpage, int semi);

// ---- the draw slots (gl_backend_draw.cpp) ---------------------------------------------------------
extern uint8_t s_prim_shaded;    // a Gouraud triangle or shaded line is being drawn
extern uint8_t s_prim_rect;      // a textured rectangle is being drawn
extern uint8_t s_wide_suppress;  // the full-width clear's own geometry is not mirrored
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void glb_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                               uint32_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, int clut_x, int clut_y, uint32_t texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, uint32_t texpage, int raw);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                   int clut_y, uint32_t texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint32_t c);
void glb_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
void glb_fill_rect(int x, int y, int w, int h, uint16_t c);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
// Reads of the CPU copy, made current first.
int glb_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);


// ---- precision geometry's depth and seams (gl_pgxp_depth.cpp) ------------------------------------
// Settings: depth testing of precise opaque triangles, perspective-correct
// colour, the seam mode (0 off, 1 fine, 2 wide) and the average-SZ jump
// that forces a depth clear (0 or less: none); whether precise data is
// wanted at all.
extern int s_pgxp_depth, s_pgxp_cpersp, s_pgxp_seam;
extern float s_pgxp_depth_threshold;
extern int s_pgxp_render_wanted;
// Recomputes s_pgxp_render_wanted from the switches and the bloom class.
void pgxp_update_render_wanted(void);
// 1 after a depth clear, 0 while one is pending; its reason (0 the setting,
// 1 a draw-area change, 2 a fill, 3 a depth jump, 4 a present).
extern int s_depth_need_clear, s_depth_need_reason;
extern int s_depth_used;  // a depth-tested triangle has been drawn
extern float s_depth_last_avg;
extern uint64_t s_depth_tris, s_depth_clears, s_depth_clear_reason[5], s_seam_tris;
// An environment number: the fallback when the text holds none.
float gl_pgxp_parse_float(const char* text, float fallback);
// PSX_PGXP_DEPTH_NEAR (1024), PSX_PGXP_DEPTH_TOL (0.02, 0..0.5) and
// PSX_PGXP_SEAM_PX (1 output pixel, at least 0), each read once.
float pgxp_depth_near(void);
float pgxp_depth_tolerance(void);
float pgxp_seam_px(void);
// Whether each was read, and PSX_PGXP_TRI_LOG's (the log open while its
// switch file exists).
extern bool s_pgxp_near_read, s_pgxp_tol_read, s_pgxp_seam_px_read, s_pgxp_log_read;
extern FILE* s_pgxp_log;
// Makes a depth clear pending; reasons 1, 2 and 4 only once depth was used.
void pgxp_depth_request_clear(int reason);
// Whether the next triangle (semi -1 opaque; z its three SZ) is depth-tested.
int pgxp_depth_wanted(int semi, const float* z);
// Before a depth-tested triangle: the clear rectangle when one is pending
// or the average SZ jumped, and the counts.
void depth_before_tri(void);
// Depth state around a batch draw (mode 0 none, 1 depth-tested, 2 the clear
// rectangle): apply runs the depth-only pass of the n bound vertices first
// for mode 1; restore switches depth off.
void depth_apply_ex(int mode, int textured, int n);
void depth_restore_ex(int mode, int textured);
// The seam width in native pixels for the seam mode and output scale.
float pgxp_seam_width(void);
// Moves the three vertices outward by w (the mitred corners of the grown
// triangle) and gives each new vertex's barycentrics in the old triangle
// (b[3j + i]); 0 when nothing moved (w <= 0, a degenerate triangle).
int seam_expand(float* xs, float* ys, float w, float* b);
// Re-interpolates k components of the three vertices' attribute (stride in
// floats) at the moved vertices, weighted (perspective) when weights are given.
void seam_attr(const float* b, float* attr, int stride, int k, const float* weights);
// The SZ at moved vertex j: 1 / sum(b/z), clamped to 1..65535; the old z
// when that sum is not positive.
float seam_depth(const float* b, int j, const float* z);
// A depth-tested triangle's three vertices (x, y first, stride in floats)
// and SZ grown by the seam width in place; 0 when nothing moved, else the
// barycentrics for its other attributes.
int seam_grow(float* v, int stride, float* z, float* b);
// The triangle log while PSX_PGXP_TRI_LOG's switch file (the path + ".on")
// exists, else null; one line per triangle (kind 'G' or 'T'), "C" per clear.
FILE* pgxp_tri_log(void);
void pgxp_tri_log_tri(char kind, int depth, int semi, const float* v, int stride);

// ---- presenting (gl_present.cpp) ----------------------------------------------------------------
// Present settings: the display aspect, gamma (1.0 off), scanlines, FMV
// chroma smoothing with its frame count, the CPU image's filter (0 nearest,
// 1 bilinear, 2 sharp, 3 bicubic) and whether the display is 24-bit.
extern int s_aspect_num, s_aspect_den;
extern float s_present_gamma;
extern int s_scanline_on;
extern float s_scanline_strength;
extern int s_fmv_chroma;
extern uint64_t s_fmv_chroma_frames;
extern int s_fmv_filter_cfg;
extern int s_present_d24;
// The skip rule's memory: the last path (-1 none) and source rectangle (for
// the wide path x is the surface's base and w the wide width), and the
// presents still forced although nothing is dirty.
extern int s_last_present_path;
extern int s_last_dx, s_last_dy, s_last_dw, s_last_dh;
extern int s_force_present_remaining;
extern uint64_t s_probe_skip, s_probe_swap;
// The presented rectangle's offset from the GPU's display origin and its
// size, noted by every VRAM present.
extern int s_present_crop_dx, s_present_crop_dy, s_present_crop_w, s_present_crop_h;

// A window rectangle in GL's viewport terms: origin bottom left.
typedef struct GlPresentRect {
    int x, y, w, h;
} GlPresentRect;
// One draw of the present program: the source texture, the viewport, the
// uniforms (uv = left u, top v, right u, bottom v, mapped onto the viewport;
// clamp = the rectangle every tap stays in) and the filter.
typedef struct GlPresentDraw {
    GLuint tex;
    GlPresentRect dst;
    float uv[4], clamp[4];
    float tex_size[2], sharp_scale[2];
    int sharp, chroma, scanline, linear;
    float gamma, scanline_lines, scanline_scale;
} GlPresentDraw;
// The letterbox of a num:den picture in a dw x dh drawable, fitted and
// centred; PS1_TOLVANE_OUTPUT_ASPECT's "16:9" or "21:9" replaces the
// aspect, PS1_TOLVANE_FILL_SCREEN beginning with "1" or an aspect below 1
// gives the whole drawable. The environment is read at every call.
GlPresentRect letterbox_rect_aspect(int dw, int dh, int num, int den);
// The 4:3 rule with force_4_3, else the display aspect.
GlPresentRect present_letterbox(int dw, int dh, int force_4_3);
// Draws d into the window's back buffer; blending, scissor, stencil and
// depth off.
void present_draw(const GlPresentDraw& d);
// One source rectangle (source units: VRAM pixels for surfaces, of a
// texture tw x th of them at the given internal scale) into one window
// rectangle; top_down for sources whose row 0 is the picture's top. A
// surface allocated at a larger scale than the one drawn into it holds a
// fractional number of source units.
void present_target_quad(GLuint tex, float tw, float th, int sx, int sy, int sw, int sh, int linear, GlPresentRect dst,
                         int top_down, int gamma, int scale);
// The whole drawable opaque black.
void present_clear(int dw, int dh);
// w x h pixels (format GL_BGRA or GL_RGBA, bytes) into an RGBA8 texture
// whose size *tw x *th is kept: re-specified only when the size changes.
void present_texture_upload(GLuint tex, int* tw, int* th, int w, int h, GLenum format, const void* pixels);
// Sets (set != 0, counted as a mark) or clears the dirty cells of an
// inclusive rectangle clamped into VRAM; an empty one does nothing.
void present_dirty_rect(int x0, int y0, int x1, int y1, int set);
// The window's drawable size in pixels (0 x 0 without a window).
void drawable_size(int* dw, int* dh);

// ---- dynamic resolution (gl_dynres.cpp) ------------------------------------------------------
// Switched on, and a step waiting for the end of the next present (0 none).
extern int s_dyn_on, s_dyn_pending;
// The step programs and the 1x snapshot, made once; 0 when one failed.
int dyn_resources(void);
// At context creation: the ceiling (s_alloc_scale) when dynamic resolution
// is on and can be, with its line.
void dyn_context_ready(void);
// The context is gone.
void dyn_forget(void);
// Steps the surfaces to a scale (clamped to 1..ceiling) on the thread that
// owns GL; 1 when the scale is in use, 0 refused or deferred.
int dyn_apply(int scale);
// At the end of a present: the pending step.
void dyn_present_end(void);
// Off the render thread while it runs unheld: the step recorded (1, also
// when that scale is already on its way), or 0 after the renderer was
// taken (a 24-bit display, a full ring) and the caller applies it.
int dyn_record_step(int scale);
// The render thread's replay of a recorded step: its scale and the display
// area (disabled, x, y, w, h) the producer saw, six i32.
void dyn_replay_step(const uint8_t* payload);
// The scale the producer sees while the render thread runs: the last one
// it recorded while a recorded step is on its way, else the scale in force
// (what a refused step or a pending step applied by a replayed present
// left). Any thread.
int dyn_producer_scale(void);
// With the render thread parked and its ring empty (its start, a release):
// nothing is on its way and scale is in force.
void dyn_producer_seed(int scale);
// Adds to a field of the host ledger (0 paced waits .. 5 swaps) while
// dynamic resolution is on.
void dyn_ledger_add(int field, uint64_t v);

// ---- the present log (gl_present_log.cpp) -----------------------------------------------------
// Notes a present after its image is drawn and before its swap: the report
// line "TOLVANE_PRESENT path=..." whenever the path or the image rectangle
// changes, the post effects of paths 0, 1 and 4, and one record of the log.
void pres_record(int path, int sx, int sy, int sw, int sh, int ix, int iy, int iw, int ih);
// After a present's image is drawn: the hold capture, the swap and the
// bookkeeping every executed present does (path and rectangle kept).
void present_swapped(int path, int x, int y, int w, int h);
// The next present reports its line whatever it shows.
void pres_record_forget(void);
// Forgets the present state and every object of the swap (the context is
// gone or new).
void gl_present_forget(void);

// ---- the swap (gl_swap.cpp) ---------------------------------------------------------------------
extern GLuint s_bezel_tex, s_osd_tex, s_hold_tex, s_hold_fbo;
extern int s_bezel_w, s_bezel_h, s_osd_tw, s_osd_th, s_hold_tw, s_hold_th;
// 0 nothing held, 1 a copy of the window.
extern int s_hold_kind;
// Set by frame generation: the frame shown is a generated one, and the
// guest flips counted so far.
extern uint8_t s_fg_presenting;
extern uint64_t s_fg_flips;
// The held real frame: while s_fg_capture_real is set the swap keeps the
// finished window in s_fg_real_fbo (at the window's size) instead of
// showing it, and sets s_fg_real_kept.
extern GLuint s_fg_real_fbo, s_fg_real_tex;
extern int s_fg_real_w, s_fg_real_h;
extern uint8_t s_fg_real_kept, s_fg_capture_real;
// 1 while an in-between frame is drawn: its draws have no software twin.
extern uint8_t s_fg_drawing;
extern uint64_t s_swaps_total;
// The last swap's host ticks, while dynamic resolution is on (0 when the
// swap was kept for frame generation instead).
extern uint64_t s_dyn_last_swap_ticks;
// After the image is drawn: the overlays, screenshots, then the swap.
void gl_swap_with_osd(void);
void gl_swap_now(void);
// The bezel over the whole drawable, where the image rectangle (drawn over
// it afterwards) does not cover it.
void present_bezel(int dw, int dh, int x, int y, int w, int h);
// One overlay image (bytes B, G, R, A) drawn opaque at x, y from the top
// left of the dw x dh drawable, squeezed into what is left of it.
void gl_draw_osd_image(const uint32_t* argb, int w, int h, int draw_w, int draw_h, int x, int y, int dw, int dh);
// The window as drawn into the held frame (kind 1).
void hold_capture_drawable(void);
// A source region of a surface framebuffer at the output scale into the
// held frame (kind 2), with the flags it is to be shown with: the frame
// blending took, which its in-between presents do not copy.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear);
void gl_swap_forget(void);

}  // extern "C"
