// Native candidates: one per function of a registered overlay library, the
// unit the dispatcher validates and calls. A candidate holds the function
// and the guest ranges whose bytes must still have its manifest's CRC; it is
// never removed. Three indexes find them: the address index (open
// addressing, each address's chain ordered by tier, best first), the range
// page index (candidates by the 4 KiB pages their ranges touch) and the
// exact-entry bitmap the dispatcher tests before it asks.
#include <cstring>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"

namespace kv_overlay {

Candidate g_cands[k_cand_cap];
int32_t g_cand_count = 0;
IndexSlot g_cand_index[k_index_slots];
int32_t g_page_head[k_pages];
PageLink g_page_links[k_page_link_cap];
int32_t g_page_link_count = 0;
bool g_page_links_overflow = false;
uint32_t g_range_cand_gen = 1;
uint32_t g_exact_entry_bits[0x800000u / 4u / 32u];
Counters g_counters;

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

constexpr uint32_t k_ram_span = 0x800000u;

uint32_t index_hash(uint32_t phys) { return (phys * 31153u) & (k_index_slots - 1); }

// A range the loader can read: below 8 MiB, not empty, inside RAM.
bool range_in_ram(uint32_t start, uint32_t len)
{
    return start <= k_ram_span - 1 && len != 0 && static_cast<uint64_t>(start & g_psx_ram_mask) + len <= g_psx_ram_size;
}

uint32_t pagegen_sum(const Candidate& c)
{
    uint32_t sum = 0;
    for (int i = 0; i < c.nranges; i++)
        if (range_in_ram(c.start[i], c.len[i]))
            sum += overlay_watch_pagegen_sum(c.start[i] & g_psx_ram_mask, c.len[i]);
    return sum;
}

// The CRC-32 of the live bytes of every range in order; false when one lies
// outside RAM.
bool live_crc(const Candidate& c, uint32_t* crc)
{
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t r = 0xFFFFFFFFu;
    for (int i = 0; i < c.nranges; i++) {
        if (!ram || !range_in_ram(c.start[i], c.len[i]))
            return false;
        r = crc32_update(r, ram + (c.start[i] & g_psx_ram_mask), c.len[i]);
    }
    *crc = ~r;
    return true;
}

bool live_matches(const Candidate& c)
{
    uint32_t crc = 0;
    const bool in_ram = live_crc(c, &crc);
    g_counters.last_crc = crc;
    return in_ram && crc == c.crc && ranges_delay_slots_hashed(c.start, c.len, c.nranges);
}

// Into phys's chain by tier: ahead of the first candidate of lower or equal
// tier, so that among equals the newest comes first.
void chain_insert(int32_t slot, int32_t n)
{
    Candidate& c = g_cands[n];
    int32_t* link = &g_cand_index[slot].head;
    while (*link >= 0 && g_cands[*link].tier > c.tier)
        link = &g_cands[*link].next;
    c.next = *link;
    *link = n;
}

}  // namespace

