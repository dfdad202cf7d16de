// Texture banks: whole textures a plugin supplies as 16-bit VRAM-format
// pixels under a 16-bit id, drawn by the OpenGL renderer for triangles whose
// packets carry that id. A packet carries one only when it lies in packet
// memory a plugin took for the purpose, so no packet of the game's own is
// ever read as one. A bank once defined never changes (the renderer may hold
// its pixels) and is never freed; all of them together stay under 256 MiB.
// Emulation thread only, as the renderer's lookups are.
#include <cmath>
#include <cstring>
#include <new>

#include "mods/mod_runtime.h"
#include "mods/mod_texture_banks.h"
#include "render/gl/gl_texture_banks.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

struct Bank {
    uint16_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
};
Bank s_banks[0x10000];  // entry 0 is never used
uint32_t s_bank_bytes = 0;
constexpr uint32_t k_bank_bytes_limit = 0x10000000u;
ModTextureBankResolver s_resolve_bank = nullptr;
bool s_resolving = false;
bool s_bank_batching = false;

// Guest memory holding packets that carry bank ids.
struct PacketRegion {
    uint32_t start;  // physical
    uint32_t length;
};
constexpr int k_max_regions = 16;
PacketRegion s_regions[k_max_regions];
int s_region_count = 0;

constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
constexpr uint32_t k_precise_tag = 0x48545031u;  // "1PTH"

// The region holding [phys, phys + need), or null.
const PacketRegion* region_with(uint32_t phys, uint32_t need)
{
    for (int i = 0; i < s_region_count; i++) {
        const PacketRegion& r = s_regions[i];
        if (phys - r.start < r.length && r.length - (phys - r.start) >= need)
            return &r;
    }
    return nullptr;
}

float read_float(uint32_t addr)
{
    const uint32_t w = psx_mod_read_word(addr);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

}  // namespace

extern "C" {

int psx_mod_define_texture_bank(uint32_t id, uint32_t width, uint32_t height, const void* pixels)
{
    const uint32_t index = id & 0xFFFFu;
    if (index == 0 || width == 0 || width > 1024 || height == 0 || height > 512 || !pixels)
        return 0;
    const uint32_t bytes = width * height * 2;
    Bank& b = s_banks[index];
    if (b.pixels)
        return b.width == width && b.height == height && std::memcmp(b.pixels, pixels, bytes) == 0 ? 1 : 0;
    if (bytes > k_bank_bytes_limit - s_bank_bytes)
        return 0;
    uint16_t* copy = new (std::nothrow) uint16_t[width * height];
    if (!copy)
        return 0;
    std::memcpy(copy, pixels, bytes);
    b = {copy, width, height};
    s_bank_bytes += bytes;
    return 1;
}

void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver) { s_resolve_bank = resolver; }

int psx_mod_set_texture_bank_batching(int on)
{
    s_bank_batching = on != 0;
    return s_bank_batching ? 1 : 0;
}

int psx_mod_texture_banks_supported(void)
{
    return gr_backend() == GR_BACKEND_OPENGL && gl_renderer_texture_banks_supported() ? 1 : 0;
}

uint32_t psx_mod_alloc_texture_packet_memory(uint32_t length, uint32_t align)
{
    if (length < 40 || s_region_count == k_max_regions)
        return 0;
    const uint32_t addr = psx_mod_alloc_gpu_dma_memory(length, align);
    if (addr)
        s_regions[s_region_count++] = {addr & k_phys_mask, length};
    return addr;
}

void mod_texture_banks_reset_session(void)
{
    s_resolve_bank = nullptr;
    s_bank_batching = false;
}

const uint16_t* mod_texture_bank_pixels(uint64_t key, int32_t* width, int32_t* height)
{
    const uint32_t index = uint32_t(key & 0xFFFFu);
    const Bank* b = index ? &s_banks[index] : nullptr;
    if (b && !b->pixels && s_resolve_bank && !s_resolving) {
        s_resolving = true;
        s_resolve_bank(key, width, height);
        s_resolving = false;
    }
    if (width)
        *width = b ? int32_t(b->width) : 0;
    if (height)
        *height = b ? int32_t(b->height) : 0;
    return b ? b->pixels : nullptr;
}

int mod_texture_bank_batchable(int bank_selected, int check_mask, int semi)
{
    return check_mask == 0 && bank_selected && s_bank_batching && (semi == 0 || semi == 1 || semi == 3) ? 1 : 0;
}

uint32_t mod_texture_packet_bank(uint32_t packet_address, const uint32_t* packet, int words)
{
    if (words != 9 || !packet)
        return 0;
    const uint32_t command = packet[0] >> 24;
    if (command < 0x34 || command > 0x37)
        return 0;
    if (!region_with(packet_address & k_phys_mask, 36))
        return 0;
    // Byte 15: the first CLUT word's high byte; byte 27: the second
    // texture-page word's.
    return (packet[6] >> 24) << 8 | packet[3] >> 24;
}

int mod_texture_packet_precision(uint32_t packet_address, float weights[3], float positions[6])
{
    const uint32_t phys = packet_address & k_phys_mask;
    bool found = false;
    for (int i = 0; i < s_region_count && !found; i++) {
        const PacketRegion& r = s_regions[i];
        found = r.length > 79 && phys - r.start < r.length && r.length - (phys - r.start) >= 76;
    }
    if (!found || !weights || !positions)
        return 0;
    if (psx_mod_read_word(packet_address + 36) != k_precise_tag)
        return 0;
    for (int i = 0; i < 3; i++) {
        const float w = read_float(packet_address + 40 + 4 * i);
        if (!std::isfinite(w) || !(w > 0.0f) || w > 1.0f)
            return 0;
        weights[i] = w;
    }
    for (int i = 0; i < 6; i++) {
        const float p = read_float(packet_address + 52 + 4 * i);
        if (!std::isfinite(p) || std::fabs(p) > 2048.0f)
            return 0;
        positions[i] = p;
    }
    return 1;
}

}  // extern "C"
