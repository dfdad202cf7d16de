// What the overlay loader tells its readers (the debug server, the crash
// report, the timing lines, the state-digest check): getters over its
// counters and state, the probe of one address's dispatches, and JSON dumps
// into caller buffers. Nothing here changes the loader but the probe and the
// hot table's take. The dumps follow snprintf: at most size bytes, always
// terminated when size is not 0, answering the length the text would have.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_memory.h"

namespace kv_overlay {

// The probe starts disarmed. In cand, -2 means no range lookup has reported yet, which keeps it
// apart from the -1 that a lookup without a result stores; ranges, matched and outcome use -1 for
// not known.
Probe g_probe = {0, 0, 0, 0, -2, -1, -1, -1, 0};

namespace {

// phys must already be masked with k_phys, because the candidate's range starts are physical.
bool in_ranges(const Candidate& c, uint32_t phys)
{
    // One unsigned comparison tests both ends, since an address below the start wraps to a huge
    // difference. For start 0x10000 and len 0x100, 0x100FF gives 0xFF and is inside, 0x10100 gives
    // 0x100 and is outside, and 0xFFFF gives 0xFFFFFFFF and is outside. A range of length 0 holds
    // nothing.
    for (int k = 0; k < c.nranges; k++)
        if (phys - c.start[k] < c.len[k])
            return true;
    return false;
}

}  // namespace

// Overwrites what the previous lookup left but keeps armed, addr and count, so the dispatch count
// runs on across lookups.
void probe_found(uint32_t phys, int32_t r)
{
    Probe& p = g_probe;
    p.cand = r;
    // Segment holds the top three bits and phys the rest, so the OR rebuilds the full entry
    // address: 0x80000000 and 0x00012340 give 0x80012340.
    p.found_addr = r >= 0 ? g_cands[r].phys | g_cands[r].segment : 0;
    p.ranges = r >= 0 ? g_cands[r].nranges : -1;
    p.matched = -1;
    // Without a candidate the outcome is settled at 0 here. With one, it and matched go back to
    // -1, so that no result of an earlier lookup is read as this one's.
    p.outcome = r >= 0 ? -1 : 0;
    int32_t n = 0;
    // Walks the whole candidate table rather than an index, so it costs time in proportion to
    // g_cand_count. Stale candidates are counted and blacklisted ones are not, so in_range can be
    // above 0 although the lookup found none.
    for (int32_t c = 0; c < g_cand_count; c++)
        n += g_cands[c].state != k_cand_blacklisted && in_ranges(g_cands[c], phys);
    p.in_range = n;
}

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

// Text into a caller's buffer: what does not fit is counted, never written.
// len is the length of everything added, so it runs past size when the
// buffer is short; only the part below size is ever touched.
class Json {
public:
    // A null buffer is treated as size 0: nothing is written, lengths are still counted, and
    // room_for_item refuses every item.
    Json(char* buf, size_t size) : m_buf(buf), m_size(buf ? size : 0)
    {
        // Terminated at once, so the buffer is a valid string even before the first add.
        if (m_size)
            m_buf[0] = '\0';
    }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // Once m_len has reached m_size, the subtraction below would wrap, so vsnprintf then gets
        // a null buffer and size 0 and only counts. With size 8, "hello" makes m_len 5; "world"
        // then has 3 bytes left, writes "wo" and the terminator, and makes m_len 10; later adds
        // write nothing.
        const bool room = m_len < m_size;
        const int n = std::vsnprintf(room ? m_buf + m_len : nullptr, room ? m_size - m_len : 0, fmt, ap);
        va_end(ap);
        // vsnprintf answers a negative number on an error; cast to size_t it would push m_len to a
        // huge value.
        if (n > 0)
            m_len += static_cast<size_t>(n);
    }
    // Whether another item may go in: what was written so far is not within
    // margin bytes of the end.
    bool room_for_item(size_t margin) const { return m_len + margin < m_size; }
    // Items are separated by ",", nothing before the first.
    void item_start(int* count)
    {
        // The caller's count goes up with each item, so it must start at 0 for each list and this
        // must run once before each item's text.
        if ((*count)++)
            add(",");
    }
    // The dumps answer an int, so a longer length is held at the largest one instead of turning
    // negative.
    int length() const { return static_cast<int>(std::min<size_t>(m_len, 0x7FFFFFFF)); }

private:
    char* m_buf;
    size_t m_size;
    size_t m_len = 0;
};

