// The port's snapshot payload: its size and part ends, the lengths taken
// and refused, what the older layouts restore to, a pad exchange the port
// could not serve made idle, what the host drives kept as it is, the byte
// counter set from the payload, and the values a payload must not hold.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/sio/sio_internal.h"
#include "tests/runtime/sio/sio_test_port.h"

using namespace siotest;

namespace {

// Offsets of the stored format.
constexpr size_t k_pad_state = 13, k_selected_slot = 17, k_reply_len = 29, k_reply_idx = 30, k_card_state = 38,
                 k_card_slot = 42, k_card_index = 179, k_saved0 = 185, k_saved1 = 328, k_saved_index = 137,
                 k_active_device = 471, k_byte_seq = 537, k_locks = 561, k_analog_device = 563;

// The buffer starts as 0xEE, so a byte the writer skipped would not pass for a stored zero.
Bytes snapshot()
{
    Bytes b(sio_snapshot_bytes(), 0xEE);
    sio_snapshot_write(b.data());
    return b;
}

// Stores the value low byte first, as the payload does: 0xABCDEF01 becomes 01 EF CD AB.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

class SioSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        interrupts_init();
        sio_init();
        sio_set_legacy_cfg(0);
        sio_set_pad_connected(0, 1);
        sio_set_pad_connected(1, 1);
    }
    // Port 0 a JogCon with a rumble map set, port 1 analog, locked.
    static void configure_pads()
    {
        // Both pads are moved away from their starting values, so that a restore which quietly
        // falls back to defaults can be told from one that reads the payload. Both ports must
        // already be connected, as the commands are answered by the pads.
        sio_set_pad_type(0, SIO_PAD_JOGCON, 0x90, 0x80, 0x80, 0x80);
        sio_set_pad_type(1, SIO_PAD_ANALOG, 0x80, 0x80, 0x80, 0x80);
        exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00});
        // The first two map entries are 1 and 0, the reverse of the default 0 and 1.
        exchange(0, {0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
        exchange(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
        exchange(1, {0x01, 0x43, 0x00, 0x01, 0x00});
        // In configuration mode, 0x01 selects analog and 0x03 locks the mode. The older-layout
        // test depends on this lock.
        exchange(1, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
        exchange(1, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
    }
};

TEST_F(SioSnapshot, ThePayloadIs565BytesInFiveParts)
{
    EXPECT_EQ(sio_snapshot_bytes(), 565u);
    uint32_t ends[SIO_SNAPSHOT_PARTS];
    sio_snapshot_section_ends(ends);
    // The ends are running totals, so the parts themselves are 10, 28, 437, 58 and 32 bytes long.
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + SIO_SNAPSHOT_PARTS), (std::vector<uint32_t>{10, 38, 475, 533, 565}));
}

TEST_F(SioSnapshot, OnlyTheFourLayoutLengthsAreTaken)
{
    configure_pads();
    const Bytes before = snapshot();
    // Apart from zero, these lie next to accepted lengths. The contents come from a good payload,
    // so the length alone is the reason for refusal.
    for (size_t n : {size_t(0), size_t(540), size_t(542), size_t(560), size_t(564), size_t(566)}) {
        Bytes b = before;
        b.resize(n);
        EXPECT_EQ(sio_snapshot_validate(b.data(), b.size()), 0) << n;
        EXPECT_EQ(sio_snapshot_read(b.data(), b.size()), 0) << n;
    }
    EXPECT_EQ(sio_snapshot_validate(nullptr, 565), 0);
    // Checked after all the refused reads: none of them changed the port.
    EXPECT_EQ(snapshot(), before);
    // An older layout is the beginning of the current one, so cutting the payload short is enough
    // to make it. The 561-byte form, for example, stops just before the two locks and the two
    // device types.
    for (size_t n : {size_t(541), size_t(557), size_t(561), size_t(565)})
        EXPECT_EQ(sio_snapshot_validate(before.data(), n), 1) << n;
}

// Each older layout restores what it holds; what it lacks takes the values
// a port starts with: the default rumble map, no JogCon history, no mode lock,
// an analog device type that follows the pad type.
TEST_F(SioSnapshot, TheOlderLayoutsRestoreWithTheDefaultsForWhatTheyLack)
{
    configure_pads();
    // Set directly in the record, to values that differ from the zeros a fresh port holds.
    g_sio_state.pad.pad_rumble_small[0] = 0x40;
    g_sio_state.pad.pad_jogcon_last_steering[0] = -5;
    g_sio_state.pad.pad_jogcon_motor_command[0] = 3;
    const Bytes saved = snapshot();
    // A copy, because the record itself is reset on each pass of the loop below.
    const SioPadState want = g_sio_state.pad;
    // Without a lock in the saved state, the checks on restored and missing locks would expect the
    // same value and prove nothing.
    ASSERT_EQ(want.analog_mode_locked[1], 1);

    // The flags say which groups a length includes. They build up, since each layout adds to the
    // end of the one before.
    struct Case {
        size_t length;
        bool rumble, jogcon, locks;
    } cases[] = {{541, false, false, false}, {557, true, false, false}, {561, true, true, false}, {565, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Clears what the previous pass restored, so a value found afterwards comes from this
        // payload or from the defaults.
        sio_init();
        ASSERT_EQ(sio_snapshot_read(saved.data(), c.length), 1);
        const SioPadState& p = g_sio_state.pad;
        for (int port = 0; port < 2; port++) {
            if (c.rumble) {
                EXPECT_EQ(0, std::memcmp(p.pad_rumble_map[port], want.pad_rumble_map[port], 6));
            } else {
                // Only port 0's map was changed from this default, so it is port 0 that tells the
                // two branches apart.
                const uint8_t k_default[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
                EXPECT_EQ(0, std::memcmp(p.pad_rumble_map[port], k_default, 6));
            }
        }
        EXPECT_EQ(p.pad_rumble_small[0], c.rumble ? 0x40 : 0);
        EXPECT_EQ(p.pad_jogcon_last_steering[0], c.jogcon ? -5 : 0);
        EXPECT_EQ(p.pad_jogcon_motor_command[0], c.jogcon ? 3 : 0);
        EXPECT_EQ(p.analog_mode_locked[1], c.locks ? 1 : 0);
        EXPECT_EQ(p.pad_analog_device[0], SIO_PAD_JOGCON) << "the JogCon's own type";
        EXPECT_EQ(p.pad_analog_device[1], SIO_PAD_ANALOG);
        EXPECT_EQ(p.pad_analog[0], SIO_PAD_JOGCON);
    }
}

TEST_F(SioSnapshot, TheCurrentLayoutNormalisesTheLocksAndDeviceTypes)
{
    Bytes b = snapshot();
    // Unlike the slots and indexes of the last test, odd values here are taken and mapped: a lock
    // of 7 becomes 1, and device type 3 becomes analog, while 2 stays the JogCon.
    b[k_locks] = 7;
    b[k_analog_device] = 3;
    b[k_analog_device + 1] = 2;
    ASSERT_EQ(sio_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(g_sio_state.pad.analog_mode_locked[0], 1);
    EXPECT_EQ(g_sio_state.pad.pad_analog_device[0], SIO_PAD_ANALOG);
    EXPECT_EQ(g_sio_state.pad.pad_analog_device[1], SIO_PAD_JOGCON);
}

TEST_F(SioSnapshot, AStoredReplyLongerThanThePadsBufferRestoresAnIdleExchange)
{
    Bytes b = snapshot();
    // An exchange caught part way through, with a 12-byte reply and an index of 30. The payload is
    // accepted, but state, length, index and command all come back as zero, so nothing is served
    // from beyond the buffer.
    put32(b, k_pad_state, 2);
    b[k_reply_len] = 12;
    b[k_reply_idx] = 30;
    b[31] = 0x42;
    ASSERT_EQ(sio_snapshot_read(b.data(), b.size()), 1);
    const SioPadState& p = g_sio_state.pad;
    EXPECT_EQ(p.pad_state, 0u);
    EXPECT_EQ(p.pad_response_len, 0u);
    EXPECT_EQ(p.pad_response_idx, 0u);
    EXPECT_EQ(p.pad_current_cmd, 0);
    const Answer a = exchange(0, {0x01, 0x42, 0, 0, 0});
    EXPECT_EQ(a.rx, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF})) << "the next poll is served from the start";
}

TEST_F(SioSnapshot, TheHostsInputsStayAndTheByteCounterTakesTheStoredSequence)
{
    sio_set_pad_state_slot(0, 0x1234);
    Bytes b = snapshot();
    put32(b, k_byte_seq, 0xABCDEF01u);
    // The host changes buttons and sticks after the snapshot was taken. The restore must keep
    // these newer values and not bring back 0x1234.
    sio_set_pad_state_slot(0, 0xFFFE);
    sio_set_pad_sticks(0, 1, 2, 3, 4);
    ASSERT_EQ(sio_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFE);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(Bytes(sticks, sticks + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(sio_get_seq(), 0xABCDEF01u);
    // The buttons and sticks differ from when b was made and yet the payloads match, so neither is
    // part of what is stored.
    EXPECT_EQ(snapshot(), b);
}

// Slots, indexes and states that index the card and pad buffers, and the
// exchange's owner, as the port could not hold them: refused before
// anything changes. Their bounds themselves are taken.
TEST_F(SioSnapshot, APayloadWithValuesThePortCannotHoldIsRefusedWhole)
{
    configure_pads();
    const Bytes before = snapshot();
    // Most fields are tried with the first value refused and the last one taken: slot 2 and 1,
    // index 129 and 128, state 23 and 22, owner 3 and 2. Index 128 is valid because it stands just
    // past the last byte of a 128-byte sector. 0xFFFFFFFF covers an index that would be negative
    // if read as signed.
    struct Case {
        size_t at, width;
        uint32_t value;
        int accepted;
    } cases[] = {
        {k_selected_slot, 4, 2, 0},           {k_selected_slot, 4, 1, 1},
        {k_card_slot, 4, 2, 0},               {k_card_slot, 4, 1, 1},
        {k_card_index, 4, 129, 0},            {k_card_index, 4, 128, 1},
        {k_saved0 + k_saved_index, 4, 129, 0}, {k_saved1 + k_saved_index, 4, 0xFFFFFFFF, 0},
        {k_card_state, 4, 23, 0},             {k_card_state, 4, 22, 1},
        {k_saved0, 4, 23, 0},                 {k_saved1, 4, 23, 0},
        {k_active_device, 4, 3, 0},           {k_active_device, 4, 2, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from the good payload, so exactly one value is wrong at a time.
        Bytes b = before;
        put32(b, c.at, c.value);
        EXPECT_EQ(sio_snapshot_validate(b.data(), b.size()), c.accepted) << c.at << " " << c.value;
        EXPECT_EQ(sio_snapshot_read(b.data(), b.size()), c.accepted) << c.at << " " << c.value;
        if (!c.accepted) {
            EXPECT_EQ(snapshot(), before) << c.at << " " << c.value;
        }
        // An accepted case has changed the port. Loading the good payload again keeps the
        // comparison with before valid for the next refusal.
        ASSERT_EQ(sio_snapshot_read(before.data(), before.size()), 1);
    }
    // The index may equal the length, meaning the whole reply has gone out, but not pass it. A
    // length of 9 is more than the buffer holds, so the exchange is made idle and its index of 200
    // does not matter.
    const struct {
        uint8_t len, idx;
        int accepted;
    } replies[] = {{4, 5, 0}, {4, 4, 1}, {8, 9, 0}, {8, 8, 1}, {9, 200, 1}};
    for (const auto& r : replies) {
        Bytes b = before;
        b[k_reply_len] = r.len;
        b[k_reply_idx] = r.idx;
        EXPECT_EQ(sio_snapshot_read(b.data(), b.size()), r.accepted) << int(r.len) << " " << int(r.idx);
    }
}

}  // namespace
