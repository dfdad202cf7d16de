// Dirty-RAM tracking and the kernel copy check, fed by stores through the
// bus and by outside writes: which pages are dirty, when game text may run
// natively, when a kernel body is blessed and when a verdict is withdrawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"
#include "tests/support/scratch_dir.h"

namespace {

uint32_t page_bit(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1u; }

class DirtyRam : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, PSX_RAM_BUFFER_SIZE);
        dirty_ram_reset_for_boot();
        g_overlay_region_floor = 0x98000u;
        g_text_image_lo = 0x10000u;
    }
    void TearDown() override { use_ram_size(PSX_RAM_SIZE_2MB); }
    static void use_ram_size(uint32_t size)
    {
        psx_mod_set_main_ram_8mb(size == PSX_RAM_SIZE_8MB);
        psx_ram_apply_size_request();
        psx_ram_reset_size_request();
    }
};

TEST_F(DirtyRam, RegionsAndPagesDecideDirtiness)
{
    g_text_image_lo = 0x12000u;
    struct { uint32_t addr; int dirty; const char* what; } cases[] = {
        {0x80000500u, 0, "kernel area, never written"},
        {0x80010000u, 1, "between the kernel area and the game's text"},
        {0x80011FFCu, 1, "... up to the text"},
        {0x80012000u, 0, "game text"},
        {0x80097FFCu, 0, "below the overlay floor"},
        {0x80098000u, 1, "the overlay region"},
        {0x80298000u, 1, "its 2 MiB mirror"},
        {0x80200000u + 0x12000u, 0, "the text's mirror"},
        {0x1F800000u, 0, "scratchpad: not RAM"},
        {0xBFC00000u, 0, "ROM: not RAM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dirty_ram_is_dirty(c.addr), c.dirty) << c.what;

    // Kernel-area stores dirty their page; stores above it leave the bitmap.
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x80001230u, 7);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 1), 1u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "a page bit that was clear bumps the generation";
    psx_write_byte(0x80001231u, 7);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80010000u, 7);
    psx_write_word(0x80020000u, 7);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x10), 0u);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x20), 0u);
    EXPECT_EQ(dirty_ram_is_dirty(0x80001000u), 1);
}

TEST_F(DirtyRam, OutsideWritesMarkWholePagesClippedToRam)
{
    dirty_ram_mark_executable_range(0x20FFCu, 8);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x20), 1u);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x21), 1u);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x22), 0u);

    use_ram_size(PSX_RAM_SIZE_8MB);
    dirty_ram_reset_for_boot();
    dirty_ram_mark_executable_range(0x7FF000u, 0x10000u);
    for (uint32_t i = 0; i < 63; i++)
        EXPECT_EQ(dirty_ram_get_bitmap_word(i), 0u) << i;
    EXPECT_EQ(dirty_ram_get_bitmap_word(63), 0x80000000u) << "only the last page";
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 64u);

    use_ram_size(PSX_RAM_SIZE_2MB);
    dirty_ram_reset_for_boot();
    dirty_ram_mark_executable_range(0x7FF000u, 0x10000u);
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(dirty_ram_get_bitmap_word(i), 0u) << "beyond 2 MiB of RAM: nothing";
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);

    // A savestate of 64 words keeps only those RAM has.
    std::vector<uint32_t> words(64, 0xFFFFFFFFu);
    dirty_ram_set_bitmap_words(words.data(), 64);
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0xFFFFFFFFu);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(64), 0u);
}

TEST_F(DirtyRam, TheGameStartBaselineCleansTheGameImageOnly)
{
    g_text_image_lo = 0x11000u;
    dirty_ram_mark_executable_range(0x0u, 0x100000u);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x0F), 1u) << "the kernel area stays dirty";
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x10), 1u) << "below the text";
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x11), 0u);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x97), 0u);
    EXPECT_EQ(page_bit(dirty_ram_bitmap, 0x98), 1u) << "the overlay region stays dirty";
}

