/* Between the files of render passes: the transaction, its checkpoint and
 * its policy. Emulation thread only. */
#ifndef RENDER_PASS_INTERNAL_H
#define RENDER_PASS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "render/framegen/render_pass.h"
#include "runtime/core/psx_cpu.h"

/* Copies what the pass may change and the host's nesting state; 0 (nothing
 * changed) with the reason in checkpoint_failure(). After the renderer's
 * begin. */
int32_t checkpoint_save(CPUState* ctx);
const char* checkpoint_failure(void);
/* Puts the saved state back; cannot fail. */
void checkpoint_restore(CPUState* ctx);
/* A digest of the machine as far as a pass could change it; pc and the
 * context's host fields left out. */
uint64_t state_hash(const CPUState* ctx);
/* PSX_RENDER_PASS_VERIFY, read once (s_rp_verify -1 until then). */
int32_t verify_on(void);
extern int32_t s_rp_verify;

/* 1 when every host nesting level equals its checkpoint value. */
int32_t nesting_balanced(void);
/* The levels that differ from the checkpoint (and the batching depth from
 * saved_defer), joined by ", " into out; returns how many. */
int32_t nesting_describe(int32_t saved_defer, char* out, size_t size);

/* The pass's 64-bit FNV-1a variant (its own offset basis). */
#define RENDER_PASS_HASH_BASIS 0x14650FB0739D0383ull
#define RENDER_PASS_HASH_PRIME 0x100000001B3ull
uint64_t render_pass_hash_bytes(uint64_t h, const void* data, size_t n);
inline uint64_t render_pass_hash_unit(uint64_t h, uint64_t u) { return (h ^ u) * RENDER_PASS_HASH_PRIME; }

/* transaction_status of a kind: 0 pass, 1 stereo, 2 local view. */
int32_t render_pass_transaction_status(int32_t type);

/* What one stereo eye's transaction leaves for the pair: the guest cycle
 * and state hash at its checkpoint (the hash 0 without verification), the
 * render view its callback left, and a reason of its own when its capture
 * or restore check failed (null otherwise). */
typedef struct StereoEyeResult {
    uint64_t cycle, hash;
    int32_t view[3];
    const char* reason;
} StereoEyeResult;
/* The transaction of eye 0 (left) or 1 (right): 1 when its image was kept. */
int32_t render_pass_stereo_eye(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user,
                               int32_t eye, StereoEyeResult* out);
/* A pair starts a plan of its own: no earlier pass's backups are reused. */
void render_pass_next_plan_serial(void);
void render_pass_stereo_counters(uint64_t* verify_mismatch, uint64_t* aborted);
/* The stereo statistics and pair state zeroed (render_pass_reset_session). */
void render_stereo_reset_session(void);

/* A read the device policy refused: counts and records it, then ends the
 * running guest span (no return) or, outside one, returns. */
void render_pass_device_read_refused(uint32_t addr, uint32_t width);

#endif
