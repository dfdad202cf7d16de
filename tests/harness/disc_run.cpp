/*
 * Boots a disc on a BiosMachine and copies the outcome out of the runtime's globals. Both run_disc
 * forms build the machine with an empty image name, so the plain openbios.bin runs, and pass it to
 * finish, which mounts, runs and collects. displayed_frame reads whatever the GPU holds at the
 * moment of the call, so it has to come before the machine is destroyed.
 */
#include "tests/harness/disc_run.h"

#include <stdexcept>

#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/png_write.h"

namespace guest {

DisplayedFrame displayed_frame()
{
    DisplayedFrame f;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    uint64_t h = 0xcbf29ce484222325ull;
    // With the display disabled the frame stays 0 by 0 and its hash is the FNV starting value, not
    // 0.
    if (!info.disabled) {
        f.width = info.width;
        f.height = info.height;
        f.rgb.reserve(size_t(f.width) * size_t(f.height));
        for (int32_t y = 0; y < f.height; y++)
            for (int32_t x = 0; x < f.width; x++) {
                const uint32_t p = gpu_display_pixel_argb(&info, x, y);
                f.rgb.push_back(p & 0xFFFFFFu);
                // The top byte goes into the hash too, lowest byte first, though rgb drops it.
                for (int b = 0; b < 32; b += 8) {
                    h ^= (p >> b) & 0xFFu;
                    h *= 0x100000001b3ull;
                }
            }
    }
    f.hash = h;
    return f;
}

bool write_png(const DisplayedFrame& frame, const std::string& path)
{
    return kv_test::png_write_rgb(path, frame.width, frame.height, frame.rgb);
}

static DiscRun finish(BiosMachine& m, const std::string& disc, uint32_t max_frames,
                      void (*each_frame)(uint32_t) = nullptr)
{
    // The disc goes in after construction because boot empties the drive.
    if (!m.insert_disc(disc))
        throw std::runtime_error("cannot mount " + disc);
    DiscRun r;
    r.ended = m.run_frames(max_frames, each_frame);
    r.frames = m.frames();
    r.cycles = psx_get_cycle_count();
    r.tty = tty_lines();
    r.frame = displayed_frame();
    r.cpu = m.ctx;
    // A copy, as the machine's destructor clears guest RAM when run_disc returns.
    r.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
    return r;
}

DiscRun run_disc(const std::string& disc, const std::string& program, const std::string& variant,
                 uint32_t max_frames, void (*each_frame)(uint32_t))
{
    BiosMachine m("", program, variant);
    return finish(m, disc, max_frames, each_frame);
}

DiscRun run_disc(const std::string& disc, const std::string& program, PsxGameModuleInitFn linked,
                 uint32_t max_frames)
{
    BiosMachine m("", program, linked);
    return finish(m, disc, max_frames);
}

}  // namespace guest