TEST_F(DirtyRam, ShellWindowSwitchInterpretsTheShell)
{
    // The switch is read once: the child that sets it is a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_SHELLWIN_INTERP", "1", 1);
            std::exit(dirty_ram_is_dirty(0x80040000u) == 1 && dirty_ram_is_dirty(0x8005B000u) == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EQ(dirty_ram_is_dirty(0x80040000u), 0);
}

// ---- the text guard -------------------------------------------------------------------------

class TextGuard : public DirtyRam {
protected:
    void SetUp() override
    {
        DirtyRam::SetUp();
        image.resize(0x3000);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = static_cast<uint8_t>(i * 7 + 1);
        std::memcpy(g_psx_ram + 0x10000, image.data(), image.size());
        dirty_ram_register_text_image(0x10000u, image.data(), static_cast<uint32_t>(image.size()));
    }
    std::vector<uint8_t> image;
};

TEST_F(TextGuard, AStoreOfTheSameBytesLeavesThePageClean)
{
    uint32_t same;
    std::memcpy(&same, image.data() + 0x1100, 4);
    psx_write_word(0x80011100u, same);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x11100u), 1);
    psx_write_byte(0x80011100u, static_cast<uint8_t>(same + 1));
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 0x11);
}

TEST_F(TextGuard, ANativeEntryComparesTheNext256BytesAndADivergedPageStaysRefused)
{
    psx_write_word(0x80011200u, 0xDEADBEEFu);
    // The code at 0x11000 lies more than 256 bytes before the store: intact.
    EXPECT_EQ(dirty_ram_text_native_ok(0x11000u), 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x11180u), 0) << "its 256 bytes reach the changed word";
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x11000u), 0) << "a diverged page is refused for good";
    EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);

    // A host patch that blesses the new bytes lets translated code run again.
    const uint32_t patched = 0xDEADBEEFu;
    dirty_ram_text_bless(0x80011200u, reinterpret_cast<const uint8_t*>(&patched), 4);
    EXPECT_EQ(dirty_ram_text_native_ok(0x11180u), 1);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(0), 0u);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 0x11) << "the modified bit stays";
}

TEST_F(TextGuard, RangeListsCompareWholeRangesOfTouchedPages)
{
    const uint32_t intact[] = {0x80010100u, 0x40u, 0x80012000u, 0x100u};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(intact, 2), 1);
    const uint32_t second_empty[] = {0x80010100u, 0x40u, 0x80012000u, 0u};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(second_empty, 2), 0);
    const uint32_t outside[] = {0x80012F00u, 0x200u};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(outside, 1), 0) << "runs past the image";
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(intact, 0), 0);

    // A store in the range's page: the range is compared; one in the same
    // page outside the range leaves it intact.
    psx_write_word(0x80012080u, 0x12345678u);
    const uint32_t hit[] = {0x80012000u, 0x100u};
    const uint32_t miss[] = {0x80012100u, 0x80u};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(miss, 1), 1);
    const uint64_t before = g_text_exact_mismatches;
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(hit, 1), 0);
    uint64_t count;
    uint32_t last[5];
    dirty_ram_text_exact_mismatch_stats(&count, last);
    EXPECT_EQ(count, before + 1);
    EXPECT_EQ(last[0], 0x12000u);
    EXPECT_EQ(last[1], 0x100u);
    EXPECT_EQ(last[2], 0x12080u);
    EXPECT_EQ(last[3], 0x78u);
    EXPECT_EQ(last[4], image[0x2080]);

    // A restore resynchronises the modified bits from RAM itself.
    std::memcpy(g_psx_ram + 0x12080, image.data() + 0x2080, 4);
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(hit, 1), 1);
}

TEST_F(TextGuard, ARangeOnATouchedPageIsJudgedByItsBytesHoweverTheyChanged)
{
    const uint32_t code[] = {0x80012000u, 0x100u};
    psx_write_word(0x80012F00u, 0x11111111u);  // data beside the code
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 1);

    // A store into the code and one that puts the word back.
    uint32_t original;
    std::memcpy(&original, image.data() + 0x2040, 4);
    psx_write_half(0x80012042u, 0xBEEFu);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 0);
    psx_write_word(0x80012040u, original);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 1);

    // An outside write changes the code without a store; the page stays
    // judged by its bytes once the game-start baseline has cleaned it.
    g_psx_ram[0x12010] ^= 0xFFu;
    dirty_ram_mark_executable_range(0x12010u, 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 0);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_is_dirty(0x12010u), 0);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 0);
    g_psx_ram[0x12010] ^= 0xFFu;
    dirty_ram_mark_executable_range(0x12010u, 1);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(code, 1), 1);
}

