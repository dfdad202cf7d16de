// Presentation through an SDL texture: the per-frame work's present step.
// It reads the GPU's display area, decides whether the frame is blank or a
// picture, logs the decision in the present ring, builds the picture as a
// 32-bit ARGB image on the CPU (from the software rasteriser's
// high-resolution surface at a scale of 2 and more, from 24-bit movie
// scan-out, or from plain 15-bit display reads) and shows it through a
// streaming texture with the window's letterbox layout, where a pending
// screenshot is read back before the swap.
//
// While the OpenGL renderer owns the window it presents through its own
// context: a 15-bit display straight from its high-resolution surface (or,
// in native-wide mode, from the frame buffer's native-wide surface), a
// 24-bit one as the same CPU image. There is no Vulkan present path.
//
// Native-wide frames are the display width plus the revealed columns each
// side; the software rasteriser's wide surface gives the CPU image. A frame
// the widescreen engine holds at 4:3 (a 24-bit one, one before the game
// starts, one its 4:3 decision gates), or a wide one no surface could hold,
// is shown at 4:3.
#include "frontend/presentation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/host_sdl.h"
#include "frontend/input/host_input.h"
#include "frontend/input/host_osd.h"
#include "frontend/mod_host.h"
#include "frontend/netplay_glue.h"
#include "frontend/pacing.h"
#include "frontend/png_writer.h"
#include "frontend/present_layout.h"
#include "frontend/screenshot.h"
#include "frontend/vblank.h"
#include "platform/clock.h"
#include "platform/host_env.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/vk_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/mdec/mdec.h"

extern "C" {
int32_t g_video_renderer = 1;
int32_t g_fullscreen = 0;
uint8_t g_gl_active = 0;
int32_t g_render_thread = 0;
int32_t g_render_thread_frames = 2;
int32_t g_present_thread = 0;
int32_t g_present_thread_slots = 3;
int32_t g_frame_generation = 0;
int32_t g_frame_generation_method = 0;
}

// ---- present state -------------------------------------------------------------------------
static bool s_disabled_frame_presented = false;
static bool s_force_present_after_load = false;
// 24-bit cut-over: frames still to blank, a pause in decoding was seen, and
// the decoder was active at the last 24-bit frame.
static int s_d24_cutover_blank = 0;
static bool s_d24_saw_gap = false;
static bool s_d24_prev_mdec = false;

// ---- the present ring ------------------------------------------------------------------------
static PresentRingEntry s_pres_ring[PSX_PRESENT_RING];
static uint64_t s_pres_ring_total = 0;

// ---- the software path's memory ------------------------------------------------------------
static uint32_t s_black_row[640 * 4];            // one opaque black row of the widest texture
// Where the texture holds that black row now: its texture, row and width
// (an image at most that wide and exactly that tall leaves it in place).
static SDL_Texture* s_black_row_texture = nullptr;
static uint32_t s_black_row_at = 0, s_black_row_w = 0;
static int s_sw_scale_nearest = -1;              // the texture scale mode last set, -1 none
static int s_frame_blend_cfg = -1;               // PSX_FRAME_BLEND, read at the first present
static constexpr size_t k_frame_blend_pixels = 0x50000;
static uint32_t s_prev_buf[k_frame_blend_pixels];
static size_t s_prev_px = 0;

// The last software present's rectangles, and the last OpenGL present's
// image in sdl_pixel_buf: what the pause loops show again.
static SDL_Rect s_sw_hold_src{}, s_sw_hold_dst{};
static bool s_sw_hold_valid = false;
static struct {
    int w, h, aa, force_4_3;
    bool valid;
} s_gl_hold{};

static uint32_t blend50(uint32_t a, uint32_t b) { return 0xFF000000u | (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)); }

