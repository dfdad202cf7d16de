/* Renderer back ends: the one seam between the GPU and whatever draws.
 *
 * Every drawing, VRAM and display operation of the GPU goes through the gr_
 * functions below, which forward it to the active back-end table. A table
 * (`GrBackend`) is a constant record: its name, then 43 operations in a fixed
 * order that every back end follows (the software rasteriser here, the
 * OpenGL renderer's direct and threaded tables). Around the forwarding the
 * layer does three things of its own: back-end selection with a fallback to
 * software, the bookkeeping that keeps replacement textures consistent with
 * what is drawn into VRAM, and the brackets that tell a back end while a
 * CPU-to-VRAM upload is being collected.
 *
 * Values shared by all operations: coordinates are signed VRAM pixel
 * positions with the drawing offset already applied (the back end clips); a
 * 15-bit colour is a u16 with red in bits 0-4, green 5-9, blue 10-14 and the
 * mask bit 15; a 24-bit colour is 0x00BBGGRR; `clut_x` is the CLUT's column
 * (a multiple of 16) and `clut_y` its row; `texpage` is the 9-bit
 * texture-page attribute (bits 0-3 x base in 64-pixel units, bit 4 y base
 * 256, bits 5-6 semi-transparency mode, bits 7-8 depth 0 = 4-bit, 1 = 8-bit,
 * 2 = 15-bit). Rectangles are (x, y, w, h) unless said otherwise.
 *
 * The software back end's own functions (sw_) are declared further down: the
 * OpenGL back end calls them directly to keep its bit-exact CPU copy of VRAM.
 *
 * Emulation thread only (the software functions also run on the OpenGL
 * render thread when that back end drives its CPU copy through them).
 */
#ifndef GPU_RENDERER_H
#define GPU_RENDERER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the back-end table ----------------------------------------------------- */

/* Back-end ids of gr_set_backend and gr_backend. */
#define GR_BACKEND_SOFTWARE 0
#define GR_BACKEND_OPENGL   1
#define GR_BACKEND_VULKAN   2

/* Kinds of hd_texture_note, with their six arguments. */
#define GR_HD_NOTE_INVALIDATE   0 /* x, y, w, h, 0, 0: a VRAM rectangle was overwritten */
#define GR_HD_NOTE_UPLOAD_DONE  1 /* x, y, w, h, 0, 0: an upload landed */
#define GR_HD_NOTE_UPLOAD_BEGIN 2 /* x, y, w, h, 0, 0: an upload begins */
#define GR_HD_NOTE_COPY_BEGIN   3 /* dx, dy, w, h, sx, sy: a VRAM copy begins */
#define GR_HD_NOTE_COPY_END     4 /* all 0: the copy ended */

/* Slot 0 the name ("software", "opengl"), then 43 operations in this order.
 * Slots marked optional may be null; the gr_ layer tests them, back ends
 * never do. The software table leaves set_depth_triangle, hd_texture_note
 * and vram_upload_open empty. Gouraud triangles and shaded lines take
 * 24-bit colours: they are shaded on 8-bit channels (and dithered). */