// Stores of each size and place inside a range that starts and ends inside
// a word, on pages whose words are known: whether code may run is what the
// bytes say, and a store that changes a byte marks its page modified.
TEST_F(TextGuard, StoresOfEverySizeAndPlaceKeepTheAnswersTheBytesGive)
{
    const uint32_t lo = 0x10002u, hi = 0x12FFDu;
    dirty_ram_register_text_image(lo, image.data() + 2, hi - lo);
    const uint32_t pages[] = {0x80010002u, 0x10u, 0x80011000u, 0x10u, 0x80012FEDu, 0x10u};
    ASSERT_EQ(dirty_ram_text_native_ok_ranges(pages, 3), 1);  // learns the three pages
    auto image_word = [&](uint32_t a) {
        uint32_t w;
        std::memcpy(&w, image.data() + (a - 0x10000u), 4);
        return w;
    };
    struct Case {
        uint32_t addr, n, value;
        bool modified;  // the page's modified bit after the store
    };
    const Case cases[] = {
        {0x80011000u, 4, image_word(0x11000u), false},
        {0x80011002u, 2, 0xBEEFu, true},
        {0x80011002u, 2, image_word(0x11000u) >> 16, true},
        {0x80011007u, 1, 0x00u, true},
        {0x80011004u, 2, image_word(0x11004u) & 0xFFFFu, true},  // the word still differs
        {0x80011005u, 2, 0x1234u, true},
        {0x80011004u, 4, image_word(0x11004u), true},
        {0x80011008u, 1, image_word(0x11008u) & 0xFFu, true},
        {0x80011020u, 4, image_word(0x11020u) ^ 0xFFFF0000u, true},
        {0x80010002u, 2, image_word(0x10000u) >> 16, false},  // the first word starts before the range
        {0x80010003u, 1, 0x00u, true},
        {0x80012FFCu, 1, image_word(0x12FFCu), false},  // the last word ends after it
        {0x80012FFCu, 1, 0x00u, true},
    };
    for (const Case& c : cases) {
        if (c.n == 4)
            psx_write_word(c.addr, c.value);
        else if (c.n == 2)
            psx_write_half(c.addr, static_cast<uint16_t>(c.value));
        else
            psx_write_byte(c.addr, static_cast<uint8_t>(c.value));
        const uint32_t o = c.addr & 0x1FFFFFFFu, p = o >> 12;
        // A window of the range around the store, judged by its bytes.
        const uint32_t w0 = o < lo + 8 ? lo : o - 8, w1 = o + 12 > hi ? hi : o + 12;
        const bool intact = std::memcmp(g_psx_ram + w0, image.data() + (w0 - 0x10000u), w1 - w0) == 0;
        const uint32_t window[] = {0x80000000u | w0, w1 - w0};
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(window, 1), intact ? 1 : 0) << std::hex << c.addr << " " << c.n;
        EXPECT_EQ(page_bit(text_modified_bitmap, p), c.modified ? 1u : 0u) << std::hex << c.addr << " " << c.n;
    }
}

// A store over either end of a range that starts and ends inside a word:
// only its bytes inside the range count, and one that changes marks its page.
TEST_F(TextGuard, AStoreOverAnEndOfTheRangeIsJudgedByItsBytesInside)
{
    const uint32_t lo = 0x10002u, hi = 0x12FFDu;
    dirty_ram_register_text_image(lo, image.data() + 2, hi - lo);
    const uint32_t head[] = {0x80010002u, 0x10u}, tail[] = {0x80012FEDu, 0x10u};
    ASSERT_EQ(dirty_ram_text_native_ok_ranges(head, 1), 1);
    ASSERT_EQ(dirty_ram_text_native_ok_ranges(tail, 1), 1);
    uint32_t first, last;
    std::memcpy(&first, image.data(), 4);
    std::memcpy(&last, image.data() + 0x2FFC, 4);

    psx_write_word(0x80010000u, first ^ 0x0000FFFFu);  // only the bytes before the range
    EXPECT_EQ(page_bit(text_modified_bitmap, 0x10), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(head, 1), 1);
    psx_write_word(0x80010000u, first ^ 0x00FF0000u);
    EXPECT_EQ(page_bit(text_modified_bitmap, 0x10), 1u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(head, 1), 0);

    psx_write_half(0x80012FFCu, static_cast<uint16_t>((last & 0xFFFFu) ^ 0xFF00u));  // the byte after it
    EXPECT_EQ(page_bit(text_modified_bitmap, 0x12), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(tail, 1), 1);
    psx_write_half(0x80012FFCu, static_cast<uint16_t>((last & 0xFFFFu) ^ 0x00FFu));
    EXPECT_EQ(page_bit(text_modified_bitmap, 0x12), 1u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(tail, 1), 0);
}

