// The on-disk overlay cache: its directories and file names, the scan that
// fills the cache index and rebuilds the lazy-load index from the range
// manifests, the ABI preflight that sweeps libraries built for another
// runtime, BIOS-resident shards loaded at once, and publication, through
// which the autocompile process hands over a newly built library.
//
// Layout, per tier (gcc ranks above tcc):
//   <root>/<game>/<tier>/linux-x64/cg18_0bea7895_gc<config hash>_f2[/seg-kuseg|/seg-kseg1]
// holding RRRRRRRR_CCCCCCCC[_XXXXXXXX].so, its ".ranges" manifest, an
// optional ".resident" flag file, and the ABI stamp ".abi_0002001e.ok".
//
// Everything in the cache is outside input: a name of another form is
// skipped, a library failing a check is swept from the index (its files are
// never touched), and a published path must resolve, links followed, to a
// file inside the cache root. The game identifier names one directory and
// is refused when it could name another (see cache_game_id_valid).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/module.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "state/netplay.h"

namespace kv_overlay {

// One pool entry per usable manifest record, linked by index rather than pointer into a chain per
// address hash and a chain per cache-index entry. Page membership needs the separate links below,
// because one record can cover several pages.
LazyMan g_lazy[k_lazy_cap];
int32_t g_lazy_count = 0;
int32_t g_lazy_hash_head[k_lazy_hash], g_lazy_hash_tail[k_lazy_hash];
int32_t g_lazy_bundle_head[k_cache_cap];
PageLink g_lazy_links[k_lazy_link_cap];
int32_t g_lazy_link_count = 0;
int32_t g_lazy_page_head[k_pages], g_lazy_page_tail[k_pages];
// Set when either the record pool or the link pool runs out; indexing stops there and later
// records stay absent until the next rebuild.
bool g_lazy_overflow = false;
LoaderConfig g_cfg;

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

constexpr const char* k_resident_marker = "kestravin bios resident shard v1";

// Guards the root string, which is filled on first use from either the emulation thread or the
// autocompile prepare thread.
std::mutex s_canon_mutex;
std::string s_canon_root;  // empty until computed

bool parse_hex8(const char* s)
{
    for (int i = 0; i < 8; i++)
        if (hex_digit(s[i]) < 0)
            return false;
    return true;
}

// The caller must have passed the same eight characters through parse_hex8: a negative digit value
// would set all upper bits of the result. "0001A000" gives 0x0001A000.
uint32_t hex8(const char* s)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 4 | static_cast<uint32_t>(hex_digit(s[i]));
    return v;
}

// Only the last path component decides, in either letter case; any directory without a segment
// name, such as the tag directory itself, stands for 0x80000000.
uint32_t dir_segment(const std::string& dir)
{
    const size_t slash = dir.find_last_of('/');
    const char* last = dir.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (strcasecmp(last, "seg-kuseg") == 0)
        return 0;
    if (strcasecmp(last, "seg-kseg1") == 0)
        return 0xA0000000u;
    return 0x80000000u;
}

// Codegen version, codegen hash, configuration hash and cache format are all part of the directory
// name, so a change in one of them makes the runtime read another directory instead of mixing
// libraries. The longest result has 44 characters and fits the buffer.
std::string tag_name()
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "cg%u_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, g_cfg.hash,
                  OVERLAY_CACHE_FORMAT);
    return buf;
}

std::string tier_arch_dir(const char* tier)
{
    return g_cfg.root + "/" + g_cfg.game + "/" + tier + "/" + overlay_loader_arch_abi();
}

bool is_cache_library_name(const char* name) { return psx_overlay_cache_name_parse(name, nullptr, nullptr) != 0; }

