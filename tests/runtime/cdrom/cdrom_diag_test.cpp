// The controller's diagnostics: the trace ring's wrap, the sector history,
// the timing ring with its record lookup and the statistics of a window,
// read bursts, the copy of the last sector, and a sector stream through the
// ports and DMA that allocates nothing.
#include "controller_fixture.h"

#include <string>

#include "tests/support/alloc_counter.h"
#include "runtime/cdrom/cdrom.h"

extern "C" {
extern uint64_t s_frame_count;
}

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

class DiagTest : public ControllerTest {
protected:
    // The frame counter is a global that outlives the test, so a value set by the burst test would
    // otherwise carry over into the next one.
    void TearDown() override { s_frame_count = 0; }

    // Mode 0x80 gives 2048-byte sectors at double speed, one every 225792 cycles. ReadN's own
    // answer is acknowledged here because an interrupt left standing would hold back the
    // data-ready that follows.
    void start_read(int32_t lba)
    {
        set_mode(0x80);
        setloc(lba);
        send(0x06);
        ack();
    }
    // The next data-ready, presented, its sector read and acknowledged.
    Irq take_sector()
    {
        const Irq i = wait_irq(1);
        // wait_irq returns when the interrupt is set; it reaches the interrupt controller only
        // after this delay. Acknowledging sooner would leave the sector's record without its
        // exposure.
        run_for(CDROM_IRQ_PRESENT_DELAY);
        read_data(2048);
        ack();
        return i;
    }
    static std::string stats()
    {
        char buf[2048];
        cdrom_timing_stats_json(buf, sizeof buf);
        return buf;
    }
    // The value of a member of the statistics.
    static std::string member(const std::string& json, const std::string& name)
    {
        // The quotes and the colon are part of the search, so a name matches only a whole key and
        // not the tail of a longer one.
        const size_t at = json.find("\"" + name + "\":");
        if (at == std::string::npos)
            return "?";
        // Skips the name, its two quotes and the colon: for "lost" that is 4 + 3 = 7 characters.
        const size_t from = at + name.size() + 3;
        // The value runs to the next comma. For an array the search starts at its closing bracket,
        // so [3,0,0,0,0] comes back whole. The last member has no comma after it; the length is
        // then huge and substr stops at the end of the text.
        return json.substr(from, json.find_first_of(",", json[from] == '[' ? json.find(']', from) : from) - from);
    }
};

TEST_F(DiagTest, TheSectorHistoryKeepsEverySectorWithItsFirstBytes)
{
    start_read(16);
    take_sector();
    const CdromSectorRecord* h = nullptr;
    ASSERT_EQ(cdrom_debug_get_sector_history(&h), 1u);
    EXPECT_EQ(h[0].seq, 0u);
    EXPECT_EQ(h[0].lba, 16);
    EXPECT_EQ(h[0].bytes, 2048u);
    EXPECT_EQ(h[0].mode_reg, 0x80);
    EXPECT_EQ(h[0].have_raw, 1);
    EXPECT_EQ(h[0].raw_mode, 2);
    EXPECT_EQ(h[0].delivered, 1);
    EXPECT_EQ(h[0].not_delivered, 0);
    EXPECT_EQ(h[0].captured, CDROM_SECTOR_CAPTURE);
    // The capture starts with the user data, not with the sync and header of the raw sector.
    EXPECT_EQ(Bytes(h[0].data, h[0].data + 6), (Bytes{0x01, 'C', 'D', '0', '0', '1'})) << "the volume descriptor";
    mount("game.cue");
    // A null pointer is accepted when only the count is wanted.
    EXPECT_EQ(cdrom_debug_get_sector_history(nullptr), 0u) << "a reset clears it";
}

// Record n lives in slot n % 65536 with seq n: one access past a full ring
// puts record 65536 where record 0 was.
TEST_F(DiagTest, TheTraceRingOverwritesItsOldestRecordWithTheNextSequence)
{
    cdrom_debug_clear_trace();
    for (uint32_t i = 0; i < CDROM_TRACE_RECORDS + 1; i++)
        (void)cdrom_read(k_port);
    const CdromTraceRecord* t = nullptr;
    // The return value counts every record since the clear, so it goes past the ring's size; the
    // slots themselves number CDROM_TRACE_RECORDS.
    ASSERT_EQ(cdrom_debug_get_trace(&t), uint64_t(CDROM_TRACE_RECORDS) + 1);
    EXPECT_EQ(t[0].seq, uint64_t(CDROM_TRACE_RECORDS));
    EXPECT_EQ(t[1].seq, 1u);
    EXPECT_EQ(t[CDROM_TRACE_RECORDS - 1].seq, uint64_t(CDROM_TRACE_RECORDS) - 1);
    EXPECT_EQ(t[0].kind, 'R');
    EXPECT_EQ(t[0].a, k_port);
}

