// Replacement image probe and decode: PNG and JPEG through stb_image, WebP
// through libwebp. The order of the probe's tests decides which message a
// bad file gets, and the messages are what a pack author reads.
#include "enhance/texture_image.h"

#include <cstring>
#include <fstream>
#include <new>

// Only the two decoders the probe admits are compiled in, so a file is
// never read by a decoder other than the one its signature names.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#include <webp/decode.h>

namespace {

constexpr uint8_t k_png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, const char* message)
{
    error = message;
    return false;
}

// Sets the kind before the header is parsed, so a failure can leave out half filled;
// texture_image_probe clears it. The budget is in bytes of decoded RGBA.
bool probe(const uint8_t* bytes, uint64_t size, uint64_t budget, TextureImageProbe& out, std::string& error)
{
    if (!bytes || size == 0)
        return fail(error, "texture image is empty");
    // Comes before any decoder call, so the later casts of size to int lose nothing.
    if (size > k_texture_image_max_encoded)
        return fail(error, "texture image exceeds 64 MiB encoded limit");
    int w = 0, h = 0, channels = 0;
    if (size >= 8 && std::memcmp(bytes, k_png_signature, 8) == 0) {
        out.kind = k_texture_image_png;
        if (!stbi_info_from_memory(bytes, int(size), &w, &h, &channels))
            return fail(error, "malformed PNG texture image header");
    } else if (size < 2) {
        // Keeps the JPEG test below from reading a second byte that is not there.
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    } else if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        out.kind = k_texture_image_jpeg;
        if (!stbi_info_from_memory(bytes, int(size), &w, &h, &channels))
            return fail(error, "malformed JPEG texture image header");
    } else if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
        // Bytes 4 to 7 hold the RIFF chunk size and are not compared, hence the minimum of 12
        // bytes.
        out.kind = k_texture_image_webp;
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes, size_t(size), &features) != VP8_STATUS_OK)
            return fail(error, "malformed WebP texture image header");
        // Refused from the header, so the author reads this message and not the one for a damaged
        // payload.
        if (features.has_animation)
            return fail(error, "animated WebP texture images are unsupported");
        w = features.width;
        h = features.height;
    } else {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    }
    if (w < 1 || h < 1 || uint32_t(w) > k_texture_image_max_side || uint32_t(h) > k_texture_image_max_side)
        return fail(error, "texture image dimensions exceed 8192 pixels per side");
    // Multiplied in 64 bits so the product cannot wrap. A 4096 x 4096 image needs 67108864 bytes
    // and still meets a budget of exactly that size; one more row would not.
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > k_texture_image_max_pixels || pixels * 4 > budget)
        return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    out.width = uint32_t(w);
    out.height = uint32_t(h);
    return true;
}

}  // namespace

bool texture_image_probe(const uint8_t* bytes, uint64_t size, uint64_t budget, TextureImageProbe& out,
                         std::string& error)
{
    error.clear();
    out = TextureImageProbe{};
    if (probe(bytes, size, budget, out, error))
        return true;
    // Drops a kind that was set before the failure, so a failed probe reports nothing but its
    // error.
    out = TextureImageProbe{};
    return false;
}

bool texture_image_decode(const uint8_t* bytes, uint64_t size, uint64_t budget, DecodedTextureImage& out,
                          std::string& error)
{
    out = DecodedTextureImage{};
    TextureImageProbe p;
    // Format, side and budget limits are all settled here, before memory for the pixels is
    // requested.
    if (!texture_image_probe(bytes, size, budget, p, error))
        return false;
    // Four bytes per pixel with no row padding: 256 x 128 gives a row of 1024 and a total of
    // 131072.
    const size_t row = size_t(p.width) * 4, total = row * p.height;
    try {
        std::vector<uint8_t> pixels;
        if (p.kind == k_texture_image_webp) {
            pixels.assign(total, 0);
            // Decodes straight into the vector, with row as the stride; a null result means
            // failure.
            if (!WebPDecodeRGBAInto(bytes, size_t(size), pixels.data(), total, int(row)))
                return fail(error, "malformed WebP texture image payload");
        } else {
            int w = 0, h = 0, channels = 0;
            // The final 4 asks for RGBA whatever the file holds; channels only receives the file's
            // own count. The buffer belongs to stb_image and must be freed on each path below.
            stbi_uc* decoded = stbi_load_from_memory(bytes, int(size), &w, &h, &channels, 4);
            if (!decoded)
                return fail(error, "malformed PNG/JPEG texture image payload");
            // The copy below takes total bytes, worked out from the probed size, so a smaller
            // decoded image would be read past its end.
            if (uint32_t(w) != p.width || uint32_t(h) != p.height) {
                stbi_image_free(decoded);
                return fail(error, "texture dimensions changed during decode");
            }
            try {
                pixels.assign(decoded, decoded + total);
            } catch (...) {
                // The vector's allocation can throw while the stb_image buffer is still held; it
                // is freed here and the outer handler turns bad_alloc into an error message.
                stbi_image_free(decoded);
                throw;
            }
            stbi_image_free(decoded);
        }
        // Filled only once decoding has succeeded, so a failed call leaves out empty.
        out.width = p.width;
        out.height = p.height;
        out.pixels = std::move(pixels);
        return true;
    } catch (const std::bad_alloc&) {
        out = DecodedTextureImage{};
        return fail(error, "texture image allocation failed");
    }
}

bool texture_image_decode_file(const std::string& path, uint64_t budget, DecodedTextureImage& out,
                               std::string& error)
{
    out = DecodedTextureImage{};
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return fail(error, "cannot open image file");
    // The file was opened at its end, so the position is its size. A failed tellg gives -1 and is
    // refused with the empty files.
    const std::streamoff size = in.tellg();
    if (size <= 0 || uint64_t(size) > k_texture_image_max_encoded)
        return fail(error, "image file is empty or larger than 64 MiB");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // Back to the start, since reading from the end would deliver nothing.
    in.seekg(0);
    // A file that yields fewer bytes than measured sets the fail state and is refused, not decoded
    // in part.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return fail(error, "cannot read image file");
    return texture_image_decode(bytes.data(), bytes.size(), budget, out, error);
}
