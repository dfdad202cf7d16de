// Segment-miss records: the ring of the last misses and the table of
// distinct addresses with their counts.
#include "runtime/core/psx_segment_miss.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// A slot is claimed by the first miss of its address and keeps that miss's home and kind; later
// misses only raise count. Slots are freed only all together, by psx_segment_miss_reset.
struct UniqueSlot {
    uint32_t addr;   // 0 = empty
    uint32_t home;
    uint32_t kind;
    uint64_t count;
};

SegmentMissRecord s_ring[PSX_SEGMENT_MISS_RING];
// Records written since the last reset. Modulo the ring size it is also the next slot to write, so
// a full ring loses its oldest record first.
uint64_t s_seq = 0;
UniqueSlot s_unique[PSX_SEGMENT_MISS_UNIQUE];
int32_t s_unique_count = 0;

// Drops the three segment bits: 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t k_phys = 0x1FFFFFFFu;

// Open addressing in pairs: slot (addr / 4 + 2k) and the one after it.
void count_unique(uint32_t addr, uint32_t home, uint32_t kind)
{
    // The pairs together visit each of the 1024 slots once, wrapping at the end; addresses 4096
    // bytes apart start at the same slot. An empty slot proves the address is new, because single
    // slots are never freed. With the table full, a new address goes uncounted.
    for (uint32_t k = 0; k < PSX_SEGMENT_MISS_UNIQUE / 2; k++) {
        for (uint32_t j = 0; j < 2; j++) {
            UniqueSlot& s = s_unique[((addr >> 2) + 2 * k + j) & (PSX_SEGMENT_MISS_UNIQUE - 1u)];
            if (s.addr == addr) {
                s.count++;
                return;
            }
            if (s.addr == 0) {
                s = {addr, home, kind, 1};
                s_unique_count++;
                return;
            }
        }
    }
}

}  // namespace

extern "C" {

uint32_t psx_segment_miss_home(uint32_t addr, int (*is_entry)(uint32_t))
{
    if (!is_entry)
        return 0;
    const uint32_t p = addr & k_phys;
    // Physical address 0 is left out because a result of 0 means that no home was found.
    if (addr >= 0x80000000u && p != 0 && is_entry(p))
        return p;
    // For 0x00012340 this tries 0x80012340, then 0xA0012340; addr itself is no alias.
    for (const uint32_t alias : {p + 0x80000000u, p + 0xA0000000u})
        if (alias != addr && is_entry(alias))
            return alias;
    return 0;
}

void psx_segment_miss_record_kind(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                                  uint32_t kind)
{
    s_ring[s_seq % PSX_SEGMENT_MISS_RING] = {s_seq, addr, home, ra, sp, frame, kind};
    s_seq++;
    // Address 0 marks an empty slot, so such a miss stays in the ring only.
    if (addr != 0)
        count_unique(addr, home, kind);
}

void psx_segment_miss_record(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame)
{
    psx_segment_miss_record_kind(addr, home, ra, sp, frame, 0);
}

uint32_t psx_segment_miss_note(uint32_t addr, int (*is_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame)
{
    if (!is_entry || is_entry(addr))
        return 0;
    const uint32_t home = psx_segment_miss_home(addr, is_entry);
    if (home != 0)
        psx_segment_miss_record_kind(addr, home, ra, sp, frame, 0);
    return home;
}

uint64_t psx_segment_miss_total(void) { return s_seq; }
int32_t psx_segment_miss_unique(void) { return s_unique_count; }

void psx_segment_miss_get(SegmentMissRecord* out, uint32_t i)
{
    if (out)
        *out = s_ring[i % PSX_SEGMENT_MISS_RING];
}

const char* psx_segment_miss_kind_name(uint32_t kind) { return kind == 1 ? "bios" : "game"; }

uint32_t psx_segment_miss_summary(uint32_t* addrs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, uint32_t n)
{
    // Pointers are sorted, not the slots: count_unique finds an address by its slot's position.
    const UniqueSlot* used[PSX_SEGMENT_MISS_UNIQUE];
    uint32_t m = 0;
    for (const UniqueSlot& s : s_unique)
        if (s.addr != 0)
            used[m++] = &s;
    // Only the first k places are put in order. The address tie-break keeps the result independent
    // of slot order.
    const uint32_t k = std::min(n, m);
    std::partial_sort(used, used + k, used + m, [](const UniqueSlot* a, const UniqueSlot* b) {
        return a->count != b->count ? a->count > b->count : a->addr < b->addr;
    });
    for (uint32_t i = 0; i < k; i++) {
        if (addrs)
            addrs[i] = used[i]->addr;
        if (homes)
            homes[i] = used[i]->home;
        if (counts)
            counts[i] = used[i]->count;
        if (kinds)
            kinds[i] = used[i]->kind;
    }
    return k;
}

void psx_segment_miss_reset(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    std::memset(s_unique, 0, sizeof s_unique);
    s_seq = 0;
    s_unique_count = 0;
}

}  // extern "C"