// Three sectors taken on time: each was read on its due cycle, its
// interrupt set at once and raised 5000 cycles later; the window counts
// them and the read start's delay.
TEST_F(DiagTest, TheTimingWindowCountsEachSectorFromDueToTheInterruptController)
{
    cdrom_timing_reset();
    // Sequence numbers run on across a window reset, so records are addressed relative to the
    // total at the start.
    const uint64_t first = cdrom_timing_total();
    start_read(16);
    for (int i = 0; i < 3; i++)
        take_sector();
    // Pause ends the stream before a fourth sector can enter the window, and is itself what
    // pause_count reports below.
    send(0x09);
    ack();
    ASSERT_EQ(cdrom_timing_total(), first + 3);
    CdromTimingRecord r;
    // The second of the three records, hence LBA 17.
    ASSERT_EQ(cdrom_timing_record(first + 1, &r), 1);
    EXPECT_EQ(r.seq, first + 1);
    EXPECT_EQ(r.lba, 17);
    EXPECT_EQ(r.service, r.due);
    EXPECT_EQ(r.arm, r.service);
    EXPECT_EQ(r.intc, r.service + CDROM_IRQ_PRESENT_DELAY);
    EXPECT_EQ(r.flags, CDROM_TIMING_DATA | CDROM_TIMING_ARMED | CDROM_TIMING_EXPOSED);

    const std::string s = stats();
    // Expected values for three punctual sectors. All three fall in the first lateness bin. The
    // read start costs 451584 cycles, the first delay at double speed, and the span from the first
    // sector to the third is two periods of 225792.
    const struct {
        const char* name;
        std::string want;
    } members[] = {
        {"stream_starts", "1"},      {"records", "3"},           {"dropped", "0"},
        {"data_sectors", "3"},       {"schedule_exact", "3"},    {"schedule_late", "0"},
        {"late_bins", "[3,0,0,0,0]"}, {"irq_armed", "3"},         {"arm_delay_max", "0"},
        {"intc_exposed", "3"},       {"exposure_delay_avg", "5000"}, {"exposure_over_1x_sector", "0"},
        {"pended", "0"},             {"read_start_count", "1"},  {"read_start_cycles", "451584"},
        {"pause_count", "1"},        {"data_span_cycles", std::to_string(2 * 225792)},
    };
    for (const auto& m : members)
        EXPECT_EQ(member(s, m.name), m.want) << m.name << " in " << s;
}

// A guest that leaves the first data-ready unacknowledged: the next two
// sectors are held back, the older of them lost.
TEST_F(DiagTest, HeldBackAndLostSectorsAreMarked)
{
    cdrom_timing_reset();
    const uint64_t first = cdrom_timing_total();
    start_read(16);
    const Irq i = wait_irq(1);
    // The next two sectors fall due one and two periods after the first; the extra 1000 cycles
    // make sure that both have been handled.
    run_to(i.set + 2 * 225792 + 1000);
    CdromTimingRecord r;
    ASSERT_EQ(cdrom_timing_record(first + 1, &r), 1);
    // The sector was held back first and marked lost when the next one took its place, so it
    // carries both flags and was never armed.
    EXPECT_EQ(r.flags, CDROM_TIMING_DATA | CDROM_TIMING_HELD | CDROM_TIMING_LOST);
    ASSERT_EQ(cdrom_timing_record(first + 2, &r), 1);
    EXPECT_EQ(r.flags, CDROM_TIMING_DATA | CDROM_TIMING_HELD);
    ack();
    const Irq held = wait_irq(1);
    run_for(CDROM_IRQ_PRESENT_DELAY);
    // The record was made when the sector was read; its arm and intc cycles are filled in later,
    // so it has to be fetched again after the acknowledgement.
    ASSERT_EQ(cdrom_timing_record(first + 2, &r), 1);
    EXPECT_EQ(r.arm, held.set) << "armed when the held-back data-ready was set";
    EXPECT_EQ(r.intc, held.set + CDROM_IRQ_PRESENT_DELAY);
    const std::string s = stats();
    // Both sectors count as pended, the one that was lost included.
    EXPECT_EQ(member(s, "pended"), "2");
    EXPECT_EQ(member(s, "lost"), "1");
}

