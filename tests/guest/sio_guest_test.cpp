// The pad side of the controller port as a guest program drives it, with no
// BIOS: polls of a digital and an analog pad with the buttons and sticks the
// host fed, an unplugged port, an unknown command, the configuration
// commands with the analog lock and the vibration map, the acknowledge level
// in STAT, and the one-byte TX buffer. Every case runs against the gcc and
// the tcc build of the same translation.
//
// sio_write, psx_irq_raise and gpu_vblank_tick are wrapped at link time (see
// CMakeLists.txt) to stamp the cycle of every port write, SIO interrupt and
// vblank; the product's functions still run.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/guest/sio_script.h"

using sioscript::Record;
using sioscript::s_sio_irqs;
using sioscript::Script;

namespace {

class GuestPad : public sioscript::Fixture {
protected:
    void SetUp() override
    {
        sio_init();
        sio_set_pad_connected(0, 1);
    }
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestPad, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

constexpr uint16_t k_cross = 0x4000, k_start = 0x0008, k_left = 0x0080;

TEST_P(GuestPad, ADigitalPollIsFiveBytesWithAnAcknowledgeOnAllButTheLast)
{
    sio_set_pad_state_slot(0, 0xFFFF & ~k_cross & ~k_start);
    run(Script().exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00}));
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rx, (Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xBF}));
    EXPECT_EQ(log[0].acked, (Bytes{1, 1, 1, 1, 0}));

    // Each acknowledge raised interrupt 7 one byte time plus the acknowledge
    // delay after its TX write; the last byte raised none.
    const std::vector<uint64_t> tx = tx_cycles();
    ASSERT_EQ(tx.size(), 5u);
    ASSERT_EQ(s_sio_irqs.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(s_sio_irqs[i] - tx[i], uint64_t{SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES}) << "byte " << i;
}