// The names of dir that are cache library names, with their modification times.
struct Listed {
    std::string name;
    uint64_t modified;
};
// The lambda captures nothing so that it converts to the plain function pointer of the scan; the
// vector travels through the user argument. A directory that cannot be listed gives an empty
// vector.
std::vector<Listed> list_libraries(const std::string& dir)
{
    std::vector<Listed> out;
    psx_overlay_posix_scan_cache_dir(
        dir.c_str(),
        [](const char* name, uint64_t modified, void* user) {
            if (is_cache_library_name(name))
                static_cast<std::vector<Listed>*>(user)->push_back({name, modified});
        },
        &out);
    return out;
}

// Filling with 0xFF bytes makes each int32_t head and tail -1, the end mark. Static storage starts
// as zero, which would name record 0, so this must run before the first lookup. The pools
// themselves need no clearing because their counts bound what is in use.
void lazy_reset()
{
    g_lazy_count = 0;
    g_lazy_link_count = 0;
    g_lazy_overflow = false;
    std::memset(g_lazy_hash_head, 0xFF, sizeof g_lazy_hash_head);
    std::memset(g_lazy_hash_tail, 0xFF, sizeof g_lazy_hash_tail);
    std::memset(g_lazy_bundle_head, 0xFF, sizeof g_lazy_bundle_head);
    std::memset(g_lazy_page_head, 0xFF, sizeof g_lazy_page_head);
    std::memset(g_lazy_page_tail, 0xFF, sizeof g_lazy_page_tail);
    std::memset(g_exact_entry_bits, 0, sizeof g_exact_entry_bits);
}

// One bit stands for one aligned word of the first 8 MB, 32 words to an element: physical address
// 0x10004 sets bit 1 of element 0x200. Unaligned or higher addresses are dropped silently.
void set_exact_bit(uint32_t addr)
{
    const uint32_t p = addr & k_phys;
    if (p < 0x800000u && (p & 3u) == 0)
        g_exact_entry_bits[p >> 7] |= 1u << ((p >> 2) & 31u);
}

