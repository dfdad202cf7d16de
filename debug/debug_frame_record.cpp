// The per-frame recorder and the override getters. Nothing in this build
// calls the recorder (the host vblank advances the frame counter itself);
// the pad sampling reads the overrides once a frame, after the frame's real
// input was recorded.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "platform/host_env.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

// Slot n describes the picture at position n of g_disp_images. Both are indexed by frame &
// (k_disp_ring - 1), so k_disp_ring has to stay a power of two.
DisplayRingSlot g_disp_ring[k_disp_ring] = {};
uint16_t* g_disp_images = nullptr;
bool g_capture_frozen = false;

namespace {

int s_fmv_quiet = 0;
// -1 until debug_server_set_fmv_quiet first reads the environment, then 0 or 1 for the rest of the
// run.
int s_fmv_quiet_allowed = -1;

bool display_capture_on()
{
    static int on = -1;
    if (on < 0) {
        char v[8];
        // Only a value starting with '0' turns the ring off; a failed copy leaves it on. The
        // answer is cached, so later changes to the variable have no effect.
        on = !(host_env_copy("PSX_DISPLAY_RING", v, sizeof v) && v[0] == '0');
    }
    return on != 0;
}

void capture_display(uint64_t frame)
{
    if (!g_disp_images) {
        // One full VRAM image of 16-bit words per slot, allocated on the first capture. After a
        // failed allocation the pointer stays null and the next frame tries again.
        g_disp_images = static_cast<uint16_t*>(std::malloc(size_t{k_disp_ring} * k_vram_words * 2));
        if (!g_disp_images)
            return;
    }
    DisplayRingSlot& s = g_disp_ring[frame & (k_disp_ring - 1)];
    s.frame = static_cast<uint32_t>(frame);
    // Cleared before the early return and set again only after the copy, so a frame with the
    // display off keeps its number but cannot pass off the slot's older picture as its own.
    s.valid = 0;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0)
        return;
    // The display origin travels as y in the high half and x in the low half: x 320, y 240 becomes
    // 0x00F00140.
    gpu_timeline_note(8, (static_cast<uint32_t>(d.display_y) << 16) | static_cast<uint32_t>(d.display_x), 0);
    s.info = d;
    uint16_t* image = g_disp_images + size_t{frame & (k_disp_ring - 1)} * k_vram_words;
    // A 24-bit display goes straight to the CPU's VRAM copy without asking the GL renderer; other
    // depths use that copy only when the peek returns 0.
    if (d.depth24 || !gl_renderer_fbo_peek_deferred(0, 0, 1024, 512, image))
        std::memcpy(image, gpu_get_vram(), k_vram_words * 2);
    s.valid = 1;
}

}  // namespace

}  // namespace KestravinV4::dbg

using namespace KestravinV4::dbg;

