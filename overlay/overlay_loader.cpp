// The overlay loader's entry points the machine core calls: its part in
// thread switches and escapes, and running native candidates for the
// addresses the second dispatcher offers. A candidate runs only while its
// guest bytes still match (overlay_candidates.cpp); otherwise, and for any
// address without one, the interpreter runs the code. An address without a
// candidate has the cache searched for a library once (lazy loading), and a
// miss is remembered until code is written or a library loads. In
// continuation-style builds an address inside a native function's ranges
// resumes that function there (a range candidate). In diff mode a candidate
// is first compared against the interpreter (overlay_native.cpp).
#include "overlay/overlay_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/data_shards.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "platform/clock.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "state/netplay.h"

extern uint64_t s_frame_count;

namespace kv_overlay {

// Candidate indices of the native calls in progress, outermost first. run_native pushes and pops
// them, and overlay_loader_active_write_check walks them to find running code that a store has
// hit.
int32_t g_active_stack[k_active_cap];
int32_t g_active_depth = 0;
std::atomic<uint32_t> g_native_inprogress{0};
int32_t g_native_bad_entry = 0;
uint32_t g_bad_entry_owner = 0, g_bad_entry_pc = 0;
RingEntry g_native_ring[k_ring_cap];
// The sequence number masked with k_ring_cap - 1 picks the ring slot, so the capacity has to be a
// power of two.
uint64_t g_native_ring_seq = 1;
HotEntry g_hot[k_hot_cap];
int g_hot_on = 0;
uint32_t g_examined[k_examined_cap];
int32_t g_examined_count = 0;
DiffSwitches g_diff = {0, 0};

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

constexpr int k_block_cap = 64;
// Both table sizes are used as masks (size - 1) when a slot is picked, so they must stay powers of
// two.
constexpr int k_miss_slots = 16384;
constexpr int k_range_slots = 16384;
constexpr uint32_t k_diff_passes = 32;

int s_native_exec = 1;
uint32_t s_block[k_block_cap];
int s_block_count = 0;
uint64_t s_block_hits = 0;

// A remembered miss. It holds only while the address and all three generations equal the current
// ones, so raising one counter drops every remembered miss without touching the table.
struct MissEntry {
    uint32_t addr, dirty_gen, watch_gen, lazy_gen;
};
MissEntry s_miss[k_miss_slots];
// Starts at 1 and skips 0 on wrap-around, so a zeroed slot cannot pass for a remembered miss of
// address 0.
uint32_t s_watch_gen = 1;

// A generation of 0 never matches: g_range_cand_gen starts at 1.
struct RangeSlot {
    uint32_t key, gen;
    int32_t result;
};
RangeSlot s_range[k_range_slots];

// A switch variable is on when set, non-empty and not beginning with '0'.
bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

void miss_clear() { std::memset(s_miss, 0, sizeof s_miss); }

bool block_has(uint32_t phys)
{
    for (int i = 0; i < s_block_count; i++)
        if (s_block[i] == phys)
            return true;
    return false;
}

// Reads numbers separated by blanks, tabs or commas. Base 0 lets strtoul take decimal, 0x
// hexadecimal and leading-zero octal. "0x80012340,foo 65536" adds two addresses and skips foo. A
// value of 0 is dropped, and so are new addresses once the list is full, since the add's -1 is not
// looked at.
void seed_native_block(const char* text)
{
    const char* p = text;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
            continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) {  // not a number: skip the word
            while (*p && *p != ' ' && *p != '\t' && *p != ',')
                p++;
            continue;
        }
        p = end;
        if (v != 0)
            overlay_loader_native_block_add(static_cast<uint32_t>(v));
    }
    set_msg("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", s_block_count, s_block_count == 1 ? "y" : "ies",
            text);
}

bool plain_segment(uint32_t seg) { return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u; }

// Index slots are keyed by physical address, so one chain can mix candidates of several segments
// and the segment has to be compared too. Guest bytes are not checked here; dispatch does that.
bool has_candidate(uint32_t addr)
{
    const int32_t slot = cand_index_find(addr & k_phys);
    if (slot < 0)
        return false;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        if (g_cands[c].segment == (addr & 0xE0000000u))
            return true;
    return false;
}

// The unsigned subtraction tests both ends at once, because an address below the start wraps to a
// huge value. With start 0x10000 and length 0x100, 0xFFFC gives 0xFFFFFFFC and fails, 0x100FC
// gives 0xFC and passes, and 0x10100 gives 0x100 and fails.
bool in_ranges(const Candidate& c, uint32_t phys)
{
    for (int k = 0; k < c.nranges; k++)
        if (phys - c.start[k] < c.len[k])
            return true;
    return false;
}

