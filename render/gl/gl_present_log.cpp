// The present log: one record per present in a ring of 4096, a report line
// on standard output whenever the path or the image rectangle changes, and,
// with PSX_GL_PRESENT_PROBE beginning with "1", the GL error and the pixels
// at the image's centre in the window and (path 0) in the surface. Each
// present also hands its image to the post effects here, after it is drawn
// and before the swap.
//
// Without probing a record costs no GL call.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_rt.h"

namespace {

GlPresentRecord s_pres_ring[GL_PRESENT_LOG];
uint64_t s_pres_seq = 0;
// The last path and image rectangle the report line named.
int s_report_prev[5] = {-1, -1, -1, -1, -1};
int s_probe_pixels = -1;  // PSX_GL_PRESENT_PROBE, read once

bool probing()
{
    if (s_probe_pixels < 0) {
        const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
        s_probe_pixels = v && v[0] == '1';
    }
    return s_probe_pixels == 1;
}

void read_rgb(int x, int y, uint8_t* rgb)
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

int16_t i16(int v) { return static_cast<int16_t>(v); }

}  // namespace

extern "C" {

void pres_record(int path, int sx, int sy, int sw, int sh, int ix, int iy, int iw, int ih)
{
    const int now[5] = {path, ix, iy, iw, ih};
    if (std::memcmp(now, s_report_prev, sizeof now) != 0) {
        int dw = 0, dh = 0;
        drawable_size(&dw, &dh);
        std::printf("TOLVANE_PRESENT path=%d source=%dx%d drawable=%dx%d image_rect=%d,%d,%d,%d\n", path, sw, sh, dw,
                    dh, ix, iy, iw, ih);
        std::fflush(stdout);
        std::memcpy(s_report_prev, now, sizeof now);
    }
    if ((path == GL_PRESENT_VRAM || path == GL_PRESENT_WIDE || path == GL_PRESENT_INTERP) && postfx_wanted())
        postfx_present(path != GL_PRESENT_INTERP, 1, ix, iy, iw, ih);

    GlPresentRecord& r = s_pres_ring[s_pres_seq % GL_PRESENT_LOG];
    r = GlPresentRecord{};
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.ticks = SDL_GetTicks();
    r.path = static_cast<uint8_t>(path);
    r.sx = i16(sx), r.sy = i16(sy), r.sw = i16(sw), r.sh = i16(sh);
    r.ix = i16(ix), r.iy = i16(iy), r.iw = i16(iw), r.ih = i16(ih);
    if (probing() && s_ctx) {
        r.gl_error = static_cast<uint16_t>(glGetError());
        if (iw > 0 && ih > 0) {
            GLint read_fb = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
            const GLuint pt = s_pt_on ? pt_target_fbo() : 0;
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, pt);
            if (!pt)
                glReadBuffer(GL_BACK);
            uint8_t rgb[3] = {};
            read_rgb(ix + iw / 2, iy + ih / 2, rgb);
            r.win_r = rgb[0], r.win_g = rgb[1], r.win_b = rgb[2];
            if (path == GL_PRESENT_VRAM && sw > 0 && sh > 0 && s_hr_fbo) {
                p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
                read_rgb((sx + sw / 2) * s_hr_scale, (sy + sh / 2) * s_hr_scale, rgb);
                r.surf_r = rgb[0], r.surf_g = rgb[1], r.surf_b = rgb[2];
                r.surf_valid = 1;
            }
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fb));
        }
    }
    s_pres_seq++;
}

void pres_record_forget(void)
{
    for (int& v : s_report_prev)
        v = -1;
}

uint64_t gl_renderer_pres_total(void)
{
    gl_rth_acquire("pres_total");
    return s_pres_seq;
}

int gl_renderer_pres_get(uint64_t seq, GlPresentRecord* out)
{
    gl_rth_acquire("pres_get");
    if (!out || seq >= s_pres_seq || s_pres_seq - seq > GL_PRESENT_LOG)
        return 0;
    *out = s_pres_ring[seq % GL_PRESENT_LOG];
    return 1;
}

}  // extern "C"
