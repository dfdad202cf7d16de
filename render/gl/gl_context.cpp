// The OpenGL renderer's life: context creation on the window, in a fixed
// order (context, entry points, present programs, limits and the scale
// choice, drawing programs, VRAM images and surfaces, vertex arrays), the
// ready flag at its end, and shutdown. Any failure on the way destroys the
// context, with every object made on it, and leaves the table on its
// software twins.
//
// No GL version is requested: the programs need GLSL 3.30 with dual-source
// blending, and a driver without them fails to compile them, which is the
// same fallback.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "render/framegen/fg_replay.h"
#include "render/framegen/openxr.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "render/gl/gl_scale.h"

extern "C" {

// ---- context and readiness --------------------------------------------------------------
SDL_Window* s_win = nullptr;
SDL_GLContext s_ctx = nullptr;
int s_present_w = 0, s_present_h = 0;
int s_swap_interval = 1;
uint8_t s_raster_ok = 0;

// ---- resolution -------------------------------------------------------------------------------
int s_req_scale = 1;
int s_gl_max_dim = 0;
uint64_t s_vram_budget = 0;
int s_hr_scale = 1;
int s_out_scale = 1;
int s_hr_alloc = 0;
int s_alloc_scale = 0;
uint8_t s_hiw = 0;
int s_scale_clamp_reason = 0;
int s_scale_alloc_retries = 0;
float s_shift_hr = 0.0f, s_shift_hi = 0.0f;
int s_hr_margin_x = 0, s_hr_margin_y = 0;

// ---- GL objects of the draw path ---------------------------------------------------------------
GLuint s_present_tex = 0, s_interp_tex[3] = {}, s_present_vao = 0;
GLuint s_geo_vao = 0, s_geo_vbo = 0, s_tex_vao = 0, s_tex_vbo = 0, s_blit_vao = 0, s_blit_vbo = 0, s_empty_vao = 0;
GLenum s_last_fbo_status = 0;

}  // extern "C"

