// The controller's commands and interrupts as a guest meets them through
// the ports: first and second responses with their bytes and types, the
// presentation delay, the one-deep queue, the interrupt enable, and the
// answers without a disc.
#include "controller_fixture.h"

#include "runtime/cdrom/cdrom.h"

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

// Two times are told apart: the flag register shows the type as soon as the command is written
// (set), while bit 2 of i_stat follows 5000 cycles later (raised). Port accesses take no time in
// these tests, so a command sent at 1000 is set at 1000 and raised at 6000.
TEST_F(ControllerTest, FirstResponseReachesTheInterruptControllerOnceAfterThePresentationDelay)
{
    run_to(1000);
    EXPECT_EQ(status() & 0x18, 0x18) << "parameter FIFO empty and not full";
    send(0x01);
    EXPECT_EQ(flag(), 3);
    EXPECT_EQ(status() & 0x20, 0x20) << "response bytes waiting";
    EXPECT_EQ(response(), Bytes{0x02});
    EXPECT_EQ(cdrom_read(k_port + 1), 0u) << "an exhausted response FIFO reads 0";
    // The two runs stop one cycle before the edge and on it, at 5999 and 6000, so a delay off by a
    // single cycle fails.
    run_to(1000 + 4999);
    EXPECT_EQ(i_stat & 4u, 0u) << "not before 5000 cycles";
    run_to(1000 + 5000);
    EXPECT_EQ(i_stat & 4u, 4u);
    // The interrupt is left unacknowledged for this long run, so a controller that raised it
    // repeatedly would show up here.
    run_to(200000);
    const std::vector<Irq> all = irqs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type, 3);
    EXPECT_EQ(all[0].set, 1000u);
    EXPECT_EQ(all[0].raised, 6000u) << "raised once, exactly at the presentation time";
    EXPECT_EQ(rd(3, 1), 0xE3) << "the flag register reads with its top bits set";
}

