// The renderer's half of render passes as render_pass_gl_double.cpp plays
// it; a test target takes it with the link options in CMakeLists.txt.
#pragma once

#include <cstdint>

struct RenderPassGlDouble {
    uint32_t leaks = 0;  // refused VRAM writes the renderer reports
    int begins = 0, ends = 0;
    uint32_t last_alpha = 0;
    int32_t last_commit = -1;
};
extern RenderPassGlDouble g_rp_gl;