namespace {

// A texture whose wrap is set now and whose storage comes with its image.
GLuint wrap_only_texture()
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// The driver's limits: the smallest positive of the texture, renderbuffer
// and viewport sizes, 0 when none is reported.
int driver_size_limit()
{
    GLint tex = 0, rb = 0, vp[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
    gl_drain_errors();
    int limit = 0;
    for (GLint v : {tex, rb, vp[0], vp[1]})
        if (v > 0 && (limit == 0 || v < limit))
            limit = v;
    return limit;
}

// One float attribute run of a vertex layout.
struct Attribute {
    GLuint location;
    GLint components;
    uintptr_t offset;
};

void vertex_array(GLuint* vao, GLuint* vbo, GLsizei stride, const Attribute* attrs, int n)
{
    p_glGenVertexArrays(1, vao);
    p_glGenBuffers(1, vbo);
    p_glBindVertexArray(*vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, *vbo);
    for (int i = 0; i < n; i++) {
        p_glEnableVertexAttribArray(attrs[i].location);
        p_glVertexAttribPointer(attrs[i].location, attrs[i].components, GL_FLOAT, GL_FALSE, stride,
                                reinterpret_cast<const void*>(attrs[i].offset));
    }
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// The untextured (24 bytes), textured (108) and blit (8) vertices.
void create_vertex_arrays()
{
    static const Attribute geo[] = {{0, 2, 0}, {1, 4, 8}};
    static const Attribute tex[] = {{0, 2, 0},   {1, 2, 8},   {2, 4, 16},  {3, 2, 32},  {4, 2, 40},
                                    {5, 1, 48},  {6, 1, 52},  {7, 4, 56},  {8, 1, 72},  {9, 1, 76},
                                    {10, 1, 80}, {11, 4, 84}, {12, 1, 100}, {13, 1, 104}};
    static const Attribute blit[] = {{0, 2, 0}};
    vertex_array(&s_geo_vao, &s_geo_vbo, 24, geo, 2);
    vertex_array(&s_tex_vao, &s_tex_vbo, 108, tex, 14);
    vertex_array(&s_blit_vao, &s_blit_vbo, 8, blit, 1);
    p_glGenVertexArrays(1, &s_empty_vao);
}

void clear_hr_surface()
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The scale of the surfaces: the request against the driver's limit (which
// PSX_GL_MAX_DIM may lower) and the memory budget, and the window.
void choose_scale()
{
    s_gl_max_dim = gl_limit_with_env(driver_size_limit(), std::getenv("PSX_GL_MAX_DIM"));
    s_vram_budget = gl_budget_from_env(std::getenv("PSX_GL_VRAM_BUDGET_MB"));
    s_hiw = 0;
    s_hiw_n = s_hiw_grows = s_hiw_last_x0 = s_hiw_last_x1 = s_hiw_refused_logged = 0;
    s_hiw_scratch_refused_logged = s_scratch_refused_logged = 0;
    const GlScalePlan plan =
        gl_scale_plan(s_req_scale, s_gl_max_dim, s_vram_budget, gl_window_setting(std::getenv("PSX_GL_HIRES_WINDOW")));
    gl_scale_plan_log(&plan, s_gl_max_dim, s_vram_budget);
    s_hiw = static_cast<uint8_t>(plan.windowed);
    s_out_scale = plan.out_scale;
    s_hr_scale = plan.hr_scale;
    s_scale_clamp_reason = plan.clamp_reason;
}

// Destroys the context with everything made on it; the names go too.
void drop_context()
{
    // The frame measure's queries live on this context. A frame opened by
    // records replayed without the render thread (whose stop would reset
    // it) would otherwise stay open, and the next context would be asked
    // to end a query it never began.
    rthf_reset();
    texture_banks_release();
    dyn_forget();
    if (s_ctx)
        SDL_GL_DeleteContext(s_ctx);
    s_ctx = nullptr;
    s_raster_ok = 0;
    gl_programs_forget();
    gl_vram_forget();
    gl_present_forget();
    gl_pass_forget();
    s_depth24_skip_up = 0;
    s_d24_skip_fb = GlRect{};
    s_present_tex = s_present_vao = 0;
    s_interp_tex[0] = s_interp_tex[1] = s_interp_tex[2] = 0;
    interp_forget();
    fg_gl_forget();
    s_geo_vao = s_geo_vbo = s_tex_vao = s_tex_vbo = s_blit_vao = s_blit_vbo = s_empty_vao = 0;
    gl_entry_points_clear();
}

// A software driver bins every draw into scene memory that it allocates
// for each flush and frees after; with the allocator's default thresholds
// that memory goes back to the kernel at once and is faulted in afresh for
// the next scene, which doubles the cost of a frame of many small batches.
// The freed memory is kept for reuse instead (up to 512 MiB), and blocks
// under 32 MiB come from the heap.
void keep_driver_memory()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

int init_failed()
{
    std::printf("kestravin: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
    std::fflush(stdout);
    drop_context();
    gl_backend_withdraw();
    return 0;
}

}  // namespace

extern "C" {

void gl_renderer_request_context_attributes(void)
{
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

int gl_renderer_init_context(SDL_Window* window)
{
    s_win = window;
    s_present_w = s_present_h = 0;
    gl_present_forget();
    gl_renderer_request_context_attributes();
    keep_driver_memory();
    s_ctx = SDL_GL_CreateContext(window);
    if (!s_ctx) {
        std::printf("kestravin: GL context creation failed (%s)\n", SDL_GetError());
        std::fflush(stdout);
        gl_backend_withdraw();
        return 0;
    }
    if (SDL_GL_MakeCurrent(window, s_ctx) != 0) {
        std::printf("kestravin: MakeCurrent failed (%s)\n", SDL_GetError());
        std::fflush(stdout);
        drop_context();
        gl_backend_withdraw();
        return 0;
    }
    if (SDL_GL_SetSwapInterval(s_swap_interval) != 0 && s_swap_interval < 0) {
        SDL_GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    std::printf("kestravin: OpenGL context created (%s)\n", version ? version : "?");
    std::fflush(stdout);

    if (gl_entry_points_load())
        return init_failed();
    s_present_tex = wrap_only_texture();
    if (!gl_programs_build_present())
        return init_failed();
    p_glGenVertexArrays(1, &s_present_vao);
    for (GLuint& t : s_interp_tex)
        t = wrap_only_texture();

    choose_scale();
    s_scale_alloc_retries = 0;
    if (!gl_programs_build_draw() || !gl_vram_textures_create() || !gl_vram_surfaces_create() ||
        !gl_vram_framebuffers_create())
        return init_failed();
    // Half a surface pixel: a pixel's centre then samples its top-left
    // corner, the console's sample, and a block's top-left sub-pixel the 1x
    // sample. (One 64th of a pixel off that grid, long shallow edges would
    // cover other pixels than the console's.)
    s_shift_hr = 0.5f / float(s_hr_scale);
    s_shift_hi = 0.5f / float(s_out_scale);
    // The surface's viewport reaches past each side as far as the driver
    // allows, up to one and a half VRAMs: GL clips what leaves the
    // viewport, at cut points of its own, so a primitive reaching past the
    // surface would lose or gain pixels along the cut. The GPU's size limits
    // keep a primitive that touches VRAM inside the widest margin. The
    // margins keep the vertex stage's divisors powers of two, so that
    // positions stay exact.
    GLint vp[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
    gl_drain_errors();
    s_hr_margin_x = s_hr_margin_y = 0;
    for (int k : {3, 1})
        if (vp[0] >= 1024 * (k + 1) * s_hr_scale && vp[1] >= 512 * (k + 1) * s_hr_scale) {
            s_hr_margin_x = 512 * k;
            s_hr_margin_y = 256 * k;
            break;
        }
    gl_programs_init_uniforms();
    create_vertex_arrays();
    clear_hr_surface();
    // The GPU images start from the CPU copy: all of it waits for the
    // first flush. No native-wide surface exists yet.
    s_up_nrects = 0;
    up_add(0, 0, 1023, 511);
    s_fb_n = s_fbl_n = s_tb_n = 0;
    s_tb_modes = 0;
    s_pack_dirty = s_cpu_dirty = GlRect{};
    s_gpu_dirty = 0;
    s_stencil_valid = 1;
    s_stencil_stale = GlRect{};
    for (uint64_t& row : s_present_dirty)
        row = ~0ull;
    wide_free_all();
    g_wide_w = g_wide_off = 0;
    s_raster_ok = 1;
    gl_backend_offer();

    const char* windowed = s_hiw ? " windowed" : "";
    if (s_cpu_auth_dual)
        std::printf("kestravin: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
                    "readback)\n",
                    s_out_scale, windowed);
    else
        std::printf("kestravin: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
                    "copy/upload)\n",
                    s_out_scale, windowed);
    std::printf("kestravin: GL textured batching = %s\n", gl_batch_policy_name());
    std::fflush(stdout);
    dyn_context_ready();
    return 1;
}

void gl_renderer_shutdown(void)
{
    // The context comes back to this thread before anything is torn down.
    gl_renderer_render_thread_stop();
    // What only the GPU holds goes to the CPU copy before the context goes.
    if (s_ctx && s_raster_ok)
        ensure_cpu();
    gl_renderer_clear_hd_texture_cache();
    psx_openxr_shutdown();
    drop_context();
    s_present_w = s_present_h = 0;
}

}  // extern "C"
