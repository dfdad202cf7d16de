// Kernel copy check: lazy byte comparison of each kernel body's RAM copy with
// the ROM bytes it was copied from, a verdict per body, and its withdrawal
// when a store or an outside write touches the body.
#include "runtime/core/psx_kernel_bless.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_memory.h"

// ---- the check's state -----------------------------------------------------------------
static int kbless_enabled = -1;   // -1 not initialised, 0 off, 1 on
// RAM address a in [s_kb_lo, s_kb_lo + s_kb_span) is compared with the ROM byte at s_kb_rom_off +
// (a - s_kb_lo).
static uint32_t s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
static const KernelPatchRange* s_kb_pr = nullptr;
static uint32_t s_kb_pr_n = 0;
static uint8_t kbless_state[PSX_KBLESS_MAX_BODIES];
// Zero lets the store hook return early, so a state may change only through set_state, or together
// with a reset of this count.
static uint32_t s_kb_live = 0;   // bodies whose state is not unchecked

// ---- counters ------------------------------------------------------------------------------
static uint64_t kbless_native_hits = 0, kbless_verifies = 0, kbless_mismatches = 0, kbless_invalidations = 0,
                kbless_patch_skips = 0;

// ---- which bodies cover each 256-byte chunk of the window (built at initialisation) --------
static constexpr uint32_t k_chunk_shift = 8;
static std::vector<uint32_t> s_chunk_first;   // chunk c's rows: s_chunk_rows[first[c] .. first[c + 1])
static std::vector<uint16_t> s_chunk_rows;

static constexpr uint32_t k_rom_bytes = PSX_BIOS_ROM_SIZE;

namespace {

bool env_starts_with_zero(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '0';
}

uint32_t body_count() { return psx_bios_kernel_body_count; }

bool count_in_range()
{
    const uint32_t n = body_count();
    return n >= 1 && n <= PSX_KBLESS_MAX_BODIES && psx_bios_kernel_bodies != nullptr;
}

// Turns the body table round into one flat row list with per-chunk offsets, so that a store looks
// only at the bodies near it. A body at window offsets 0x1F0 to 0x210 is listed under chunks 1 and
// 2.
void build_chunk_index()
{
    s_chunk_first.clear();
    s_chunk_rows.clear();
    if (!count_in_range() || s_kb_span == 0)
        return;
    const uint32_t chunks = ((s_kb_span - 1) >> k_chunk_shift) + 1;
    std::vector<std::vector<uint16_t>> per(chunks);
    for (uint32_t r = 0; r < body_count(); r++) {
        const KernelBodyRow& b = psx_bios_kernel_bodies[r];
        // Bodies are clipped to the window; unclipped bounds would index chunks that do not exist.
        uint32_t s = b.start < s_kb_lo ? s_kb_lo : b.start;
        uint32_t e = b.end > s_kb_lo + s_kb_span ? s_kb_lo + s_kb_span : b.end;
        if (s >= e)
            continue;
        // The end is exclusive, hence e - 1: a body ending at offset 0x200 is not listed under
        // chunk 2.
        for (uint32_t c = (s - s_kb_lo) >> k_chunk_shift; c <= (e - 1 - s_kb_lo) >> k_chunk_shift; c++)
            per[c].push_back(static_cast<uint16_t>(r));
    }
    // The leading 0 makes one entry more than there are chunks, which gives the last chunk an end
    // to read.
    s_chunk_first.push_back(0);
    for (const auto& v : per) {
        s_chunk_rows.insert(s_chunk_rows.end(), v.begin(), v.end());
        s_chunk_first.push_back(static_cast<uint32_t>(s_chunk_rows.size()));
    }
}

// Runs at the first dispatch query after a reset; the environment switches and the image's window
// are read then and kept until the next reset.
void initialise()
{
    const bool on = !env_starts_with_zero("PSX_KERNEL_BLESS") && body_count() <= PSX_KBLESS_MAX_BODIES;
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    s_kb_pr = psx_bios_kernel_patch_ranges;
    s_kb_pr_n = s_kb_pr ? psx_bios_kernel_patch_range_count : 0;
    // With no ranges left, patched bytes are compared like all others, so a patched body counts as
    // a mismatch.
    if (env_starts_with_zero("PSX_KERNEL_PATCH_RANGES"))
        s_kb_pr_n = 0;
    if (psx_bios_image.kbless_ram_hi == psx_bios_image.kbless_ram_lo) {
        kbless_enabled = 0;
        return;
    }
    // Summed in 64 bits, so a large span cannot wrap round and pass. The test comes before the
    // switch is applied and ends the program even when the check is turned off.
    if (static_cast<uint64_t>(s_kb_span) + s_kb_rom_off > k_rom_bytes) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     s_kb_rom_off, s_kb_span, k_rom_bytes);
        std::exit(1);
    }
    kbless_enabled = on ? 1 : 0;
    if (on)
        build_chunk_index();
}

