// The renderer's half of render passes while it is not built: the OpenGL
// back end has no pass backups, generation slots or temporal blending yet,
// so it cannot run any kind of pass (status 1) and refuses every begin.
#include "render/framegen/render_pass_gl.h"

#include "platform/clock.h"

namespace {
int32_t s_flip_shown = 0;
}

extern "C" {

int32_t gl_renderer_pass_unavailable(void) { return RENDER_PASS_GL_CANNOT; }
int32_t gl_renderer_local_view_unavailable(void) { return RENDER_PASS_GL_CANNOT; }
int32_t gl_renderer_pass_ready(void) { return gl_renderer_pass_unavailable() == RENDER_PASS_READY; }

int32_t gl_renderer_pass_begin(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t) { return 0; }
int32_t gl_renderer_local_view_begin(int32_t, int32_t, int32_t, int32_t) { return 0; }
void gl_renderer_pass_end(uint32_t, int32_t) {}
int32_t gl_renderer_local_view_end(int32_t) { return 0; }

void gl_renderer_pass_begin_diag(PassBeginDiag* out)
{
    if (!out)
        return;
    *out = PassBeginDiag{};
    out->reason = "gl_status";
    out->status = RENDER_PASS_GL_CANNOT;
}

uint32_t gl_renderer_pass_leaks(void) { return 0; }
int32_t gl_renderer_pass_verify_vram(void) { return 1; }
void gl_renderer_pass_note_cost(uint64_t) {}
void gl_renderer_pass_service_presents(void) {}
int32_t gl_renderer_pass_set_flip_shown(int32_t flag)
{
    s_flip_shown = flag != 0;
    return s_flip_shown;
}
void gl_renderer_stereo_reset(void) {}

uint64_t gl_renderer_perf_ticks(void) { return KestravinV4::host_clock_mono_ns(); }
uint64_t gl_renderer_perf_frequency(void) { return 1000000000u; }

}  // extern "C"