// Ranges are half-open, so two that merely touch do not overlap: 0x10000 with length 0x100 and one
// starting at 0x10100 give false.
bool ranges_overlap(const Candidate& a, const Candidate& b)
{
    for (int i = 0; i < a.nranges; i++)
        for (int k = 0; k < b.nranges; k++)
            if (a.start[i] < b.start[k] + b.len[k] && b.start[k] < a.start[i] + a.len[i])
                return true;
    return false;
}

// Whether diff mode wants candidate c compared against the interpreter: the
// first comparisons of every candidate, or, with a diff address, the
// candidate at it, around it, or overlapping the one at it.
bool diff_applies(int32_t c, uint32_t addr)
{
    const Candidate& cand = g_cands[c];
    if (!g_diff.mode || (addr & k_phys) < 0x10000u)
        return false;
    // Without a diff address a candidate is compared until its shadow_passes reaches 32, and from
    // then on it is treated like a normal one.
    if (g_diff.addr == 0)
        return cand.shadow_passes < k_diff_passes;
    const uint32_t want = g_diff.addr & k_phys;
    if (cand.phys == want || in_ranges(cand, want))
        return true;
    const int32_t slot = cand_index_find(want);
    // The wanted address may itself be the entry of other candidates. Comparing whatever shares
    // bytes with one of them covers a library that splits the same code differently.
    if (slot >= 0)
        for (int32_t o = g_cand_index[slot].head; o >= 0; o = g_cands[o].next)
            if (o != c && ranges_overlap(cand, g_cands[o]))
                return true;
    return false;
}

// Interrupts that fell due while native code ran, taken when it returns
// (within the cycle budget only once it has passed since the last check).
void post_dispatch_pump(CPUState* ctx)
{
    IrqGate& g = g_irq_gate;
    if (g.budget != 0) {
        const uint64_t now = psx_get_cycle_count();
        // A last_cycle of all ones means no check has happened yet, so the first one goes through
        // at once. With a budget of 1000 and a last check at 5000, a return at 5900 is suppressed
        // and one at 6000 is taken and becomes the new mark.
        if (g.last_cycle != ~0ull && now - g.last_cycle < g.budget) {
            g.suppressed++;
            return;
        }
        g.last_cycle = now;
    }
    if (ctx->pc != 0)
        psx_check_interrupts_at(ctx, ctx->pc);
    else
        psx_check_interrupts(ctx);
}

// Runs candidate c with its library's cycle flush armed; false when its code
// reported an entry it cannot serve (the interpreter then runs it). A range
// candidate resumes at addr. What it changes is kept in a unit frame, which
// a long jump out of the native code puts back.
bool run_native(CPUState* ctx, uint32_t addr, int32_t c, bool range)
{
    const Candidate& cand = g_cands[c];
    // The resume address is handed over in pc, so it must be set before the function is called. An
    // exact candidate starts at its own entry and needs no pc from here.
    if (range)
        ctx->pc = addr;
    const int32_t unit = unit_enter();
    RingEntry& ring = g_native_ring[g_native_ring_seq & (k_ring_cap - 1)];
    // The last field, returned, starts at 0 and is set to 1 after the call. It stays 0 for a call
    // that left by a long jump, because the code after the call is then skipped.
    ring = {addr, cand.crc, static_cast<uint32_t>(s_frame_count), g_native_ring_seq++, 0};
    g_counters.native_calls++;
    // The outer value is kept on this frame, so after a nested native call the address in progress
    // is again that of the enclosing function, or 0 at the outermost level.
    const uint32_t inprogress = g_native_inprogress.load(std::memory_order_relaxed);
    g_native_inprogress.store(cand.phys | cand.segment, std::memory_order_relaxed);
    if (g_hot_on) {
        HotEntry& h = g_hot[hot_slot(addr)];
        if (h.addr == addr) {
            h.calls++;
        } else {
            h.addr = addr;
            h.calls = 1;
        }
    }
    // With a full stack the call still runs but is not recorded, so the write check cannot see it.
    // The flag keeps the pop matched to the push.
    const bool pushed = g_active_depth < k_active_cap;
    if (pushed)
        g_active_stack[g_active_depth++] = c;
    g_counters.native_dispatches++;

    call_with_flush(ctx, c);
    // The pump comes before the pop, so this candidate still counts as running while interrupts
    // are checked. During a comparison the pump is left out.
    if (g_irq_gate.post_pump && !psx_overlay_shadow_diff_active())
        post_dispatch_pump(ctx);

    if (pushed)
        g_active_depth--;
    ring.returned = 1;
    g_native_inprogress.store(inprogress, std::memory_order_relaxed);
    unit_leave(unit);
    // The flag is cleared as it is read, so it cannot be blamed on the next call. The dispatch
    // counted in advance is taken back, while native_calls keeps counting the attempt.
    if (g_native_bad_entry) {
        g_native_bad_entry = 0;
        g_counters.native_dispatches--;
        return false;
    }
    return true;
}