// Each case starts on a freshly mounted disc; `setup` runs first with every
// interrupt acknowledged.
TEST_F(ControllerTest, FirstResponsesOfTheCommands)
{
    const uint8_t id[4] = {'S', 'C', 'E', 'A'};
    cdrom_set_id_bytes(id);
    PS1::ISOReader game;
    ASSERT_TRUE(game.Open(fixture("game.cue").string()));
    // Adding 150 turns a sector number into disc time, as sector 0 lies at 00:02 with 75 frames to
    // the second. A minute is 4500 frames, so a sum of 4650 gives minute 1 and second 2. GetTD
    // answers with minute and second only, so the frames are dropped.
    const uint32_t end = game.GetSectorCount() + 150;
    const uint8_t end_m = bcd(end / 4500), end_s = bcd(end / 75 % 60);
    PS1::ISOReader multi;
    ASSERT_TRUE(multi.Open(fixture("multi.cue").string()));
    const uint32_t t2 = multi.TrackStartLBA(2) + 150;
    // In the rows, type 3 is an acknowledgement and type 5 an error. The first answer byte is the
    // drive's status: 0x02 with a disc and the motor on, 0x10 without a disc. Error answers set
    // bit 0 in it, so 0x02 becomes 0x03 and 0x10 becomes 0x11.
    const struct {
        const char* name;
        const char* disc;
        uint8_t mode;
        uint8_t command;
        std::vector<uint8_t> params;
        uint8_t type;
        Bytes bytes;
    } cases[] = {
        {"Getstat", "game.cue", 0, 0x01, {}, 3, {0x02}},
        {"Getstat without a disc", "", 0, 0x01, {}, 3, {0x10}},
        {"Setloc", "game.cue", 0, 0x02, {0x00, 0x02, 0x16}, 3, {0x02}},
        {"Setloc with two parameters", "game.cue", 0, 0x02, {0x00, 0x02}, 3, {0x02}},
        {"Setmode", "game.cue", 0, 0x0E, {0x80}, 3, {0x02}},
        {"Getparam", "game.cue", 0xA0, 0x0F, {}, 3, {0x02, 0xA0, 0x00, 0x00, 0x00}},
        {"Setfilter then Getparam", "game.cue", 0, 0x0D, {0x01, 0x05}, 3, {0x02}},
        {"Mute", "game.cue", 0, 0x0B, {}, 3, {0x02}},
        {"Demute", "game.cue", 0, 0x0C, {}, 3, {0x02}},
        {"GetTN", "game.cue", 0, 0x13, {}, 3, {0x02, 0x01, 0x01}},
        {"GetTN with audio tracks", "multi.cue", 0, 0x13, {}, 3, {0x02, 0x01, 0x03}},
        {"GetTN without a disc", "", 0, 0x13, {}, 3, {0x10, 0x01, 0x01}},
        {"GetTD 0: the disc's end", "game.cue", 0, 0x14, {0x00}, 3, {0x02, end_m, end_s}},
        {"GetTD without a parameter", "game.cue", 0, 0x14, {}, 3, {0x02, end_m, end_s}},
        {"GetTD 0xAA", "game.cue", 0, 0x14, {0xAA}, 3, {0x02, end_m, end_s}},
        {"GetTD 1", "game.cue", 0, 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
        {"GetTD 2", "multi.cue", 0, 0x14, {0x02}, 3, {0x02, bcd(t2 / 4500), bcd(t2 / 75 % 60)}},
        {"GetTD without a disc", "", 0, 0x14, {0x01}, 5, {0x11, 0x80}},
        {"Test 0x20: the version", "game.cue", 0, 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {"Test of another kind", "game.cue", 0, 0x19, {0x04}, 3, {0x02}},
        {"Test without a parameter", "game.cue", 0, 0x19, {}, 3, {0x02}},
        {"GetID", "game.cue", 0, 0x1A, {}, 3, {0x02}},
        {"ReadTOC", "game.cue", 0, 0x1E, {}, 3, {0x02}},
        {"Init", "game.cue", 0, 0x0A, {}, 3, {0x02}},
        {"Init without a disc", "", 0, 0x0A, {}, 3, {0x10}},
        {"MotorOn with the motor on", "game.cue", 0, 0x07, {}, 5, {0x03, 0x20}},
        {"Stop", "game.cue", 0, 0x08, {}, 3, {0x02}},
        {"Pause", "game.cue", 0, 0x09, {}, 3, {0x02}},
        {"SeekL", "game.cue", 0, 0x15, {}, 3, {0x42}},
        {"SeekP", "game.cue", 0, 0x16, {}, 3, {0x42}},
        {"SeekL without a disc", "", 0, 0x15, {}, 5, {0x15}},
        {"ReadN", "game.cue", 0, 0x06, {}, 3, {0x22}},
        {"ReadS", "game.cue", 0, 0x1B, {}, 3, {0x22}},
        {"ReadN without a disc", "", 0, 0x06, {}, 5, {0x11}},
        {"Play of the data track", "game.cue", 0, 0x03, {0x01}, 5, {0x03, 0x10}},
        {"Play of a track past the last", "multi.cue", 0, 0x03, {0x04}, 5, {0x03, 0x10}},
        {"Play at Setloc without audio tracks", "game.cue", 0, 0x03, {}, 3, {0x82}},
        {"Play of an audio track", "multi.cue", 0, 0x03, {0x02}, 3, {0x82}},
        {"Play without a disc", "", 0, 0x03, {}, 5, {0x11}},
        // At power-on the head is parked in the first track's pregap
        // (index 0, counting down to the track) and has read no header.
        {"GetlocP before any read", "game.cue", 0, 0x11, {}, 3,
         {0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x68}},
        {"GetlocL before any read", "game.cue", 0, 0x10, {}, 5, {0x03, 0x80}},
        {"an unknown command", "game.cue", 0, 0x04, {}, 5, {0x03}},
        {"command 0x1F", "game.cue", 0, 0x1F, {}, 5, {0x03}},
        {"command 0x00", "game.cue", 0, 0x00, {}, 5, {0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mount(c.disc);
        // Mode 0 sends no Setmode, so those rows run in whatever mode the mount leaves; the
        // Getparam after the loop expects that to be 0.
        if (c.mode)
            set_mode(c.mode);
        // Parameters go in before the command byte, because writing the command runs it at once
        // with what the FIFO holds.
        for (uint8_t p : c.params)
            wr(2, 0, p);
        wr(1, 0, c.command);
        EXPECT_EQ(flag(), c.type);
        EXPECT_EQ(response(), c.bytes);
        EXPECT_EQ(status() & 0x08, 0x08) << "the parameters were consumed";
        ack();
    }
    // Setfilter's values show in Getparam.
    mount("game.cue");
    send(0x0D, {0x01, 0x05});
    ack();
    send(0x0F);
    // The answer is status, mode, a zero, then the two Setfilter values in the order they were
    // sent.
    EXPECT_EQ(response(), (Bytes{0x02, 0x00, 0x00, 0x01, 0x05}));
}

// Second responses: type, bytes and the delay from the command, with the
// first response acknowledged at once.
TEST_F(ControllerTest, SecondResponsesComeAtTheirDelays)
{
    // These four bytes must come back as the last four of GetID's second response.
    const uint8_t id[4] = {'S', 'C', 'E', 'A'};
    cdrom_set_id_bytes(id);
    const struct {
        const char* name;
        const char* disc;
        uint8_t command;
        uint32_t delay;
        uint8_t type;
        Bytes bytes;
    } cases[] = {
        {"GetID", "game.cue", 0x1A, 33868, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
        {"GetID without a disc", "", 0x1A, 33868, 5, {0x18, 0x80}},
        {"Init", "game.cue", 0x0A, 131072, 2, {0x02}},
        {"ReadTOC", "game.cue", 0x1E, 30000000, 2, {0x02}},
        {"Stop: the motor stops", "game.cue", 0x08, 30000, 2, {0x00}},
        {"Pause when idle", "game.cue", 0x09, 5000, 2, {0x02}},
        {"SeekL to the power-on position: the drive holds there", "game.cue", 0x15, 2048, 2, {0x02}},
    };
    // The first response is acknowledged in the same cycle as the command; a later acknowledgement
    // could hold the second response back and hide its true delay. The 100000 extra cycles only
    // bound the wait, as the set time is compared exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mount(c.disc);
        run_for(100);
        const uint64_t t0 = now();
        send(c.command);
        ack();
        const Irq second = wait_irq(c.type, c.delay + 100000);
        EXPECT_EQ(second.set, t0 + c.delay);
        EXPECT_EQ(response(), c.bytes);
        // The second response gets a presentation delay of its own, counted from its set time.
        // Pause is set at t0 + 5000 and raised at t0 + 10000. The variable second is a copy, so
        // the raise time is read afresh from last_irq().
        run_for(CDROM_IRQ_PRESENT_DELAY);
        EXPECT_EQ(last_irq().raised, second.set + CDROM_IRQ_PRESENT_DELAY);
        ack();
    }
    // MotorOn after Stop: the motor starts again.
    mount("game.cue");
    // MotorOn is an error while the motor runs, so Stop has to finish first. The status then goes
    // from 0x00 in MotorOn's first response to 0x02 in its second.
    send(0x08);
    ack();
    wait_irq(2);
    ack();
    const uint64_t t0 = now();
    send(0x07);
    EXPECT_EQ(response(), Bytes{0x00});
    ack();
    EXPECT_EQ(wait_irq(2).set, t0 + 30000);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(ControllerTest, SeekDistanceDecidesTheSeekTime)
{
    // The reference is the last Setloc while nothing has been read.
    setloc(1000);
    send(0x15);
    ack();
    wait_irq(2);
    ack();
    // Each target is measured from the one before it, so the order of the rows matters. From 1000
    // the distances are 16, 17, 16, 16 and 17: up to 16 sectors in either direction takes 2048
    // cycles, and 17 takes the long seek of 1806336.
    const struct {
        int32_t lba;
        uint32_t delay;
    } seeks[] = {{1016, 2048}, {1033, 1806336}, {1017, 2048}, {1001, 2048}, {984, 1806336}};
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.lba);
        setloc(s.lba);
        const uint64_t t0 = now();
        send(0x15);
        ack();
        // The wait is bounded well above the long seek's 1806336 cycles.
        EXPECT_EQ(wait_irq(2, 4'000'000).set, t0 + s.delay);
        EXPECT_EQ(response(), Bytes{0x02});
        ack();
    }
}

TEST_F(ControllerTest, SecondResponseWaitsForTheAcknowledgement)
{
    run_to(1000);
    send(0x1A);
    // GetID's second response falls due at 1000 + 33868 = 34868, so by 101000 it has long been
    // held back by the pending flag.
    run_to(1000 + 100000);
    EXPECT_EQ(flag(), 3) << "the first response is still unacknowledged";
    EXPECT_EQ(irqs().size(), 1u);
    ack();
    const Irq second = last_irq();
    EXPECT_EQ(second.type, 2);
    EXPECT_EQ(second.set, 1000u + 100000) << "due long ago, it follows the acknowledgement at once";
    run_for(10000);
    // The presentation delay counts from the acknowledgement at 101000 rather than from the missed
    // due time, which puts the raise at 106000.
    EXPECT_EQ(last_irq().raised, second.set + 5000);
}

TEST_F(ControllerTest, CommandWrittenDuringAnInterruptWaitsInTheQueue)
{
    send(0x01);
    ASSERT_EQ(flag(), 3);
    send(0x19, {0x20});
    EXPECT_EQ(status() & 0x80, 0x80) << "a command waits";
    EXPECT_EQ(status() & 0x08, 0x08) << "its parameter went with it";
    EXPECT_EQ(response(), Bytes{0x02}) << "the first command's answer stands";
    const uint64_t t = now();
    ack();
    EXPECT_EQ(status() & 0x80, 0);
    EXPECT_EQ(flag(), 3);
    EXPECT_EQ(last_irq().set, t) << "it ran at the acknowledgement";
    EXPECT_EQ(response(), (Bytes{0x94, 0x09, 0x19, 0xC0}));
    ack();

    // A second command replaces the first in the queue.
    send(0x01);
    // Getstat's interrupt is still pending, so Test is only queued and GetID then overwrites it.
    // After the acknowledgement the answer is GetID's single status byte; Test would have answered
    // with four bytes.
    send(0x19, {0x20});
    send(0x1A);
    ack();
    EXPECT_EQ(response(), Bytes{0x02});
    ack();
    EXPECT_EQ(wait_irq(2).type, 2) << "GetID ran";
    EXPECT_EQ(response().size(), 8u);
    const CdromCommandRecord* history = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&history);
    std::string kinds;
    // Each record becomes its kind, C for run or Q for queued, and the last decimal digit of the
    // command number: 0x01 gives 1, 0x19 is 25 and gives 5, 0x1A is 26 and gives 6.
    for (uint64_t i = 0; i < n; i++)
        kinds += char(history[i].kind), kinds += char('0' + history[i].command % 10);
    EXPECT_EQ(kinds, "C1Q5C5C1Q5Q6C6") << "Getstat, Test queued and run, Getstat, Test and GetID queued";
}

TEST_F(ControllerTest, NewCommandCancelsAScheduledSecondResponse)
{
    send(0x1A);
    ack();
    // Stopping at 10000 cycles keeps Getstat ahead of GetID's second response, due at 33868. The
    // million cycles that follow would expose one that was merely postponed.
    run_for(10000);
    send(0x01);
    ack();
    run_for(1'000'000);
    for (const Irq& i : irqs())
        EXPECT_NE(i.type, 2) << "GetID's second response was cancelled";
    const CdromTraceRecord* trace = nullptr;
    const uint64_t n = cdrom_debug_get_trace(&trace);
    bool cancelled = false;
    // The count is a running total while the ring has CDROM_TRACE_RECORDS slots, so indexing
    // straight up to n works only while the ring has not wrapped.
    for (uint64_t i = 0; i < n; i++)
        cancelled |= trace[i].kind == 'X' && trace[i].b == 0x1A;
    EXPECT_TRUE(cancelled);
}

TEST_F(ControllerTest, DisabledInterruptIsRaisedOnceWhenEnabled)
{
    // The enable mask is matched bit by bit against the type. Type 3 is binary 011, so mask 0x04
    // blocks it and mask 0x01 is enough to let it through.
    wr(2, 1, 0x00);
    send(0x01);
    run_for(50000);
    EXPECT_EQ(i_stat & 4u, 0u);
    wr(2, 1, 0x04);  // shares no bit with type 3
    run_for(50000);
    EXPECT_EQ(i_stat & 4u, 0u);
    const uint64_t t = now();
    wr(2, 1, 0x01);
    EXPECT_EQ(rd(3, 0), 0x01);
    // The presentation delay ran out while the interrupt was masked, so enabling it leaves no
    // further wait beyond one step.
    run_for(1);
    EXPECT_EQ(i_stat & 4u, 4u);
    EXPECT_EQ(last_irq().raised, t + 1) << "at the next step of the controller";
    // Only the interrupt controller's bit is cleared here; the CD controller's own flag stays
    // pending, so a second raise would be visible.
    i_stat = 0;
    run_for(100000);
    EXPECT_EQ(i_stat & 4u, 0u) << "raised once";
}

// Once raised, an unacknowledged interrupt must not keep the device loop
// stepping one cycle at a time: the controller's deadline moves on.
TEST_F(ControllerTest, RaisedInterruptAddsNoDeadline)
{
    send(0x01);
    // The argument is a mask of interrupt lines, with bit 2 for this controller, and 0xFFFFFFFF as
    // a result means no deadline at all.
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
    EXPECT_EQ(cdrom_cycles_to_irq(~4u), 0xFFFFFFFFu) << "line 2 masked by the caller";
    run_for(5000);
    ASSERT_EQ(i_stat & 4u, 4u);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    ack();
    send(0x1A);
    ack();
    // Acknowledging GetID's first response removes its 5000-cycle deadline, leaving the scheduled
    // second response as the next event.
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 33868u);
}

TEST_F(ControllerTest, ParameterFifoHoldsSixteenBytes)
{
    for (int i = 0; i < 15; i++)
        wr(2, 0, uint8_t(i));
    // Bit 0x10 is set while there is room and bit 0x08 while the FIFO is empty, so fifteen bytes
    // leave the first set and the sixteenth clears it.
    EXPECT_EQ(status() & 0x10, 0x10);
    wr(2, 0, 15);
    EXPECT_EQ(status() & 0x18, 0x00) << "full, not empty";
    wr(2, 0, 0x99);  // dropped
    send(0x19, {});  // Test with sixteen parameters: the first is 0x00
    EXPECT_EQ(response(), Bytes{0x02});
    ack();
    const CdromCommandRecord* history = nullptr;
    ASSERT_EQ(cdrom_debug_get_command_history(&history), 1u);
    // The last recorded parameter is 15, which proves that the extra 0x99 neither replaced a byte
    // nor pushed one out.
    EXPECT_EQ(history[0].param_count, 16);
    EXPECT_EQ(history[0].params[15], 15);
    // Acknowledging with bit 0x40 empties the parameter FIFO.
    wr(2, 0, 0x20);
    ack(0x40);
    EXPECT_EQ(status() & 0x08, 0x08);
}

TEST_F(ControllerTest, AFailedMountLeavesTheDriveEmpty)
{
    // The fixture starts with a disc mounted, so the failed mount has to remove it, not merely
    // fail to add one.
    EXPECT_EQ(cdrom_has_disc(), 1);
    EXPECT_EQ(cdrom_init(fixture("missing.cue").string().c_str()), 0);
    EXPECT_EQ(cdrom_has_disc(), 0);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x10});
    ack();
    // A reset without a path keeps the drive as it is.
    mount("game.cue");
    EXPECT_EQ(cdrom_init(nullptr), 1);
    send(0x01);
    EXPECT_EQ(response(), Bytes{0x02});
}

