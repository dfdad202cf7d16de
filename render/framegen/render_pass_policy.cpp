// What a render pass may touch. Its stores go to RAM and the scratchpad,
// which the checkpoint copies, and to the few GPU, interrupt and DMA
// registers drawing needs; every other device write is dropped and counted
// by device. Reads of devices whose reads consume data fault the pass. VRAM
// writes outside the pass rectangle are saved in an undo journal or refused.
#include <cstdlib>
#include <cstring>

#include "render/framegen/render_pass.h"
#include "render/framegen/render_pass_internal.h"
#include "runtime/core/psx_timing.h"

namespace {

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

void put(uint8_t* p, uint32_t value, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint32_t k_gp0 = 0x1F801810u, k_gp1 = 0x1F801814u;

}  // namespace

extern "C" int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size)
{
    if (!g_psx_render_pass_active)
        return 1;
    const bool consuming = in(addr, 0x1F801040u, 0x1F80105Fu) ||  // SIO
                           in(addr, 0x1F801800u, 0x1F801803u) ||  // CD-ROM
                           in(addr, 0x1F801820u, 0x1F801827u) ||  // MDEC
                           in(addr, 0x1F801C00u, 0x1F801FFFu);    // SPU
    if (!consuming)
        return 1;
    render_pass_device_read_refused(addr, size);
    return 0;
}

extern "C" int render_pass_mmio_class(uint32_t p, uint32_t value, uint32_t size)
{
    if (in(p, k_gp0, k_gp1 + 3u)) {
        if (size != 4)
            return RENDER_PASS_REFUSED_GPU_PORT;
        if (p == k_gp0)
            return -1;
        // GP1: only the DMA direction and the info request leave no mark
        // on the display.
        const uint32_t cmd = value >> 24;
        return p == k_gp1 && (cmd == 0x04u || cmd == 0x10u) ? -1 : RENDER_PASS_REFUSED_GPU_PORT;
    }
    if (in(p, 0x1F801070u, 0x1F801077u) ||  // interrupt status and mask
        in(p, 0x1F8010F0u, 0x1F8010F7u) ||  // DPCR, DICR
        in(p, 0x1F8010A0u, 0x1F8010AFu) ||  // channel 2: the GPU
        in(p, 0x1F8010E0u, 0x1F8010EFu))    // channel 6: ordering-table clear
        return -1;
    if (in(p, 0x1F801080u, 0x1F8010FFu))
        return RENDER_PASS_REFUSED_DMA;
    if (in(p, 0x1F801C00u, 0x1F801FFFu))
        return RENDER_PASS_REFUSED_SPU;
    if (in(p, 0x1F801800u, 0x1F801803u))
        return RENDER_PASS_REFUSED_CDROM;
    if (in(p, 0x1F801100u, 0x1F80112Fu))
        return RENDER_PASS_REFUSED_TIMERS;
    return RENDER_PASS_REFUSED_UNMAPPED;
}

extern "C" int render_pass_store_to(const RenderPassStoreTarget* t, uint32_t addr, uint32_t value, uint32_t size)
{
    if (addr > 0xBFFFFFFFu)
        return RENDER_PASS_REFUSED_UNMAPPED;
    if (t->disabled)
        return -1;
    uint32_t p = addr & 0x1FFFFFFFu;
    if (p < 0x800000u)
        p %= t->ram_size;
    if (p < t->ram_size) {
        put(t->ram + p, value, p + size <= t->ram_size ? size : t->ram_size - p);
        return -1;
    }
    if (p < 0x1F800000u)
        return RENDER_PASS_REFUSED_UNMAPPED;
    if (p < 0x1F800000u + t->scratchpad_size) {
        const uint32_t o = p - 0x1F800000u;
        put(t->scratchpad + o, value, o + size <= t->scratchpad_size ? size : t->scratchpad_size - o);
        return -1;
    }
    if (!in(p, 0x1F801000u, 0x1F803FFFu))
        return RENDER_PASS_REFUSED_UNMAPPED;
    const int c = render_pass_mmio_class(p, value, size);
    if (c < 0)
        t->mmio_write(p, value, size);
    return c;
}

