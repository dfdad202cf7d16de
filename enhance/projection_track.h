/* Projection capture and replay: a render pass draws a guest frame at an
 * in-between phase without the game's help. While a real frame runs, every
 * GTE perspective projection (RTPS, RTPT) is recorded with the rotation and
 * translation the GTE held for it; at the frame's end each record is paired
 * with the most similar record of the previous frame (same call site, same
 * input vertices). Inside a later render pass of that frame, a projection
 * that meets its recorded twin gets a rotation and translation blended
 * between the two frames at the pass's phase, so the re-run draw code
 * draws an in-between image. Repeated identical calls consume successive
 * records in recording order.
 *
 * All sets are on one list; at most one (the active one) is hooked into the
 * GTE through g_psx_projection_command. Nothing in the program creates a
 * set. Emulation thread only.
 */
#ifndef KV_PROJECTION_TRACK_H
#define KV_PROJECTION_TRACK_H

#include <stdint.h>

#include "runtime/core/psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_PROJECTION_CAPACITY_MAX 0x40000u

typedef struct PSXProjectionSet PSXProjectionSet;

typedef struct PSXProjectionStats {
    uint32_t captured, blended, moved, unmatched, rejected, overflow, replays;
} PSXProjectionStats;

/* Null for a capacity outside 1..0x40000 or no memory. */
PSXProjectionSet* psx_projection_create(uint32_t capacity);
void psx_projection_destroy(PSXProjectionSet* set);
void psx_projection_invalidate(PSXProjectionSet* set);
/* Every set invalidated and the GTE hook cleared: after a savestate load
 * and when mod plugins are activated. */
void psx_projection_reset_session(void);
/* Outside a render pass only: the set records this frame's projections. */
void psx_projection_capture_begin(PSXProjectionSet* set);
/* Pairs the frame with the previous one, frame_delta (1..8) frames back,
 * translations moving at most max_movement a frame. */
void psx_projection_capture_end(PSXProjectionSet* set, uint32_t frame_delta, double max_movement);
/* Inside a render pass only: the pass's projections blend at the phase.
 * The phase as a fraction (returned also when refused). */
double psx_projection_replay_begin(PSXProjectionSet* set, uint32_t alpha_q16);
void psx_projection_replay_end(PSXProjectionSet* set);
/* The counters; zeros without a set. */
void psx_projection_stats(const PSXProjectionSet* set, PSXProjectionStats* out);
/* The GTE hook: 1 when it replaced the rotation and translation. */
int psx_projection_command(CPUState* ctx, uint32_t command, int charge);

#ifdef __cplusplus
}
#endif

#endif
