// Host audio output. The device opens and runs; the SPU renders nothing yet
// and the resampling ring is not built, so the device is fed silence and
// the pumps have nothing to move.
#include "frontend/audio/host_audio.h"

#include <cstring>

#include <SDL.h>

#include "runtime/core/psx_interrupts.h"

extern "C" {
uint32_t sdl_audio_device = 0;
int32_t g_audio_freq = 44100;
int32_t g_audio_host_rate = 0;
}

// The gate's state as the last pump was told it (1 live).
static int s_audio_gate = 0;

// SDL's audio thread: the resampling ring's output goes here.
static void sdl_drc_callback(void*, Uint8* stream, int len) { std::memset(stream, 0, static_cast<size_t>(len)); }

extern "C" {

// Starts SDL's audio on the dummy driver, which keeps a device's timing
// without sound hardware.
static bool init_dummy_audio()
{
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

uint32_t psx_sdl_audio_open(int32_t* rate)
{
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 && !init_dummy_audio())
        return 0;
    SDL_AudioSpec want{}, have{};
    want.freq = g_audio_freq;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 1024;
    want.callback = sdl_drc_callback;
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    const char* driver = SDL_GetCurrentAudioDriver();
    if (dev == 0 && !(driver && std::strcmp(driver, "dummy") == 0) && init_dummy_audio())
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0)
        return 0;
    // No change is allowed, so SDL converts: the device runs at the request.
    if (rate)
        *rate = want.freq;
    return dev;
}

void psx_sdl_audio_resume(uint32_t device, int32_t) { SDL_PauseAudioDevice(device, 0); }
void psx_sdl_audio_clear(void) {}
void psx_sdl_audio_close(uint32_t device) { SDL_CloseAudioDevice(device); }

void sdl_audio_pump(int state) { s_audio_gate = state; }
void sdl_audio_pump_midframe(void) {}
void sdl_audio_update(int, int) { sdl_audio_pump(1); }

void psx_audio_install_pumps(void)
{
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    if (s_audio_gate != 1)
        sdl_audio_pump(2);
}
}