// Addresses that may search the cache and have a miss remembered: the first 64 KiB, everything
// from the region floor up, and written pages in between. Others can still run a candidate that is
// already registered.
bool eligible(uint32_t addr)
{
    const uint32_t phys = addr & k_phys;
    return phys < 0x10000u || phys >= g_overlay_region_floor || dirty_ram_is_dirty(addr);
}

// Runs nothing itself. It counts the dispatch, separately for addresses outside the 0x80000000
// segment, and returns the 0 that tells the caller to interpret the address.
int interpret(uint32_t addr)
{
    g_counters.interp_dispatches++;
    if ((addr & 0xE0000000u) != 0x80000000u)
        g_counters.alias_interp++;
    return 0;
}

int ran_native(uint32_t addr)
{
    if ((addr & 0xE0000000u) != 0x80000000u)
        g_counters.alias_native++;
    return 1;
}

// The valid candidate c, unless a switch or the block list keeps it back
// (counted as would-run) or it reported an entry it cannot serve. In diff
// mode an exact candidate is compared against the interpreter instead; a
// range candidate diff mode wants is interpreted (a resumed function cannot
// be compared), but the function under comparison runs natively when its own
// replay re-enters it. outcome, when given, is the probe's.
int run_candidate(CPUState* ctx, uint32_t addr, int32_t c, bool range, int32_t* outcome)
{
    int32_t none = 0;
    // Outcome codes set here: 2 ran natively, 3 interpret-only candidate, 4 held back by the exec
    // switch or block list, 5 taken by diff mode. In the ordinary path 2 is written after the run,
    // so a refused entry leaves the caller's earlier value in place.
    int32_t& out = outcome ? *outcome : none;
    if (c == g_shadow.cand) {
        out = 2;
        return run_native(ctx, addr, c, range) ? ran_native(addr) : interpret(addr);
    }
    // Tested ahead of diff mode, so an interpret-only candidate is not handed to a comparison
    // either.
    if (g_cands[c].interp_only) {
        out = 3;
        return interpret(addr);
    }
    if (diff_applies(c, addr)) {
        if (range) {
            g_counters.diff_gated++;
            out = 5;
            return interpret(addr);
        }
        // Comparisons do not nest. While one is running, other exact candidates fall through to
        // the ordinary switches below and may run natively inside it.
        if (!g_shadow.running) {
            out = 5;
            return shadow_compare(ctx, addr, c) ? 1 : interpret(addr);
        }
    }
    if (!s_native_exec) {
        g_counters.would_run++;
        out = 4;
        return interpret(addr);
    }
    // A resumed function is held back when either its entry or the resume address is on the list;
    // for an exact candidate the entry alone is looked up.
    if (block_has(g_cands[c].phys) || (range && block_has(addr & k_phys))) {
        s_block_hits++;
        g_counters.would_run++;
        out = 4;
        return interpret(addr);
    }
    if (!run_native(ctx, addr, c, range))
        return interpret(addr);
    out = 2;
    return ran_native(addr);
}

// One bit per 4 KiB page, 32 pages to a word. Page 71 is bit 7 of word 2.
bool page_dirty(uint32_t page) { return (dirty_ram_get_bitmap_word(page >> 5) >> (page & 31u)) & 1u; }

// The start of the run of written pages that holds phys, not below the floor.
uint32_t region_base(uint32_t phys)
{
    // Lowest page the walk may reach: 0 for the first 64 KiB, page 16 between there and the region
    // floor, else the floor's own page. For phys 0x12345 below the region floor, with pages 0x0F
    // to 0x11 written, the walk stops at page 0x10 and the base is 0x10000.
    uint32_t floor = 0;
    if (phys > 0xFFFFu)
        floor = phys < g_overlay_region_floor ? 16u : g_overlay_region_floor >> 12;
    // The page holding phys is taken without testing it; the pages below it must be marked written
    // for the walk to go on.
    uint32_t page = phys >> 12;
    while (page > floor && page_dirty(page - 1))
        page--;
    return page << 12;
}

void note_examined(uint32_t base)
{
    for (int32_t i = 0; i < g_examined_count; i++)
        if (g_examined[i] == base)
            return;
    if (g_examined_count < k_examined_cap)
        g_examined[g_examined_count++] = base;
}

