// Loading one overlay library into native candidates: the chain of checks a
// library and its range manifest pass before its initialisation runs, the
// table of loaded library/manifest pairs, the refusal of whole libraries
// when the candidate table runs short, the cache index that scanning fills
// and the thread that maps likely libraries ahead of use.
//
// Libraries in the cache are outside input (any process can write there):
// every check runs before the library's own initialisation, a refused
// library is closed again and leaves no candidate, pair or owner behind,
// and files are never deleted or moved. Registered libraries stay mapped
// for the process. Reports go to the last-message buffer and the counters
// only, never to the console.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/thread_priority.h"

namespace kv_overlay {

// Indexed by owner number. load_one_dll fills the slot at g_owner_count before registering
// candidates, but the slot is only claimed once finish() raises the count.
OverlayFlushFn g_owner_flush[k_owner_cap];
int32_t g_owner_count = 0;

}  // namespace kv_overlay

using namespace kv_overlay;
using KestravinV4::HostModule;

// ---- state ------------------------------------------------------------------------------------
namespace {

constexpr size_t k_msg_size = 256;
constexpr size_t k_warm_path = 768;
constexpr int k_warm_max_records = 8;

// The one piece of loader state another thread writes: publication checks
// on the autocompile prepare thread set messages too. Guarded by its lock;
// readers take a copy.
std::mutex s_msg_mutex;
char s_last_msg[k_msg_size] = "";

struct LoadedPair {
    uint64_t pair_id;
    std::vector<OverlayManRecord> recs;
    uint8_t tier;
    int provenance;
};
// One element per validated library/manifest pair whose records all became candidates;
// loaded_pair_find searches it so that the same pair under another path adds no second set.
std::vector<LoadedPair> s_pairs;
// Holds paths that registered candidates as well as paths accepted as duplicates, so both count
// toward k_loaded_dll_cap. Refused paths are absent and may be tried again.
std::vector<std::string> s_loaded_paths;
HostModule* s_owner_module[k_owner_cap];

// Entries are shared with the warming thread: one it still has queued stays
// alive when a rescan's preflight removes it from the index or moves it to
// another index slot.
std::vector<std::shared_ptr<CacheEntry>> s_cache;
// Set the first time the candidate table is found completely full. From then on image_warm_start
// queues nothing, until loader_reset_libraries clears it.
bool s_capacity_warm_over = false;

// The path is copied so that the warming thread never reads the entry's own string; it touches
// only the entry's atomic warm fields.
struct WarmItem {
    std::shared_ptr<CacheEntry> slot;
    std::string path;
};
struct WarmQueue {
    uint64_t not_before_ns = 0;
    std::vector<WarmItem> items;
};

}  // namespace

extern "C" {
// Raised once per queued item and lowered once per item the thread finishes with, cancelled and
// failed ones included, so it returns to zero when a queue is done.
std::atomic<int32_t> g_overlay_image_warm_pending{0};
std::atomic<int32_t> g_overlay_image_warm_loaded{0};
}