TEST_P(GuestPad, AnAnalogPollIsNineBytesWithTheRightStickBeforeTheLeft)
{
    sio_set_pad_analog(0, 1, 0x10, 0x20, 0xE0, 0xF0);
    sio_set_pad_state_slot(0, 0xFFFF & ~k_left);
    run(Script().exchange(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rx, (Bytes{0xFF, 0x73, 0x5A, 0x7F, 0xFF, 0xE0, 0xF0, 0x10, 0x20}));
    EXPECT_EQ(log[0].acked, (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(s_sio_irqs.size(), 8u);
}

TEST_P(GuestPad, AnUnpluggedPortAndAnUnknownCommandGetNoAcknowledge)
{
    run(Script()
            .exchange(1, {0x01, 0x42, 0x00, 0x00, 0x00})  // port 2 has no pad
            .exchange(0, {0x01, 0x77, 0x00})              // no such command
            .exchange(0, {0x42, 0x00})                    // not an address byte
            .exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00}));  // the pad still answers afterwards
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].rx, (Bytes{0xFF}));
    EXPECT_EQ(log[0].acked, (Bytes{0}));
    EXPECT_EQ(log[1].rx, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(log[1].acked, (Bytes{1, 0}));
    EXPECT_EQ(log[2].rx, (Bytes{0xFF}));
    EXPECT_EQ(log[2].acked, (Bytes{0}));
    EXPECT_EQ(log[3].rx, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

TEST_P(GuestPad, TheConfigurationCommandsSetALockedAnalogModeAndTheVibrationMap)
{
    sio_set_pad_sticks(0, 0x11, 0x22, 0x33, 0x44);
    const Bytes z6 = {0, 0, 0, 0, 0, 0};
    run(Script()
            .exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00})               // enter: answered as a poll
            .exchange(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0})   // analog, locked
            .exchange(0, {0x01, 0x45, 0x00, 0, 0, 0, 0, 0, 0})
            .exchange(0, {0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0})
            .exchange(0, {0x01, 0x47, 0x00, 0, 0, 0, 0, 0, 0})
            .exchange(0, {0x01, 0x4C, 0x00, 0x01, 0, 0, 0, 0, 0})
            .exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})
            .exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})  // reads the map back
            .exchange(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0})      // leave
            .exchange(0, {0x01, 0x42, 0x00, 0xFF, 0x80, 0, 0, 0, 0}));  // motors: small 0xFF, large 0x80
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 10u);
    auto reply = [](Bytes tail) {
        // Built by prepending: g++ 12 misreads a range insert after three bytes
        // as an overrun (-Warray-bounds).
        tail.insert(tail.begin(), {0xFF, 0xF3, 0x5A});
        return tail;
    };
    EXPECT_EQ(log[0].rx, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    EXPECT_EQ(log[1].rx, reply(z6));
    EXPECT_EQ(log[2].rx, reply({0x03, 0x01, 0x01, 0x02, 0x01, 0x00})) << "byte 3 says analog";
    EXPECT_EQ(log[3].rx, reply({0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}));
    EXPECT_EQ(log[4].rx, reply({0x00, 0x00, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(log[5].rx, reply({0x00, 0x00, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(log[6].rx, reply({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})) << "the map as it was";
    EXPECT_EQ(log[7].rx, reply({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(log[8].rx, reply(z6));
    EXPECT_EQ(log[9].rx, (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x33, 0x44, 0x11, 0x22}));
    for (size_t i = 1; i < log.size(); i++)
        EXPECT_EQ(log[i].acked, (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 0})) << "exchange " << i;
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0xFF);
    EXPECT_EQ(large, 0x80);
    EXPECT_EQ(sio_get_pad_mode_locked(0), 1);

    // The host asks for a digital pad: the guest's lock keeps it analog. A
    // negCon crosses the lock and drops what the guest configured.
    sio_request_pad_type(0, SIO_PAD_DIGITAL);
    run_more(Script().exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].rx[1], 0x73);
    sio_set_pad_negcon(0, 0x55, 0x66, 0x77);
    sio_request_pad_type(0, SIO_PAD_NEGCON);
    run_more(Script().exchange(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}).exchange(0, {0x01, 0x45, 0x00}));
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[0].rx, (Bytes{0xFF, 0x23, 0x5A, 0xFF, 0xFF, 0x11, 0x55, 0x66, 0x77}));
    EXPECT_EQ(records()[1].rx, (Bytes{0xFF, 0x23})) << "a negCon names itself to other commands";
    EXPECT_EQ(records()[1].acked, (Bytes{1, 0}));
    EXPECT_EQ(sio_get_pad_mode_locked(0), 0);
}

TEST_P(GuestPad, TheAcknowledgeLevelShowsInStatForTwoReads)
{
    run(Script().open(0).stat(0x01).close());
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rx, (Bytes{0xFF}));
    EXPECT_EQ(log[0].stat_ack, (Bytes{1, 1, 0}));
}

TEST_P(GuestPad, ASecondByteWaitsInTheTxBufferAndAThirdIsDropped)
{
    SioPaceState before, after;
    sio_get_pace_state(&before);
    run(Script().open(0).burst(0x01, 0x42, 0x00).send({0x00, 0x00}).close());
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rx, (Bytes{0x41})) << "the second byte's answer is the last one received";
    EXPECT_EQ(log[1].rx, (Bytes{0x5A, 0xFF})) << "the dropped byte never reached the pad";

    // The buffered byte started shifting on the cycle the first completed.
    const std::vector<uint64_t> tx = tx_cycles();
    ASSERT_GE(tx.size(), 3u);
    ASSERT_GE(s_sio_irqs.size(), 2u);
    EXPECT_EQ(s_sio_irqs[0] - tx[0], uint64_t{SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES});
    EXPECT_EQ(s_sio_irqs[1] - tx[0], uint64_t{2 * SIO_BYTE_CYCLES + SIO_ACK_DELAY_CYCLES});
    sio_get_pace_state(&after);
    EXPECT_EQ(after.v[9] - before.v[9], 1u) << "buffered";
    EXPECT_EQ(after.v[10] - before.v[10], 1u) << "dropped";
    EXPECT_EQ(after.v[12] - before.v[12], 1u) << "promoted";
}

// An analog pad polled until its third byte is shifting; there the port is
// saved, reset and restored (with the buttons the host holds meanwhile),
// and the poll goes on: every acknowledge interrupt comes on the guest
// cycle it came on without the save and load, with the same answers.
TEST_P(GuestPad, APortSavedMidShiftAndRestoredFreshInterruptsOnTheSameCycles)
{
    struct Run {
        std::vector<uint64_t> irqs;
        std::vector<Record> log;
    };
    const auto poll = [this](bool save) {
        sio_init();
        sio_set_pad_connected(0, 1);
        sio_set_pad_type(0, SIO_PAD_ANALOG, 0x10, 0x20, 0x30, 0x40);
        sio_set_pad_state_slot(0, 0xFFFF & ~k_cross);
        run(Script().open(0).send({0x01, 0x42}).tx_and_stop(0x00));
        if (save) {
            Bytes saved(sio_snapshot_bytes());
            sio_snapshot_write(saved.data());
            sio_init();
            sio_set_pad_state_slot(0, 0xFFFF & ~k_cross);
            sio_set_pad_sticks(0, 0x10, 0x20, 0x30, 0x40);
            EXPECT_EQ(sio_snapshot_read(saved.data(), saved.size()), 1);
            Bytes again(sio_snapshot_bytes());
            sio_snapshot_write(again.data());
            EXPECT_EQ(again, saved) << "written right after the restore";
        }
        finish_tx(6);
        return Run{s_sio_irqs, records()};
    };
    const Run plain = poll(false), restored = poll(true);
    ASSERT_EQ(plain.irqs.size(), 8u) << "every byte of the poll but the last";
    EXPECT_EQ(restored.irqs, plain.irqs);
    ASSERT_EQ(restored.log.size(), 2u);
    EXPECT_EQ(restored.log[1].rx, (Bytes{0x5A, 0xFF, 0xBF, 0x30, 0x40, 0x10, 0x20}));
    EXPECT_EQ(restored.log[1].rx, plain.log[1].rx);
    EXPECT_EQ(restored.log[1].acked, plain.log[1].acked);
}

}  // namespace
