// Host audio output: the SPU's output ring reaches the host sound device.
// Three layers: a thin wrapper around one SDL audio device (SDL2 converts
// to whatever the device uses; `psx_sdl_audio_*`); the pump, run on the
// emulation thread at every guest vblank and from the guest scheduler's SPU
// sample events, which moves rendered frames into the resampling ring under
// the device lock; and the device's callback thread, which pulls resampled
// frames out of the ring at its own pace. The legacy mode
// (KESTRAVIN_AUDIO_LEGACY) queues frames straight into the device instead.
// The per-vblank audio gate decides whether audio plays, is muted or is
// sunk during turbo loads.
#pragma once

#include <cstdint>

#include "frontend/audio/rab.h"

extern "C" {

// ---- the device ----------------------------------------------------------------------
// The pull callback: fills length bytes of buffer.
typedef void (*PsxAudioPullFn)(void* user, uint8_t* buffer, int length);

struct PsxSdlAudioRequest {
    int rate;                // Hz
    int format;              // SDL audio format (0x8010: signed 16-bit little-endian)
    uint8_t channels;
    uint16_t buffer_frames;  // copied to the result only
    uint8_t pull;            // informational
    PsxAudioPullFn callback; // null: frames are queued (legacy mode)
    void* userdata;
};

extern uint32_t sdl_audio_device;   // 0 = none
extern int32_t g_audio_freq;        // requested rate, 44100 unless configured
extern int32_t g_audio_host_rate;   // the rate the device was opened at
extern int32_t g_audio_buffer_ms;   // the ring's target fill, 180 unless configured

// Opens the default playback device for the request (SDL's dummy driver
// stands in when no sound device is present): the device id, or 0 when the
// request is null, a device is already open or the open fails. obtained (if
// not null) gets the requested rate, format, channels and buffer frames.
uint32_t psx_sdl_audio_open(const PsxSdlAudioRequest* request, PsxSdlAudioRequest* obtained);
// The device's data callback: the pull callback fills the device's buffer
// in chunks of at most 16 KiB.
void psx_sdl3_audio_feed(void* user, uint8_t* stream, int additional);
// 0, or -1 without a device. The device argument is not used.
int psx_sdl_audio_resume(uint32_t device);
void psx_sdl_audio_close(void);
void psx_sdl_audio_clear(void);
uint32_t psx_sdl_audio_queued_size(void);
int psx_sdl_audio_queue(uint32_t device, const void* bytes, uint32_t length);
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);

// ---- start and stop (start-up's audio step) --------------------------------------------
// Opens the device (with the resampling ring unless in legacy mode), sets
// the host rate and tap 2's rate and resumes it; a failure leaves the run
// silent without a message. Then installs the pumps.
void psx_audio_open_device(void);
// Installs the mid-frame pump and the SPU output gate, then runs the first
// pump (every mode, headless too).
void psx_audio_install_pumps(void);
// Closes the device and the ring (shutdown).
void psx_audio_shutdown(void);

// ---- pumps and the gate ------------------------------------------------------------------
void sdl_audio_pump(int sink);
void sdl_audio_pump_midframe(void);
// The per-vblank audio gate: live is 0 while the movie skip acts on the
// guest, turbo is the load acceleration of this vblank.
void sdl_audio_update(int live, int turbo);
// The SPU output gate: true while the audio gate mutes (or netplay
// re-simulates, or a self-check window records or replays).
int spu_output_suppressed(void);
// The default mode's pull callback.
void sdl_drc_callback(void* user, uint8_t* buffer, int length);
// The legacy mode: KESTRAVIN_AUDIO_LEGACY set, not empty and not starting
// with '0'; read once.
int audio_legacy_mode(void);
int psx_audio_legacy_value(const char* value);

extern int g_audio_cycle_resync;        // drop all pending audio at the next pump
extern int g_audio_unmute_resync;       // take a new underrun baseline
extern uint8_t g_turbo_audio_sink_enabled;
extern uint8_t g_turbo_audio_sink_active;
extern uint64_t g_turbo_audio_sink_frames;
extern uint64_t g_legacy_underruns;

// ---- statistics ----------------------------------------------------------------------------
// Fill, target, underruns, drops, correction, legacy flag and host rate:
// 1 from the resampling ring, else nonzero while a device is open.
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                        double* correction, int* legacy, int* host_rate);
// The resampling ring, for diagnostics and tests (null until it is ready).
const RabState* psx_audio_drc(void);

}  // extern "C"