// Indexes the records of entry n; false when the lazy index ran out.
bool index_entry(int n)
{
    CacheEntry* e = cache_entry(n);
    e->records = 0;
    e->indexed = 0;
    e->manifest_indexed = false;
    // The counters were cleared above, so an entry that leaves early here or below does not keep
    // figures from an earlier scan. These exits return true, since a missing or unusable manifest
    // must not stop the indexing of other entries.
    if (e->path.size() < 3 || e->path.compare(e->path.size() - 3, 3, ".so") != 0)
        return true;
    const std::string man = e->path.substr(0, e->path.size() - 3) + ".ranges";
    int count = 0;
    uint32_t segment = 0;
    OverlayManRecord* recs = parse_manifest(man.c_str(), &count, nullptr, nullptr, nullptr, &segment);
    if (!recs)
        return true;
    // The segment in the manifest must agree with the one taken from the directory name, otherwise
    // the functions would be registered under addresses of the wrong segment.
    if (segment != e->segment) {
        set_msg("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", man.c_str(),
                segment, e->segment);
        std::free(recs);
        return true;
    }
    e->manifest_indexed = true;
    // This counts every parsed record, while indexed counts only those entered below.
    // load_bios_resident_shards compares the two, so a single invalid record keeps a library from
    // being preloaded.
    e->records = count;
    bool ok = true;
    for (int r = 0; r < count && ok; r++) {
        const OverlayManRecord& rec = recs[r];
        if (!rec.valid || rec.nranges <= 0)
            continue;
        set_exact_bit(rec.addr);
        if (g_lazy_count >= k_lazy_cap) {
            g_lazy_overflow = true;
            ok = false;
            break;
        }
        const int32_t m = g_lazy_count++;
        LazyMan& lm = g_lazy[m];
        lm.entry = n;
        lm.rec = rec;
        lm.sum = 0;
        // Marks the record as not validated yet, so that the zero sum is not taken for the result
        // of an earlier check.
        lm.state = k_lazy_never;
        lm.next_bundle = g_lazy_bundle_head[n];
        g_lazy_bundle_head[n] = m;
        e->indexed++;
        const uint32_t h = lazy_hash(rec.addr);
        // New records go in at the head, so among equal addresses the one indexed last is met
        // first. The tail is set only by the first record of a bucket and stays valid because
        // nothing is appended behind it.
        lm.next_hash = g_lazy_hash_head[h];
        g_lazy_hash_head[h] = m;
        if (g_lazy_hash_tail[h] < 0)
            g_lazy_hash_tail[h] = m;
        // Several ranges of one record may touch the same page; the flags limit the record to one
        // link per page.
        bool page_seen[k_pages];
        std::memset(page_seen, 0, sizeof page_seen);
        for (int k = 0; k < rec.nranges && ok; k++) {
            // Ranges that are empty or lie outside RAM get no watch and no page link, though the
            // record stays reachable by hash and by entry. The zero test also protects the
            // subtraction of 1 below.
            const uint32_t start = rec.start[k] & k_phys, len = rec.len[k];
            if (start >= 0x800000u || len == 0 || start + len > g_psx_ram_size)
                continue;
            overlay_watch_set_range(start & g_psx_ram_mask, len);
            // The last page is that of the final byte, not of the end address: start 0x1FF0 with
            // length 0x20 ends at 0x200F and links pages 1 and 2, while start 0x1000 with length
            // 0x1000 links page 1 alone.
            uint32_t last = (start + len - 1) >> 12;
            if (last > k_pages - 1)
                last = k_pages - 1;
            for (uint32_t pg = start >> 12; pg <= last; pg++) {
                if (page_seen[pg])
                    continue;
                page_seen[pg] = true;
                if (g_lazy_link_count >= k_lazy_link_cap) {
                    g_lazy_overflow = true;
                    ok = false;
                    break;
                }
                const int32_t link = g_lazy_link_count++;
                g_lazy_links[link] = {m, -1};
                // Page chains grow at the tail, unlike the hash and entry chains, and so keep the
                // order in which records were indexed.
                if (g_lazy_page_tail[pg] >= 0)
                    g_lazy_links[g_lazy_page_tail[pg]].next = link;
                else
                    g_lazy_page_head[pg] = link;
                g_lazy_page_tail[pg] = link;
            }
        }
    }
    std::free(recs);
    return ok;
}

void inventory()
{
    const char* env = std::getenv("PSX_OVERLAY_CACHE_INVENTORY");
    if (!env || !env[0] || env[0] == '0')
        return;
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", cache_index_count(),
                 overlay_loader_arch_abi());
    for (int i = 0; i < cache_index_count(); i++) {
        const CacheEntry* e = cache_entry(i);
        const size_t slash = e->path.find_last_of('/');
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i,
                     e->path.c_str() + (slash == std::string::npos ? 0 : slash + 1), e->region, e->indexed,
                     e->bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
}

// The canonical cache root, computed on first use; empty when the root does
// not canonicalise (retried next time: the toolchain may create it later).
std::string canonical_root()
{
    // The lock covers computing and copying alike; callers get their own copy and can use it after
    // a reset clears the original.
    std::lock_guard<std::mutex> lock(s_canon_mutex);
    if (s_canon_root.empty()) {
        char out[PATH_MAX];
        if (overlay_path_canonicalize(g_cfg.root.c_str(), out, sizeof out)) {
            s_canon_root = out;
            // Trailing slashes go because under_root expects the separator right after the root; a
            // root of "/" itself is kept.
            while (s_canon_root.size() > 1 && s_canon_root.back() == '/')
                s_canon_root.pop_back();
        }
    }
    return s_canon_root;
}

// Both arguments must already be canonical, as this is a plain text comparison. The character
// after the prefix must be a slash: with root "/c/ov", "/c/ov/a" passes, while "/c/ov2/a" and the
// root itself do not.
bool under_root(const char* canon, const std::string& root)
{
    const size_t n = root.size();
    if (root == "/")
        return canon[0] == '/' && canon[1] != '\0';
    return std::strncmp(canon, root.c_str(), n) == 0 && canon[n] == '/' && canon[n + 1] != '\0';
}

