// The pad protocol's less travelled replies, driven from the host through
// the port's registers: the JogCon dial and its configuration replies, the
// legacy configuration behaviour, a type request waiting out configuration
// mode, the host setters' clearing rules, and the port's own rules for a
// byte lost to TX disable and for a masked interrupt line, and the port's
// power-on reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "runtime/sio/sio_internal.h"
#include "tests/runtime/sio/sio_test_port.h"

using namespace siotest;

namespace {

class Pad : public ::testing::Test {
protected:
    void SetUp() override
    {
        interrupts_init();
        sio_init();
        sio_set_legacy_cfg(0);
        sio_set_pad_connected(0, 1);
    }
    // The legacy switch is turned off on the way out too, so a test that turns it on does not hand
    // it to another suite in the same program.
    void TearDown() override { sio_set_legacy_cfg(0); }
};

// Address byte, poll command and seven more: enough for replies that carry six bytes after the
// three-byte header. A digital pad's reply ends after five, so tests that poll one with this look
// only at the identifier in rx[1].
const Bytes k_poll9 = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};

// The fourth byte chooses: 1 enters configuration mode, 0 leaves it. Entering takes five bytes,
// the length of a digital pad's reply; leaving takes nine, because a pad in configuration mode
// answers with six bytes after its header.
Answer enter_config() { return exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00}); }
Answer leave_config() { return exchange(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}); }

