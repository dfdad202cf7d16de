// The mod memory arenas: allocation, the packet keys the DMA walk and the
// GPU take from addresses in them, their savestate chunk and layout cookie,
// and the render-pass journal, a copy-on-write log of the arenas' pages
// that a rolled-back pass puts back.
#include "runtime/core/psx_mod_arenas.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "state/snapshot_cursor.h"
#include "state/snapshot_fields.h"

// ---- the arenas ---------------------------------------------------------------------------
extern "C" {
// Allocation aligns offsets from the arena's start, so a larger alignment holds for the guest
// address, while the host pointer is only sure of 8 bytes.
alignas(8) uint8_t mod_memory[PSX_MOD_MEMORY_CAPACITY];
alignas(8) uint8_t mod_gpu_dma_memory[PSX_MOD_GPU_DMA_CAPACITY];
// Both marks only grow, as there is no free. Snapshots, the hash and pass stores cover just the
// bytes below them.
uint32_t mod_memory_used = 0;
uint32_t mod_gpu_dma_memory_used = 0;
// A running total over all passes; rollback does not reset it.
uint64_t g_render_pass_mod_pages = 0;
}

// ---- the render-pass journal ------------------------------------------------------------------
// Page index i: 0-255 the mod arena's pages, 256-2303 the GPU-DMA arena's.
namespace {
constexpr uint32_t k_mod_pages = PSX_MOD_MEMORY_CAPACITY / PSX_MOD_ARENA_PAGE;
constexpr uint32_t k_pages = k_mod_pages + PSX_MOD_GPU_DMA_CAPACITY / PSX_MOD_ARENA_PAGE;
struct JournalEntry {
    uint8_t* page;
    uint32_t index;
    uint8_t copy[PSX_MOD_ARENA_PAGE];
};
}  // namespace
// Entries 0 to s_rp_mod_n - 1 are live. The buffer is kept after a rollback and reused by the next
// pass.
static JournalEntry* s_rp_mod_log = nullptr;
static uint32_t s_rp_mod_n = 0, s_rp_mod_cap = 0;
// One bit per page index, set exactly while the page has a log entry; 2304 pages fill 36 words
// with none left over.
static uint64_t s_rp_mod_bits[k_pages / 64];

static constexpr uint32_t k_snapshot_version = 1;
static constexpr uint32_t k_cookie_tag = 0x4D4F4402u;

namespace {

// Bump allocator returning an offset. Failure is UINT32_MAX because offset 0 is valid, and it
// leaves used unchanged. An align of 0 means none; otherwise it must be a power of two up to 4096.
// With used = 10, len = 20 and align = 16, start is 16 and used becomes 36.
uint32_t alloc_in(uint8_t* arena, uint32_t& used, uint32_t capacity, uint32_t len, uint32_t align)
{
    if (len == 0 || align > 4096 || (align & (align - 1)) != 0)
        return UINT32_MAX;
    const uint64_t start = align ? (uint64_t(used) + align - 1) / align * align : used;
    // Testing start first keeps the subtraction from wrapping.
    if (start > capacity || capacity - start < len)
        return UINT32_MAX;
    std::memset(arena + start, 0, len);
    used = static_cast<uint32_t>(start + len);
    return static_cast<uint32_t>(start);
}

// A word of the used GPU-DMA arena with 4 bytes left, as its key.
bool in_gpu_dma_arena(uint32_t k)
{
    // A key below the base wraps d to a huge value, which fails the first test. With 16 bytes
    // used, offset 12 passes and offset 16 does not.
    const uint32_t u = mod_gpu_dma_memory_used, d = k - PSX_MOD_GPU_DMA_BASE;
    return u >= d && u - d >= 4;
}

// Word offset in the RAM in effect, mirrors folded: with 2 MiB, 0x80200004 gives 0x4.
inline uint32_t ram_key(uint32_t addr) { return addr & g_psx_ram_mask & 0x7FFFFCu; }

bool journaled(uint32_t i) { return (s_rp_mod_bits[i / 64] >> (i % 64)) & 1u; }

// Journals page p of an arena (page base b) unless this pass has already;
// false when the log cannot grow.
bool journal_page(uint8_t* arena, uint32_t b, uint32_t p)
{
    // Only the first touch in a pass is saved; a second copy would hold the pass's own changes.
    const uint32_t i = b + p;
    if (journaled(i))
        return true;
    if (s_rp_mod_n == s_rp_mod_cap) {
        const uint32_t cap = s_rp_mod_cap ? 2 * s_rp_mod_cap : 64;
        // A failed realloc leaves the old log intact, so the pages saved so far can still be
        // rolled back.
        void* grown = std::realloc(s_rp_mod_log, size_t(cap) * sizeof(JournalEntry));
        if (!grown)
            return false;
        s_rp_mod_log = static_cast<JournalEntry*>(grown);
        s_rp_mod_cap = cap;
    }
    JournalEntry& e = s_rp_mod_log[s_rp_mod_n++];
    e.page = arena + size_t(p) * PSX_MOD_ARENA_PAGE;
    e.index = i;
    std::memcpy(e.copy, e.page, PSX_MOD_ARENA_PAGE);
    s_rp_mod_bits[i / 64] |= uint64_t(1) << (i % 64);
    g_render_pass_mod_pages++;
    return true;
}

// Every page of [d, d + size) of an arena.
bool journal_span(uint8_t* arena, uint32_t b, uint32_t d, uint32_t size)
{
    // Without this, d = 0 and size = 0 would wrap the last page number to a huge one.
    if (size == 0)
        return true;
    // A store that crosses a page boundary saves both pages. If the second fails, the first stays
    // logged, which is harmless to a rollback.
    for (uint32_t p = d / PSX_MOD_ARENA_PAGE; p <= (d + size - 1) / PSX_MOD_ARENA_PAGE; p++)
        if (!journal_page(arena, b, p))
            return false;
    return true;
}

}  // namespace

