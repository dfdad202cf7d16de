// Replacement images on the OpenGL draw path, with a link-time double of
// the replacement service's draw lookup: an
// image stands in for the native texels it covers, is uploaded once into
// the GL cache and found there by key and generation, and an image the
// upload rules refuse leaves the native texture drawn; the replayed
// replacement-texture notes reach the tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "enhance/duck_texture_key.h"
#include "enhance/hd_textures.h"
#include "render/gl/gl_rt.h"
#include "tests/render/gl_draw.h"
#include "tests/support/png.h"
#include "tests/support/scratch_dir.h"

namespace {

// What the double hands out (none while null), and the cache notes heard.
const GpuHdTextureImage* s_offer = nullptr;
int s_uploads = 0, s_evictions = 0;

}  // namespace

extern "C" {

int __real_gpu_hd_textures_acquire_gl_draw(uint16_t, uint16_t, uint16_t, int, int, int, int, uint32_t, int,
                                           GpuHdTextureImage*);
void __real_gpu_hd_textures_note_gl_cache(int flag);

int __wrap_gpu_hd_textures_acquire_gl_draw(uint16_t page, uint16_t cx, uint16_t cy, int u0, int v0, int u1, int v1,
                                           uint32_t window, int semi, GpuHdTextureImage* out)
{
    if (!s_offer)
        return __real_gpu_hd_textures_acquire_gl_draw(page, cx, cy, u0, v0, u1, v1, window, semi, out);
    *out = *s_offer;
    return 1;
}

void __wrap_gpu_hd_textures_note_gl_cache(int flag)
{
    (flag ? s_evictions : s_uploads)++;
    __real_gpu_hd_textures_note_gl_cache(flag);
}

}  // extern "C"

namespace {

using kv_gl_test::k_vram_words;

class GlHdTexture : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        // A 4-bit page at (640, 0) of opaque texels, its CLUT at (0, 480).
        std::vector<uint16_t> v(k_vram_words, 0);
        for (int y = 0; y < 16; y++)
            for (int w = 0; w < 4; w++)
                v[size_t(y) * 1024 + 640 + w] = 0x1111;
        v[size_t(480) * 1024 + 1] = 0x001F;
        GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, v.data());
        reset_state(GL_BACKEND);
        GL_BACKEND.set_color_modulation(128, 128, 128, 1);
        gl_renderer_set_hd_texture_mode(1);
        s_uploads = s_evictions = 0;
    }
    void TearDown() override
    {
        s_offer = nullptr;
        gl_renderer_clear_hd_texture_cache();
        gl_renderer_set_hd_texture_mode(0);
        GlDraw::TearDown();
    }

    // The 16 x 16 sprite at (100, 100), its batch drawn; the surface's
    // colour there (the CPU copy keeps the native result meanwhile).
    std::vector<uint32_t> sprite()
    {
        GL_BACKEND.draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 480, 10);
        flush_tex_at(1);
        return surface_rgba(100, 100, 16, 16);
    }
};

// A 32 x 32 image of the page's 16 x 16 texels: pixel (x, y) red x·8, green
// y·8, blue 0x40, alpha as given.
std::vector<uint8_t> image_pixels(uint8_t alpha)
{
    std::vector<uint8_t> px(32 * 32 * 4);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            uint8_t* p = &px[size_t(y * 32 + x) * 4];
            p[0] = uint8_t(x * 8), p[1] = uint8_t(y * 8), p[2] = 0x40, p[3] = alpha;
        }
    return px;
}

GpuHdTextureImage image_of(const std::vector<uint8_t>& px, uint64_t key, uint32_t stride = 32 * 4)
{
    GpuHdTextureImage im{};
    im.pixels = px.data();
    im.width = im.height = 32;
    im.stride = stride;
    im.key = key;
    im.generation = 1;
    im.origin_u = im.origin_v = 0;
    im.span_u = im.span_v = 16;
    im.kind = 2;
    return im;
}

TEST_F(GlHdTexture, AnImageIsDrawnInPlaceOfItsTexelsAndUploadedOnce)
{
    const std::vector<uint8_t> px = image_pixels(255);
    const GpuHdTextureImage im = image_of(px, 0xABC);
    s_offer = &im;
    std::vector<uint32_t> drawn = sprite();
    // Each native pixel shows the image pixel its texel maps to.
    int wrong = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            wrong += (drawn[size_t(y) * 16 + x] & 0xFFFFFF) != (0x400000u | uint32_t(y * 16) << 8 | uint32_t(x * 16));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s_uploads, 1);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(gl_renderer_hd_texture_cached(0xABC, 1, &w, &h), 1);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(0xABC, 2, &w, &h), 0) << "another generation";

    // Found in the cache the second time.
    drawn = sprite();
    EXPECT_EQ(s_uploads, 1);
    EXPECT_EQ(drawn[0] & 0xFFFFFF, 0x400000u);

    gl_renderer_clear_hd_texture_cache();
    EXPECT_EQ(gl_renderer_hd_texture_cached(0xABC, 1, &w, &h), 0);
}

