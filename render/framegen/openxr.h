/* The OpenXR interface: published stereo pairs shown in a headset, with
 * controller and hand input for plugins and a desktop mirror. This build
 * carries no OpenXR runtime binding: the psx_openxr_* layer (openxr.cpp)
 * keeps its records, reports its stage as "not_compiled", never opens a
 * session and never calls back. The mod-facing psx_mod_openxr_* calls
 * (render/gl/gl_openxr.cpp) refuse whatever could disturb a render pass
 * before they reach it. The pose math (vr_pose.cpp) turns OpenXR eye poses
 * into a GTE render pose; nothing in this build calls it.
 *
 * Records plugins pass in start with a u32 struct_size that is checked.
 * Emulation thread.
 */
#ifndef KV_OPENXR_H
#define KV_OPENXR_H

#include <stdint.h>

#include "runtime/core/gte_enhance.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPENXR_INPUT_SIZE 96u
#define OPENXR_HANDS_SIZE 240u
#define OPENXR_STATS_SIZE 616u

/* Controller input, little-endian, 96 bytes. */
typedef struct OpenXRInput {
    uint32_t struct_size;
    uint32_t focused;
    uint32_t active[2];  /* per hand */
    uint32_t synthetic;
    float stick[2][2];   /* x, y per hand */
    uint32_t pad;
    uint64_t sequence;
    float trigger[2], squeeze[2];
    uint32_t trigger_active[2], squeeze_active[2];
    uint32_t buttons[2], buttons_active[2];
} OpenXRInput;

typedef struct OpenXRHandPose {
    uint32_t active, flags;
    float position_m[3];
    float orientation[4];  /* x, y, z, w */
} OpenXRHandPose;

/* Hand and controller poses, 240 bytes. */
typedef struct OpenXRHands {
    uint32_t struct_size;
    uint32_t focused, synthetic, origin_valid;
    uint64_t sequence, predicted_time;
    int64_t age_ms;  /* -1 without data */
    float origin_position_m[3];
    float origin_orientation[4];
    OpenXRHandPose poses[4];  /* two per hand */
    uint8_t reserved[28];
} OpenXRHands;

typedef struct OpenXREyeStats {
    float position_m[3], orientation[4];
    float fov_lrud[4];
    int32_t rotation_q12[9], translation[3], projection_q16[4];
} OpenXREyeStats;

/* The session's account, 616 bytes; names are the debug server's. */
typedef struct OpenXRStats {
    uint32_t compiled, enabled, initialized, running, state, tracking, frame_open;
    int32_t result;
    char stage[32], runtime[64], last_failure[64];
    int32_t last_failure_result;
    uint32_t view_flags;
    uint64_t waits, submitted, empty, failures;
    int64_t predicted_time;
    double ipd_m, units_per_meter;
    int32_t gl_version, min_gl_version, max_gl_version;
    uint32_t swapchain_format, submitted_layer;
    uint64_t quad_submitted;
    uint32_t submitted_source;
    uint64_t native_submitted, submitted_native_frame;
    double quad_distance_m, quad_width_m, quad_height_m;
    uint64_t losses;
    OpenXREyeStats eyes[2];
    uint64_t submitted_pair_id, submitted_guest_cycle;
    int64_t submitted_predicted_time;
    uint8_t reserved[32];
} OpenXRStats;

/* A copy into a swapchain image: eye (or an ignored first argument for the
 * native surface), the swapchain texture and its size; 1 when copied. */
typedef int32_t (*OpenXRCopyFn)(int32_t eye, uint32_t texture, int32_t width, int32_t height);

/* ---- the runtime layer (stubs in this build) -------------------------------------- */

/* 1 when flag is 0 (off is always possible), else 0: nothing to enable. */
int32_t psx_openxr_enable(int32_t flag);
/* These three return the new hand sequence. */
uint64_t psx_openxr_shutdown(void);
uint64_t psx_openxr_recenter(void);
int32_t psx_openxr_input(OpenXRInput* out);
void psx_openxr_input_snapshot(OpenXRInput* out);
int32_t psx_openxr_hands(OpenXRHands* out);
void psx_openxr_stats(OpenXRStats* out);
int32_t psx_openxr_session_active(void);
int32_t psx_openxr_interp_gate(int32_t a, int32_t b, int32_t c, int32_t d);
int32_t psx_openxr_view(void);
int32_t psx_openxr_begin(int32_t w, int32_t h, int64_t time);
int32_t psx_openxr_quad(void);
int32_t psx_openxr_end(OpenXRCopyFn native_copy, OpenXRCopyFn eye_copy);
void psx_openxr_pair_metadata(uint64_t pair_id, uint64_t guest_cycle);
void psx_openxr_native_metadata(uint64_t frame);

/* The desktop mirror (PSX_VR_DESKTOP_MIRROR, read once): 0 off, 1 left eye,
 * 2 both side by side, 3 right eye. Active only while a session runs. */
int32_t xr_mirror_parse(const char* value);
int32_t xr_mirror_mode(void);
int32_t xr_mirror_active(void);

/* ---- mod-facing calls (render/gl/gl_openxr.cpp) ----------------------------------- */

int32_t psx_mod_openxr_enable(int32_t flag);
uint64_t psx_mod_openxr_recenter(void);
int32_t psx_mod_openxr_quad(void);
int32_t psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_m);
int32_t psx_mod_openxr_begin(int32_t w, int32_t h, int64_t time);
int32_t psx_mod_openxr_view(void);
int32_t psx_mod_openxr_input(OpenXRInput* out);
int32_t psx_mod_openxr_hands(OpenXRHands* out);
int32_t psx_mod_openxr_end(int32_t submit);

/* ---- pose math (vr_pose.cpp) -------------------------------------------------------- */

/* Quaternions x, y, z, w; positions in metres; fov angles in radians
 * (left, right, up, down). The eye relative to the anchor as a render pose
 * for a width x height target: 1, or 0 for anything out of range. */
int32_t vr_pose_to_view(const double anchor_q[4], const double anchor_p[3], const double eye_q[4],
                        const double eye_p[3], const double fov[4], double units_per_m, int32_t width, int32_t height,
                        GteRenderPose* out);
/* Pose A seen from pose B in GTE axes: a rotation (row by row) and a
 * translation in units; 1, or 0 out of range. */
int32_t vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                             double units_per_m, double out_matrix[9], double out_translation[3]);

#ifdef __cplusplus
}
#endif

#endif