namespace kv_overlay {

// Formats into a local buffer first, so the lock is held only for the copy and readers never see a
// half-written message. Text beyond 255 characters is cut off.
void set_msg(const char* fmt, ...)
{
    char text[k_msg_size];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const std::lock_guard<std::mutex> lock(s_msg_mutex);
    std::memcpy(s_last_msg, text, sizeof text);
}

// Returns the new entry's index, or -1 when the index is full or memory runs out. Indices are not
// stable: cache_index_remove moves the last entry into the gap.
int cache_index_add(const std::string& path, int rank, uint32_t region, int records, int indexed)
{
    if (static_cast<int>(s_cache.size()) >= k_cache_cap)
        return -1;
    std::shared_ptr<CacheEntry> made;
    try {
        made = std::make_shared<CacheEntry>();
        s_cache.push_back(made);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    CacheEntry& e = *made;
    e.path = path;
    e.rank = rank;
    e.region = region;
    e.records = records;
    e.indexed = indexed;
    return static_cast<int>(s_cache.size()) - 1;
}

void cache_index_remove(int n)
{
    if (n < 0 || n >= cache_index_count())
        return;
    // Must come before the slot is overwritten, because the cancel looks the entry up by its index
    // and may have to close a mapping it still holds.
    image_warm_cancel(n);
    // The last entry moves whole, its warm slot with it.
    s_cache[static_cast<size_t>(n)] = std::move(s_cache.back());
    s_cache.pop_back();
}

// Compares without regard to letter case or slash direction, so "Cache\A.so" matches "cache/a.so".
// cache_index_find, in contrast, needs the exact same string.
bool loaded_path_known(const char* path)
{
    auto fold = [](char c) { return c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const size_t n = std::strlen(path);
    for (const std::string& p : s_loaded_paths) {
        if (p.size() != n)
            continue;
        size_t i = 0;
        while (i < n && fold(p[i]) == fold(path[i]))
            i++;
        if (i == n)
            return true;
    }
    return false;
}

int cache_index_count() { return static_cast<int>(s_cache.size()); }

// Each entry has its own heap allocation, so the pointer survives growth and reordering of the
// index, but not necessarily the entry's removal.
CacheEntry* cache_entry(int n) { return n >= 0 && n < cache_index_count() ? s_cache[static_cast<size_t>(n)].get() : nullptr; }

int cache_index_find(const char* path)
{
    for (int i = 0; i < cache_index_count(); i++)
        if (s_cache[static_cast<size_t>(i)]->path == path)
            return i;
    return -1;
}

// Two states need action. A queued entry is marked cancelled, and the thread either skips it or
// closes what it has just opened. A mapped entry goes back to idle and its handle is closed here.
// The exchanges are tried in this order because the thread may move queued to mapped in between;
// the second one then catches that case.
void image_warm_cancel(int n)
{
    CacheEntry* e = cache_entry(n);
    if (!e)
        return;
    int queued = k_warm_queued;
    if (e->warm_state.compare_exchange_strong(queued, k_warm_cancelled))
        return;
    int mapped = k_warm_mapped;
    if (e->warm_state.compare_exchange_strong(mapped, k_warm_idle))
        KestravinV4::host_module_close(e->warm_handle.exchange(nullptr));
}

// Queues the suitable idle entries for a background thread and returns how many, or 0 when warming
// is off, nothing qualifies or the thread can't be started. Warming is on when the environment
// variable is unset; a value starting with 0, n or N turns it off.
int image_warm_start(uint64_t not_before_ns)
{
    const char* env = std::getenv("PSX_OVERLAY_IMAGE_WARM");
    if ((env && (env[0] == '0' || env[0] == 'n' || env[0] == 'N')) || s_capacity_warm_over ||
        g_cand_count >= k_cand_cap)
        return 0;
    std::vector<int> picked;
    for (int i = 0; i < cache_index_count(); i++) {
        const CacheEntry& e = *s_cache[static_cast<size_t>(i)];
        if (e.region == k_warm_region && !e.suppressed && e.records >= 1 && e.records <= k_warm_max_records &&
            e.path.size() < k_warm_path && e.warm_state.load() == k_warm_idle)
            picked.push_back(i);
    }
    if (picked.empty())
        return 0;
    WarmQueue* q = nullptr;
    try {
        q = new WarmQueue;
        q->not_before_ns = not_before_ns;
        for (int n : picked)
            q->items.push_back({s_cache[static_cast<size_t>(n)], s_cache[static_cast<size_t>(n)]->path});
    } catch (const std::bad_alloc&) {
        delete q;
        return 0;
    }
    // States and the pending count are set before the thread exists, since the thread skips any
    // item whose state isn't queued and lowers the count for each one.
    for (WarmItem& item : q->items) {
        item.slot->warm_state.store(k_warm_queued);
        g_overlay_image_warm_pending++;
    }
    try {
        std::thread(overlay_image_warm_main, q).detach();
    } catch (...) {
        // No thread took over the queue, so the states and the count are put back and the queue is
        // freed here. After a successful start the thread owns it.
        for (WarmItem& item : q->items) {
            item.slot->warm_state.store(k_warm_idle);
            g_overlay_image_warm_pending--;
        }
        delete q;
        return 0;
    }
    return static_cast<int>(picked.size());
}

}  // namespace kv_overlay

namespace {

bool ends_with(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Matches a whole '/'-separated part of the path, not a substring: with "gcc", "cache/GCC/a.so"
// matches but "cache/gcc-old/a.so" does not. Only the path is lowercased, so the name must be
// passed in lower case.
bool component_is(const std::string& path, const char* name)
{
    size_t b = 0;
    while (b <= path.size()) {
        size_t e = path.find('/', b);
        if (e == std::string::npos)
            e = path.size();
        if (e - b == std::strlen(name)) {
            bool same = true;
            for (size_t k = 0; k < e - b && same; k++)
                same = std::tolower(static_cast<unsigned char>(path[b + k])) == name[k];
            if (same)
                return true;
        }
        b = e + 1;
    }
    return false;
}

uint8_t path_tier(const std::string& path)
{
    if (component_is(path, "gcc"))
        return k_tier_gcc;
    return component_is(path, "tcc") ? k_tier_tcc : k_tier_other;
}

// Order matters: the records are compared index by index. Range starts may differ in bits outside
// k_phys, while addresses, checksums and lengths must be equal in full. Both arrays must hold at
// least count records.
bool same_records(const OverlayManRecord* a, const OverlayManRecord* b, int count)
{
    for (int i = 0; i < count; i++) {
        if (a[i].addr != b[i].addr || a[i].crc != b[i].crc || a[i].valid != b[i].valid ||
            a[i].nranges != b[i].nranges)
            return false;
        for (int k = 0; k < a[i].nranges; k++)
            if (((a[i].start[k] ^ b[i].start[k]) & k_phys) != 0 || a[i].len[k] != b[i].len[k])
                return false;
    }
    return true;
}

// A func_ export's guest address: "func_" and eight hex digits, not zero.
bool export_address(const char* name, uint32_t* addr)
{
    if (std::strncmp(name, "func_", 5) != 0 || std::strlen(name) != 13)
        return false;
    uint32_t v = 0;
    for (int i = 5; i < 13; i++) {
        const int d = hex_digit(name[i]);
        if (d < 0)
            return false;
        // Eight digits of four bits fill the 32-bit value exactly: "func_80012340" gives
        // 0x80012340. The length test above rules out longer names that would overflow.
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *addr = v;
    return v != 0;
}

// T must be a function pointer type. Callers test the result for null before calling through it.
template <typename T>
T symbol(HostModule* m, const char* name)
{
    return reinterpret_cast<T>(KestravinV4::host_module_symbol(m, name));
}

// What one load keeps until it ends, and the one way out.
struct Load {
    std::string path;
    HostModule* module = nullptr;
    OverlayManRecord* recs = nullptr;
    int count = 0;
    uint64_t t0 = 0;
    // Frees only the records, which must therefore come from malloc. The module isn't closed here:
    // each path out of load_one_dll either closes it or hands it to s_owner_module.
    ~Load() { std::free(recs); }
    void close()
    {
        KestravinV4::host_module_close(module);
        module = nullptr;
    }
};

// Ends a load by its result: 0 is a refusal and closes the module, a positive count is a
// registration, and -1 is an accepted duplicate. Refusals are timed too, but only the other two
// record the path and advance lazy_gen. The module may still be null here, when the manifest was
// refused before anything was opened.
int finish(Load& ld, int result)
{
    if (result == 0)
        ld.close();
    const uint64_t us = (KestravinV4::host_clock_mono_ns() - ld.t0) / 1000u;
    g_counters.load_us_total += us;
    g_counters.load_us_last = us;
    if (us > g_counters.load_us_max)
        g_counters.load_us_max = us;
    if (result == 0)
        return 0;
    g_counters.lazy_gen++;
    s_loaded_paths.push_back(ld.path);
    // Only a registration claims the owner slot; a duplicate leaves the number for the next
    // library.
    if (result > 0)
        g_owner_count++;
    return result;
}

}  // namespace

extern "C" {

// Returns a per-thread copy, so the pointer stays readable while other threads set messages. The
// next call on the same thread overwrites it.
const char* overlay_loader_last_msg(void)
{
    thread_local char copy[k_msg_size];
    const std::lock_guard<std::mutex> lock(s_msg_mutex);
    std::memcpy(copy, s_last_msg, sizeof copy);
    return copy;
}

// Returns the index of an identical pair or -1. The pair id alone isn't enough: tier, provenance
// and all records must agree as well. Invalid provenance never matches, and loaded_pair_commit
// never stores it.
int loaded_pair_find(uint8_t tier, int provenance, uint64_t pair_id, const OverlayManRecord* recs, int count)
{
    if (provenance == OVERLAY_PROV_INVALID)
        return -1;
    for (size_t i = 0; i < s_pairs.size(); i++) {
        const LoadedPair& p = s_pairs[i];
        if (p.tier == tier && p.provenance == provenance && p.pair_id == pair_id &&
            static_cast<int>(p.recs.size()) == count && same_records(p.recs.data(), recs, count))
            return static_cast<int>(i);
    }
    return -1;
}

// Silently does nothing for an empty set, a full table or a pair already present. Not being
// recorded costs only the later duplicate detection; the candidates themselves remain.
void loaded_pair_commit(uint8_t tier, int provenance, uint64_t pair_id, const OverlayManRecord* recs, int count)
{
    if (provenance == OVERLAY_PROV_INVALID || count < 1 || static_cast<int>(s_pairs.size()) >= k_pair_cap ||
        loaded_pair_find(tier, provenance, pair_id, recs, count) >= 0)
        return;
    s_pairs.push_back({pair_id, std::vector<OverlayManRecord>(recs, recs + count), tier, provenance});
}

// Returns 1 when the library must be refused and 0 when it fits or the arguments name nothing.
// Refusal is all or nothing: with 3 slots free, a library needing 5 is suppressed whole, while one
// needing 3 goes ahead. An entry already suppressed returns 1 at once, so its shortfall is counted
// and reported only once.
int cache_entry_suppress_for_shortfall(int entry, int needed)
{
    CacheEntry* e = cache_entry(entry);
    if (needed < 1 || !e)
        return 0;
    if (e->suppressed)
        return 1;
    const int free_slots = k_cand_cap - g_cand_count;
    if (free_slots >= needed)
        return 0;
    // With no slot left, no further library can add candidates, so all warmed mappings are given
    // up, once. If some slots remain, only this entry's warming is cancelled, as smaller libraries
    // may still fit.
    if (free_slots == 0 && !s_capacity_warm_over) {
        s_capacity_warm_over = true;
        for (int i = 0; i < cache_index_count(); i++)
            image_warm_cancel(i);
    } else {
        image_warm_cancel(entry);
    }
    e->suppressed = true;
    g_counters.cand_overflow += static_cast<uint64_t>(needed);
    set_msg("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
            "coverage is falling back to the interpreter",
            k_cand_cap, e->path.c_str(), needed, free_slots);
    return 1;
}

// Returns the number of candidates registered, 0 when refused, or -1 for a duplicate of a loaded
// pair. It takes over the preloaded handle, which may be null, and closes it on each refusal. The
// manifest and capacity are judged first, so many refusals never open the library.
int load_one_dll(const char* path_c, void* preloaded)
{
    Load ld;
    ld.path = path_c ? path_c : "";
    ld.module = static_cast<HostModule*>(preloaded);
    const char* path = ld.path.c_str();
    if (static_cast<int>(s_loaded_paths.size()) >= k_loaded_dll_cap) {
        set_msg("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                k_loaded_dll_cap, path);
        // Closes directly instead of going through finish(), because t0 is still zero and the load
        // time would be measured from the clock's origin.
        ld.close();
        return 0;
    }
    const int entry = cache_index_find(path);
    const uint8_t tier = entry >= 0 ? static_cast<uint8_t>(cache_entry(entry)->rank) : path_tier(ld.path);
    ld.t0 = KestravinV4::host_clock_mono_ns();

    // "a/b.so" pairs with "a/b.ranges"; a path without the .so ending gets ".ranges" appended
    // whole.
    const std::string stem = ends_with(ld.path, ".so") ? ld.path.substr(0, ld.path.size() - 3) : ld.path;
    const std::string man_path = stem + ".ranges";
    uint64_t pair_id = 0;
    int has_pair = 0, provenance = OVERLAY_PROV_NONE;
    uint32_t segment = 0;
    ld.recs = parse_manifest(man_path.c_str(), &ld.count, &pair_id, &has_pair, &provenance, &segment);
    if (!ld.recs || ld.count == 0) {
        set_msg("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter", man_path.c_str());
        return finish(ld, 0);
    }
    // Only indexed libraries have a directory segment to compare with; a path outside the index
    // skips this test.
    if (entry >= 0 && segment != cache_entry(entry)->segment) {
        set_msg("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter",
                man_path.c_str(), segment, cache_entry(entry)->segment);
        return finish(ld, 0);
    }
    // A provisional answer from the manifest alone. A duplicate takes no slots, so it must not be
    // suppressed for lack of them; the library still has to pass its own checks before it is
    // accepted as one.
    const bool known_duplicate = has_pair && loaded_pair_find(tier, provenance, pair_id, ld.recs, ld.count) >= 0;

    if (entry >= 0 && !known_duplicate) {
        CacheEntry* e = cache_entry(entry);
        int needed = ld.count;
        if (g_cand_count >= k_cand_cap) {
            if (e->suppressed)
                return finish(ld, 0);
            // With the table full any positive number leads to refusal, so this choice only
            // decides what is reported and added to cand_overflow. The count from indexing is
            // preferred, then the entry's record count, then 1.
            needed = e->indexed > 0 ? e->indexed : (e->records > 0 ? e->records : 1);
        }
        if (cache_entry_suppress_for_shortfall(entry, needed))
            return finish(ld, 0);
    }

    if (!ld.module) {
        std::string why;
        ld.module = KestravinV4::host_module_open(path, &why);
        if (!ld.module) {
            set_msg("dlopen(%s) failed: %s", path, why.c_str());
            return finish(ld, 0);
        }
    }
    const auto abi = symbol<OverlayAbiFn>(ld.module, "overlay_abi");
    // A missing export counts as answer 0 and is refused like a wrong tag.
    const uint32_t answer = abi ? abi() : 0;
    if (answer != OVERLAY_ABI_TAG) {
        set_msg("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname deletion",
                path, answer, OVERLAY_ABI_TAG);
        return finish(ld, 0);
    }
    const auto pair_fn = symbol<OverlayPairIdFn>(ld.module, "overlay_pair_id");
    // Either both sides carry a pair id and the ids agree, or neither carries one. An id on one
    // side only is refused, since library and manifest may then come from different builds.
    if ((pair_fn != nullptr) != (has_pair != 0) || (pair_fn && pair_fn() != pair_id)) {
        set_msg("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
        return finish(ld, 0);
    }
    const auto init = symbol<OverlayInitFn>(ld.module, "overlay_init");
    if (!init) {
        set_msg("no overlay_init in %s", path);
        return finish(ld, 0);
    }
    // Each manifest record needs its export before init runs, so a partly matching library
    // registers nothing. The name is 13 characters and a terminator, which fits the 16-byte
    // buffer.
    for (int i = 0; i < ld.count; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", ld.recs[i].addr);
        if (!KestravinV4::host_module_symbol(ld.module, name)) {
            set_msg("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return finish(ld, 0);
        }
    }
    const auto flush = symbol<OverlayFlushFn>(ld.module, "overlay_flush_cycles");
    if (!flush) {
        set_msg("no ABI-v11 cycle flush export in %s", path);
        return finish(ld, 0);
    }
    // Now that the library has proved itself, the duplicate is accepted: it is closed, its path is
    // recorded so it isn't tried again, and the earlier pair's candidates serve for it.
    if (has_pair && loaded_pair_find(tier, provenance, pair_id, ld.recs, ld.count) >= 0) {
        g_counters.pair_aliases++;
        set_msg("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        ld.close();
        return finish(ld, -1);
    }
    const int32_t owner = g_owner_count;
    if (owner >= k_owner_cap) {
        set_msg("overlay DLL owner table full for %s", path);
        return finish(ld, 0);
    }
    // Paths without a cache entry skipped the earlier capacity test, so the whole manifest must
    // fit here as well.
    if (k_cand_cap - g_cand_count < ld.count) {
        g_counters.cand_overflow += static_cast<uint64_t>(ld.count);
        set_msg("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                "coverage is falling back to the interpreter",
                k_cand_cap, path, ld.count);
        return finish(ld, 0);
    }
    // Names are gathered before init, so a library whose exports can't be listed is still refused
    // without having been initialised.
    std::vector<std::string> exports;
    if (!KestravinV4::host_module_each_export(ld.module, [&](const char* n) {
            if (std::strncmp(n, "func_", 5) == 0)
                exports.emplace_back(n);
        })) {
        set_msg("no export dir in %s", path);
        return finish(ld, 0);
    }

    // The library gets its callbacks before any of its functions becomes a candidate.
    init(overlay_loader_callbacks());
    // Filled ahead of registration because each candidate carries this owner number. If nothing
    // registers, the slot is cleared again below.
    g_owner_flush[owner] = flush;
    // cand_overflow runs across all loads, so the difference from this starting value gives the
    // candidates dropped by this one.
    const uint64_t overflow0 = g_counters.cand_overflow;
    int registered = 0;
    std::vector<bool> used(static_cast<size_t>(ld.count), false);
    for (const std::string& n : exports) {
        uint32_t addr = 0;
        if (!export_address(n.c_str(), &addr))
            continue;
        // Takes the first record for the address that has at least one range. A record without
        // ranges never matches, so its export is counted in no_manifest and gets no candidate.
        int r = -1;
        for (int i = 0; i < ld.count && r < 0; i++)
            if (ld.recs[i].addr == addr && ld.recs[i].nranges > 0)
                r = i;
        if (r < 0) {
            g_counters.no_manifest++;
            continue;
        }
        const auto fn = symbol<void (*)(CPUState*)>(ld.module, n.c_str());
        if (fn && cand_register(addr & k_phys, fn, &ld.recs[r], static_cast<uint32_t>(owner), tier)) {
            registered++;
            used[static_cast<size_t>(r)] = true;
        }
    }
    bool all = true;
    for (bool u : used)
        all = all && u;
    // One unused record is enough to keep the pair out of the table. Otherwise a later copy would
    // be taken as a duplicate although part of its code was never registered.
    if (has_pair && all)
        loaded_pair_commit(tier, provenance, pair_id, ld.recs, ld.count);
    const uint64_t dropped = g_counters.cand_overflow - overflow0;
    // The no-manifest figure is the running total over all loads, not this library's own count.
    if (dropped == 0)
        set_msg("loaded %s -> %d candidates (%u no-manifest)", path, registered,
                static_cast<unsigned>(g_counters.no_manifest));
    else
        set_msg("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling "
                "back to the interpreter. Raise CAND_CAP.",
                k_cand_cap, path, registered, static_cast<unsigned long long>(dropped));
    if (registered == 0) {
        g_owner_flush[owner] = nullptr;
        return finish(ld, 0);
    }
    // Ownership passes to the table, so the handle outlives this load and the candidates' function
    // pointers stay valid.
    s_owner_module[owner] = ld.module;
    ld.module = nullptr;  // registered libraries stay mapped
    return finish(ld, registered);
}

// Thread body for image_warm_start; it owns the queue and deletes it at the end. It waits for the
// start time in steps of 20 ms, then opens the libraries one after another at lowered priority.
void overlay_image_warm_main(void* queue)
{
    auto* q = static_cast<WarmQueue*>(queue);
    KestravinV4::host_thread_set_below_normal();
    while (KestravinV4::host_clock_mono_ns() < q->not_before_ns)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (WarmItem& item : q->items) {
        CacheEntry* e = item.slot.get();
        if (e->warm_state.load() == k_warm_queued) {
            HostModule* m = KestravinV4::host_module_open(item.path.c_str(), nullptr);
            // The handle must be stored before the state becomes mapped: image_warm_cancel closes
            // whatever handle it finds as soon as it sees that state.
            e->warm_handle.store(m);
            int queued = k_warm_queued;
            if (!e->warm_state.compare_exchange_strong(queued, m ? k_warm_mapped : k_warm_failed)) {
                // Cancelled meanwhile: the loader no longer wants the mapping.
                KestravinV4::host_module_close(e->warm_handle.exchange(nullptr));
                // Set to idle only after the handle is closed, so the entry can be queued again
                // without an old mapping attached.
                e->warm_state.store(k_warm_idle);
            } else if (m) {
                g_overlay_image_warm_loaded++;
            }
        }
        g_overlay_image_warm_pending--;
    }
    delete q;
}

}  // extern "C"

namespace kv_overlay {

// Empties the tables and restarts owner numbering from zero. Entries still queued for warming live
// on through the thread's shared pointers.
void loader_reset_libraries()
{
    s_pairs.clear();
    s_loaded_paths.clear();
    s_cache.clear();
    s_capacity_warm_over = false;
    g_owner_count = 0;
    std::memset(g_owner_flush, 0, sizeof g_owner_flush);
    const std::lock_guard<std::mutex> lock(s_msg_mutex);
    s_last_msg[0] = '\0';
}

}  // namespace kv_overlay
