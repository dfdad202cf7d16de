// What the GTE's files share about the enhancements (gte_enhance.h): the
// full command sequences the run tables switch to, and the precision state
// that the projection and NCLIP consult. Internal to the GTE.
#pragma once

#include <cstdint>

#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"

namespace Kestravin::GTE {

// ---- the full command sequences -------------------------------------------------
// RTPS (N 1) and RTPT (N 3) with the projection hook, the widescreen note,
// every projection enhancement, the precision hand-offs and the
// vertex-source notes (gte_projection.cpp).
template <int N, bool Charge>
void gte_project_full(CPUState* ctx, uint32_t command);
// NCLIP with precise culling, the records of the last two NCLIPs and the
// precise tracking (gte_nclip.cpp).
template <bool Charge>
void gte_nclip_full(CPUState* ctx, uint32_t command);
// Brings the register file of ctx to canonical form (gte.cpp).
void gte_canonicalize_file(CPUState* ctx);

// ---- precision state (gte_precision.cpp) ------------------------------------------
extern uint8_t s_gte_replay_sandbox;
extern uint32_t s_speculative_depth;
extern uint32_t s_geom_generation;
extern int32_t s_geom_enabled;
// No side effect while a replay or a speculative section runs.
inline bool gte_precision_quiet()
{
    return s_gte_replay_sandbox != 0 || s_speculative_depth != 0;
}
// The geometry-correction record of a projected vertex: its SXY word and
// its screen numerators (16.16).
void gte_geometry_record(uint32_t sxy, int64_t x, int64_t y);
// The vertex-source note of a projected vertex, when the map exists.
bool gte_fg_source_on();
void gte_fg_source_note(const GTEState& s, uint32_t sxy, uint32_t return_address, const Vec3& v);

// ---- precise NCLIP (gte_nclip.cpp) -------------------------------------------------
// The precise signs of the last two NCLIPs are gone (a timeline advance).
void gte_nclip_forget();

}  // namespace Kestravin::GTE
