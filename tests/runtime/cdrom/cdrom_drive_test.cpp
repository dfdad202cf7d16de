// The drive behind the controller: the read stream's timing at both speeds,
// data-ready interrupts for a busy guest (held back, lost, refilled under
// DMA), sector sizes and offsets, the data FIFO and DMA words, real-time
// audio sectors and the filter, and sectors that cannot be read.
#include "controller_fixture.h"

#include "runtime/cdrom/cdrom.h"

extern "C" {
extern uint64_t s_frame_count;
}

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

// A sector of a generated image, as the reader serves it: the user data, or
// the whole raw sector.
Bytes fixture_sector(const char* image, uint32_t lba, bool raw)
{
    PS1::ISOReader r;
    EXPECT_TRUE(r.Open(fixture(image).string()));
    Bytes b(raw ? 2352 : 2048);
    EXPECT_TRUE(raw ? r.ReadRawSector(lba, b.data()) : r.ReadSector(lba, b.data()));
    return b;
}

Bytes user_sector(const char* image, uint32_t lba) { return fixture_sector(image, lba, false); }
Bytes raw_sector(const char* image, uint32_t lba) { return fixture_sector(image, lba, true); }

uint32_t sector_count(const char* image)
{
    PS1::ISOReader r;
    EXPECT_TRUE(r.Open(fixture(image).string()));
    return r.GetSectorCount();
}

class DriveTest : public ControllerTest {
protected:
    // ReadN from lba; the first response is acknowledged at once. Returns the
    // command's cycle.
    uint64_t start_read(int32_t lba, uint8_t mode)
    {
        set_mode(mode);
        setloc(lba);
        const uint64_t t = now();
        send(0x06);
        EXPECT_EQ(response(), Bytes{uint8_t(0x22)});
        ack();
        return t;
    }
};

TEST_F(DriveTest, ReadDeliversOneSectorPerPeriodAfterTheFirstDelay)
{
    const struct {
        uint8_t mode;
        uint32_t first, period;
    } speeds[] = {{0x80, 451584, 225792}, {0x00, 903168, 451584}};
    for (const auto& sp : speeds) {
        SCOPED_TRACE(sp.mode ? "double speed" : "single speed");
        mount("game.cue");
        const uint64_t t0 = start_read(16, sp.mode);
        const Irq first = wait_irq(1);
        EXPECT_EQ(first.set, t0 + sp.first);
        EXPECT_EQ(response(), Bytes{0x22});
        run_for(CDROM_IRQ_PRESENT_DELAY);
        EXPECT_EQ(last_irq().raised, t0 + sp.first + CDROM_IRQ_PRESENT_DELAY);
        EXPECT_EQ(read_data(2048), user_sector("game.iso", 16));
        ack();
        const Irq second = wait_irq(1);
        EXPECT_EQ(second.set, first.set + sp.period);
        EXPECT_EQ(read_data(2048), user_sector("game.iso", 17));
        ack();

        // ReadN during the read, without a new Setloc, only answers.
        send(0x06);
        EXPECT_EQ(flag(), 3);
        EXPECT_EQ(response(), Bytes{0x22});
        ack();
        EXPECT_EQ(wait_irq(1).set, second.set + sp.period) << "the stream went on";
        EXPECT_EQ(read_data(2048), user_sector("game.iso", 18));
        ack();
        // Neither does a Setloc to the head's position.
        setloc(19);
        send(0x06);
        ack();
        EXPECT_EQ(wait_irq(1).set, second.set + 2 * sp.period);
        EXPECT_EQ(read_data(2048), user_sector("game.iso", 19));
        ack();
        // A Setloc elsewhere restarts it.
        setloc(100);
        const uint64_t t1 = now();
        send(0x1B);
        ack();
        EXPECT_EQ(wait_irq(1).set, t1 + sp.first);
        EXPECT_EQ(read_data(2048), user_sector("game.iso", 100));
    }
}

TEST_F(DriveTest, SectorDueWhileTheGuestIsBusyIsHeldBackUntilTheAcknowledgement)
{
    start_read(16, 0x80);
    const Irq first = wait_irq(1);
    run_to(first.set + 225792 + 10000);
    EXPECT_EQ(irqs().back().set, first.set) << "no interrupt while the first is unacknowledged";
    EXPECT_EQ(sectors_read(), 2u);
    const uint64_t a = now();
    ack();
    run_for(400);
    EXPECT_EQ(irqs().back().set, first.set);
    const Irq held = wait_irq(1);
    EXPECT_EQ(held.set, a + CDROM_HELD_READY_DELAY);
    run_for(CDROM_IRQ_PRESENT_DELAY);
    EXPECT_EQ(last_irq().raised, a + CDROM_HELD_READY_DELAY + CDROM_IRQ_PRESENT_DELAY);
    EXPECT_EQ(response(), Bytes{0x22});
    EXPECT_EQ(read_data(2048), user_sector("game.iso", 17)) << "the newest sector";
    ack();

    // Two sectors while the guest is busy: the older held-back one is lost
    // and only one interrupt follows.
    const Irq next = wait_irq(1);
    run_to(next.set + 2 * 225792 + 10000);
    const uint64_t b = now();
    ack();
    const Irq only = wait_irq(1);
    EXPECT_EQ(only.set, b + CDROM_HELD_READY_DELAY);
    const Bytes newest = read_data(2048);
    EXPECT_EQ(traced('P'), 1u) << "the older held-back one was lost";
    EXPECT_EQ(newest, user_sector("game.iso", 20));
}

