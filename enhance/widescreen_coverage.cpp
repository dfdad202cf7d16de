// Backdrop coverage: the safety net under native-wide backdrops. A game
// that paints its backdrop as textured rectangles before the world paints
// exactly the 4:3 screen; in native-wide mode the revealed sides then stay
// empty, and the picture is better shown at 4:3. Each frame the textured
// rectangles drawn before the first polygon or line are gathered into a
// grid of 8-pixel columns by up to 32 rows over the widened screen; when
// they cover the 4:3 columns but leave the revealed sides short twice within
// 6 frames, the backdrop is a stable short one and the 4:3 decision vetoes
// the widened picture for 7 frames.
//
// Emulation thread only.
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/gpu/gpu.h"

namespace {

constexpr int32_t k_cols = 1024, k_rows = 32, k_span = 8 * k_cols;
constexpr uint32_t k_short_window = 6;  // frames between two short frames of a stable backdrop
constexpr uint32_t k_veto_frames = 7;

struct Coverage {
    uint32_t frame;
    uint8_t active, collecting;
    int32_t width, height, reveal, origin, cols, row_h, rows;
    int32_t min_x, max_x;
    uint32_t rects;
    uint32_t grid[k_cols];
    WsBackdropCoverage r;
};
Coverage s_c{};

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

int32_t floor_div(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int32_t clip(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// The first column whose centre lies at or right of x.
int32_t column_at(int32_t x) { return floor_div(x - s_c.origin + 3, 8); }

void begin_frame(uint32_t f)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    s_c.frame = f;
    s_c.active = 1;
    s_c.collecting = 1;
    s_c.width = ws_disp_w();
    s_c.height = d.height != 0 ? d.height : 240;
    s_c.reveal = ws_nw_offset();
    const int64_t span = int64_t(s_c.width) + 2 * int64_t(s_c.reveal);
    if (span > k_span) {
        s_c.origin = (s_c.width - k_span) / 2;
        s_c.cols = k_cols;
    } else {
        s_c.origin = -s_c.reveal;
        s_c.cols = static_cast<int32_t>((span + 7) / 8);
    }
    s_c.row_h = (s_c.height + k_rows - 1) / k_rows;
    s_c.rows = (s_c.height + s_c.row_h - 1) / s_c.row_h;
    s_c.rows = s_c.rows > k_rows ? k_rows : s_c.rows;
    s_c.min_x = 0x7FFFFFFF;
    s_c.max_x = INT32_MIN;
    s_c.rects = 0;
    std::memset(s_c.grid, 0, sizeof s_c.grid);
}

uint32_t row_mask() { return s_c.rows >= 32 ? 0xFFFFFFFFu : (1u << s_c.rows) - 1u; }

// Covered cells of the masked rows in columns [c0, c1), against their count.
void side(int32_t c0, int32_t c1, uint32_t mask, uint32_t* covered, uint32_t* cells)
{
    const uint32_t rows = static_cast<uint32_t>(__builtin_popcount(mask));
    *covered = *cells = 0;
    for (int32_t c = c0; c < c1; c++) {
        *covered += static_cast<uint32_t>(__builtin_popcount(s_c.grid[c] & mask));
        *cells += rows;
    }
}

uint32_t percent(uint32_t covered, uint32_t cells)
{
    return cells == 0 ? 100u : static_cast<uint32_t>(uint64_t(covered) * 100 / cells);
}

// The rectangle of a textured rectangle command (GP0 0x64 to 0x7F).
bool rect_of(const uint32_t* w, int32_t count, int32_t* x, int32_t* y, int32_t* rw, int32_t* rh)
{
    if (!w || count < 3)
        return false;
    *x = static_cast<int32_t>(w[1] << 21) >> 21;
    *y = static_cast<int32_t>(w[1] << 5) >> 21;
    switch ((w[0] >> 27) & 3u) {
    case 1:
        *rw = *rh = 1;
        return true;
    case 2:
        *rw = *rh = 8;
        return true;
    case 3:
        *rw = *rh = 16;
        return true;
    default:
        if (count < 4)
            return false;
        *rw = static_cast<int32_t>(w[3] & 0x3FFu);
        *rh = static_cast<int32_t>((w[3] >> 16) & 0x1FFu);
        return true;
    }
}

}  // namespace

extern "C" {

void ws_bdx_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!s_c.active || x1 <= x0 || y1 <= y0)
        return;
    s_c.rects++;
    s_c.min_x = x0 < s_c.min_x ? x0 : s_c.min_x;
    s_c.max_x = x1 > s_c.max_x ? x1 : s_c.max_x;
    const int32_t c0 = clip(column_at(x0), 0, s_c.cols), c1 = clip(column_at(x1), 0, s_c.cols);
    uint32_t bits = 0;
    for (int32_t r = 0; r < s_c.rows; r++) {
        const int32_t centre = r * s_c.row_h + s_c.row_h / 2;
        if (centre >= y0 && centre < y1)
            bits |= 1u << r;
    }
    for (int32_t c = c0; c < c1; c++)
        s_c.grid[c] |= bits;
}

