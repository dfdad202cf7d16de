// The OpenGL renderer's note of recovered native-wide triangles, which it
// does not keep yet (whether it wants precise data is gl_pgxp_depth.cpp's).
// While the render thread records, the note travels in command order.
#include "render/gl/gl_triangle_inputs.h"

#include <cstring>

#include "render/gl/gl_rt.h"

extern "C" {
void gl_renderer_note_wide_triangle_recovery(int flag)
{
    if (s_rth_on != 1 || !rth_record_mode())
        return;
    if (void* p = rt_cmd_begin(RTH_WIDE_TRI_RECOVERY, 0, 4)) {
        const int32_t v = flag;
        std::memcpy(p, &v, 4);
        rt_cmd_commit();
    }
}
}
