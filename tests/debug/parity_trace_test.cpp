// The parity and device traces through their getters: thread filtering and
// the last current block, watched-word writers (by overlap, and through the
// bus's store path of a watched page), the trigger's freeze, and the kept
// windows of both rings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

namespace {

// Plays guest dispatches and stores into the trace and reads back what it recorded. The trace
// finds the running thread by following pointers in guest RAM through the reader passed with a
// dispatch, so the tests switch threads by changing one word of RAM. A noted write only updates
// the last writer of a watched word; that writer becomes visible when the next dispatch is
// recorded. Configuration, arming and ring are global, so the fixture resets them around its
// tests.
constexpr uint32_t k_tcb_a = 0x8000E100u, k_tcb_b = 0x8000E200u;
constexpr uint32_t k_watch = 0x801FEB78u, k_trigger = 0x800CD3F8u;

// Drops the segment bits and wraps to the RAM size, so 0x80000200 and 0x200 reach the same word.
// It writes RAM directly, past the bus, so the trace notes no writer for it.
void poke(uint32_t addr, uint32_t value) { std::memcpy(g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), &value, 4); }

uint32_t peek(CPUState*, uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), 4);
    return v;
}

// Lays out the pointer chain the trace follows: the word at 0x108 points to 0x80000200, which
// holds the current thread's block. The word at 0x88 in that block is what a record returns as
// epc, because the tests configure that offset.
class ParityTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, 8u << 20);
        parity_trace_reset();
        poke(0x108, 0x80000200u);  // the kernel's current-thread pointer
        run_thread(k_tcb_a);
        poke(k_tcb_a + 0x88, 0x80031234u);
    }
    void TearDown() override
    {
        parity_trace_arm(0);
        parity_trace_config(0, 0, 0, 0, nullptr, 0);
        parity_trace_reset();
    }
    static void run_thread(uint32_t tcb) { poke(0x80000200u, tcb); }
    static void dispatch(uint32_t addr) { parity_trace_record(0, addr, 0x80010000u, 0x801FFF00u, addr, peek, nullptr); }
    // Asks for up to 16 records and shrinks to the number returned. They come oldest first, so
    // back() is the latest dispatch.
    static std::vector<ParityRecord> records()
    {
        std::vector<ParityRecord> out(16);
        out.resize(static_cast<size_t>(parity_trace_get(out.data(), 16)));
        return out;
    }
};

TEST_F(ParityTrace, WatchedThreadOnlyYetEveryAttemptUpdatesTheCurrentBlock)
{
    const uint32_t watch[] = {k_watch};
    parity_trace_config(0, 0, 0x88, 0, watch, 1);
    parity_trace_arm(1);
    dispatch(0x80040000u);
    run_thread(k_tcb_b);
    dispatch(0x80040010u);
    ASSERT_EQ(parity_trace_total(), 2u);  // no watched block: every thread

    parity_trace_reset();
    // Neither the reset nor a new configuration disarms the trace, so it isn't armed again here.
    parity_trace_config(k_tcb_a, 0, 0x88, 0, watch, 1);
    dispatch(0x80040020u);                // thread b: skipped
    EXPECT_EQ(parity_trace_total(), 0u);
    // The write is credited to the thread seen at the latest dispatch attempt. That was thread b,
    // even though its dispatch was filtered out.
    parity_trace_note_write(k_watch, 4, 0x80050000u);
    run_thread(k_tcb_a);
    poke(k_watch, 0xCAFEu);
    dispatch(0x80040030u);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cur_tcb, k_tcb_a);
    EXPECT_EQ(r[0].epc, 0x80031234u);
    EXPECT_EQ(r[0].w[0], 0xCAFEu);
    EXPECT_EQ(r[0].w[1], 0u);
    EXPECT_EQ(r[0].wwpc[0], 0x80050000u);
    EXPECT_EQ(r[0].wwt[0], k_tcb_b);  // the skipped dispatch still found thread b
}

