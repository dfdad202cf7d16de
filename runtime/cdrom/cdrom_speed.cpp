// Load speed: the divisor by which the drive shortens its accelerable
// delays. The console's own speed is divisor 1; 0 is instant mode, a fixed
// number of sectors per 60 Hz frame. No delay ever drops below 500 cycles,
// so every step keeps its order. Also the load queries the host's per-frame
// work asks.
#include "runtime/cdrom/cdrom_internal.h"

extern "C" {
extern uint64_t s_frame_count;
}

int32_t g_disc_speed_divisor = 1;
int32_t g_instant_max_per_frame = 32;

static constexpr uint32_t k_min_accelerated_delay = 500;

uint32_t cdrom_speed_scaled(uint32_t nominal)
{
    uint32_t d;
    if (g_disc_speed_divisor == 0)
        d = CDROM_FRAME_CYCLES / uint32_t(g_instant_max_per_frame > 0 ? g_instant_max_per_frame : 1);
    else
        d = nominal / uint32_t(g_disc_speed_divisor > 0 ? g_disc_speed_divisor : 1);
    return d < k_min_accelerated_delay ? k_min_accelerated_delay : d;
}

// A load counts as going on for this many frames after its last sector.
static constexpr uint32_t k_load_tail_frames = 30;

extern "C" {

int cdrom_data_read_active(void) { return g_cdrom.reading && !g_cdrom.xa_stream_active ? 1 : 0; }

int cdrom_load_in_progress(void)
{
    const CdromState& s = g_cdrom;
    if (s.xa_stream_active)
        return 0;
    if (s.reading)
        return 1;
    return s.data_sector_seen && uint32_t(s_frame_count) - s.data_sector_frame <= k_load_tail_frames ? 1 : 0;
}

// The post-load boost is never armed here: savestates do not exist yet.
int cdrom_savestate_cd_wait_active(void) { return 0; }

int cdrom_xa_stream_active(void) { return g_cdrom.xa_stream_active ? 1 : 0; }

}  // extern "C"
