// Data shards: what one call of a guest function did, keyed by its address,
// its four argument registers and every byte of memory it read, so that a
// later call with the same inputs replays its writes and result registers
// and charges its cycles instead of running. A recording is armed at the
// function's entry (psx_datashard_enter) and stored at its return
// (psx_datashard_ret); the memory accessors report every byte in between.
// Nothing calls enter or ret yet, so the hooks stay idle.
//
// Memory is addressed by a byte index: 0..0x7FFFFF main RAM, 0x800000 +
// offset the scratchpad. ".dss" files are outside input: a file whose counts
// are out of bounds, whose byte totals differ from its ranges' lengths or
// whose ranges leave the index space is refused whole, so that replaying
// never writes outside RAM or the scratchpad.
#include "overlay/data_shards.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"

namespace {

constexpr uint32_t k_page = 4096;
// Rounded up, because the scratchpad fills just 0x400 bytes of the last page: 2048 full pages and
// that one make 2049. Code that walks a page has to stop at DS_INDEX_SPACE.
constexpr uint32_t k_npages = (DS_INDEX_SPACE + k_page - 1) / k_page;
// Limits the flags one recording may set. A byte first read and then written counts twice.
constexpr uint32_t k_byte_budget = 0x400000;
constexpr int k_loaded_cap = 256;
// Must stay a power of two, since bucket() masks with k_buckets - 1.
constexpr int k_buckets = 64;

int s_enabled = 0;
char s_dir_buf[1024];
// Null until ds_init succeeds; shards then live in memory alone, with no file read or written.
const char* s_cache_dir = nullptr;
int s_poisoned = 0;
// One byte per index, allocated when the first recording is armed. s_rd_orig holds a meaningful
// value only where s_rd_flag is set, so it needs no clearing between recordings.
uint8_t* s_rd_flag = nullptr;
uint8_t* s_wr_flag = nullptr;
uint8_t* s_rd_orig = nullptr;
uint8_t s_page_touched[k_npages];
uint32_t s_pages[k_npages];
uint32_t s_npages = 0;
uint32_t s_bytes_touched = 0;
// State of the armed call at its entry. The stack pointer and return address let psx_datashard_ret
// tell its return from those of its callees.
uint32_t s_arm_key = 0, s_arm_sp = 0, s_arm_ra = 0, s_arm_args[4];
CPUState* s_arm_cpu = nullptr;
uint64_t s_arm_cyc0 = 0;
// Function addresses whose files were already looked for, whether or not there were any.
uint32_t s_loaded_keys[k_loaded_cap];
int s_loaded_n = 0;
DataShard* s_buckets[k_buckets];

struct Stats {
    uint64_t enters, replays, armed, ok, poisoned, verify_fail;
    uint32_t shards;
    uint64_t bytes_replayed, cyc_credited;
    uint32_t last_key, last_poison_key;
    uint32_t poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
} s_st;

enum Poison { k_mmio, k_dma, k_thread, k_budget, k_stale };

// Drops the two alignment bits: 0x80010104 gives bucket 1. Addresses 0x100 apart share a bucket,
// so a lookup must still compare the full address.
int bucket(uint32_t addr) { return static_cast<int>((addr >> 2) & (k_buckets - 1)); }

// Spoils the recording but leaves it armed; psx_datashard_ret later discards it. Only the first
// reason is counted, so the poison_* counters add up to poisoned.
void poison(Poison why)
{
    if (s_poisoned)
        return;
    s_poisoned = 1;
    s_st.poisoned++;
    s_st.last_poison_key = s_arm_key;
    switch (why) {
    case k_mmio: s_st.poison_mmio++; break;
    case k_dma: s_st.poison_dma++; break;
    case k_thread: s_st.poison_thread++; break;
    case k_budget: s_st.poison_budget++; break;
    case k_stale: s_st.poison_stale++; break;
    }
}

// The byte index of a guest address: -1 for BIOS ROM (ignored), -2 for
// anything else (I/O and unmapped regions poison).
int64_t byte_index(uint32_t addr)
{
    // Folds the cached and uncached segments together: 0x80010000 and 0xA0010000 both become
    // 0x00010000, so one byte has one index whichever way the guest reaches it.
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p <= 0x7FFFFFu)
        return p & g_psx_ram_mask;
    if (p >= 0x1F800000u && p < 0x1F800400u)
        return 0x800000 + (p - 0x1F800000u);
    if (p >= 0x1FC00000u)
        return -1;
    return -2;
}

