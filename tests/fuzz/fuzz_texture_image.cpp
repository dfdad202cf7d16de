// Replacement images as a pack's decode worker reads them: the probe, then
// the decode, whose pixels must be exactly what the probe promised.
#include <cstdlib>
#include <string>

#include "enhance/texture_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Small enough that the fuzzer spends its time in the decoders, not in
    // allocating what a large header asks for.
    constexpr uint64_t budget = 4 << 20;
    std::string error;
    TextureImageProbe probe;
    const bool probed = texture_image_probe(data, size, budget, probe, error);
    DecodedTextureImage image;
    const bool decoded = texture_image_decode(data, size, budget, image, error);
    if (decoded && (!probed || image.width != probe.width || image.height != probe.height ||
                    image.pixels.size() != size_t(image.width) * image.height * 4))
        std::abort();
    if (!decoded && (!image.pixels.empty() || error.empty()))
        std::abort();
    return 0;
}
