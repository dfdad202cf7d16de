// The renderer double of replacement textures.
#include "tests/support/gl_hd_texture_double.h"

namespace {
GlHdTextureDouble s_double;
}  // namespace

GlHdTextureDouble& gl_hd_texture_double() { return s_double; }
void gl_hd_texture_double_reset() { s_double = GlHdTextureDouble{}; }

extern "C" {

void __wrap_gl_renderer_set_hd_texture_mode(int on) { s_double.modes.push_back(on); }

void __wrap_gl_renderer_clear_hd_texture_cache(void)
{
    // Counted even when the cache is already empty, so a test sees each request.
    s_double.clears++;
    s_double.cache.clear();
}

// Both key and generation must match: a key held for another generation is a miss, and a miss
// leaves width and height unwritten.
int __wrap_gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height)
{
    for (const GlHdTextureDouble::Cached& c : s_double.cache)
        if (c.key == key && c.generation == generation) {
            *width = c.width;
            *height = c.height;
            return 1;
        }
    return 0;
}

// A null reason is recorded as an empty string, so the call still counts.
void __wrap_gl_renderer_render_thread_sync(const char* reason) { s_double.syncs.push_back(reason ? reason : ""); }

}  // extern "C"
