// The guest TTY capture: the ring, the line echo on standard error, and its
// one feeder, a byte store to the serial data port of expansion region 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_memory.h"

namespace {

// Feeds text through psx_guest_tty_putchar and checks its two outputs: the bytes
// psx_guest_tty_snapshot copies from the ring, and the "tty: " lines on standard error. The
// capture's state is global, so the fixture resets it before each test. Within a test the line
// buffer carries over from one stderr capture to the next, which is how the tests see an
// unfinished line.
void put(const std::string& s)
{
    for (unsigned char c : s)
        psx_guest_tty_putchar(c);
}

std::string ring()
{
    // Sized to the whole ring, so the snapshot cannot be cut short; n trims the unused tail.
    std::vector<uint8_t> b(PSX_GUEST_TTY_RING);
    const uint64_t n = psx_guest_tty_snapshot(b.data(), b.size(), nullptr);
    return std::string(b.begin(), b.begin() + static_cast<long>(n));
}

class GuestTty : public ::testing::Test {
protected:
    void SetUp() override { psx_guest_tty_reset(); }
};

TEST_F(GuestTty, LinesEndAtLineFeedsAndDropCarriageReturns)
{
    testing::internal::CaptureStderr();
    put("ab\r\ncd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: ab\n");
    EXPECT_EQ(ring(), "ab\r\ncd") << "the ring keeps every character";
    testing::internal::CaptureStderr();
    put("\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: cd\n") << "the rest stayed in the line buffer";
}

// 300 characters without a line feed print one line of 256; the other 44 wait for the line feed.
TEST_F(GuestTty, A257thCharacterPrintsTheFullLineAndStartsTheNext)
{
    testing::internal::CaptureStderr();
    put(std::string(300, 'x'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: " + std::string(256, 'x') + "\n");
    testing::internal::CaptureStderr();
    put("\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: " + std::string(44, 'x') + "\n");
}

TEST_F(GuestTty, SnapshotKeepsTheLast64KiB)
{
    testing::internal::CaptureStderr();
    // 251 does not divide 65536, so a window off by a few bytes fails the checks. The oldest byte
    // kept has index 70000 - 65536 = 4464.
    for (uint32_t i = 0; i < 70000; i++)
        psx_guest_tty_putchar(i % 251);
    testing::internal::GetCapturedStderr();
    std::vector<uint8_t> b(100000);
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(b.data(), b.size(), &total), 65536u);
    EXPECT_EQ(total, 70000u);
    EXPECT_EQ(b[0], 4464 % 251) << "the first byte copied is the 4465th character put";
    EXPECT_EQ(b[65535], 69999 % 251);
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 100000, nullptr), 65536u) << "a null buffer gives the count";
    // A short buffer gets the newest characters: b[9] is now the last one put.
    EXPECT_EQ(psx_guest_tty_snapshot(b.data(), 10, nullptr), 10u);
    EXPECT_EQ(b[9], 69999 % 251);
}

// Only byte stores to the data port are console text; every other access to
// expansion region 2 stays ignored.
TEST_F(GuestTty, TheBusFeedsItFromByteStoresToTheSerialDataPort)
{
    testing::internal::CaptureStderr();
    for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u})
        psx_write_byte(seg | PSX_GUEST_TTY_PORT, 'k');
    // 0x78 is 'x', so a stray store that got through would show among the k's.
    psx_write_byte(0x1F802022u, 'x');
    psx_write_byte(0x1F802041u, 'x');
    psx_write_word(0x1F802020u, 0x78787878u);
    psx_write_half(0x1F802022u, 0x7878u);
    psx_write_byte(PSX_GUEST_TTY_PORT, '\n');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: kkk\n");
}

}  // namespace
