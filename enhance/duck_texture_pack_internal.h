// The name-keyed pack's object, shared by its files: loading, config.yaml and
// the catalogue (duck_texture_pack.cpp), VRAM tracking
// (duck_texture_pack_tracking.cpp), the decode worker
// (duck_texture_pack_worker.cpp), texture dumping (duck_texture_pack_dump.cpp)
// and draw matching (duck_texture_pack_match.cpp).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "enhance/duck_texture_key.h"
#include "enhance/duck_texture_pack.h"
#include "enhance/hd_texture_query.h"
#include "enhance/texture_image.h"

namespace duck_pack {

constexpr uint32_t k_vram_width = 1024, k_vram_height = 512;
constexpr uint64_t k_vram_words = uint64_t(k_vram_width) * k_vram_height;
constexpr uint64_t k_default_budget = 64ull << 20;
constexpr uint16_t k_hash_cache_entries_default = 256, k_hash_cache_entries_max = 4096;

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

inline bool overlaps(const Rect& a, const Rect& b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

inline bool contains(const Rect& outer, const Rect& inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// Texels one VRAM halfword holds at a query depth (0, 1, 2); a texture page
// is 256 / T halfwords wide.
inline uint32_t texels_per_halfword(uint8_t depth) { return depth == 0 ? 4 : depth == 1 ? 2 : 1; }

struct Entry {
    DuckTextureKey key{};
    std::string path;
    bool ambiguous = false;
};

struct PageGroup {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    std::unordered_map<uint64_t, std::vector<size_t>> hash;
};

// What draws used of a Source with one palette: the area they covered
// (relative to the Source) and the palette as VRAM held it then.
struct Observation {
    Rect rect;
    std::array<uint16_t, 256> palette{};  // zero beyond palette_count
    uint64_t palette_hash = 0;            // of the first palette_count entries; 0 for 16-bit
    uint16_t palette_count = 0;
    uint16_t clut_x = 0, clut_y = 0;
    uint16_t page_x = 0, page_y = 0;      // of the first draw; not part of the name
    uint8_t depth = 0;
    uint8_t semi = 0;                     // a merged draw was semi-transparent
};

// A private snapshot of VRAM pixels; Uploads and PageSources share it.
struct Source {
    Rect rect;
    uint64_t hash = 0;
    std::vector<uint16_t> pixels;
    std::vector<Observation> observations;
    const ::DuckTexturePack* pack = nullptr;
    uint8_t kind = 0;   // 0 upload snapshot, 1 texture-page snapshot
    uint8_t drawn = 0;  // a draw overlapped it: never coalesced
    uint8_t dirty = 0;  // holds draws not yet dumped
};
using SourcePtr = std::shared_ptr<Source>;

struct Upload {
    SourcePtr source;
    Rect live;           // the part of the source still holding its pixels
    uint32_t splits = 0; // times later writes cut it
};

struct PageSource {
    SourcePtr source;
    uint8_t depth = 0;
    uint16_t clut_x = 0, clut_y = 0;
};

struct CopyUpdate {
    Rect source_rect, live;
    uint32_t splits = 0;
};

// RGBA8, rows packed; immutable once published, shared with leases.
using Image = DecodedTextureImage;

// Names already dumped, oldest forgotten first past 8192; packs reloaded
// for one root share it.
struct DumpHistory {
    std::unordered_set<std::string> names;
    std::deque<std::string> order;
};

struct Dump {
    std::string path;  // the final name; written through a temporary
    std::shared_ptr<const Image> image;
};

// A hashed VRAM rectangle (halfwords and rows) of one VRAM copy.
struct RectHash {
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint64_t hash = 0;
    const uint16_t* vram = nullptr;
};

// One answered query: a repeated draw is served from here until VRAM under
// its page or palette changes.
struct MatchCache {
    HdTextureDrawQuery query{};
    uint32_t draw = 0;  // semi-transparent, 0 or 1
    int32_t result = 0;
    std::vector<DuckTextureMatch> parts;
};

enum : uint32_t { k_decode_queued = 0, k_decode_decoding = 1, k_decode_ready = 2, k_decode_failed = 3 };

struct Decode {
    uint32_t state = k_decode_queued;
    std::string path;
    std::shared_ptr<const Image> image;
    uint64_t stamp = 0;
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<uint64_t, Decode> decodes;
    std::deque<uint64_t> decode_queue;
    std::deque<Dump> dump_queue;  // served before decodes
    std::thread thread;
    uint64_t decode_budget = k_default_budget;
    uint64_t decoded_bytes = 0;
    uint64_t pending_dump_bytes = 0;  // images queued or being written
    uint64_t use_counter = 0;
    uint64_t decodes_done = 0;
    uint64_t evictions = 0;
    uint8_t stop = 0;
    uint8_t busy = 0;          // a dump is being written outside the lock
    std::string worker_error;  // the last failed dump; no dump is queued while set
};

// Reads config.yaml's text into the pack, noting what it does not take.
void parse_config(::DuckTexturePack& pack, std::string_view text);
// A message into a caller's buffer (null or size 0: none), cut to size.
void set_message(char* msg, size_t size, const char* text);
// One more ignored item; the text stops growing near 2 KB, the count not.
void note(::DuckTexturePack& pack, std::string_view text);
// A new Source of kind 0 (upload) or 1 (texture page) snapshotted from VRAM,
// the oldest evicted for room; empty when it cannot be had.
SourcePtr capture_source(::DuckTexturePack& pack, const Rect& rect, const uint16_t* vram, uint8_t kind);
// Hands a Source's recorded draws to dumping (keeping them when keep is
// set); false when a dump cannot be queued, and the Source must stay.
bool finalize_source(::DuckTexturePack& pack, Source& source, bool keep);
// The VRAM rectangle a query samples; false for a query no pack answers.
bool query_rect(const HdTextureDrawQuery& query, Rect& out);
// Forgets cached hashes and answers that a write over part makes stale.
void forget_matches(::DuckTexturePack& pack, const Rect& part);
// With the worker's lock held: the thread runs.
void start_worker(Worker& worker);
// Held while a worker encodes a dump: one image at a time in the process.
extern std::mutex png_writer_mutex;
// Writes one dump's PNG under its final name unless something is there
// already (worker thread); false with the reason in error.
bool write_dump(const Dump& dump, std::string& error);
// Stops and joins the worker once its queued dumps are written.
void stop_worker(Worker& worker);

}  // namespace duck_pack

struct DuckTexturePack {
    // ---- catalogue (fixed after loading)
    std::string root;
    std::string notes;
    std::string message;
    std::string replacements_dir;
    std::string dumps_dir;
    std::vector<duck_pack::Entry> entries;  // id = index + 1
    std::unordered_map<uint64_t, std::vector<size_t>> upload_index[3];
    std::unordered_map<uint64_t, duck_pack::PageGroup> page_groups[3];
    std::unordered_map<std::string, size_t> by_name;
    DuckTexturePackConfig config{};
    uint64_t ignored = 0;
    uint64_t ambiguous = 0;
    uint16_t hash_cache_entries = duck_pack::k_hash_cache_entries_default;

    // ---- tracking (the GPU's thread, no lock)
    std::vector<duck_pack::Upload> uploads;
    std::vector<duck_pack::PageSource> page_sources;
    std::deque<duck_pack::SourcePtr> sources;
    std::vector<duck_pack::CopyUpdate> copy_updates;
    uint8_t copy_pending = 0;
    duck_pack::Rect copy_dst;
    uint64_t snapshot_bytes = 0;
    uint64_t snapshot_budget = duck_pack::k_default_budget;
    uint64_t live_observations = 0;
    uint64_t revision = 1;
    std::string last_error;

    // ---- dumping (the GPU's thread; queueing behind the worker's mutex)
    std::shared_ptr<duck_pack::DumpHistory> dump_history;
    uint64_t dumps_queued = 0;
    uint32_t dump_draw_calls = 0;
    std::chrono::steady_clock::time_point next_checkpoint;

    // ---- matching caches (the GPU's thread; tracking prunes them)
    std::vector<duck_pack::RectHash> rect_hashes;
    std::vector<duck_pack::MatchCache> match_cache;
    uint8_t page_budget_noted = 0;

    // ---- decoding (behind the worker's mutex)
    duck_pack::Worker worker;

    DuckTexturePack();
    ~DuckTexturePack();
};