// ---- VRAM -------------------------------------------------------------------

extern "C" int render_pass_vram_policy(const RenderPassJournal* j, int32_t px, int32_t py, int32_t pw, int32_t ph,
                                       int32_t vram_w, int32_t vram_h, int32_t may_journal, int32_t* x, int32_t* y,
                                       int32_t* w, int32_t* h)
{
    if (*w <= 0 || *h <= 0)
        return RENDER_PASS_VRAM_ALLOW;
    if (*x < 0) {
        *w += *x;
        *x = 0;
    }
    if (*y < 0) {
        *h += *y;
        *y = 0;
    }
    if (*x + *w > vram_w)
        *w = vram_w - *x;
    if (*y + *h > vram_h)
        *h = vram_h - *y;
    if (*w <= 0 || *h <= 0)
        return RENDER_PASS_VRAM_ALLOW;
    const auto inside = [&](int32_t rx, int32_t ry, int32_t rw, int32_t rh) {
        return *x >= rx && *y >= ry && *x + *w <= rx + rw && *y + *h <= ry + rh;
    };
    if (inside(px, py, pw, ph))
        return RENDER_PASS_VRAM_ALLOW;
    if (!may_journal)
        return RENDER_PASS_VRAM_REFUSE;
    if (j->count == 0)
        return RENDER_PASS_VRAM_JOURNAL;
    for (int32_t i = 0; i < j->count; i++)
        if (inside(j->x[i], j->y[i], j->w[i], j->h[i]))
            return RENDER_PASS_VRAM_ALLOW;  // its old pixels are saved already
    if (j->count > RENDER_PASS_JOURNAL_MAX - 1)
        return RENDER_PASS_VRAM_REFUSE;
    if (j->count == RENDER_PASS_JOURNAL_MAX - 1) {
        // The last entry saves everything, so later writes need none.
        *x = 0;
        *y = 0;
        *w = vram_w;
        *h = vram_h;
    }
    return RENDER_PASS_VRAM_JOURNAL;
}

extern "C" int32_t render_pass_journal_add(RenderPassJournal* j, const uint16_t* vram, int32_t stride, int32_t x,
                                           int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || j->count >= RENDER_PASS_JOURNAL_MAX)
        return -1;
    const int32_t i = j->count;
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (j->capacity[i] < n) {
        auto* grown = static_cast<uint16_t*>(std::realloc(j->pixels[i], n * sizeof(uint16_t)));
        if (!grown)
            return -1;
        j->pixels[i] = grown;
        j->capacity[i] = n;
    }
    for (int32_t r = 0; r < h; r++)
        std::memcpy(j->pixels[i] + static_cast<size_t>(r) * w, vram + static_cast<size_t>(y + r) * stride + x,
                    static_cast<size_t>(w) * sizeof(uint16_t));
    j->x[i] = x;
    j->y[i] = y;
    j->w[i] = w;
    j->h[i] = h;
    j->count = i + 1;
    return i;
}

extern "C" void render_pass_journal_rollback(RenderPassJournal* j, uint16_t* vram, int32_t stride)
{
    // Newest first: where entries overlap, the oldest holds the pixels from
    // before the pass.
    for (int32_t i = j->count - 1; i >= 0; i--)
        for (int32_t r = 0; r < j->h[i]; r++)
            std::memcpy(vram + static_cast<size_t>(j->y[i] + r) * stride + j->x[i],
                        j->pixels[i] + static_cast<size_t>(r) * j->w[i], static_cast<size_t>(j->w[i]) * sizeof(uint16_t));
    j->count = 0;
}

extern "C" void render_pass_journal_free(RenderPassJournal* j)
{
    for (int32_t i = 0; i < RENDER_PASS_JOURNAL_MAX; i++) {
        std::free(j->pixels[i]);
        j->pixels[i] = nullptr;
        j->capacity[i] = 0;
    }
    j->count = 0;
}