// A file name as a JSON string's contents: quotes, backslashes and control
// characters escaped.
void add_name(Json& j, const char* s)
{
    for (; *s; s++) {
        // Compared as unsigned, because where char is signed the bytes from 0x80 up would be
        // negative and be escaped as control characters. They pass through unchanged.
        const unsigned char ch = static_cast<unsigned char>(*s);
        if (ch == '"' || ch == '\\')
            j.add("\\%c", ch);
        else if (ch < 0x20)
            j.add("\\u%04X", ch);
        else
            j.add("%c", ch);
    }
}

void copy_text(char* out, size_t size, const std::string& text)
{
    // Size 0 has to leave here, since size - 1 below would wrap and let the whole text be copied.
    if (!out || size == 0)
        return;
    // Text that is too long is cut without notice; with size 1 only the terminator is written.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// A null out means the caller does not want that value. The cast narrows where the types differ: a
// 64-bit counter handed to a uint32_t keeps its low 32 bits.
template <typename T, typename V>
void put(T* out, V value)
{
    if (out)
        *out = static_cast<T>(value);
}

// With at set, the item also carries the candidate's number, its segment and device_touch, which a
// filtered list needs because position no longer gives the number.
void add_candidate(Json& j, int32_t c, bool at)
{
    const Candidate& cand = g_cands[c];
    uint32_t live = 0;
    // Computed afresh from RAM without changing the candidate's state, so dumping does not
    // revalidate anything. When a range lies outside RAM, live prints as 0 and match is 0 even if
    // the stored CRC is 0 too.
    const bool computed = cand_live_crc(c, &live);
    if (at)
        j.add("{\"index\":%d,\"seg\":\"0x%08X\",", c, cand.segment);
    else
        j.add("{");
    // val_gen is the page-generation sum kept at the last validation and gen the sum now; when
    // they differ, pages under the ranges have changed since. State is 0 for valid, 1 for stale
    // and 2 for blacklisted.
    j.add("\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
          "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u",
          cand.phys | cand.segment, cand.state, cand.nranges, cand.crc, computed ? live : 0u,
          computed && live == cand.crc ? 1 : 0, cand.pagegen, cand_pagegen_sum(c), static_cast<int>(cand.owner),
          cand.shadow_passes);
    if (at)
        j.add(",\"device_touch\":%d", cand.interp_only);
    j.add("}");
}

// The CRC of a lazy manifest's ranges in RAM now; false when one lies
// outside RAM.
bool record_live_crc(const OverlayManRecord& r, uint32_t* crc)
{
    const uint8_t* ram = memory_get_ram_ptr();
    // One running CRC goes through all ranges in manifest order and is inverted once at the end,
    // so changing the order changes the result.
    uint32_t v = 0xFFFFFFFFu;
    for (int k = 0; k < r.nranges; k++) {
        const uint32_t start = r.start[k] & k_phys;
        // The end is added in 64 bits, since in 32 bits start 0x100 with len 0xFFFFFF80 would wrap
        // to 0x80 and pass. An empty range also fails the record.
        if (!ram || start >= 0x800000u || r.len[k] == 0 || static_cast<uint64_t>(start) + r.len[k] > g_psx_ram_size)
            return false;
        v = crc32_update(v, ram + (start & g_psx_ram_mask), r.len[k]);
    }
    *crc = ~v;
    return true;
}

// Indexed by MIPS register number, so the order must stay: entry 29 is sp and entry 31 is ra.
constexpr const char* k_reg_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

}  // namespace

