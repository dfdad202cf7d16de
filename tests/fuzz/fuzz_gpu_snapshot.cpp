// GPU register images as a savestate's GPU section hands them in: the first
// 288 bytes (or all of a shorter input) are read as the image; once one is
// taken, the rest are GP0 words the restored GPU goes on with (opcodes
// without a command become no-ops, so that the process is not stopped), and
// a few GPUREAD words, so that whatever the image restored is used.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/gpu/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_ready = [] {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_init();
        return true;
    }();
    (void)s_ready;
    gpu_reset_state(0);
    const uint32_t n = size < GPU_SNAPSHOT_BYTES ? static_cast<uint32_t>(size) : GPU_SNAPSHOT_BYTES;
    if (!gpu_snapshot_read(data, n))
        return 0;
    char dump[2048];
    gpu_cosim_dump(dump, sizeof dump);
    for (size_t at = n, words = 0; at + 4 <= size && words < 64; at += 4, words++) {
        uint32_t w;
        std::memcpy(&w, data + at, 4);
        if ((w >> 24) >= 0xF0u && (w >> 24) != 0xFFu)
            w &= 0x0FFFFFFFu;
        gpu_set_gp0_source(0x80100000u + static_cast<uint32_t>(at));
        gpu_write_gp0(w);
    }
    for (int i = 0; i < 4; i++)
        (void)gpu_read_gpuread();
    (void)gpu_read_gpustat();
    return 0;
}
