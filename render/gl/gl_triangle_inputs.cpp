// The OpenGL renderer's count of recovered native-wide triangles (whether it
// wants precise data is gl_pgxp_depth.cpp's). While the render thread
// records, the note travels in command order and counts at its replay.
#include "render/gl/gl_triangle_inputs.h"

#include <cstring>

#include "render/gl/gl_rt.h"

extern "C" {

uint64_t s_wide_triangle_recovery_count = 0;

void gl_renderer_note_wide_triangle_recovery(int flag)
{
    if (s_rth_on == 1 && rth_record_mode()) {
        if (void* p = rt_cmd_begin(RTH_WIDE_TRI_RECOVERY, 0, 4)) {
            const int32_t v = flag;
            std::memcpy(p, &v, 4);
            rt_cmd_commit();
        }
        return;
    }
    if (flag && s_raster_ok == 1 && g_wide_cur)
        s_wide_triangle_recovery_count++;
}

uint64_t gl_renderer_wide_triangle_recovery_count(void)
{
    gl_rth_acquire("wide_triangle_recovery_count");
    return s_wide_triangle_recovery_count;
}

}