// Whether the lazy manifest's record matches live RAM now (page generations
// first, then CRC and delay slots).
bool lazy_man_matches(int32_t m)
{
    LazyMan& lm = g_lazy[m];
    const OverlayManRecord& r = lm.rec;
    uint32_t sum = 0;
    for (int k = 0; k < r.nranges; k++)
        sum += overlay_watch_pagegen_sum(r.start[k] & k_phys, r.len[k]);
    // An unchanged sum of page generations means the last verdict still stands, good or bad, and
    // the hashing is skipped. The k_lazy_never state forces the first check, when the stored sum
    // means nothing yet.
    if (lm.state != k_lazy_never && sum == lm.sum)
        return lm.state == k_lazy_valid;
    lm.sum = sum;
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t crc = 0xFFFFFFFFu;
    bool ok = ram != nullptr;
    // The ranges are hashed as one stream in record order, starting from all ones and inverted at
    // the end, so reordering them would change the CRC. An empty range, or one that leaves RAM,
    // fails the record before its bytes are read.
    for (int k = 0; k < r.nranges && ok; k++) {
        const uint32_t start = r.start[k] & k_phys;
        if (start >= 0x800000u || r.len[k] == 0 || start + r.len[k] > g_psx_ram_size)
            ok = false;
        else
            crc = crc32_update(crc, ram + (start & g_psx_ram_mask), r.len[k]);
    }
    // Published on a mismatch too, so diagnostics can show what RAM really hashed to; 0 stands for
    // ranges that could not be hashed.
    g_counters.last_crc = ok ? ~crc : 0;
    ok = ok && ~crc == r.crc && ranges_delay_slots_hashed(r.start, r.len, r.nranges);
    lm.state = ok ? k_lazy_valid : k_lazy_stale;
    return ok;
}

// Whether the lazy index holds a function at addr.
bool lazy_entry_at(uint32_t addr)
{
    for (int32_t m = g_lazy_hash_head[lazy_hash(addr)]; m >= 0; m = g_lazy[m].next_hash)
        if (g_lazy[m].rec.addr == addr)
            return true;
    return false;
}

// Turning away failed, suppressed and already loaded libraries is also what lets the retry loop in
// try_load_region move on to another entry.
bool entry_loadable(const CacheEntry* e)
{
    return e && !e->load_failed && !e->suppressed && !loaded_path_known(e->path.c_str());
}

// Every lazy manifest of entry n validates now.
bool bundle_matches(int n)
{
    const CacheEntry* e = cache_entry(n);
    // If some records did not get into the lazy index, walking the list would check just part of
    // the library, so such an entry cannot count as a full match.
    if (e->records < 1 || e->records != e->indexed)
        return false;
    for (int32_t m = g_lazy_bundle_head[n]; m >= 0; m = g_lazy[m].next_bundle)
        if (!lazy_man_matches(m))
            return false;
    return true;
}

// Higher tier, then the newer file, then the path that sorts later.
bool better(int a, int b)
{
    if (b < 0)
        return true;
    const CacheEntry *x = cache_entry(a), *y = cache_entry(b);
    if (x->rank != y->rank)
        return x->rank > y->rank;
    // Time and then path break ties, so the choice between libraries of equal rank does not depend
    // on the order in which the lists are walked.
    if (x->modified != y->modified)
        return x->modified > y->modified;
    return x->path > y->path;
}

// Offers the library behind manifest m for two rankings. It can be the exact pick when its region
// starts at base, with this one function matching, and the bundle pick when every function it has
// matches RAM, wherever its region starts.
void consider(int32_t m, uint32_t base, int* exact, int* bundle)
{
    const int n = g_lazy[m].entry;
    const CacheEntry* e = cache_entry(n);
    if (!entry_loadable(e) || !lazy_man_matches(m))
        return;
    if ((e->region & k_phys) == base && better(n, *exact))
        *exact = n;
    if (bundle_matches(n) && better(n, *bundle))
        *bundle = n;
}

// Loads the best library of the cache that covers segment|phys and matches
// RAM now; 1 when one was loaded.
int try_load_region(uint32_t seg, uint32_t phys)
{
    // Neither a frozen loader nor a netplay resimulation may change the set of loaded libraries,
    // so both get the answer for nothing found.
    if (g_cfg.load_freeze || psx_netplay_is_resimulating())
        return 0;
    const uint32_t base = region_base(phys);
    note_examined(base);
    const uint32_t addr = seg | phys;
    // Each failed load marks its entry, so the next pass picks a different one. The entry count
    // therefore bounds the attempts.
    for (int attempt = 0; attempt < cache_index_count(); attempt++) {
        int exact = -1, bundle = -1;
        for (int32_t m = g_lazy_hash_head[lazy_hash(addr)]; m >= 0; m = g_lazy[m].next_hash)
            if (g_lazy[m].rec.addr == addr)
                consider(m, base, &exact, &bundle);
        // No exact library has a function starting at the address, so functions that contain it
        // are tried through the per-page lists. Here the segment and the region base must both
        // agree, even for a bundle pick. The limit keeps the page index inside the 8 MiB the lists
        // cover.
        if (exact < 0 && phys < 0x800000u) {
            int by_page_exact = -1, by_page_bundle = -1;
            for (int32_t l = g_lazy_page_head[phys >> 12]; l >= 0; l = g_lazy_links[l].next) {
                const int32_t m = g_lazy_links[l].cand;
                const OverlayManRecord& r = g_lazy[m].rec;
                if (r.addr == addr || (r.addr & 0xE0000000u) != seg ||
                    (cache_entry(g_lazy[m].entry)->region & k_phys) != base)
                    continue;
                bool inside = false;
                for (int k = 0; k < r.nranges && !inside; k++)
                    inside = phys - (r.start[k] & k_phys) < r.len[k];
                if (inside)
                    consider(m, base, &by_page_exact, &by_page_bundle);
            }
            exact = by_page_exact;
            if (bundle < 0)
                bundle = by_page_bundle;
        }
        // A fully matching bundle wins unless the exact pick has a strictly higher rank. Ranks 1
        // for the bundle and 2 for the exact pick choose the exact one; 2 and 2 choose the bundle.
        int pick = bundle;
        if (pick < 0 || (exact >= 0 && cache_entry(exact)->rank > cache_entry(bundle)->rank))
            pick = exact;
        if (pick < 0)
            return 0;
        CacheEntry* e = cache_entry(pick);
        image_warm_cancel(pick);
        g_counters.last_found = 1;
        // The path is copied here and the entry fetched again after a failed load, so neither
        // relies on the cache index staying put while the library loads.
        const std::string path = e->path;
        if (load_one_dll(path.c_str(), nullptr) >= 1)
            return 1;
        e = cache_entry(pick);
        if (e)
            e->load_failed = true;
    }
    return 0;
}

}  // namespace

