// Dirty-RAM tracking, the text guard and the overlay watch: page bitmaps of
// RAM written from outside the CPU, the byte comparison of game text with its
// pristine image, and the store side effects the bus feeds them with.
#include "runtime/core/psx_dirty_ram.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "debug/debug_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_dirty_ram_diag.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_memory.h"

extern "C" {

// ---- the dirty bitmap and the code generation ---------------------------------------
uint32_t dirty_ram_bitmap[PSX_DIRTY_BITMAP_WORDS];
uint32_t g_dirty_ram_code_gen = 1;
uint32_t g_text_guard_gen = 1;

// ---- the text guard ----------------------------------------------------------------------
static uint8_t* text_ref_image = nullptr;
static uint32_t text_ref_lo = 0, text_ref_hi = 0;
uint32_t text_modified_bitmap[PSX_DIRTY_BITMAP_WORDS];
uint32_t text_diverged_bitmap[PSX_DIRTY_BITMAP_WORDS];
uint64_t g_text_native_blocked = 0;
uint64_t g_text_diverged_pages = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_exact_last_range_lo = 0, g_text_exact_last_range_len = 0, g_text_exact_last_mismatch = 0,
         g_text_exact_last_live = 0, g_text_exact_last_ref = 0;
uintptr_t g_text_settled_base = 0;

// ---- the overlay watch ---------------------------------------------------------------------
uint32_t overlay_watch_bitmap[PSX_DIRTY_BITMAP_WORDS];
uint32_t overlay_page_gen[PSX_DIRTY_PAGES];

// ---- interpreter caches --------------------------------------------------------------------
uint8_t g_dirty_ram_exec_pc_bitmap[PSX_DIRTY_WORD_BITMAP_BYTES];
uint32_t g_dirty_ram_exec_page_bitmap[PSX_DIRTY_BITMAP_WORDS];
uint8_t g_dirty_ram_dispatch_pc_bitmap[PSX_DIRTY_WORD_BITMAP_BYTES];
uint8_t g_dirty_ram_dispatch_seg_bitmap[3][PSX_DIRTY_WORD_BITMAP_BYTES];
uint32_t g_dirty_ram_exec_page_gen[PSX_DIRTY_PAGES];

// ---- settings from the title configuration ----------------------------------------------------
uint32_t g_overlay_region_floor = 0x98000u;
uint32_t g_text_image_lo = 0x10000u;

// ---- store attention: the kernel area always needs it ------------------------------------------
uint8_t g_dirty_ram_store_attn[PSX_DIRTY_PAGES] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
uint8_t g_psx_store_class[1u << 20];
}

// ---- which text words differ from the image -------------------------------------------------------
// One bit per word of the text range, kept exact by the store side effects
// for every page whose bit in s_text_diff_known is set. A page loses that bit
// when RAM may change under it without a store (outside writes, blessing,
// restoration) and gets it back from a comparison when next asked about. A
// range whose pages are known and whose words are all clear equals the
// image, so the native test need not compare it byte by byte.
static std::vector<uint32_t> s_text_diff;
static uint32_t s_text_diff_known[PSX_DIRTY_BITMAP_WORDS];
// The settled words of the text's pages (g_text_settled_base), from the
// first page on.
static std::vector<uint64_t> s_text_settled;
static uint32_t s_text_first_page = 0;

// ---- environment switches, -1 unread ------------------------------------------------------------
static int s_force_interp = -1;
static int s_shellwin_interp = -1;