extern "C" {

// ---- the window -------------------------------------------------------------------------------

int present_has_window(void) { return sdl_window != nullptr; }

int present_window_has_focus(void)
{
    return sdl_window && (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

const uint8_t* present_keyboard_state(void) { return sdl_window ? SDL_GetKeyboardState(nullptr) : nullptr; }

void present_pump_events(void)
{
    if (sdl_window)
        SDL_PumpEvents();
}

void present_set_swap_interval(int interval)
{
    if (g_gl_active)
        gl_renderer_set_swap_interval(interval);
    else if (sdl_renderer)
        host_sdl_set_render_vsync(sdl_renderer, interval != 0);
}

int present_disable_renderer_vsync(void)
{
    if (g_gl_active) {
        gl_renderer_set_swap_interval(0);
        return 1;
    }
    return sdl_renderer && host_sdl_set_render_vsync(sdl_renderer, 0) == 0;
}

// ---- the present ring ------------------------------------------------------------------------

PresentRingEntry* present_ring_commit(uint8_t path, uint16_t width, uint16_t height, uint16_t present_width)
{
    PresentRingEntry& e = s_pres_ring[s_pres_ring_total % PSX_PRESENT_RING];
    e = PresentRingEntry{};
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.width = width;
    e.height = height;
    e.present_width = present_width;
    e.path = path;
    s_pres_ring_total++;
    return &e;
}

uint64_t present_ring_total(void) { return s_pres_ring_total; }

int present_ring_get(uint64_t seq, PresentRingEntry* out)
{
    if (!out || seq >= s_pres_ring_total || s_pres_ring_total - seq > PSX_PRESENT_RING)
        return 0;
    *out = s_pres_ring[seq % PSX_PRESENT_RING];
    return 1;
}

// ---- 24-bit frames ----------------------------------------------------------------------------

void depth24_cutover_tick(int is_24bit)
{
    if (!is_24bit) {
        s_d24_prev_mdec = false;
        s_d24_cutover_blank = 0;
        s_d24_saw_gap = true;
        return;
    }
    const bool a3 = mdec_recently_active(3) != 0;
    if (!mdec_recently_active(30))
        s_d24_saw_gap = true;
    if (a3 && s_d24_saw_gap && !s_d24_prev_mdec) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = false;
    }
    s_d24_prev_mdec = a3;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t width)
{
    if (!out || width == 0 || info->frame_height <= 0)
        return;
    const uint32_t fh = static_cast<uint32_t>(info->frame_height);
    for (size_t i = 0; i < size_t(width) * fh; i++)
        out[i] = 0xFF000000u;
    uint32_t rows = 0;
    if (info->frame_top >= 0 && static_cast<uint32_t>(info->frame_top) < fh) {
        const uint32_t top = static_cast<uint32_t>(info->frame_top);
        rows = static_cast<uint32_t>(info->height) < fh - top ? static_cast<uint32_t>(info->height) : fh - top;
        for (uint32_t r = 0; r < rows; r++)
            gpu_depth24_present_row(info, info->vram_row_skip + static_cast<int32_t>(r), out + size_t(top + r) * width,
                                    width);
    }
    if (width < 8)
        return;
    const uint32_t top = info->frame_top > 0 ? static_cast<uint32_t>(info->frame_top) : 0;
    if (s_d24_cutover_blank > 0) {
        s_d24_cutover_blank--;
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t c = 0; c < width; c++)
                out[size_t(top + r) * width + c] = 0xFF000000u;
        return;
    }
    const int32_t m = g_video_depth24_trailing_margin;
    if (m <= 0 || static_cast<uint32_t>(m) >= width)
        return;
    const uint32_t limit = gpu_depth24_rgb_limit(static_cast<uint32_t>(info->display_x), width);
    const uint32_t keep = (limit > 0 && limit < width - static_cast<uint32_t>(m)) ? limit : width - m;
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t c = keep; c < width; c++)
            out[size_t(top + r) * width + c] = 0xFF000000u;
}

// ---- the software path ----------------------------------------------------------------------

static bool ensure_sw_sdl_present()
{
    if (!sdl_window)
        return false;
    if (!sdl_renderer)
        sdl_renderer = psx_sdl_create_renderer(sdl_window, present_effective_swap_interval() ? 3 : 1);
    return sdl_renderer && ensure_sdl_present_texture(640, 576) == 0;
}

// Serves a pending screenshot from the finished target, OSD and all: the
// whole target read back as RGB rows, top first. Every failure on the way
// completes the request as not written.
static void present_sw_capture()
{
    char path[512];
    if (!present_shot_take(path, sizeof path))
        return;
    int w = 0, h = 0;
    int ok = 0;
    if (host_sdl_output_size(sdl_renderer, &w, &h)) {
        const size_t pitch = size_t(w) * 3;
        auto* px = static_cast<uint8_t*>(std::malloc(pitch * size_t(h)));
        if (px && SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_RGB24, px, int(pitch)) == 0)
            ok = png_write_rgb_file(path, px, w, h);
        std::free(px);
    }
    present_shot_done(ok);
}

