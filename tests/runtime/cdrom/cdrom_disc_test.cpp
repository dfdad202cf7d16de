// The mounted disc: the roster of a multi-disc title, swaps through the
// lid's open-and-close cycle with the interrupts and status a guest sees,
// a roster entry that cannot be opened, and the reset that mounts a disc.
#include "controller_fixture.h"

#include <algorithm>
#include <type_traits>

#include "runtime/cdrom/cdrom_internal.h"
#include "state/savestate.h"

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

class DiscTest : public ControllerTest {
protected:
    // Entries are numbered from 1, so the default selects the first path.
    void roster(std::vector<std::string> paths, int selected = 1)
    {
        // These pointers are good only until this method returns; later lookups by the tests rely
        // on the roster having stored the text itself.
        std::vector<const char*> p;
        for (const std::string& s : paths)
            p.push_back(s.c_str());
        cdrom_disc_roster_set(p.data(), int(p.size()), selected);
    }
    static std::string path(const char* name) { return fixture(name).string(); }
};

// Whatever the controller's and the drive's records held, cdrom_init leaves
// the same values in them: no field outlives the reset. (The padding
// between fields, which no assignment writes, is cleared before comparing.)
TEST_F(DiscTest, AResetLeavesNothingOfWhatTheControllerAndTheDriveHeld)
{
    // Filling and copying the records as raw bytes is defined only for trivially copyable types.
    static_assert(std::is_trivially_copyable_v<CdromState> && std::is_trivially_copyable_v<CdromDriveState>);
    const auto reset_from = [](uint8_t fill) {
        std::memset(static_cast<void*>(&g_cdrom_state), fill, sizeof g_cdrom_state);
        std::memset(static_cast<void*>(&g_cdrom_drive_state), fill, sizeof g_cdrom_drive_state);
        EXPECT_EQ(cdrom_init(path("game.cue").c_str()), 1);
        // Has to come after the reset: the padding still holds the fill byte, which would differ
        // between the two runs.
        __builtin_clear_padding(&g_cdrom_state);
        __builtin_clear_padding(&g_cdrom_drive_state);
        Bytes b(sizeof g_cdrom_state + sizeof g_cdrom_drive_state);
        std::memcpy(b.data(), &g_cdrom_state, sizeof g_cdrom_state);
        std::memcpy(b.data() + sizeof g_cdrom_state, &g_cdrom_drive_state, sizeof g_cdrom_drive_state);
        return b;
    };
    // A field that cdrom_init does not assign keeps 0x00 in one run and 0xFF in the other, so it
    // shows up as a difference.
    const Bytes zeros = reset_from(0x00), ones = reset_from(0xFF);
    // The index of the first differing byte. One at or past sizeof g_cdrom_state lies in the
    // drive's record, at the index less that size.
    const auto at = std::mismatch(zeros.begin(), zeros.end(), ones.begin()).first - zeros.begin();
    EXPECT_EQ(size_t(at), zeros.size()) << "byte " << at << " of the controller's (" << sizeof g_cdrom_state
                                        << " bytes) and the drive's records survived the reset";
}

TEST_F(DiscTest, RosterKeepsEightUsablePaths)
{
    std::vector<std::string> nine;
    for (int i = 0; i < 9; i++)
        nine.push_back("/discs/" + std::to_string(i) + ".cue");
    // Of nine paths the first eight are kept. Numbering starts at 1, so entry 8 is the path ending
    // in 7.cue.
    roster(nine, 3);
    EXPECT_EQ(cdrom_disc_roster_count(), 8);
    EXPECT_EQ(cdrom_disc_selected(), 3);
    EXPECT_STREQ(cdrom_disc_roster_path(8), "/discs/7.cue");
    EXPECT_EQ(cdrom_disc_roster_path(9), nullptr);
    EXPECT_EQ(cdrom_disc_roster_path(0), nullptr);

    // A path of 1024 characters does not fit a slot: the next one takes it.
    const std::string long_path(1024, 'x');
    // The overlong path and the null are both skipped without leaving a gap, so the fourth path
    // given becomes entry 2.
    std::vector<const char*> p = {"/a.cue", long_path.c_str(), nullptr, "/b.cue"};
    cdrom_disc_roster_set(p.data(), 4, 3);
    EXPECT_EQ(cdrom_disc_roster_count(), 2);
    EXPECT_STREQ(cdrom_disc_roster_path(2), "/b.cue");
    EXPECT_EQ(cdrom_disc_selected(), 0) << "3 is past the two stored";
    // A null list empties the roster whatever count comes with it.
    cdrom_disc_roster_set(nullptr, 4, 1);
    EXPECT_EQ(cdrom_disc_roster_count(), 0);
}

