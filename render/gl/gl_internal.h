// The OpenGL renderer's shared state and workers, for render/gl and its
// tests only. Each block names the file that owns it. Everything here
// belongs to the thread that owns the GL context (the emulation thread
// today) and takes no locks.
#pragma once

#include <stdint.h>

#include <SDL.h>

#include "render/gl/gl_entry.h"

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
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;
extern int s_off_x, s_off_y;
// Authority modes: the CPU copy stays exact for replacement textures, or
// the software rasteriser at 1x is the VRAM authority.
extern uint8_t s_hd_native_authority;
extern uint8_t s_cpu_auth_dual;

// ---- programs (gl_programs.cpp) -------------------------------------------------------------
extern GLuint s_present_prog, s_interp_prog;
extern GLuint s_geo_prog, s_tex_prog, s_blit_prog, s_blit_hi_prog, s_pack_prog, s_stencil_prog;
extern float s_tex_aniso;
// Uniform locations, looked up once per context.
extern GLint s_present_uTex, s_present_uUvRect, s_present_uTexSize, s_present_uSharpScale, s_present_uSharp,
    s_present_uGamma, s_present_uChroma, s_present_uScanline, s_present_uScanlineStrength, s_present_uScanlineLines,
    s_present_uScanlineScale;
extern GLint s_interp_uPrev, s_interp_uCurr, s_interp_uAlpha, s_interp_uBlendMode, s_interp_uGamma,
    s_interp_uUvRect, s_interp_uScanline, s_interp_uScanlineStrength, s_interp_uScanlineLines,
    s_interp_uScanlineScale;
extern GLint s_geo_uShift, s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uZbias, s_geo_uBcls,
    s_geo_uBadd, s_geo_uDither, s_geo_uAccurate;
extern GLint s_uVram, s_uPalette, s_uHdTexture, s_uSemiPass, s_uSemiMode, s_uMaskSet, s_uAniso, s_tex_uShift,
    s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter, s_tex_uZbias, s_tex_uBcls, s_tex_uDither,
    s_tex_uAccurate;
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
// High-resolution window tiles (none are made yet) and their counters.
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
// The surface of base, made when missing; 0 when widescreen is not
// configured, the GPU limit refuses it (one line per run), or all four
// slots are held (none is evicted).
GLuint wide_fbo_for(int base);
// Releases every native-wide slot; no target is current afterwards.
void wide_free_all(void);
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
// An inclusive VRAM rectangle waiting for upload.
typedef struct GlUpRect {
    int x0, y0, x1, y1;
    int valid;  // 1 for every queued entry
} GlUpRect;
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
// Uploads what is queued into both native images and re-seeds the surface.
void flush_cpu_upload(void);

}  // extern "C"