// Shows the renderer's target, timing it for the slow-present fallback.
static void present_render_target()
{
    const uint64_t t0 = KestravinV4::host_clock_mono_ns();
    latency_ring_mark(2);
    SDL_RenderPresent(sdl_renderer);
    latency_ring_mark(3);
    present_note_present_time(double(KestravinV4::host_clock_mono_ns() - t0) / 1e6);
}

static void present_blank()
{
    s_sw_hold_valid = false;
    s_gl_hold.valid = false;
    if (g_gl_active) {
        gl_renderer_present_blank();
        return;
    }
    if (!sdl_renderer && !ensure_sw_sdl_present())
        return;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    present_render_target();
}

static void present_software(uint32_t tw, uint32_t th, uint32_t rows, bool present43, bool depth24,
                             const GpuDisplayInfo& info)
{
    if (g_gl_active) {
        gpu_timeline_note(6, 3, (static_cast<uint32_t>(info.display_y) << 16) | static_cast<uint32_t>(info.display_x));
        const uint64_t t0 = KestravinV4::host_clock_mono_ns();
        gl_renderer_present(sdl_pixel_buf, static_cast<int>(tw), static_cast<int>(th), g_video_aa && !depth24,
                            present43, 0);
        s_gl_hold = {static_cast<int>(tw), static_cast<int>(th), g_video_aa && !depth24, present43, true};
        present_note_present_time(double(KestravinV4::host_clock_mono_ns() - t0) / 1e6);
        netplay_note_present();
        return;
    }
    if ((!sdl_renderer || !sdl_texture) && !ensure_sw_sdl_present())
        return;
    // A netplay peer of a split screen shows its own half.
    int kept_w = static_cast<int>(tw);
    if (crop_present_to_netplay_local_viewport(sdl_pixel_buf, &kept_w, static_cast<int>(th)))
        tw = static_cast<uint32_t>(kept_w);
    if (ensure_sdl_present_texture(static_cast<int32_t>(tw > 1 ? tw : 1), static_cast<int32_t>(th > 1 ? th : 1)) != 0)
        return;
    const SDL_Rect src{0, 0, static_cast<int>(tw), static_cast<int>(th)};
    SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, static_cast<int>(tw * 4));
    gpu_timeline_note(6, 3, (static_cast<uint32_t>(info.display_y) << 16) | static_cast<uint32_t>(info.display_x));

    // A black row below the image keeps linear filtering from bleeding in
    // what an earlier, taller frame left there. It is written again only
    // when the image's height or width has moved past it: a second upload
    // every frame would cost a renderer round trip for nothing.
    const int32_t p = g_video_scale;
    if (tw > 0 && th > 0 && th < static_cast<uint32_t>(576 * p) && th < static_cast<uint32_t>(sdl_texture_height) &&
        (s_black_row_texture != sdl_texture || th != s_black_row_at || tw > s_black_row_w)) {
        const SDL_Rect row{0, static_cast<int>(th), static_cast<int>(tw), 1};
        if (tw <= sizeof s_black_row / sizeof s_black_row[0]) {
            if (s_black_row[0] != 0xFF000000u)
                for (uint32_t& px : s_black_row)
                    px = 0xFF000000u;
            SDL_UpdateTexture(sdl_texture, &row, s_black_row, static_cast<int>(tw * 4));
            s_black_row_texture = sdl_texture;
            s_black_row_at = th;
            s_black_row_w = tw;
        }
    }

    SDL_Rect dst;
    int ow = 0, oh = 0;
    if (host_sdl_output_size(sdl_renderer, &ow, &oh)) {
        host_sdl_set_logical_presentation(sdl_renderer, 0, 0);
        // The settings menus may change them while the game runs.
        char fill[8], aspect[16];
        const bool has_fill = KestravinV4::host_env_copy("PS1_TOLVANE_FILL_SCREEN", fill, sizeof fill);
        const bool has_aspect = KestravinV4::host_env_copy("PS1_TOLVANE_OUTPUT_ASPECT", aspect, sizeof aspect);
        present_layout_output(ow, oh, present43, static_cast<int32_t>(rows), g_video_aspect_num, g_video_aspect_den,
                              has_fill ? fill : nullptr, has_aspect ? aspect : nullptr, &dst);
    } else {
        present_layout_logical(g_logical_w, p, present43, static_cast<int32_t>(rows), &dst);
    }

    const int nearest = depth24 || !g_video_aa;
    if (nearest != s_sw_scale_nearest) {
        SDL_SetTextureScaleMode(sdl_texture, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
        s_sw_scale_nearest = nearest;
    }
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    SDL_RenderCopy(sdl_renderer, sdl_texture, &src, &dst);
    host_osd_draw_sdl(sdl_renderer);
    present_sw_capture();
    present_render_target();
    s_sw_hold_src = src;
    s_sw_hold_dst = dst;
    s_sw_hold_valid = true;
    netplay_note_present();
}

