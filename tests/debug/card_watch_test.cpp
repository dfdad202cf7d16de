// The card read summary and the data-write watch through their getters: the
// summary's stop at 32, the watch's one-shot match on the low byte of word,
// half-word and byte stores made through the bus, and the write ring's
// window.
#include <gtest/gtest.h>

#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

namespace {

// Drives two recorders of memory card activity and reads their records back through getters. The
// summary test records sector reads directly; the write-watch tests arm a byte value, then offer
// it stores, through the bus by way of ctx or by calling the check itself. Both recorders and
// g_debug_last_store_pc are global, so the fixture resets the recorders before and after a test
// and clears the store address afterwards. The CPU state is initialised last in the setup, before
// a test stores through it.
class CardWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_read_summary_reset();
        card_data_writes_reset();
        psx_cpu_init(&ctx);
    }
    void TearDown() override
    {
        card_read_summary_reset();
        card_data_writes_reset();
        g_debug_last_store_pc = 0;
    }
    CPUState ctx{};
};

TEST_F(CardWatch, TheSummaryKeepsTheFirst32ReadsUntilAReset)
{
    uint8_t data[128];
    for (int i = 0; i < 128; i++)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    // The store address has to be set before the record call, which copies it into last_store_pc.
    g_debug_last_store_pc = 0x80041230u;
    EXPECT_EQ(card_read_summary_record(1, 0x52, 0x3F, 0x5A, 128, data), 0);
    // The destination goes to the newest record, so this call must sit between the two reads: r[0]
    // gets 0x80100000 and r[1] keeps 0.
    card_read_summary_set_dest(0x80100000u);
    EXPECT_EQ(card_read_summary_record(0, 0x52, 0x40, 0x11, 12, nullptr), 1);
    // The return value is the new record's index, 2 to 31 here. Once full, the call returns the
    // capacity, 32, and leaves r[31] with sector 31.
    for (int i = 2; i < 32; i++)
        EXPECT_EQ(card_read_summary_record(0, 0x52, static_cast<uint16_t>(i), 0, 128, data), i);
    EXPECT_EQ(card_read_summary_record(0, 0x52, 0x3FF, 0, 128, data), 32) << "the 33rd is not kept";

    const CardReadSummaryRecord* r = nullptr;
    ASSERT_EQ(card_read_summary_get(&r), 32);
    EXPECT_EQ(r[0].seq, 0u);
    EXPECT_EQ(r[0].slot, 1u);
    EXPECT_EQ(r[0].cmd, 0x52u);
    EXPECT_EQ(r[0].sector, 0x3Fu);
    EXPECT_EQ(r[0].checksum, 0x5Au);
    EXPECT_EQ(r[0].data_idx, 128u);
    EXPECT_EQ(r[0].last_store_pc, 0x80041230u);
    EXPECT_EQ(r[0].dest_ram, 0x80100000u);
    EXPECT_EQ(std::memcmp(r[0].data_peek, data, 16), 0);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(r[1].data_peek, zero, 16), 0) << "no data given";
    EXPECT_EQ(r[1].dest_ram, 0u);
    EXPECT_EQ(r[31].sector, 31u);

    card_read_summary_reset();
    EXPECT_EQ(card_read_summary_get(&r), 0);
    EXPECT_EQ(card_read_summary_record(0, 0x52, 7, 0, 128, data), 0);
    EXPECT_EQ(r[0].seq, 0u) << "numbered again from the reset";
}

TEST_F(CardWatch, TheNextStoreOfTheByteReadIsRecordedOnce)
{
    // The three values share the low byte 0x41 that gets armed, while the upper bytes differ, so a
    // match can't depend on the whole value.
    const struct {
        int width;
        uint32_t addr, value;
    } cases[] = {{4, 0x80100000u, 0x12345641u}, {2, 0x80100010u, 0x9941u}, {1, 0xA0100021u, 0x41u}};
    uint64_t total = 0;
    for (const auto& c : cases) {
        card_data_writes_arm(0x41, 11, 5, 1);
        g_debug_last_store_pc = 0x80050000u;
        ctx.write_byte(0x80100040u, 0x42);  // the low byte differs: not this one
        // Changing the store address between the two stores lets store_pc tell which one was
        // recorded.
        g_debug_last_store_pc = 0x80050004u;
        if (c.width == 4)
            ctx.write_word(c.addr, c.value);
        else if (c.width == 2)
            ctx.write_half(c.addr, static_cast<uint16_t>(c.value));
        else
            ctx.write_byte(c.addr, static_cast<uint8_t>(c.value));
        ctx.write_word(0x80100080u, 0x41);  // disarmed by the match

        const CardDataWriteRecord* w = nullptr;
        uint32_t head = 99;
        const int n = card_data_writes_get(&w, &total, &head);
        ASSERT_EQ(n, static_cast<int>(total));
        // Nothing has wrapped yet, so the total equals the count, the newest record is at n - 1
        // and head is the next free slot.
        const CardDataWriteRecord& r = w[n - 1];
        EXPECT_EQ(r.value, c.value) << c.width;
        EXPECT_EQ(r.width, c.width);
        // Addresses are recorded in their KSEG0 form: 0xA0100021 loses its segment bits to give
        // 0x00100021, then becomes 0x80100021.
        EXPECT_EQ(r.addr, 0x80000000u | (c.addr & 0x1FFFFFFFu));
        EXPECT_EQ(r.store_pc, 0x80050004u);
        EXPECT_EQ(r.mc_state, 11u);
        EXPECT_EQ(r.mc_idx, 5u);
        EXPECT_EQ(r.slot, 1u);
        EXPECT_EQ(r.seq, static_cast<uint64_t>(n - 1));
        EXPECT_EQ(head, static_cast<uint32_t>(n));
    }
    EXPECT_EQ(total, 3u);

    // A new byte read replaces an arming that found no store.
    card_data_writes_arm(0x41, 11, 6, 0);
    card_data_writes_arm(0x43, 11, 7, 0);
    ctx.write_byte(0x80100090u, 0x41);
    EXPECT_EQ(card_data_writes_get(nullptr, &total, nullptr), 3);
    ctx.write_byte(0x80100091u, 0x43);
    EXPECT_EQ(card_data_writes_get(nullptr, &total, nullptr), 4);
}

TEST_F(CardWatch, TheWriteRingHoldsTheNewest4096)
{
    // One pass more than the ring holds: record 4096 wraps to slot 0 and head becomes 4097 - 4096
    // = 1. Each match disarms the watch, so it is armed again every pass.
    for (uint32_t i = 0; i < 4097; i++) {
        card_data_writes_arm(static_cast<uint8_t>(i), 10, 0, 0);
        ASSERT_EQ(card_data_writes_check(0x80100000u + i, i, 1), 1);
    }
    const CardDataWriteRecord* w = nullptr;
    uint64_t total = 0;
    uint32_t head = 0;
    EXPECT_EQ(card_data_writes_get(&w, &total, &head), 4096);
    EXPECT_EQ(total, 4097u);
    EXPECT_EQ(head, 1u);
    EXPECT_EQ(w[0].seq, 4096u) << "the newest took the oldest's slot";
    EXPECT_EQ(w[1].seq, 1u);
    EXPECT_EQ(card_data_writes_check(0x80100000u, 0, 1), 0) << "nothing armed";
    card_data_writes_reset();
    EXPECT_EQ(card_data_writes_get(nullptr, &total, &head), 0);
    EXPECT_EQ(total, 0u);
}

}  // namespace
