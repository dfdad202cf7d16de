// The one routine that compiles and links a program: the context's own
// programs and every later one (post effects, dynamic resolution) are built
// through it, so a driver's complaint always reads the same way.
#include <cstdio>

#include "render/gl/gl_internal.h"

namespace {

// Driver logs are cut to the buffer: at most 1023 characters and the end.
constexpr GLsizei k_info_log_size = 1024;

// Shader and program logs are read the same way.
void print_driver_log(const char* what, GLuint object, PFNGLGETSHADERINFOLOGPROC get_log)
{
    char log[k_info_log_size] = {};
    get_log(object, k_info_log_size, nullptr, log);
    log[k_info_log_size - 1] = '\0';
    std::printf("kestravin: GL %s failed: %s\n", what, log);
    std::fflush(stdout);
}

GLuint compile_stage(GLenum kind, const char* source)
{
    const GLuint sh = p_glCreateShader(kind);
    p_glShaderSource(sh, 1, &source, nullptr);
    p_glCompileShader(sh);
    GLint ok = GL_FALSE;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE)
        return sh;
    print_driver_log("shader compile", sh, p_glGetShaderInfoLog);
    p_glDeleteShader(sh);
    return 0;
}

}  // namespace

extern "C" {

GLuint build_program_ex(const char* vs, const char* fs, int dual_source)
{
    const GLuint v = compile_stage(GL_VERTEX_SHADER, vs);
    const GLuint f = compile_stage(GL_FRAGMENT_SHADER, fs);
    if (!f) {
        if (v)
            p_glDeleteShader(v);
        return 0;
    }
    if (!v) {
        p_glDeleteShader(f);
        return 0;
    }
    const GLuint prog = p_glCreateProgram();
    p_glAttachShader(prog, v);
    p_glAttachShader(prog, f);
    // The outputs' indices are fixed at link time, so they are bound first.
    if (dual_source) {
        p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
        p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
    }
    p_glLinkProgram(prog);
    p_glDeleteShader(v);
    p_glDeleteShader(f);
    GLint ok = GL_FALSE;
    p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE)
        return prog;
    print_driver_log("program link", prog, p_glGetProgramInfoLog);
    if (p_glDeleteProgram)
        p_glDeleteProgram(prog);
    return 0;
}

}  // extern "C"
