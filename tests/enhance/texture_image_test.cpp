// Replacement image probe and decode over fixtures made here: the limits
// and signatures the probe judges before any pixel memory, and the RGBA
// the decoders leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enhance/texture_image.h"
#include "tests/enhance/texture_fixtures.h"

namespace fx = texture_fixtures;

namespace {

// 67108864 bytes, exactly one 4096 x 4096 image at four bytes a pixel.
constexpr uint64_t k_budget = 64ull << 20;

// Returns an empty string when the probe accepts the bytes, otherwise its error. The width of 99
// and the "stale" text are sentinels: a refusal that left the width alone fails the check here,
// and one that set no message returns "stale", which matches no expected error.
std::string probe_error(const std::vector<uint8_t>& bytes, uint64_t budget = k_budget)
{
    TextureImageProbe p;
    p.width = 99;
    std::string error = "stale";
    const bool ok = texture_image_probe(bytes.empty() ? nullptr : bytes.data(), bytes.size(), budget, p, error);
    if (!ok) {
        EXPECT_EQ(p.width, 0u) << "a refused probe is zeroed";
    }
    return ok ? "" : error;
}

// Each input is built to reach one particular refusal. Recognising a format and reading its header
// are separate steps: seven bytes of the PNG signature are an unknown format, while all eight
// alone are a malformed PNG. A JPEG is already recognised from its opening bytes.
TEST(TextureImageProbe, RefusesByTheFirstRuleBroken)
{
    const std::vector<uint8_t> png_sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The container tags are right and only the chunk name is wrong, so this must be reported as
    // malformed WebP, not as an unknown format.
    std::vector<uint8_t> riff_garbage = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', '?'};
    std::vector<uint8_t> bad_ihdr = fx::png_header(4, 4);
    // Offset 16 follows the 8-byte signature, the 4-byte length and the 4-byte type, so it is the
    // top byte of the big-endian width.
    bad_ihdr[16] = 0x80;  // width 2^31
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "texture image is empty"},
        {"one byte", {0xFF}, "texture image must be PNG, JPEG, or WebP"},
        {"seven bytes of the PNG signature", std::vector<uint8_t>(png_sig.begin(), png_sig.begin() + 7),
         "texture image must be PNG, JPEG, or WebP"},
        {"seven bytes from FF D8", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'}, "malformed JPEG texture image header"},
        {"PNG signature alone", png_sig, "malformed PNG texture image header"},
        {"PNG with a huge IHDR width", bad_ihdr, "malformed PNG texture image header"},
        {"RIFF/WEBP with no image chunk", riff_garbage, "malformed WebP texture image header"},
        {"animated WebP", fx::animated_webp(16, 16), "animated WebP texture images are unsupported"},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "texture image must be PNG, JPEG, or WebP"},
        {"8193 x 1", fx::png(8193, 1, 1, std::vector<uint8_t>(8193)),
         "texture image dimensions exceed 8192 pixels per side"},
        {"1 x 8193", fx::png_header(1, 8193), "texture image dimensions exceed 8192 pixels per side"},
        {"8192 x 8192", fx::png_header(8192, 8192), "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
    };
    // The last row has sides of exactly 8192, which the side limit allows, so the budget refuses
    // it: 8192 x 8192 x 4 is 256 MiB.
    for (const auto& c : cases)
        EXPECT_EQ(probe_error(c.bytes), c.error) << c.what;

    TextureImageProbe p;
    std::string error;
    // A null pointer with a non-zero size must count as empty, before any byte is read.
    EXPECT_FALSE(texture_image_probe(nullptr, 100, k_budget, p, error));
    EXPECT_EQ(error, "texture image is empty");
}

TEST(TextureImageProbe, EncodedSizeIsLimitedTo64MiB)
{
    std::vector<uint8_t> big = fx::png_header(4, 4);
    // The zeros after the header are harmless to the probe, which needs only the header. One byte
    // over the limit is refused and the exact limit is accepted, so the bound is inclusive.
    big.resize(k_texture_image_max_encoded + 1);
    EXPECT_EQ(probe_error(big), "texture image exceeds 64 MiB encoded limit");
    big.resize(k_texture_image_max_encoded);
    EXPECT_EQ(probe_error(big), "");
}