namespace {

constexpr uint32_t k_kernel_end = 0x10000u;   // the kernel area: below 64 KiB
constexpr uint32_t k_shell_lo = 0x30000u, k_shell_hi = 0x5B000u;

// On when set, non-empty and not beginning with the digit 0.
int env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

bool force_interp()
{
    if (s_force_interp < 0)
        s_force_interp = env_on("PSX_FORCE_INTERP");
    return s_force_interp != 0;
}

bool shellwin_interp()
{
    if (s_shellwin_interp < 0)
        s_shellwin_interp = env_on("PSX_SHELLWIN_INTERP");
    return s_shellwin_interp != 0;
}

bool bit_of(const uint32_t* bm, uint32_t p) { return (bm[p >> 5] >> (p & 31u)) & 1u; }
void set_bit(uint32_t* bm, uint32_t p) { bm[p >> 5] |= 1u << (p & 31u); }
void clear_bit(uint32_t* bm, uint32_t p) { bm[p >> 5] &= ~(1u << (p & 31u)); }

uint32_t ram_pages() { return g_psx_ram_size >> PSX_DIRTY_PAGE_SHIFT; }

const uint8_t* ram() { return memory_get_ram_ptr(); }

// First and last page of [addr, addr + len) clipped to RAM; false when empty.
bool page_range(uint32_t addr, uint32_t len, uint32_t& first, uint32_t& last)
{
    if (len == 0 || addr >= g_psx_ram_size)
        return false;
    uint32_t end = addr + len - 1;
    if (end < addr || end >= g_psx_ram_size)
        end = g_psx_ram_size - 1;
    first = addr >> PSX_DIRTY_PAGE_SHIFT;
    last = end >> PSX_DIRTY_PAGE_SHIFT;
    return true;
}

// ---- the store classes: each RAM page's attention at every guest page that reaches it -------
// A guest page reaches RAM page (its physical page & the RAM mask) through
// the segments KUSEG (four times over), KSEG0 and KSEG1 and, below 8 MiB,
// every mirror of the RAM size. The buffer's last page (whose last bytes a
// store may not reach inline) and the pages of the low guarded words and
// the watched word stay 0.
constexpr uint32_t k_store_segments[] = {0x00000u, 0x20000u, 0x40000u, 0x60000u, 0x80000u, 0xA0000u};
constexpr uint32_t k_buffer_pages = PSX_RAM_BUFFER_SIZE >> PSX_DIRTY_PAGE_SHIFT;

uint8_t store_class_of(uint32_t q)
{
    if (q == 0 || q == (PSX_D44_WATCH_OFFSET >> PSX_DIRTY_PAGE_SHIFT))
        return 0;
    return static_cast<uint8_t>(PSX_STORE_RAM | g_dirty_ram_store_attn[q]);
}

// RAM page q's class at every guest page that reaches it.
void store_class_refresh(uint32_t q)
{
    const uint32_t qmask = g_psx_ram_mask >> PSX_DIRTY_PAGE_SHIFT;
    if (q > qmask)
        return;
    const uint8_t c = store_class_of(q);
    for (uint32_t seg : k_store_segments)
        for (uint32_t p = q; p < k_buffer_pages - 1u; p += qmask + 1u)
            g_psx_store_class[seg + p] = c;
}

void set_attn(uint32_t p, uint8_t flag, bool on)
{
    if (on)
        g_dirty_ram_store_attn[p] |= flag;
    else
        g_dirty_ram_store_attn[p] &= static_cast<uint8_t>(~flag);
    store_class_refresh(p);
}

// The page's executed-code caches are dropped: decoded copies of its code
// become stale.
void drop_exec_caches(uint32_t p)
{
    const uint32_t off = p * PSX_DIRTY_PAGE_WORD_BYTES;
    std::memset(g_dirty_ram_exec_pc_bitmap + off, 0, PSX_DIRTY_PAGE_WORD_BYTES);
    std::memset(g_dirty_ram_dispatch_pc_bitmap + off, 0, PSX_DIRTY_PAGE_WORD_BYTES);
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap)
        std::memset(plane + off, 0, PSX_DIRTY_PAGE_WORD_BYTES);
    clear_bit(g_dirty_ram_exec_page_bitmap, p);
    set_attn(p, PSX_DIRTY_ATTN_EXEC, false);
    g_dirty_ram_exec_page_gen[p]++;
}

// ---- the settled words: the guard's own view of each text word -----------------------------
// A word is settled when its page is modified and, where the page's diff
// bits are kept, its bit is set: a store that leaves it different from the
// image then changes no bit and no generation. Every change of a modified
// bit, a known bit or a diff bit below passes through here.

constexpr uint32_t k_page_words = 1u << (PSX_DIRTY_PAGE_SHIFT - 2);

void settled_set(uint32_t wa, bool on)
{
    uint32_t ref = 0;
    if (on)
        std::memcpy(&ref, text_ref_image + (wa - text_ref_lo), 4);
    s_text_settled[(wa >> 2) - s_text_first_page * k_page_words] = on ? ref : PSX_TEXT_UNSETTLED;
}