void set_state(uint32_t row, uint8_t v)
{
    // The count moves only when a body enters or leaves the unchecked state; blessed to mismatch
    // leaves it alone. Adding the unsigned -1 subtracts one by wrapping.
    if ((kbless_state[row] != PSX_KBLESS_UNCHECKED) != (v != PSX_KBLESS_UNCHECKED))
        s_kb_live += v != PSX_KBLESS_UNCHECKED ? 1u : static_cast<uint32_t>(-1);
    kbless_state[row] = v;
}

void invalidate_all_counted()
{
    if (s_kb_live == 0)
        return;
    for (uint32_t r = 0; r < body_count(); r++) {
        if (kbless_state[r] != PSX_KBLESS_UNCHECKED) {
            set_state(r, PSX_KBLESS_UNCHECKED);
            kbless_invalidations++;
        }
    }
}

bool ram_equals_rom(const uint8_t* ram, const uint8_t* rom, uint32_t window_lo, uint32_t rom_off, uint32_t a,
                    uint32_t b)
{
    // An empty span counts as equal, which the patch comparison relies on when a range starts at
    // or before its position.
    return a >= b || std::memcmp(ram + a, rom + rom_off + (a - window_lo), b - a) == 0;
}

// RAM [start, end) differs from ROM, or cannot be compared because it leaves
// the window, RAM or the ROM.
bool body_differs(const KernelBodyRow& b)
{
    if (b.start < s_kb_lo || b.end > s_kb_lo + s_kb_span || b.end > g_psx_ram_size)
        return b.start < b.end;
    return psx_kernel_patch_cmp(s_kb_pr, s_kb_pr_n, memory_get_ram_ptr(), memory_get_bios_rom_ptr(), s_kb_lo,
                                s_kb_rom_off, b.start, b.end, &kbless_patch_skips) != 0;
}

}  // namespace

extern "C" {

void psx_kernel_bless_reset_for_boot(void)
{
    kbless_enabled = -1;
    s_kb_lo = s_kb_span = s_kb_rom_off = 0;
    s_kb_pr = nullptr;
    s_kb_pr_n = 0;
    std::memset(kbless_state, 0, sizeof kbless_state);
    s_kb_live = 0;
    s_chunk_first.clear();
    s_chunk_rows.clear();
}

// Drops the verdicts because RAM was replaced, without counting them as invalidations. The window
// and chunk index depend on the image alone and stay.
void psx_kernel_bless_resync_after_restore(void)
{
    std::memset(kbless_state, 0, sizeof kbless_state);
    s_kb_live = 0;
}

// Returns 1 only when phys is exactly a body's key and its RAM copy matches the ROM outside the
// patch ranges. The comparison runs once; either verdict then holds until a store, a range write,
// a restore or a reset clears it.
int psx_kernel_bless_dispatchable(uint32_t phys)
{
    if (kbless_enabled < 0)
        initialise();
    // The subtraction is unsigned, so an address below the window wraps to a large value and one
    // test covers both bounds.
    if (kbless_enabled != 1 || phys - s_kb_lo >= s_kb_span)
        return 0;
    const KernelBodyRow* rows = psx_bios_kernel_bodies;
    // Finds the first row whose key is not below phys; the table must be sorted by ascending key.
    uint32_t lo = 0, hi = body_count();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].key < phys)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= body_count() || rows[lo].key != phys)
        return 0;
    switch (kbless_state[lo]) {
    case PSX_KBLESS_MISMATCH:
        return 0;
    case PSX_KBLESS_BLESSED:
        kbless_native_hits++;
        return 1;
    default:
        break;
    }
    kbless_verifies++;
    if (body_differs(rows[lo])) {
        set_state(lo, PSX_KBLESS_MISMATCH);
        kbless_mismatches++;
        return 0;
    }
    set_state(lo, PSX_KBLESS_BLESSED);
    kbless_native_hits++;
    return 1;
}

