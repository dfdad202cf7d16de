// Display geometry and readout: which part of VRAM the guest shows and how
// large it is, derived from the display registers; the displayed pixels as
// RGB (15-bit through the chosen screen colour table, 24-bit straight from
// VRAM's bytes); and the guard that keeps a half-uploaded 24-bit frame
// (a movie) off the screen.
#include <cstdlib>

#include "runtime/gpu/gpu_internal.h"

// ---- screen colour table: a host setting and the table built from it -----------------
static uint32_t s_screen_kind_cfg = 0;
// Null means no table is in use, and 15-bit pixels are expanded by plain shifts.
static ColorLut* s_screen_lut = nullptr;
static uint8_t s_screen_lut_init = 0;  // 0: rebuild at the next use

// CPU cycles per pixel and default widths, by horizontal mode code.
static constexpr uint32_t k_cycles_per_pixel[4] = {10, 8, 5, 4};
static constexpr uint32_t k_default_width[4] = {256, 320, 512, 640};
// When hres2 is set these replace the table entries, whatever hres1 says.
static constexpr uint32_t k_hres2_cycles = 7, k_hres2_width = 368;

// Runs on the first 15-bit readout after a change, not when the setting changes. PSX_SCREEN is
// consulted after the host setting and can override it, since kind is passed by address.
static void rebuild_screen_lut(void)
{
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int kind = static_cast<int>(s_screen_kind_cfg);
    if (const char* env = std::getenv("PSX_SCREEN"))
        screen_kind_from_name(env, &kind);
    if (kind != 0) {
        const ColorLutParams p = {kind, -1.0, 0};
        s_screen_lut = color_lut_create(&p);
        // A table that would change nothing is dropped, so the readers take the shift path instead
        // of a lookup per pixel.
        if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
            color_lut_destroy(s_screen_lut);
            s_screen_lut = nullptr;
        }
    }
    // Set even when no table came out of it, or each pixel read would try the build again.
    s_screen_lut_init = 1;
}

// VRAM is stored as 16-bit pixels; even bytes are the low half and odd bytes the high half. Byte 5
// is the high half of pixel 2. The caller keeps row and byte within VRAM.
static uint8_t vram_byte(const uint16_t* vram, uint32_t row, uint32_t byte)
{
    const uint16_t px = vram[row * GPU_VRAM_WIDTH + (byte >> 1)];
    return static_cast<uint8_t>((byte & 1u) ? px >> 8 : px);
}

