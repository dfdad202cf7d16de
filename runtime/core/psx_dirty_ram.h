/* Dirty-RAM tracking, the text guard and the overlay watch.
 *
 * Translated code may only run where RAM still holds the code it was
 * translated from. This tracker keeps what the dispatchers, the interpreter
 * and the overlay loader need to decide that, per 4 KiB page of RAM (page p
 * covers RAM offsets p * 4096 .. p * 4096 + 4095; 2048 pages cover 8 MiB; a
 * page bitmap is 64 u32 words, page p being bit p & 31 of word p >> 5):
 *   - the dirty bitmap: pages that received code or data from outside the
 *     CPU (DMA, mods, patches) or were stored to in the kernel area;
 *   - the text guard: the game's executable text in RAM compared with a
 *     registered pristine image, so that translated game code runs only
 *     where the text is unchanged;
 *   - the overlay watch: per-page write generations of the pages that hold
 *     native overlay code;
 *   - invalidation of the interpreter's per-word caches when code it ran is
 *     stored to.
 *
 * Addresses named "o" or "phys" below are RAM offsets (the caller masks);
 * dirty_ram_is_dirty takes any guest address.
 *
 * Emulation thread only; the debug server reads the getters unlocked.
 */
#ifndef PSX_DIRTY_RAM_H
#define PSX_DIRTY_RAM_H

#include <stdint.h>
#include "psx_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The store-side helpers below are made in place by gcc, which would
 * otherwise call them from translated code's every store. */
#if defined(__GNUC__) && !defined(__TINYC__)
#define PSX_DIRTY_INLINE static inline __attribute__((always_inline, unused))
#else
#define PSX_DIRTY_INLINE static inline
#endif

/* ---- sizes ---------------------------------------------------------------- */

#define PSX_DIRTY_PAGE_SHIFT   12u
#define PSX_DIRTY_PAGES        2048u   /* 8 MiB of 4 KiB pages */
#define PSX_DIRTY_BITMAP_WORDS 64u     /* savestate section 14 holds up to this many */
#define PSX_DIRTY_WORD_BITMAP_BYTES 262144u  /* one bit per RAM word of 8 MiB */
#define PSX_DIRTY_PAGE_WORD_BYTES   128u     /* a page's share of a per-word bitmap */

/* ---- state ---------------------------------------------------------------- */

extern uint32_t dirty_ram_bitmap[PSX_DIRTY_BITMAP_WORDS];
/* Starts at 1; bumped whenever cached decisions about code may be stale. */
extern uint32_t g_dirty_ram_code_gen;
/* Changes whenever a text range the native test accepted may no longer be
 * accepted (a text word now differs, a page turned dirty or unknown), and
 * whenever a direct entry's other conditions may (a guest span, the game's
 * start). */
extern uint32_t g_text_guard_gen;

extern uint32_t text_modified_bitmap[PSX_DIRTY_BITMAP_WORDS];
extern uint32_t text_diverged_bitmap[PSX_DIRTY_BITMAP_WORDS];
extern uint64_t g_text_native_blocked;
extern uint64_t g_text_diverged_pages;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo, g_text_exact_last_range_len, g_text_exact_last_mismatch,
    g_text_exact_last_live, g_text_exact_last_ref;

extern uint32_t overlay_watch_bitmap[PSX_DIRTY_BITMAP_WORDS];
extern uint32_t overlay_page_gen[PSX_DIRTY_PAGES];

/* Interpreter caches (written by the interpreter and the second dispatcher,
 * cleared here): executed words, pages with executed words, interpreted
 * entry addresses, and the same per segment (plane 0 KUSEG, 1 KSEG0,
 * 2 KSEG1). */
extern uint8_t  g_dirty_ram_exec_pc_bitmap[PSX_DIRTY_WORD_BITMAP_BYTES];
extern uint32_t g_dirty_ram_exec_page_bitmap[PSX_DIRTY_BITMAP_WORDS];
extern uint8_t  g_dirty_ram_dispatch_pc_bitmap[PSX_DIRTY_WORD_BITMAP_BYTES];
extern uint8_t  g_dirty_ram_dispatch_seg_bitmap[3][PSX_DIRTY_WORD_BITMAP_BYTES];
/* Per page: bumped each time the page's executed-code caches are dropped,
 * so that decoded copies of its code know they are stale. */
extern uint32_t g_dirty_ram_exec_page_gen[PSX_DIRTY_PAGES];
/* Guest instructions the interpreter has run (psx_interp.h owns it). */
extern uint64_t g_dirty_ram_insns_run;

/* Settings from the title configuration (start-up): the lowest physical
 * address of the overlay region (0x98000) and the start of the game's text
 * (0x10000). */
extern uint32_t g_overlay_region_floor;
extern uint32_t g_text_image_lo;

