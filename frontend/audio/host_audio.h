// Host audio output: the SDL audio device that the SPU's output reaches
// through the resampling ring, and the per-frame audio gate.
#pragma once

extern "C" {

// The per-frame audio gate: live is 0 while the movie skip mutes the frame,
// turbo is the load acceleration of this frame. Pumps what the SPU made.
void sdl_audio_update(int live, int turbo);

}  // extern "C"
