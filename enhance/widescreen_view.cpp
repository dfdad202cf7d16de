// Background column streaming and view anchoring for 2D games in
// native-wide mode. A 2D game scrolls its backgrounds from tile maps: each
// layer keeps a ring of 16-pixel tile columns in guest memory and streams
// in the columns that scroll into view. The revealed sides need columns the
// game never prepares, and near the ends of a level one side has nothing to
// reveal. So:
//
// - the view anchor splits the 2·O extra pixels between left and right
//   from the camera's place within the level, shifts the view when one side
//   runs out, and pads what the level cannot fill; per layer when a layer
//   scrolls by itself;
// - native code may write view packets into a host arena of guest memory,
//   recognised in the GPU stream by a tag word;
// - the streaming hooks widen the game's own column loop, and the refill
//   writes the extra columns straight into the game's rings.
//
// Every guest read here is side-effect free and stays in RAM or the
// scratchpad (anything else reads 0); every write goes through the host
// store and only into RAM. Emulation thread only.
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

// Eight bounds the per-layer array and the layer numbers that get a view of their own. Displays
// wider than 384 pixels are not anchored and get no extra columns.
constexpr int32_t k_layers = 8, k_max_width = 384;
// Both values are compared with the tag's top bit masked off. The first form keeps x in the low
// half of its word, the second uses the whole word.
constexpr uint32_t k_host_tag16 = 0x5A334248u, k_host_tag32 = 0x5A334247u;
// Scratchpad words holding the guest addresses of the tile maps and the tile blocks. fill_column
// reads them afresh for each column, so a level change needs no call here.
constexpr uint32_t k_map_ptrs = 0x1F800004u, k_tile_ptrs = 0x1F800008u;
constexpr int32_t k_ring_rows = 32;

// ---- guest memory ---------------------------------------------------------------------------------

bool peek_word(uint32_t addr, uint32_t* out)
{
    *out = 0;
    // Reads go by aligned word, and the narrower reads below shift their part out of it. The
    // output is zeroed first so that a failed read gives 0.
    return psx_peek_word(addr & ~3u, out) != 0;
}
uint32_t peek32(uint32_t addr)
{
    uint32_t w = 0;
    peek_word(addr, &w);
    return w;
}
// Little-endian: an address ending in 2 takes the upper 16 bits. Bit 0 is ignored, so an odd
// address reads the halfword that contains it.
uint16_t peek16(uint32_t addr) { return static_cast<uint16_t>(peek32(addr) >> (8 * (addr & 2u))); }
uint8_t peek8(uint32_t addr) { return static_cast<uint8_t>(peek32(addr) >> (8 * (addr & 3u))); }
// The mask folds the cached and uncached mirrors onto one physical address. Subtracting from the
// RAM size, instead of adding to the address, keeps the test from overflowing near the top of the
// range.
bool in_ram(uint32_t addr, uint32_t bytes)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    return p < g_psx_ram_size && g_psx_ram_size - p >= bytes;
}

// ---- state -------------------------------------------------------------------------------------------

uint32_t s_min_addr = 0, s_max_addr = 0, s_active_addr = 0;
// Replaces the level bounds read from the guest while on. The guest's active flag is still obeyed.
struct Override {
    int32_t on, min, max;
} s_override{};
// Last sampled view, usable only together with its frame stamp; -1 means that nothing has been
// sampled since the anchor was set.
WsView s_view{};
int64_t s_view_frame = -1;

// Packets the game built for one layer, as the physical address range from start up to but not
// including end, with the view they were built for. ws_view_packet matches drawing commands
// against it.
struct Layer {
    uint32_t start, end;
    int64_t frame;
    WsView view;
};
Layer s_layers[k_layers];
// Layer between its begin and end calls, or -1. The streaming hooks take their column counts from
// this layer's view, or from the common view when it is -1.
int32_t s_layer = -1;
// One bit per layer; a set bit lets layer_view depart from the common view.
uint32_t s_independent = 0;

