// The OpenGL renderer's half of render passes, for render/gl and its tests
// only: the pass rectangle the draw path confines itself to, the backups and
// the VRAM journal's GPU copies (gl_pass.cpp), the generation slots that
// keep pass images for temporal blending (gl_pass_gen.cpp) and the planner's
// inputs (gl_pass_plan.cpp). Everything here belongs to the thread that owns
// the GL context, held by the pass.
#pragma once

#include <stdint.h>

#include "render/framegen/render_pass.h"
#include "render/gl/gl_entry.h"
#include "runtime/gpu/gpu.h"

extern "C" {

// ---- the open pass (gl_pass.cpp) ---------------------------------------------------------------
// 1 between a successful begin and the restore; the draw path scissors to
// the rectangle (VRAM pixels) while it is set.
extern uint8_t s_pass_active;
extern uint8_t s_pass_local;  // the open pass is a local view
extern int32_t s_pass_x, s_pass_y, s_pass_w, s_pass_h;
// Framebuffers and textures the passes created, ever and at this begin.
extern uint32_t s_pass_allocs, s_pass_allocs_begin;
extern uint32_t s_pass_leaks;  // VRAM writes refused outside the rectangle
extern uint64_t s_pj_total;    // rectangles journalled
extern PassBeginDiag s_pass_begin_diag;

// A colour target of w x h (internal format, format, type), with a
// depth24-stencil8 renderbuffer when rb is given; one of the same size is
// kept. 0 with the framebuffer status in the begin diagnostics.
int pass_make_color_fbo(GLuint* tex, GLuint* rb, GLuint* fbo, int* w_out, int* h_out, int w, int h, GLint internal,
                        GLenum format, GLenum type);
// A nearest blit of w x h between two framebuffers (mask: colour and/or
// stencil), scissor off.
void pass_blit(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask);
// The native-wide framebuffer whose base is x, 0 when none.
GLuint pass_wide_fbo_for(int x);
// Before a VRAM fill, copy, upload or poke while a pass is open: 0 when it
// may proceed (outside the rectangle after its old pixels were journalled),
// 1 when it must be skipped (counted as a leak).
int pass_refuse_write(const char* operation, int x, int y, int w, int h);
// The same for a write the console wraps at the right and bottom edges of
// VRAM (fills, copies, uploads): each wrapped piece is asked; 1 when any
// must be skipped, and then nothing of the write is made.
int pass_refuse_wrapped(const char* operation, int x, int y, int w, int h);
// The context is gone: every pass object forgotten, the CPU buffers freed.
void gl_pass_forget(void);
// Everything back as the begin found it; with keep the drawn colour of the
// pass rectangle stays.
void pass_restore(int keep);
// Whether a stereo eye may begin now: a status code of render_pass.h.
int32_t pass_stereo_status(void);
// The surfaces changed scale: the backup is not reused and no generation
// slot is presented.
void gl_pass_invalidate_backups(void);

// ---- temporal blending's state the passes read (gl_pass_gen.cpp) ----------------------------------
// Temporal blending presents the pass images between guest frames; these
// are the settings and captures it keeps, read by the availability checks,
// the planner and the slot presents.
extern int s_interp_enabled, s_interp_suspended, s_interp_source, s_interp_hold;
extern double s_interp_source_hz;
extern int s_interp_valid;            // 0 no frame, 1 one, 2 a pair
extern int s_interp_w, s_interp_h;    // capture size
extern int s_interp_source_path;      // present path of the captures, -1 none
extern int s_interp_blend_mode;
extern FrameInterpolationSchedule s_interp_schedule;
// The guest's flips as blending follows them (gl_interp.cpp).
extern FrameFlipTracker s_interp_flip;
// Host ticks between plans: idle waits, passes and presents, the present
// intervals since the last plan, the average cost of one present.
extern int32_t s_intervals_since_plan;
extern uint64_t s_idle_ticks_accum, s_pass_ticks_accum, s_present_ticks_accum;
extern double s_present_cost_ema;
// Presents a blend of two captured images (fraction of the upper one);
// 1 when presented.
int interp_present_pair(GLuint prev, GLuint curr, float fraction, int blend_mode);
// Drops the captures, the schedule, the flip tracker and the slots' claim
// to the next interval (gl_interp_present.cpp).
void interp_reset(void);
// The context is gone: its objects forgotten, the captures dropped.
void interp_forget(void);
// A present's source rectangle of a surface framebuffer captured for
// blending; 1 when blending takes the present (captured, or a repeat of
// the frame while following flips), 0 when it presents normally.
int interp_capture(GLuint fbo, int sx, int sy, int w, int h, int linear, int force_4_3, int path, int origin_x,
                   int origin_y, int dirty);
// The in-between presents up to the next guest frame, after a capture.
void interp_present_source_interval(void);

// ---- generation slots (gl_pass_gen.cpp) --------------------------------------------------------------
#define PASS_GEN_SLOTS 3
#define PASS_GEN_IMAGES 17
typedef struct PassGenSlot {
    int32_t valid, promoted;
    uint64_t order, guest_cycle;
    int32_t src_x, src_y, src_w, src_h;      // the captured area
    int32_t pass_x, pass_y, pass_w, pass_h;  // the pass rectangle
    int32_t cap_w, cap_h;                    // image size in pixels
    int32_t wide;
    uint32_t count;  // 1..17; image 0 is the base
    uint32_t alpha_q16[PASS_GEN_IMAGES];
    uint32_t plan_period;
    uint32_t flip_shown;
    double base_time, period;  // set when temporal blending promotes the slot
} PassGenSlot;
extern PassGenSlot s_pgen[PASS_GEN_SLOTS];
extern GLuint s_pgen_tex[PASS_GEN_SLOTS][PASS_GEN_IMAGES];
extern int s_pgen_alloc_n[PASS_GEN_SLOTS], s_pgen_alloc_w[PASS_GEN_SLOTS], s_pgen_alloc_h[PASS_GEN_SLOTS];
extern int s_pgen_cur, s_pgen_write;
extern uint64_t s_pgen_order;
extern uint64_t s_pgen_promotions, s_pgen_presents, s_pgen_blends, s_pgen_expired, s_pgen_unmatched,
    s_pgen_early, s_pgen_late;
extern int32_t s_pass_flip_shown;

// Images of w x h that fit one slot under the 256 MiB of three slots (at
// most 17).
int pass_gen_cap(int w, int h);
// count textures of w x h in the slot (a slot of another size emptied
// first); 0 over the cap or when the driver refuses.
int pass_gen_reserve(int slot, int count, int w, int h);
// The slot's source area of the surface (or of its wide surface) into tex.
void pass_capture_into(GLuint tex, const PassGenSlot* slot);
// Opens the write slot for a new generation with the base image; 0 with
// the reason in the begin diagnostics.
int pass_gen_open(int x, int y, int w, int h, int sx, int sy, int sw, int sh, int cap_w, int cap_h, int wide,
                  uint32_t plan_period);
// A pass that joins the open generation needs the write slot valid, not
// promoted and of the same rectangle.
int pass_gen_joinable(int x, int y, int w, int h);
// The pass image at alpha into the write slot, in phase order; dropped
// when it does not fit.
void pass_gen_add_image(uint32_t alpha_q16);
// The in-between image due at `due` (host ticks) from the current slot;
// 1 when presented.
int pass_gen_present(uint64_t due);
void gl_pass_gen_forget(void);
// The in-between image dump's folder, inside PASS_DUMP_ROOT of the working
// directory (within the debug server's output folder, as its client names
// it), and the generations still to dump.
#define PASS_DUMP_ROOT "debug/pass_dumps"
#define PASS_DUMP_DIR_MAX 400
extern char s_pdump_dir[PASS_DUMP_DIR_MAX + 1];
extern int32_t s_pdump_left;
// A plain folder name (no separators, nothing hidden or unprintable) as its
// path inside the dump folder into out; 0 for anything else.
int pass_dump_folder(const char* name, char out[PASS_DUMP_DIR_MAX + 1]);

// ---- stereo pairs (gl_stereo.cpp) --------------------------------------------------------------
// Whether an eye of w x h at the scale may be staged (256 MiB at 16 bytes
// a pixel).
int gl_stereo_eye_fits(int scale, int w, int h);
// A stereo eye's begin: the pass rectangle into the staging pair.
void gl_stereo_stage_rect(int x, int y, int w, int h);
// The shown pair's id and guest cycle (0 without one); 1 when there is one.
int gl_stereo_shown(uint64_t* pair_id, uint64_t* guest_cycle);
// The shown pair's eye (0 or 1): texture, framebuffer and size; 0 without
// a pair.
int gl_stereo_eye(int eye, GLuint* tex, GLuint* fbo, int* w, int* h);
// The VRAM present of x, y, w, h as the pair side by side (path 5) when
// stereo presentation may show it; 1 when presented.
int gl_stereo_present(int x, int y, int w, int h);
void gl_stereo_invalidate(void);
void gl_stereo_forget(void);

// ---- the OpenXR native surface (gl_openxr.cpp) --------------------------------------------------
extern uint8_t s_native_surface_enabled;
// The swapchain copies the runtime layer would call at the end of a frame.
int32_t openxr_copy_eye(int32_t eye, uint32_t texture, int32_t width, int32_t height);

// ---- the cost model (gl_pass_plan.cpp) ---------------------------------------------------------
double gl_pass_cost_estimate(void);  // ticks, 0 while warming up
uint64_t gl_pass_cost_rewarms(void);
// Forgets what passes and presents cost and the time left idle (the
// context is gone); the counters of the diagnostics stay.
void gl_pass_plan_forget(void);

}  // extern "C"