bool text_diff_bit(uint32_t wa);

// Page p's settled bits from its modified, known and diff bits.
void settled_refresh(uint32_t p)
{
    if (p < s_text_first_page || p - s_text_first_page >= s_text_settled.size() / k_page_words)
        return;
    std::fill_n(s_text_settled.begin() + (p - s_text_first_page) * k_page_words, k_page_words, PSX_TEXT_UNSETTLED);
    if (!text_ref_image || !bit_of(text_modified_bitmap, p))
        return;
    const uint32_t lo = p << PSX_DIRTY_PAGE_SHIFT, hi = lo + (1u << PSX_DIRTY_PAGE_SHIFT);
    const uint32_t a0 = lo > text_ref_lo ? lo : (text_ref_lo + 3u) & ~3u;
    const uint32_t a1 = hi < text_ref_hi ? hi : text_ref_hi & ~3u;
    const bool known = bit_of(s_text_diff_known, p);
    for (uint32_t wa = a0; wa < a1; wa += 4)
        settled_set(wa, !known || text_diff_bit(wa));
}

void settled_refresh_all()
{
    if (!text_ref_image || text_ref_hi <= text_ref_lo)
        return;
    for (uint32_t p = text_ref_lo >> PSX_DIRTY_PAGE_SHIFT; p <= (text_ref_hi - 1) >> PSX_DIRTY_PAGE_SHIFT; p++)
        settled_refresh(p);
}

void text_reset_counters()
{
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
    std::fill(s_text_settled.begin(), s_text_settled.end(), PSX_TEXT_UNSETTLED);
    g_text_diverged_pages = 0;
}

// RAM and image equal over [a, a + n) (a inside the image)?
bool text_equal(uint32_t a, uint32_t n)
{
    return std::memcmp(ram() + a, text_ref_image + (a - text_ref_lo), n) == 0;
}

uint32_t text_word_base() { return text_ref_lo & ~3u; }

// RAM word wa (or, with a store of n bytes of value at o pending, the word
// it will be) differs from the image over its bytes inside the text range.
bool text_word_differs(uint32_t wa, uint32_t o, uint32_t value, uint32_t n)
{
    const uint8_t* live = ram();
    for (uint32_t b = wa; b < wa + 4; b++) {
        if (b < text_ref_lo || b >= text_ref_hi)
            continue;
        const uint8_t v = b - o < n ? static_cast<uint8_t>(value >> (8 * (b - o))) : live[b];
        if (v != text_ref_image[b - text_ref_lo])
            return true;
    }
    return false;
}

bool text_diff_bit(uint32_t wa)
{
    const uint32_t w = (wa - text_word_base()) >> 2;
    return (s_text_diff[w >> 5] >> (w & 31u)) & 1u;
}

// Word wa's diff bit; its settled bit follows on a known, modified page
// when the word lies wholly inside the range.
void text_diff_set(uint32_t wa, bool on)
{
    const uint32_t w = (wa - text_word_base()) >> 2;
    uint32_t& word = s_text_diff[w >> 5];
    const uint32_t next = on ? word | 1u << (w & 31u) : word & ~(1u << (w & 31u));
    if (next == word)
        return;
    word = next;
    g_text_guard_gen++;
    const uint32_t p = wa >> PSX_DIRTY_PAGE_SHIFT;
    if (wa >= text_ref_lo && wa + 4u <= text_ref_hi && bit_of(s_text_diff_known, p) && bit_of(text_modified_bitmap, p))
        settled_set(wa, on);
}

void text_diff_forget_all()
{
    std::memset(s_text_diff_known, 0, sizeof s_text_diff_known);
    g_text_guard_gen++;
    settled_refresh_all();
}

void text_diff_forget(uint32_t first, uint32_t last)
{
    for (uint32_t p = first; p <= last && p < PSX_DIRTY_PAGES; p++) {
        clear_bit(s_text_diff_known, p);
        settled_refresh(p);
    }
    g_text_guard_gen++;
}

void text_mark_modified(uint32_t p)
{
    if (bit_of(text_modified_bitmap, p))
        return;
    g_text_guard_gen++;
    set_bit(text_modified_bitmap, p);
    settled_refresh(p);
}

