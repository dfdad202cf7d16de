// Pictures of the guest display as 8-bit RGB PNGs: the displayed area at
// native and at internal resolution, the wide surfaces, a fixed window of
// VRAM, the presented frame (staged for the presenter), the host's
// on-screen text and the frames the display ring kept, whose raw VRAM can
// be written too. A client's path is outside input: every file
// lands inside the server's output folder (debug_output_path), and the
// reply echoes the path as the client gave it.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "enhance/widescreen.h"
#include "frontend/input/host_osd.h"
#include "frontend/png_writer.h"
#include "frontend/screenshot.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/vk_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

namespace KestravinV4::dbg {

namespace {

struct OutPath {
    char asked[512];   // as the client gave it (or the default)
    char shown[1100];  // asked, escaped for the reply
    char file[640];    // where it is written
};

// The path argument (dflt when absent, a required one when dflt is null)
// resolved inside the output folder; false after the error reply.
bool out_path(int id, const char* line, const char* dflt, const char* missing, OutPath& p)
{
    if (!json_get_str(line, "path", p.asked, sizeof p.asked)) {
        if (!dflt) {
            send_error(id, missing);
            return false;
        }
        std::snprintf(p.asked, sizeof p.asked, "%s", dflt);
    }
    if (const char* refused = debug_output_path(p.asked, p.file, sizeof p.file)) {
        send_error(id, refused);
        return false;
    }
    json_escape(p.shown, sizeof p.shown, p.asked);
    return true;
}

// The reply of a picture written: its path, size and, for the scaled
// forms, the scale (none when below 1).
void send_picture(int id, const OutPath& p, int64_t w, int64_t h, int scale = 0)
{
    char tail[32] = "";
    if (scale >= 1)
        std::snprintf(tail, sizeof tail, ",\"scale\":%d", scale);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%lld,\"height\":%lld%s}", id, p.shown,
                          static_cast<long long>(w), static_cast<long long>(h), tail);
}

// Opens the file, fills w x h RGB pixels and writes them; false after the
// error reply (a file already opened stays as far as it was written).
bool write_png(int id, const char* file, int w, int h, const std::function<void(uint8_t*)>& fill,
               const char* write_error = "png encode failed")
{
    FILE* f = std::fopen(file, "wb");
    if (!f) {
        send_error(id, "cannot open file");
        return false;
    }
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(size_t(w) * size_t(h) * 3);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        send_error(id, "alloc failed");
        return false;
    }
    fill(rgb.data());
    const bool ok = png_write_rgb(f, rgb.data(), w, h) == 1;
    // A close that fails lost data too: the picture was not written.
    if (std::fclose(f) != 0 || !ok) {
        send_error(id, write_error);
        return false;
    }
    return true;
}

// Renderer surfaces hold 0x00RRGGBB (the top byte is ignored).
void fill_argb(const uint32_t* px, size_t count, uint8_t* rgb)
{
    for (size_t i = 0; i < count; i++) {
        rgb[i * 3] = static_cast<uint8_t>(px[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(px[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(px[i]);
    }
}

// Scratch pixels left uninitialised: a wide dump's buffer is sized for the
// largest surface, and only the pages the renderer writes get touched.
std::unique_ptr<uint32_t[]> scratch_pixels(size_t count)
{
    return std::unique_ptr<uint32_t[]>(new (std::nothrow) uint32_t[count]);
}

// The whole wide surface serving base into px; false when there is none
// (or the renderer reported a size that does not fit what it wrote).
bool dump_wide(uint32_t* px, uint32_t capacity, int base, uint32_t* w, uint32_t* h)
{
    *w = *h = 0;
    const int n = gr_wide_dump_full(px, capacity, w, h, base);
    return n >= 1 && *w >= 1 && *h >= 1 && uint64_t(*w) * *h <= uint64_t(n) && uint64_t(n) <= capacity;
}

void fill_display(const GpuDisplayInfo& d, int w, int h, uint8_t* rgb)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = rgb + (size_t(y) * w + x) * 3;
            gpu_display_pixel_rgb(&d, x, y, &p[0], &p[1], &p[2]);
        }
}

// The display ring's slot for the frame argument; null after the error
// reply. The render thread is parked first, as the recorder may be
// copying into the ring from it.
const DisplayRingSlot* ring_slot(int id, const char* line, long* frame, OutPath& p)
{
    gl_renderer_render_thread_sync("display_ring");
    *frame = arg_int(line, "frame", -1);
    if (*frame < 0) {
        send_error(id, "missing frame");
        return nullptr;
    }
    if (!out_path(id, line, nullptr, "missing path", p))
        return nullptr;
    if (!g_disp_images) {
        send_error(id, "display ring not started");
        return nullptr;
    }
    const DisplayRingSlot& s = g_disp_ring[static_cast<uint64_t>(*frame) & (k_disp_ring - 1)];
    if (!s.valid || s.frame != static_cast<uint32_t>(*frame)) {
        send_error(id, "frame not in display ring");
        return nullptr;
    }
    return &s;
}

const uint16_t* ring_image(const DisplayRingSlot& s) { return g_disp_images + size_t(&s - g_disp_ring) * k_vram_words; }

}  // namespace

void handle_screenshot_file(int id, const char* line)
{
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0)
        return send_error(id, "display disabled");
    OutPath p;
    if (!out_path(id, line, "psx_screenshot.png", nullptr, p))
        return;
    if (!d.depth24) {
        gl_renderer_sync_cpu();
        vk_renderer_sync_cpu();
    }
    const int w = d.width < 640 ? d.width : 640, h = d.height < 512 ? d.height : 512;
    if (!write_png(id, p.file, w, h, [&](uint8_t* rgb) { fill_display(d, w, h, rgb); }))
        return;
    send_picture(id, p, w, h);
}

