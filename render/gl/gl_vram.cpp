// The GPU images of VRAM. Beside the CPU copy (the authority) the renderer
// keeps two native 1024 x 512 images, the words themselves (R16UI, what
// textured draws sample and what is read back) and their colours (RGBA8,
// 5-bit fields << 3 with the mask bit in alpha, the source of re-seeds),
// and the full-VRAM surface it draws into at s_hr_scale: RGBA8 colour with
// alpha as the mask bit, and a depth24-stencil8 buffer whose stencil bit 0
// mirrors the mask bit and whose depth holds precise depth. Scratch
// textures stage copies and stencil rebuilds; they only grow. Native-wide
// surfaces, wider than VRAM for widescreen, are made on demand for up to
// four frame-buffer bases and released all together, never one by one.
//
// A surface at scale S covers the same VRAM area with S x S pixels per
// VRAM pixel, and GL row 0 is VRAM row 0: there is no vertical flip
// anywhere in this model.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_scale.h"

extern "C" {

// ---- native images -------------------------------------------------------------------
uint8_t* s_conv = nullptr;
GLuint s_up_tex = 0;
GLuint s_raw_tex = 0, s_raw_fbo = 0;

// ---- the full-VRAM surface and the scratches -------------------------------------------
GLuint s_hr_tex = 0, s_hr_rb = 0, s_hr_fbo = 0;
GLuint s_scratch_tex = 0, s_scratch_fbo = 0;
int s_scratch_w = 0, s_scratch_h = 0;
int s_scratch_refused_logged = 0;
GLuint s_hiw_scratch_tex = 0, s_hiw_scratch_fbo = 0;
int s_hiw_scratch_w = 0, s_hiw_scratch_h = 0;
int s_hiw_scratch_refused_logged = 0;

// ---- native-wide surfaces --------------------------------------------------------------------
GLuint s_wide_tex[GL_WIDE_SLOTS] = {}, s_wide_rb[GL_WIDE_SLOTS] = {}, s_wide_fbo[GL_WIDE_SLOTS] = {};
int s_wide_base[GL_WIDE_SLOTS] = {-1, -1, -1, -1}, s_wide_as[GL_WIDE_SLOTS] = {};
int s_wst_x0[GL_WIDE_SLOTS] = {}, s_wst_y0[GL_WIDE_SLOTS] = {}, s_wst_x1[GL_WIDE_SLOTS] = {},
    s_wst_y1[GL_WIDE_SLOTS] = {};
int s_dyn_wide_y0[GL_WIDE_SLOTS] = {}, s_dyn_wide_y1[GL_WIDE_SLOTS] = {};
uint64_t s_cw_fbo_creates = 0;
int s_wide_refused_logged = 0;
int g_wide_w = 0, g_wide_off = 0;
GLuint g_wide_cur = 0;
int g_wide_cur_base = 0;

// ---- high-resolution window tiles ---------------------------------------------------------
int s_hiw_n = 0, s_hiw_grows = 0, s_hiw_last_x0 = 0, s_hiw_last_x1 = 0, s_hiw_refused_logged = 0;

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;
constexpr size_t k_conv_bytes = size_t(k_vram_w) * k_vram_h * 4;
// The window scratch starts small: copies inside tiles grow it.
constexpr int k_hiw_scratch_start = 64;

void delete_texture(GLuint* t)
{
    if (*t)
        glDeleteTextures(1, t);
    *t = 0;
}

void delete_fbo(GLuint* f)
{
    if (*f)
        p_glDeleteFramebuffers(1, f);
    *f = 0;
}

void delete_rb(GLuint* r)
{
    if (*r)
        p_glDeleteRenderbuffers(1, r);
    *r = 0;
}

GLuint depth_stencil_rb(int w, int h)
{
    GLuint rb = 0;
    p_glGenRenderbuffers(1, &rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    return rb;
}

// A framebuffer on a colour texture and, when given, a depth-stencil
// buffer; 0 (deleted) when incomplete.
GLuint framebuffer_on(GLuint tex, GLuint rb)
{
    GLuint fbo = 0;
    p_glGenFramebuffers(1, &fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    const bool ok = gl_fbo_complete(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok)
        delete_fbo(&fbo);
    return fbo;
}

GLuint native_texture(GLint internal, GLenum format, GLenum type)
{
    const GLuint t = gl_texture_new(internal, k_vram_w, k_vram_h, format, type);
    // One pixel written now makes the driver commit the image before the
    // first frame needs it.
    const uint32_t zero = 0;
    glBindTexture(GL_TEXTURE_2D, t);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, format, type, &zero);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

void free_surface()
{
    delete_fbo(&s_scratch_fbo);
    delete_fbo(&s_hr_fbo);
    delete_rb(&s_hr_rb);
    delete_texture(&s_scratch_tex);
    delete_texture(&s_hr_tex);
    s_scratch_w = s_scratch_h = 0;
    s_hr_alloc = 0;
}

// Colour, depth-stencil and their framebuffer of w x h, bound when made;
// 0 with everything deleted when the driver refuses or it is incomplete.
int alloc_target(int w, int h, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    gl_drain_errors();
    *tex = gl_texture_rgba8(w, h);
    *rb = depth_stencil_rb(w, h);
    *fbo = glGetError() == GL_NO_ERROR ? framebuffer_on(*tex, *rb) : 0;
    if (*fbo) {
        p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
        glDisable(GL_SCISSOR_TEST);
        glStencilMask(0xFF);
        glClearStencil(0);
        return 1;
    }
    delete_texture(tex);
    delete_rb(rb);
    return 0;
}

// The clear that ends an allocation, and the allocation's last check.
int finish_target(GLbitfield clear, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    glClear(clear);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glGetError() == GL_NO_ERROR)
        return 1;
    delete_fbo(fbo);
    delete_rb(rb);
    delete_texture(tex);
    return 0;
}

// The surface and its scratch at scale s; everything made is deleted again
// when any part fails.
int alloc_surface(int s, void*)
{
    if (hr_alloc_surface(s, &s_hr_tex, &s_hr_rb, &s_hr_fbo)) {
        s_scratch_w = std::min(k_vram_w * s, 2048);
        s_scratch_h = std::min(k_vram_h * s, 2048);
        s_scratch_tex = gl_texture_rgba8(s_scratch_w, s_scratch_h);
        if ((s_scratch_fbo = framebuffer_on(s_scratch_tex, 0)) && glGetError() == GL_NO_ERROR) {
            s_hr_alloc = s;
            return 1;
        }
    }
    free_surface();
    return 0;
}

void free_wide_slot(int i)
{
    delete_fbo(&s_wide_fbo[i]);
    delete_rb(&s_wide_rb[i]);
    delete_texture(&s_wide_tex[i]);
    s_wide_base[i] = -1;
    s_wide_as[i] = 0;
    s_wst_x0[i] = s_wst_y0[i] = s_wst_x1[i] = s_wst_y1[i] = 0;
}

}  // namespace

extern "C" {

int gl_fbo_complete(GLenum target)
{
    s_last_fbo_status = p_glCheckFramebufferStatus(target);
    if (s_last_fbo_status == GL_FRAMEBUFFER_COMPLETE)
        return 1;
    std::printf("kestravin: GL FBO incomplete (0x%X)\n", s_last_fbo_status);
    std::fflush(stdout);
    return 0;
}

void gl_drain_errors(void)
{
    // A lost context keeps reporting; the bound keeps this from spinning.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
    }
}

GLuint gl_texture_new(GLint internal, int w, int h, GLenum format, GLenum type)
{
    GLuint t = 0;
    p_glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

GLuint gl_texture_rgba8(int w, int h) { return gl_texture_new(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE); }

int gl_vram_textures_create(void)
{
    s_conv = static_cast<uint8_t*>(std::malloc(k_conv_bytes));
    if (!s_conv)
        return 0;
    s_up_tex = native_texture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    s_raw_tex = native_texture(GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    glFinish();
    return 1;
}

int gl_vram_surfaces_create(void)
{
    return gl_surface_alloc_retry(&s_hr_scale, &s_out_scale, &s_scale_alloc_retries, alloc_surface, nullptr) != 0;
}

int gl_vram_framebuffers_create(void)
{
    s_raw_fbo = framebuffer_on(s_raw_tex, 0);
    if (!s_raw_fbo)
        return 0;
    if (s_hiw) {
        s_hiw_scratch_tex = gl_texture_rgba8(k_hiw_scratch_start, k_hiw_scratch_start);
        s_hiw_scratch_fbo = framebuffer_on(s_hiw_scratch_tex, 0);
        if (s_hiw_scratch_fbo) {
            s_hiw_scratch_w = s_hiw_scratch_h = k_hiw_scratch_start;
        } else {
            delete_texture(&s_hiw_scratch_tex);
        }
    }
    return 1;
}

int hr_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    if (!alloc_target(k_vram_w * scale, k_vram_h * scale, tex, rb, fbo))
        return 0;
    glClearDepth(1.0);
    return finish_target(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, tex, rb, fbo);
}

int wide_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    s_cw_fbo_creates++;
    if (!alloc_target(g_wide_w * scale, k_vram_h * scale, tex, rb, fbo))
        return 0;
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    return finish_target(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, tex, rb, fbo);
}

int gl_tile_alloc_surface(int w, int h, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    if (!alloc_target(w, h, tex, rb, fbo))
        return 0;
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearDepth(1.0);
    return finish_target(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, tex, rb, fbo);
}

GLuint wide_fbo_existing(int base)
{
    if (g_wide_w <= 0)
        return 0;
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (s_wide_fbo[i] && s_wide_base[i] == base)
            return s_wide_fbo[i];
    return 0;
}

GLuint wide_fbo_for(int base)
{
    if (g_wide_w <= 0)
        return 0;
    if (const GLuint fbo = wide_fbo_existing(base))
        return fbo;
    const int e = std::max(s_alloc_scale, s_out_scale);
    if (s_gl_max_dim > 0 && (g_wide_w * e > s_gl_max_dim || k_vram_h * e > s_gl_max_dim)) {
        if (!s_wide_refused_logged) {
            std::printf("kestravin: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                        g_wide_w * e, k_vram_h * e, e, s_gl_max_dim);
            std::fflush(stdout);
            s_wide_refused_logged = 1;
        }
        return 0;
    }
    for (int i = 0; i < GL_WIDE_SLOTS; i++) {
        if (s_wide_fbo[i])
            continue;
        if (!wide_alloc_surface(s_out_scale, &s_wide_tex[i], &s_wide_rb[i], &s_wide_fbo[i]))
            return 0;
        s_wide_as[i] = s_out_scale;
        s_wide_base[i] = base;
        s_wst_x0[i] = s_wst_y0[i] = s_wst_x1[i] = s_wst_y1[i] = 0;
        s_dyn_wide_y0[i] = s_dyn_wide_y1[i] = 0;
        return s_wide_fbo[i];
    }
    return 0;
}

void wide_free_slot(int i)
{
    if (i >= 0 && i < GL_WIDE_SLOTS)
        free_wide_slot(i);
}

void wide_free_all(void)
{
    hiw_queue_discard();
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        free_wide_slot(i);
    g_wide_cur = 0;
}

int stage_tex_grow(GLuint tex, int* w, int* h, int need_w, int need_h, const char* name, int* logged)
{
    if (*w >= need_w && *h >= need_h)
        return 1;
    const int nw = std::max(*w, need_w), nh = std::max(*h, need_h);
    const bool fits = nw > 0 && nh > 0 && (s_gl_max_dim <= 0 || (nw <= s_gl_max_dim && nh <= s_gl_max_dim));
    if (fits) {
        gl_drain_errors();
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        const bool grown = glGetError() == GL_NO_ERROR;
        if (!grown && *w > 0 && *h > 0)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *w, *h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        if (grown) {
            *w = nw;
            *h = nh;
            return 1;
        }
        gl_drain_errors();
    }
    if (!*logged) {
        std::printf("kestravin: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", name, nw, nh, s_gl_max_dim, *w,
                    *h);
        std::fflush(stdout);
        *logged = 1;
    }
    return 0;
}

void gl_vram_forget(void)
{
    std::free(s_conv);
    s_conv = nullptr;
    s_up_tex = s_raw_tex = s_raw_fbo = s_raw_pbo = 0;
    s_hr_tex = s_hr_rb = s_hr_fbo = 0;
    s_scratch_tex = s_scratch_fbo = 0;
    s_scratch_w = s_scratch_h = 0;
    s_hiw_scratch_tex = s_hiw_scratch_fbo = 0;
    s_hiw_scratch_w = s_hiw_scratch_h = 0;
    s_hr_alloc = 0;
    for (int i = 0; i < GL_WIDE_SLOTS; i++) {
        s_wide_tex[i] = s_wide_rb[i] = s_wide_fbo[i] = 0;
        s_wide_base[i] = -1;
        s_wide_as[i] = 0;
    }
    g_wide_w = g_wide_off = 0;
    g_wide_cur = 0;
    hiw_queue_discard();
    hiw_forget();
}

}  // extern "C"