// Mode 2 drops the fragments of an image pixel below half alpha, and the
// surface keeps what it held there.
TEST_F(GlHdTexture, ATranslucentPixelOfAMode2ImageIsLeftOut)
{
    const std::vector<uint8_t> px = image_pixels(127);
    const GpuHdTextureImage im = image_of(px, 0xDEF);
    s_offer = &im;
    const std::vector<uint32_t> drawn = sprite();
    int drawn_pixels = 0;
    for (uint32_t p : drawn)
        drawn_pixels += (p & 0xFFFFFF) != 0;
    EXPECT_EQ(drawn_pixels, 0);
}

TEST_F(GlHdTexture, AnImageTheUploadRulesRefuseLeavesTheNativeTexture)
{
    const std::vector<uint8_t> px = image_pixels(255);
    std::vector<uint8_t> wide(32 * 36 * 4);
    const GpuHdTextureImage bad[] = {image_of(wide, 1, 36 * 4), [&] {
                                         GpuHdTextureImage im = image_of(px, 2);
                                         im.span_u = 0;
                                         return im;
                                     }()};
    for (const GpuHdTextureImage& im : bad) {
        s_offer = &im;
        const std::vector<uint32_t> drawn = sprite();
        // The native texel: CLUT entry 1, pure red.
        EXPECT_EQ(drawn[0] & 0xFFFFFF, 0x0000F8u) << "key " << im.key;
        EXPECT_EQ(s_uploads, 0);
    }
}

// The whole road: the page's upload is tracked from the CPU copy, the first
// draw only asks for the decode and shows the native texels, a later one
// draws the pack's image, and the next finds it in the GL cache.
TEST_F(GlHdTexture, APackReplacementIsDrawnOnceItsDecodeIsReady)
{
    kv_test::ScratchDir pack("glhd_", KV_TEST_SCRATCH);
    char name[160];
    std::snprintf(name, sizeof name, "texupload-P4-%016llX-%016llX-4x16-0-0-16x16-P0-15.png",
                  static_cast<unsigned long long>(duck_texture_hash_rect(vram.data(), k_vram_words, 640, 0, 4, 16)),
                  static_cast<unsigned long long>(duck_texture_hash_rect(vram.data(), k_vram_words, 0, 480, 16, 1)));
    std::filesystem::create_directories(pack / "replacements");
    ASSERT_TRUE(kv_test::png_write((pack / "replacements" / name).string(), 32, 32, image_pixels(255), true));
    gpu_hd_textures_set_vram(vram.data());
    char err[256];
    ASSERT_EQ(gpu_hd_textures_configure(pack.path().string().c_str(), 1, 0, err, sizeof err), 1) << err;
    gpu_hd_textures_track_upload(640, 0, 4, 16, nullptr);

    std::vector<uint32_t> drawn = sprite();
    EXPECT_EQ(drawn[0] & 0xFFFFFF, 0x0000F8u) << "the native texel while the image decodes";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s_uploads == 0 && std::chrono::steady_clock::now() < deadline)
        drawn = sprite();
    ASSERT_EQ(s_uploads, 1);
    int wrong = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            wrong += (drawn[size_t(y) * 16 + x] & 0xFFFFFF) != (0x400000u | uint32_t(y * 16) << 8 | uint32_t(x * 16));
    EXPECT_EQ(wrong, 0);

    drawn = sprite();
    EXPECT_EQ(s_uploads, 1) << "held by the renderer: no pixels handed over again";
    EXPECT_EQ(drawn[0] & 0xFFFFFF, 0x400000u);
    GpuHdTextureDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.gl_uploads, 1u);
    EXPECT_GE(d.applied_draws, 2u);

    // The render thread's replay of the notes reaches the tracker: any kind
    // but the upload and copy ones forgets the page, a finished upload
    // tracks it again from VRAM.
    for (int kind : {GR_HD_NOTE_INVALIDATE, 5}) {
        hd_note_exec(kind, 640, 0, 4, 16, 0, 0);
        EXPECT_EQ(sprite()[0] & 0xFFFFFF, 0x0000F8u) << "kind " << kind << " invalidates";
        hd_note_exec(GR_HD_NOTE_UPLOAD_DONE, 640, 0, 4, 16, 0, 0);
        EXPECT_EQ(sprite()[0] & 0xFFFFFF, 0x400000u) << "tracked again after kind " << kind;
    }
    hd_note_exec(GR_HD_NOTE_UPLOAD_BEGIN, 640, 0, 4, 16, 0, 0);
    EXPECT_EQ(sprite()[0] & 0xFFFFFF, 0x0000F8u) << "an upload begun over the page forgets it";
    gpu_hd_textures_shutdown();
    gpu_hd_textures_set_vram(nullptr);
}

}  // namespace