namespace kv_overlay {

uint32_t lazy_region_base(uint32_t phys) { return region_base(phys); }

bool range_candidate_matches(int32_t c, uint32_t seg, uint32_t phys)
{
    const Candidate& cand = g_cands[c];
    if (cand.state == k_cand_blacklisted || cand.segment != seg || cand.nranges < 1 || !in_ranges(cand, phys))
        return false;
    // The entry must be the lowest address of the function's ranges. One entered at 0x12000 that
    // also has a range at 0x11F00 is not resumed this way. Validation comes last because it is the
    // costly test.
    uint32_t lowest = cand.start[0];
    for (int k = 1; k < cand.nranges; k++)
        lowest = std::min(lowest, cand.start[k]);
    return cand.phys == lowest && cand_validate(c);
}

int32_t overlay_find_by_range(uint32_t seg, uint32_t phys)
{
    if (!g_cfg.active || phys > 0x7FFFFFu)
        return -1;
    const uint32_t key = seg | phys;
    // A direct-mapped cache of answers. A hit is still checked against the address and the guest
    // bytes, since code can change without a new generation. A stored -1 is not served, so an
    // address without a function is searched again.
    RangeSlot& slot = s_range[(key * 14769u) & (k_range_slots - 1)];
    if (slot.key == key && slot.gen == g_range_cand_gen && slot.result >= 0 &&
        range_candidate_matches(slot.result, seg, phys))
        return slot.result;
    int32_t best = -1;
    auto consider = [&](int32_t c) {
        if (!range_candidate_matches(c, seg, phys))
            return;
        // The highest tier wins, and within a tier the highest candidate index.
        if (best < 0 || g_cands[c].tier > g_cands[best].tier || (g_cands[c].tier == g_cands[best].tier && c > best))
            best = c;
    };
    // After an overflow the page lists may lack candidates, so the whole table is scanned instead.
    if (g_page_links_overflow) {
        for (int32_t c = 0; c < g_cand_count; c++)
            consider(c);
    } else {
        // Links are numbered from 1 and stored at k - 1, so 0 ends a list and a zeroed head is an
        // empty one.
        for (int32_t k = g_page_head[phys >> 12]; k != 0; k = g_page_links[k - 1].next)
            consider(g_page_links[k - 1].cand);
    }
    slot = {key, g_range_cand_gen, best};
    return best;
}

void lazy_generation_bump()
{
    // Raising the number makes every remembered miss stale at once. On wrap-around old entries
    // could match again, so the table is cleared and counting restarts at 1.
    if (++g_counters.lazy_gen == 0) {
        miss_clear();
        g_counters.lazy_gen = 1;
    }
    g_examined_count = 0;
}

void loader_switches_reset()
{
    s_native_exec = 1;
    s_block_count = 0;
    s_block_hits = 0;
    s_watch_gen = 1;
    miss_clear();
    // Zeroed slots carry generation 0, which the range generation skips, so they cannot answer a
    // lookup.
    std::memset(s_range, 0, sizeof s_range);
    std::memset(g_native_ring, 0, sizeof g_native_ring);
    g_native_ring_seq = 1;
    std::memset(g_hot, 0, sizeof g_hot);
    g_hot_on = 0;
    g_examined_count = 0;
    g_diff = {0, 0};
    shadow_reset();
    g_probe = {0, 0, 0, 0, -2, -1, -1, -1, 0};
    g_irq_gate = IrqGate{};
    g_irq_gate.last_cycle = ~0ull;
    cache_config_reset();
}

void call_with_flush(CPUState* ctx, int32_t c)
{
    const Candidate& cand = g_cands[c];
    const int32_t phase = g_exec_phase;
    void (*const pending)(void) = g_overlay_flush_pending_cycles;
    // Must run before the pointer is replaced, or cycles the enclosing library has batched would
    // still be outstanding while the inner one runs and reads the counter.
    if (pending)
        pending();  // the enclosing library's cycles first
    g_overlay_flush_pending_cycles = cand.owner < static_cast<uint32_t>(k_owner_cap) ? g_owner_flush[cand.owner] : nullptr;
    g_exec_phase = PSX_PHASE_OVERLAY;
    cand.fn(ctx);
    // The pointer is read again rather than remembered, so what is flushed is whatever is
    // installed when the function returns. After that the enclosing library's flush and phase go
    // back.
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = pending;
    g_exec_phase = phase;
}

}  // namespace kv_overlay