// Guest addresses and sizes of the game's background data, replaced by gpu_ws_bg2d_configure.
// ring_cols must be a power of two because columns are wrapped with a mask.
struct Geometry {
    uint32_t layer_base = 0x800971F8u, ring_base = 0x800A21B8u, map_size_addr = 0x800CD338u,
             layer_stride_addr = 0x8008EC10u, ring_cols = 64, layer_count = 3, layer_stride = 84, packet_cap = 1000;
    int32_t parent_links = 1, native_cols = 21;
} s_geo;

// The first enables the refill; the second counts the columns that the last refill copied from the
// maps, without the blanked ones.
int32_t s_freshfix = 1, s_refill_cols = 0;
int64_t s_refill_frame = -1, s_stage_frame = -1;
uint32_t s_void_generation = 0;

// Per top row: the frame (plus 1) and host generation its margins were
// last cleared in.
uint32_t s_cleared_frame[512], s_cleared_gen[512];

int64_t frame_now() { return static_cast<int64_t>(s_frame_count); }
int32_t offset() { return ws_native_wide_active() ? ws_nw_offset() : 0; }
// The centred view: the extra pixels split evenly, with no padding and no shift. Outside
// native-wide mode both sides are 0.
WsView neutral() { return {offset(), offset(), 0, 0, 0}; }
bool anchored() { return ws_view_camera_addr && s_min_addr && s_max_addr && s_active_addr; }
bool narrow_display() { return ws_disp_w() <= k_max_width; }
bool viewing() { return anchored() && ws_native_wide_active() && narrow_display(); }
bool host_arena() { return g_bg2d_host_size != 0; }
// Accepts a stamp from this frame or the one before. A stamp ahead of the counter is refused,
// which covers a counter that has moved back.
bool fresh(int64_t frame) { return frame >= 0 && frame_now() - frame <= 1 && frame <= frame_now(); }
// Pixels to whole tile columns, rounded up: 16 gives 1, 17 gives 2. Zero and negative widths give
// 0.
int32_t ceil16(int32_t v) { return v > 0 ? (v + 15) / 16 : 0; }

// Splits the 2·o extra pixels so that left, right and both pads add up to 2·o. With o 53, bounds 0
// to 1000 and camera 20, the left has 20 pixels, the right takes 86 and the shift is -33. With
// bounds 0 to 40 each side reveals 20, the pads are 33 each and the shift is 0.
void sample()
{
    if (!viewing())
        return;
    const int32_t o = ws_nw_offset();
    const int32_t c = static_cast<int16_t>(peek16(ws_view_camera_addr));
    // Bounds and camera are signed 16-bit values in guest memory, so they must be sign-extended
    // before they are compared.
    int32_t lo = static_cast<int16_t>(peek16(s_min_addr)), hi = static_cast<int16_t>(peek16(s_max_addr));
    if (s_override.on)
        lo = s_override.min, hi = s_override.max;
    WsView v = neutral();
    // A camera outside its bounds, reversed bounds or a clear active flag leaves the view centred.
    if (!(hi < c || c < lo || o < 1 || hi < lo) && peek8(s_active_addr) != 0) {
        // d is what the level has left of the camera. The right side may take its own half plus
        // whatever the left half cannot fill.
        const int32_t d = c - lo, r = 2 * o - (d < o ? d : o);
        const int32_t right = hi - c < r ? hi - c : r, t = 2 * o - right;
        // The left then takes what the right did not use, up to d; the rest becomes padding.
        const int32_t left = d < t ? d : t;
        v.left = left;
        v.right = right;
        v.pad_left = (t - left) / 2;
        // Taking the remainder here puts the odd pixel on the right: 67 pixels of padding become
        // 33 and 34.
        v.pad_right = t - left - v.pad_left;
        v.shift = left + v.pad_left - o;
    }
    s_view = v;
    s_view_frame = frame_now();
}