bool file_name_acceptable(const char* canon)
{
    const char* slash = std::strrchr(canon, '/');
    return is_cache_library_name(slash ? slash + 1 : canon);
}

}  // namespace

namespace kv_overlay {

bool cache_game_id_valid(const char* id)
{
    if (!id || !id[0] || std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0)
        return false;
    for (const char* p = id; *p; p++)
        if (*p == '/' || *p == '\\')
            return false;
    return true;
}

std::string cache_tier_dir(const char* tier) { return tier_arch_dir(tier) + "/" + tag_name(); }

// The canonical root derives from the configured one, so it must be forgotten together with it;
// otherwise publication would go on testing paths against the old directory.
void cache_config_reset()
{
    g_cfg = LoaderConfig{};
    lazy_reset();
    std::lock_guard<std::mutex> lock(s_canon_mutex);
    s_canon_root.clear();
}

// The cache index is extended, since known paths keep their entries, while the lazy index is
// rebuilt from nothing. The order matters: the sweeps inside the tier scans remove rejected
// libraries before their manifests are indexed.
void scan_cache_dir()
{
    scan_tier_cache_dirs("gcc", k_tier_gcc);
    scan_tier_cache_dirs("tcc", k_tier_tcc);
    // Known entries are not revisited by the directory scan, so the flag is read again here in
    // case a marker file has come or gone since.
    for (int i = 0; i < cache_index_count(); i++)
        cache_entry(i)->bios_resident = cache_path_is_bios_resident(cache_entry(i)->path.c_str());
    lazy_reset();
    // All entries share the same pools, so once one of them runs out there is no point in trying
    // the rest.
    for (int i = 0; i < cache_index_count(); i++)
        if (!index_entry(i))
            break;
    // lazy_reset cleared the entry bits of already registered candidates too; they have to be put
    // back or those functions would no longer be marked as entries.
    for (int32_t c = 0; c < g_cand_count; c++)
        set_exact_bit(g_cands[c].phys);
    // The dispatcher asks only while something could answer: lazy entries count.
    g_overlay_native_candidates = g_cand_count + g_lazy_count;
    if (cache_index_count() == 0) {
        warn_on_cgtag_mismatch("gcc");
        warn_on_cgtag_mismatch("tcc");
    }
    inventory();
}

}  // namespace kv_overlay

extern "C" {

int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc)
{
    if (!name)
        return 0;
    const size_t n = std::strlen(name);
    // 8 + 1 + 8 + 3 characters make 20, and a further underscore with eight digits makes 29.
    // Fixing the length first keeps all the offsets used below inside the string.
    if (n != 20 && n != 29)
        return 0;
    if (name[8] != '_' || !parse_hex8(name) || !parse_hex8(name + 9))
        return 0;
    if (n == 29 && (name[17] != '_' || !parse_hex8(name + 18)))
        return 0;
    // The suffix must be lower case, unlike the hex digits. The optional third field is checked
    // for form but not returned.
    if (std::strcmp(name + n - 3, ".so") != 0)
        return 0;
    if (region)
        *region = hex8(name);
    if (crc)
        *crc = hex8(name + 9);
    return 1;
}

int psx_overlay_posix_scan_cache_dir(const char* dir, void (*fn)(const char* name, uint64_t modified, void* user),
                                     void* user)
{
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    int count = 0;
    // Names are collected and the directory closed before the first callback, so the callback may
    // open or change files there without disturbing the walk.
    std::vector<std::string> names;
    while (dirent* de = readdir(d))
        names.emplace_back(de->d_name);
    closedir(d);
    for (const std::string& name : names) {
        struct stat st;
        const std::string full = std::string(dir) + "/" + name;
        // stat follows links, so a link to a regular file is reported under the link's own name; a
        // file that vanished after the listing is skipped.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        fn(name.c_str(),
           static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec), user);
        count++;
    }
    return count;
}

