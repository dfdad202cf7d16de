// The front end's savestate hooks. After a load the host side drops what
// belonged to the machine before it: the local mouse's motion, the
// resolution controller's history (it holds its choice for a while) and
// everything the present paths remember of the frames before; the renderers
// take the loaded VRAM whole.
#include "frontend/savestate_hooks.h"

#include "frontend/dynres.h"
#include "frontend/input/local_mouse.h"
#include "frontend/presentation.h"
#include "state/savestate.h"

extern "C" {

// Two steps come here once their services exist: the projection capture's
// session restarts (psx_projection_reset_session) before the mouse, and the
// mod plan's executable patches are written again over the loaded RAM
// (mod_runtime_on_savestate_loaded) after it.
void psx_frontend_on_savestate_loaded(void)
{
    psx_local_mouse_reset();
    dynres_on_savestate_loaded();
    present_after_savestate_load();
}

void psx_frontend_on_savestate_notify(int operation, int, int ok)
{
    if (operation == 0 && ok)
        psx_savestate_menu_note_slots_changed();
}

// The refusal is already on standard error and the menu stays as it was.
void psx_frontend_on_savestate_refused(int, int, const char*) {}

}  // extern "C"