void present_held_frame(void)
{
    if (g_gl_active) {
        if (s_gl_hold.valid)
            gl_renderer_present(sdl_pixel_buf, s_gl_hold.w, s_gl_hold.h, s_gl_hold.aa, s_gl_hold.force_4_3, 0);
        else
            gl_renderer_present_blank();
        return;
    }
    if (!sdl_renderer)
        return;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    if (s_sw_hold_valid && sdl_texture)
        SDL_RenderCopy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
    host_osd_draw_sdl(sdl_renderer);
    present_render_target();
}

void present_suspend_blending(int on)
{
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended(on);
}

void present_cpu_image(const GpuDisplayInfo* info, uint32_t rows, uint32_t scale, uint32_t* buf)
{
    const uint32_t width = static_cast<uint32_t>(info->width);
    if (scale >= 2) {
        gr_render_display_hires(buf, static_cast<int>(width * scale * 4), info->display_x, info->display_y,
                                static_cast<int>(width), static_cast<int>(rows));
    } else if (info->depth24) {
        depth24_stage_scanout(info, buf, width);
    } else {
        for (uint32_t r = 0; r < rows; r++)
            gpu_display_row_argb(info, static_cast<int32_t>(r), buf + size_t(r) * width, width);
    }
}

void present_vblank_frame(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    const bool depth24 = info.depth24 != 0;
    depth24_cutover_tick(depth24);

    if (info.width <= 0 || info.height <= 0 || info.disabled) {
        smooth_60_forget();
        present_ring_commit(0, static_cast<uint16_t>(info.width), static_cast<uint16_t>(info.height), 0);
        if (s_disabled_frame_presented && !s_force_present_after_load)
            return;
        s_disabled_frame_presented = true;
        s_force_present_after_load = false;
        present_blank();
        return;
    }
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;

    const uint32_t rows =
        static_cast<uint32_t>(depth24 && info.frame_height > 0 ? info.frame_height : info.height);
    const bool gated = depth24 || g_ws_engaged || gpu_ws_present_native_43();
    const uint32_t width = static_cast<uint32_t>(info.width);
    const bool wide = !gated && ws_native_wide_active() && gr_wide_supported();
    const uint32_t present_width = wide ? width + static_cast<uint32_t>(ws_nw_extra()) : width;
    // The native-wide switch shows a picture that is not wide at 4:3.
    const bool proj = !g_ws_engaged && g_ws_native_wide != 0;
    const uint8_t path = gated ? 1 : wide ? 2 : 3;
    if (g_gl_active) {
        // Gated and movie frames are shown as they are, never blended.
        gl_renderer_set_interpolation_suspended(gated || mdec_recently_active(2));
        gl_renderer_note_present_depth24(depth24);
        gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
        gl_renderer_flush_cpu_uploads();
        if (!depth24) {
            PresentRingEntry* e = present_ring_commit(path, static_cast<uint16_t>(width), static_cast<uint16_t>(rows),
                                                      static_cast<uint16_t>(present_width));
            const uint64_t t0 = KestravinV4::host_clock_mono_ns();
            bool shown = true;
            if (wide) {
                shown = gl_renderer_present_wide_fbo(info.display_x, info.display_y, static_cast<int>(rows),
                                                     g_video_aa) != 0;
                if (!shown) {
                    // No surface for this base: the band alone, at 4:3.
                    e->path = 3;
                    e->wide_fallback = 1;
                    e->present_width = static_cast<uint16_t>(width);
                }
            }
            if (!wide || !shown)
                gl_renderer_present_vram(info.display_x, info.display_y, info.width, info.height, g_video_aa,
                                         gated || proj);
            present_note_present_time(double(KestravinV4::host_clock_mono_ns() - t0) / 1e6);
            netplay_note_present();
            // Shown from the GPU's images: the CPU copy is left to its
            // readers (vblank.cpp).
            return;
        }
        // A 24-bit frame is built on the CPU from the CPU copy.
        gl_renderer_sync_cpu();
    }
    const int32_t scale_hint = gr_scale() > g_video_scale ? gr_scale() : g_video_scale;
    const uint32_t s = scale_hint < 1 ? 1 : scale_hint > 4 ? 4 : static_cast<uint32_t>(scale_hint);
    const uint32_t tall = rows > static_cast<uint32_t>(info.height) ? rows : static_cast<uint32_t>(info.height);
    const size_t capacity = size_t(present_width) * tall * s * s;
    if (!ensure_sdl_pixel_buf_capacity(capacity))
        return;
    PresentRingEntry* e = present_ring_commit(path, static_cast<uint16_t>(width), static_cast<uint16_t>(rows),
                                              static_cast<uint16_t>(present_width));

    // The OpenGL back end's CPU copy is drawn at 1x (its scale is in its
    // own surfaces), so its image is the 1x one.
    uint32_t S = (g_video_scale >= 2 && !depth24 && !g_gl_active) ? static_cast<uint32_t>(g_video_scale) : 1;
    uint32_t* buf = sdl_pixel_buf;
    uint32_t image_w = width;
    bool wide_rendered = false;
    if (wide) {
        const int ws = gr_scale() < 1 ? 1 : gr_scale();
        if (size_t(rows) * ws * present_width * ws <= capacity &&
            gr_render_wide_display(buf, static_cast<int>(present_width) * ws * 4, info.display_x, info.display_y,
                                   static_cast<int>(rows)) > 0) {
            S = static_cast<uint32_t>(ws);
            image_w = present_width;
            wide_rendered = true;
        } else {
            e->path = 3;
            e->wide_fallback = 1;
            e->present_width = static_cast<uint16_t>(width);
        }
    }
    if (!wide_rendered)
        present_cpu_image(&info, rows, S, buf);
    const bool present43 = depth24 || gated || (proj && !wide_rendered);
    const uint32_t tw = image_w * S, th = rows * S;
    smooth_60_present(buf, tw, th, !gated && !depth24);

    if (s_frame_blend_cfg < 0) {
        const char* v = std::getenv("PSX_FRAME_BLEND");
        s_frame_blend_cfg = v && v[0] == '1';
    }
    const size_t n = size_t(tw) * th;
    if (s_frame_blend_cfg && !depth24 && !wide_rendered && S == 1 && !g_smooth_60fps && n <= k_frame_blend_pixels) {
        if (n == s_prev_px) {
            for (size_t i = 0; i < n; i++) {
                const uint32_t cur = buf[i];
                buf[i] = blend50(cur, s_prev_buf[i]);
                s_prev_buf[i] = cur;
            }
        } else {
            std::memcpy(s_prev_buf, buf, n * 4);
            s_prev_px = n;
        }
    }
    present_software(tw, th, rows, present43, depth24, info);
}

