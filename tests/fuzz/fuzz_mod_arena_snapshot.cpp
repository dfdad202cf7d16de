// Mod-arena chunks as a savestate's section 17 hands them in. The first two
// bytes are the bytes this run's mods allocated in the mod arena and in the
// GPU-DMA arena, bit 0 of the third whether a render pass runs; the rest is
// the chunk. A pass's journal is rolled back at the end.
#include <cstddef>
#include <cstdint>
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    mod_memory_used = 0;
    mod_gpu_dma_memory_used = 0;
    if (data[0])
        psx_mod_memory_alloc(data[0], 0);
    if (data[1])
        psx_mod_gpu_dma_memory_alloc(data[1], 0);
    g_psx_render_pass_active = data[2] & 1;
    psx_mod_memory_snapshot_read(data + 3, static_cast<uint32_t>(size - 3));
    (void)render_pass_mod_arenas_hash();
    render_pass_mod_arenas_rollback();
    g_psx_render_pass_active = 0;
    return 0;
}