uint8_t current_byte(uint32_t idx)
{
    return idx < 0x800000u ? memory_get_ram_ptr()[idx & g_psx_ram_mask]
                           : psx_guest_read_byte(0x1F800000u + (idx - 0x800000u));
}

// Lists each page once, which keeps s_pages within its k_npages entries. Every flag set must be
// followed by this call, or clear_recording would leave the flag behind for the next recording.
void touch_page(uint32_t idx)
{
    const uint32_t pg = idx / k_page;
    if (!s_page_touched[pg]) {
        s_page_touched[pg] = 1;
        s_pages[s_npages++] = pg;
    }
}

// Wipes just the touched pages, so a small call does not pay for clearing two maps of 8 MB.
void clear_recording()
{
    for (uint32_t i = 0; i < s_npages; i++) {
        const uint32_t base = s_pages[i] * k_page;
        // The last page starts at 0x800000 and has 0x400 bytes; a full 4096 would run 3072 bytes
        // past the maps.
        const uint32_t n = std::min(k_page, DS_INDEX_SPACE - base);
        std::memset(s_rd_flag + base, 0, n);
        std::memset(s_wr_flag + base, 0, n);
        s_page_touched[s_pages[i]] = 0;
    }
    s_npages = 0;
    s_bytes_touched = 0;
    s_poisoned = 0;
}

// Used to name the file. A replay is decided by inputs_match on the bytes themselves, so two
// inputs with the same CRC are not confused.
uint32_t input_crc(const DataShard& s) { return crc32_compute(s.in_bytes.data(), s.in_bytes.size()); }

// Takes ownership. The newest shard goes to the head of its chain and is therefore tried first.
void push_shard(DataShard* s)
{
    const int b = bucket(s->addr);
    s->next = s_buckets[b];
    s_buckets[b] = s;
    s_st.shards++;
}

bool read_exact(FILE* f, void* p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }

void load_shards_of(uint32_t addr)
{
    for (int i = 0; i < s_loaded_n; i++)
        if (s_loaded_keys[i] == addr)
            return;
    if (s_loaded_n >= k_loaded_cap)
        return;  // files of further functions are not read: the set stays bounded
    // Noted before the directory is opened, so a function without files, or a missing directory,
    // costs one attempt and not one per call.
    s_loaded_keys[s_loaded_n++] = addr;
    if (!s_cache_dir)
        return;
    DIR* d = opendir(s_cache_dir);
    if (!d)
        return;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X_", addr);
    while (dirent* de = readdir(d)) {
        const size_t n = std::strlen(de->d_name);
        // 13 is the shortest possible name: eight hex digits, the underscore and ".dss". A
        // leftover ".dss.tmp" file fails the suffix test.
        if (n < 13 || std::strncmp(de->d_name, prefix, 9) != 0 || std::strcmp(de->d_name + n - 4, ".dss") != 0)
            continue;
        const std::string path = std::string(s_cache_dir) + "/" + de->d_name;
        // The address inside the file must agree with its name, or the shard would sit in a chain
        // for a function it does not belong to.
        if (DataShard* s = ds_read_file(path.c_str()); s && s->addr == addr)
            push_shard(s);
        else
            delete s;
    }
    closedir(d);
}

bool ranges_ok(const std::vector<DsRange>& r, uint32_t total)
{
    uint64_t sum = 0;
    for (const DsRange& x : r) {
        // Compares by subtraction because index + len could wrap in 32 bits. Index 0x8003FF with
        // length 2 is refused, as only one byte is left there.
        if (x.len == 0 || x.index >= DS_INDEX_SPACE || x.len > DS_INDEX_SPACE - x.index)
            return false;
        sum += x.len;
    }
    // Equality is what lets inputs_match and ds_apply step through the byte vectors without a
    // bounds check of their own.
    return sum == total;
}

