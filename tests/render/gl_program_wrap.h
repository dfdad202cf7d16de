// The program builder as the GL tests see it, through a link-time wrap of
// build_program_ex: a test may have a program built from broken sources
// to watch its failure path.
#pragma once

namespace kv_gl_test {

// The dual-source (textured) program's sources, when set.
extern const char* g_broken_vs;
extern const char* g_broken_fs;
// Any program whose fragment stage holds this text gets one that does
// not compile, when set.
extern const char* g_fail_fs_with;

}  // namespace kv_gl_test