// The display area at the renderer's internal scale: read back from the
// OpenGL image when it is scaled, else the back end's scaled surface, else
// the native picture (reported as scale 1).
void handle_screenshot_hires(int id, const char* line)
{
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width <= 0 || d.height <= 0)
        return send_error(id, "display disabled");
    if (d.depth24)
        return send_error(id, "24bpp scanout (unsupported)");
    OutPath p;
    if (!out_path(id, line, "psx_screenshot_hires.png", nullptr, p))
        return;
    int scale = gr_scale() < 1 ? 1 : gr_scale();
    const int w = d.width < 640 ? d.width : 640, h = d.height < 512 ? d.height : 512;
    const size_t count = size_t(scale) * w * scale * h;
    const std::unique_ptr<uint32_t[]> px = scratch_pixels(count);
    if (!px)
        return send_error(id, "alloc failed");
    bool have = false;
    if (gr_backend() == GR_BACKEND_OPENGL && scale > 1) {
        int got_w = 0, got_h = 0;
        have = gl_renderer_read_display_hires(d.display_x, d.display_y, w, h, px.get(), int64_t(count), &got_w,
                                              &got_h) >= 1 &&
               got_w == scale * w && got_h == scale * h;
    }
    if (!have)
        have = gr_render_display_hires(px.get(), scale * w * 4, d.display_x, d.display_y, w, h) >= int64_t(count);
    if (!have) {
        scale = 1;
        have = gr_render_display(px.get(), w * 4, d.display_x, d.display_y, w, h) >= w * h;
    }
    if (!have)
        return send_error(id, "no display surface");
    const int pw = scale * w, ph = scale * h;
    if (!write_png(id, p.file, pw, ph, [&](uint8_t* rgb) { fill_argb(px.get(), size_t(pw) * ph, rgb); }))
        return;
    send_picture(id, p, pw, ph, scale);
}

// The whole wide surface of one frame buffer, margins and rows the display
// does not show included.
void handle_wide_full(int id, const char* line)
{
    const long base = arg_int(line, "base_x", 0);
    OutPath p;
    if (!out_path(id, line, "psx_wide_full.png", nullptr, p))
        return;
    gl_renderer_sync_cpu();
    constexpr uint32_t k_capacity = 4194304;
    const std::unique_ptr<uint32_t[]> px = scratch_pixels(k_capacity);
    if (!px)
        return send_error(id, "alloc failed");
    uint32_t w, h;
    if (!dump_wide(px.get(), k_capacity, static_cast<int>(base), &w, &h))
        return send_error(id, "no wide surface (SW backend? native-wide engaged?)");
    if (!write_png(id, p.file, int(w), int(h), [&](uint8_t* rgb) { fill_argb(px.get(), size_t(w) * h, rgb); }))
        return;
    send_picture(id, p, w, h);
}

// The displayed rows of the wide surface at the internal scale, the whole
// surface width.
void handle_screenshot_wide_hires(int id, const char* line)
{
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.height <= 0)
        return send_error(id, "display disabled");
    const long base = arg_int(line, "base_x", d.display_x);
    OutPath p;
    if (!out_path(id, line, "psx_screenshot_wide_hires.png", nullptr, p))
        return;
    const int scale = gr_scale() < 1 ? 1 : gr_scale();
    // Room for the rows down to the display's end; never less than 256 MiB,
    // which holds any surface up to the largest internal scale.
    const int64_t need = int64_t(scale) * scale * ws_nw_present_width() * (int64_t(d.display_y) + d.height);
    const uint32_t capacity = need > 67108864 && need < 268435456 ? uint32_t(need) : 67108864u;
    const std::unique_ptr<uint32_t[]> px = scratch_pixels(capacity);
    if (!px)
        return send_error(id, "alloc failed");
    uint32_t w, h;
    if (!dump_wide(px.get(), capacity, static_cast<int>(base), &w, &h))
        return send_error(id, "no wide surface (native-wide not engaged?)");
    const int64_t top = d.display_y < 0 ? 0 : int64_t(scale) * d.display_y;
    int64_t rows = int64_t(scale) * d.height;
    if (top + rows > int64_t(h))
        rows = int64_t(h) - top;
    if (rows < 1)
        return send_error(id, "display band outside the surface");
    const uint32_t* band = px.get() + size_t(top) * w;
    if (!write_png(id, p.file, int(w), int(rows), [&](uint8_t* rgb) { fill_argb(band, size_t(w) * rows, rgb); }))
        return;
    send_picture(id, p, w, rows, scale);
}