int overlay_path_canonicalize(const char* path, char* out, size_t size)
{
    if (!path || !path[0] || !out || size == 0)
        return 0;
    char buf[PATH_MAX];
    if (!realpath(path, buf))
        return 0;  // a path that does not exist (yet) has no final form
    // A path that does not fit is refused rather than cut, because a shortened path could name
    // another file. With 768 bytes the longest accepted path has 767 characters.
    if (std::strlen(buf) >= size)
        return 0;
    std::memcpy(out, buf, std::strlen(buf) + 1);
    return 1;
}

// Asks the kernel for the path of the file that is actually open, whatever its name was when it
// was opened. readlink adds no terminator, hence the byte held back for it.
int overlay_path_canonicalize_handle(int fd, char* out, size_t size)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = readlink(proc, buf, sizeof buf - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size)
        return 0;
    buf[n] = '\0';
    std::memcpy(out, buf, static_cast<size_t>(n) + 1);
    return 1;
}

void scan_tier_cache_dirs(const char* tier, int rank)
{
    const std::string base = cache_tier_dir(tier);
    // Each directory is swept straight after its scan, because the sweep works by removing entries
    // that the scan has just added.
    for (const std::string& dir : {base, base + "/seg-kuseg", base + "/seg-kseg1"}) {
        scan_one_cache_dir(dir.c_str(), rank);
        abi_preflight_sweep(dir.c_str());
    }
}

void scan_one_cache_dir(const char* dir_c, int rank)
{
    const std::string dir = dir_c;
    for (const Listed& f : list_libraries(dir)) {
        const std::string path = dir + "/" + f.name;
        // The index is shared by all tiers and directories. gcc is scanned first, so when space
        // runs out it is the tcc libraries that tend to be left out.
        if (cache_index_count() >= k_cache_cap) {
            set_msg("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will "
                    "run interpreted. Raise CACHE_IDX_CAP.",
                    k_cache_cap, dir_c);
            return;
        }
        // A path already indexed keeps its entry and state; a repeated scan adds only new files.
        if (cache_index_find(path.c_str()) >= 0)
            continue;
        uint32_t region = 0, crc = 0;
        psx_overlay_cache_name_parse(f.name.c_str(), &region, &crc);
        const int n = cache_index_add(path, rank, region, 0, 0);
        CacheEntry* e = cache_entry(n);
        e->crc = crc;
        e->segment = dir_segment(dir);
        e->modified = f.modified;
        e->bios_resident = cache_path_is_bios_resident(path.c_str());
    }
}

