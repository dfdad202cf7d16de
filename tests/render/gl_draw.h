// The draw tests' fixture: one VRAM for the OpenGL back end (its CPU copy)
// and one for the software rasteriser, the same calls made through either
// table, and the pictures compared word by word. The GL picture is read
// back through the raw VRAM texture (a transfer out makes the CPU copy
// current first).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "tests/render/gl_window.h"

namespace kv_gl_test {

constexpr int k_vram_words = 1024 * 512;

using Script = std::function<void(const GrBackend&)>;

// A 1024 x 512 texture as its driver holds it, per_pixel values of T a
// texel.
template <typename T>
std::vector<T> texture(GLuint tex, GLenum format, GLenum type, int per_pixel)
{
    std::vector<T> v(size_t(k_vram_words) * per_pixel);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, type, v.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return v;
}

// Words that differ (bit 15 ignored where ignore_mask is set), and the
// first few of them for the message.
struct Diff {
    int count = 0;
    int worst = 0;  // the largest difference of a 5-bit channel
    std::string first;
};

inline int channel_diff(uint16_t a, uint16_t b)
{
    int worst = 0;
    for (int s = 0; s <= 10; s += 5)
        worst = std::max(worst, std::abs(int((a >> s) & 31) - int((b >> s) & 31)));
    return worst;
}

inline Diff diff(const std::vector<uint16_t>& gl, const std::vector<uint16_t>& sw, bool ignore_mask = false)
{
    Diff d;
    std::ostringstream first;
    for (int i = 0; i < k_vram_words; i++) {
        const uint16_t a = ignore_mask ? gl[i] & 0x7FFF : gl[i], b = ignore_mask ? sw[i] & 0x7FFF : sw[i];
        if (a == b)
            continue;
        if (d.count++ < 6)
            first << " (" << i % 1024 << "," << i / 1024 << ") gl " << std::hex << a << " sw " << b << std::dec;
        d.worst = std::max(d.worst, channel_diff(a, b) + ((a ^ b) & 0x8000 ? 32 : 0));
    }
    d.first = first.str();
    return d;
}

class GlDraw : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(window(), nullptr) << SDL_GetError();
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"})
            unsetenv(v);
        vram.assign(k_vram_words, 0);
        sw_vram.assign(k_vram_words, 0);
        GL_BACKEND.init(vram.data());
    }
    void TearDown() override
    {
        gl_renderer_shutdown();
        gl_renderer_set_dithering(1);
        gl_renderer_set_accurate_blending(1);
    }

    void init_at(int scale)
    {
        GL_BACKEND.set_scale(scale);
        const Init r = init_context();
        ASSERT_EQ(r.ok, 1) << r.out;
    }

    // The state every script starts from on either table: the whole of
    // VRAM drawable, no offset, opaque, no mask bits, no dithering.
    static void reset_state(const GrBackend& b)
    {
        b.set_draw_area(0, 0, 1023, 511);
        b.set_draw_offset(0, 0);
        b.set_semi_transparency(0, 0);
        b.set_mask_bits(0, 0);
        b.set_texture_window(0);
        b.set_color_modulation(128, 128, 128, 0);
        if (b.set_dither)
            b.set_dither(0);
    }

    // The script on GL over the starting picture, read back.
    std::vector<uint16_t> gl_only(const std::vector<uint16_t>& start, const Script& script)
    {
        vram = start;
        GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, start.data());
        reset_state(GL_BACKEND);
        script(GL_BACKEND);
        std::vector<uint16_t> out(k_vram_words);
        GL_BACKEND.vram_transfer_out(0, 0, 1024, 512, out.data());
        return out;
    }

    // The script on GL, read back into the CPU copy; then on the software
    // table over the same starting picture.
    void both(const std::vector<uint16_t>& start, const Script& script)
    {
        gl_picture = gl_only(start, script);

        sw_vram = start;
        SW_BACKEND.init(sw_vram.data());
        reset_state(SW_BACKEND);
        script(SW_BACKEND);
        // The GL back end's twin goes back to its own copy.
        sw_renderer_init(vram.data());
    }

    // Stencil bit 0 of every native pixel's top-left sub-pixel, and its
    // alpha, on the surface.
    std::vector<uint8_t> surface_stencil(int x, int y, int w, int h)
    {
        const int s = s_hr_scale;
        std::vector<uint8_t> st(size_t(w) * s * h * s);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(x * s, y * s, w * s, h * s, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, st.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return st;
    }

    std::vector<uint32_t> surface_rgba(int x, int y, int w, int h)
    {
        const int s = s_hr_scale;
        std::vector<uint32_t> px(size_t(w) * s * h * s);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
        glReadPixels(x * s, y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return px;
    }

    std::vector<uint16_t> vram, sw_vram, gl_picture;
};

}  // namespace kv_gl_test
