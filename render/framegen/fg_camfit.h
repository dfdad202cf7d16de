// The camera motion between two recorded frames. Per camera view (the
// triangles of one drawing area) the vertices of the two frames are paired
// by source identity and camera-space position, and a rigid motion is
// fitted by sampling three pairs at a time and keeping the model most
// pairs agree with, then refined twice by least squares on its inliers.
// Implausible motions are refused; every vertex of the placed list is then
// classed: it follows the camera, moves on its own between two known
// positions, or borrows its neighbours' motion. All arithmetic is in f64;
// the sampling is deterministic, so equal frames give equal fits.
#pragma once

#include <stdint.h>

#include "render/framegen/fg_record.h"

extern "C" {

typedef struct FgCamParams {
    int32_t iterations;      // sampling rounds
    float inlier_px;         // inlier tolerance in screen pixels
    float min_inlier_ratio;  // inliers / pairs at least
    int32_t min_pairs;       // fewest pairs and inliers; a view this many triangles large fails the fit
    float max_turn;          // rad
    float max_move;          // share of the view's median depth
    float own_motion;        // an unfitted vertex that moved less than this share of depth + 1 moves on its own
    int32_t partial_ok;      // keep the views that fitted when others failed
    int32_t reproject;       // copied into the result
} FgCamParams;

typedef struct FgCamView {
    uint32_t id;  // the view hash of its triangles
    uint32_t points, pairs, inliers, ok;
    float rect[4];    // relative drawing area of its first triangle
    double rot[4];    // unit quaternion w, x, y, z with w >= 0
    double trans[3];
    const char* reason;
} FgCamView;

typedef struct FgCamFit {
    int32_t ok, reproject;
    const char* reason;
    uint32_t nviews, nprims;
    uint32_t n_camera, n_own, n_borrowed, n_none;
    uint32_t near_clamped, spread;  // the vertex placement's
    FgCamView views[4];
} FgCamFit;

// Vertex classes.
enum { FG_VERT_NONE = 0, FG_VERT_CAMERA = 1, FG_VERT_OWN = 2, FG_VERT_BORROWED = 3 };

typedef struct FgVertexFit {
    uint8_t kind;
    int8_t view;  // index into views, -1 none
    uint8_t paired;
    float old_pos[3];  // an own-motion vertex's position in the other frame
} FgVertexFit;

// A vertex source point of one view.
typedef struct FgSrcPoint {
    uint32_t src;
    float x, y, z;
    float proj;
} FgSrcPoint;

// A rigid motion: b = R a + t.
typedef struct FgRigid {
    double rot[4];
    double trans[3];
} FgRigid;

void fg_cam_defaults(FgCamParams* p);
// The camera from reference list a to placed list b; vfit holds three per
// triangle of b. 1 when usable, else 0 with reason set.
int32_t fg_cam_fit(const FgPrimList* a, const FgPrimList* b, const FgCamParams* p, FgCamFit* fit,
                   FgVertexFit* vfit);

// The view's source points of list, sorted and without duplicates; out
// holds three per triangle of the list.
uint32_t fg_cam_gather(const FgPrimList* list, uint32_t view, FgSrcPoint* out);
// By src (unsigned), then x, y, z: -1, 0 or 1.
int fg_cam_src_cmp(const FgSrcPoint* a, const FgSrcPoint* b);
// The least-squares rigid motion taking a[idx[i]] onto b[idx[i]]; 0 when
// no rotation could be found.
int32_t fg_cam_fit_rigid(const FgSrcPoint* a, const FgSrcPoint* b, const uint32_t* idx, uint32_t n, FgRigid* out);

}  // extern "C"