// Translated code's inline stores against the bus's, from the same state,
// over stores of every size to text pages (words known or not), the kernel
// area and its guarded low words, pages holding interpreted or watched code,
// plain RAM, the watched word, the buffer's end, mirrors, the scratchpad,
// KSEG2 and a few with the cache isolated: the same RAM, counts, bitmaps
// and generations.
// The same stores through the inline path and through the bus, on pages of
// every attention in every segment and mirror, while the attention moves
// (words the interpreter runs, outside writes that drop them, watched
// pages set and cleared, the text image registered again) and the RAM size
// changes between 2 and 8 MiB.
TEST_F(TextGuard, InlineStoresLeaveWhatTheBusLeaves)
{
    enum Op { Store, Exec, Outside, Watch, Unwatch, Register, Size };
    struct Step {
        Op op;
        uint32_t addr, n, value, isolated;
    };
    const uint32_t bases[] = {0x80010000u, 0x80011000u, 0x80012000u, 0x00000000u, 0x80001000u, 0x80030000u,
                              0x80040000u, 0x80050000u, 0x80079D40u, 0x807FFFF0u, 0xA01FFFF0u, 0x80210000u,
                              0x1F800000u, 0xC0000000u, 0x80000000u | PSX_D44_WATCH_OFFSET, 0x00240000u,
                              0x20050000u, 0xA0640000u, 0x807FEFF0u, 0x80000FF0u, 0x60011000u};
    std::mt19937 rng(13);
    std::vector<Step> stores;
    for (int k = 0; k < 12000; k++) {
        const uint32_t n = 1u << (rng() % 3);
        const uint32_t a = (bases[rng() % (sizeof bases / sizeof bases[0])] + (rng() % 64)) & ~(n - 1u);
        uint32_t v = rng();
        if (rng() % 2) {
            const uint32_t o = a & 0x1FFFFFu;
            if (o >= 0x10000u && o + 4 <= 0x13000u)
                std::memcpy(&v, image.data() + (o - 0x10000u), 4);  // the image's own bytes
        }
        const uint32_t r = rng() % 1000;
        const Op op = r < 960 ? Store : r < 975 ? Exec : r < 982 ? Outside : r < 988 ? Watch : r < 994 ? Unwatch
                      : r < 997 ? Register : Size;
        stores.push_back({op, a, n, v, rng() % 64 == 0});
    }
    CPUState ctx{};
    ctx.write_word = psx_write_word;
    ctx.write_half = psx_write_half;
    ctx.write_byte = psx_write_byte;
    uint32_t sr = 0;
    struct After {
        std::vector<uint8_t> ram;
        uint64_t stores, kseg2;
        uint32_t code_gen, guard_gen;
        std::vector<uint32_t> bits;
    };
    auto run = [&](bool inline_form) {
        use_ram_size(PSX_RAM_SIZE_2MB);
        SetUp();
        const uint32_t known[] = {0x80011000u, 0x1000u};
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(known, 1), 1);
        dirty_ram_note_exec_word(0x40020u);
        overlay_watch_set_range(0x50000u, 0x1000u);
        memory_set_sr_ptr(&sr);
        const uint32_t code_gen = g_dirty_ram_code_gen, guard_gen = g_text_guard_gen;
        const std::vector<uint32_t> exec_gen(g_dirty_ram_exec_page_gen, g_dirty_ram_exec_page_gen + PSX_DIRTY_PAGES);
        g_guest_store_count = 0;
        g_kseg2_ignored_writes = 0;
        const uint64_t d44_seq = g_d44_seq;
        for (const Step& st : stores) {
            const uint32_t o = st.addr & 0x1FFFFFFFu & g_psx_ram_mask & ~3u;
            switch (st.op) {
            case Exec:
                dirty_ram_note_exec_word(o);
                continue;
            case Outside:
                dirty_ram_mark_executable_range(o, st.n);
                continue;
            case Watch:
                overlay_watch_set_range(o, 0x1000u);
                continue;
            case Unwatch:
                overlay_watch_clear_range(o, 0x1000u);
                continue;
            case Register:
                dirty_ram_register_text_image(0x10000u + (st.value & 0xFFCu), image.data(), 0x2000u);
                continue;
            case Size:
                use_ram_size(st.value & 1u ? PSX_RAM_SIZE_8MB : PSX_RAM_SIZE_2MB);
                continue;
            case Store:
                break;
            }
            sr = st.isolated ? 0x10000u : 0u;
            if (inline_form && st.n == 4)
                psx_tc_sw(&ctx, st.addr, st.value);
            else if (inline_form && st.n == 2)
                psx_tc_sh(&ctx, st.addr, st.value);
            else if (inline_form)
                psx_tc_sb(&ctx, st.addr, st.value);
            else if (st.n == 4)
                psx_write_word(st.addr, st.value);
            else if (st.n == 2)
                psx_write_half(st.addr, static_cast<uint16_t>(st.value));
            else
                psx_write_byte(st.addr, static_cast<uint8_t>(st.value));
        }
        memory_set_sr_ptr(nullptr);
        After r{std::vector<uint8_t>(g_psx_ram, g_psx_ram + PSX_RAM_BUFFER_SIZE), g_guest_store_count,
                g_kseg2_ignored_writes, g_dirty_ram_code_gen - code_gen, g_text_guard_gen - guard_gen, {}};
        for (uint32_t i = 0; i < PSX_DIRTY_BITMAP_WORDS; i++)
            r.bits.insert(r.bits.end(), {dirty_ram_bitmap[i], text_modified_bitmap[i], g_dirty_ram_exec_page_bitmap[i]});
        r.bits.insert(r.bits.end(), overlay_page_gen, overlay_page_gen + PSX_DIRTY_PAGES);
        for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++)
            r.bits.push_back(g_dirty_ram_exec_page_gen[p] - exec_gen[p]);
        r.bits.push_back(static_cast<uint32_t>(g_d44_seq - d44_seq));  // the watched word's notes
        for (uint32_t a = 0x11000u; a < 0x12000u; a += 4) {
            const uint32_t w[] = {0x80000000u | a, 4};
            r.bits.push_back(static_cast<uint32_t>(dirty_ram_text_native_ok_ranges(w, 1)));
        }
        for (uint32_t a = 0; a < 0x400u; a += 4)
            r.bits.push_back(psx_read_word(0x1F800000u + a));
        return r;
    };
    const After bus = run(false), tc = run(true);
    EXPECT_TRUE(bus.ram == tc.ram);
    EXPECT_EQ(bus.stores, tc.stores);
    EXPECT_EQ(bus.kseg2, tc.kseg2);
    EXPECT_EQ(bus.code_gen, tc.code_gen);
    EXPECT_EQ(bus.guard_gen, tc.guard_gen);
    EXPECT_TRUE(bus.bits == tc.bits);
}