// The host packet whose command starts at source (its slot address), or 0.
uint32_t host_slot(uint32_t source)
{
    // The source is the address of the command word, 4 bytes into a 32-byte slot. With base
    // 0x1000, source 0x1024 lies 0x20 past the first command and gives slot 0x1020.
    if (!host_arena() || source == 0xFFFFFFFFu)
        return 0;
    const uint32_t s = source & 0x1FFFFFFFu, base = g_bg2d_host_base;
    // Source 4 would mean a slot at address 0, which could not be told from the "no packet"
    // result.
    if (s < base + 4u || s == 4u)
        return 0;
    const uint32_t d = s - base - 4u;
    // The offset must fall on a slot boundary, and the whole slot must fit. The arena setter turns
    // sizes below 32 into 0, so the subtraction cannot wrap here.
    if (d % 32u != 0 || d > g_bg2d_host_size - 32u)
        return 0;
    const uint32_t tag = peek32(s + 24u) & 0x7FFFFFFFu;
    return tag == k_host_tag16 || tag == k_host_tag32 ? s - 4u : 0;
}

// The layer's record in guest memory.
uint32_t layer_addr(int32_t layer) { return s_geo.layer_base + static_cast<uint32_t>(layer) * s_geo.layer_stride; }

// Starts from the common view and changes it for a layer marked independent whose flag byte has
// its top bit set. layer_scroll reads that same byte as a signed parent number, so these are
// layers without a parent.
WsView layer_view(int32_t layer)
{
    WsView v;
    ws_view_current(&v);
    if (!viewing() || layer < 0 || layer >= k_layers || !((s_independent >> layer) & 1u))
        return v;
    const uint32_t a = layer_addr(layer);
    const uint8_t flags = peek8(a + 82u);
    if (!(flags & 0x80u))
        return v;
    const int32_t o = ws_nw_offset(), w = ws_disp_w();
    const int32_t low = peek8(a + 77u), high = peek8(a + 78u);
    // Page numbers are 256 pixels wide and the high one is inclusive: pages 1 to 2 span 256 to
    // 768. rr is the full width of the wide picture.
    const int32_t lo = low * 256, hi = high * 256 + 256, t = static_cast<int16_t>(peek16(a + 10u)), rr = w + 2 * o;
    const bool narrower = hi - lo < rr;
    // The layer's pages cannot fill the wide picture, or the native view already reaches past
    // them. Padding is worked out for the first case with a host arena; otherwise the common view
    // stands.
    if (narrower || t < lo || hi < w + t) {
        if (narrower && host_arena() && high >= low) {
            const int32_t s = rr + lo - hi, half = s / 2;
            v.pad_left = half;
            v.pad_right = s - half;
            v.shift = t - lo + half - o;
            v.left = lo < t ? t - lo : 0;
            v.right = hi - (w + t) > 0 ? hi - (w + t) : 0;
        }
        return v;
    }
    // The picture starts at t - m, so m may not exceed t - lo and may not fall below rr + t - hi.
    // Within those limits it stays near the common view's left share. With o 53, width 320, pages
    // 0 to 512, t 180 and no common shift, m is 94: 94 pixels on the left, 12 on the right.
    const int32_t a1 = o + v.shift < t - lo ? o + v.shift : t - lo, b1 = rr + t - hi;
    const int32_t m = a1 > b1 ? a1 : b1;
    v.shift = m - o;
    v.left = m;
    v.right = 2 * o - m;
    return v;
}

// An empty view makes the hooks return the game's own values. That is the case with a host arena,
// where native code supplies the packets instead of the widened loop.
WsView stream_view()
{
    if (host_arena() || !ws_native_wide_active() || !narrow_display())
        return {};
    return s_layer >= 0 ? layer_view(s_layer) : layer_view(-1);
}
int32_t cols_left() { return ceil16(stream_view().left); }
int32_t cols_right() { return ceil16(stream_view().right); }

// Once per frame, the first streaming hook samples the view and refills.
void frame_start()
{
    if (s_refill_frame == frame_now())
        return;
    // Sampling must come before the refill, which takes its column range from the view sampled
    // here.
    sample();
    psx_ws_vkz3_bg_refill_all();
    s_refill_frame = frame_now();
}

