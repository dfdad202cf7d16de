// The entry-point table: fetched once per context through SDL, cleared with
// the context. Pointers are written on the thread that creates the context
// and only read afterwards.
#include "render/gl/gl_entry.h"

#include <SDL.h>

#include "render/gl/gl_rt.h"

extern "C" {

// One list entry yields one pointer: X(PFNGLUSEPROGRAMPROC, glUseProgram) becomes
// PFNGLUSEPROGRAMPROC p_glUseProgram = nullptr.
#define KV_GL_DEFINE(type, name) type p_##name = nullptr;
KV_GL_REQUIRED_ENTRIES(KV_GL_DEFINE)
KV_GL_OPTIONAL_ENTRIES(KV_GL_DEFINE)
#undef KV_GL_DEFINE

PFNGLBINDFRAMEBUFFERPROC p_glBindFramebuffer_raw = nullptr;

#define KV_GL_DEFINE_RAW(type, name) type p_##name##_raw = nullptr;
KV_GL_WATCHED_ENTRIES(KV_GL_DEFINE_RAW)
#undef KV_GL_DEFINE_RAW

void APIENTRY gl_bind_fb_redirect(GLenum target, GLuint framebuffer)
{
    // Decided at each bind, so a change of s_pt_on leaves the framebuffer already bound as it is
    // until the next bind.
    if (framebuffer == 0 && s_pt_on)
        framebuffer = pt_target_fbo();
    // Through the raw pointer, since p_glBindFramebuffer leads back here and would recurse.
    p_glBindFramebuffer_raw(target, framebuffer);
}

const char* gl_entry_points_load(void)
{
// Overwrites any wrapper left by an earlier load, so the steps below install it again.
#define KV_GL_FETCH(type, name) p_##name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));
    KV_GL_REQUIRED_ENTRIES(KV_GL_FETCH)
    KV_GL_OPTIONAL_ENTRIES(KV_GL_FETCH)
#undef KV_GL_FETCH
    if (p_glBindFramebuffer && p_glBindFramebuffer != gl_bind_fb_redirect) {
        // Saved before the pointer is replaced; were the redirect itself saved here, it would call
        // itself without end.
        p_glBindFramebuffer_raw = p_glBindFramebuffer;
        p_glBindFramebuffer = gl_bind_fb_redirect;
    }
// A null entry stays null instead of taking its watch, so the check below can still report it by
// name.
#define KV_GL_WATCH(type, name)                  \
    if (p_##name && p_##name != gl_watch_##name) { \
        p_##name##_raw = p_##name;               \
        p_##name = gl_watch_##name;              \
    }
    KV_GL_WATCHED_ENTRIES(KV_GL_WATCH)
#undef KV_GL_WATCH
#define KV_GL_CHECK(type, name) \
    if (!p_##name)              \
        return #name;
    KV_GL_REQUIRED_ENTRIES(KV_GL_CHECK)
#undef KV_GL_CHECK
    return nullptr;
}

void gl_entry_points_clear(void)
{
#define KV_GL_CLEAR(type, name) p_##name = nullptr;
    KV_GL_REQUIRED_ENTRIES(KV_GL_CLEAR)
    KV_GL_OPTIONAL_ENTRIES(KV_GL_CLEAR)
#undef KV_GL_CLEAR
    p_glBindFramebuffer_raw = nullptr;
// The watched entries' second set of pointers, which the two lists above do not reach.
#define KV_GL_CLEAR_RAW(type, name) p_##name##_raw = nullptr;
    KV_GL_WATCHED_ENTRIES(KV_GL_CLEAR_RAW)
#undef KV_GL_CLEAR_RAW
}

}  // extern "C"