bool inputs_match(const DataShard& s)
{
    size_t k = 0;
    for (const DsRange& r : s.in_ranges)
        for (uint32_t i = 0; i < r.len; i++)
            if (current_byte(r.index + i) != s.in_bytes[k++])
                return false;
    return true;
}

// A read flags the bytes not yet written or read (keeping their first-read
// values); a write flags those not yet written.
void note_bytes(uint32_t addr, uint32_t len, bool write)
{
    if (!g_ds_recording || s_poisoned)
        return;
    for (uint32_t i = 0; i < len && !s_poisoned; i++) {
        const int64_t idx = byte_index(addr + i);
        if (idx == -1)
            continue;
        if (idx < 0) {
            poison(k_mmio);
            return;
        }
        const uint32_t x = static_cast<uint32_t>(idx);
        // A byte the call wrote itself is not an input when read back, and a second read must not
        // replace the first value. A write after a read still passes, so the byte becomes both
        // input and output.
        if (s_wr_flag[x] || (!write && s_rd_flag[x]))
            continue;
        if (write) {
            s_wr_flag[x] = 1;
        } else {
            s_rd_flag[x] = 1;
            s_rd_orig[x] = current_byte(x);
        }
        touch_page(x);
        // Exactly k_byte_budget flags are accepted; the next one poisons and ends the loop.
        if (++s_bytes_touched > k_byte_budget)
            poison(k_budget);
    }
}

}  // namespace

extern "C" {

void ds_init(const char* cache_root, const char* game_id)
{
    if (!cache_root || !game_id)
        return;
    const int n = std::snprintf(s_dir_buf, sizeof s_dir_buf, "%s/%s/datashards", cache_root, game_id);
    // A path that would be cut is not used, and s_cache_dir keeps its previous value.
    if (n < 0 || static_cast<size_t>(n) >= sizeof s_dir_buf)
        return;
    s_cache_dir = s_dir_buf;
    char part[sizeof s_dir_buf];
    // Creates every parent in turn: "cache/G1/datashards" makes "cache", then "cache/G1", then the
    // whole path when i reaches the terminator. Testing the character before i lets that last
    // round happen.
    for (size_t i = 1; s_dir_buf[i - 1]; i++) {
        if (s_dir_buf[i] != '/' && s_dir_buf[i] != '\\' && s_dir_buf[i] != '\0')
            continue;
        // Skips prefixes of one or two characters, such as "." or a drive letter with its colon.
        if (i < 3)
            continue;
        std::memcpy(part, s_dir_buf, i);
        part[i] = '\0';
        // The result is ignored because the directory usually exists; a real failure shows up
        // later, when files cannot be opened.
        mkdir(part, 0755);
    }
}

// Only psx_datashard_enter looks at this. A recording already armed continues to its return and
// can still be stored.
void ds_set_enabled(int on) { s_enabled = on ? 1 : 0; }

int ds_stats_json(char* buf, size_t size)
{
    return std::snprintf(
        buf, size,
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
        "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
        "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        s_enabled, static_cast<unsigned long long>(s_st.enters), static_cast<unsigned long long>(s_st.replays),
        static_cast<unsigned long long>(s_st.armed), static_cast<unsigned long long>(s_st.ok),
        static_cast<unsigned long long>(s_st.poisoned), static_cast<unsigned long long>(s_st.verify_fail), s_st.shards,
        static_cast<unsigned long long>(s_st.bytes_replayed), static_cast<unsigned long long>(s_st.cyc_credited),
        g_ds_recording != 0 ? 1 : 0, s_st.last_key, s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma,
        s_st.poison_thread, s_st.poison_budget, s_st.poison_stale);
}

void ds_note_read(unsigned addr, unsigned len) { note_bytes(addr, len, false); }
void ds_note_write(unsigned addr, unsigned len) { note_bytes(addr, len, true); }

// A replay restores memory and registers only, so a call that touched a device cannot be
// represented. The recording test is needed here because poison() would otherwise count events
// outside a recording.
void ds_note_mmio(void)
{
    if (g_ds_recording && !s_poisoned)
        poison(k_mmio);
}
void ds_note_dma_write(void)
{
    if (g_ds_recording && !s_poisoned)
        poison(k_dma);
}
void ds_note_thread_switch(void)
{
    if (g_ds_recording && !s_poisoned)
        poison(k_thread);
}

}  // extern "C"