TEST_F(DiagTest, ARecordIsFoundWhileTheRingHoldsIt)
{
    start_read(16);
    const uint64_t first = cdrom_timing_total();
    // The first sector takes 451584 cycles and each later one 225792, so the ring fills and its
    // oldest records are overwritten.
    run_for(uint64_t(CDROM_TIMING_RECORDS + 2) * 225792 + 451584);  // the guest never answers
    const uint64_t total = cdrom_timing_total();
    ASSERT_GE(total - first, CDROM_TIMING_RECORDS + 2);
    CdromTimingRecord r;
    // The ring holds sequence numbers from total - CDROM_TIMING_RECORDS to total - 1. Both edges
    // are tried, with the number just outside each.
    EXPECT_EQ(cdrom_timing_record(total - CDROM_TIMING_RECORDS - 1, &r), 0);
    ASSERT_EQ(cdrom_timing_record(total - CDROM_TIMING_RECORDS, &r), 1);
    EXPECT_EQ(r.seq, total - CDROM_TIMING_RECORDS);
    EXPECT_EQ(cdrom_timing_record(total, &r), 0);
    // The largest number would wrap to a small one if the range check added to it.
    EXPECT_EQ(cdrom_timing_record(~0ull, &r), 0);
    EXPECT_EQ(cdrom_timing_record(total - 1, nullptr), 0);

    // The reset opens a new window without stopping the read. Records made earlier no longer
    // count, so the window starts at 0 while the sectors go on.
    cdrom_timing_reset();
    const uint64_t t0 = now();
    EXPECT_EQ(member(stats(), "records"), "0");
    run_for(uint64_t(CDROM_TIMING_RECORDS + 10) * 225792);
    const std::string s = stats();
    EXPECT_EQ(member(s, "records"), std::to_string(cdrom_timing_total() - total));
    // records counts all that were made in the window, dropped those already overwritten. With
    // CDROM_TIMING_RECORDS + 10 made, 10 are dropped, and data_sectors can cover only the ones
    // still in the ring.
    EXPECT_EQ(member(s, "dropped"), std::to_string(cdrom_timing_total() - total - CDROM_TIMING_RECORDS));
    EXPECT_EQ(member(s, "data_sectors"), std::to_string(CDROM_TIMING_RECORDS));
    EXPECT_EQ(member(s, "window_cycles"), std::to_string(now() - t0));
}

TEST_F(DiagTest, AnEmptyWindowIsZerosButItsStreamStartsAndItsLength)
{
    cdrom_timing_reset();
    const uint64_t t0 = now();
    start_read(16);
    // Far less than the 451584 cycles before the first sector, so the window holds a read start
    // and no record.
    run_for(1000);
    // The whole text is compared, which also fixes the order of the members. The read start is
    // charged its full delay at the command, before any sector has come.
    const std::string want =
        "\"stream_starts\":1,\"records\":0,\"dropped\":0,\"data_sectors\":0,\"schedule_exact\":0,"
        "\"schedule_early\":0,\"schedule_late\":0,\"late_cycles_avg\":0,\"late_cycles_max\":0,"
        "\"late_bins\":[0,0,0,0,0],\"irq_armed\":0,\"arm_delay_avg\":0,\"arm_delay_max\":0,\"intc_exposed\":0,"
        "\"exposure_delay_avg\":0,\"exposure_delay_max\":0,\"exposure_over_1x_sector\":0,\"pended\":0,"
        "\"lost\":0,\"dma_refills\":0,\"data_span_cycles\":0,\"window_cycles\":" +
        std::to_string(now() - t0) +
        ",\"read_start_count\":1,\"read_start_cycles\":451584,\"pause_count\":0,\"pause_cycles\":0,"
        "\"seek_count\":0,\"seek_cycles\":0,\"motor_count\":0,\"motor_cycles\":0,\"stop_count\":0,"
        "\"stop_cycles\":0,\"latency_upper_cycles\":451584";
    EXPECT_EQ(stats(), want);
    char small[8] = "unset";
    // A size of 0 writes nothing, not even a terminator.
    cdrom_timing_stats_json(small, 0);
    EXPECT_STREQ(small, "unset");
    // Eight bytes take seven characters and the terminator.
    cdrom_timing_stats_json(small, sizeof small);
    EXPECT_EQ(std::string(small), want.substr(0, 7)) << "cut as snprintf cuts";
}

