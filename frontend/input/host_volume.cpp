// The host volume level (see host_volume.h).
#include "frontend/input/host_volume.h"

namespace {
// Holds one level that both setters clamp to 0-100 before storing.
int32_t s_volume = 100;
int32_t clamp_volume(int32_t v) { return v < 0 ? 0 : v > 100 ? 100 : v; }
}  // namespace

extern "C" {
int32_t host_volume_get(void) { return s_volume; }
void host_volume_set(int32_t level) { s_volume = clamp_volume(level); }
int32_t host_volume_adjust(int32_t delta)
{
    // Added in 64 bits: 100 plus INT32_MAX clamps to 100 instead of overflowing.
    const int64_t v = int64_t(s_volume) + delta;
    s_volume = v < 0 ? 0 : v > 100 ? 100 : int32_t(v);
    return s_volume;
}
}
