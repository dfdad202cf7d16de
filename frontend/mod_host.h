// The frontend half of the mod host interface: what mod plugins may ask of
// the host's per-frame work.
#pragma once

extern "C" {

typedef void (*ModFrameHook)(void);
// Adds a function the per-frame work calls once per vblank, in registration
// order, after the audio update.
void mod_register_frame_hook(ModFrameHook hook);
// Runs every registered hook (the per-frame work's step).
void mod_run_frame_hooks(void);

}  // extern "C"
