// The renderer's side of dynamic resolution, as it stands: no statistics,
// no ledger, no producer waits and no run-time scale step, so the host's
// controllers find no ceiling and stay off. The render thread's frame
// costs are measured in gl_rt_measure.cpp.
#include "render/gl/gl_dynres.h"

extern "C" {

int32_t gl_renderer_set_dynamic_resolution(int) { return 0; }
int32_t gl_renderer_dynamic_resolution_ceiling(void) { return 0; }

void gl_renderer_dynres_stats(GlDynresStats* out)
{
    if (out)
        *out = GlDynresStats{};
}

void gl_renderer_host_ledger(GlHostLedger* out)
{
    if (out)
        *out = GlHostLedger{};
}

int gl_renderer_step_internal_scale_now(int32_t) { return 0; }

uint64_t gl_renderer_render_thread_producer_wait_ns(void) { return 0; }

void gl_renderer_frame_gen_costs(uint64_t* generated, uint64_t* measured, uint64_t* ns)
{
    if (generated)
        *generated = 0;
    if (measured)
        *measured = 0;
    if (ns)
        *ns = 0;
}

void gl_renderer_frame_gen_hold(int, double) {}
}
