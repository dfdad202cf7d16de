// The copies into OpenXR swapchain images that the runtime layer calls at
// the end of a frame, with the GL context current: an eye of the shown
// stereo pair. A plain linear blit
// does when the swapchain is sRGB and no gamma applies; otherwise a small
// program draws the image with the gamma and, for a linear swapchain, the
// sRGB-to-linear conversion. Every state they change is put back. The
// runtime layer of this build never calls them.
#include "render/framegen/openxr.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"

#ifndef GL_SRGB8_ALPHA8
#define GL_SRGB8_ALPHA8 0x8C43
#endif
#ifndef GL_FRAMEBUFFER_SRGB
#define GL_FRAMEBUFFER_SRGB 0x8DB9
#endif

namespace {

// Built on the first draw that needs them and kept; a failed build leaves the program at 0, so the
// next call tries again.
GLuint s_xr_color_prog = 0, s_xr_vao = 0;
GLint s_xr_uTex = -1, s_xr_uUvRect = -1, s_xr_uGamma = -1, s_xr_uLinear = -1;

// Vertices 0, 1 and 2 give p = (0,0), (2,0) and (0,2), thus corners (-1,-1), (3,-1) and (-1,3),
// which cover the viewport without a vertex buffer. At the bottom edge p.y is 0, so v_uv.y takes
// the rectangle's w component there.
const char* const k_vs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    // One triangle over the viewport: p runs 0..1 across it.
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Gamma works on the encoded values, so it must come before the conversion to linear: with gamma
// 2.0, 0.25 becomes 0.5, which then converts to about 0.214. Channels up to 0.04045 take the
// straight segment of the sRGB curve.
const char* const k_fs = R"(#version 330
uniform sampler2D u_tex;
uniform float u_gamma;
uniform int u_linear;
in vec2 v_uv;
out vec4 frag;
void main() {
    vec4 c = texture(u_tex, v_uv);
    if (u_gamma != 1.0)
        c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));
    if (u_linear != 0)
        c.rgb = mix(pow((c.rgb + 0.055) / 1.055, vec3(2.4)), c.rgb / 12.92, vec3(lessThanEqual(c.rgb, vec3(0.04045))));
    frag = c;
}
)";

uint32_t swapchain_format()
{
    OpenXRStats st;
    psx_openxr_stats(&st);
    return st.swapchain_format;
}

// The framebuffer bindings, scissor and sRGB state a copy changes.
struct SavedFb {
    // Plain GL queries fill this, so save() has to run before target_fbo(), which changes all four
    // values.
    GLint draw = 0, read = 0;
    GLboolean scissor = GL_FALSE, srgb = GL_FALSE;
    void save()
    {
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
    }
    void restore() const
    {
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
        (scissor ? glEnable : glDisable)(GL_SCISSOR_TEST);
        (srgb ? glEnable : glDisable)(GL_FRAMEBUFFER_SRGB);
    }
};

// A framebuffer on the swapchain texture, bound for drawing; 0 when it is
// not complete (then already deleted).
GLuint target_fbo(uint32_t texture)
{
    GLuint fbo = 0;
    p_glGenFramebuffers(1, &fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (p_glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        p_glDeleteFramebuffers(1, &fbo);
        return 0;
    }
    // Scissoring would clip the copy to a leftover rectangle. With sRGB writes off, the values
    // reach the image as they are, so an sRGB swapchain receives bytes that are already encoded.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    return fbo;
}

}  // namespace

extern "C" {

// Draws the texture into whatever framebuffer is bound for drawing; the caller binds the target
// and looks after scissor and sRGB state. Returns 0, with no GL state changed for the draw, when
// the program cannot be built.
int32_t openxr_color_draw(uint32_t texture, int32_t width, int32_t height, int32_t flip, float gamma, int32_t linear)
{
    if (!s_xr_color_prog) {
        s_xr_color_prog = build_program_ex(k_vs, k_fs, 0);
        if (!s_xr_color_prog)
            return 0;
        s_xr_uTex = p_glGetUniformLocation(s_xr_color_prog, "u_tex");
        s_xr_uUvRect = p_glGetUniformLocation(s_xr_color_prog, "u_uv_rect");
        s_xr_uGamma = p_glGetUniformLocation(s_xr_color_prog, "u_gamma");
        s_xr_uLinear = p_glGetUniformLocation(s_xr_color_prog, "u_linear");
        p_glGenVertexArrays(1, &s_xr_vao);
    }
    GLint prog = 0, vao = 0, viewport[4], unit = 0, bound = 0, min_f = 0, mag_f = 0;
    GLboolean mask[4];
    glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    // The active unit is read before this switch and the 2D binding after it, because the binding
    // belongs to unit 0, the one the draw uses.
    p_glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
    // Each of these could drop or mix the triangle's pixels, so they are off for the draw and only
    // those that were on come back.
    const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE};
    GLboolean on[4];
    for (int i = 0; i < 4; i++) {
        on[i] = glIsEnabled(caps[i]);
        glDisable(caps[i]);
    }

    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glViewport(0, 0, width, height);
    p_glUseProgram(s_xr_color_prog);
    p_glUniform1i(s_xr_uTex, 0);
    // With flip, the bottom of the target samples v = 1 and the top v = 0; without it the image
    // keeps its orientation.
    p_glUniform4f(s_xr_uUvRect, 0.0f, flip ? 0.0f : 1.0f, 1.0f, flip ? 1.0f : 0.0f);
    p_glUniform1f(s_xr_uGamma, gamma);
    p_glUniform1i(s_xr_uLinear, linear);
    // The shader makes its own vertices, but a core profile still needs a vertex array bound to
    // draw.
    p_glBindVertexArray(s_xr_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    p_glBindVertexArray(GLuint(vao));
    p_glUseProgram(GLuint(prog));
    // Filters belong to the texture object, so they go back while it is still bound; the old
    // binding follows, and the active unit comes after that.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_f);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    p_glActiveTexture(GLenum(unit));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glColorMask(mask[0], mask[1], mask[2], mask[3]);
    for (int i = 0; i < 4; i++)
        if (on[i])
            glEnable(caps[i]);
    return 1;
}

int32_t openxr_copy_eye(int32_t eye, uint32_t texture, int32_t width, int32_t height)
{
    GLuint tex = 0, fbo = 0;
    int w = 0, h = 0;
    if (!gl_stereo_eye(eye, &tex, &fbo, &w, &h))
        return 0;
    SavedFb saved;
    saved.save();
    const GLuint target = target_fbo(texture);
    int ok = 0;
    if (target) {
        const uint32_t format = swapchain_format();
        // The blit can neither apply gamma nor decode sRGB, so either need selects the shader. An
        // sRGB swapchain with gamma 2.2 gets gamma alone; a linear one is also converted, even at
        // gamma 1.0.
        if (format != GL_SRGB8_ALPHA8 || s_present_gamma != 1.0f) {
            ok = openxr_color_draw(tex, width, height, 1, s_present_gamma, format != GL_SRGB8_ALPHA8);
        } else {
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
            // The target's y range runs from height down to 0, which turns the picture over just
            // as flip = 1 does in the shader path.
            p_glBlitFramebuffer(0, 0, w, h, 0, height, width, 0, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            ok = 1;
        }
        // Hands the copy's commands to the driver before the function returns.
        glFlush();
    }
    saved.restore();
    // Deleted after the restore, when the target is no longer the bound draw framebuffer.
    if (target)
        p_glDeleteFramebuffers(1, &target);
    return ok;
}

}  // extern "C"