TEST(TextureImageProbe, BudgetCountsRgbaBytes)
{
    const std::vector<uint8_t> h = fx::png_header(4096, 4096);
    // 4096 x 4096 x 4 is 67108864, so this budget is one byte short and the next call's is an
    // exact fit. The message names 64 MiB whatever budget was passed.
    EXPECT_EQ(probe_error(h, 67108863), "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    TextureImageProbe p;
    std::string error = "stale";
    ASSERT_TRUE(texture_image_probe(h.data(), h.size(), 67108864, p, error));
    // Success must also clear an error left by an earlier call.
    EXPECT_EQ(error, "");
    EXPECT_EQ(p.width, 4096u);
    EXPECT_EQ(p.height, 4096u);
    EXPECT_EQ(p.kind, k_texture_image_png);
    // Each side is judged before the budget.
    EXPECT_EQ(probe_error(fx::png_header(8193, 1), 0), "texture image dimensions exceed 8192 pixels per side");
    // 2 x 2 pixels take 16 bytes as RGBA, so 15 fails and 16 passes, though only a header was
    // supplied.
    EXPECT_EQ(probe_error(fx::png_header(2, 2), 15), "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    EXPECT_EQ(probe_error(fx::png_header(2, 2), 16), "");
}

TEST(TextureImageDecode, LosslessImagesComeBackAsRgbaRows)
{
    // An odd width, so that a row of 4 x width bytes differs from any
    // padded or three-channel layout.
    const int w = 5, h = 3;
    const std::vector<uint8_t> rgba = fx::pattern(w, h, 4);
    const std::vector<uint8_t> rgb = fx::pattern(w, h, 3);
    std::vector<uint8_t> rgb_opaque;
    // The expected result of decoding RGB: the 45 source bytes become 60, each pixel gaining an
    // alpha of 255.
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgb_opaque.insert(rgb_opaque.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t kind;
        // A reference to the vectors above, which outlive the table; the encoded bytes are held by
        // value.
        const std::vector<uint8_t>& want;
    } cases[] = {
        {"PNG RGBA", fx::png(w, h, 4, rgba), k_texture_image_png, rgba},
        {"PNG RGB", fx::png(w, h, 3, rgb), k_texture_image_png, rgb_opaque},
        {"WebP", fx::webp(w, h, rgba), k_texture_image_webp, rgba},
    };
    for (const auto& c : cases) {
        TextureImageProbe p;
        std::string error;
        ASSERT_TRUE(texture_image_probe(c.bytes.data(), c.bytes.size(), k_budget, p, error)) << c.what << error;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        DecodedTextureImage img;
        ASSERT_TRUE(texture_image_decode(c.bytes.data(), c.bytes.size(), k_budget, img, error)) << c.what << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(img.width, uint32_t(w));
        EXPECT_EQ(img.height, uint32_t(h));
        EXPECT_EQ(img.pixels, c.want) << c.what;
    }
}

TEST(TextureImageDecode, JpegDecodesToItsSize)
{
    // Neither side is a multiple of 8, so the last JPEG blocks are only partly covered by the
    // image and the decoder has to crop them.
    const int w = 17, h = 9;
    const std::vector<uint8_t> grey(size_t(w) * h, 128);
    const std::vector<uint8_t> bytes = fx::jpeg(w, h, 1, grey);
    DecodedTextureImage img;
    std::string error;
    ASSERT_TRUE(texture_image_decode(bytes.data(), bytes.size(), k_budget, img, error)) << error;
    EXPECT_EQ(img.width, uint32_t(w));
    EXPECT_EQ(img.height, uint32_t(h));
    // One grey channel must still come back as four. The samples below read the last pixel, column
    // 16 of row 8: its red is at 68 x 8 + 64 = 608 and its alpha at 611, the final byte of 612.
    ASSERT_EQ(img.pixels.size(), size_t(w) * h * 4);
    // Lossy, but a flat grey stays near grey and opaque.
    EXPECT_NEAR(img.pixels[(w * 4) * 8 + 4 * 16], 128, 4);
    EXPECT_EQ(img.pixels[(w * 4) * 8 + 4 * 16 + 3], 255);
}

// Except for the oversized row, the table's inputs keep a readable header, so they pass the probe
// and fail in the decoder. That is why their errors speak of the payload and not the header.
TEST(TextureImageDecode, DamagedPayloadsFailAndLeaveTheImageEmpty)
{
    const int w = 16, h = 16;
    const std::vector<uint8_t> rgba = fx::pattern(w, h, 4);
    std::vector<uint8_t> png = fx::png(w, h, 4, rgba);
    png.resize(png.size() / 2);
    std::vector<uint8_t> webp = fx::webp(w, h, rgba);
    std::vector<uint8_t> webp_cut(webp.begin(), webp.begin() + webp.size() * 2 / 3);
    // Kept out of the table because its outcome is not fixed; it is checked on its own at the end.
    std::vector<uint8_t> jpeg = fx::jpeg(w, h, 4, rgba);
    jpeg.resize(jpeg.size() * 2 / 3);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"PNG header only", fx::png_header(2, 2), "malformed PNG/JPEG texture image payload"},
        {"PNG cut in half", png, "malformed PNG/JPEG texture image payload"},
        {"WebP cut short", webp_cut, "malformed WebP texture image payload"},
        {"oversized, refused by the probe", fx::png_header(9000, 4), "texture image dimensions exceed 8192 pixels per side"},
    };
    for (const auto& c : cases) {
        DecodedTextureImage img;
        // The image starts out filled, so the checks below prove that a failed decode clears old
        // contents, whether the probe or the decoder refused it.
        img.width = 7;
        img.pixels.assign(10, 1);
        std::string error;
        EXPECT_FALSE(texture_image_decode(c.bytes.data(), c.bytes.size(), k_budget, img, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(img.width, 0u) << c.what;
        EXPECT_TRUE(img.pixels.empty()) << c.what;
    }
    // A truncated JPEG either fails or decodes to its full size (the
    // decoder fills what is missing); it never yields a short buffer.
    DecodedTextureImage img;
    std::string error;
    if (texture_image_decode(jpeg.data(), jpeg.size(), k_budget, img, error))
        EXPECT_EQ(img.pixels.size(), size_t(w) * h * 4);
    else
        EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
}

}  // namespace