TEST_F(DriveTest, WithDmaRunningANewSectorSilentlyReplacesTheCurrentOne)
{
    start_read(16, 0x80);
    const Irq first = wait_irq(1);
    cdrom_doubles::state().dma_active = 1;
    run_to(first.set + 225792 + 1000);
    cdrom_doubles::state().dma_active = 0;
    EXPECT_EQ(irqs().back().set, first.set);
    ack();
    run_for(20000);
    EXPECT_EQ(irqs().back().set, first.set) << "nothing was held back";
    EXPECT_EQ(read_data(2048), user_sector("game.iso", 17));
    EXPECT_EQ(wait_irq(1).set, first.set + 2 * 225792);
}

TEST_F(DriveTest, WholeSectorModeDeliversTheHeaderOnwards)
{
    const Bytes raw = raw_sector("game.cue", 16);
    start_read(16, 0xA0);
    wait_irq(1);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585u);
    Bytes whole(raw.begin() + 12, raw.end());
    whole.push_back(0);  // past the slot's 2340 bytes
    EXPECT_EQ(read_data(2341), whole);
    ack();

    // A cooked image has no header to give: one is made from the position.
    mount("game.iso");
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512u) << "an empty slot, 2048-byte mode";
    start_read(16, 0xA0);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585u) << "an empty slot, whole-sector mode";
    wait_irq(1);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 515u);
    Bytes want = {0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes user = user_sector("game.iso", 16);
    want.insert(want.end(), user.begin(), user.end());
    want.push_back(0);  // past the slot's 2060 bytes
    EXPECT_EQ(read_data(2061), want);
}

TEST_F(DriveTest, UserDataIsCutWhereTheModeByteSays)
{
    for (const char* image : {"game.cue", "mode1.cue", "game.iso"}) {
        SCOPED_TRACE(image);
        mount(image);
        start_read(16, 0x80);
        wait_irq(1);
        const Bytes got = read_data(2048);
        EXPECT_EQ(got, user_sector("game.iso", 16));
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x01, 'C', 'D', '0', '0', '1'}));
        ack();
        send(0x10);  // GetlocL: the sector read and its raw mode byte
        const Bytes loc = response();
        ASSERT_EQ(loc.size(), 8u);
        EXPECT_EQ(Bytes(loc.begin(), loc.begin() + 3), (Bytes{0x00, 0x02, 0x16}));
        EXPECT_EQ(loc[3], std::string(image) == "mode1.cue" ? 1 : 2);
        ack();
    }
}

TEST_F(DriveTest, DmaTakesTheCurrentSectorWordByWord)
{
    start_read(16, 0x80);
    wait_irq(1);
    const Bytes want = user_sector("game.iso", 16);
    EXPECT_EQ(cdrom_dma_ready(), 0) << "the guest has not asked for data";
    EXPECT_EQ(cdrom_dma_read(), 0u);
    wr(3, 0, 0x80);
    EXPECT_EQ(status() & 0x40, 0x40);
    for (size_t w = 0; w < 512; w++) {
        ASSERT_EQ(cdrom_dma_ready(), 1) << w;
        ASSERT_EQ(cdrom_dma_read(), tag_of(&want[w * 4])) << w;
    }
    EXPECT_EQ(cdrom_dma_ready(), 0) << "a transfer longer than the sector gets nothing more";
    EXPECT_EQ(cdrom_dma_read(), 0u);
    EXPECT_EQ(cdrom_read(k_port + 2), 0u);
    EXPECT_EQ(status() & 0x40, 0);
    // Clearing the request rewinds the sector.
    wr(3, 0, 0x00);
    wr(3, 0, 0x80);
    EXPECT_EQ(cdrom_dma_read(), tag_of(&want[0]));
}

// Driven step by step without the service loop, which never falls behind.
TEST_F(DriveTest, LateClockCatchesUpByOneSectorNotABurst)
{
    start_read(16, 0x80);
    const uint64_t late = 451584 + 3 * 225792;
    psx_cycle_count += late;
    cdrom_advance(uint32_t(late));
    EXPECT_EQ(sectors_read(), 1u);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), CDROM_IRQ_PRESENT_DELAY);
    psx_cycle_count += CDROM_IRQ_PRESENT_DELAY;
    cdrom_advance(CDROM_IRQ_PRESENT_DELAY);
    ack();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 225792u - CDROM_IRQ_PRESENT_DELAY);
}