namespace kv_overlay {

int32_t cand_index_find(uint32_t phys)
{
    if (phys == 0)
        return -1;
    uint32_t slot = index_hash(phys);
    for (int probes = 0; probes < k_index_slots; probes++, slot = (slot + 1) & (k_index_slots - 1)) {
        if (g_cand_index[slot].phys == phys)
            return static_cast<int32_t>(slot);
        if (g_cand_index[slot].phys == 0)
            return -1;
    }
    return -1;
}

bool cand_live_crc(int32_t n, uint32_t* crc) { return live_crc(g_cands[n], crc); }
uint32_t cand_pagegen_sum(int32_t n) { return pagegen_sum(g_cands[n]); }

bool cand_validate(int32_t n)
{
    Candidate& c = g_cands[n];
    if (c.state == k_cand_blacklisted)
        return false;
    const uint32_t sum = pagegen_sum(c);
    if (sum == c.pagegen) {
        if (c.state == k_cand_valid)
            g_counters.fast_hits++;
        return c.state == k_cand_valid;
    }
    g_counters.rehash++;
    c.pagegen = sum;
    if (live_matches(c)) {
        if (c.state == k_cand_stale) {
            c.state = k_cand_valid;
            g_counters.valid++;
            g_counters.revalidations++;
        }
        return true;
    }
    g_counters.rehash_miss++;
    if (c.state == k_cand_valid) {
        g_counters.invalidations++;
        g_counters.valid--;
    }
    c.state = k_cand_stale;
    g_counters.stale_blocks++;
    return false;
}

void loader_reset()
{
    g_cand_count = 0;
    std::memset(g_cand_index, 0, sizeof g_cand_index);
    std::memset(g_page_head, 0, sizeof g_page_head);
    g_page_link_count = 0;
    g_page_links_overflow = false;
    g_range_cand_gen = 1;
    std::memset(g_exact_entry_bits, 0, sizeof g_exact_entry_bits);
    g_counters = Counters{};
    g_overlay_native_candidates = 0;
    loader_reset_libraries();
    loader_switches_reset();
}

}  // namespace kv_overlay

extern "C" {

int cand_register(uint32_t phys, void (*fn)(CPUState*), const OverlayManRecord* rec, uint32_t owner, uint8_t tier)
{
    if (g_cand_count >= k_cand_cap) {
        g_counters.cand_overflow++;
        return 0;
    }
    if (!man_structurally_valid(rec))
        return 0;
    const int32_t n = g_cand_count;
    Candidate& c = g_cands[n];
    std::memset(&c, 0, sizeof c);
    c.phys = phys;
    c.segment = rec->addr & 0xE0000000u;
    c.fn = fn;
    c.owner = owner;
    c.tier = tier;
    c.state = k_cand_valid;
    c.nranges = rec->nranges;
    c.crc = rec->crc;
    c.next = -1;
    for (int i = 0; i < rec->nranges; i++) {
        c.start[i] = rec->start[i] & k_phys;
        c.len[i] = rec->len[i];
        if (range_in_ram(c.start[i], c.len[i]))
            overlay_watch_set_range(c.start[i] & g_psx_ram_mask, c.len[i]);
    }
    c.pagegen = pagegen_sum(c);
    c.state = live_matches(c) ? k_cand_valid : k_cand_stale;

    // Linear probing by one slot: every slot stays reachable from every hash.
    const int32_t have = cand_index_find(phys);
    if (have >= 0) {
        chain_insert(have, n);
    } else {
        uint32_t slot = index_hash(phys);
        int probes = 0;
        while (g_cand_index[slot].phys != 0 && probes < k_index_slots) {
            slot = (slot + 1) & (k_index_slots - 1);
            probes++;
        }
        if (probes == k_index_slots)
            return 0;
        g_cand_index[slot].phys = phys;
        g_cand_index[slot].head = n;
    }
    g_cand_count++;

    if (phys < k_ram_span && (phys & 3u) == 0)
        g_exact_entry_bits[phys >> 7] |= 1u << ((phys >> 2) & 31u);
    bool touched[k_pages] = {};
    for (int i = 0; i < c.nranges && !g_page_links_overflow; i++) {
        const uint32_t last = c.start[i] + c.len[i] - 1;
        for (uint32_t p = c.start[i] >> 12; p <= (last >> 12); p++) {
            const uint32_t page = p > k_pages - 1 ? k_pages - 1 : p;
            if (touched[page])
                continue;
            if (g_page_link_count >= k_page_link_cap) {
                g_page_links_overflow = true;
                break;
            }
            touched[page] = true;
            g_page_links[g_page_link_count++] = {n, g_page_head[page]};
            g_page_head[page] = g_page_link_count;
        }
    }
    if (++g_range_cand_gen == 0)
        g_range_cand_gen = 1;
    if (c.state == k_cand_valid)
        g_counters.valid++;
    g_overlay_native_candidates = g_cand_count + g_lazy_count;
    return 1;
}

}  // extern "C"