// Stores on pages of game text against the guard's full judgement: the same
// random stores (every size, the image's own bytes, values put back, words
// already differing) mixed with the events that change what the guard
// keeps (ranges judged, which learns pages; outside writes and the
// game-start baseline; blessing; a restore's resynchronisation; the image
// registered again), once as they run and once with the settled words
// cleared before every store, so that every store takes the full
// judgement. Each step leaves the same generation and verdict, and the end
// the same bitmaps and per-word verdicts; settled words skipped some stores.
TEST_F(TextGuard, StoresOfSettledWordsLeaveWhatTheFullJudgementLeaves)
{
    enum Op { Store, Judge, Outside, Baseline, Bless, Resync, Register };
    struct Step {
        Op op;
        uint32_t addr, n, value;
    };
    std::mt19937 rng(23);
    std::vector<Step> steps;
    for (int k = 0; k < 20000; k++) {
        const uint32_t r = rng() % 1000;
        const uint32_t n = 1u << (rng() % 3);
        // Mostly a few words of each page, so that words are put back and
        // changed again.
        const uint32_t a = (0x10000u + (rng() % 3) * 0x1000u + (rng() % 2 ? rng() % 64 : rng() % 0x1000u)) & ~(n - 1u);
        uint32_t v = rng();
        if (rng() % 3 == 0 && a + 4 <= 0x13000u)
            std::memcpy(&v, image.data() + (a - 0x10000u), 4);
        const Op op = r < 900 ? Store : r < 960 ? Judge : r < 975 ? Outside : r < 985 ? Baseline : r < 994 ? Bless
                      : r < 998 ? Resync : Register;
        steps.push_back({op, a, n, v});
    }
    CPUState ctx{};
    ctx.write_word = psx_write_word;
    ctx.write_half = psx_write_half;
    ctx.write_byte = psx_write_byte;
    struct After {
        std::vector<uint32_t> steps, bits;
        std::vector<uint8_t> ram;
        uint64_t skipped = 0;
    };
    uint32_t sr = 0;
    auto run = [&](bool full) {
        SetUp();
        memory_set_sr_ptr(&sr);
        std::vector<uint8_t> ref = image;
        After r;
        for (const Step& s : steps) {
            const uint32_t gen = g_text_guard_gen;
            uint32_t verdict = 0;
            switch (s.op) {
            case Store:
                if (full)
                    std::fill_n(reinterpret_cast<uint64_t*>(g_text_settled_base + 2u * 0x10000u), 3 * 1024, PSX_TEXT_UNSETTLED);
                else if (g_dirty_ram_store_attn[s.addr >> 12] == PSX_DIRTY_ATTN_TEXT && (s.addr & 3u) + s.n <= 4u)
                    r.skipped += dirty_ram_text_store_settled(s.addr, s.value, s.n);
                if (s.n == 4 && s.value & 1u)
                    psx_tc_sw(&ctx, 0x80000000u | s.addr, s.value);
                else if (s.n == 4)
                    psx_write_word(0x80000000u | s.addr, s.value);
                else if (s.n == 2)
                    psx_tc_sh(&ctx, 0x80000000u | s.addr, s.value);
                else
                    psx_write_byte(0x80000000u | s.addr, static_cast<uint8_t>(s.value));
                break;
            case Judge: {
                const uint32_t range[] = {0x80000000u | s.addr, 4u + s.value % 256u};
                verdict = static_cast<uint32_t>(dirty_ram_text_native_ok_ranges(range, 1));
                break;
            }
            case Outside:
                g_psx_ram[s.addr] ^= static_cast<uint8_t>(s.value);
                dirty_ram_mark_executable_range(s.addr, s.n);
                break;
            case Baseline:
                dirty_ram_clear_image_baseline();
                break;
            case Bless:
                dirty_ram_text_bless(0x80000000u | s.addr, g_psx_ram + s.addr, s.n);
                break;
            case Resync:
                dirty_ram_text_guard_resync_after_restore();
                break;
            case Register: {
                // An image of its own bytes whose ends fall inside words, or the whole pages.
                const uint32_t lo = s.value & 1u ? 0x10002u : 0x10000u, hi = s.value & 1u ? 0x12FFDu : 0x13000u;
                ref.assign(g_psx_ram + lo, g_psx_ram + hi);
                for (size_t i = 0; i < ref.size(); i += 61)
                    ref[i] ^= 0x5Au;
                dirty_ram_register_text_image(lo, ref.data(), hi - lo);
                break;
            }
            }
            r.steps.push_back(g_text_guard_gen - gen);
            r.steps.push_back(verdict);
        }
        for (uint32_t i = 0; i < PSX_DIRTY_BITMAP_WORDS; i++)
            r.bits.insert(r.bits.end(), {dirty_ram_bitmap[i], text_modified_bitmap[i], text_diverged_bitmap[i]});
        for (uint32_t a = 0x10000u; a < 0x13000u; a += 4) {
            const uint32_t w[] = {0x80000000u | a, 4};
            r.bits.push_back(static_cast<uint32_t>(dirty_ram_text_native_ok_ranges(w, 1)));
        }
        r.bits.push_back(static_cast<uint32_t>(g_text_native_blocked));
        r.bits.push_back(static_cast<uint32_t>(g_text_exact_mismatches));
        r.ram.assign(g_psx_ram + 0x10000, g_psx_ram + 0x13000);
        memory_set_sr_ptr(nullptr);
        // Leave the fixture's image registered for the next run.
        dirty_ram_register_text_image(0x10000u, image.data(), static_cast<uint32_t>(image.size()));
        return r;
    };
    const After full = run(true), live = run(false);
    EXPECT_GT(live.skipped, 1000u) << "settled words skipped stores";
    EXPECT_TRUE(full.ram == live.ram);
    ASSERT_EQ(full.steps.size(), live.steps.size());
    for (size_t i = 0; i < full.steps.size(); i += 2) {
        ASSERT_EQ(full.steps[i], live.steps[i]) << "generation moved at step " << i / 2;
        ASSERT_EQ(full.steps[i + 1], live.steps[i + 1]) << "verdict at step " << i / 2;
    }
    EXPECT_TRUE(full.bits == live.bits);
}

