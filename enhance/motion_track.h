/* Motion tracking for plugins that want guest-side motion between two guest
 * frames: while a frame runs the plugin names the guest variables that
 * carry motion (matrices, vectors, angles, scalars); the set pairs each
 * with the same variable of the previous frame, rejects implausible jumps,
 * and writes values blended at any phase back into guest memory (inside a
 * render pass, which rolls them back) or hands them out. Guest memory is
 * read and written only through the mod memory calls. The rotation blend
 * is shared with projection replay. Nothing in the program calls these;
 * the caller owns its sets. Emulation thread only.
 */
#ifndef KV_MOTION_TRACK_H
#define KV_MOTION_TRACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The guest's matrix: a 4.12 rotation, padding, a translation (32 bytes;
 * the translation at offsets 20, 24, 28). */
typedef struct PSXMotionMatrix {
    int16_t m[9];
    int16_t pad;
    int32_t t[3];
} PSXMotionMatrix;

/* What a tracked address holds. */
enum {
    PSX_MOTION_MATRIX = 1,     /* rotation and translation, both blended */
    PSX_MOTION_TRANSLATION = 2, /* a matrix whose translation alone moves */
    PSX_MOTION_VEC32 = 3,      /* 3 x i32 */
    PSX_MOTION_VEC16 = 4,      /* 3 x i16 */
    PSX_MOTION_ANGLES = 5,     /* 3 x i16, 4096 a turn */
    PSX_MOTION_SCALAR = 6,     /* i32 */
    PSX_MOTION_ROTATION = 7    /* 9 x i16, no translation */
};

typedef struct PSXMotionLimits {
    double max_movement;  /* per guest frame; <= 0 unlimited */
    double max_rotation;  /* radians; <= 0 means pi */
} PSXMotionLimits;

typedef struct PSXMotionStats {
    uint32_t entries, matched, rejected, unmatched, frame_delta;
} PSXMotionStats;

typedef struct PSXMotionSet PSXMotionSet;

/* FNV-1a (32-bit) of the 12 little-endian bytes of a, b, c: an identity key. */
uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c);
/* Null for capacity 0 or no memory. */
PSXMotionSet* psx_motion_set_create(uint32_t capacity);
void psx_motion_set_destroy(PSXMotionSet* set);
/* After a discontinuity (a savestate load): no pair spans it. */
void psx_motion_invalidate(PSXMotionSet* set);
void psx_motion_begin(PSXMotionSet* set, uint32_t frame_id);
/* Records the guest value at address now; 0 for a bad kind, a full frame
 * or no begun frame. */
int32_t psx_motion_track(PSXMotionSet* set, uint32_t kind, uint32_t address, uint32_t identity);
void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix* out);
void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix* matrix, int32_t write_rotation);
/* Pairs the current frame with the previous one; the pairs matched. */
uint32_t psx_motion_prepare(PSXMotionSet* set, const PSXMotionLimits* limits, PSXMotionStats* out);
/* Every matched value blended at t written back to guest memory. */
void psx_motion_apply(PSXMotionSet* set, double t);
/* The value of (kind, address) at t: 1 blended, 0 the current value, -1
 * not tracked. out takes a PSXMotionMatrix (kinds 1, 2, 7), one u32 (6) or
 * three (3, 4, 5). */
int32_t psx_motion_blend_at(PSXMotionSet* set, uint32_t kind, uint32_t address, double t, void* out);
/* a to b at t by quaternion (rotations at most max_angle apart, pi when
 * <= 0), the translation linear: 1; 0 when not blended (out is b). */
int32_t psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, double t, double max_angle,
                                PSXMotionMatrix* out);

#ifdef __cplusplus
}
#endif

#endif
