/* Stereo pairs: the current guest frame drawn twice more from one machine
 * checkpoint, once per eye, each eye a render-pass transaction whose
 * callback moves the GTE's camera (psx_mod_render_view_offset). Both eye
 * images go into the renderer's staging pair; a pair whose eyes agree in
 * size is published and becomes the shown pair, which the present path can
 * put side by side and which an armed dump writes as PNG files.
 *
 * render_stereo.cpp is the machine side (arguments, the cost rule, the two
 * eyes, statistics); render/gl/gl_stereo.cpp keeps the pair slots, the
 * publication, the dump and the stereo present. Emulation thread; the GL
 * calls hold the render thread themselves.
 */
#ifndef RENDER_STEREO_H
#define RENDER_STEREO_H

#include <stdint.h>

#include "render/framegen/render_pass.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An eye callback: the eye index 0 (left) or 1 (right); non-zero keeps it. */
typedef int32_t (*StereoEyeFn)(CPUState* ctx, void* user, uint32_t eye);

typedef struct StereoEyeContext {
    StereoEyeFn fn;
    void* user;
    uint32_t eye;
} StereoEyeContext;

/* Field names are the debug server's stereo_stats keys. */
typedef struct RenderStereoStats {
    uint64_t attempts;  /* calls not rejected as busy; the pair id of the attempt */
    uint64_t pairs, refused, failed, shed;
    uint64_t last_pair_id, last_guest_cycle;
    uint64_t eye_cycles[2], eye_hashes[2];
    int32_t eye_view[2][3];
    double last_pair_ms, avg_pair_ms;
    int32_t last_eye;  /* -1 before the first eye */
    const char* last_failure;
    uint64_t last_failed_attempt, retained_pair_id;
    int32_t last_failed_eye;
    const char* last_failed_reason;
} RenderStereoStats;

/* One pair: the request's alpha_q16 is the frame budget 1..8 the cost rule
 * allows it; x + w <= 1024, y + h <= 512, w and h non-zero. 1 when a pair
 * was published. */
int32_t psx_mod_render_stereo(CPUState* ctx, const RenderPassRequest* request, StereoEyeFn fn, void* user);
/* 6 while a pair runs, else the stereo transaction status. */
int32_t psx_mod_render_stereo_status(void);
/* Side-by-side presentation on (1) or off (0); other modes 0. */
int32_t psx_mod_set_stereo_presentation(int32_t mode);
void render_stereo_get_stats(RenderStereoStats* out);
/* 1 when the pair (made at pair_cycle) is at most 24 frames old at now. */
int32_t render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t frame_cycles);
/* The milliseconds a pair may take under a budget of frames: 80 % of them. */
double render_stereo_allowed_ms(uint32_t frame_cycles, uint32_t budget);

/* ---- the renderer's half (render/gl/gl_stereo.cpp) ------------------------------------ */

typedef struct StereoCaptureRecord {
    uint64_t pair_id, guest_cycle;
    uint32_t width, height;
    int32_t eye_views[2][3];
} StereoCaptureRecord;

/* The shown pair as the debug server's "published" object reports it. */
typedef struct StereoDiag {
    uint64_t pair_id, guest_cycle, presents;
    int32_t valid, staged_mask, mode, width, height;
} StereoDiag;

#define STEREO_CAPTURES_MAX 100

/* Ends an eye's transaction: with commit, eye 0 or 1 and a size that fits,
 * the pass rectangle of the surface becomes the staging pair's eye. The
 * images are restored either way; 1 when the eye was captured (or commit
 * was 0), 0 when there is no open pass or the capture failed. */
int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit);
void gl_renderer_stereo_stage_reset(void);
int32_t gl_renderer_stereo_set_presentation(int32_t mode);
/* The staging pair becomes the shown pair when both eyes are there and
 * agree in size; an armed dump writes it. 1 when published. */
int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t eye_views[2][3]);
void gl_renderer_stereo_diag(StereoDiag* out);
/* Arms the pair dump for count pairs (at most 100) into the plain folder
 * name inside the dump folder; anything else disarms. The stored count. */
int32_t gl_renderer_stereo_dump_arm(const char* directory, int32_t count);
uint32_t gl_renderer_stereo_capture_records(StereoCaptureRecord* out, uint32_t max);

#ifdef __cplusplus
}
#endif

#endif
