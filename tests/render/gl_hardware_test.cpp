// The published GPU test programs that draw every kind of rectangle,
// opaque and in each blend mode, over a cleared VRAM (tests/data/ps1-tests;
// tests/guest/hardware_guest_test.cpp compares their software pictures
// with the console's), run interpreted through the whole machine with the
// OpenGL renderer at 1x and 2x on a hidden window of the virtual display:
// the VRAM they leave, read back from the GPU, equals the software
// renderer's word for word, the mask bit included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/gl/gl_renderer.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/harness/guest_harness.h"
#include "tests/render/gl_window.h"

namespace {

struct Program {
    const char* name;
    int frames;
};

// The VRAM the program leaves after its frames, drawn by the backend; the
// OpenGL one at the scale, read back into the CPU copy.
std::vector<uint16_t> picture(const Program& p, int backend, int scale)
{
    gr_set_backend(backend);
    guest::BiosMachine m(std::string(KV_HW_IMAGES) + "/" + p.name + ".rom", p.name, guest::k_interp);
    if (backend == GR_BACKEND_OPENGL) {
        gr_active_table()->set_scale(scale);
        const kv_gl_test::Init r = kv_gl_test::init_context();
        EXPECT_EQ(r.ok, 1) << r.out;
    }
    EXPECT_EQ(cdrom_init(""), 0);
    m.run_frames(uint32_t(p.frames));
    if (backend == GR_BACKEND_OPENGL)
        gl_renderer_sync_cpu();
    std::vector<uint16_t> vram(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    if (backend == GR_BACKEND_OPENGL)
        gl_renderer_shutdown();
    gr_set_backend(GR_BACKEND_SOFTWARE);
    return vram;
}

TEST(GlHardware, TheGpuProgramsLeaveTheSoftwareRenderersVram)
{
    ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError();
    for (const Program& p : {Program{"rectangles", 20}, Program{"transparency", 20}}) {
        const std::vector<uint16_t> sw = picture(p, GR_BACKEND_SOFTWARE, 1);
        for (int scale : {1, 2}) {
            const std::vector<uint16_t> gl = picture(p, GR_BACKEND_OPENGL, scale);
            int differ = 0, first = -1;
            for (size_t i = 0; i < sw.size(); i++)
                if (gl[i] != sw[i] && differ++ == 0)
                    first = int(i);
            EXPECT_EQ(differ, 0) << p.name << " at " << scale << "x, first at (" << first % 1024 << ","
                                 << first / 1024 << "): gl " << std::hex << (first < 0 ? 0 : gl[first]) << " sw "
                                 << (first < 0 ? 0 : sw[first]);
        }
    }
}

}  // namespace