// The column at map x (row y, the layer's scroll x) into the layer's ring,
// or compared with it: 0 nothing (left of the map, no map), 2 outside the
// layer's pages, 1 copied. Mismatches counted in compare mode.
int fill_column(int32_t layer, int32_t x, int32_t y, int32_t, bool write, uint32_t* entries, uint32_t* mismatches)
{
    if (x < 0)
        return 0;
    const uint32_t la = layer_addr(layer);
    const int32_t page = x / 256, low = peek8(la + 77u), high = peek8(la + 78u);
    // When high is below low the page range wraps: low 6 and high 1 accept pages from 6 up, and
    // also 0 and 1.
    const bool inside = high >= low ? page >= low && page <= high : page >= low || page <= high;
    if (!inside)
        return 2;
    const uint32_t map_size = peek8(s_geo.map_size_addr), maps = peek32(k_map_ptrs), tiles = peek32(k_tile_ptrs);
    if (map_size == 0 || maps == 0 || tiles == 0)
        return 0;
    const uint32_t stride = peek16(s_geo.layer_stride_addr);
    // Callers pass the scroll y less 16, so the run starts one tile above the view. Where that
    // lies above the map, it starts at row 0 and is one row shorter.
    const int32_t n = y < 0 ? 17 : 18, y0 = y > 0 ? y : 0;
    // Map columns wrap into the ring: with 64 ring columns, map column 70 lands in ring column 6.
    const uint32_t col = static_cast<uint32_t>(x / 16) & (s_geo.ring_cols - 1);
    // Each layer's ring takes 32 rows of 2-byte entries, hence 64 bytes per ring column.
    const uint32_t ring = s_geo.ring_base + static_cast<uint32_t>(layer) * 64u * s_geo.ring_cols;
    for (int32_t k = 0; k < n; k++) {
        const int32_t ty = y0 + 16 * k;
        // The map holds one byte per 256-pixel square, with map_size bytes to a row of squares and
        // stride bytes to a layer.
        const uint32_t block = peek8(maps + static_cast<uint32_t>(layer) * stride +
                                     static_cast<uint32_t>(ty / 256) * map_size + static_cast<uint32_t>(page));
        // A block is 16 by 16 entries of 2 bytes, 512 in all. For x 300 and ty 40 the entry is
        // column 2 of row 2, at byte 68 of its block.
        const uint32_t entry = tiles + block * 512u + static_cast<uint32_t>(((ty / 16) % 16) * 16 + (x / 16) % 16) * 2u;
        const uint16_t v = peek16(entry);
        const uint32_t row = static_cast<uint32_t>((y0 / 16 + k) % k_ring_rows);
        const uint32_t dst = ring + (row * s_geo.ring_cols + col) * 2u;
        // Compare mode leaves guest memory alone and needs both counters. Write mode does not
        // touch them, so the refill may pass null.
        if (!write) {
            ++*entries;
            if (peek16(dst) != v)
                ++*mismatches;
        } else if (in_ram(dst, 2)) {
            psx_host_write_half(dst, v);
        }
    }
    return 1;
}

// The layer's scroll, with its parent's when parent links name one.
void layer_scroll(int32_t layer, int32_t* x, int32_t* y)
{
    const uint32_t a = layer_addr(layer);
    *x = static_cast<int16_t>(peek16(a + 10u));
    *y = static_cast<int16_t>(peek16(a + 14u));
    // The parent number is a signed byte, so a negative value means none. One level is followed,
    // and a layer naming itself is not added twice.
    const int32_t parent = static_cast<int8_t>(peek8(a + 82u));
    if (s_geo.parent_links && parent >= 0 && parent < static_cast<int32_t>(s_geo.layer_count) && parent != layer) {
        const uint32_t p = layer_addr(parent);
        *x += static_cast<int16_t>(peek16(p + 10u));
        *y += static_cast<int16_t>(peek16(p + 14u));
    }
}

}  // namespace

