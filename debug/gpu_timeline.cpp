// The GPU timeline: the last 32768 GPU and presentation events (vblanks,
// display-start and draw-area changes, linked-list walks, presents, fills)
// in guest-cycle order, filled whether or not the debug server runs.
#include "debug/debug_hooks.h"

#include "runtime/core/psx_timing.h"

static GpuTimelineRecord s_ring[GPU_TIMELINE_RECORDS];
static uint64_t s_total = 0;
static bool s_frozen = false;

extern "C" {

void gpu_timeline_note(uint32_t kind, uint32_t a, uint32_t b)
{
    if (s_frozen)
        return;
    GpuTimelineRecord& r = s_ring[s_total % GPU_TIMELINE_RECORDS];
    r.cycle = psx_get_cycle_count();
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.a = a;
    r.b = b;
    r.kind = static_cast<uint8_t>(kind);
    s_total++;
}

int gpu_timeline_set_frozen(int flag)
{
    s_frozen = flag != 0;
    return s_frozen;
}

uint64_t gpu_timeline_total(void) { return s_total; }

int gpu_timeline_get(uint64_t sequence, GpuTimelineRecord* out)
{
    // The record carries no sequence number: it is held while no newer
    // event has been written into its slot.
    if (!out || sequence >= s_total || s_total - sequence > GPU_TIMELINE_RECORDS)
        return 0;
    *out = s_ring[sequence % GPU_TIMELINE_RECORDS];
    return 1;
}

const char* gpu_timeline_kind_name(uint32_t kind)
{
    static const char* const k_names[] = {"?",       "vblank",       "disp_start",   "draw_area", "ll_start",
                                          "ll_end",  "present",      "present_skip", "disp_capture", "fill"};
    return kind < sizeof k_names / sizeof *k_names ? k_names[kind] : "?";
}

}