// ---- the overlay watch and the interpreter's caches -------------------------------------------

TEST_F(DirtyRam, WatchedPagesCountTheirWritesAndCodeStoresDropTheExecCaches)
{
    overlay_watch_set_range(0x100000u, 0x1001u);
    psx_write_word(0x80100010u, 1);
    psx_write_half(0x80101FFEu, 1);
    psx_write_word(0x80102000u, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000u, 0x2000u), 2u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000u, 0), 0u);
    overlay_watch_clear_range(0x100000u, 0x2000u);
    psx_write_word(0x80100010u, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000u, 0x2000u), 2u);

    // The interpreter ran the word at 0x120010: a data store elsewhere on
    // the page keeps its caches, a store over it drops the whole page.
    dirty_ram_note_exec_word(0x120010u);
    const uint32_t gen = g_dirty_ram_exec_page_gen[0x120];
    psx_write_word(0x80120020u, 1);
    EXPECT_EQ(g_dirty_ram_exec_page_gen[0x120], gen);
    psx_write_byte(0x80120013u, 1);
    EXPECT_EQ(g_dirty_ram_exec_page_gen[0x120], gen + 1);
    EXPECT_EQ(page_bit(g_dirty_ram_exec_page_bitmap, 0x120), 0u);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x120010u >> 5], 0u);
    // An outside write over interpreted code drops it too.
    dirty_ram_note_exec_word(0x120010u);
    dirty_ram_mark_executable_range(0x120000u, 4);
    EXPECT_EQ(g_dirty_ram_exec_page_gen[0x120], gen + 2);
}