// The page's words compared afresh; its bits are exact from here on.
void text_diff_learn(uint32_t p)
{
    const uint32_t lo = p << PSX_DIRTY_PAGE_SHIFT, hi = lo + (1u << PSX_DIRTY_PAGE_SHIFT);
    const uint32_t a0 = (lo > text_ref_lo ? lo : text_ref_lo) & ~3u, a1 = hi < text_ref_hi ? hi : text_ref_hi;
    for (uint32_t wa = a0; wa < a1; wa += 4)
        text_diff_set(wa, text_word_differs(wa, 0, 0, 0));
    set_bit(s_text_diff_known, p);
    settled_refresh(p);
}

// The pages of [pos, pos + length) inside the text range are known (learned
// here when not) and none of its words differs from the image.
bool text_range_known_equal(uint32_t pos, uint32_t length)
{
    const uint32_t last_byte = pos + length - 1;
    for (uint32_t p = pos >> PSX_DIRTY_PAGE_SHIFT; p <= last_byte >> PSX_DIRTY_PAGE_SHIFT; p++)
        if (!bit_of(s_text_diff_known, p))
            text_diff_learn(p);
    const uint32_t w0 = (pos - text_word_base()) >> 2, w1 = (last_byte - text_word_base()) >> 2;
    for (uint32_t w = w0; w <= w1;) {
        const uint32_t word = s_text_diff[w >> 5] >> (w & 31u);
        const uint32_t span = 32u - (w & 31u);
        const uint32_t take = w1 - w + 1 < span ? w1 - w + 1 : span;
        if (take < 32u ? (word & ((1u << take) - 1u)) != 0 : word != 0)
            return false;
        w += take;
    }
    return true;
}

void text_attn_refresh()
{
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++)
        set_attn(p, PSX_DIRTY_ATTN_TEXT, false);
    if (!text_ref_image || text_ref_hi <= text_ref_lo)
        return;
    for (uint32_t p = text_ref_lo >> PSX_DIRTY_PAGE_SHIFT; p <= (text_ref_hi - 1) >> PSX_DIRTY_PAGE_SHIFT; p++)
        set_attn(p, PSX_DIRTY_ATTN_TEXT, true);
}

}  // namespace

extern "C" {

// ---- init and reset ------------------------------------------------------------------------------

void dirty_ram_store_class_rebuild(void)
{
    const uint32_t qmask = g_psx_ram_mask >> PSX_DIRTY_PAGE_SHIFT;
    for (uint32_t seg : k_store_segments)
        for (uint32_t p = 0; p < k_buffer_pages; p++)
            g_psx_store_class[seg + p] = p < k_buffer_pages - 1u ? store_class_of(p & qmask) : 0u;
}

void dirty_ram_store_attn_add(uint32_t p, uint8_t flag) { set_attn(p, flag, true); }
void dirty_ram_parity_watch_page(uint32_t p, int on)
{
    if (p < PSX_DIRTY_PAGES)
        set_attn(p, PSX_DIRTY_ATTN_PARITY, on != 0);
}

void dirty_ram_wtrace_watch_page(uint32_t p, int on)
{
    if (p < PSX_DIRTY_PAGES && ((g_dirty_ram_store_attn[p] & PSX_DIRTY_ATTN_WTRACE) != 0) != (on != 0))
        set_attn(p, PSX_DIRTY_ATTN_WTRACE, on != 0);
}

void dirty_ram_card_watch_all(int on)
{
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++) {
        if (on)
            g_dirty_ram_store_attn[p] |= PSX_DIRTY_ATTN_CARD;
        else
            g_dirty_ram_store_attn[p] &= static_cast<uint8_t>(~PSX_DIRTY_ATTN_CARD);
    }
    dirty_ram_store_class_rebuild();
}

void dirty_ram_reset_for_boot(void)
{
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    text_reset_counters();
    text_diff_forget_all();
    std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
    std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof g_dirty_ram_dispatch_seg_bitmap);
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++) {
        g_dirty_ram_exec_page_gen[p]++;
        g_dirty_ram_store_attn[p] &= static_cast<uint8_t>(~(PSX_DIRTY_ATTN_EXEC | PSX_DIRTY_ATTN_WATCH));
    }
    dirty_ram_store_class_rebuild();
    g_dirty_ram_code_gen++;
}

