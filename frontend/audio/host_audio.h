// Host audio output: the SDL audio device that the SPU's output reaches
// through the resampling ring, the per-frame audio gate and the pumps that
// move the SPU's samples towards the device.
#pragma once

#include <cstdint>

extern "C" {

// ---- the device ----------------------------------------------------------------------
extern uint32_t sdl_audio_device;  // 0 = none
extern int32_t g_audio_freq;       // requested rate, 44100
extern int32_t g_audio_host_rate;  // the rate the device was opened at

// Opens the device: g_audio_freq, signed 16-bit stereo, 1024-frame buffer,
// pulling from the resampling ring. SDL's dummy driver stands in when no
// sound device is present. 0 when it cannot open; *rate gets the rate.
uint32_t psx_sdl_audio_open(int32_t* rate);
void psx_sdl_audio_resume(uint32_t device, int32_t rate);
void psx_sdl_audio_clear(void);
void psx_sdl_audio_close(uint32_t device);

// ---- pumps ---------------------------------------------------------------------------------
// Moves what the SPU rendered towards the device (once per frame and at
// the SPU's sample events).
void sdl_audio_pump(int state);
void sdl_audio_pump_midframe(void);
// The per-frame audio gate: live is 0 while the movie skip mutes the frame,
// turbo is the load acceleration of this frame.
void sdl_audio_update(int live, int turbo);
// Installs the mid-frame pump and runs the first pump (start-up, every mode).
void psx_audio_install_pumps(void);

}  // extern "C"