// ---- the kernel copy check -----------------------------------------------------------------------

// A back end whose kernel window 0x500-0x600 is copied from ROM offset
// 0x1000: two bodies sharing one function's range, one more body, and a
// patch range in the first function.
constexpr uint32_t k_rom_off = 0x1000u;
const KernelBodyRow k_bodies[] = {
    {0x500u, 0x500u, 0x540u}, {0x520u, 0x500u, 0x540u}, {0x540u, 0x540u, 0x580u},
};
const KernelPatchRange k_patches[] = {{0x510u, 0x518u}, {0x530u, 0x534u}};
const PsxBiosImage k_image{0x500u, 0x600u, k_rom_off, 0, 0, PSX_BIOS_ROM_SIZE, 0, 0, "0", "KBLESS", 0, 0};
const PsxBiosBackend k_backend{&k_image, nullptr, nullptr, k_bodies, 3, 0, k_patches, 2, 0};

class KernelBless : public DirtyRam {
protected:
    void SetUp() override
    {
        DirtyRam::SetUp();
        std::vector<uint8_t> rom(PSX_BIOS_ROM_SIZE);
        for (size_t i = 0; i < rom.size(); i++)
            rom[i] = static_cast<uint8_t>(i ^ (i >> 8));
        kv_test::write_file(dir / "kbless.rom", rom);
        memory_init((dir / "kbless.rom").c_str());
        ASSERT_EQ(psx_bios_activate(&k_backend), 1);
        // The "BIOS" copies its kernel into the window.
        std::memcpy(g_psx_ram + 0x500, rom.data() + k_rom_off, 0x100);
        psx_kernel_bless_stats(base);
    }
    void TearDown() override
    {
        psx_bios_active = nullptr;
        DirtyRam::TearDown();
    }
    // The counters grow for the process; the verdict counts are the table's.
    uint64_t stat(int i) const
    {
        uint64_t s[8];
        psx_kernel_bless_stats(s);
        return i >= 3 && i != 6 ? s[i] - base[i] : s[i];
    }
    // The end of a death test's child, which skips the fixture's destructor:
    // the child made its own scratch folder in its SetUp.
    [[noreturn]] void leave(int code)
    {
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        std::exit(code);
    }
    kv_test::ScratchDir dir;
    uint64_t base[8] = {};
};

