// Where the triangles of a recorded frame lie at an in-between phase x
// (0 the reference frame, 1 the placed frame as recorded): vertices that
// follow the camera are carried by the interpolated camera motion and
// projected again, vertices that move on their own go between their two
// known positions, borrowed vertices take the motion of the edge they lie
// on or of their triangle's placed vertices, and vertices drawn at one
// place in one view move together. Flat triangles (no vertex sources,
// such as HUD elements) are moved by matching them between the two
// frames. Render thread only; the scratch grows and is kept.
#pragma once

#include <stdint.h>

#include "render/framegen/fg_camfit.h"

extern "C" {

// Fills ox, oy (three per triangle, relative to the display buffer) with
// the triangles' positions at phase x and, when given, margins (four views
// of left, top, right, bottom) with how far geometry at each view's edges
// pulled inward; writes near_clamped and spread of the fit. The triangle
// count.
uint32_t fg_cam_place(const FgPrimList* list, FgCamFit* fit, const FgVertexFit* vfit, double x, float* ox, float* oy,
                      float* margins);
// The view's camera motion at phase x as a matrix (row major) and a
// translation taking a point of the placed frame to phase x; 0 when the
// fit is missing or the view is not one of it.
int32_t fg_view_affine(const FgCamFit* fit, uint32_t view, double x, float m[9], float t[3]);
// Moves each flat triangle of a that has a match in b (same key and view,
// among the next eight flat ones) and moved by at most tol on every
// coordinate toward b by x; xs, ys as fg_cam_place's.
void fg_hud_lerp(const FgPrimList* a, const FgPrimList* b, double x, float* xs, float* ys, float tol);
// One flag per triangle of a: a small (48 x 48 at most) flat triangle
// that moves between a and b. The count flagged.
uint32_t fg_hud_match(const FgPrimList* a, const FgPrimList* b, float tol, uint8_t* flags);

}  // extern "C"