extern "C" {

uint32_t ws_view_camera_addr = 0;
uint32_t g_bg2d_host_base = 0, g_bg2d_host_size = 0, g_bg2d_host_generation = 0;
int32_t ws_clear_reveal = 0;
// Set while a camera anchor or a host arena is configured; both setters recompute it.
int32_t g_ws_view_hooks = 0;

int32_t gpu_ws_set_clear_reveal(int32_t flag) { return ws_clear_reveal = flag != 0; }

// Also drops the bounds override and the last sample, so a view from the previous anchor cannot be
// reused. An override therefore has to be set after the anchor.
void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active)
{
    ws_view_camera_addr = camera;
    s_min_addr = min;
    s_max_addr = max;
    s_active_addr = active;
    s_override = {};
    s_view = {};
    s_view_frame = -1;
    g_ws_view_hooks = ws_view_camera_addr != 0 || g_bg2d_host_size != 0;
    gr_wide_set_view(0, 0, 0, 0);
}

void gpu_ws_set_view_bounds_override(int32_t enable, int32_t min, int32_t max)
{
    // Reversed bounds switch the override off. New bounds take effect at the next sample.
    s_override = {enable != 0 && max >= min, min, max};
}

int ws_view_anchoring(void) { return viewing(); }

void ws_view_current(WsView* out)
{
    *out = viewing() && fresh(s_view_frame) ? s_view : neutral();
}

// Finds the view for the command being drawn. A host packet carries its own, a packet inside a
// layer's recorded range takes that layer's, and anything else keeps the common view.
void ws_view_packet(WsView* out)
{
    int32_t count = 0;
    uint32_t source = 0xFFFFFFFFu;
    gpu_gp0_current_command(&count, &source);
    ws_view_current(out);
    if (const uint32_t slot = host_slot(source)) {
        const uint32_t s = slot + 4u;
        const uint32_t tag = peek32(s + 24u) & 0x7FFFFFFFu;
        const uint32_t raw = peek32(s + 12u);
        // The 16-bit form shares this word with the bank number, so just the low half is taken and
        // sign-extended.
        const int32_t x = tag == k_host_tag16 ? static_cast<int16_t>(raw & 0xFFFFu) : static_cast<int32_t>(raw);
        const int32_t pl = static_cast<int32_t>(peek32(s + 16u)), pr = static_cast<int32_t>(peek32(s + 20u));
        const int32_t o = ws_nw_offset();
        out->pad_left = pl;
        out->pad_right = pr;
        out->shift = x;
        if (ws_mode == WS_MODE_NATIVE_WIDE) {
            // Undoes the shift formula of sample: with o 53, x -33 and no pads, the left is 20 and
            // the right 86.
            out->left = x + o - pl;
            out->right = 2 * o - pr - (x + o);
        } else {
            // The same sums with an offset of 0, for use outside native-wide mode.
            out->left = x - pl;
            out->right = -pr - x;
        }
        return;
    }
    if (!viewing() || source == 0xFFFFFFFFu)
        return;
    const uint32_t s = source & 0x1FFFFFFFu;
    // Ranges from the previous frame still count, so packets drawn one frame after they were built
    // find their view.
    for (const Layer& l : s_layers)
        if (fresh(l.frame) && s >= l.start && s < l.end) {
            *out = l.view;
            return;
        }
}

uint32_t ws_bg2d_host_packet(void)
{
    int32_t count = 0;
    uint32_t source = 0xFFFFFFFFu;
    gpu_gp0_current_command(&count, &source);
    return host_slot(source);
}

int ws_bg2d_host_source(uint32_t source) { return host_slot(source) != 0; }

int ws_bg2d_host_sprite(int* mirror, uint32_t* bank)
{
    *mirror = 0;
    *bank = 0;
    int32_t count = 0;
    uint32_t source = 0xFFFFFFFFu;
    gpu_gp0_current_command(&count, &source);
    const uint32_t slot = host_slot(source);
    if (!slot)
        return 0;
    // The tag's top bit carries the mirror flag. The 32-bit form has no bank, since x fills its
    // whole word, and is refused here.
    const uint32_t tag = peek32(slot + 28u);
    if ((tag & 0x7FFFFFFFu) != k_host_tag16)
        return 0;
    *mirror = static_cast<int>(tag >> 31);
    *bank = peek32(slot + 16u) >> 16;  // the 16-bit view x leaves the high half free
    return 1;
}