TEST_F(ControllerTest, TraceRingKeepsTheNewestRecords)
{
    const uint64_t before = cdrom_debug_get_trace(nullptr);
    // Passing null fetches just the count. The reset's own record takes sequence number 0, so the
    // reads below are numbered from 1.
    EXPECT_EQ(before, 1u) << "the reset's record";
    for (uint32_t i = 0; i < CDROM_TRACE_RECORDS; i++)
        (void)cdrom_read(k_port);
    const CdromTraceRecord* trace = nullptr;
    // The result counts every record since the last clear, including overwritten ones. A record
    // sits in the slot given by its sequence number modulo CDROM_TRACE_RECORDS, so the newest
    // wraps into slot 0 while slot 1 still holds number 1, now the oldest.
    EXPECT_EQ(cdrom_debug_get_trace(&trace), CDROM_TRACE_RECORDS + 1);
    EXPECT_EQ(trace[0].seq, CDROM_TRACE_RECORDS) << "record 0 is gone";
    EXPECT_EQ(trace[0].kind, 'R');
    EXPECT_EQ(trace[0].a, k_port);
    EXPECT_EQ(trace[0].c, 1);
    EXPECT_EQ(trace[1].seq, 1u);
    cdrom_debug_clear_trace();
    EXPECT_EQ(cdrom_debug_get_trace(nullptr), 0u);

    send(0x19, {0x20});
    const CdromCommandRecord* history = nullptr;
    ASSERT_EQ(cdrom_debug_get_command_history(&history), 1u);
    EXPECT_EQ(history[0].kind, 'C');
    EXPECT_EQ(history[0].command, 0x19);
    EXPECT_EQ(history[0].cycle, now());
    // The record already carries the flag and the response bytes, although nothing has been read
    // or acknowledged yet.
    EXPECT_EQ(history[0].irq_flag, 3) << "recorded with its answer";
    ASSERT_EQ(history[0].response_count, 4);
    EXPECT_EQ(history[0].response[0], 0x94);
}

}  // namespace