void dirty_ram_clear_image_baseline(void)
{
    const uint32_t floor = g_overlay_region_floor;
    if (floor <= k_kernel_end)
        return;
    const uint32_t start = g_text_image_lo < k_kernel_end ? k_kernel_end : g_text_image_lo;
    const uint32_t end = floor < g_psx_ram_size ? floor : g_psx_ram_size;
    if (start >= end)
        return;
    for (uint32_t p = start >> PSX_DIRTY_PAGE_SHIFT; p <= (end - 1) >> PSX_DIRTY_PAGE_SHIFT; p++)
        clear_bit(dirty_ram_bitmap, p);
    g_text_guard_gen++;
}

// ---- dirtiness -----------------------------------------------------------------------------------

int dirty_ram_is_dirty(uint32_t addr)
{
    uint32_t o = addr & 0x1FFFFFFFu;
    if (o < PSX_RAM_BUFFER_SIZE)
        o &= g_psx_ram_mask;
    if (o >= g_psx_ram_size)
        return 0;
    if (o >= k_kernel_end && force_interp())
        return 1;
    if (o >= k_shell_lo && o < k_shell_hi && shellwin_interp())
        return 1;
    if (o >= g_overlay_region_floor)
        return 1;
    if (o >= k_kernel_end && o < g_text_image_lo)
        return 1;
    return bit_of(dirty_ram_bitmap, o >> PSX_DIRTY_PAGE_SHIFT);
}

void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len)
{
    uint32_t first, last;
    if (!page_range(addr, len, first, last))
        return;
    psx_kernel_bless_note_range(addr, len);
    text_diff_forget(first, last);
    for (uint32_t p = first; p <= last; p++) {
        set_bit(dirty_ram_bitmap, p);
        // Code the interpreter decoded there may be gone.
        if (bit_of(g_dirty_ram_exec_page_bitmap, p))
            drop_exec_caches(p);
    }
    g_dirty_ram_code_gen++;
}

void dirty_ram_drop_exec_evidence(uint32_t first, uint32_t last)
{
    const uint32_t pages = ram_pages();
    for (uint32_t p = first; p <= last && p < pages; p++)
        if (bit_of(g_dirty_ram_exec_page_bitmap, p))
            drop_exec_caches(p);
}

// ---- store side effects ------------------------------------------------------------------------------

void dirty_ram_mark_kernel_write(uint32_t o)
{
    if (o >= k_kernel_end)
        return;
    if (o < g_psx_ram_size) {
        const uint32_t p = o >> PSX_DIRTY_PAGE_SHIFT;
        if (!bit_of(dirty_ram_bitmap, p)) {
            g_dirty_ram_code_gen++;
            g_text_guard_gen++;
        }
        set_bit(dirty_ram_bitmap, p);
    }
    psx_kernel_bless_note_store(o);
}

int text_guard_note_write(uint32_t o, uint32_t value, uint32_t n)
{
    if (!text_ref_image || n == 0 || o + n < o)
        return 0;
    if (o < text_ref_lo || o + n > text_ref_hi) {
        if (o + n <= text_ref_lo || o >= text_ref_hi)
            return 0;
        // Straddling an end of the range: the word bits are not kept for it,
        // but a byte inside that changes still marks its page.
        text_diff_forget(o >> PSX_DIRTY_PAGE_SHIFT, (o + n - 1) >> PSX_DIRTY_PAGE_SHIFT);
        int changed = 0;
        for (uint32_t b = o; b < o + n; b++) {
            if (b < text_ref_lo || b >= text_ref_hi)
                continue;
            if (text_ref_image[b - text_ref_lo] != static_cast<uint8_t>(value >> (8 * (b - o)))) {
                text_mark_modified(b >> PSX_DIRTY_PAGE_SHIFT);
                changed = 1;
            }
        }
        return changed;
    }
    for (uint32_t wa = o & ~3u; wa < o + n; wa += 4)
        if (bit_of(s_text_diff_known, wa >> PSX_DIRTY_PAGE_SHIFT))
            text_diff_set(wa, text_word_differs(wa, o, value, n));
    const uint8_t* ref = text_ref_image + (o - text_ref_lo);
    for (uint32_t i = 0; i < n; i++) {
        if (ref[i] != static_cast<uint8_t>(value >> (8 * i))) {
            text_mark_modified(o >> PSX_DIRTY_PAGE_SHIFT);
            return 1;
        }
    }
    return 0;
}

