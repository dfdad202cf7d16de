// Host audio output. The SPU renders nothing yet, so the per-frame pump has
// nothing to move.
#include "frontend/audio/host_audio.h"

extern "C" {
void sdl_audio_update(int, int) {}
}
