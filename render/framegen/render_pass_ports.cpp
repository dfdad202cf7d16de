// The register rules of render passes: which reads they may make and where
// their stores may go. The passes themselves, and the count of refused
// reads, come with frame generation.
#include "render/framegen/render_pass.h"

#include "runtime/core/psx_timing.h"

extern "C" int render_pass_mmio_read_allowed(uint32_t addr, uint32_t)
{
    if (!g_psx_render_pass_active)
        return 1;
    bool consuming = (addr >= 0x1F801040u && addr <= 0x1F80105Fu) ||  // SIO
                     (addr >= 0x1F801800u && addr <= 0x1F801803u) ||  // CD-ROM
                     (addr >= 0x1F801820u && addr <= 0x1F801827u) ||  // MDEC
                     (addr >= 0x1F801C00u && addr <= 0x1F801FFFu);    // SPU
    return consuming ? 0 : 1;
}

namespace {
inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

void put(uint8_t* p, uint32_t value, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

// A pass leaves no trace in the devices whose state it cannot roll back:
// the SPU, the drive, the root counters and DMA refuse its stores.
extern "C" int render_pass_store_to(const RenderPassStoreTarget* t, uint32_t addr, uint32_t value, uint32_t size)
{
    if (t->disabled)
        return -1;
    if (addr >= 0xC0000000u)
        return RENDER_PASS_REFUSED_UNMAPPED;
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p < 0x800000u) {
        const uint32_t o = p & (t->ram_size - 1u);
        if (o + size <= t->ram_size)
            put(t->ram + o, value, size);
        return -1;
    }
    if (in(p, 0x1F800000u, 0x1F800000u + t->scratchpad_size - 1u)) {
        const uint32_t o = p - 0x1F800000u;
        if (o + size <= t->scratchpad_size)
            put(t->scratchpad + o, value, size);
        return -1;
    }
    if (in(p, 0x1F801C00u, 0x1F801FFFu))
        return RENDER_PASS_REFUSED_SPU;
    if (in(p, 0x1F801800u, 0x1F801803u))
        return RENDER_PASS_REFUSED_CDROM;
    if (in(p, 0x1F801100u, 0x1F80112Fu))
        return RENDER_PASS_REFUSED_TIMERS;
    if (in(p, 0x1F801080u, 0x1F8010FFu))
        return RENDER_PASS_REFUSED_DMA;
    if (in(p, 0x1F801810u, 0x1F801817u) && size != 4)
        return RENDER_PASS_REFUSED_GPU_PORT;
    if (in(p, 0x1F801000u, 0x1F803FFFu)) {
        t->mmio_write(p, value, size);
        return -1;
    }
    return RENDER_PASS_REFUSED_UNMAPPED;
}