typedef struct GrBackend {
    const char* name;
    /*  1 */ void (*init)(uint16_t* vram);
    /*  2 */ void (*set_scale)(int scale);
    /*  3 */ int (*scale)(void);
    /*  4 */ void (*set_texture_filter)(int mode);
    /*  5 */ int (*texture_filter)(void);
    /*  6 */ void (*set_semi_transparency)(int enabled, int mode);
    /*  7 */ void (*set_mask_bits)(int set_mask, int check_mask);
    /*  8 */ void (*set_texture_window)(uint32_t word);
    /*  9 */ void (*set_color_modulation)(int r, int g, int b, int raw);
    /* 10 */ void (*set_precise_triangle)(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                          int32_t x2, int32_t y2); /* optional; 16.16 */
    /* 11 */ void (*set_perspective_triangle)(int valid, float q0, float q1, float q2); /* optional */
    /* 12 */ void (*set_dither)(int enabled);                                            /* optional */
    /* 13 */ void (*fill_rect)(int x, int y, int w, int h, uint16_t c);
    /* 14 */ void (*copy_rect)(int sx, int sy, int dx, int dy, int w, int h);
    /* 15 */ void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
    /* 16 */ void (*draw_gouraud_triangle)(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2,
                                           int y2, uint32_t c2);
    /* 17 */ void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                            int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                                            uint32_t texpage);
    /* 18 */ void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                                   int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                                   uint32_t c2, int clut_x, int clut_y, uint32_t texpage,
                                                   int raw);
    /* 19 */ void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t c);
    /* 20 */ void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                                        uint32_t texpage); /* texpage bits 12, 13: flip x, y */
    /* 21 */ void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                               int clut_x, int clut_y, uint32_t texpage); /* u1, v1 exclusive */
    /* 22 */ void (*draw_line)(int x0, int y0, int x1, int y1, uint32_t c);
    /* 23 */ void (*draw_shaded_line)(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
    /* 24 */ int (*render_display)(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
    /* 25 */ int (*render_display_hires)(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
    /* 26 */ void (*vram_write)(int x, int y, uint16_t v);
    /* 27 */ uint16_t (*vram_read)(int x, int y);
    /* 28 */ void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* src);
    /* 29 */ void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);
    /* 30 */ void (*set_draw_area)(int left, int top, int right, int bottom); /* inclusive */
    /* 31 */ void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
    /* 32 */ void (*set_draw_offset)(int x, int y);
    /* 33 */ void (*wide_configure)(int width, int offset);                               /* optional */
    /* 34 */ void (*wide_set_view)(int enabled, int shift, int pad_left, int pad_right); /* optional */
    /* 35 */ void (*wide_set_target)(int base);                                          /* optional */
    /* 36 */ void (*wide_disable_target)(void);                                          /* optional */
    /* 37 */ void (*wide_clear)(int base, int y, int h, uint16_t c);                     /* optional */
    /* 38 */ void (*wide_clear_margins)(int base, int y, int h, uint16_t c, int flags);  /* optional */
    /* 39 */ int (*render_wide_display)(uint32_t* dst, int pitch_bytes, int base, int y, int h); /* optional */
    /* 40 */ int (*wide_dump_full)(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height,
                                   int base); /* optional */
    /* 41 */ void (*set_depth_triangle)(int valid, float z0, float z1, float z2); /* optional */
    /* 42 */ void (*hd_texture_note)(int kind, int a, int b, int c, int d, int e, int f); /* optional */
    /* 43 */ void (*vram_upload_open)(int open);                                         /* optional */
} GrBackend;

extern const GrBackend SW_BACKEND;

/* ---- selection ---------------------------------------------------------------- */

/* 1 asks for OpenGL, 2 for Vulkan, anything else installs software. A
 * requested back end that yields no table prints the fallback line and keeps
 * software; that is not an error. */
void gr_set_backend(int id);
/* The effective id (0 software, 1 OpenGL, 2 Vulkan). */
int gr_backend(void);
/* Re-reads the OpenGL table (direct or threaded) when OpenGL is in effect;
 * the render thread's start and stop call it. */
void gr_refresh_backend(void);
/* The active table, for diagnostics and tests. */
const GrBackend* gr_active_table(void);

/* ---- state ------------------------------------------------------------------ */

/* Tells replacement textures the VRAM buffer, then the back end. */
void gr_init(uint16_t* vram);
void gr_set_scale(int scale);
int gr_scale(void);
void gr_set_texture_filter(int mode);
int gr_texture_filter(void);
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set_mask, int check_mask);
void gr_set_texture_window(uint32_t word);
void gr_set_color_modulation(int r, int g, int b, int raw);
/* Per-triangle inputs: valid for the next triangle draw only. */
void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2);
void gr_set_depth_triangle(int valid, float z0, float z1, float z2);
void gr_set_dither(int enabled);
void gr_set_draw_area(int left, int top, int right, int bottom);
void gr_get_draw_area(int* left, int* top, int* right, int* bottom);
void gr_set_draw_offset(int x, int y);
/* The GPU's palette cache forgets the CLUT it holds, so that the next
 * indexed texture loads it from VRAM: a restored GPU state cannot say what
 * the cache held. Not a slot: every back end keeps the cache in the
 * software rasteriser (the OpenGL one in its twin). */
void gr_clut_cache_drop(void);

/* ---- drawing ------------------------------------------------------------------ */

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, uint32_t texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                      int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                      int clut_x, int clut_y, uint32_t texpage, int raw);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, uint32_t texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint32_t c);
void gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);

/* ---- VRAM ----------------------------------------------------------------------- */