// The watched word covers k_watch to k_watch + 3. A 4-byte write at k_watch - 2 reaches k_watch +
// 1 and hits, while a 2-byte one ends at k_watch - 1 and misses. Size 0 still hits at the last
// byte, and the 0xA0000000 address names the same physical word.
TEST_F(ParityTrace, WritesOverlappingTheWatchedWord)
{
    const uint32_t watch[] = {0, k_watch};
    parity_trace_config(0, 0, 0x88, 0, watch, 2);
    parity_trace_arm(1);
    struct Case {
        uint32_t addr, size;
        bool hits;
    } cases[] = {
        {k_watch + 3, 1, true},   {k_watch + 2, 1, true},  {k_watch - 1, 1, false}, {k_watch + 4, 1, false},
        {k_watch - 2, 4, true},   {k_watch - 2, 2, false}, {k_watch + 3, 0, true},  {k_watch | 0xA0000000u, 4, true},
    };
    for (const Case& c : cases) {
        parity_trace_config(0, 0, 0x88, 0, watch, 2);  // last writers cleared
        parity_trace_note_write(c.addr, c.size, 0x80070000u);
        dispatch(0x80040000u);
        const auto r = records();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().wwpc[1], c.hits ? 0x80070000u : 0u) << std::hex << c.addr << " size " << c.size;
        EXPECT_EQ(r.back().wwpc[0], 0u);  // the empty slot never matches
    }
}

TEST_F(ParityTrace, BusStoresIntoAWatchedPageReachTheTrace)
{
    CPUState ctx{};
    psx_cpu_init(&ctx);
    const uint32_t watch[] = {k_watch};
    parity_trace_config(0, 0, 0x88, 0, watch, 1);
    parity_trace_arm(1);
    // Set by hand because no translated code runs here; the store path reports this value as the
    // writer.
    g_debug_last_store_pc = 0x80061230u;
    ctx.write_byte(k_watch + 3, 0x41);
    g_debug_last_store_pc = 0x80061240u;
    ctx.write_byte(k_watch - 1, 0x42);  // below the word: no update
    dispatch(0x80040000u);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].wwpc[0], 0x80061230u);
    // RAM is little-endian, so a byte stored at offset 3 becomes the top byte of the word.
    EXPECT_EQ(r[0].w[0], 0x41000000u);
    parity_trace_arm(0);
    g_debug_last_store_pc = 0x80061250u;
    // This store covers the whole watched word, so only the disarmed state can explain why the old
    // writer remains.
    ctx.write_word(k_watch, 1);  // disarmed: no writer noted
    parity_trace_arm(1);
    dispatch(0x80040004u);
    EXPECT_EQ(records().back().wwpc[0], 0x80061230u);
    g_debug_last_store_pc = 0;
}

// The trigger's own record is written before the freeze takes hold, so two of the three dispatches
// are counted. A reset lifts the freeze and leaves the trace armed.
TEST_F(ParityTrace, TriggerFreezesWithItsRecordNewest)
{
    parity_trace_config(0, k_trigger, 0x88, 0, nullptr, 0);
    parity_trace_arm(1);
    dispatch(0x80040000u);
    dispatch(k_trigger);
    dispatch(0x80040008u);
    EXPECT_TRUE(parity_trace_is_frozen());
    EXPECT_EQ(parity_trace_total(), 2u);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);  // asking for 16 gives those written
    EXPECT_EQ(r[0].kind, 0u);
    EXPECT_EQ(r[1].kind, 6u);
    EXPECT_STREQ(parity_kind_str(r[1].kind), "trigger");
    parity_trace_reset();
    EXPECT_FALSE(parity_trace_is_frozen());
    dispatch(0x80040000u);
    EXPECT_EQ(parity_trace_total(), 1u);
}

TEST(DeviceTrace, KeepsTheNewestMillionAndIgnoresNotesWhileDisarmed)
{
    device_trace_reset();
    device_trace_note(3, 1);
    EXPECT_EQ(device_trace_total(), 0u);
    device_trace_arm(1);
    // The note made while disarmed used up no sequence number, so the loop starts at 0 and seq
    // equals detail. One note too many pushes out number 0, leaving 1 as the oldest.
    for (uint32_t i = 0; i < DEVICE_TRACE_RECORDS + 1; i++)
        device_trace_note(i % 11, i);
    std::vector<DeviceTraceRecord> out(DEVICE_TRACE_RECORDS);
    ASSERT_EQ(device_trace_get(out.data(), static_cast<int>(DEVICE_TRACE_RECORDS)),
              static_cast<int>(DEVICE_TRACE_RECORDS));
    EXPECT_EQ(out.front().seq, 1u);
    EXPECT_EQ(out.back().seq, DEVICE_TRACE_RECORDS);
    EXPECT_EQ(out.back().detail, DEVICE_TRACE_RECORDS);
    EXPECT_EQ(device_trace_get(out.data(), 0), 0);
    EXPECT_EQ(device_trace_get(nullptr, 4), 0);
    EXPECT_STREQ(device_source_str(0), "vblank");
    EXPECT_STREQ(device_source_str(10), "pio");
    EXPECT_STREQ(device_source_str(11), "?");
    device_trace_arm(0);
    device_trace_reset();
}

}  // namespace