/* Per page, why a store there must reach dirty_ram_store_slow; 0 keeps the
 * bus's store path to one test. */
#define PSX_DIRTY_ATTN_KERNEL 1u   /* below 64 KiB */
#define PSX_DIRTY_ATTN_TEXT   2u   /* overlaps the registered text image */
#define PSX_DIRTY_ATTN_EXEC   4u   /* holds words the interpreter ran */
#define PSX_DIRTY_ATTN_WATCH  8u   /* holds native overlay code */
extern uint8_t g_dirty_ram_store_attn[PSX_DIRTY_PAGES];

/* Per guest page (address >> 12, the whole 4 GiB): a store's address class
 * and attention in one byte, so that the usual store needs one lookup.
 * PSX_STORE_RAM | the attention of the RAM page it reaches, for a page of
 * main RAM's 8 MiB (any segment but KSEG2, any mirror) short of the last,
 * other than the first page (the low guarded words) and the watched word's;
 * 0, the bus's full decision, for every other page and until the tracker is
 * first reset. Kept in step with every change of attention and of the RAM
 * size (dirty_ram_store_class_rebuild). */
#define PSX_STORE_RAM 0x80u
extern uint8_t g_psx_store_class[1u << 20];
/* Every page's class afresh: at boot and whenever the RAM size changes. */
void dirty_ram_store_class_rebuild(void);
/* Page p (a RAM page) gains attention flag; its class follows. */
void dirty_ram_store_attn_add(uint32_t p, uint8_t flag);

/* ---- init and reset --------------------------------------------------------- */

/* Zeroes the dirty bitmap, both text bitmaps, the diverged-page counter, the
 * overlay watch, every page generation and the interpreter caches; bumps the
 * code generation. memory_init performs the same. */
void dirty_ram_reset_for_boot(void);
/* Game start: the game image the BIOS loaded becomes the clean baseline. */
void dirty_ram_clear_image_baseline(void);

/* ---- dirtiness ---------------------------------------------------------------- */

int dirty_ram_is_dirty(uint32_t addr);
/* The same, with the overlay region (the interpreter's usual answer) decided
 * inline. */
static inline int dirty_ram_is_dirty_fast(uint32_t addr)
{
    uint32_t o = addr & 0x1FFFFFFFu;
    if (o < PSX_RAM_BUFFER_SIZE) {
        o &= g_psx_ram_mask;
        if (o >= g_overlay_region_floor && o < g_psx_ram_size)
            return 1;
    }
    return dirty_ram_is_dirty(addr);
}
/* An outside write over [addr, addr + len) of RAM: sets the pages' bits. */
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
/* The interpreter's evidence of pages first..last (executed, dispatch and
 * segment bits, the page bits) is dropped with its decoded copies of their
 * code, so that running the code again sets the evidence afresh. Pages
 * beyond RAM are skipped. */
void dirty_ram_drop_exec_evidence(uint32_t first, uint32_t last);

/* ---- store side effects (the bus calls these for every RAM store) ------------ */

void dirty_ram_mark_kernel_write(uint32_t o);
int  text_guard_note_write(uint32_t o, uint32_t value, uint32_t n);
void overlay_watch_note_write(uint32_t o, uint32_t n);
/* The three above, in that order, for a page with attention. */
void dirty_ram_store_slow(uint32_t o, uint32_t value, uint32_t n);
/* The same for an aligned word on a page whose only attention is the text. */
void dirty_ram_store_text_word(uint32_t o, uint32_t value);

/* Per word of the text's pages, 8 bytes at g_text_settled_base + 2 * o for
 * the word at RAM offset o: the image's word (high half 0) where the word is
 * settled, so that a store that leaves it different from the image changes
 * nothing the text guard keeps (its page is marked modified already and its
 * diff bit, where the page's are kept, says it differs), else
 * PSX_TEXT_UNSETTLED, which no stored word matches. Settled only for words
 * wholly inside the image; the guard keeps it in step with both. */
#define PSX_TEXT_UNSETTLED 0xFFFFFFFF00000000ull
extern uintptr_t g_text_settled_base;

/* A store of n bytes of value at RAM offset o inside one word, on a page
 * whose only attention is the text: 1 when it changes nothing the guard
 * keeps (a settled word that still differs from the image after it). */
PSX_DIRTY_INLINE int dirty_ram_text_store_settled(uint32_t o, uint32_t value, uint32_t n)
{
    uint64_t e;
    uint32_t word = value;
    /* Inside one word: a word store is aligned. */
    __builtin_memcpy(&e, (const uint8_t*)g_text_settled_base + 2u * (n == 4 ? o : o & ~3u), 8);
    if (n < 4) {
        const uint32_t sh = (o & 3u) * 8u, mask = (n == 2 ? 0xFFFFu : 0xFFu) << sh;
        uint32_t live;
        __builtin_memcpy(&live, g_psx_ram + (o & ~3u), 4);
        word = (live & ~mask) | ((value << sh) & mask);
    }
    /* e ^ word: 0 for the image's word, below 2^32 for another when
     * settled, above when not; one less is below 2^32 only for the second. */
    return ((e ^ word) - 1u) >> 32 == 0;
}