// Host packets give 1 in any widescreen mode; other primitives need native-wide mode and a world
// tag.
int gpu_ws_wide_vertex_x(void)
{
    if (ws_bg2d_host_packet() != 0)
        return 1;
    return ws_mode == WS_MODE_NATIVE_WIDE && !gpu_ws_present_native_43() && ws_tagged_world_primitive();
}

void gpu_ws_bg2d_set_host_arena(uint32_t base, uint32_t size)
{
    g_bg2d_host_base = base & 0x1FFFFFFFu;
    // Slots are 32 bytes, so a misaligned base or a size below one slot turns the arena off.
    g_bg2d_host_size = (g_bg2d_host_base & 31u) != 0 || size < 32 ? 0 : size;
    g_ws_view_hooks = ws_view_camera_addr != 0 || g_bg2d_host_size != 0;
}

// Prepares the renderer for the next command: clears the side margins once where needed, then
// passes on the shift and pads. Without an anchor or arena the renderer's view is left as it was.
void ws_view_before_command(uint32_t op)
{
    if (!host_arena() && ws_view_camera_addr == 0)
        return;
    const bool on = ws_view_camera_addr != 0 && ws_native_wide_active() && narrow_display();
    WsView v;
    // GP0 commands 0x20 to 0x7F draw polygons, lines and rectangles; others cannot be the first
    // drawing into a buffer.
    if (op >= 0x20 && op < 0x80) {
        ws_view_current(&v);
        GpuDrawArea a;
        gpu_get_draw_area(&a);
        bool fb = false;
        // The draw area must start at a known framebuffer's left edge, so drawing to off-screen
        // areas does not trigger a clear.
        for (int32_t i = 0; i < ws_fb_n; i++)
            fb = fb || ws_fb_base[i] == a.left;
        if ((anchored() || host_arena()) && ws_native_wide_active() && narrow_display() &&
            (host_arena() || v.pad_left != 0 || v.pad_right != 0) && fb && a.top >= 0 && a.top < 512) {
            // The added 1 keeps frame 0 apart from the zeroed table, where 0 means not yet
            // cleared.
            const uint32_t stamp = static_cast<uint32_t>(frame_now()) + 1u;
            // A host arena clears once per generation, which advances when layer 0 begins.
            // Otherwise it is once per frame and top row, so later primitives do not wipe what
            // earlier ones drew.
            const bool done = host_arena() ? s_cleared_gen[a.top] == g_bg2d_host_generation + 1u
                                           : s_cleared_frame[a.top] == stamp;
            if (!done) {
                gr_wide_clear_margins(a.left, a.top, a.bottom - a.top + 1, 0, 3);
                if (host_arena())
                    s_cleared_gen[a.top] = g_bg2d_host_generation + 1u;
                else
                    s_cleared_frame[a.top] = stamp;
            }
        }
    }
    ws_view_packet(&v);
    int32_t count = 0;
    uint32_t source = 0xFFFFFFFFu;
    gpu_gp0_current_command(&count, &source);
    const uint32_t s = source & 0x1FFFFFFFu;
    const bool left_hud = ws_nw_left_hud_lo < ws_nw_left_hud_hi && source != 0xFFFFFFFFu && s >= ws_nw_left_hud_lo &&
                          s < ws_nw_left_hud_hi;
    int8_t sign = 0;
    // HUD primitives lose shift and pads, so they do not move with the camera. With a host arena,
    // a primitive tagged as world skips the explicit anchor test.
    if (ws_mode == WS_MODE_NATIVE_WIDE &&
        (left_hud || (!(host_arena() && ws_tagged_world_primitive()) && ws_explicit_hud_anchor(&sign))))
        v.shift = v.pad_left = v.pad_right = 0;
    gr_wide_set_view(on ? 1 : 0, v.shift, v.pad_left, v.pad_right);
}