extern "C" {

void overlay_loader_get_status(int* active, int32_t* valid, int32_t* examined, char* root, size_t root_size,
                               char* game, size_t game_size, uint32_t* regions, int32_t cap, int32_t* region_count,
                               uint32_t* last_crc, int32_t* last_found)
{
    put(active, g_cfg.active);
    put(valid, g_counters.valid);
    put(examined, g_examined_count);
    copy_text(root, root_size, g_cfg.root);
    copy_text(game, game_size, g_cfg.game);
    int32_t n = 0;
    // Stops at the caller's cap, and region_count tells how many were copied, not how many exist.
    // With 10 examined and a cap of 4, examined is 10 and region_count 4; a null regions gives 0.
    for (; regions && n < cap && n < g_examined_count; n++)
        regions[n] = g_examined[n];
    put(region_count, n);
    put(last_crc, g_counters.last_crc);
    put(last_found, g_counters.last_found);
}

void overlay_loader_get_counters(uint32_t* dlls, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* native_dispatches, uint64_t* interp_dispatches, uint64_t* stale_blocks,
                                 uint32_t* self_mod_pc, uint32_t* self_mod_addr, uint32_t* self_mod_size,
                                 uint32_t* dlls_again, uint32_t* revalidations)
{
    const Counters& c = g_counters;
    put(dlls, g_owner_count);
    put(invalidations, c.invalidations);
    put(no_manifest, c.no_manifest);
    put(native_dispatches, c.native_dispatches);
    put(interp_dispatches, c.interp_dispatches);
    put(stale_blocks, c.stale_blocks);
    put(self_mod_pc, c.self_mod_pc);
    put(self_mod_addr, c.self_mod_addr);
    put(self_mod_size, c.self_mod_size);
    put(dlls_again, g_owner_count);
    put(revalidations, c.revalidations);
}

void overlay_loader_get_reload_debug(int32_t* valid, uint32_t* self_mod, int32_t* candidates, int32_t* dlls,
                                     uint32_t* last_crc, uint32_t* rehash, uint32_t* rehash_miss,
                                     uint32_t* last_crc_again)
{
    const Counters& c = g_counters;
    put(valid, c.valid);
    put(self_mod, c.self_mod);
    put(candidates, g_cand_count);
    put(dlls, g_owner_count);
    put(last_crc, c.last_crc);
    put(rehash, c.rehash);
    put(rehash_miss, c.rehash_miss);
    put(last_crc_again, c.last_crc);
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    put(total_us, g_counters.load_us_total);
    put(max_us, g_counters.load_us_max);
    put(last_us, g_counters.load_us_last);
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppress, uint64_t* none, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered)
{
    const IrqGate& g = g_irq_gate;
    put(unit, g.skip_unit);
    put(suppress, g.skip_suppress);
    put(none, g.skip_none);
    put(sr, g.skip_sr);
    put(delivery, g.skip_delivery);
    put(entered, g.entered);
}

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_addr)
{
    put(calls, g_shadow.calls);
    put(divergences, g_shadow.divergences);
    // Stays 0 until a divergence's registers have been captured.
    put(first_addr, g_shadow_detail.captured ? g_shadow_detail.addr : 0u);
}

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count)
{
    put(owner, g_bad_entry_owner);
    put(pc, g_bad_entry_pc);
    put(count, g_counters.bad_entries);
}

// Reading clears the counts, so each call reports the busiest slot since the call before, and two
// readers would take counts from each other.
void overlay_loader_take_hot_native(uint32_t* addr, uint64_t* calls)
{
    uint32_t best_addr = 0;
    uint64_t best = 0;
    if (g_hot_on) {
        for (HotEntry& h : g_hot) {
            // Strictly greater, so on a tie the lower slot wins, and when nothing was called both
            // answers are 0.
            if (h.calls > best) {
                best = h.calls;
                best_addr = h.addr;
            }
            h.calls = 0;
        }
    }
    put(addr, best_addr);
    put(calls, best);
}