// ---- per session ---------------------------------------------------------------------------

void present_session_reset(void)
{
    s_sw_hold_valid = false;
    s_gl_hold.valid = false;
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = false;
    s_d24_prev_mdec = false;
    vblank_session_reset();
    // The FPS readout starts a new sample and takes the title again.
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
    s_fps_base_title[0] = '\0';
    smooth_60_forget();
    g_smooth_60_state.pixels.clear();
    gpu_vblank_clear_deferred_present();
}

void present_after_savestate_load(void)
{
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
    smooth_60_forget();
    g_smooth_60_state.pixels.clear();
    s_frame_pacer.next_deadline = 0;
    g_audio_cycle_resync = 1;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = false;
    s_d24_prev_mdec = info.depth24 != 0;
    gl_renderer_restage_vram_after_savestate();
    vk_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

void present_host_shutdown(void)
{
    gl_renderer_shutdown();
    vk_renderer_shutdown();
    g_gl_active = 0;
    if (s_headless_gl_window)
        SDL_DestroyWindow(s_headless_gl_window);
    s_headless_gl_window = nullptr;
    if (sdl_texture)
        SDL_DestroyTexture(sdl_texture);
    if (sdl_renderer)
        SDL_DestroyRenderer(sdl_renderer);
    if (sdl_window)
        SDL_DestroyWindow(sdl_window);
    sdl_texture = nullptr;
    sdl_renderer = nullptr;
    sdl_window = nullptr;
    sdl_texture_width = sdl_texture_height = 0;
    SDL_Quit();
}
}
