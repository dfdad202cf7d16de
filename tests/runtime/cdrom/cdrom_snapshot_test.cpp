// The controller's snapshot section: its size and the sizes refused, a read
// stream saved mid-sector and restored into a reset controller at another
// cycle (the same bytes written again, the same interrupts at the same
// distances), the current slot's size and read position made safe, the lid
// rebuilt from the status byte, an interrupt whose presentation time had
// passed, the held fields carried, and the values a section must not hold.
#include "controller_fixture.h"

#include "runtime/cdrom/cdrom.h"

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

// Offsets of the stored format.
constexpr size_t k_index_reg = 0, k_present_in = 17, k_param_count = 37, k_response_read = 57,
                 k_response_count = 61, k_slot_pos = 2405, k_slot_size = 2413, k_last_size = 4761, k_held = 4765,
                 k_held_word = 4777, k_read_min = 4807, k_read_sec = 4811, k_read_sect = 4815, k_cdda_track = 4832,
                 k_cdda_lba = 4836, k_xa_hist = 4860, k_divisor = 4883, k_game_divisor = 4887,
                 k_instant_rate = 4891, k_queued_length = 4925, k_generation = 9;

Bytes snapshot()
{
    Bytes b(cdrom_snapshot_bytes(), 0xEE);
    cdrom_snapshot_write(b.data());
    return b;
}

uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

class SnapshotTest : public ControllerTest {
protected:
    // ReadN of lba at double speed, its first data-ready taken and half its
    // sector read through the data port.
    void read_midway(int32_t lba)
    {
        set_mode(0x80);
        setloc(lba);
        send(0x06);
        ack();
        wait_irq(1);
        run_for(CDROM_IRQ_PRESENT_DELAY);
        half = read_data(1024);
    }
    // A reset controller with the same disc, the clock moved on.
    void fresh_at_another_cycle(uint64_t later)
    {
        mount("game.cue");
        run_for(later);
    }

    Bytes half;
};

TEST_F(SnapshotTest, TheSectionIs4935BytesAndOtherSizesChangeNothing)
{
    EXPECT_EQ(cdrom_snapshot_bytes(), CDROM_SNAPSHOT_BYTES);
    EXPECT_EQ(CDROM_SNAPSHOT_BYTES, 4935u);
    read_midway(16);
    const Bytes before = snapshot();
    Bytes other = before;
    other[1] ^= 0x40;
    EXPECT_EQ(cdrom_snapshot_read(nullptr, CDROM_SNAPSHOT_BYTES), 0);
    for (size_t size : {size_t(0), size_t(4934), size_t(4936)}) {
        Bytes b = other;
        b.resize(size);
        EXPECT_EQ(cdrom_snapshot_read(b.data(), b.size()), 0) << size;
    }
    EXPECT_EQ(snapshot(), before);
}

// Saved between two data-port reads of a sector with the next sector and
// its interrupt pending; restored 12345678 cycles later into a controller
// just reset: it writes the same bytes, serves the rest of the sector, and
// every later interrupt comes as far after the restore as it came after the
// save.
TEST_F(SnapshotTest, ARestoreAtAnotherCycleResumesTheReadAtTheSameDistances)
{
    read_midway(16);
    const Bytes saved = snapshot();
    const uint64_t t_save = now();
    const Bytes rest = read_data(1024);
    ack();
    const Irq next = wait_irq(1);
    const Bytes next_data = read_data(2048);

    fresh_at_another_cycle(12'345'678);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(snapshot(), saved) << "written again at another cycle";
    const uint64_t t_restore = now();
    EXPECT_EQ(read_data(1024), rest) << "the rest of the sector";
    ack();
    const Irq again = wait_irq(1);
    EXPECT_EQ(again.set - t_restore, next.set - t_save);
    EXPECT_EQ(read_data(2048), next_data);
}

TEST_F(SnapshotTest, ASlotSizeOutsideTheSlotIsRestoredAsAnEmptySlot)
{
    read_midway(16);
    const struct {
        int32_t size, pos;
        uint32_t want_size, want_pos;
    } cases[] = {{5000, 1024, 0, 0}, {-1, 7, 0, 0}, {2048, 2049, 2048, 0}, {2048, -4, 2048, 0}, {2340, 2340, 2340, 2340}};
    const Bytes saved = snapshot();
    for (const auto& c : cases) {
        Bytes b = saved;
        put32(b, k_slot_size, uint32_t(c.size));
        put32(b, k_slot_pos, uint32_t(c.pos));
        ASSERT_EQ(cdrom_snapshot_read(b.data(), b.size()), 1) << c.size;
        CdromDebugSnapshot d;
        cdrom_debug_snapshot(&d);
        EXPECT_EQ(d.slot_size, c.want_size) << c.size << " " << c.pos;
        EXPECT_EQ(d.slot_pos, c.want_pos) << c.size << " " << c.pos;
    }
}