// Counts the candidates valid now; stale and blacklisted ones are in the table but not in this
// number.
int32_t overlay_loader_registered_count(void) { return g_counters.valid; }
uint64_t overlay_loader_gen_fastpath(void) { return g_counters.fast_hits; }
int32_t overlay_loader_range_link_count(void) { return g_page_link_count; }
int overlay_loader_range_index_overflow(void) { return g_page_links_overflow ? 1 : 0; }
int32_t overlay_loader_lazy_manifest_count(void) { return g_lazy_count; }
int overlay_loader_lazy_manifest_overflow(void) { return g_lazy_overflow ? 1 : 0; }
uint64_t overlay_loader_candidate_overflow(void) { return g_counters.cand_overflow; }
uint64_t overlay_loader_pair_aliases(void) { return g_counters.pair_aliases; }
uint64_t overlay_loader_segment_alias_interp(void) { return g_counters.alias_interp; }
uint64_t overlay_loader_segment_native(void) { return g_counters.alias_native; }

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* valid)
{
    if (valid)
        *valid = 0;
    return g_counters.last_crc;
}

void overlay_loader_cps_probe_set(uint32_t addr)
{
    // Rearming starts over with count 0 and no lookup. The segment is masked off, so 0x80012340
    // and 0xA0012340 set the same probe.
    g_probe = {1, addr & k_phys, 0, 0, -2, -1, -1, -1, 0};
}

void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* count, uint32_t* found_addr, int32_t* cand,
                                  int32_t* ranges, int32_t* matched, int32_t* outcome, int32_t* in_range)
{
    const Probe& p = g_probe;
    put(addr, p.addr);
    put(count, p.count);
    put(found_addr, p.found_addr);
    put(cand, p.cand);
    put(ranges, p.ranges);
    put(matched, p.matched);
    put(outcome, p.outcome);
    put(in_range, p.in_range);
}

int overlay_loader_dump_native_ring(char* buf, size_t size)
{
    Json j(buf, size);
    j.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
          overlay_loader_get_native_exec(), static_cast<unsigned long long>(g_counters.native_calls),
          static_cast<unsigned long long>(g_counters.would_run), overlay_loader_native_inprogress());
    int items = 0;
    // Newest first, each slot at most once. The margin keeps space for the item and the closing
    // brackets, and a full buffer ends the list early, so the answered length covers only the
    // items listed.
    for (int k = 0; k < k_ring_cap && j.room_for_item(140); k++) {
        // The mask works as a modulo because k_ring_cap is a power of two, also when the
        // subtraction wraps below 0. With next number 3 it reads slots 2 and 1, then slot 0, whose
        // seq of 0 ends the list while the ring has not filled.
        const RingEntry& e = g_native_ring[(g_native_ring_seq - 1 - static_cast<uint64_t>(k)) & (k_ring_cap - 1)];
        if (e.seq == 0)
            break;
        j.item_start(&items);
        j.add("{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", e.addr, e.crc,
              e.frame, static_cast<unsigned long long>(e.seq), e.returned);
    }
    j.add("]}");
    return j.length();
}

int overlay_loader_dump_candidates(char* buf, size_t size)
{
    Json j(buf, size);
    j.add("[");
    int items = 0;
    // No number is printed here: an item's position in the array is its candidate number, so
    // skipping one would break that.
    for (int32_t c = 0; c < g_cand_count && j.room_for_item(160); c++) {
        j.item_start(&items);
        add_candidate(j, c, false);
    }
    j.add("]");
    return j.length();
}

int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, size_t size)
{
    Json j(buf, size);
    j.add("[");
    int items = 0;
    for (int32_t c = 0; c < g_cand_count && j.room_for_item(180); c++) {
        // Compares physical addresses, so candidates of every segment at this address are listed,
        // in whatever state; seg tells them apart.
        if (g_cands[c].phys != (addr & k_phys))
            continue;
        j.item_start(&items);
        add_candidate(j, c, true);
    }
    j.add("]");
    return j.length();
}

