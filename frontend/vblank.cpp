// The per-frame host work, in its fixed order.
#include "frontend/vblank.h"

#include "debug/debug_hooks.h"
#include "frontend/startup.h"
#include "runtime/core/psx_scheduler.h"

extern "C" {

VblankHostResult sdl_vblank_present_body(void)
{
    VblankHostResult r{0, 0, -1};
    psx_scheduler_top_level_resume_clear();
    s_frame_count++;
    if (g_headless) {
        r.present_skipped = 1;
        return r;
    }
    return r;
}

void sdl_vblank_present(void) { (void)sdl_vblank_present_body(); }
}
