// The capture freeze point: one mark stops the GP0 ring, the present image
// ring and the GPU timeline where they are and keeps a wide picture of the
// displayed frame beside them, so a client can read all of it afterwards.
// Only the capture_mark command's release thaws them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/png_writer.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_renderer.h"

namespace KestravinV4::dbg {

CaptureMark g_capture;

}  // namespace KestravinV4::dbg

using namespace KestravinV4::dbg;

extern "C" {

const char* write_wide_png(const char* path, unsigned* width, unsigned* height)
{
    gl_renderer_sync_cpu();
    if (!gr_wide_supported())
        return "active backend has no wide compositor";
    // The columns native-wide adds beside the 4:3 picture: none while the
    // frame is held at 4:3, whatever the configured offset.
    const int extra = ws_nw_extra();
    if (extra < 1)
        return "native-wide not engaged (extra=0; need a wide game frame)";
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0)
        return "display disabled";
    const int scale = gr_scale() < 1 ? 1 : gr_scale();
    const int viewport = static_cast<int>(gpu_ws_netplay_local_viewport_width());
    const int pic_w = viewport >= 1 ? viewport : d.width + extra;
    const int base = viewport >= 1 ? static_cast<int>(gpu_ws_netplay_local_viewport_base_x()) : d.display_x;
    const int w = scale * pic_w, h = scale * d.height;
    std::vector<uint32_t> argb;
    std::vector<uint8_t> rgb;
    try {
        argb.assign(size_t(w) * size_t(h), 0);
        rgb.resize(size_t(w) * size_t(h) * 3);
    } catch (...) {
        return "alloc failed";
    }
    if (!gr_render_wide_display(argb.data(), w * 4, base, d.display_y, d.height))
        return "no wide surface for displayed buffer";
    for (size_t i = 0; i < argb.size(); i++) {
        rgb[i * 3] = static_cast<uint8_t>(argb[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(argb[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(argb[i]);
    }
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return "cannot open file";
    const int ok = png_write_rgb(f, rgb.data(), w, h);
    // A close that fails lost data too: the picture was not written.
    if (std::fclose(f) != 0 || !ok)
        return "png encode failed";
    if (width)
        *width = static_cast<unsigned>(w);
    if (height)
        *height = static_cast<unsigned>(h);
    return nullptr;
}

void debug_server_capture_mark(void)
{
    CaptureMark& c = g_capture;
    if (g_capture_frozen)
        return;
    c.frame = s_frame_count;
    c.count++;
    std::snprintf(c.wide_path, sizeof c.wide_path, "capture_mark_%llu_wide.png",
                  static_cast<unsigned long long>(c.frame));
    c.wide_ok = write_wide_png(c.wide_path, nullptr, nullptr) == nullptr;
    g_capture_frozen = true;
    gpu_gp0_ring_set_frozen(1);
    gl_rth_acquire("capture_mark");
    present_image_ring_set_frozen(1);
    gpu_timeline_set_frozen(1);
}

}  // extern "C"