/* A store of n bytes of value at RAM offset o (o < 8 MiB). A page that
 * only holds words the interpreter ran needs nothing unless the store
 * touches one of them (its first or last word); on a page of game text, a
 * store to a settled word that leaves it different from the image needs
 * nothing, and any other aligned word goes straight to the text's own
 * judgement. */
PSX_DIRTY_INLINE void dirty_ram_note_store(uint32_t o, uint32_t value, uint32_t n)
{
    const uint8_t attn = g_dirty_ram_store_attn[o >> PSX_DIRTY_PAGE_SHIFT];
    if (attn) {
        const uint32_t w0 = o >> 2, w1 = (o + n - 1) >> 2;
        if (attn == PSX_DIRTY_ATTN_TEXT && (o & 3u) + n <= 4u && dirty_ram_text_store_settled(o, value, n))
            return;
        if (attn == PSX_DIRTY_ATTN_TEXT && n == 4 && (o & 3u) == 0) {
            dirty_ram_store_text_word(o, value);
            return;
        }
        if (attn == PSX_DIRTY_ATTN_EXEC && o + n <= PSX_RAM_BUFFER_SIZE &&
            !((g_dirty_ram_exec_pc_bitmap[w0 >> 3] >> (w0 & 7u)) & 1u) &&
            !((g_dirty_ram_exec_pc_bitmap[w1 >> 3] >> (w1 & 7u)) & 1u))
            return;
        dirty_ram_store_slow(o, value, n);
    }
}

/* The interpreter ran (or decoded) the word at RAM offset o (o < RAM size,
 * word-aligned). */
static inline void dirty_ram_note_exec_word(uint32_t o)
{
    uint32_t w = o >> 2, p = o >> PSX_DIRTY_PAGE_SHIFT;
    if (!(g_dirty_ram_exec_pc_bitmap[w >> 3] & (1u << (w & 7u)))) {
        g_dirty_ram_exec_pc_bitmap[w >> 3] |= (uint8_t)(1u << (w & 7u));
        g_dirty_ram_exec_page_bitmap[p >> 5] |= 1u << (p & 31u);
        dirty_ram_store_attn_add(p, PSX_DIRTY_ATTN_EXEC);
    }
}

/* ---- savestate section 14 and the overlay tools -------------------------------- */

/* (g_psx_ram_size / 4096 + 31) / 32: 16 for 2 MiB, 64 for 8 MiB. */
uint32_t dirty_ram_get_bitmap_word_count(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);   /* 0 for i > 63 */
uint32_t dirty_ram_get_bitmap(void);              /* word 0 */
/* Zeroes all 64 words, copies min(count, word count), bumps the generation. */
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count);

/* ---- the text guard ---------------------------------------------------------------- */

/* image: the text's bytes, held (not copied) and written by blessing; the
 * owner keeps it alive and writable. Ignored for a null image, size 0 or
 * lo beyond RAM. */
void dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size);
int dirty_ram_text_image_registered(void);
/* 1 when translated code at physical phys may run (page test). */
int dirty_ram_text_native_ok(uint32_t phys);
/* ranges: count pairs {guest address, length}; 1 when every range still
 * matches the registered image. */
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);
/* A host patch of the game text: the image takes the bytes. */
void dirty_ram_text_bless(uint32_t addr, const uint8_t* bytes, uint32_t len);
/* After RAM was replaced wholesale. */
void dirty_ram_text_guard_resync_after_restore(void);

/* ---- the overlay watch ---------------------------------------------------------------- */

void overlay_watch_set_range(uint32_t addr, uint32_t len);
void overlay_watch_clear_range(uint32_t addr, uint32_t len);
/* Wrapping sum of the page generations over the range; 0 for len 0 or addr
 * beyond RAM. */
uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len);
/* After a savestate load replaced RAM. */
void overlay_watch_invalidate_after_ram_restore(void);

/* ---- diagnostics ---------------------------------------------------------------- */

/* count: failed exact comparisons; last: range start, range length, first
 * differing address, RAM byte, image byte. Either may be null. */
void dirty_ram_text_exact_mismatch_stats(uint64_t* count, uint32_t* last);
uint64_t dirty_ram_text_native_blocked(void);
uint64_t dirty_ram_text_diverged_pages(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);

#ifdef __cplusplus
}
#endif

#endif