extern "C" {
int32_t g_call_unit_depth = 0;
int32_t g_overlay_native_candidates = 0;

void overlay_loader_note_code_write(void)
{
    if (++s_watch_gen == 0) {
        miss_clear();
        s_watch_gen = 1;
    }
}

int overlay_loader_init(const char* root, const char* game, uint32_t hash)
{
    // Refused before any state is touched, so the loader keeps the configuration it had.
    if (!root || !root[0] || !cache_game_id_valid(game)) {
        set_msg("overlay cache: game id '%s' does not name one directory below the cache root -- overlays stay "
                "interpreted",
                game ? game : "");
        return 0;
    }
    const uint64_t start_ns = KestravinV4::host_clock_mono_ns();
    g_hot_on = env_on("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
    overlay_fp_enabled();  // read once, before the first dispatch
    g_page_links_overflow = false;
    g_range_cand_gen++;  // every cached range answer is forgotten
    if (g_range_cand_gen == 0)
        g_range_cand_gen = 1;
    // Root and game are cut to 511 and 63 characters.
    g_cfg.root.assign(root, std::min<size_t>(std::strlen(root), 511));
    g_cfg.game.assign(game, std::min<size_t>(std::strlen(game), 63));
    g_cfg.hash = hash;
    g_cfg.active = 1;  // scanning and preloading need it; nothing dispatches before init returns
    ds_init(g_cfg.root.c_str(), g_cfg.game.c_str());
    overlay_loader_callbacks();
    scan_cache_dir();
    load_bios_resident_shards();
    image_warm_start(start_ns + k_warm_delay_ns);

    if (const char* blk = std::getenv("PSX_NATIVE_BLOCK"); blk && blk[0])
        seed_native_block(blk);
    if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
        s_native_exec = 0;
        set_msg("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    // Full suppression takes precedence: with both variables set, the rate limit is not read.
    if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_loader_set_irq_suppress(1, 0);
        set_msg("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char* r = std::getenv("PSX_OVERLAY_IRQ_RATELIMIT"); r && r[0]) {
        uint32_t rate = static_cast<uint32_t>(std::strtoul(r, nullptr, 0));
        // A rate of 0 would let no check through, so 0 or text that is not a number becomes 1,
        // which lets each one pass.
        if (rate == 0)
            rate = 1;
        overlay_loader_set_irq_suppress(1, rate);
        set_msg("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", rate);
    }
    if (const char* b = std::getenv("PSX_OVERLAY_IRQ_BUDGET"); b && b[0]) {
        // Text that is not a number gives 0, which post_dispatch_pump takes as no budget.
        g_irq_gate.budget = static_cast<uint32_t>(std::strtoul(b, nullptr, 0));
        g_irq_gate.last_cycle = ~0ull;
        set_msg("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g_irq_gate.budget);
    }
    if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
        g_irq_gate.no_cdrom = 1;
        set_msg("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        g_irq_gate.defer_cdrom = 1;
        set_msg("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (env_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
        g_irq_gate.post_pump = 1;
        g_irq_gate.last_cycle = ~0ull;
        set_msg("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (env_on("PSX_OVERLAY_DIFF")) {
        g_diff.mode = 1;
        set_msg("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (const char* d = std::getenv("PSX_OVERLAY_DIFF_ADDR"); d && d[0]) {
        // The address narrows diff mode but does not turn it on, and a value of 0 means no
        // restriction.
        g_diff.addr = static_cast<uint32_t>(std::strtoul(d, nullptr, 0));
        set_msg("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_diff.addr);
    }
    return 1;
}

int overlay_loader_set_native_exec(int on) { return s_native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec(void) { return s_native_exec; }
int overlay_loader_set_load_freeze(int on) { return g_cfg.load_freeze = on ? 1 : 0; }
int overlay_loader_load_frozen(void) { return g_cfg.load_freeze; }

int overlay_loader_native_block_add(uint32_t addr)
{
    const uint32_t phys = addr & k_phys;
    if (block_has(phys))
        return s_block_count;
    if (s_block_count >= k_block_cap)
        return -1;
    s_block[s_block_count++] = phys;
    return s_block_count;
}
void overlay_loader_native_block_clear(void)
{
    s_block_count = 0;
    s_block_hits = 0;
}
int overlay_loader_native_block_list(uint32_t* out, int capacity)
{
    for (int i = 0; i < s_block_count && i < capacity && out; i++)
        out[i] = s_block[i];
    return s_block_count;
}
uint64_t overlay_loader_native_block_hits(void) { return s_block_hits; }

void overlay_loader_clear_lazy_miss(void) { lazy_generation_bump(); }
uint32_t overlay_loader_native_inprogress(void) { return g_native_inprogress.load(std::memory_order_relaxed); }
uint32_t overlay_loader_get_inprogress(void) { return g_native_inprogress.load(std::memory_order_relaxed); }
int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }
void overlay_loader_native_nesting(int32_t* depth, uint32_t* inprogress)
{
    if (depth)
        *depth = g_active_depth;
    if (inprogress)
        *inprogress = g_native_inprogress.load(std::memory_order_relaxed);
}
void overlay_loader_set_native_nesting(int32_t depth, uint32_t inprogress)
{
    if (depth < 0 || depth > k_active_cap)
        return;  // the stack holds 64 entries; anything else would index outside it
    // Just the depth is put back, not the stack's contents. The entries below it must therefore
    // still belong to the enclosing calls, as they do when a checkpoint is restored within the
    // same nesting.
    g_active_depth = depth;
    g_native_inprogress.store(inprogress, std::memory_order_relaxed);
}
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc)
{
    for (int n = 0; n < cache_index_count(); n++) {
        const CacheEntry* e = cache_entry(n);
        // The cheap field tests come first, because bundle_matches may have to hash the RAM of
        // every function in the library.
        if (e->region == region && e->crc == crc && e->manifest_indexed && !e->load_failed && bundle_matches(n))
            return 1;
    }
    return 0;
}
int overlay_loader_is_candidate(uint32_t addr)
{
    const uint32_t p = addr & k_phys;
    // One bit per aligned word, 32 words to an element. For 0x10084 that is element 0x201, bit 1.
    // The segment is dropped, so a hit says that some segment has an entry there.
    return p < 0x800000u && (p & 3u) == 0 && ((g_exact_entry_bits[p >> 7] >> ((p >> 2) & 31u)) & 1u);
}

}  // extern "C"

namespace {

int dispatch(CPUState* ctx, uint32_t addr)
{
    if (!g_cfg.active)
        return 0;
    const uint32_t seg = addr & 0xE0000000u;
    if (plain_segment(seg)) {
        const uint32_t phys = addr & k_phys;
        const bool elig = eligible(addr);
        // Indexed by word address, so addresses 64 KiB apart share a slot, as do the same
        // address's segments. The later miss replaces the earlier one, which costs a new search
        // but gives no wrong answer.
        MissEntry& miss = s_miss[(addr >> 2) & (k_miss_slots - 1)];
        if (elig && miss.addr == addr && miss.dirty_gen == g_dirty_ram_code_gen && miss.watch_gen == s_watch_gen &&
            miss.lazy_gen == g_counters.lazy_gen)
            return interpret(addr);
        int32_t* outcome = nullptr;
        if (g_psx_cps_mode && probed(phys)) {
            g_probe.count++;
            g_probe.outcome = 0;
            outcome = &g_probe.outcome;
        }
        // Allows one successful library load per dispatch. After it the loop starts over so the
        // new candidates are found by the normal lookup, and a second pass cannot load again.
        bool retry = true;
        for (;;) {
            int32_t c = -1;
            bool chain = false;
            const int32_t slot = cand_index_find(phys);
            if (slot >= 0)
                for (int32_t k = g_cand_index[slot].head; k >= 0; k = g_cands[k].next) {
                    if (g_cands[k].segment != seg)
                        continue;
                    // Set even when the candidate is stale or blacklisted. The address is then
                    // known as a function entry, so it is not looked up as a resume point inside
                    // another function.
                    chain = true;
                    if (g_cands[k].state != k_cand_blacklisted && cand_validate(k)) {
                        c = k;
                        break;
                    }
                }
            if (c >= 0)
                return run_candidate(ctx, addr, c, false, outcome);
            bool tried = false;
            if (!chain) {
                int32_t r = -1;
                if (elig) {
                    if (g_psx_cps_mode)
                        r = overlay_find_by_range(seg, phys);
                    // A resume point inside a native function needs no library of
                    // its own, unless that function may only be interpreted.
                    if (r < 0 || (g_cands[r].interp_only && lazy_entry_at(addr))) {
                        // Notes that this pass has already searched the cache, so the search
                        // further down is not repeated for the same address.
                        tried = retry;
                        if (retry && try_load_region(seg, phys)) {
                            retry = false;
                            continue;
                        }
                    }
                }
                if (g_psx_cps_mode) {
                    // Addresses that are not eligible skipped the search above, so it is made here
                    // for them.
                    if (r < 0)
                        r = overlay_find_by_range(seg, phys);
                    if (outcome)
                        probe_found(phys, r);
                    if (r >= 0) {
                        const bool valid = cand_validate(r);
                        if (outcome) {
                            g_probe.matched = valid ? 1 : 0;
                            // A valid find is marked -1 for the moment; run_candidate replaces it
                            // unless the native code refuses the entry.
                            g_probe.outcome = valid ? -1 : 1;
                        }
                        if (valid)
                            return run_candidate(ctx, addr, r, true, outcome);
                    }
                }
            }
            // Reached without a search when candidates exist for the address but none matches RAM,
            // as after another overlay was loaded over the old one. The cache may hold a library
            // for the new bytes.
            if (retry && !tried && elig && try_load_region(seg, phys)) {
                retry = false;
                continue;
            }
            // Stored after every way to native code has failed, with the generations as they are
            // now, so the next dispatch here can go straight to the interpreter.
            if (elig)
                miss = {addr, g_dirty_ram_code_gen, s_watch_gen, g_counters.lazy_gen};
            break;
        }
    }
    return interpret(addr);
}

}  // namespace

extern "C" {

// With footprints on, a native run for an entry is logged as a call's is.
int overlay_loader_dispatch(CPUState* ctx, uint32_t addr)
{
    if (g_fp_on > 0 && eligible(addr) && overlay_loader_is_candidate(addr)) {
        OverlayRegsSnap before;
        overlay_regs_snap(&before, ctx);
        const int ran = dispatch(ctx, addr);
        // Logged when native code ran; an interpreted dispatch changed no registers here, so there
        // is nothing to record.
        if (ran)
            overlay_fp_log(addr & k_phys, &before, ctx, 1);
        return ran;
    }
    return dispatch(ctx, addr);
}

int overlay_loader_active_write_check(uint32_t o, uint32_t n)
{
    for (int32_t d = 0; d < g_active_depth; d++) {
        Candidate& c = g_cands[g_active_stack[d]];
        // Also covers recursion: a candidate that is on the stack twice is blacklisted and counted
        // once.
        if (c.state == k_cand_blacklisted)
            continue;
        for (int k = 0; k < c.nranges; k++) {
            const uint32_t s = c.start[k] & k_phys;
            // Half-open overlap test. A 4-byte store at 0x10100 misses a range of 0x100 bytes at
            // 0x10000, while one at 0x100FE hits it.
            if (o < s + c.len[k] && s < o + n) {
                if (c.state == k_cand_valid)
                    g_counters.valid--;
                // The call under way is not stopped. The state takes effect at the next dispatch,
                // which passes over blacklisted candidates.
                c.state = k_cand_blacklisted;
                g_counters.self_mod++;
                g_counters.self_mod_pc = g_debug_last_store_pc;
                g_counters.self_mod_addr = o;
                g_counters.self_mod_size = n;
                set_msg("blacklist self-mod entry 0x%08X (write 0x%08X)", c.phys | c.segment, o);
                break;
            }
        }
    }
    return g_active_depth;
}

// A call the interpreter reached: run as one call unit (native code inside
// takes no interrupt half-way), its registers logged before and after when
// footprints are on.
int overlay_loader_call_native(CPUState* ctx, uint32_t target)
{
    // Declines early, before a unit is opened, when neither a candidate nor the lazy index has a
    // function at the exact target. Passing this test is no promise: dispatch may still find the
    // bytes changed and return 0.
    if (!g_cfg.active || !s_native_exec || !plain_segment(target & 0xE0000000u) ||
        (!has_candidate(target) && !lazy_entry_at(target)))
        return 0;
    const bool fp = overlay_fp_enabled();
    OverlayRegsSnap before;
    if (fp)
        overlay_regs_snap(&before, ctx);
    const bool unit = overlay_unit_defer_enabled();
    const int32_t frame = unit ? unit_enter() : -1;
    if (unit)
        g_call_unit_depth++;
    const int ran = dispatch(ctx, target);
    if (unit) {
        // The depth drops before the frame is closed, the reverse of the order on entry, whether
        // or not native code ran.
        g_call_unit_depth--;
        unit_leave(frame);
    }
    if (fp && ran)
        overlay_fp_log(target & k_phys, &before, ctx, 1);
    return ran;
}

const char* overlay_loader_arch_abi(void) { return "linux-x64"; }
void overlay_loader_resync_validation_after_restore(void)
{
    // Flipping the top bit makes the stored page generation differ from the one last recorded, so
    // an old match cannot be reused for the restored RAM. The candidates' states are left alone.
    for (int32_t c = 0; c < g_cand_count; c++)
        g_cands[c].pagegen ^= 0x80000000u;
}
}
