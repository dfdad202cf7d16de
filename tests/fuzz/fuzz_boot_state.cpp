// Savestate images as a slot file hands them in, loaded into the whole
// machine (every device at power-on, the software renderer); the header
// words the load expects are taken from the input, so that the section
// table is reached. After a load the devices run on for some guest time
// on what it restored.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CPUState s_ctx;
    static bool s_ready = [] {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_init();
        dma_init();
        spu_init();
        cdrom_init("");
        sio_init();
        mdec_init();
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        psx_cpu_init(&s_ctx);
        return true;
    }();
    (void)s_ready;
    uint32_t bios = 0, entry = 0;
    if (size >= 16) {
        std::memcpy(&bios, data + 8, 4);
        std::memcpy(&entry, data + 12, 4);
    }
    CPUState ctx = s_ctx;
    if (!boot_state_load_buffer(data, size, bios, entry, &ctx))
        return 0;
    psx_cycles_resync_after_restore(&ctx);
    interrupts_resync_after_restore();
    for (int i = 0; i < 4; i++) {
        psx_cycle_count += 4096;
        psx_devices_service_to_now();
    }
    return 0;
}