void handle_wide_shot(int id, const char* line)
{
    OutPath p;
    if (!out_path(id, line, "psx_wide.png", nullptr, p))
        return;
    unsigned w = 0, h = 0;
    if (const char* error = write_wide_png(p.file, &w, &h))
        return send_error(id, error);
    send_picture(id, p, w, h);
}

void handle_present_screenshot(int id, const char* line)
{
    if (gr_wide_supported() && ws_nw_extra() > 0)
        handle_wide_shot(id, line);
    else
        handle_screenshot_file(id, line);
}

void handle_dump_buffer(int id, const char* line)
{
    const long y = arg_int(line, "y", 0);
    OutPath p;
    if (!out_path(id, line, "psx_buffer.png", nullptr, p))
        return;
    gl_renderer_sync_cpu();
    vk_renderer_sync_cpu();
    // A fixed 512 x 240 window of VRAM, whatever the guest displays.
    GpuDisplayInfo d{};
    d.display_x = 0;
    d.display_y = static_cast<int32_t>(y);
    d.width = 512;
    d.height = 240;
    d.frame_height = 240;
    d.depth24 = 0;
    d.disabled = 0;
    if (!write_png(id, p.file, 512, 240, [&](uint8_t* rgb) { fill_display(d, 512, 240, rgb); }))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, p.shown, static_cast<int>(y));
}

// The presenter writes the shot below its own screenshot folder and refuses
// absolute and ".." paths itself.
void handle_present_shot(int id, const char* line)
{
    char path[512];
    if (!json_get_str(line, "path", path, sizeof path))
        std::snprintf(path, sizeof path, "%s", "psx_present_shot.png");
    if (!present_shot_request(path))
        return send_error(id,
                          "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    char shown[1100];
    json_escape(shown, sizeof shown, path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, shown,
                          static_cast<int>(present_shot_seq()));
}

void handle_present_shot_seq(int id, const char*)
{
    const uint32_t seq = present_shot_seq();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, static_cast<int>(seq),
                          static_cast<int>(present_shot_ok()));
}

void handle_host_osd_shot(int id, const char* line)
{
    OutPath p;
    if (!out_path(id, line, nullptr, "need path", p))
        return;
    const uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    if (!host_osd_image(&pixels, &w, &h) || !pixels || w < 1 || h < 1)
        return send_error(id, "no host OSD text image");
    const auto fill = [&](uint8_t* rgb) { fill_argb(pixels, size_t(w) * size_t(h), rgb); };
    if (!write_png(id, p.file, w, h, fill, "png write failed"))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"width\":%d,\"height\":%d}", id, w, h);
}

void handle_display_ring_get(int id, const char* line)
{
    long frame;
    OutPath p;
    const DisplayRingSlot* s = ring_slot(id, line, &frame, p);
    if (!s)
        return;
    const int w = s->info.width < 640 ? s->info.width : 640, h = s->info.height < 512 ? s->info.height : 512;
    const uint16_t* image = ring_image(*s);
    const auto fill = [&](uint8_t* rgb) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t* px = rgb + (size_t(y) * w + x) * 3;
                gpu_display_pixel_rgb_in(image, &s->info, x, y, &px[0], &px[1], &px[2]);
            }
    };
    if (!write_png(id, p.file, w, h, fill))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u,"
                          "\"depth24\":%d}",
                          id, static_cast<int>(frame), p.shown, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          s->info.depth24 ? 1 : 0);
}

void handle_display_ring_aux(int id, const char* line)
{
    long frame;
    OutPath p;
    const DisplayRingSlot* s = ring_slot(id, line, &frame, p);
    if (!s)
        return;
    FILE* f = std::fopen(p.file, "wb");
    if (!f)
        return send_error(id, "cannot open file");
    // VRAM words are stored in host order, which is little-endian here.
    const size_t words = std::fwrite(ring_image(*s), 2, k_vram_words, f);
    if (std::fclose(f) != 0 || words != k_vram_words)
        return send_error(id, "write failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id,
                          static_cast<int>(frame), p.shown, static_cast<unsigned>(words));
}

void handle_display_ring_stats(int id, const char*)
{
    gl_renderer_render_thread_sync("display_ring");
    int valid = 0;
    uint32_t oldest = 0, newest = 0;
    for (uint32_t i = 0; g_disp_images && i < k_disp_ring; i++) {
        const DisplayRingSlot& s = g_disp_ring[i];
        if (!s.valid)
            continue;
        oldest = valid == 0 || s.frame < oldest ? s.frame : oldest;
        newest = valid == 0 || s.frame > newest ? s.frame : newest;
        valid++;
    }
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"capacity\":%u,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id,
        k_disp_ring, valid, oldest, newest);
}

}  // namespace KestravinV4::dbg