// Reads the page list of the current recording, so it must run before clear_recording. Flags at
// 0x100, 0x101, 0x102 and 0x200 give the ranges {0x100, 3} and {0x200, 1} with four bytes.
// first_read may be null when take_current is set.
uint32_t ds_build_ranges(const uint8_t* flags, std::vector<DsRange>* out_ranges, std::vector<uint8_t>* out_bytes,
                         const uint8_t* first_read, int take_current, uint32_t* out_byte_count)
{
    // Pages are listed in the order they were touched; ascending order is needed for runs to join
    // across a page boundary.
    std::sort(s_pages, s_pages + s_npages);
    out_ranges->clear();
    out_bytes->clear();
    for (uint32_t i = 0; i < s_npages; i++) {
        const uint32_t base = s_pages[i] * k_page;
        const uint32_t end = std::min(base + k_page, DS_INDEX_SPACE);
        for (uint32_t x = base; x < end; x++) {
            if (!flags[x])
                continue;
            DsRange* last = out_ranges->empty() ? nullptr : &out_ranges->back();
            if (last && last->index + last->len == x)
                last->len++;  // runs continue across adjacent pages only
            else
                out_ranges->push_back({x, 1});
            out_bytes->push_back(take_current ? current_byte(x) : first_read[x]);
        }
    }
    if (out_bytes->empty())
        out_bytes->reserve(1);
    *out_byte_count = static_cast<uint32_t>(out_bytes->size());
    return static_cast<uint32_t>(out_ranges->size());
}

extern "C" {

uint64_t ds_apply(CPUState* cpu, const DataShard* s)
{
    size_t k = 0;
    for (const DsRange& r : s->out_ranges)
        for (uint32_t i = 0; i < r.len; i++) {
            const uint32_t x = r.index + i;
            // Turns an index back into a guest address: 0x10000 becomes 0x80010000, and 0x800004
            // becomes 0x1F800004.
            const uint32_t addr = x < 0x800000u ? 0x80000000u + x : 0x1F800000u + (x - 0x800000u);
            psx_write_byte(addr, s->out_bytes[k++]);
        }
    // The registers not restored here, r16..r23 and r26..r31, keep the caller's values, which
    // relies on the function preserving them as the MIPS calling convention asks.
    for (int i = 0; i < 15; i++)
        cpu->gpr[1 + i] = s->out_ctx[i];
    cpu->gpr[24] = s->out_ctx[15];
    cpu->gpr[25] = s->out_ctx[16];
    cpu->hi = s->out_ctx[17];
    cpu->lo = s->out_ctx[18];
    s_st.bytes_replayed += s->out_bytes.size();
    uint64_t left = s->cycles;
    // Charges time in slices with an interrupt check after each, so a long call does not hold
    // interrupts back to its end: 5000 cycles go as 2048, 2048 and 904. Memory and registers are
    // already final, so a handler sees the finished call.
    while (left) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, 2048));
        psx_advance_cycles(step);
        psx_check_interrupts_at(cpu, cpu->gpr[31]);
        left -= step;
    }
    s_st.cyc_credited += s->cycles;
    return s->cycles;
}