void ws_bdx_evaluate(void)
{
    if (!s_c.active || s_c.rects == 0 || s_c.reveal < 1 || s_c.width < 1 || s_c.height < 1)
        return;
    WsBackdropCoverage& r = s_c.r;
    const uint32_t mask = row_mask(), f = s_c.frame;
    const int32_t c0 = clip(column_at(0), 0, s_c.cols), c1 = clip(column_at(s_c.width), 0, s_c.cols);
    uint32_t covered = 0, cells = 0;
    side(c0, c1, mask, &covered, &cells);
    r.evaluations++;
    r.eval_frame = f;
    r.rects = s_c.rects;
    r.x_min = s_c.min_x;
    r.x_max = s_c.max_x;
    r.reveal = s_c.reveal;
    r.canon_pct = r.left_pct = r.right_pct = 0;
    r.full = r.is_short = 0;
    if (cells == 0)
        return;
    r.canon_pct = percent(covered, cells);
    r.full = uint64_t(covered) * 100 >= uint64_t(cells) * 90;
    if (!r.full)
        return;
    // The rows the backdrop covers across the 4:3 columns.
    uint32_t rows = 0;
    const uint64_t canon = uint64_t(c1 - c0);
    for (int32_t row = 0; row < s_c.rows; row++) {
        uint64_t n = 0;
        for (int32_t c = c0; c < c1; c++)
            n += (s_c.grid[c] >> row) & 1u;
        if (n * 100 >= canon * 90)
            rows |= 1u << row;
    }
    // The sides end at the widened screen's edges: the grid's last column
    // may reach past them (426 columns span 54 of 8).
    const int32_t l0 = clip(column_at(-s_c.reveal), 0, c0);
    const int32_t r1 = clip(column_at(s_c.width + s_c.reveal), c1, s_c.cols);
    uint32_t left_cov, left_cells, right_cov, right_cells;
    side(l0, c0, rows, &left_cov, &left_cells);
    side(c1, r1, rows, &right_cov, &right_cells);
    r.left_pct = percent(left_cov, left_cells);
    r.right_pct = percent(right_cov, right_cells);
    if (left_cov < left_cells || right_cov < right_cells) {
        r.is_short = 1;
    } else {
        const int32_t o = s_c.reveal;
        const bool left = s_c.origin <= -o || s_c.min_x <= -o;
        const bool right = int64_t(s_c.origin) + 8 * int64_t(s_c.cols) >= int64_t(s_c.width) + o ||
                           int64_t(s_c.max_x) >= int64_t(s_c.width) + o;
        r.is_short = !left || !right;
    }
    if (!r.is_short)
        return;
    r.short_frames++;
    if (r.seen && f - r.last_short <= k_short_window) {
        r.prev_short = f;
        r.stable = 1;
    }
    r.last_short = f;
    r.seen = 1;
}

void ws_bdx_note_command(uint32_t opcode)
{
    if (opcode < 0x20 || opcode >= 0x80 || ws_mode != WS_MODE_NATIVE_WIDE || ws_nw_offset() < 1)
        return;
    const uint32_t f = frame_now();
    if (!s_c.active || f != s_c.frame) {
        if (s_c.active && static_cast<int32_t>(f - s_c.frame) < 0)
            s_c.r = WsBackdropCoverage{};  // an older state was loaded
        else if (s_c.collecting)
            ws_bdx_evaluate();
        begin_frame(f);
    }
    if (!s_c.collecting)
        return;
    if (opcode < 0x60) {
        s_c.collecting = 0;
        ws_bdx_evaluate();
        return;
    }
    if (!(opcode & 0x04u) || psx_ws_prim_is_tagged() || psx_ws_prim_in_backdrop() != 0 || ws_bg2d_host_packet() != 0)
        return;
    int32_t count = 0;
    uint32_t source = 0;
    const uint32_t* words = gpu_gp0_current_command(&count, &source);
    int32_t x, y, w, h;
    if (rect_of(words, count, &x, &y, &w, &h))
        ws_bdx_rect(x, y, x + w, y + h);
}

int ws_bdx_veto(void)
{
    const WsBackdropCoverage& r = s_c.r;
    return r.stable && r.last_short == r.prev_short && frame_now() - r.prev_short < k_veto_frames;
}

void ws_bdx_results(WsBackdropCoverage* out)
{
    if (out)
        *out = s_c.r;
}

void ws_bdx_reset(void) { s_c = Coverage{}; }

}  // extern "C"