// Call before the game builds a layer's packets, with the address of the first one. The streaming
// hooks then use this layer's view until the end call. The mask replaces the previous one for all
// layers.
void gpu_ws_bg2d_begin_view_layer(int32_t layer, uint32_t address, uint32_t independent_mask)
{
    if (host_arena()) {
        sample();
        // Starting layer 0 marks a new picture, which lets the margins be cleared again.
        if (layer == 0)
            g_bg2d_host_generation++;
    }
    if (!viewing() || layer < 0 || layer >= k_layers)
        return;
    s_independent = independent_mask;
    s_layer = layer;
    Layer& l = s_layers[layer];
    // An empty range matches no packet until the end call supplies the real end.
    l.start = l.end = address & 0x1FFFFFFFu;
    l.frame = frame_now();
}

void gpu_ws_bg2d_end_view_layer(int32_t layer, uint32_t address)
{
    if (!viewing() || layer < 0 || layer >= k_layers)
        return;
    Layer& l = s_layers[layer];
    l.end = address & 0x1FFFFFFFu;
    // The view is worked out at the end call, from the layer's record as it stands then.
    l.view = layer_view(layer);
    s_layer = -1;
}

// Fills the view for any layer number and returns the display width, or 0 when native-wide mode is
// off or the display is too wide.
int32_t gpu_ws_bg2d_get_view(int32_t layer, WsView* out)
{
    if (!out)
        return 0;
    *out = layer_view(layer);
    const int32_t w = ws_disp_w();
    return ws_native_wide_active() && w <= k_max_width ? w : 0;
}

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_stride, uint32_t packet_cap)
{
    s_geo.layer_base = layer_base;
    s_geo.ring_base = ring_base;
    s_geo.map_size_addr = map_size_addr;
    s_geo.layer_stride_addr = layer_stride_addr;
    // A ring that is not a power of two is refused by the configuration;
    // here it keeps the mask arithmetic inside the ring.
    s_geo.ring_cols = ring_cols != 0 && (ring_cols & (ring_cols - 1)) == 0 ? ring_cols : 64;
    // Clamped to the size of the layer array.
    s_geo.layer_count = layer_count < uint32_t(k_layers) ? layer_count : uint32_t(k_layers);
    s_geo.layer_stride = layer_stride;
    s_geo.packet_cap = packet_cap;
}

void gpu_ws_bg2d_set_parent_links(int32_t flag) { s_geo.parent_links = flag != 0; }

// ---- streaming hooks --------------------------------------------------------------------------------

int32_t psx_ws_bg2d_cols(int32_t n)
{
    frame_start();
    // Kept for the refill and the validation. A refill started by the call above still uses the
    // earlier count.
    s_geo.native_cols = n;
    return n + cols_left() + cols_right();
}

int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask)
{
    frame_start();
    // The mask wraps a start left of column 0 to the ring's end: column 1 less 2, with mask 63,
    // gives 63.
    return (column - cols_left()) & mask;
}

// Moves the pixel position by the same whole columns as psx_ws_bg2d_startcol, so position and ring
// column stay in step.
int32_t psx_ws_bg2d_startx(int32_t x) { return x - 16 * cols_left(); }
int32_t psx_ws_bg2d_stream_left(int32_t x) { return x - 16 * cols_left(); }
int32_t psx_ws_bg2d_stream_right(int32_t x) { return x + 16 * cols_right(); }

int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap)
{
    // The game's own packet limit is kept unless columns were added; then the configured one
    // applies.
    if (cols_left() + cols_right() != 0)
        cap = static_cast<int32_t>(s_geo.packet_cap);
    return count < cap;
}