TEST_F(KernelBless, ABodyThatDiffersOnlyInsideAPatchRangeIsBlessed)
{
    psx_host_write_word(0x512u, 0xFFFFFFFFu);
    // The host store withdrew nothing yet: nothing was checked.
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 1);
    EXPECT_EQ(stat(7), 2u) << "both patch ranges lie in the body";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x520u), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540u), 1);
    EXPECT_EQ(stat(7), 4u);
    EXPECT_EQ(stat(1), 3u);
    EXPECT_EQ(stat(4), 3u) << "verified once each";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 1);
    EXPECT_EQ(stat(4), 3u);
    EXPECT_EQ(stat(3), 4u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x504u), 0) << "no body row: never native";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600u), 0) << "outside the window";
    EXPECT_TRUE(psx_kernel_patch_range_ends_at(0x518u));
    EXPECT_FALSE(psx_kernel_patch_range_ends_at(0x510u));

    // A change outside the patch ranges is a mismatch until a store there.
    psx_write_word(0x504u, 0xFFFFFFFFu);
    EXPECT_EQ(stat(5), 2u) << "the two bodies sharing that range";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 0);
    EXPECT_EQ(stat(2), 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540u), 1) << "the other body keeps its verdict";
}

TEST_F(KernelBless, StoresWithdrawOnlyTheBodiesTheyHit)
{
    for (uint32_t k : {0x500u, 0x520u, 0x540u})
        ASSERT_EQ(psx_kernel_bless_dispatchable(k), 1);
    psx_write_word(0x5F0u, 0);   // in the window, in no body
    psx_write_word(0x4F0u, 0);   // below the window
    EXPECT_EQ(stat(5), 0u);
    const uint32_t same = g_psx_ram[0x548] | g_psx_ram[0x549] << 8 | g_psx_ram[0x54A] << 16 | uint32_t(g_psx_ram[0x54B]) << 24;
    psx_write_word(0x548u, same);
    EXPECT_EQ(stat(5), 1u);
    EXPECT_EQ(stat(1), 2u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540u), 1);
    EXPECT_EQ(stat(4), 4u) << "verified again";

    // An outside write over the window (a savestate load) withdraws all.
    psx_kernel_bless_note_range(0x400u, 0x101u);
    EXPECT_EQ(stat(1), 0u);
    EXPECT_EQ(stat(5), 4u);
    psx_kernel_bless_note_range(0x600u, 0x100u);
    EXPECT_EQ(stat(5), 4u) << "a write beside the window";
}

TEST_F(KernelBless, SwitchesTurnTheCheckOrItsPatchRangesOff)
{
    psx_host_write_word(0x512u, 0xFFFFFFFFu);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_KERNEL_PATCH_RANGES", "0", 1);
            leave(psx_kernel_bless_dispatchable(0x500u) == 0 && stat(2) == 1 && stat(6) == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("PSX_KERNEL_BLESS", "0", 1);
            const bool none = psx_kernel_bless_dispatchable(0x540u) == 0;
            leave(none && stat(3) == 0 && stat(4) == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(KernelPatchCmp, WalksThePatchRangesInOrder)
{
    std::vector<uint8_t> ram(0x100, 0), rom(0x100, 0);
    const KernelPatchRange r[] = {{0x10u, 0x20u}, {0x30u, 0x40u}};
    uint64_t skips = 0;
    ram[0x18] = 1;
    EXPECT_EQ(psx_kernel_patch_cmp(r, 2, ram.data(), rom.data(), 0, 0, 0x00u, 0x80u, &skips), 0);
    EXPECT_EQ(skips, 2u);
    EXPECT_EQ(psx_kernel_patch_cmp(r, 2, ram.data(), rom.data(), 0, 0, 0x18u, 0x1Cu, nullptr), 0);
    ram[0x20] = 1;
    EXPECT_EQ(psx_kernel_patch_cmp(r, 2, ram.data(), rom.data(), 0, 0, 0x00u, 0x80u, nullptr), 1);
    EXPECT_EQ(psx_kernel_patch_cmp(r, 2, ram.data(), rom.data(), 0, 0, 0x21u, 0x80u, nullptr), 0);
    EXPECT_EQ(psx_kernel_patch_cmp(r, 2, ram.data(), rom.data(), 0, 0, 0x40u, 0x40u, nullptr), 0);
    EXPECT_TRUE(psx_kernel_patch_ends_at(r, 2, 0x40u));
    EXPECT_FALSE(psx_kernel_patch_ends_at(r, 2, 0x30u));
}

}  // namespace
