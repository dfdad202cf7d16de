// VRAM dirty rows: which of the 512 rows were written since a consumer last
// synchronised its own copy of VRAM. Every writer of VRAM marks the rows it
// touched; a consumer copies those rows and clears the record. While
// tracking is off, marking is skipped and every query says all rows changed.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gpu.h"

extern "C" {
int g_psx_vram_dirty_tracking = 0;
}

// ---- the record: the consumer's, not the machine's -----------------------------------
static uint64_t s_mask[GPU_VRAM_DIRTY_WORDS];  // bit (r & 63) of word r >> 6: row r
static uint8_t s_all = 0;                       // 1 only after a clear: the mask is complete

// ---- the verification switch ------------------------------------------------------
static int s_verify = -1;

static void set_all(void)
{
    std::memset(s_mask, 0xFF, sizeof s_mask);
    s_all = 0;
}

extern "C" {

int gpu_vram_dirty_set_tracking(int on)
{
    // No baseline yet when tracking starts: every row counts as changed.
    std::memset(s_mask, on ? 0xFF : 0x00, sizeof s_mask);
    g_psx_vram_dirty_tracking = on != 0;
    s_all = !on;
    return on != 0;
}

int gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking ? 1 : 0; }

void gpu_vram_dirty_mark_row_impl(uint32_t row)
{
    row &= GPU_VRAM_HEIGHT - 1u;
    s_mask[row >> 6] |= 1ull << (row & 63u);
}

void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count)
{
    if (count == 0 || !g_psx_vram_dirty_tracking)
        return;
    if (count >= GPU_VRAM_HEIGHT) {
        set_all();
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        gpu_vram_dirty_mark_row_impl(first + i);
}

void gpu_vram_dirty_mark_rect(int32_t, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || !g_psx_vram_dirty_tracking)
        return;
    if (h > static_cast<int32_t>(GPU_VRAM_HEIGHT - 1u)) {
        set_all();
        return;
    }
    for (int32_t i = 0; i < h; i++)
        gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y + i));
}

void gpu_vram_dirty_mark_all(void)
{
    if (g_psx_vram_dirty_tracking)
        set_all();
}

void gpu_vram_dirty_clear(void)
{
    if (!g_psx_vram_dirty_tracking)
        return;
    std::memset(s_mask, 0, sizeof s_mask);
    s_all = 1;
}

int gpu_vram_dirty_any(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all)
        return 1;
    for (uint64_t w : s_mask)
        if (w)
            return 1;
    return 0;
}

uint32_t gpu_vram_dirty_row_count(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all)
        return GPU_VRAM_HEIGHT;
    uint32_t n = 0;
    for (uint64_t w : s_mask)
        n += static_cast<uint32_t>(std::popcount(w));
    return n;
}

const uint64_t* gpu_vram_dirty_mask(void) { return s_mask; }

int gpu_vram_dirty_verify_enabled(void)
{
    if (s_verify < 0) {
        const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
        s_verify = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }
    return s_verify;
}

}  // extern "C"