void psx_kernel_bless_note_store(uint32_t o)
{
    if (kbless_enabled != 1 || s_kb_live == 0 || o - s_kb_lo >= s_kb_span || !count_in_range())
        return;
    const uint32_t c = (o - s_kb_lo) >> k_chunk_shift;
    // Also catches an index that was never filled, whose size is 0.
    if (c + 1 >= s_chunk_first.size())
        return;
    for (uint32_t k = s_chunk_first[c]; k < s_chunk_first[c + 1]; k++) {
        const uint32_t r = s_chunk_rows[k];
        const KernelBodyRow& b = psx_bios_kernel_bodies[r];
        // A chunk can hold several bodies, so the exact bounds decide which verdict goes.
        if (b.start <= o && o < b.end && kbless_state[r] != PSX_KBLESS_UNCHECKED) {
            set_state(r, PSX_KBLESS_UNCHECKED);
            kbless_invalidations++;
        }
    }
}

// Coarser than the store hook: a write that overlaps the window anywhere withdraws every verdict.
void psx_kernel_bless_note_range(uint32_t addr, uint32_t len)
{
    if (len == 0 || kbless_enabled != 1 || !count_in_range())
        return;
    const uint64_t end = static_cast<uint64_t>(addr) + len;
    // A range running past the address space is cut off: 0xFFFFFFF0 + 0x20 becomes 0xFFFFFFFF
    // instead of wrapping to 0x10.
    const uint32_t e = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    if (addr < s_kb_lo + s_kb_span && e > s_kb_lo)
        invalidate_all_counted();
}

// Compares only the gaps between patch ranges, which must be in ascending order. For [0x100,
// 0x200) with a range [0x140, 0x150), it compares 0x100 to 0x140, skips the range, then compares
// 0x150 to 0x200. Returns 0 for equal, 1 at the first difference.
int psx_kernel_patch_cmp(const KernelPatchRange* ranges, uint32_t range_count, const uint8_t* ram, const uint8_t* rom,
                         uint32_t window_lo, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips)
{
    if (start >= end)
        return 0;
    uint32_t pos = start;
    for (uint32_t k = 0; ranges && k < range_count && pos < end; k++) {
        const KernelPatchRange& r = ranges[k];
        if (r.end <= pos)
            continue;
        if (r.start >= end)
            break;
        if (!ram_equals_rom(ram, rom, window_lo, rom_off, pos, r.start))
            return 1;
        if (skips)
            (*skips)++;
        // Clamped to end, so a range reaching past the body leaves nothing for the final
        // comparison.
        pos = r.end < end ? r.end : end;
    }
    return ram_equals_rom(ram, rom, window_lo, rom_off, pos, end) ? 0 : 1;
}

int psx_kernel_patch_ends_at(const KernelPatchRange* ranges, uint32_t range_count, uint32_t addr)
{
    for (uint32_t k = 0; ranges && k < range_count; k++)
        if (ranges[k].end == addr)
            return 1;
    return 0;
}

// Answers 0 until the first dispatch query has loaded the ranges.
int psx_kernel_patch_range_ends_at(uint32_t addr)
{
    if (kbless_enabled < 0)
        return 0;
    return psx_kernel_patch_ends_at(s_kb_pr, s_kb_pr_n, addr);
}

void psx_kernel_bless_stats(uint64_t out[8])
{
    // The state array bounds the tally, while out[0] reports the table's full count.
    const uint32_t n = body_count() < PSX_KBLESS_MAX_BODIES ? body_count() : PSX_KBLESS_MAX_BODIES;
    uint64_t blessed = 0, mismatched = 0;
    for (uint32_t r = 0; r < n; r++) {
        blessed += kbless_state[r] == PSX_KBLESS_BLESSED;
        mismatched += kbless_state[r] == PSX_KBLESS_MISMATCH;
    }
    out[0] = body_count();
    out[1] = blessed;
    out[2] = mismatched;
    out[3] = kbless_native_hits;
    out[4] = kbless_verifies;
    out[5] = kbless_invalidations;
    out[6] = s_kb_pr_n;
    out[7] = kbless_patch_skips;
}

}  // extern "C"