extern "C" {

void debug_server_record_frame(void)
{
    // Quiet mode still advances both counters but writes no record. The skipped slots keep older
    // frame numbers, which is how the freeze dump recognises them and leaves them out.
    if (s_fmv_quiet) {
        s_frame_count++;
        g_history_count = s_frame_count;
        return;
    }
    if (!g_frame_history || !s_cpu)
        return;
    const uint64_t frame = s_frame_count;
    FrameRecord& r = g_frame_history[frame % k_history_frames];
    // The slot is reused every k_history_frames frames, so it is reset first; otherwise a disabled
    // snapshot would show the bytes of an older frame.
    r = FrameRecord{};
    r.frame = static_cast<uint32_t>(frame);
    r.verify = -1;
    std::memcpy(r.gpr, s_cpu->gpr, sizeof r.gpr);
    r.hi = s_cpu->hi;
    r.lo = s_cpu->lo;
    r.sr = s_cpu->cop0[PSX_COP0_SR];
    r.cause = s_cpu->cop0[PSX_COP0_CAUSE];
    r.epc = s_cpu->cop0[PSX_COP0_EPC];
    r.i_stat = i_stat;
    r.i_mask = i_mask;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    r.disp[0] = static_cast<uint16_t>(d.display_x);
    r.disp[1] = static_cast<uint16_t>(d.display_y);
    r.disp[2] = static_cast<uint16_t>(d.width);
    r.disp[3] = static_cast<uint16_t>(d.height);
    r.off = d.disabled ? 1 : 0;
    r.pad = static_cast<uint16_t>(sio_get_pad_buttons());
    r.sio_stat = sio_peek_stat();
    r.sio_ctrl = sio_peek_ctrl();
    r.total_dispatches = frame;
    std::strcpy(r.last_func, "(no tracking)");
    for (int i = 0; i < 4; i++) {
        r.snap_addr[i] = g_snapshots.addr[i];
        // An address of 0 counts as no snapshot even when enabled. The address itself is recorded
        // either way.
        if (g_snapshots.enabled[i] && g_snapshots.addr[i])
            for (uint32_t b = 0; b < 128; b++)
                r.snap[i][b] = psx_read_byte(g_snapshots.addr[i] + b);
    }
    if (display_capture_on() && !g_capture_frozen)
        capture_display(frame);
    s_frame_count = frame + 1;
    g_history_count = s_frame_count;
    if (g_fp_ring) {
        // The entry carries the count after the increment: the call that fills history record 41
        // stores 42 here.
        g_fp_ring[g_fp_head] = {static_cast<uint32_t>(s_frame_count), g_fp, psx_cycle_count};
        g_fp_head = (g_fp_head + 1) % k_fp_ring;
        g_fp_total++;
    }
}

int debug_server_get_input_override(void)
{
    // An active route wins over the plain override once its start frame is reached. Each call uses
    // up one frame, so a second call within a frame would shorten the step.
    InputOverrides& in = g_input;
    if (in.route_active && in.route_index < in.route_count && s_frame_count >= in.route_start) {
        const int result = in.route[in.route_index].buttons;
        // With route_left at 2, two calls return this step's buttons and the second loads the next
        // step's frame count. A count of 0 is not decremented, so that step holds until something
        // else changes the route.
        if (in.route_left != 0 && --in.route_left == 0) {
            if (++in.route_index < in.route_count)
                in.route_left = in.route[in.route_index].frames;
            else
                in.route_active = false;
        }
        return result;
    }
    // The value is taken before the countdown, so the last frame still gets its buttons: with
    // frames at 1 this call returns them and the next returns -1, meaning no override. With frames
    // at 0 the override has no time limit.
    const int result = in.buttons;
    if (in.buttons >= 0 && in.frames > 0 && --in.frames == 0)
        in.buttons = -1;
    return result;
}

int debug_server_get_input_override_port2(void)
{
    InputOverrides& in = g_input;
    const int result = in.buttons2;
    if (in.buttons2 >= 0 && in.frames2 > 0 && --in.frames2 == 0)
        in.buttons2 = -1;
    return result;
}

int debug_server_get_axis_override(int* sticks)
{
    // On 0 the caller's array is left untouched, so the return value decides whether it may be
    // read.
    if (!g_input.axis)
        return 0;
    if (sticks)
        for (int i = 0; i < 4; i++)
            sticks[i] = g_input.sticks[i];
    return 1;
}

int debug_server_get_host_pad(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt)
{
    const InputOverrides& in = g_input;
    if (!in.host_pad)
        return 0;
    if (buttons)
        *buttons = in.host_buttons;
    if (axes)
        *axes = in.host_axes;
    if (lt)
        *lt = in.host_lt;
    if (rt)
        *rt = in.host_rt;
    return 1;
}

int debug_server_get_pad_type_override(void) { return g_input.pad_type; }

int debug_server_get_trigger_override(int* lt, int* rt)
{
    if (!g_input.trigger)
        return 0;
    if (lt)
        *lt = g_input.lt;
    if (rt)
        *rt = g_input.rt;
    return 1;
}

int debug_server_turbo_enabled(void) { return g_input.turbo != 0; }

void debug_server_set_fmv_quiet(int on)
{
    if (s_fmv_quiet_allowed < 0) {
        char v[8];
        // Read once, on the first request. A value starting with '0' vetoes quiet mode, and later
        // requests to turn it on are then ignored.
        s_fmv_quiet_allowed = !(KestravinV4::host_env_copy("PSX_DEBUG_FMV_QUIET", v, sizeof v) && v[0] == '0');
    }
    s_fmv_quiet = on && s_fmv_quiet_allowed ? 1 : 0;
}

int debug_server_fmv_quiet(void) { return s_fmv_quiet; }
int debug_server_check_watchpoints(void) { return s_fmv_quiet; }  // no watchpoint is evaluated

}  // extern "C"
