// The host volume: a 0-100 level (100 at start) that the audio pump applies
// to everything it delivers. Emulation thread; a plain 32-bit value.
#pragma once

#include <cstdint>

extern "C" {
int32_t host_volume_get(void);
// Clamps to 0-100 and stores.
void host_volume_set(int32_t level);
// The stored volume plus delta, clamped to 0-100; returns it.
int32_t host_volume_adjust(int32_t delta);
}