extern "C" {

// ---- allocation ---------------------------------------------------------------------------------

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align)
{
    const uint32_t at = alloc_in(mod_memory, mod_memory_used, PSX_MOD_MEMORY_CAPACITY, len, align);
    // The offset becomes a KSEG0 address, the first allocation being at 0x9F000000; 0 is free to
    // mean failure.
    return at == UINT32_MAX ? 0 : 0x9F000000u | at;
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align)
{
    const uint32_t at = alloc_in(mod_gpu_dma_memory, mod_gpu_dma_memory_used, PSX_MOD_GPU_DMA_CAPACITY, len, align);
    return at == UINT32_MAX ? 0 : 0x80800000u + at;
}

// ---- packet addresses -------------------------------------------------------------------------------

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr)
{
    // Looks only at the low 24 bits, as linked-list pointers carry no more. 0x80800010 keeps the
    // key 0x800010 while that word is allocated, and otherwise falls back to RAM key 0x10.
    const uint32_t k = addr & 0xFFFFFCu;
    return (addr & 0x800000u) && in_gpu_dma_arena(k) ? k : ram_key(addr);
}

uint32_t psx_gpu_packet_key(uint32_t addr)
{
    // Stricter than the resolver above: bits 23-28 must all match, so 0x1F800010 is keyed as RAM.
    const uint32_t k = addr & 0xFFFFFCu;
    return (addr & 0x1F800000u) == PSX_MOD_GPU_DMA_BASE && in_gpu_dma_arena(k) ? k : ram_key(addr);
}

int psx_mod_gpu_dma_memory_contains(uint32_t addr, uint32_t len)
{
    const uint32_t u = mod_gpu_dma_memory_used;
    if (len == 0 || (addr & 0x1F800000u) != PSX_MOD_GPU_DMA_BASE || u > PSX_MOD_GPU_DMA_CAPACITY)
        return 0;
    // Comparing u - d with len, instead of adding len to d, cannot overflow for a huge len.
    const uint32_t d = (addr & 0xFFFFFFu) - PSX_MOD_GPU_DMA_BASE;
    return d < u && u - d >= len;
}

// ---- snapshot -------------------------------------------------------------------------------------------

uint32_t psx_mod_memory_snapshot_bytes(void)
{
    if (mod_memory_used == 0 && mod_gpu_dma_memory_used == 0)
        return 0;
    return PSX_MOD_SNAPSHOT_HEADER + mod_memory_used + mod_gpu_dma_memory_used;
}

uint32_t psx_mod_memory_snapshot_write(uint8_t* buffer)
{
    // The buffer must hold psx_mod_memory_snapshot_bytes() bytes. The layout is the header, the
    // used mod bytes, then the used GPU-DMA bytes.
    const uint32_t n = psx_mod_memory_snapshot_bytes();
    if (!buffer || n == 0)
        return 0;
    kv_snapshot::Writer w(buffer, PSX_MOD_SNAPSHOT_HEADER);
    w.u32(k_snapshot_version);
    w.u32(PSX_MOD_GPU_DMA_CAPACITY);
    w.u32(mod_memory_used);
    w.u32(mod_gpu_dma_memory_used);
    std::memcpy(buffer + PSX_MOD_SNAPSHOT_HEADER, mod_memory, mod_memory_used);
    std::memcpy(buffer + PSX_MOD_SNAPSHOT_HEADER + mod_memory_used, mod_gpu_dma_memory, mod_gpu_dma_memory_used);
    return n;
}