int psx_datashard_enter(CPUState* cpu, uint32_t addr)
{
    if (!s_enabled)
        return 0;
    s_st.enters++;
    s_st.last_key = addr;
    if (g_ds_recording) {
        // While a recording is armed nothing is replayed, so a callee really runs and its accesses
        // are noted. The same address again, or another CPU state, means recursion or a return
        // that was missed.
        if (cpu == s_arm_cpu && addr != s_arm_key)
            return 0;  // a callee: part of the recording
        poison(k_stale);
        return 0;
    }
    load_shards_of(addr);
    for (DataShard* s = s_buckets[bucket(addr)]; s; s = s->next) {
        // The key covers a0..a3, which are gpr[4] to gpr[7].
        if (s->addr != addr || std::memcmp(s->key, &cpu->gpr[4], sizeof s->key) != 0)
            continue;
        // Same arguments but different memory. The search goes on, as one function can have
        // several shards for one key; each mismatch counts, so one entry may raise verify_fail
        // more than once.
        if (!inputs_match(*s)) {
            s_st.verify_fail++;
            continue;
        }
        s->hits++;
        s_st.replays++;
        ds_apply(cpu, s);
        cpu->pc = cpu->gpr[31];
        return 1;
    }
    if (!s_rd_flag) {
        // Zeroed memory is required, since clear_recording only resets pages that were touched. If
        // one of the three allocations fails, all are released, the call runs unrecorded and a
        // later entry tries again.
        s_rd_flag = static_cast<uint8_t*>(std::calloc(DS_INDEX_SPACE, 1));
        s_wr_flag = static_cast<uint8_t*>(std::calloc(DS_INDEX_SPACE, 1));
        s_rd_orig = static_cast<uint8_t*>(std::calloc(DS_INDEX_SPACE, 1));
        if (!s_rd_flag || !s_wr_flag || !s_rd_orig) {
            std::free(s_rd_flag);
            std::free(s_wr_flag);
            std::free(s_rd_orig);
            s_rd_flag = s_wr_flag = s_rd_orig = nullptr;
            return 0;
        }
    }
    clear_recording();
    s_arm_cpu = cpu;
    s_arm_key = addr;
    s_arm_sp = cpu->gpr[29];
    s_arm_ra = cpu->gpr[31];
    // Copied now because the function is free to overwrite its argument registers before it
    // returns.
    std::memcpy(s_arm_args, &cpu->gpr[4], sizeof s_arm_args);
    s_arm_cyc0 = psx_cycle_count;
    g_ds_recording = 1;
    s_st.armed++;
    return 0;
}

void psx_datashard_ret(CPUState* cpu)
{
    // A callee returns with another return address or stack pointer and is passed over; only the
    // return that matches the armed entry ends the recording.
    if (!g_ds_recording || cpu != s_arm_cpu || cpu->gpr[29] != s_arm_sp || cpu->gpr[31] != s_arm_ra)
        return;
    // Switched off before the ranges are built, so fetching current bytes cannot add to the flags
    // being read.
    g_ds_recording = 0;
    if (!s_poisoned) {
        auto* s = new DataShard();
        s->addr = s_arm_key;
        std::memcpy(s->key, s_arm_args, sizeof s->key);
        uint32_t ib = 0, ob = 0;
        // Inputs take their first-read values, outputs what memory holds now. A counter byte read
        // as 5 and stored as 6 gives input 5 and output 6; values written in between are not kept.
        ds_build_ranges(s_rd_flag, &s->in_ranges, &s->in_bytes, s_rd_orig, 0, &ib);
        ds_build_ranges(s_wr_flag, &s->out_ranges, &s->out_bytes, nullptr, 1, &ob);
        s->in_crc = input_crc(*s);
        for (int i = 0; i < 15; i++)
            s->out_ctx[i] = cpu->gpr[1 + i];
        s->out_ctx[15] = cpu->gpr[24];
        s->out_ctx[16] = cpu->gpr[25];
        s->out_ctx[17] = cpu->hi;
        s->out_ctx[18] = cpu->lo;
        s->cycles = psx_cycle_count - s_arm_cyc0;
        s_st.ok++;
        // The shard is in use from here on, even if writing its file fails.
        push_shard(s);
        if (s_cache_dir) {
            // Large enough: the directory has at most 1023 characters, and the slash, name and
            // terminator add 23.
            char path[1100];
            std::snprintf(path, sizeof path, "%s/%08X_%08X.dss", s_cache_dir, s->addr, s->in_crc);
            ds_write_file(path, s);
        }
    }
    clear_recording();
}

}  // extern "C"

