/*
 * Stands in for the functions the renderer layer calls, under the names the linker's --wrap option
 * redirects those calls to. The doubles that return nothing turn each call into one line of text
 * through note and append it to log; those that return a value read it from a global and log
 * nothing. reset restores the globals and empties log, so it has to run before a test steers
 * anything.
 */
#include "tests/runtime/gpu/renderer_doubles.h"

#include <cstdio>
#include <cstring>

namespace rdouble {

std::vector<std::string> log;
int hd_active = 0;
int hd_dump = 0;
const GrBackend* gl_table = nullptr;
int last_box[4] = {};
int backdrop = 0;

void reset()
{
    log.clear();
    hd_active = 0;
    hd_dump = 0;
    gl_table = nullptr;
    backdrop = 0;
    std::memset(last_box, 0, sizeof last_box);
}

namespace {

void note(const char* what, std::initializer_list<long> args)
{
    std::string s = what;
    for (long a : args)
        s += " " + std::to_string(a);
    log.push_back(s);
}

}  // namespace
}  // namespace rdouble

using rdouble::note;

extern "C" {

int __wrap_gpu_hd_textures_active(void) { return rdouble::hd_active; }
int __wrap_gpu_hd_textures_dump_enabled(void) { return rdouble::hd_dump; }
void __wrap_gpu_hd_textures_set_vram(uint16_t*) { note("set_vram", {}); }
void __wrap_gpu_hd_textures_invalidate(int x, int y, int w, int h) { note("invalidate", {x, y, w, h}); }
void __wrap_gpu_hd_textures_begin_upload(int x, int y, int w, int h) { note("begin_upload", {x, y, w, h}); }
void __wrap_gpu_hd_textures_track_upload(int x, int y, int w, int h, const uint16_t*)
{
    note("track_upload", {x, y, w, h});
}
void __wrap_gpu_hd_textures_begin_copy(int sx, int sy, int dx, int dy, int w, int h)
{
    note("begin_copy", {sx, sy, dx, dy, w, h});
}
void __wrap_gpu_hd_textures_end_copy(void) { note("end_copy", {}); }
void __wrap_gpu_hd_textures_observe_draw(uint32_t texpage, int clut_x, int clut_y, const int box[4],
                                         uint32_t window, int semi)
{
    // Sized by last_box, because box is a pointer here despite its [4].
    std::memcpy(rdouble::last_box, box, sizeof rdouble::last_box);
    // The casts keep the braces legal where long has 32 bits and uint32_t would narrow.
    note("observe", {long(texpage), clut_x, clut_y, box[0], box[1], box[2], box[3], long(window), semi});
}
const GrBackend* __wrap_gl_backend_get(void) { return rdouble::gl_table; }
int __wrap_psx_ws_prim_in_backdrop(void) { return rdouble::backdrop; }

}  // extern "C"
