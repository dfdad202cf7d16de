// User BIOS modules (see psx_bios_module.h): the known dumps, and the
// module calls of a build that carries no module builder.
#include "runtime/core/psx_bios_module.h"

#include <cstdio>

extern "C" {

const PsxKnownBiosImage psx_known_bios_images[PSX_KNOWN_BIOS_IMAGE_COUNT] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, 524288u},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, 524288u},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, 524288u},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, 524288u},
};

int psx_bios_module_supported(const char*) { return 0; }

const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size)
{
    for (const PsxKnownBiosImage& k : psx_known_bios_images)
        if (size == k.size && crc32 == k.crc32)
            return k.label;
    return nullptr;
}

int psx_bios_module_is_cached(const char*, const char*) { return 0; }

const PsxBiosBackend* psx_bios_module_acquire(const char*, const char*, int, char* message, size_t message_size)
{
    if (message && message_size > 0)
        std::snprintf(message, message_size, "%s", "no overlay toolchain beside the executable (or no compiler)");
    return nullptr;
}

}  // extern "C"