TEST_F(Pad, AJogconReportsTheDialAndWhichWayItTurnedSinceTheLastPoll)
{
    struct Step {
        uint8_t lx;
        uint8_t lo, hi, dir;
    };
    sio_set_pad_type(0, SIO_PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
    // The dial is the left stick's distance from 0x80 as a signed 16-bit value, low byte first:
    // 0x90 gives 0x0010, and 0x70 gives -16, which is 0xFFF0. The direction compares it with the
    // previous poll: up from 0 is 1, down from 16 to -16 is 2, and no movement is 0.
    for (Step s : {Step{0x90, 0x10, 0x00, 1}, Step{0x70, 0xF0, 0xFF, 2}, Step{0x70, 0xF0, 0xFF, 0}}) {
        sio_set_pad_sticks(0, s.lx, 0x80, 0x80, 0x80);
        const Answer a = exchange(0, k_poll9);
        // After the header come two button bytes, 0xFF each with nothing pressed, then the dial
        // and its direction.
        EXPECT_EQ(a.rx, (Bytes{0xFF, 0xE3, 0x5A, 0xFF, 0xFF, s.lo, s.hi, s.dir, 0x00})) << int(s.lx);
    }
    // Map parameter byte 0 to the motor: its high nibble comes back in byte 6.
    enter_config();
    // The six bytes after the third are the map. The first entry, 0x00, ties a motor to parameter
    // byte 0 and 0xFF leaves the others unused.
    exchange(0, {0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    leave_config();
    // Parameter byte 0 is the fourth byte of a poll, here 0xA0. It is looked for in the following
    // poll, which itself sends 0 there.
    exchange(0, {0x01, 0x42, 0x00, 0xA0, 0, 0, 0, 0, 0});
    // The dial still stands at 0x70, so the direction adds nothing and the byte is exactly 0xA0.
    EXPECT_EQ(exchange(0, k_poll9).rx[7], 0xA0);
}

TEST_F(Pad, AJogconAnswersItsOwnConfigurationReplies)
{
    sio_set_pad_type(0, SIO_PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
    enter_config();
    struct Case {
        Bytes tx, tail;
    };
    // Commands 0x46, 0x47 and 0x4C take an index in their fourth byte and are asked for both 0 and
    // 1. The tail is the six bytes after the header, and all cases run in the one configuration
    // session opened above.
    const Case cases[] = {
        {{0x01, 0x45, 0x00, 0, 0, 0, 0, 0, 0}, {0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
        {{0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {{0x01, 0x46, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {{0x01, 0x47, 0x00, 0x01, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x01, 0x47, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {{0x01, 0x4C, 0x00, 0x01, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
        {{0x01, 0x4C, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes want = {0xFF, 0xF3, 0x5A};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(exchange(0, c.tx).rx, want) << "command " << std::hex << int(c.tx[1]) << " " << int(c.tx[3]);
    }
}

TEST_F(Pad, InLegacyModeConfigCommandsAnswerWithoutEnteringConfiguration)
{
    sio_set_legacy_cfg(1);
    // The header carries the configuration identifier 0xF3 although the mode is not entered; the
    // poll at the end of the test, which gets 0x41, shows the difference.
    EXPECT_EQ(exchange(0, {0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0}).rx,
              (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(exchange(0, {0x01, 0x45, 0x00, 0, 0, 0, 0, 0, 0}).rx,
              (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}))
        << "byte 3: a digital pad";
    const Answer a = exchange(0, {0x01, 0x44, 0x00});
    EXPECT_EQ(a.rx, (Bytes{0xFF, 0xFF, 0xFF})) << "0x44 is not answered";
    // Only the address byte is acknowledged. The exchange keeps sending regardless and reads 0xFF
    // for the rest.
    EXPECT_EQ(a.acked, (Bytes{1, 0, 0}));
    EXPECT_EQ(exchange(0, {0x01, 0x4D, 0x00, 0x01, 0x02, 0x03, 0, 0, 0}).rx,
              (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}))
        << "the map is not read back";
    EXPECT_EQ(exchange(0, {0x01, 0x42, 0x00, 0x00, 0x00}).rx[1], 0x41) << "still a digital pad, not configuring";
}

TEST_F(Pad, ATypeRequestWaitsUntilConfigurationModeEnds)
{
    enter_config();
    sio_request_pad_type(0, SIO_PAD_ANALOG);
    EXPECT_EQ(exchange(0, {0x01, 0x42, 0x00, 0, 0, 0, 0, 0, 0}).rx[1], 0xF3);
    // The request is held back, not applied and hidden: the type itself still reads digital while
    // the pad is configuring.
    EXPECT_EQ(sio_get_pad_analog(0), SIO_PAD_DIGITAL);
    leave_config();
    EXPECT_EQ(exchange(0, k_poll9).rx[1], 0x73) << "applied at the first idle byte after";
}

TEST_F(Pad, APadThatIsNotConfigurableIgnoresConfigCommands)
{
    sio_set_pad_config_capable(0, 0);
    const Answer a = exchange(0, {0x01, 0x43, 0x00});
    EXPECT_EQ(a.rx, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(a.acked, (Bytes{1, 0, 0}));
    // The identifier is still the digital pad's, so the refused command left no trace in the next
    // exchange.
    EXPECT_EQ(exchange(0, k_poll9).rx[1], 0x41);
}

TEST_F(Pad, HostSettersIgnoreBadPortsAndUnpluggingStopsTheMotors)
{
    enter_config();
    // The map sends parameter byte 0 to the small motor and byte 1 to the large one. It has to be
    // set in configuration mode, while the motor values go in an ordinary poll after leaving it.
    exchange(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    leave_config();
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0x50, 0, 0, 0, 0});
    uint8_t small = 0, large = 0;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0x40);
    EXPECT_EQ(large, 0x50);
    sio_set_pad_connected(0, 0);
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small + large, 0);

    // Ports are 0 and 1. Out-of-range setters are ignored and the getters give fixed answers: -1
    // for buttons, 0 for connected and a centred 0x80 for the sticks, which start at zero here so
    // that the getter must have written it.
    sio_set_pad_state_slot(2, 0x1234);
    sio_set_pad_type(-1, SIO_PAD_ANALOG, 0, 0, 0, 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(2), -1);
    EXPECT_EQ(sio_get_pad_connected(5), 0);
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(9, sticks);
    EXPECT_EQ(sticks[0], 0x80);
    sio_set_pad_type(1, 7, 1, 2, 3, 4);
    EXPECT_EQ(sio_get_pad_analog(1), SIO_PAD_DIGITAL) << "types past 3 become digital";
}

TEST_F(Pad, AByteLostToTxDisableIsNeverAcknowledged)
{
    select(0);
    i_stat = 0;
    sio_write(SIO_DATA_ADDR, 0x01);
    // Long enough for the byte to be under way but not finished, so the next control write catches
    // it in the shifter.
    sio_advance(100);
    EXPECT_EQ(sio_peek_stat() & (SIO_STAT_TX_READY | SIO_STAT_TX_IDLE), 0u) << "shifting";
    // Keeps the select and acknowledge-interrupt bits but drops transmit enable, so the silence
    // that follows cannot be put down to a deselected pad or a disabled interrupt.
    sio_write(SIO_CTRL_ADDR, SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ);
    sio_advance(4 * SIO_BYTE_CYCLES);
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(sio_peek_stat() & (SIO_STAT_TX_READY | SIO_STAT_TX_IDLE), SIO_STAT_TX_READY | SIO_STAT_TX_IDLE);
    EXPECT_EQ(g_sio_timing_active, 0u);
    deselect();
}

TEST_F(Pad, TheDistanceToTheNextEventCountsOnlyWithTheSioLineEnabled)
{
    select(0);
    sio_write(SIO_DATA_ADDR, 0x01);
    // The byte is stepped by hand because send() runs both waits at once. First the distance is
    // the byte time, then the acknowledge delay, then 0xFFFFFFFF for nothing pending.
    EXPECT_EQ(sio_cycles_to_irq(1u << PSX_IRQ_SIO0), SIO_BYTE_CYCLES);
    EXPECT_EQ(sio_cycles_to_irq(~(1u << PSX_IRQ_SIO0)), 0xFFFFFFFFu);
    sio_advance(SIO_BYTE_CYCLES);
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), SIO_ACK_DELAY_CYCLES);
    sio_advance(SIO_ACK_DELAY_CYCLES);
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    deselect();
}

// Whatever the port's record held (its pads' and card transfer's with it),
// sio_init leaves the same values in it: no field outlives the reset. (The
// padding between fields, which no assignment writes, is cleared before
// comparing.)
TEST(SioReset, LeavesNothingOfWhatThePortHeld)
{
    // Filling and copying the record as raw bytes is only defined for a trivially copyable type.
    static_assert(std::is_trivially_copyable_v<SioState>);
    const auto reset_from = [](uint8_t fill) {
        std::memset(static_cast<void*>(&g_sio_state), fill, sizeof g_sio_state);
        sio_init();
        __builtin_clear_padding(&g_sio_state);
        Bytes b(sizeof g_sio_state);
        std::memcpy(b.data(), &g_sio_state, sizeof g_sio_state);
        return b;
    };
    // The two fills differ in every bit, so a byte the reset does not write reads 0x00 in one copy
    // and 0xFF in the other.
    const Bytes zeros = reset_from(0x00), ones = reset_from(0xFF);
    // With no difference, mismatch stops at the end and the index equals the size; otherwise it is
    // the offset of the first surviving byte.
    const auto at = std::mismatch(zeros.begin(), zeros.end(), ones.begin()).first - zeros.begin();
    EXPECT_EQ(size_t(at), zeros.size()) << "byte " << at << " of the port's record survived the reset";
}

}  // namespace
