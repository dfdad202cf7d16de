// Link-time doubles of the renderer layer's neighbours: replacement textures,
// the OpenGL renderer's table lookup and the widescreen engine's backdrop
// test. Tests that link this library wrap
// those symbols (see CMakeLists.txt) and steer the doubles here; every call
// the layer makes to them is logged in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/gpu/gpu_renderer.h"

namespace rdouble {

extern std::vector<std::string> log;  // one entry per call, e.g. "invalidate 1 2 3 4"
extern int hd_active;                 // gpu_hd_textures_active's answer
extern int hd_dump;                   // gpu_hd_textures_dump_enabled's answer
extern const GrBackend* gl_table;     // gl_backend_get's answer (null: none)
extern int last_box[4];               // box of the last observe_draw
extern int backdrop;                  // psx_ws_prim_in_backdrop's answer

void reset();

// Makes table the OpenGL back end's and selects it, without the line the
// selection prints.
inline void select_as_opengl(const GrBackend* table)
{
    gl_table = table;
    testing::internal::CaptureStdout();
    gr_set_backend(GR_BACKEND_OPENGL);
    testing::internal::GetCapturedStdout();
}

// Logs what with its arguments as one entry, e.g. rec("area", l, t, r, b):
// for the recording tables tests install as a back end.
template <class... A>
void rec(const char* what, A... args)
{
    std::string s = what;
    ((s += " " + std::to_string(args)), ...);
    log.push_back(s);
}

}  // namespace rdouble