/* Fill: ignores the drawing area and the mask bits. */
void gr_fill_rect(int x, int y, int w, int h, uint16_t c);
/* w 1..1024, h 1..512 (callers map 0 to the full size). */
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void gr_vram_write(int x, int y, uint16_t v);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
/* A CPU-to-VRAM upload starts (GP0 0xA0) and is complete. */
void gr_vram_upload_begin(int x, int y, int w, int h);
void gr_vram_upload_commit(int x, int y, int w, int h, const uint16_t* pixels);
/* A whole rectangle in at once (savestate restore): the commit without the
 * open/close brackets. */
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
/* Opens or closes the upload bracket by itself (an upload cut short by a
 * reset, or the upload state a snapshot restores). */
void gr_vram_upload_set_open(int open);

/* ---- display output ------------------------------------------------------------ */

/* Pixels as 0xFFRRGGBB into dst, rows pitch_bytes apart; returns the number
 * of pixels written. The high-resolution form takes the rectangle in native
 * pixels and writes it at the internal resolution. */
int gr_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
int gr_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);

/* ---- wide surfaces --------------------------------------------------------------- */

/* 1 when the active back end has wide surfaces. */
int gr_wide_supported(void);
void gr_wide_configure(int width, int offset);
void gr_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void gr_wide_set_target(int base);
void gr_wide_disable_target(void);
void gr_wide_clear(int base, int y, int h, uint16_t c);
/* flags: bit 0 the left margin, bit 1 the right margin. */
void gr_wide_clear_margins(int base, int y, int h, uint16_t c, int flags);
/* 0 when nothing was written. */
int gr_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h);
int gr_wide_dump_full(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height, int base);
/* One background tile into the wide target of the back end in effect (the
 * software rasteriser's or the OpenGL renderer's); see sw_wide_emit_tile. */
void gr_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                       uint32_t color24, int semi, int mode, int raw);

/* ---- the software back end (SW_BACKEND's operations) ------------------------------ */

/* State. */
void sw_renderer_init(uint16_t* vram);
/* Replaces the VRAM pointer only (another back end's CPU copy). */
void sw_renderer_rebind_vram(uint16_t* vram);
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set_mask, int check_mask);
void sw_set_texture_window(uint32_t word);
void sw_set_color_modulation(int r, int g, int b, int raw);
void sw_set_dither(int enabled);
void sw_set_draw_area(int left, int top, int right, int bottom);
void sw_get_draw_area(int* left, int* top, int* right, int* bottom);
void sw_set_draw_offset(int x, int y);
void sw_clut_cache_drop(void);
/* Returns the requested mode; the effective one is 0 under faithful
 * authority. */
int sw_set_texture_filter(int mode);
int sw_texture_filter(void);
/* While on, the exact native result is drawn: no bilinear filtering, no
 * precise vertices, no perspective weights. Returns the effective filter. */
int sw_set_faithful_authority(int on);
int sw_faithful_authority(void);
void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2);
/* Triangles that came with valid perspective weights since start. */
uint64_t sw_perspective_triangle_count(void);

/* Drawing. */
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void sw_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, uint32_t texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                      int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                      int clut_x, int clut_y, uint32_t texpage, int raw);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, uint32_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint32_t c);
void sw_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);

/* Texture-space boxes {u min, v min, u max, v max}, inclusive, 0..255: of a
 * rectangle (u0, v0)-(u1, v1) with the end exclusive, and of a triangle
 * (perspective: the weights of the draw are valid). */
void sw_rect_uv_limits(int u0, int v0, int u1, int v1, int box[4]);
void sw_tri_uv_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3], int perspective,
                      int box[4]);

/* VRAM and display output. */
void sw_fill_rect(int x, int y, int w, int h, uint16_t c);
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void sw_vram_write(int x, int y, uint16_t v);
uint16_t sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
int sw_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);

/* High-resolution and wide surfaces. */
/* 2..4 draws everything again into a surface of that many times the
 * resolution; values above 4 give 4, below 2 give 1 (none). Drops every
 * scaled surface. */
void sw_renderer_set_scale(int scale);
int sw_renderer_scale(void);
void sw_wide_configure(int width, int offset);
void sw_wide_set_view(int enabled, int shift, int pad_left, int pad_right);
void sw_wide_set_target(int base);
void sw_wide_disable_target(void);
void sw_wide_clear(int base, int y, int h, uint16_t c);
void sw_wide_clear_margins(int base, int y, int h, uint16_t c, int flags);
int sw_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h);
int sw_wide_dump_full(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height, int base);
int sw_wide_width(void);
/* One 16 x 16 texel tile into the wide target (background columns); also
 * leaves modulation, raw flag and semi-transparency set for what follows. */
void sw_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                       uint32_t color24, int semi, int mode, int raw);

#ifdef __cplusplus
}
#endif

#endif
