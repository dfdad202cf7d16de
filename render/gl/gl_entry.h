// The OpenGL renderer's entry points newer than GL 1.1. GL 1.1 itself
// (glTexImage2D, glClear, glReadPixels, ...) is called straight from the
// system library; everything newer is fetched through SDL once the context
// exists and called through the p_ pointers below, so that nothing links
// against a GL version the driver may not have.
//
// The list is in fetch order. The required entries fail context creation
// when one is missing; the optional ones are tested by their callers
// before each use (queries, sync objects, buffer mapping).
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

#include <type_traits>

// The uniform writes, part of the required entries: the textured program's
// watch passes each of them through (below).
#define KV_GL_UNIFORM_WRITES(X)        \
    X(PFNGLUNIFORM1IPROC, glUniform1i) \
    X(PFNGLUNIFORM1FPROC, glUniform1f) \
    X(PFNGLUNIFORM2IPROC, glUniform2i) \
    X(PFNGLUNIFORM4IPROC, glUniform4i) \
    X(PFNGLUNIFORM2FPROC, glUniform2f) \
    X(PFNGLUNIFORM4FPROC, glUniform4f) \
    X(PFNGLUNIFORM3FPROC, glUniform3f) \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)

// X(type, name) for every required entry point, in fetch order.
#define KV_GL_REQUIRED_ENTRIES(X)                                        \
    X(PFNGLCREATESHADERPROC, glCreateShader)                             \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                             \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                           \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                               \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                     \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                             \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                           \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                             \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                               \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                             \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                   \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                 \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                 \
    X(PFNGLGETACTIVEUNIFORMPROC, glGetActiveUniform)                     \
    X(PFNGLGETUNIFORMFVPROC, glGetUniformfv)                             \
    X(PFNGLGETUNIFORMIVPROC, glGetUniformiv)                             \
    KV_GL_UNIFORM_WRITES(X)                                              \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                 \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                   \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)           \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                       \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                       \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                           \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                 \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                           \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                 \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                 \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                 \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)               \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)       \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed) \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                       \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                       \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                 \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)             \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)         \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                       \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                     \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)               \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                     \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)               \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

// X(type, name) for every optional entry point, in fetch order.
#define KV_GL_OPTIONAL_ENTRIES(X)                                        \
    X(PFNGLGENQUERIESPROC, glGenQueries)                                 \
    X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                           \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                                 \
    X(PFNGLENDQUERYPROC, glEndQuery)                                     \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)               \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                     \
    X(PFNGLQUERYCOUNTERPROC, glQueryCounter)                             \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                           \
    X(PFNGLMAPBUFFERPROC, glMapBuffer)                                   \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                               \
    X(PFNGLFENCESYNCPROC, glFenceSync)                                   \
    X(PFNGLWAITSYNCPROC, glWaitSync)                                     \
    X(PFNGLDELETESYNCPROC, glDeleteSync)                                 \
    X(PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC, glGetFramebufferAttachmentParameteriv)

extern "C" {

#define KV_GL_DECLARE(type, name) extern type p_##name;
KV_GL_REQUIRED_ENTRIES(KV_GL_DECLARE)
KV_GL_OPTIONAL_ENTRIES(KV_GL_DECLARE)
#undef KV_GL_DECLARE

// The driver's own glBindFramebuffer; p_glBindFramebuffer is the redirect.
extern PFNGLBINDFRAMEBUFFERPROC p_glBindFramebuffer_raw;

// X(type, name) for the program bind and the uniform writes that pass
// through the textured program's watch (gl_tex_variants.cpp): p_name is
// gl_watch_name, p_name_raw the driver's own. The watch keeps the program
// in use and what was written to the full textured program on our side,
// so that its variants take the changes without reading them back: a
// uniform write belongs in KV_GL_UNIFORM_WRITES.
#define KV_GL_WATCHED_ENTRIES(X)         \
    X(PFNGLUSEPROGRAMPROC, glUseProgram) \
    KV_GL_UNIFORM_WRITES(X)

#define KV_GL_DECLARE_WATCHED(type, name) \
    extern type p_##name##_raw;           \
    std::remove_pointer_t<type> gl_watch_##name;
KV_GL_WATCHED_ENTRIES(KV_GL_DECLARE_WATCHED)
#undef KV_GL_DECLARE_WATCHED

// Fetches every entry point through SDL; the name of the first missing
// required one, or null when all are there. Installs the framebuffer
// redirect and the watched entries where the fetched ones are not the
// redirects already.
const char* gl_entry_points_load(void);
// Clears every pointer (the context is gone).
void gl_entry_points_clear(void);

// The one path of every framebuffer bind in the renderer. Framebuffer 0
// means the window's back buffer, or while the present thread runs the
// current slot's framebuffer (gl_rt_present.cpp).
void APIENTRY gl_bind_fb_redirect(GLenum target, GLuint framebuffer);

}  // extern "C"