TEST_F(DriveTest, RealTimeAudioSectorsAreDataUnlessFiltered)
{
    mount("form2.bin");
    const uint32_t first = sector_count("game.iso");
    const uint32_t last = first + 15;
    // Filter off: every audio sector comes as data, and the stream's end of
    // file ends it with a data end instead of a data ready.
    start_read(int32_t(first), 0x80);
    for (uint32_t lba = first; lba < last; lba++) {
        SCOPED_TRACE(lba);
        const Irq irq = wait_irq(1);
        EXPECT_EQ(irq.type, 1);
        Bytes want(2048);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = uint8_t((i % 251) + (lba & 0xFF));
        EXPECT_EQ(read_data(2048), want);
        ack();
    }
    EXPECT_EQ(wait_irq(4).type, 4);
    EXPECT_EQ(response(), Bytes{0x22});
    ack();

    // Filter on (without the XA decoder): no audio sector is delivered; the
    // end of file on the filtered channel still ends the file, and with
    // auto-pause the read stops.
    mount("form2.bin");
    send(0x0D, {0x01, uint8_t(last & 7)});
    ack();
    const size_t before = irqs().size();
    start_read(int32_t(first), 0x8A);
    const Irq end = wait_irq(4);
    const std::vector<Irq> all = irqs();
    for (size_t i = before; i + 1 < all.size(); i++)
        EXPECT_EQ(all[i].type, 3) << "only the commands' answers before the data end";
    EXPECT_GE(end.set + 1000, now());
    ack();
    run_for(1'000'000);
    EXPECT_EQ(irqs().size(), all.size()) << "auto-pause stopped the stream";
    EXPECT_EQ(traced('s'), 16u) << "no sector was delivered";

    // Filtered to another channel, the end of file is not seen either.
    mount("form2.bin");
    send(0x0D, {0x01, uint8_t((last + 1) & 7)});
    ack();
    const size_t quiet = irqs().size();
    const uint64_t t0 = start_read(int32_t(first), 0x88);
    run_to(t0 + 451584 + 15 * 225792 + 1000);
    EXPECT_EQ(sectors_read(), 16u);
    EXPECT_EQ(irqs().size(), quiet + 3) << "Setmode, Setloc and ReadN answers only";
}

TEST_F(DriveTest, UnreadableSectorsComeAsZeros)
{
    PS1::ISOReader multi;
    ASSERT_TRUE(multi.Open(fixture("multi.cue").string()));
    const uint32_t audio = multi.TrackStartLBA(2);
    const struct {
        const char* image;
        int32_t lba;
        bool zeros;
    } cases[] = {
        {"game.cue", 4000, true},                       // past the disc's end
        {"game.cue", -150, true},                       // Setloc 00:00:00
        {"multi.cue", int32_t(audio), false},          // an audio track in data mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lba);
        mount(c.image);
        start_read(c.lba, 0x80);
        EXPECT_EQ(wait_irq(1).type, 1);
        const Bytes got = read_data(2048);
        if (c.zeros) {
            EXPECT_EQ(got, Bytes(2048, 0));
        } else {
            const Bytes raw = raw_sector(c.image, uint32_t(c.lba));
            EXPECT_EQ(got, Bytes(raw.begin() + 24, raw.begin() + 24 + 2048)) << "a bounded copy of the sector";
        }
        ack();
    }
}

TEST_F(DriveTest, LoadGoesOnWhileReadingAndThirtyFramesAfter)
{
    s_frame_count = 100;
    EXPECT_EQ(cdrom_data_read_active(), 0);
    start_read(16, 0x80);
    EXPECT_EQ(cdrom_data_read_active(), 1);
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    wait_irq(1);
    ack();
    send(0x09);
    ack();
    EXPECT_EQ(cdrom_data_read_active(), 0);
    s_frame_count = 130;
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    s_frame_count = 131;
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    EXPECT_EQ(cdrom_xa_stream_active(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
    s_frame_count = 0;
}

TEST_F(DriveTest, PauseTakesLongerFartherIntoTheDisc)
{
    const struct {
        uint8_t mode;
        uint32_t delay;
    } cases[] = {
        {0x80, 17u * 42596 / 4500 + 1124584},
        {0x00, 2 * (17u * 42596 / 4500 + 1124584)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        mount("game.cue");
        start_read(16, c.mode);
        wait_irq(1);
        ack();
        const uint64_t t = now();
        send(0x09);
        EXPECT_EQ(response(), Bytes{0x02}) << "reading stopped";
        ack();
        EXPECT_EQ(wait_irq(2).set, t + c.delay);
        EXPECT_EQ(response(), Bytes{0x02});
        ack();
        // The position of the last sector read.
        send(0x11);
        EXPECT_EQ(response(), (Bytes{0x01, 0x01, 0x00, 0x00, 0x17, 0x00, 0x02, 0x17}));
        ack();
        send(0x10);
        EXPECT_EQ(response(), (Bytes{0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00}));
        ack();
    }
}

}  // namespace
