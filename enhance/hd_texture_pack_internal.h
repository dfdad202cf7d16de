// The hash-list pack's object, shared by its three files: loading and
// lookups (hd_texture_pack.cpp), upload tracking (hd_texture_pack_tracking.cpp),
// matching and the decode cache (hd_texture_pack_match.cpp).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "enhance/hd_texture_pack.h"
#include "enhance/texture_image.h"

namespace hd_pack {

constexpr uint32_t k_vram_width = 1024, k_vram_height = 512;
constexpr uint64_t k_vram_words = uint64_t(k_vram_width) * k_vram_height;
// The tracking index cuts VRAM into 32 x 16 cells of 32 x 32 words.
constexpr uint32_t k_cell_size = 32, k_cell_columns = 32, k_cell_rows = 16;
constexpr uint64_t k_default_decode_budget = 64ull << 20;

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// A piece of physical VRAM (never crossing an edge) and where it lies in
// the upload's own width x height image.
struct Fragment {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    uint32_t src_x = 0, src_y = 0;
};

struct Upload {
    uint64_t id = 0;
    uint32_t crc = 0;
    uint16_t width = 0, height = 0;  // as written
    Rect bounds;                     // union of the fragments
    std::vector<Fragment> fragments; // what is still intact
    std::vector<uint16_t> cells;     // index cells it is filed under
};

struct EntryRecord {
    uint32_t texture_crc = 0, palette_crc = 0;
    std::string path;
    std::string name;
    uint8_t ambiguous = 0;
};

using DecodedImage = DecodedTextureImage;

enum : uint32_t { k_item_queued = 0, k_item_decoding = 1, k_item_ready = 2, k_item_failed = 3 };

struct DecodeItem {
    uint32_t state = k_item_queued;
    std::string path;
    std::shared_ptr<const DecodedImage> image;
    uint64_t bytes = 0;
    uint64_t last_use = 0;
};

struct DecodeCache {
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<uint64_t, DecodeItem> items;
    std::deque<uint64_t> queue;
    std::thread worker;
    uint64_t budget = k_default_decode_budget;
    uint64_t used = 0;       // bytes of ready images
    uint64_t use_clock = 0;
    uint8_t started = 0;
    uint8_t stop = 0;
};

inline uint64_t make_key(uint32_t texture_crc, uint32_t palette_crc)
{
    return uint64_t(texture_crc) << 32 | palette_crc;
}

inline Rect rect_of(const Fragment& f) { return Rect{f.x, f.y, f.w, f.h}; }

inline bool overlaps(const Rect& a, const Rect& b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The pieces of (x, y, w, h) left and above the VRAM edges and those that
// wrap past them, in that order; 0 pieces unless 1 <= w <= 1024 and
// 1 <= h <= 512.
int physical_split(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Fragment out[4]);
// What remains of f once r is cut out of it (f itself when they do not
// overlap), each piece still pointing at the same texels.
int subtract(const Fragment& f, const Rect& r, Fragment out[4]);
// Ids of the uploads filed under the rectangles, ascending, once each.
void collect_upload_ids(const HdTexturePack& pack, const Rect* rects, size_t count, std::vector<uint64_t>& out);
const Upload* find_upload(const HdTexturePack& pack, uint64_t id);
// Stops and joins the worker; the cache is then idle.
void stop_decode_worker(DecodeCache& cache);

}  // namespace hd_pack

struct HdTexturePack {
    std::string root;
    std::string replacement_dir;
    std::unordered_map<uint64_t, hd_pack::EntryRecord> entries;
    std::unordered_set<uint32_t> texture_hashes;
    uint32_t identity = 0;
    uint64_t png_files = 0;
    uint64_t ambiguous = 0;
    uint64_t names = 0;

    // Upload tracking: ids only grow; the id map points into uploads, so the
    // index is rebuilt whenever that vector changes.
    uint64_t next_upload_id = 1;
    std::vector<hd_pack::Upload> uploads;
    std::array<std::vector<uint64_t>, hd_pack::k_cell_columns * hd_pack::k_cell_rows> cells;
    std::unordered_map<uint64_t, size_t> upload_by_id;
    hd_pack::Rect upload_bounds;  // zero width or height: none

    hd_pack::DecodeCache decode;
};
