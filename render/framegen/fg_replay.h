// Drawing an in-between frame on the render thread: the generation
// surfaces the recorded commands are replayed into (shaped like the
// high-resolution and the native-wide surface, swapped in for the real
// ones by the tick), the replay of one recorded frame with its triangles
// at their placed positions, the composition onto the window with the
// present rules of a real frame, and showing the held real frame the swap
// kept. For render/framegen and its tests.
#pragma once

#include <stdint.h>

#include "render/framegen/fg_camfit.h"
#include "render/framegen/fg_record.h"
#include "render/gl/gl_internal.h"

extern "C" {

// ---- generation surfaces ---------------------------------------------------------------
extern GLuint s_fg_hr_fbo, s_fg_hr_tex, s_fg_hr_rb;
extern int s_fg_hr_S;
extern GLuint s_fg_w_fbo, s_fg_w_tex, s_fg_w_rb;
extern int s_fg_w_S, s_fg_w_w;
// While set, only moving objects are replayed (the background came from
// the depth reprojection); the last frame was made by reprojection.
extern uint8_t s_fg_replay_objects_only, s_fg_reprojected_now;

// ---- placement scratch (grown, never shrunk) ------------------------------------------------
extern FgVertexFit* s_fg_verts;
extern uint32_t s_fg_verts_cap;  // vertices
extern float* s_fg_px;
extern float* s_fg_py;
extern uint32_t s_fg_pos_cap;  // triangles
extern float s_fg_margin[16];
// Grows s_fg_px and s_fg_py to hold n triangles; 0 when memory ran out.
int32_t fg_pos_reserve(uint32_t n);

// Makes the generation surfaces match the current scale (and, with wide,
// the native-wide width); 0 when one could not be allocated.
int32_t fg_surfaces_ensure(int32_t wide);
// A new surface cleared; the cost model skips the next two samples.
void fg_surface_warm(GLuint fbo);
// A colour copy of w x h pixels, nearest, scissor off; both bindings 0 after.
void fg_blit2(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h);
// The renderer's state mirrors from a recorded state with wide as the wide
// target; the next draw's latches cleared.
void fg_state_apply(const FgGpuState* st, GLuint wide);
// Replays q's commands at phase x into the surfaces in use; ref is the
// other frame of the pair (may be null), wfbo the generation wide surface
// (0 when q is not a native-wide frame).
void fg_replay(const FgFrame* ref, const FgFrame* q, double x, GLuint wfbo);
// The generation surface onto the window like a present of q.
void fg_compose(const FgFrame* q, GLuint wfbo, GLuint wtex, int a0, int a1);
// Shows the held real frame when one is kept, and ends the sequence.
void fg_present_real(void);
// Frees the generation surfaces, the held real frame and the
// reprojection's resources (frame generation turned off).
void fg_gl_free(void);
// The context was destroyed: every name of frame generation forgotten
// (they went with it), the pending sequence ended and the ring marked
// broken, so that the next context makes its own.
void fg_gl_forget(void);

}  // extern "C"
