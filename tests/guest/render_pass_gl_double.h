// The renderer's half of render passes as render_pass_gl_double.cpp plays
// it; a test target takes it with the link options in CMakeLists.txt.
#pragma once

#include <cstdint>

struct RenderPassGlDouble {
    uint32_t leaks = 0;  // refused VRAM writes the renderer reports
    int begins = 0, ends = 0;
    uint32_t last_alpha = 0;
    int32_t last_commit = -1;
    // Stereo: the staging pair's eyes (bit per eye), the eye whose capture
    // fails (-1 none), the pairs published and the last one's views.
    uint32_t staged = 0;
    int32_t failing_eye = -1;
    int published = 0;
    uint64_t published_id = 0;
    int32_t published_views[2][3] = {};
};
extern RenderPassGlDouble g_rp_gl;