int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, size_t size)
{
    const uint32_t phys = addr & k_phys;
    Json j(buf, size);
    j.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", lazy_region_base(phys));
    int items = 0;
    for (int32_t m = g_lazy_hash_head[lazy_hash(addr)]; m >= 0 && j.room_for_item(320); m = g_lazy[m].next_hash) {
        const LazyMan& lm = g_lazy[m];
        const OverlayManRecord& r = lm.rec;
        // Different addresses can share a hash chain, so the records of others are passed over.
        if ((r.addr & k_phys) != phys)
            continue;
        // Null when the record's entry number lies outside the cache index; the item is then still
        // written, with an empty file name and zeros for the entry's fields.
        const CacheEntry* e = cache_entry(lm.entry);
        const char* path = e ? e->path.c_str() : "";
        const char* slash = std::strrchr(path, '/');
        uint32_t live = 0;
        const bool computed = record_live_crc(r, &live);
        bool contains = (r.addr & k_phys) == phys;
        for (int k = 0; k < r.nranges && !contains; k++)
            contains = phys - (r.start[k] & k_phys) < r.len[k];
        j.item_start(&items);
        j.add("{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"", m, lm.entry,
              e ? e->region : 0u, r.addr);
        // The name goes in between two formatted parts because it needs escaping; a plain %s would
        // let a quote in it end the string early.
        add_name(j, slash ? slash + 1 : path);
        j.add("\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
              "\"contains\":%d}",
              e ? e->records : 0, e ? e->indexed : 0, e && loaded_path_known(path) ? 1 : 0, r.crc,
              computed ? live : 0u, computed && live == r.crc ? 1 : 0, contains ? 1 : 0);
    }
    j.add("]}");
    return j.length();
}

int overlay_loader_dump_shadow(char* buf, size_t size)
{
    const ShadowState& s = g_shadow;
    Json j(buf, size);
    j.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
          "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
          g_diff.mode, static_cast<unsigned long long>(s.calls), static_cast<unsigned long long>(s.divergences),
          static_cast<unsigned long long>(s.skipped), static_cast<unsigned long long>(g_counters.diff_gated), s.running,
          overlay_loader_get_native_exec(), s.escapes, s.escapes_native);
    int items = 0;
    for (int32_t k = 0; k < g_shadow_rec_count && j.room_for_item(200); k++) {
        const ShadowRecord& r = g_shadow_recs[k];
        j.item_start(&items);
        // The three ram fields are constants, since a ShadowRecord holds only register, cycle and
        // trace differences; they keep the item's shape for readers.
        j.add("{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":-1,\"ram_native\":\"0x00000000\","
              "\"ram_interp\":\"0x00000000\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
              "\"replay_ops\":%d,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
              "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
              static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi,
              r.lo, static_cast<unsigned long long>(r.cycle_native), static_cast<unsigned long long>(r.cycle_interp),
              r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected, r.trace_actual);
    }
    j.add("]}");
    return j.length();
}

int overlay_loader_dump_shadow_detail(char* buf, size_t size)
{
    const ShadowDetail& d = g_shadow_detail;
    Json j(buf, size);
    j.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", d.captured, d.addr);
    int items = 0;
    // Until a divergence is captured the list stays empty, as the stored registers mean nothing
    // yet.
    for (int r = 0; r < 32 && d.captured && j.room_for_item(128); r++) {
        // Only registers that differ are listed, while hi and lo are printed below even when
        // equal. An empty list with captured 1 can thus mean that the difference lies elsewhere.
        if (d.native[r] == d.interp[r])
            continue;
        j.item_start(&items);
        j.add("{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", r, k_reg_names[r], d.native[r],
              d.interp[r]);
    }
    j.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          d.hi_native, d.hi_interp, d.lo_native, d.lo_interp);
    return j.length();
}

}  // extern "C"