void abi_preflight_sweep(const char* dir_c)
{
    char stamp[1100];
    // The tag is part of the stamp's name, so a stamp left by a runtime with another ABI does not
    // count. Its existence alone is tested; the file stays empty.
    std::snprintf(stamp, sizeof stamp, "%s/.abi_%08x.ok", dir_c, OVERLAY_ABI_TAG);
    if (access(stamp, F_OK) == 0)
        return;
    const std::vector<Listed> files = list_libraries(dir_c);
    if (files.empty())
        return;
    int kept = 0, rejected = 0;
    for (const Listed& f : files) {
        const std::string path = std::string(dir_c) + "/" + f.name;
        void* m = psx_overlay_posix_library_open(path.c_str());
        auto abi = reinterpret_cast<OverlayAbiFn>(psx_overlay_posix_library_symbol(m, "overlay_abi"));
        // A library that cannot be opened or lacks the export answers 0, which differs from the
        // tag, and is therefore rejected like one with a wrong tag.
        const uint32_t answer = abi ? abi() : 0;
        psx_overlay_posix_library_close(m);
        if (answer == OVERLAY_ABI_TAG) {
            kept++;
            continue;
        }
        rejected++;
        const int n = cache_index_find(path.c_str());
        if (n >= 0)
            cache_index_remove(n);
    }
    // No stamp is written after a rejection. The files stay on disk and the next scan indexes them
    // again, so the sweep has to run again to remove them.
    if (rejected) {
        set_msg("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir_c);
        return;
    }
    const int fd = open(stamp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Failing to create the stamp costs only a repeated check at the next scan.
    if (fd >= 0)
        close(fd);
}

int psx_overlay_posix_find_other_cache_tag(const char* arch_dir, const char* own_tag, char* out, size_t size)
{
    DIR* d = opendir(arch_dir);
    if (!d)
        return 0;
    std::vector<std::string> others;
    while (dirent* de = readdir(d))
        if (std::strncmp(de->d_name, "cg", 2) == 0 && std::strcmp(own_tag, de->d_name) != 0)
            others.emplace_back(de->d_name);
    closedir(d);
    const std::string* found = nullptr;
    // The loop does not stop at the first match, so the last one in directory order wins. The
    // pointer stays valid because the vector no longer changes.
    for (const std::string& other : others)
        if (!list_libraries(std::string(arch_dir) + "/" + other).empty())
            found = &other;
    if (!found || found->size() >= size)
        return 0;
    std::memcpy(out, found->c_str(), found->size() + 1);
    return 1;
}

void* psx_overlay_posix_library_open(const char* path) { return KestravinV4::host_module_open(path, nullptr); }

void* psx_overlay_posix_library_symbol(void* library, const char* name)
{
    return library ? KestravinV4::host_module_symbol(static_cast<KestravinV4::HostModule*>(library), name) : nullptr;
}

// The whole guest address goes into the name, segment bits included: 0x80012340 asks for
// func_80012340, whereas 0x00012340 asks for func_00012340.
void* psx_overlay_posix_library_entry(void* library, uint32_t guest_addr)
{
    char name[24];
    std::snprintf(name, sizeof name, "func_%08X", guest_addr);
    return psx_overlay_posix_library_symbol(library, name);
}

void psx_overlay_posix_library_close(void* library)
{
    if (library)
        KestravinV4::host_module_close(static_cast<KestravinV4::HostModule*>(library));
}

void warn_on_cgtag_mismatch(const char* tier)
{
    const std::string arch = tier_arch_dir(tier);
    const std::string own = tag_name();
    char other[256];
    if (psx_overlay_posix_find_other_cache_tag(arch.c_str(), own.c_str(), other, sizeof other))
        set_msg("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
                "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include "
                "to match THIS build's framework.",
                arch.c_str(), own.c_str(), arch.c_str(), other);
}

int cache_path_is_bios_resident(const char* path)
{
    const size_t n = std::strlen(path);
    if (n < 3 || std::strcmp(path + n - 3, ".so") != 0)
        return 0;
    const std::string flag = std::string(path, n - 3) + ".resident";
    FILE* f = std::fopen(flag.c_str(), "rb");
    if (!f)
        return 0;
    char buf[256];
    const size_t got = std::fread(buf, 1, 255, f);
    std::fclose(f);
    buf[got] = '\0';
    const size_t mlen = std::strlen(k_resident_marker);
    // The marker may stand anywhere in the first 255 bytes. Adding on the left instead of
    // subtracting on the right keeps the unsigned comparison correct for a file shorter than the
    // marker.
    for (size_t i = 0; i + mlen <= got; i++)
        if (std::memcmp(buf + i, k_resident_marker, mlen) == 0)
            return 1;
    return 0;
}

int load_bios_resident_shards(void)
{
    int loaded = 0, cands = 0;
    for (int i = 0; i < cache_index_count(); i++) {
        // Only complete libraries qualify: at least one record, all of them indexed, not
        // suppressed and not loaded before. This makes repeated calls after a rescan harmless to
        // shards already in place.
        const CacheEntry* e = cache_entry(i);
        if (!e->bios_resident || e->records < 1 || e->records != e->indexed || e->suppressed ||
            loaded_path_known(e->path.c_str()))
            continue;
        const std::string path = e->path;
        const int r = load_one_dll(path.c_str(), nullptr);
        // Zero and negative results register no new candidates and so do not count as loaded.
        if (r > 0) {
            loaded++;
            cands += r;
        }
    }
    if (loaded)
        set_msg("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", loaded, cands);
    return loaded;
}

// Returns 1 after a scan, 0 while the loader is inactive, -1 while loading is frozen and -2 during
// netplay resimulation. The generation moves on last, so that lookups which failed against the old
// index are tried again with the new one.
int overlay_loader_rescan(void)
{
    if (!g_cfg.active)
        return 0;
    if (g_cfg.load_freeze)
        return -1;
    if (psx_netplay_is_resimulating())
        return -2;
    scan_cache_dir();
    load_bios_resident_shards();
    lazy_generation_bump();
    return 1;
}

// out is written only on success. The name test applies to the resolved path, so for a link it is
// the target's name that must have the cache form.
int published_path_valid(const char* path, char* out)
{
    if (!g_cfg.active || !path || !path[0])
        return 0;
    const std::string root = canonical_root();
    if (root.empty()) {
        set_msg("publication rejected: cache root %s does not canonicalize", g_cfg.root.c_str());
        return 0;
    }
    char canon[OVERLAY_PUBLISHED_PATH];
    if (!overlay_path_canonicalize(path, canon, sizeof canon) || !under_root(canon, root) ||
        !file_name_acceptable(canon))
        return 0;
    std::memcpy(out, canon, std::strlen(canon) + 1);
    return 1;
}

OverlayPrepared* overlay_loader_prepare_published(const char* path)
{
    char canon[OVERLAY_PUBLISHED_PATH];
    if (!published_path_valid(path, canon))
        return nullptr;
    const int fd = open(canon, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* h = static_cast<OverlayPrepared*>(std::calloc(1, sizeof(OverlayPrepared)));
    // The root and name tests are repeated on the path reported by the descriptor, because the
    // file behind the name may have been replaced between the first check and the open.
    const std::string root = canonical_root();
    if (!h || !overlay_path_canonicalize_handle(fd, h->path, sizeof h->path) || !under_root(h->path, root) ||
        !file_name_acceptable(h->path)) {
        close(fd);
        std::free(h);
        return nullptr;
    }
    h->library = psx_overlay_posix_library_open(h->path);
    close(fd);
    if (!h->library) {
        std::free(h);
        return nullptr;
    }
    return h;
}

void overlay_loader_discard_prepared(OverlayPrepared* h)
{
    if (!h)
        return;
    if (h->library)
        psx_overlay_posix_library_close(h->library);
    std::free(h);
}

// Takes over the handle in every case and frees it, so the caller must neither use nor discard it
// afterwards.
int overlay_loader_commit_published(OverlayPrepared* h)
{
    if (!h)
        return 0;
    void* library = h->library;
    h->library = nullptr;
    char canon[OVERLAY_PUBLISHED_PATH];
    // Time has passed since preparation on the other thread: loading may have been frozen, a
    // resimulation may have begun, or the same path may have been loaded. Each is tested again
    // here, and a refusal closes the library.
    if (g_cfg.load_freeze || psx_netplay_is_resimulating() || !published_path_valid(h->path, canon) ||
        loaded_path_known(canon)) {
        psx_overlay_posix_library_close(library);
        std::free(h);
        return 0;
    }
    // The handle can go before the load because the path now lives in the local buffer and the
    // library pointer was taken out above.
    std::free(h);
    return load_one_dll(canon, library);
}

void overlay_loader_check_cache(void) {}

}  // extern "C"
