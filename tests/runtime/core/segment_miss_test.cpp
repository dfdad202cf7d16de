// Segment-miss records: the home search, the ring, the distinct-address
// table and its summary order.
#include <gtest/gtest.h>

#include "runtime/core/psx_segment_miss.h"

namespace {

// Function entries: only the KSEG0 forms of 0x12340 and 0x20000, and the
// physical form of 0x30000.
int is_entry(uint32_t a) { return a == 0x80012340u || a == 0x80020000u || a == 0x00030000u; }

class SegmentMiss : public ::testing::Test {
protected:
    void SetUp() override { psx_segment_miss_reset(); }
};

TEST_F(SegmentMiss, TheHomeIsTheFirstAliasThatIsAnEntry)
{
    struct Case {
        uint32_t addr, home;
    } const cases[] = {
        {0x00012340u, 0x80012340u},  // KUSEG dispatch of KSEG0 code
        {0xA0012340u, 0x80012340u},  // KSEG1
        {0x80030000u, 0x00030000u},  // the KUSEG alias first
        {0x00030000u, 0},            // itself an entry
        {0x80012344u, 0},            // no alias is
    };
    uint64_t recorded = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(psx_segment_miss_note(c.addr, is_entry, 0x80010008u, 0x801FFF00u, 3), c.home) << std::hex << c.addr;
        recorded += c.home != 0;
        EXPECT_EQ(psx_segment_miss_total(), recorded);
    }
    SegmentMissRecord r{};
    psx_segment_miss_get(&r, 0);
    EXPECT_EQ(r.addr, 0x00012340u);
    EXPECT_EQ(r.home, 0x80012340u);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.ra, 0x80010008u);
    EXPECT_EQ(r.frame, 3u);
    EXPECT_STREQ(psx_segment_miss_kind_name(r.kind), "game");
    EXPECT_STREQ(psx_segment_miss_kind_name(1), "bios");
    EXPECT_EQ(psx_segment_miss_note(0x00012340u, nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(psx_segment_miss_home(0x00012340u, is_entry), 0x80012340u);
}

TEST_F(SegmentMiss, TheRingKeepsTheLast4096AndTheTotalCountsAll)
{
    for (uint32_t i = 0; i <= PSX_SEGMENT_MISS_RING; i++)
        psx_segment_miss_record_kind(0x00020000u + 4 * i, 0x80020000u, 0, 0, i, 1);
    EXPECT_EQ(psx_segment_miss_total(), PSX_SEGMENT_MISS_RING + 1);
    SegmentMissRecord r{};
    psx_segment_miss_get(&r, 0);
    EXPECT_EQ(r.seq, PSX_SEGMENT_MISS_RING);
    EXPECT_EQ(r.frame, PSX_SEGMENT_MISS_RING);
    psx_segment_miss_get(&r, 1);
    EXPECT_EQ(r.seq, 1u);
    // Every distinct address has a slot until the table is full.
    EXPECT_EQ(psx_segment_miss_unique(), static_cast<int32_t>(PSX_SEGMENT_MISS_UNIQUE));
}

TEST_F(SegmentMiss, TheSummaryListsByCountThenLowerAddress)
{
    const struct {
        uint32_t addr, times;
    } misses[] = {{0x00040010u, 5}, {0x00040000u, 5}, {0x00050000u, 7}, {0x00060000u, 1}};
    for (const auto& m : misses)
        for (uint32_t k = 0; k < m.times; k++)
            psx_segment_miss_record(m.addr, m.addr | 0x80000000u, 0, 0, 0);
    psx_segment_miss_record(0, 0, 0, 0, 0);   // in the ring, not counted
    EXPECT_EQ(psx_segment_miss_unique(), 4);
    uint32_t addrs[8], homes[8], kinds[8];
    uint64_t counts[8];
    ASSERT_EQ(psx_segment_miss_summary(addrs, homes, counts, kinds, 3), 3u);
    EXPECT_EQ(addrs[0], 0x00050000u);
    EXPECT_EQ(counts[0], 7u);
    EXPECT_EQ(addrs[1], 0x00040000u);
    EXPECT_EQ(addrs[2], 0x00040010u);
    EXPECT_EQ(homes[2], 0x80040010u);
    EXPECT_EQ(counts[2], 5u);
    EXPECT_EQ(psx_segment_miss_summary(nullptr, nullptr, counts, nullptr, 8), 4u);
    EXPECT_EQ(counts[3], 1u);
}

}  // namespace
