// The GPU's guest ports until the command processor is built: reads answer
// 0 and commands are accepted and dropped, except the two GP1 commands that
// choose the video standard (reset, display mode). Also the vblank hand-off:
// the interrupt and the host's per-frame callback.
#include "runtime/gpu/gpu.h"

#include "runtime/core/psx_interrupts.h"

// ---- vblank hand-off ------------------------------------------------------------
static GpuVblankCallback s_vblank_callback = nullptr;
static uint8_t s_present_pending = 0;  // owed by a deferred vblank

extern "C" {

uint32_t gpu_read_gpuread(void) { return 0; }
uint32_t gpu_read_gpustat(void) { return 0; }
void gpu_set_gp0_source(uint32_t) {}
void gpu_write_gp0(uint32_t) {}

void gpu_write_gp1(uint32_t word)
{
    switch (word >> 24) {
    case 0x00:  // reset: back to NTSC whatever the power-on standard was
        psx_video_timing_set_pal(0);
        break;
    case 0x08:  // display mode: bit 3 is the standard
        psx_video_timing_set_pal(static_cast<int>((word >> 3) & 1u));
        break;
    default:
        break;
    }
}

// The interrupt is raised before the callback runs, so that whatever the
// host does at the frame boundary sees this frame's vblank pending.
void gpu_vblank_tick(void)
{
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    if (s_vblank_callback)
        s_vblank_callback();
}

void gpu_set_vblank_callback(GpuVblankCallback fn) { s_vblank_callback = fn; }
uint8_t gpu_vblank_present_pending(void) { return s_present_pending; }

void gpu_vblank_clear_deferred_present(void) { s_present_pending = 0; }

}  // extern "C"