void overlay_watch_note_write(uint32_t o, uint32_t n)
{
    const uint32_t p = o >> PSX_DIRTY_PAGE_SHIFT;
    if (p >= ram_pages())
        return;
    // Only a store over a word the interpreter ran makes its caches stale;
    // data that shares a page with code leaves them alone.
    if (bit_of(g_dirty_ram_exec_page_bitmap, p)) {
        const uint32_t w0 = o >> 2, w1 = (o + n - 1) >> 2;
        bool hit = false;
        for (uint32_t w = w0; w <= w1 && !hit; w++)
            hit = (g_dirty_ram_exec_pc_bitmap[w >> 3] >> (w & 7u)) & 1u;
        if (hit)
            drop_exec_caches(p);
    }
    if (bit_of(overlay_watch_bitmap, p)) {
        overlay_page_gen[p]++;
        overlay_loader_note_code_write();
        overlay_loader_active_write_check(o, n);
    }
}

// A store inside one text word, the word wholly inside the text range, on
// a page that needs nothing else: the word's diff bit and the page's
// modified bit from two word comparisons, the answers the byte-wise form
// gives. False: not such a store.
static inline bool text_guard_note_word(uint32_t o, uint32_t value, uint32_t n)
{
    const uint32_t wa = o & ~3u, sh = (o & 3u) * 8u;
    if ((o & 3u) + n > 4u || wa < text_ref_lo || wa + 4u > text_ref_hi)
        return false;
    const uint32_t mask = (uint32_t)((1ull << (8u * n)) - 1u) << sh;
    uint32_t live, ref;
    std::memcpy(&live, g_psx_ram + wa, 4);
    std::memcpy(&ref, text_ref_image + (wa - text_ref_lo), 4);
    const uint32_t stored = (value << sh) & mask;
    const uint32_t p = wa >> PSX_DIRTY_PAGE_SHIFT;
    if (bit_of(s_text_diff_known, p))
        text_diff_set(wa, ((live & ~mask) | stored) != ref);
    if ((stored ^ ref) & mask)
        text_mark_modified(p);
    return true;
}

// The side effects in full, in order.
static __attribute__((noinline)) void store_side_effects(uint32_t o, uint32_t value, uint32_t n, uint8_t attn)
{
    if (attn & PSX_DIRTY_ATTN_KERNEL)
        dirty_ram_mark_kernel_write(o);
    if (attn & PSX_DIRTY_ATTN_TEXT)
        text_guard_note_write(o, value, n);
    if (attn & (PSX_DIRTY_ATTN_EXEC | PSX_DIRTY_ATTN_WATCH))
        overlay_watch_note_write(o, n);
    if (attn & PSX_DIRTY_ATTN_PARITY)
        parity_trace_note_write(o, n, g_debug_last_store_pc);
    if (attn & PSX_DIRTY_ATTN_CARD)
        card_data_writes_check(0x80000000u | o, value, n);
    if (attn & PSX_DIRTY_ATTN_WTRACE)
        debug_server_trace_write_check(o, value, n);
}

void dirty_ram_store_slow(uint32_t o, uint32_t value, uint32_t n)
{
    const uint8_t attn = g_dirty_ram_store_attn[o >> PSX_DIRTY_PAGE_SHIFT];
    if (attn == PSX_DIRTY_ATTN_TEXT && text_guard_note_word(o, value, n))
        return;
    store_side_effects(o, value, n, attn);
}

void dirty_ram_store_text_word(uint32_t o, uint32_t value)
{
    if (o & 3u)
        __builtin_unreachable();
    if (!text_guard_note_word(o, value, 4))
        store_side_effects(o, value, 4, PSX_DIRTY_ATTN_TEXT);
}

// ---- savestate section 14 ------------------------------------------------------------------------------

uint32_t dirty_ram_get_bitmap_word_count(void) { return (g_psx_ram_size / 4096u + 31u) / 32u; }

uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < PSX_DIRTY_BITMAP_WORDS ? dirty_ram_bitmap[i] : 0u; }

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count)
{
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    const uint32_t n = words ? (count < dirty_ram_get_bitmap_word_count() ? count : dirty_ram_get_bitmap_word_count()) : 0;
    for (uint32_t i = 0; i < n; i++)
        dirty_ram_bitmap[i] = words[i];
    text_diff_forget_all();
    g_dirty_ram_code_gen++;
}

// ---- the text guard -------------------------------------------------------------------------------

void dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size)
{
    if (!image || size == 0 || lo >= g_psx_ram_size)
        return;
    const uint32_t room = g_psx_ram_size - lo;
    text_ref_image = image;
    text_ref_lo = lo;
    text_ref_hi = lo + (size < room ? size : room);
    s_text_first_page = lo >> PSX_DIRTY_PAGE_SHIFT;
    s_text_settled.assign((((text_ref_hi - 1) >> PSX_DIRTY_PAGE_SHIFT) - s_text_first_page + 1) * k_page_words,
                          PSX_TEXT_UNSETTLED);
    g_text_settled_base = reinterpret_cast<uintptr_t>(s_text_settled.data()) -
                          2u * (uintptr_t{s_text_first_page} << PSX_DIRTY_PAGE_SHIFT);
    s_text_diff.assign(((text_ref_hi - text_word_base()) / 4 + 31) / 32, 0u);
    text_diff_forget_all();
    text_reset_counters();
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = g_text_exact_last_range_len = g_text_exact_last_mismatch = 0;
    g_text_exact_last_live = g_text_exact_last_ref = 0;
    text_attn_refresh();
}

int dirty_ram_text_image_registered(void) { return text_ref_image != nullptr; }

int dirty_ram_text_native_ok(uint32_t phys)
{
    if (force_interp() && phys >= k_kernel_end)
        return 0;
    if (!text_ref_image || phys < text_ref_lo || phys >= text_ref_hi)
        return !dirty_ram_is_dirty(phys);
    const uint32_t p = phys >> PSX_DIRTY_PAGE_SHIFT;
    if (bit_of(text_diverged_bitmap, p)) {
        g_text_native_blocked++;
        return 0;
    }
    if (!bit_of(text_modified_bitmap, p) && !dirty_ram_is_dirty(phys))
        return 1;
    const uint32_t left = text_ref_hi - phys;
    if (text_equal(phys, left < 256u ? left : 256u))
        return 1;
    set_bit(text_diverged_bitmap, p);
    g_text_diverged_pages++;
    g_text_native_blocked++;
    return 0;
}

int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count)
{
    if (count == 0 || !ranges || !text_ref_image || force_interp())
        return 0;
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t pos = ranges[2 * k] & 0x1FFFFFFFu, length = ranges[2 * k + 1];
        if (length == 0 || pos < text_ref_lo || pos >= text_ref_hi || text_ref_hi - pos < length) {
            g_text_native_blocked++;
            return 0;
        }
        bool touched = false, dirty = false;
        for (uint32_t p = pos >> PSX_DIRTY_PAGE_SHIFT; p <= (pos + length - 1) >> PSX_DIRTY_PAGE_SHIFT; p++) {
            const bool d = dirty_ram_is_dirty(p << PSX_DIRTY_PAGE_SHIFT);
            touched = touched || d || bit_of(text_modified_bitmap, p);
            dirty = dirty || d;
        }
        // Touched: the whole range must still be the image. Outside writes
        // may have changed a dirty page unseen; elsewhere the word bits say.
        if (touched && (dirty || !text_range_known_equal(pos, length))) {
            const uint8_t* live = ram() + pos;
            const uint8_t* ref = text_ref_image + (pos - text_ref_lo);
            uint32_t i = 0;
            while (i < length && live[i] == ref[i])
                i++;
            if (i < length) {
                g_text_exact_mismatches++;
                g_text_exact_last_range_lo = pos;
                g_text_exact_last_range_len = length;
                g_text_exact_last_mismatch = pos + i;
                g_text_exact_last_live = live[i];
                g_text_exact_last_ref = ref[i];
                g_text_native_blocked++;
                return 0;
            }
        }
    }
    return 1;
}

int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

