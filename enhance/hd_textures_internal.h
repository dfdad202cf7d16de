// The replacement-texture session as its two halves share it: the entry
// points and tracking (hd_textures.cpp) and draw acquisition with its
// composed images (hd_textures_draw.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "enhance/duck_texture_pack.h"
#include "enhance/hd_texture_pack.h"
#include "enhance/hd_textures.h"

namespace hd_textures {

constexpr uint64_t k_vram_words = 1024 * 512;

// One image made of the draw's own texels with every ready replacement part
// painted over it; shared by the cache and the leases drawing with it.
struct Composition {
    std::vector<uint64_t> signature;  // everything its pixels depend on
    std::vector<uint8_t> pixels;      // RGBA8, width x height
    uint32_t width = 0, height = 0;
    uint64_t key = 0;                 // serial with bit 63 set
    uint64_t last_use = 0;
    uint64_t parts_mask = 0;          // parts that were decoded when it was built
};

struct UploadRect {
    uint16_t x, y, w, h;
    bool operator==(const UploadRect&) const = default;
};

struct Session {
    std::string root;  // exactly as configured
    HdTexturePack* hash_pack = nullptr;
    DuckTexturePack* duck_pack = nullptr;
    bool replacements = false;
    bool dump = false;
    bool dump_failed = false;  // no draws observed until the dump switch again
    bool copy_open = false;
    std::vector<std::shared_ptr<Composition>> compositions;
    uint64_t composition_bytes = 0;
    uint64_t use_clock = 0;
    std::string status_text;            // the last dump or flush error
    std::deque<std::string> diag_texts; // every text handed out stays alive
    std::vector<UploadRect> restage_uploads;  // hash-list uploads, oldest first
    GpuHdTextureDiag stats{};

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
};

extern std::unique_ptr<Session> session;
extern uint16_t* native_vram;
// Set by frame generation around generated frames, read by the thread
// that draws them.
extern std::atomic<bool> dumps_suppressed;
extern uint64_t composition_serial;
extern uint64_t generation;

// Clears the renderer's cache, drops every composition and all tracking;
// the uploads to restage stay.
void reset_tracking(Session& s);

// The draw as the packs see it, its bounds moved by the texture window;
// false for a draw no pack can serve (no VRAM, a reserved depth, bounds
// outside 0..255 or reversed).
bool build_query(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u0, int v0, int u1, int v1,
                 uint32_t window, HdTextureDrawQuery& q);

// Composition cache limits.
constexpr size_t k_max_compositions = 256;
constexpr uint64_t k_composition_budget = 64ull << 20;
constexpr uint32_t k_max_composition_side = 8192;

}  // namespace hd_textures