int psx_mod_memory_snapshot_validate(const uint8_t* buffer, uint32_t size)
{
    // A chunk fits only if the same amounts are allocated now, so mods must have made their
    // allocations before a load.
    if (!buffer || size < PSX_MOD_SNAPSHOT_HEADER || size != psx_mod_memory_snapshot_bytes())
        return 0;
    uint32_t version = 0, capacity = 0, m = 0, g = 0;
    kv_snapshot::Reader r(buffer, PSX_MOD_SNAPSHOT_HEADER);
    r.u32(version);
    r.u32(capacity);
    r.u32(m);
    r.u32(g);
    // Both amounts are compared, since an equal total could be split differently between the
    // arenas.
    return r.complete() && version == k_snapshot_version && capacity == PSX_MOD_GPU_DMA_CAPACITY && m == mod_memory_used &&
           g == mod_gpu_dma_memory_used;
}

int psx_mod_memory_snapshot_read(const uint8_t* buffer, uint32_t size)
{
    if (!psx_mod_memory_snapshot_validate(buffer, size))
        return 0;
    // Every page is journaled before the first byte is overwritten, so a failure here leaves the
    // arenas untouched.
    if (g_psx_render_pass_active && (!journal_span(mod_memory, 0, 0, mod_memory_used) ||
                                     !journal_span(mod_gpu_dma_memory, k_mod_pages, 0, mod_gpu_dma_memory_used)))
        return 0;
    std::memcpy(mod_memory, buffer + PSX_MOD_SNAPSHOT_HEADER, mod_memory_used);
    std::memcpy(mod_gpu_dma_memory, buffer + PSX_MOD_SNAPSHOT_HEADER + mod_memory_used, mod_gpu_dma_memory_used);
    return 1;
}

uint32_t psx_mod_memory_layout_cookie(void)
{
    if (mod_memory_used == 0 && mod_gpu_dma_memory_used == 0)
        return 0;
    // Depends on the allocated sizes alone, not on contents.
    return mod_gpu_dma_memory_used ^ (mod_memory_used * 16777619u) ^ k_cookie_tag;
}

// ---- render passes ------------------------------------------------------------------------------------------

int render_pass_arena_store(uint32_t addr, uint32_t value, uint32_t size)
{
    // Returns 1 when the address belongs to an arena's used part, even if the journal could not
    // grow and the store was dropped; 0 leaves the store to the caller.
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (addr >= 0xC0000000u || p < g_psx_ram_size || p <= 0x7FFFFFu)
        return 0;
    uint8_t* arena;
    uint32_t d, base;
    if ((addr & 0x1F800000u) == PSX_MOD_GPU_DMA_BASE) {
        arena = mod_gpu_dma_memory;
        d = (addr & 0xFFFFFFu) - PSX_MOD_GPU_DMA_BASE;
        base = k_mod_pages;
        if (!(d < mod_gpu_dma_memory_used && mod_gpu_dma_memory_used - d >= size))
            return 0;
    } else {
        arena = mod_memory;
        d = p - PSX_MOD_MEMORY_BASE;
        base = 0;
        // d may have wrapped, so p is tested against the base before d is used.
        if (p < PSX_MOD_MEMORY_BASE || !(d < mod_memory_used && mod_memory_used - d >= size))
            return 0;
    }
    // No store without its page's backup.
    if (journal_span(arena, base, d, size))
        for (uint32_t i = 0; i < size; i++)
            arena[d + i] = static_cast<uint8_t>(value >> (8 * i));
    return 1;
}

void render_pass_mod_arenas_rollback(void)
{
    // Clearing just the logged pages' bits empties the bitmap, because each set bit has an entry.
    for (uint32_t n = s_rp_mod_n; n-- > 0;) {
        const JournalEntry& e = s_rp_mod_log[n];
        std::memcpy(e.page, e.copy, PSX_MOD_ARENA_PAGE);
        s_rp_mod_bits[e.index / 64] &= ~(uint64_t(1) << (e.index % 64));
    }
    s_rp_mod_n = 0;
}

uint64_t render_pass_mod_arenas_hash(void)
{
    // The first hash seeds the second, so the result covers both arenas in a fixed order.
    const uint64_t h = kv_snap::fnv1a64(mod_memory, mod_memory_used);
    return kv_snap::fnv1a64(mod_gpu_dma_memory, mod_gpu_dma_memory_used, h);
}

}  // extern "C"
