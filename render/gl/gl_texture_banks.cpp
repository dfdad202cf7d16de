// Mod texture banks on the GPU and the widescreen ablation switch. A mod
// ships whole textures as banks of 16-bit VRAM-format pixels; a packet that
// names a bank is drawn with that bank's R16UI texture in place of the raw
// VRAM texture, for texels and palette alike, or for texels only when the
// palette comes from live VRAM (sprites). A bank's texture is made the
// first time it is selected and lives until the context goes.
//
// Selections run on the emulation thread once per tagged primitive; each
// takes the renderer from the render thread first, so no recorded draw
// runs with another selection.
#include <cstring>

#include "mods/mod_netplay_profile.h"
#include "mods/mod_runtime.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"
#include "render/gl/gl_texture_banks.h"

extern "C" {

// ---- banks and the selection ------------------------------------------------------------------
GLuint s_selected_bank_tex = 0;
int s_selected_bank_live_clut = 0;

}  // extern "C"

namespace {

GLuint s_bank_tex[65536];  // by bank id; entry 0 is never filled

bool banks_supported()
{
    return s_raster_ok == 1 && !s_hd_native_authority &&
           (!s_cpu_auth_dual || (psx_mod_netplay_is_active() && psx_mod_netplay_requires_texture_banks()));
}

GLuint make_bank_texture(uint32_t id)
{
    int32_t w = 0, h = 0;
    const uint16_t* px = mod_texture_bank_pixels(id, &w, &h);
    if (!px || w <= 0 || h <= 0)
        return 0;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint tex = 0;
    p_glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint align = 4, row = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, w, h, 0, GL_RED_INTEGER, GL_UNSIGNED_SHORT, px);
    glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &tex);
        return 0;
    }
    return tex;
}

}  // namespace

extern "C" {

int gl_renderer_texture_banks_supported(void) { return banks_supported() ? 1 : 0; }

int gl_renderer_select_texture_bank(uint32_t id)
{
    gl_rth_acquire("select_texture_bank");
    s_selected_bank_live_clut = 0;
    const uint32_t key = id & 0xFFFFu;
    if (!key) {
        s_selected_bank_tex = 0;
        return 1;
    }
    if (!banks_supported())
        return 0;
    if (!s_bank_tex[key])
        s_bank_tex[key] = make_bank_texture(id);
    if (!s_bank_tex[key])
        return 0;
    s_selected_bank_tex = s_bank_tex[key];
    return 1;
}

int gl_renderer_select_texture_bank_live_clut(uint32_t id)
{
    gl_rth_acquire("select_texture_bank_live_clut");
    if (!gl_renderer_select_texture_bank(id))
        return 0;
    s_selected_bank_live_clut = (id & 0xFFFFu) != 0;
    return 1;
}

int gl_renderer_set_ws_ablate(int mode)
{
    gl_rth_acquire("set_ws_ablate");
    s_ws_ablate = unsigned(mode) < 4 ? mode : 0;
    return s_ws_ablate;
}

int gl_renderer_get_ws_ablate(void) { return s_ws_ablate; }

void texture_banks_release(void)
{
    for (GLuint& t : s_bank_tex) {
        if (t && s_ctx)
            glDeleteTextures(1, &t);
        t = 0;
    }
    s_selected_bank_tex = 0;
    s_selected_bank_live_clut = 0;
}

}  // extern "C"