int32_t psx_ws_vkz3_bg_cols(int32_t n) { return psx_ws_bg2d_cols(n); }
// Mask 0x3F fits a ring of 64 columns.
int32_t psx_ws_vkz3_bg_startcol(int32_t column) { return psx_ws_bg2d_startcol(column, 0x3F); }
int32_t psx_ws_vkz3_bg_startx(int32_t x) { return x - 16 * cols_left(); }
int32_t psx_ws_vkz3_bg_stream_left(int32_t x) { return x - 16 * cols_left(); }
int32_t psx_ws_vkz3_bg_stream_right(int32_t x) { return psx_ws_bg2d_stream_right(x); }
int32_t psx_ws_vkz3_bg_undercap(int32_t count) { return psx_ws_bg2d_undercap(count, 1000); }
int32_t psx_ws_vkz3_bg_bufbase(int32_t x) { return x; }

void psx_ws_vkz3_bg_stage_init(void)
{
    if (!ws_clear_reveal || !ws_native_wide_active() || s_stage_frame == frame_now())
        return;
    s_stage_frame = frame_now();
    s_void_generation++;
    // With a host arena this step is left to ws_view_before_command, which clears by generation.
    if (!host_arena())
        for (int32_t i = 0; i < ws_fb_n; i++)
            gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

void psx_ws_vkz3_bg_refill_all(void)
{
    if (!s_freshfix || host_arena() || !ws_native_wide_active() || !narrow_display() || ws_nw_offset() < 1)
        return;
    // Reset after the checks, so a skipped refill leaves the previous count standing.
    s_refill_cols = 0;
    const uint32_t ring_stride = 64u * s_geo.ring_cols;
    for (int32_t layer = 0; layer < static_cast<int32_t>(s_geo.layer_count); layer++) {
        int32_t x = 0, y = 0;
        layer_scroll(layer, &x, &y);
        const WsView v = layer_view(layer);
        const uint32_t ring = s_geo.ring_base + static_cast<uint32_t>(layer) * ring_stride;
        // Covers the native columns and the revealed ones: 20 pixels left, 86 right and 21 native
        // columns give i from -2 to 26, the same 29 that the widened loop gets.
        for (int32_t i = -ceil16(v.left); i < ceil16(v.right) + s_geo.native_cols; i++) {
            const int32_t cx = x + 16 * i;
            if (cx < 0) {
                // Left of the map: the ring's column is blank.
                const int32_t n = y >= 16 ? 18 : 17, row0 = (y - 16 > 0 ? y - 16 : 0) / 16;
                // The shift rounds down where division would round to zero: x -5 belongs to column
                // -1, ring column 63, not to column 0.
                const uint32_t col = static_cast<uint32_t>(cx >> 4) & (s_geo.ring_cols - 1);
                for (int32_t k = 0; k < n; k++) {
                    const uint32_t row = static_cast<uint32_t>(row0 + k) % k_ring_rows;
                    const uint32_t dst = ring + (row * s_geo.ring_cols + col) * 2u;
                    if (in_ram(dst, 2))
                        psx_host_write_half(dst, 0);
                }
                continue;
            }
            // Columns outside the layer's pages are not written and keep what the ring held.
            if (fill_column(layer, cx, y - 16, x, true, nullptr, nullptr) == 1)
                s_refill_cols++;
        }
    }
}

int32_t gpu_ws_vkz3_set_freshfix(int32_t flag) { return s_freshfix = flag != 0; }
int32_t gpu_ws_vkz3_freshfix_get(void) { return s_freshfix; }
int32_t gpu_ws_vkz3_refill_cols(void) { return s_refill_cols; }

// Compares the rings with the maps over the native columns, without writing. Returns how many
// entries were compared; columns left of the map or outside the pages add none.
uint32_t gpu_ws_vkz3_validate(uint32_t* mismatches)
{
    uint32_t entries = 0, bad = 0;
    for (int32_t layer = 0; layer < static_cast<int32_t>(s_geo.layer_count); layer++) {
        int32_t x = 0, y = 0;
        layer_scroll(layer, &x, &y);
        for (int32_t i = 0; i < s_geo.native_cols; i++)
            fill_column(layer, x + 16 * i, y - 16, x, false, &entries, &bad);
    }
    if (mismatches)
        *mismatches = bad;
    return entries;
}

}  // extern "C"
