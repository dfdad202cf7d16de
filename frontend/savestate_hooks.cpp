// The front end's savestate hooks. After a load the host side drops what
// belonged to the machine before it: the local mouse's motion, the
// resolution controller's history (it holds its choice for a while) and
// everything the present paths remember of the frames before; the renderers
// take the loaded VRAM whole. Results and refusals are shown on the
// on-screen display.
#include "frontend/savestate_hooks.h"

#include <cstdio>

#include "frontend/dynres.h"
#include "frontend/input/host_osd.h"
#include "frontend/input/local_mouse.h"
#include "frontend/input/menu_state.h"
#include "frontend/presentation.h"
#include "mods/mod_runtime.h"
#include "runtime/spu/spu.h"
#include "state/savestate.h"

extern "C" {

// The projection capture's session restart (psx_projection_reset_session)
// comes first once that service exists. The mod plan's executable patches
// are written again over the loaded RAM.
void psx_frontend_on_savestate_loaded(void)
{
    psx_local_mouse_reset();
    mod_runtime_on_savestate_loaded();
    dynres_on_savestate_loaded();
    present_after_savestate_load();
}

void psx_frontend_on_rb_snap_loaded(void)
{
    spu_output_flush();
    present_after_savestate_load();
}

void psx_frontend_on_savestate_notify(int operation, int slot, int ok)
{
    const bool load = operation == 1;
    char text[64];
    std::snprintf(text, sizeof text, load ? (ok ? "Loaded slot %d" : "Load failed slot %d")
                                          : (ok ? "Saved slot %d" : "Save failed slot %d"),
                  slot + 1);
    host_osd_push(text, 2000);
    if (!ok)
        return;
    if (load) {
        // Buttons still held from the menu must not reach the loaded game.
        psx_local_mouse_reset();
        savestate_input_guard_start();
    } else {
        psx_savestate_menu_note_slots_changed();
    }
}

void psx_frontend_on_savestate_refused(int, int, const char* text) { host_osd_push(text, 3000); }

}  // extern "C"
