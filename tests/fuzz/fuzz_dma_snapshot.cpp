// DMA controller images as a savestate's DMA section hands them in: the
// first 253 bytes (or all of a shorter input) are read as the image; once
// one is taken, the controller runs on for some device time, so that the
// walk, the transfers and the delayed completions it restored move.
#include <cstddef>
#include <cstdint>
#include "runtime/core/psx_dma.h"
#include "runtime/gpu/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t s_reset[PSX_DMA_SNAPSHOT_BYTES];
    constexpr size_t k_bytes = PSX_DMA_SNAPSHOT_BYTES;
    static bool s_ready = [] {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_init();
        dma_init();
        return dma_snapshot_write(s_reset) == 1;
    }();
    if (!s_ready)
        return 0;
    dma_snapshot_read(s_reset, PSX_DMA_SNAPSHOT_BYTES);
    gpu_reset_state(0);
    const int n = static_cast<int>(size < k_bytes ? size : k_bytes);
    if (!dma_snapshot_read(data, n))
        return 0;
    for (int i = 0; i < 8; i++)
        dma_advance(size > k_bytes ? data[k_bytes] + 1u : 64u);
    DmaDebugState st;
    dma_debug_get_state(&st);
    return 0;
}