extern "C" {

void gpu_get_display_info(GpuDisplayInfo* out)
{
    if (!out)
        return;
    const GpuState& g = g_gpu_state;
    // Starts zeroed, so in 15-bit mode frame_top and vram_row_skip stay 0.
    GpuDisplayInfo d{};
    d.display_x = static_cast<int32_t>(g.display_area_x);
    d.display_y = static_cast<int32_t>(g.display_area_y);
    d.depth24 = static_cast<int32_t>(g.display_depth & 1u);
    d.disabled = static_cast<int32_t>(g.display_disabled);

    const uint32_t c = g.hres2 ? k_hres2_cycles : k_cycles_per_pixel[g.hres1 & 3u];
    const uint32_t W = g.hres2 ? k_hres2_width : k_default_width[g.hres1 & 3u];
    uint32_t w = W;
    if (g.h_display_x2 > g.h_display_x1 && c != 0) {
        // Divides the range in CPU cycles by the cycles per pixel, then rounds to the nearest
        // multiple of 4. A range of 512 to 3072 at 8 cycles gives 320, which stays 320; at 7
        // cycles it gives 365, which becomes 364. An empty or reversed range keeps the default
        // width.
        w = ((g.h_display_x2 - g.h_display_x1) / c + 2u) & ~3u;
        // A quotient of 0 or 1 rounds down to nothing, so the width is held at 4 or more.
        if (w == 0)
            w = 4;
    }
    d.width = static_cast<int32_t>(w < 640 ? w : 640);

    const bool pal = g.video_mode != 0;
    const int32_t y1 = static_cast<int32_t>(g.v_display_y1), y2 = static_cast<int32_t>(g.v_display_y2);
    // In scanlines: F is the full frame height, h the visible lines, o the blank lines above the
    // picture, s the lines cut off above the visible window, and centre the picture's shift from
    // the middle.
    int32_t F = pal ? 288 : 240, h = 0, o = 0, s = 0, centre = 0;
    if (g.v_display_y2 > g.v_display_y1) {
        // The visible window, 288 lines for PAL and 240 otherwise, to match F. For NTSC with y1 =
        // 8 and y2 = 200, top is 16 and bottom 200, so h = 184, o = 0, s = 8 and centre = (216 -
        // 272) / 2 = -28.
        const int32_t L = pal ? 20 : 16, M = pal ? 308 : 256;
        const int32_t top = y1 > L ? y1 : L;
        const int32_t bottom_raw = y2 > L ? y2 : L;
        const int32_t bottom = bottom_raw < M ? bottom_raw : M;
        // A range wholly outside the window leaves h at 0: nothing is shown.
        if (bottom > top) {
            h = bottom - top;
            o = top - L;
            s = L - y1 > 0 ? L - y1 : 0;
            const int16_t sum = static_cast<int16_t>(top + bottom - (pal ? 326 : 272));
            centre = sum / 2;
        }
    } else {
        // An empty or reversed range falls back to 240 lines, in PAL too.
        F = 240;
        h = 240;
    }
    // The registers count scanlines, while this mode shows two rows for each, so every vertical
    // measure doubles; the centre follows below.
    if (g.vres) {
        h *= 2;
        F *= 2;
        o *= 2;
        s *= 2;
    }
    if (!d.depth24) {
        d.height = h < 512 ? h : 512;
        d.frame_height = d.height;
    } else {
        d.frame_height = F;
        d.frame_top = o < F ? o : F;
        d.height = o < F ? (h < F - d.frame_top ? h : F - d.frame_top) : 0;
        d.vram_row_skip = s;
    }
    d.screen_offset_y = g.vres ? centre * 2 : centre;
    *out = d;
}

int gpu_display_is_depth24(void) { return static_cast<int>(g_gpu_state.display_depth & 1u); }

void gpu_get_crtc_debug(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2)
{
    const GpuState& g = g_gpu_state;
    if (x1)
        *x1 = g.h_display_x1;
    if (x2)
        *x2 = g.h_display_x2;
    if (y1)
        *y1 = g.v_display_y1;
    if (y2)
        *y2 = g.v_display_y2;
    if (hres1)
        *hres1 = g.hres1;
    if (hres2)
        *hres2 = g.hres2;
}

uint32_t gpu_set_screen_kind(uint32_t kind)
{
    // Unknown kinds turn into 0, and the return value tells the caller which kind was taken.
    if (kind > 3)
        kind = 0;
    if (kind != s_screen_kind_cfg) {
        s_screen_kind_cfg = kind;
        // The old table stays allocated until the next 15-bit readout rebuilds it.
        s_screen_lut_init = 0;
    }
    return kind;
}

void gpu_display_pixel_rgb_in(const uint16_t* vram, const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r,
                              uint8_t* g, uint8_t* b)
{
    if (info->depth24) {
        const uint32_t row = static_cast<uint32_t>(y + info->display_y) & (GPU_VRAM_HEIGHT - 1u);
        // Positions count 16-bit units of VRAM but a pixel takes three bytes, hence x * 3 plus
        // twice the start. The 64-bit sum can't overflow for a large x.
        const int64_t p = static_cast<int64_t>(x) * 3 + (static_cast<uint32_t>(info->display_x) & 0x3FFu) * 2;
        // A row has 2048 bytes, and a pixel not wholly inside it is black. From display_x 0, pixel
        // 681 takes bytes 2043 to 2045 and is the last one shown.
        if (p < 0 || p + 2 > 2047) {
            *r = *g = *b = 0;
            return;
        }
        *r = vram_byte(vram, row, static_cast<uint32_t>(p));
        *g = vram_byte(vram, row, static_cast<uint32_t>(p + 1));
        *b = vram_byte(vram, row, static_cast<uint32_t>(p + 2));
        return;
    }
    // Unlike the 24-bit path, this one wraps around VRAM's edges in both directions.
    const uint32_t px = static_cast<uint32_t>(x + info->display_x) & (GPU_VRAM_WIDTH - 1u);
    const uint32_t py = static_cast<uint32_t>(y + info->display_y) & (GPU_VRAM_HEIGHT - 1u);
    const uint16_t v = vram[py * GPU_VRAM_WIDTH + px];
    if (!s_screen_lut_init)
        rebuild_screen_lut();
    if (s_screen_lut) {
        color_lut_map555(s_screen_lut, v, r, g, b);
        return;
    }
    *r = static_cast<uint8_t>((v & 0x1Fu) << 3);
    *g = static_cast<uint8_t>(((v >> 5) & 0x1Fu) << 3);
    *b = static_cast<uint8_t>(((v >> 10) & 0x1Fu) << 3);
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b)
{
    gpu_display_pixel_rgb_in(g_gpu_vram, info, x, y, r, g, b);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y)
{
    uint8_t r, g, b;
    gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
    return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

// Gives the same colours as gpu_display_pixel_argb on each x, but in 15-bit mode finds the row and
// the table once, outside the loops.
void gpu_display_row_argb(const GpuDisplayInfo* info, int32_t y, uint32_t* out, uint32_t count)
{
    if (info->depth24) {
        for (uint32_t x = 0; x < count; x++)
            out[x] = gpu_display_pixel_argb(info, static_cast<int32_t>(x), y);
        return;
    }
    if (!s_screen_lut_init)
        rebuild_screen_lut();
    const uint32_t py = static_cast<uint32_t>(y + info->display_y) & (GPU_VRAM_HEIGHT - 1u);
    const uint16_t* row = g_gpu_vram + size_t(py) * GPU_VRAM_WIDTH;
    const uint32_t x0 = static_cast<uint32_t>(info->display_x);
    if (s_screen_lut) {
        for (uint32_t x = 0; x < count; x++) {
            uint8_t r, g, b;
            color_lut_map555(s_screen_lut, row[(x0 + x) & (GPU_VRAM_WIDTH - 1u)], &r, &g, &b);
            out[x] = 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
        }
        return;
    }
    // Each shift joins the 5-to-8-bit expansion with the channel's place: red goes up 3 + 16 = 19,
    // green 3 + 8 = 11 less the 5 already taken off, blue 3. 0x7FFF becomes 0xFFF8F8F8.
    auto expand = [](uint32_t v) {
        return 0xFF000000u | (v & 0x1Fu) << 19 | ((v >> 5) & 0x1Fu) << 11 | ((v >> 10) & 0x1Fu) << 3;
    };
    if (x0 + count <= GPU_VRAM_WIDTH) {  // the common case, in one straight run
        const uint16_t* src = row + x0;
        for (uint32_t x = 0; x < count; x++)
            out[x] = expand(src[x]);
        return;
    }
    for (uint32_t x = 0; x < count; x++)
        out[x] = expand(row[(x0 + x) & (GPU_VRAM_WIDTH - 1u)]);
}

void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t row, uint32_t* out, uint32_t count)
{
    const uint32_t vrow = static_cast<uint32_t>(row + info->display_y) & (GPU_VRAM_HEIGHT - 1u);
    const uint32_t b0 = (static_cast<uint32_t>(info->display_x) * 2u) & 0x7FEu;
    uint32_t n = 0;
    // From byte 2046 just two bytes remain, too few for a pixel, and 2045 - b0 would wrap around
    // as unsigned. From byte 0 the count is 2045 / 3 + 1 = 682, which agrees with the limit in
    // gpu_display_pixel_rgb_in.
    if (b0 != 2046u) {
        n = (2045u - b0) / 3u + 1u;
        if (n > count)
            n = count;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t p = b0 + 3u * i;
        out[i] = 0xFF000000u | static_cast<uint32_t>(vram_byte(g_gpu_vram, vrow, p)) << 16 |
                 static_cast<uint32_t>(vram_byte(g_gpu_vram, vrow, p + 1)) << 8 | vram_byte(g_gpu_vram, vrow, p + 2);
    }
    for (uint32_t i = n; i < count; i++)
        out[i] = 0xFF000000u;
}

// Tells how many of count pixels starting at VRAM column x lie wholly left of d24_upload_x1. In
// 15-bit mode there is no limit and count comes back unchanged.
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t count)
{
    const GpuState& g = g_gpu_state;
    if (count == 0 || !(g.display_depth & 1u))
        return count;
    if (g.d24_upload_x1 == 0)
        return 0;
    const uint32_t xs = x & 0x3FFu;
    if (xs >= g.d24_upload_x1)
        return 0;
    // Two bytes for each VRAM column: with x = 0 and an edge at 480, 960 bytes hold 320 whole
    // pixels.
    const uint32_t d = (g.d24_upload_x1 - xs) * 2u;
    if (d <= 3)
        return 0;
    return d / 3u < count ? d / 3u : count;
}

// With the edge at 0, gpu_depth24_rgb_limit allows no pixels in 24-bit mode until the field is set
// again.
void gpu_depth24_upload_span_reset(void) { g_gpu_state.d24_upload_x1 = 0; }

// Each call uses up one step of the hold, so it should be called once per present: a hold of 2
// answers 1, 1, then 0.
int gpu_depth24_present_hold_tick(void)
{
    if (g_gpu_state.d24_present_hold >= 1) {
        g_gpu_state.d24_present_hold--;
        return 1;
    }
    return 0;
}

void gpu_depth24_on_savestate_loaded(void) { g_gpu_state.d24_present_hold = 0; }

}  // extern "C"
