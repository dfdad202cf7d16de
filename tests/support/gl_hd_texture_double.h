// A test double of the OpenGL renderer's side of replacement textures: its
// HD-texture mode, its replacement cache (which keys it holds, for which
// generation) and its render-thread sync, with a record of what it was
// asked.
//
// It replaces the renderer's functions at link time: a test target takes it
// with kv_use_gl_hd_texture_double (tests/enhance/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GlHdTextureDouble {
    // what the renderer holds
    struct Cached {
        uint64_t key, generation;
        uint32_t width, height;
    };
    std::vector<Cached> cache;
    // what it was asked
    std::vector<int> modes;  // every mode switch, in order
    int clears = 0;
    std::vector<std::string> syncs;  // the reasons given
};

GlHdTextureDouble& gl_hd_texture_double();
void gl_hd_texture_double_reset();