TEST_F(DiagTest, ASectorMoreThanThirtyFramesAfterTheLastOpensANewBurst)
{
    // Bursts are counted from this total, so what came before the test does not matter.
    const uint64_t before = cdrom_get_burst_total();
    s_frame_count = 1000;
    start_read(16);
    take_sector();
    s_frame_count = 1030;
    take_sector();
    // The gap must exceed 30 frames: 1030 - 1000 is exactly 30 and stays in the burst, while 1070
    // - 1030 is 40 and opens another.
    ASSERT_EQ(cdrom_get_burst_total(), before + 1) << "30 frames after: the same burst";
    s_frame_count = 1070;
    take_sector();
    ASSERT_EQ(cdrom_get_burst_total(), before + 2) << "40 frames after: a new one";
    CdromBurst b[2];
    ASSERT_EQ(cdrom_get_bursts(b, 2), 2u);
    EXPECT_EQ(b[0].start_frame, 1070u) << "the newest first";
    EXPECT_EQ(b[0].sectors, 1u);
    EXPECT_EQ(b[1].start_frame, 1000u);
    EXPECT_EQ(b[1].end_frame, 1030u);
    EXPECT_EQ(b[1].sectors, 2u);
    // The millisecond stamps are only checked for order, with equality allowed, since sectors may
    // be read within the same millisecond.
    EXPECT_LE(b[1].start_ms, b[1].end_ms);
    EXPECT_LE(b[1].end_ms, b[0].start_ms);
    EXPECT_EQ(b[1].rate, uint32_t(cdrom_get_instant_rate()));
    EXPECT_EQ(b[1].divisor, 1u);

    // Each step of 40 frames opens one more burst. Together with the two above that is more than
    // the list holds, so a request for 500 returns CDROM_BURSTS.
    for (int i = 0; i < int(CDROM_BURSTS); i++) {
        s_frame_count += 40;
        take_sector();
    }
    std::vector<CdromBurst> all(500);
    EXPECT_EQ(cdrom_get_bursts(all.data(), 500), CDROM_BURSTS);
    EXPECT_EQ(all[0].start_frame, uint32_t(s_frame_count));
    EXPECT_EQ(cdrom_get_bursts(nullptr, 500), 0u);
}

TEST_F(DiagTest, TheLastSectorCopyStopsAtItsSizeAndAlwaysFillsTheStatus)
{
    start_read(16);
    const Irq i = wait_irq(1);
    (void)i;
    const Bytes want = read_data(2048);
    CdromLastSectorStatus st;
    uint8_t dst[4096];
    // From offset 2000 only 2048 - 2000 = 48 bytes remain, so a request for 100 is cut to 48.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2000, 100, dst, &st), 48);
    EXPECT_EQ(Bytes(dst, dst + 48), Bytes(want.begin() + 2000, want.end()));
    // Requests that copy nothing: an offset right at the end, a negative offset, a zero length and
    // a negative length.
    const struct {
        int32_t offset, length;
    } none[] = {{2048, 16}, {-1, 16}, {0, 0}, {0, -5}};
    for (const auto& c : none) {
        // The filler shows that each call writes the status itself; without it, values from the
        // call before could pass the checks.
        std::memset(&st, 0xCC, sizeof st);
        EXPECT_EQ(cdrom_debug_copy_last_sector(c.offset, c.length, dst, &st), 0) << c.offset << " " << c.length;
        EXPECT_EQ(st.last_sector_lba, 16);
        EXPECT_EQ(st.last_sector_size, 2048);
        EXPECT_EQ(st.slot_size, 2048u);
        // read_data took all 2048 bytes above, so the slot's position is at its end with nothing
        // unread.
        EXPECT_EQ(st.slot_pos, 2048u);
        EXPECT_EQ(st.slot_unread, 0u);
        EXPECT_EQ(st.last_sector_have_raw, 1);
    }
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 16, nullptr, &st), 0);
}

// Every port access and DMA word of a stream of sectors, and the steps of
// the drive between them, without one allocation.
TEST_F(DiagTest, ASectorStreamThroughThePortsAndDmaAllocatesNothing)
{
    start_read(16);
    // One sector is taken before the count starts, which keeps anything set up once for the first
    // sector out of the measurement.
    take_sector();
    const uint64_t before = kv_test::allocations();
    // The loop has no expectations in it, so that only the stream and the fixture's helpers run
    // between the two counts.
    for (int s = 0; s < 8; s++) {
        const Irq i = wait_irq(1);
        (void)i;
        (void)status();
        (void)cdrom_read(k_port + 1);
        // Requests the sector's data; until then cdrom_dma_ready answers 0 and the DMA branch
        // would read nothing.
        wr(3, 0, 0x80);
        // Odd sectors go byte by byte through the data port, even ones word by word through DMA
        // until the slot is empty.
        if (s % 2) {
            for (int b = 0; b < 2048; b++)
                (void)cdrom_read(k_port + 2);
        } else {
            // Set only while the slot is drained. If it stayed set, the next sector would silently
            // replace the current one and the wait for its data-ready would fail.
            cdrom_doubles::state().dma_active = 1;
            while (cdrom_dma_ready())
                (void)cdrom_dma_read();
            cdrom_doubles::state().dma_active = 0;
        }
        ack();
    }
    EXPECT_EQ(kv_test::allocations(), before);
}

}  // namespace