TEST_F(SnapshotTest, AnOpenLidStatusReopensTheLidForAnotherTwoSeconds)
{
    debug_force_cd_reinsert();
    run_for(CDROM_IRQ_PRESENT_DELAY);
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    ack();
    const Bytes saved = snapshot();
    EXPECT_EQ(saved[1], 0x11);

    fresh_at_another_cycle(1000);
    ASSERT_EQ(cdrom_has_disc(), 1);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), saved.size()), 1);
    const uint64_t t = now();
    EXPECT_EQ(cdrom_has_disc(), 0) << "the lid is open again";
    run_to(t + CDROM_LID_OPEN_CYCLES - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    run_to(t + CDROM_LID_OPEN_CYCLES);
    EXPECT_EQ(cdrom_has_disc(), 1);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x12}) << "the shell bit once after the close";
    ack();
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(SnapshotTest, AShellBitAloneLatchesItWithTheLidClosed)
{
    debug_force_cd_reinsert();
    run_for(CDROM_IRQ_PRESENT_DELAY);
    ack();
    run_for(CDROM_LID_OPEN_CYCLES);
    ASSERT_EQ(cdrom_has_disc(), 1);
    const Bytes saved = snapshot();
    EXPECT_EQ(saved[1], 0x12);

    fresh_at_another_cycle(1000);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x12});
    ack();
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(SnapshotTest, AnInterruptPastItsPresentationTimeIsPresentedAtTheNextAdvance)
{
    wr(2, 1, 0x00);  // the guest masks the controller's interrupts
    send(0x01);
    run_for(2 * CDROM_IRQ_PRESENT_DELAY);
    ASSERT_EQ(last_irq().raised, 0u);
    const Bytes saved = snapshot();
    EXPECT_EQ(le32(saved, k_present_in), 0u) << "its time had passed";

    fresh_at_another_cycle(777);
    ASSERT_EQ(cdrom_snapshot_read(saved.data(), saved.size()), 1);
    event_ring_clear();
    wr(2, 1, 0x1F);
    const uint64_t t = now();
    run_for(1);
    ASSERT_EQ(irqs().size(), 0u) << "no new interrupt set";
    const EventRingRecord* ring = nullptr;
    ASSERT_EQ(event_ring_get(&ring), 1u);
    EXPECT_EQ(ring[0].kind, 3);
    EXPECT_LE(ring[0].cycle, t + 1) << "raised at once";
    EXPECT_EQ(flag(), 3);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(SnapshotTest, TheHeldFieldsAreCarriedAsTheyCame)
{
    Bytes b = snapshot();
    for (size_t i = 0; i < 12; i++)
        b[k_held + i] = uint8_t(0xA0 + i);
    put32(b, k_held_word, 0xDEADBEEFu);
    ASSERT_EQ(cdrom_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(snapshot(), b);
    mount("game.cue");
    const Bytes reset = snapshot();
    EXPECT_EQ(le32(reset, k_held_word), 0u) << "a reset holds nothing";
}

// Counts that index the FIFOs and buffers, the register index and the load
// speeds a restored controller could not hold: the whole section is refused
// and the controller keeps its state. Their bounds themselves are held.
TEST_F(SnapshotTest, ASectionWithValuesTheControllerCannotHoldIsRefusedWhole)
{
    read_midway(16);
    const Bytes before = snapshot();
    const struct {
        size_t at;
        uint32_t value;
        int accepted;
    } cases[] = {
        {k_param_count, 17, 0},     {k_param_count, ~0u, 0},    {k_param_count, 16, 1},
        {k_response_read, 17, 0},   {k_response_read, ~0u, 0},  {k_response_count, 17, 0},
        {k_response_count, 16, 1},  {k_last_size, 2341, 0},     {k_last_size, ~0u, 0},
        {k_last_size, 2340, 1},     {k_divisor, ~0u, 0},        {k_divisor, 0, 1},
        {k_game_divisor, ~0u, 0},   {k_instant_rate, 0, 0},     {k_instant_rate, 4097, 0},
        {k_instant_rate, 4096, 1},  {k_instant_rate, 1, 1},     {k_queued_length, 17, 0},
        {k_queued_length, ~0u, 0},  {k_queued_length, 16, 1},
        // A read head, a CD-DA position and XA history the drive and the
        // decoder can go on from.
        {k_read_min, ~0u, 0},       {k_read_min, 400001, 0},    {k_read_min, 400000, 1},
        {k_read_sec, 256, 0},       {k_read_sec, 255, 1},       {k_read_sect, 256, 0},
        {k_cdda_track, 100, 0},     {k_cdda_track, 99, 1},      {k_cdda_lba, ~0u, 0},
        {k_cdda_lba, 1800000001, 0}, {k_cdda_lba, 1800000000, 1}, {k_xa_hist, 32768, 0},
        {k_xa_hist + 4, 0xFFFF7FFF, 0}, {k_xa_hist + 8, 0xFFFF8000, 1}, {k_xa_hist + 12, 32767, 1},
    };
    for (const auto& c : cases) {
        Bytes b = before;
        put32(b, c.at, c.value);
        EXPECT_EQ(cdrom_snapshot_read(b.data(), b.size()), c.accepted) << "offset " << c.at << " value " << c.value;
        if (!c.accepted) {
            EXPECT_EQ(snapshot(), before) << "offset " << c.at << " value " << c.value;
        }
        ASSERT_EQ(cdrom_snapshot_read(before.data(), before.size()), 1);
    }
    Bytes b = before;
    b[k_index_reg] = 4;
    EXPECT_EQ(cdrom_snapshot_read(b.data(), b.size()), 0);
    b[k_index_reg] = 3;
    EXPECT_EQ(cdrom_snapshot_read(b.data(), b.size()), 1);
}

// The generation counts every interrupt set; a restored count at its top
// goes on through the wrap.
TEST_F(SnapshotTest, TheInterruptGenerationCountsOnThroughItsTop)
{
    Bytes b = snapshot();
    put32(b, k_generation, 0x7FFFFFFFu);
    ASSERT_EQ(cdrom_snapshot_read(b.data(), b.size()), 1);
    send(0x01);
    EXPECT_EQ(le32(snapshot(), k_generation), 0x80000000u);
}

}  // namespace
