// What the savestate service tells the front end: a load finished at a safe
// guest point, a request finished, a request was refused. Operation 0 is a
// save, 1 a load. Emulation thread.
#pragma once

extern "C" {

void psx_frontend_on_savestate_loaded(void);
// After the self-check reloaded its snapshot: pending audio dropped, VRAM
// restaged and the present invalidated.
void psx_frontend_on_rb_snap_loaded(void);
void psx_frontend_on_savestate_notify(int operation, int slot, int ok);
void psx_frontend_on_savestate_refused(int operation, int slot, const char* text);

}  // extern "C"