void dirty_ram_text_bless(uint32_t addr, const uint8_t* bytes, uint32_t len)
{
    if (len == 0 || !bytes || !text_ref_image)
        return;
    const uint32_t a = addr & 0x1FFFFFFFu;
    uint64_t lo = a, hi = static_cast<uint64_t>(a) + len;
    if (lo < text_ref_lo)
        lo = text_ref_lo;
    if (hi > text_ref_hi)
        hi = text_ref_hi;
    if (lo >= hi)
        return;
    const uint32_t n = static_cast<uint32_t>(hi - lo);
    uint8_t* dst = text_ref_image + (lo - text_ref_lo);
    const uint8_t* src = bytes + (lo - a);
    if (std::memcmp(dst, src, n) == 0)
        return;
    std::memcpy(dst, src, n);
    text_diff_forget(static_cast<uint32_t>(lo) >> PSX_DIRTY_PAGE_SHIFT, static_cast<uint32_t>(hi - 1) >> PSX_DIRTY_PAGE_SHIFT);
    for (uint32_t p = static_cast<uint32_t>(lo) >> PSX_DIRTY_PAGE_SHIFT; p <= static_cast<uint32_t>(hi - 1) >> PSX_DIRTY_PAGE_SHIFT; p++)
        clear_bit(text_diverged_bitmap, p);
}

void dirty_ram_text_guard_resync_after_restore(void)
{
    text_reset_counters();
    text_diff_forget_all();
    if (!text_ref_image)
        return;
    const uint32_t hi = text_ref_hi < g_psx_ram_size ? text_ref_hi : g_psx_ram_size;
    for (uint32_t a = text_ref_lo; a < hi;) {
        const uint32_t page_end = ((a >> PSX_DIRTY_PAGE_SHIFT) + 1u) << PSX_DIRTY_PAGE_SHIFT;
        const uint32_t end = page_end < hi ? page_end : hi;
        if (!text_equal(a, end - a))
            text_mark_modified(a >> PSX_DIRTY_PAGE_SHIFT);
        a = end;
    }
}

// ---- the overlay watch ----------------------------------------------------------------------------------

void overlay_watch_set_range(uint32_t addr, uint32_t len)
{
    uint32_t first, last;
    if (!page_range(addr, len, first, last))
        return;
    for (uint32_t p = first; p <= last; p++) {
        set_bit(overlay_watch_bitmap, p);
        set_attn(p, PSX_DIRTY_ATTN_WATCH, true);
    }
}

void overlay_watch_clear_range(uint32_t addr, uint32_t len)
{
    uint32_t first, last;
    if (!page_range(addr, len, first, last))
        return;
    for (uint32_t p = first; p <= last; p++) {
        clear_bit(overlay_watch_bitmap, p);
        set_attn(p, PSX_DIRTY_ATTN_WATCH, false);
    }
}

uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len)
{
    uint32_t first, last, sum = 0;
    if (!page_range(addr, len, first, last))
        return 0;
    for (uint32_t p = first; p <= last; p++)
        sum += overlay_page_gen[p];
    return sum;
}

void overlay_watch_invalidate_after_ram_restore(void)
{
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++) {
        overlay_page_gen[p]++;
        // Every decoded copy of code predates the restored RAM.
        if (bit_of(g_dirty_ram_exec_page_bitmap, p))
            drop_exec_caches(p);
    }
    overlay_loader_note_code_write();
    dirty_ram_text_guard_resync_after_restore();
    psx_kernel_bless_resync_after_restore();
    overlay_loader_resync_validation_after_restore();
}

// ---- diagnostics ----------------------------------------------------------------------------------------

void dirty_ram_text_exact_mismatch_stats(uint64_t* count, uint32_t* last)
{
    if (count)
        *count = g_text_exact_mismatches;
    if (last) {
        last[0] = g_text_exact_last_range_lo;
        last[1] = g_text_exact_last_range_len;
        last[2] = g_text_exact_last_mismatch;
        last[3] = g_text_exact_last_live;
        last[4] = g_text_exact_last_ref;
    }
}

uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }
uint64_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) { return i < PSX_DIRTY_BITMAP_WORDS ? text_modified_bitmap[i] : 0u; }
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) { return i < PSX_DIRTY_BITMAP_WORDS ? text_diverged_bitmap[i] : 0u; }

}  // extern "C"
