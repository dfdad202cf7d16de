// The write trace's recording: guest stores to main RAM that an armed
// write-trace range or an active watchpoint covers, with the storing PC,
// the bytes before and after, and the frame.
//
// The bus and translated code pay nothing for it while nothing is armed:
// only the 4 KiB pages a range or a watchpoint covers carry the store
// attention that sends their stores to the slow path, and the slow path
// hands them here through the write sink (its value is the one the store
// leaves; the RAM still holds the old bytes). Ranges are physical [lo, hi)
// and compared with the store's RAM offset, so a range in a mirror of RAM
// above its size records nothing; a watchpoint covers its aligned word.
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dirty_ram_diag.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

namespace {

constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
constexpr uint32_t k_ram_window = 0x800000u;

// The RAM word a watchpoint covers, false when its address is not in RAM.
bool watched_word(const Watchpoint& w, uint32_t* word)
{
    const uint32_t phys = w.addr & k_phys_mask;
    if (!w.active || phys >= k_ram_window)
        return false;
    *word = (phys & g_psx_ram_mask) & ~3u;
    return true;
}

bool covered(uint32_t o, uint32_t n)
{
    for (int i = 0; i < g_ranges.wtrace_count; i++)
        if (o < g_ranges.wtrace[i].hi && o + n > g_ranges.wtrace[i].lo)
            return true;
    for (const Watchpoint& w : g_watchpoints) {
        uint32_t word = 0;
        if (watched_word(w, &word) && o < word + 4u && o + n > word)
            return true;
    }
    return false;
}

void record_write(uint32_t o, uint32_t value, uint32_t size)
{
    TraceBuffer& b = g_traces.wtrace;
    if (!b.entries || size == 0 || size > 4 || o + size > g_psx_ram_size || !covered(o, size))
        return;
    uint32_t old = 0;
    std::memcpy(&old, g_psx_ram + o, size);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8u * size)) - 1u;
    TraceEntry& e = b.entries[b.total % b.capacity];
    e = {b.total, o, value & mask, old, g_debug_last_store_pc, static_cast<uint32_t>(s_frame_count),
         static_cast<uint8_t>(size)};
    b.total++;
}

void mark(bool* pages, uint32_t lo, uint32_t hi)
{
    if (hi > g_psx_ram_size)
        hi = g_psx_ram_size;
    for (uint32_t p = lo >> PSX_DIRTY_PAGE_SHIFT; lo < hi && p <= (hi - 1) >> PSX_DIRTY_PAGE_SHIFT; p++)
        pages[p] = true;
}

}  // namespace

void wtrace_refresh_attention()
{
    bool pages[PSX_DIRTY_PAGES] = {};
    if (g_traces.wtrace.entries) {
        for (int i = 0; i < g_ranges.wtrace_count; i++)
            mark(pages, g_ranges.wtrace[i].lo, g_ranges.wtrace[i].hi);
        for (const Watchpoint& w : g_watchpoints) {
            uint32_t word = 0;
            if (watched_word(w, &word))
                mark(pages, word, word + 4u);
        }
        debug_server_set_write_sink(record_write);
    }
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++)
        dirty_ram_wtrace_watch_page(p, pages[p] ? 1 : 0);
}

}  // namespace KestravinV4::dbg
