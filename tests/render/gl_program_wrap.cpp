// The program builder's wrap (gl_program_wrap.h).
#include "tests/render/gl_program_wrap.h"

#include <cstring>

#include "render/gl/gl_internal.h"

namespace kv_gl_test {
// These stay in force for every later build until the test sets them back to null.
const char* g_broken_vs = nullptr;
const char* g_broken_fs = nullptr;
const char* g_fail_fs_with = nullptr;
}  // namespace kv_gl_test

namespace {
// The undeclared identifier makes the fragment stage fail to compile, while the caller's vertex
// source stays as it was.
const char* const k_not_compiling = "#version 330\nout vec4 frag;\nvoid main() { frag = undefined_colour; }\n";
}

extern "C" {
GLuint __real_build_program_ex(const char* vs, const char* fs, int dual_source);
GLuint __wrap_build_program_ex(const char* vs, const char* fs, int dual_source)
{
    using namespace kv_gl_test;
    // g_broken_fs is the switch: g_broken_vs set alone changes nothing, and with only g_broken_fs
    // set the caller's vertex source is kept. This case wins over g_fail_fs_with.
    if (dual_source && g_broken_fs)
        return __real_build_program_ex(g_broken_vs ? g_broken_vs : vs, g_broken_fs, dual_source);
    if (g_fail_fs_with && fs && std::strstr(fs, g_fail_fs_with))
        return __real_build_program_ex(vs, k_not_compiling, dual_source);
    return __real_build_program_ex(vs, fs, dual_source);
}
}
