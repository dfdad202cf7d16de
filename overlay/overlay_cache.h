// The overlay cache: scanning it into the cache index and the lazy-load
// index, the ABI preflight, BIOS-resident shards and publication of newly
// built libraries (overlay_cache.cpp), with the loader configuration the
// scan reads. Emulation thread, except overlay_loader_prepare_published,
// which the autocompile prepare thread calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/overlay_internal.h"

// A library opened off the emulation thread, awaiting its commit.
#define OVERLAY_PUBLISHED_PATH 768
typedef struct OverlayPrepared {
    void* library;                       // KestravinV4::HostModule*
    char path[OVERLAY_PUBLISHED_PATH];   // canonical
} OverlayPrepared;

extern "C" {

// 1 for RRRRRRRR_CCCCCCCC.so or RRRRRRRR_CCCCCCCC_XXXXXXXX.so (hex of
// either case), writing region and CRC field where given; 0 otherwise.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc);
// Calls fn for each regular file of dir (its name and last-write time in
// ns); the number of calls, 0 when dir cannot be listed.
int psx_overlay_posix_scan_cache_dir(const char* dir, void (*fn)(const char* name, uint64_t modified, void* user),
                                     void* user);
// The last directory "cg*" of arch_dir other than own_tag that holds a cache
// library: its name into out (size bytes); 0 when there is none.
int psx_overlay_posix_find_other_cache_tag(const char* arch_dir, const char* own_tag, char* out, size_t size);
// The module layer as the cache uses it: a library opened (null when it
// cannot be), one of its symbols, the native function of a guest address
// (its func_XXXXXXXX export), and closing it (null is ignored).
void* psx_overlay_posix_library_open(const char* path);
void* psx_overlay_posix_library_symbol(void* library, const char* name);
void* psx_overlay_posix_library_entry(void* library, uint32_t guest_addr);
void psx_overlay_posix_library_close(void* library);
// The final path of path (links and relative parts resolved; the file must
// exist) or of an open descriptor; 0 when there is none or it does not fit.
int overlay_path_canonicalize(const char* path, char* out, size_t size);
int overlay_path_canonicalize_handle(int fd, char* out, size_t size);

void scan_tier_cache_dirs(const char* tier, int rank);
void scan_one_cache_dir(const char* dir, int rank);
void abi_preflight_sweep(const char* dir);
void warn_on_cgtag_mismatch(const char* tier);
int cache_path_is_bios_resident(const char* path);
// Loads every complete BIOS-resident library of the index: the number loaded.
int load_bios_resident_shards(void);

// 1 when path resolves to a file inside the cache root with a cache library
// name; its final path goes to out (OVERLAY_PUBLISHED_PATH bytes).
int published_path_valid(const char* path, char* out);
OverlayPrepared* overlay_loader_prepare_published(const char* path);
// Candidates registered; 0 when refused, -1 for a reused duplicate pair. Frees
// the handle, as discarding does.
int overlay_loader_commit_published(OverlayPrepared* prepared);
void overlay_loader_discard_prepared(OverlayPrepared* prepared);
void overlay_loader_check_cache(void);

}  // extern "C"

namespace kv_overlay {

// ---- the loader's configuration and switches ------------------------------------------------
struct LoaderConfig {
    int active = 0;
    int load_freeze = 0;
    std::string root, game;              // at most 511 and 63 characters
    uint32_t hash = 0;
};
extern LoaderConfig g_cfg;
void cache_config_reset();

// The game identifier names exactly one directory below the root: not empty,
// ".", "..", and without '/' or '\'.
bool cache_game_id_valid(const char* id);
// <root>/<game>/<tier>/linux-x64/<this build's tag>.
std::string cache_tier_dir(const char* tier);
// Rebuilds the cache index (adding new paths) and the lazy-load index.
void scan_cache_dir();
// One more lazy-loader generation (the miss cache forgets on wrap) and the
// examined regions forgotten (overlay_loader.cpp).
void lazy_generation_bump();

// ---- the lazy-load index, rebuilt by every scan -----------------------------------------------
constexpr int k_lazy_cap = 65536;
constexpr int k_lazy_hash = 65536;
constexpr int k_lazy_link_cap = 524288;
enum : uint8_t { k_lazy_valid = 0, k_lazy_stale = 1, k_lazy_never = 255 };

struct LazyMan {
    int32_t entry;                       // cache-index entry
    OverlayManRecord rec;
    uint32_t sum;                        // page-generation sum at the last validation
    uint8_t state;
    int32_t next_hash, next_bundle;      // -1 at the end
};
inline uint32_t lazy_hash(uint32_t addr) { return (addr * 31153u) & 0xFFFFu; }

extern LazyMan g_lazy[k_lazy_cap];
extern int32_t g_lazy_count;
extern int32_t g_lazy_hash_head[k_lazy_hash], g_lazy_hash_tail[k_lazy_hash];
extern int32_t g_lazy_bundle_head[k_cache_cap];
// Links numbered from 0 here; -1 ends a page's list.
extern PageLink g_lazy_links[k_lazy_link_cap];
extern int32_t g_lazy_link_count;
extern int32_t g_lazy_page_head[k_pages], g_lazy_page_tail[k_pages];
extern bool g_lazy_overflow;

}  // namespace kv_overlay