int ds_write_file(const char* path, const DataShard* s)
{
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return 0;
    // 31 words: 8 of magic, address, cycles and counts, then 4 of key and 19 of result registers.
    // They are stored in the host's byte order, and ds_read_file depends on the same layout and
    // section order.
    uint32_t head[31];
    head[0] = DS_MAGIC;
    head[1] = s->addr;
    head[2] = static_cast<uint32_t>(s->cycles);
    head[3] = static_cast<uint32_t>(s->cycles >> 32);
    head[4] = static_cast<uint32_t>(s->in_ranges.size());
    head[5] = static_cast<uint32_t>(s->out_ranges.size());
    head[6] = static_cast<uint32_t>(s->in_bytes.size());
    head[7] = static_cast<uint32_t>(s->out_bytes.size());
    std::memcpy(head + 8, s->key, 16);
    std::memcpy(head + 12, s->out_ctx, 76);
    bool ok = std::fwrite(head, 4, 31, f) == 31;
    // Once a write fails, ok stays false and the remaining sections are skipped.
    auto put = [&](const void* p, size_t n) { ok = ok && (n == 0 || std::fwrite(p, 1, n, f) == n); };
    put(s->in_ranges.data(), s->in_ranges.size() * sizeof(DsRange));
    put(s->in_bytes.data(), s->in_bytes.size());
    put(s->out_ranges.data(), s->out_ranges.size() * sizeof(DsRange));
    put(s->out_bytes.data(), s->out_bytes.size());
    // fclose comes first in the expression so that it runs even after a failed write; its own
    // result matters because buffered data may fail only then.
    ok = (std::fclose(f) == 0) && ok;
    // The rename puts the file under its final name only when complete, so load_shards_of does not
    // meet a half-written shard.
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        std::remove(tmp.c_str());
        return 0;
    }
    return 1;
}

DataShard* ds_read_file(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    uint32_t head[31];
    DataShard* s = nullptr;
    // Counts are checked before the vectors are sized, so a damaged header cannot ask for an
    // unbounded allocation.
    if (read_exact(f, head, sizeof head) && head[0] == DS_MAGIC && head[4] <= DS_MAX_COUNT && head[5] <= DS_MAX_COUNT &&
        head[6] <= DS_MAX_COUNT && head[7] <= DS_MAX_COUNT) {
        s = new DataShard();
        s->addr = head[1];
        s->cycles = head[2] | static_cast<uint64_t>(head[3]) << 32;
        std::memcpy(s->key, head + 8, 16);
        std::memcpy(s->out_ctx, head + 12, 76);
        s->in_ranges.resize(head[4]);
        s->out_ranges.resize(head[5]);
        s->in_bytes.resize(head[6]);
        s->out_bytes.resize(head[7]);
        // The ranges are judged only after all four sections were read in full. Bytes after the
        // last section are ignored.
        const bool ok = read_exact(f, s->in_ranges.data(), head[4] * sizeof(DsRange)) &&
                        read_exact(f, s->in_bytes.data(), head[6]) &&
                        read_exact(f, s->out_ranges.data(), head[5] * sizeof(DsRange)) &&
                        read_exact(f, s->out_bytes.data(), head[7]) && ranges_ok(s->in_ranges, head[6]) &&
                        ranges_ok(s->out_ranges, head[7]);
        if (ok) {
            // Recomputed from the bytes, as the file does not store it. The caller owns the shard
            // returned.
            s->in_crc = input_crc(*s);
        } else {
            delete s;
            s = nullptr;
        }
    }
    std::fclose(f);
    return s;
}

void ds_reset_for_tests()
{
    for (DataShard*& b : s_buckets)
        while (b) {
            DataShard* n = b->next;
            delete b;
            b = n;
        }
    s_st = Stats{};
    // Lets files be looked for again, though ds_init must first set the directory anew.
    s_loaded_n = 0;
    s_enabled = 0;
    s_cache_dir = nullptr;
    if (s_rd_flag)
        clear_recording();
    g_ds_recording = 0;
}