TEST_F(DiscTest, SwapPlaysTheLidCycleToTheGuest)
{
    roster({path("game.cue"), path("multi.cue")});
    const uint64_t t0 = now();
    // The call returns with the lid still open. The selection and the savestate scope change at
    // once, the disc itself only when the lid closes.
    ASSERT_EQ(cdrom_disc_select(2), 1);
    EXPECT_EQ(cdrom_disc_selected(), 2);
    EXPECT_STREQ(savestate_disc_scope(), "_disc2");
    EXPECT_EQ(cdrom_has_disc(), 0) << "the lid is open";
    EXPECT_EQ(flag(), 5);
    // 0x11 is the shell-open bit 0x10 with the error bit 0x01; the second byte is the error code.
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    run_for(5000);
    EXPECT_EQ(last_irq().raised, t0 + 5000);
    ack();
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x11}) << "shell open, with the error bit";
    ack();
    send(0x06);
    EXPECT_EQ(flag(), 5) << "no disc while the lid is open";
    ack();
    // One cycle before the lid closes the drive still reports it open; the next run_to lands on
    // the exact cycle of the close.
    run_to(t0 + CDROM_LID_OPEN_CYCLES - 1);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x11});
    ack();
    run_to(t0 + CDROM_LID_OPEN_CYCLES);
    EXPECT_EQ(cdrom_has_disc(), 1);
    send(0x01);
    // 0x12 is the shell bit 0x10 with the motor bit 0x02. Reading it clears the shell bit, so the
    // second Getstat gives 0x02.
    EXPECT_EQ(response(), Bytes{0x12}) << "the shell bit is reported once after the close";
    ack();
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x02});
    ack();
    send(0x13);
    // Status, first track and last track, the track numbers in BCD.
    EXPECT_EQ(response(), (Bytes{0x02, 0x01, 0x03})) << "the new disc's tracks";
    ack();

    // Back to a one-disc roster: the slot names carry no disc.
    roster({path("game.cue")});
    ASSERT_EQ(cdrom_disc_select(1), 1);
    EXPECT_STREQ(savestate_disc_scope(), "");
    EXPECT_EQ(cdrom_disc_select(2), 0) << "past the roster";
    EXPECT_EQ(cdrom_disc_select(0), 0);
}

TEST_F(DiscTest, LidOpenInterruptWaitsForTheAcknowledgementAndTheLidForIt)
{
    send(0x01);  // interrupt 3, left unacknowledged
    const uint64_t t0 = now();
    debug_force_cd_reinsert();
    // Well past the time at which the lid would otherwise have closed, to show that the unanswered
    // interrupt 3 holds up the whole cycle.
    run_to(t0 + CDROM_LID_OPEN_CYCLES + 100000);
    EXPECT_EQ(flag(), 3);
    EXPECT_EQ(response(), Bytes{0x02}) << "the Getstat answer stands";
    const uint64_t a = now();
    ack();
    EXPECT_EQ(flag(), 5);
    // The waiting interrupt is set on the very cycle of the acknowledgement, unlike a held-back
    // data-ready, which comes after a further delay.
    EXPECT_EQ(last_irq().set, a);
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    EXPECT_EQ(cdrom_has_disc(), 0) << "the lid closes no earlier than its interrupt";
    ack();
    // The lid's time has long run out, so with its interrupt delivered a single cycle is enough to
    // close it.
    run_for(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x12});
}

TEST_F(DiscTest, AnUnopenableDiscLeavesTheDriveEmpty)
{
    roster({path("game.cue"), path("missing.cue")});
    const uint64_t t0 = now();
    // The select fails and leaves nothing selected, yet the guest still sees the lid open and
    // close.
    EXPECT_EQ(cdrom_disc_select(2), 0);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    ack();
    run_to(t0 + CDROM_LID_OPEN_CYCLES);
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(cdrom_mounted_sector_count(), 0u);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x10}) << "closed on an empty drive: no motor";
    ack();
    // That Getstat took the shell bit with the latch: stat is 0 until the next.
    send(0x1A);
    ack();
    // GetID answers twice: its first response was acknowledged above, and the second is an error
    // interrupt because the drive is empty.
    EXPECT_EQ(wait_irq(5).type, 5);
    EXPECT_EQ(response(), (Bytes{0x08, 0x80}));
}

TEST_F(DiscTest, ASwapStopsTheReadAndForgetsTheLastSector)
{
    roster({path("game.cue"), path("game.iso")});
    set_mode(0x80);
    setloc(16);
    send(0x06);
    ack();
    // One sector must be delivered before the swap, so that there is a position for it to forget;
    // -1 below stands for none.
    wait_irq(1);
    ack();
    EXPECT_EQ(cdrom_get_delivered_lba(), 16);
    ASSERT_EQ(cdrom_disc_select(2), 1);
    EXPECT_EQ(cdrom_get_delivered_lba(), -1);
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    EXPECT_EQ(cdrom_data_read_active(), 0);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512u) << "the ring was emptied";
    EXPECT_EQ(cdrom_mounted_track_count(), 1);
}

}  // namespace
