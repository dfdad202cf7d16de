// Depth reprojection, the second way of making an in-between frame. The
// scene is not redrawn: an image of each real frame is kept at its flip,
// a small per-pixel class and depth map is drawn from the placed frame's
// triangles, and the kept image is warped on the GPU by the fitted camera
// motion with one grid cell per VRAM pixel. Pixels that are not world
// geometry come unmoved from the newer image (or the older one, for small
// moving 2D elements), and only the triangles of objects moving on their
// own are then redrawn by the replay in its objects-only mode. Render
// thread only; for render/framegen and its tests.
#pragma once

#include <stdint.h>

#include "render/framegen/fg_record.h"
#include "render/gl/gl_internal.h"

extern "C" {

// ---- kept real-frame images (two slots) -----------------------------------------------------
extern GLuint s_rp_ls_fbo[2], s_rp_ls_tex[2];
extern int32_t s_rp_ls_w[2], s_rp_ls_h[2], s_rp_ls_S[2];
// The ring index of the recorded frame each image shows, -1 none, and the
// slot written last.
extern int32_t s_rp_ls_li[2], s_rp_ls_new;

// ---- the class map --------------------------------------------------------------------------
// Two texels per VRAM pixel each way: x inverse depth (0 none), y class,
// z view index. Classes of its texels:
enum {
    RP_CLASS_NEWER = 0,   // not world geometry: the newer image, unmoved
    RP_CLASS_WORLD = 1,   // warped by the camera
    RP_CLASS_OBJECT = 2,  // left to the objects-only replay
    RP_CLASS_OLDER = 3,   // a small moving 2D element: the older image
};
extern GLuint s_rp_zfbo, s_rp_ztex;
extern int32_t s_rp_zw, s_rp_zh;
extern uint64_t s_rp_key;
// One byte per triangle of the placed frame: a small flat triangle that
// moves (from fg_hud_match); its count and capacity.
extern uint8_t* s_rp_needle;
extern uint32_t s_rp_needle_n, s_rp_needle_cap;

// ---- settings, read when the programs are built ---------------------------------------------
// PSX_RP_DEBUG: 1 the warp's source positions as a pattern, 2 the classes
// in false colour. PSX_RP_NOPREV: small moving 2D elements show the newer
// image instead of the older.
extern int32_t s_rp_dbg, s_rp_noprev;

// ---- resources ------------------------------------------------------------------------------
// Programs and vertex arrays, built once; 1 when ready. On failure the
// method goes back to replay (s_fg_reproject = 0) until it is set again.
int32_t rp_resources(void);
// Every reprojection resource deleted (with a context), the kept images
// forgotten.
void rp_free(void);

// ---- per flip and per in-between frame ------------------------------------------------------
// After the real frame of a flip in reprojection mode was drawn: its
// picture kept in the slot not written last, for the recorded frame at
// ring index li.
void rp_keep_real(const FgFrame* newer, int32_t li);
// The reprojected picture of q (its ring entry; r the other frame of the
// pair, may be null) at phase x into target at (dx, dy) VRAM pixels over
// w x h pixels, x offset f, scale S; 0 when it cannot be made (the caller
// then copies the real background).
int32_t fg_reproject(const FgFrame* q, const FgFrame* r, double x, GLuint target, int dx, int dy, int w, int h, float f,
                     int S);
// 1 when triangle i of prims belongs to an object moving on its own: its
// three vertices move on their own and the camera does not explain where
// one of them was in the other frame.
int32_t rp_is_car(const FgPrimList* prims, uint32_t i);
// Two class-0 triangles over the rectangle appended to the class map's
// vertex list at *n vertices (advanced); 0 when memory runs out.
int32_t rp_push_quad(uint32_t* n, float x1, float y1, float x2, float y2);

}  // extern "C"
