// Memory cards as a guest program reads and writes them through the
// controller port, with no BIOS: sector reads with their framing bytes and
// checksum, out-of-range sectors, writes that change the image file exactly
// in their sector, a write refused for its checksum, the card's flag byte,
// the 'S' command, an absent card, a transfer abandoned by deselect, the
// vblank held back while a transfer makes progress, and the card read
// summary and data-write watch following a read into RAM. Every case runs against
// the gcc and the tcc build of the same translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/guest/sio_script.h"
#include "tests/support/scratch_dir.h"

using sioscript::Record;
using sioscript::s_sio_irqs;
using sioscript::s_vblanks;
using sioscript::Script;

namespace fs = std::filesystem;

namespace {

// A file that can't be opened yields an empty vector, so a comparison with the expected image
// fails instead of throwing. Binary mode keeps the bytes from being translated.
Bytes read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Neighbouring sectors inside one 512-byte group differ by 0x80 in each byte, because 13 * 128 =
// 1664 is 128 modulo 256, and i >> 9 adds one more for each further group. A read that lands one
// sector off therefore shows in the data.
Bytes pattern()
{
    Bytes b(MEMCARD_SIZE);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return b;
}

// The start value carries the sector number into the sum: callers pass msb ^ lsb, so the same data
// has a different checksum in sectors whose two address bytes XOR differently.
uint8_t xor_of(const Bytes& b, uint8_t start)
{
    for (uint8_t v : b)
        start ^= v;
    return start;
}

// 140 bytes in all: ten of framing, 128 clocked out for the data, then two for the checksum and
// the end status. The zeros only give the card time to answer.
Bytes read_cmd(uint8_t msb, uint8_t lsb)
{
    Bytes b = {0x81, 0x52, 0, 0, msb, lsb, 0, 0, 0, 0};
    b.resize(b.size() + 128 + 2, 0);
    return b;
}

// 138 bytes: six of command and address, 128 of data, the checksum, and three more during which
// the card acknowledges and gives its end status.
Bytes write_cmd(uint8_t msb, uint8_t lsb, const Bytes& data, uint8_t checksum)
{
    Bytes b = {0x81, 0x57, 0, 0, msb, lsb};
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {checksum, 0, 0, 0});
    return b;
}

class GuestCard : public sioscript::Fixture {
protected:
    void SetUp() override
    {
        sio_init();
        // The image has to exist before the slots are initialised, as the tests expect its
        // contents from the first read on. With no slot paths given, slot 1 uses card1.mcd in this
        // directory.
        kv_test::write_file(dir / "card1.mcd", pattern());
        memcard_init_slots(dir.path().c_str(), nullptr);
    }
    fs::path card1() const { return dir / "card1.mcd"; }

    // The answers a read of a present sector gives.
    static Bytes read_answer(uint8_t flag, uint8_t msb, uint8_t lsb, const Bytes& data, uint8_t end)
    {
        // Each answer is received while the next byte goes out. The sector number, sent at offsets
        // 4 and 5, comes back at 8 and 9 once the card has confirmed the command. The checksum is
        // seeded with that number, like the one a write sends.
        Bytes r = {0xFF, flag, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, msb, lsb};
        r.insert(r.end(), data.begin(), data.end());
        r.insert(r.end(), {xor_of(data, msb ^ lsb), end});
        return r;
    }

    kv_test::ScratchDir dir{"kv_guest_card_"};
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestCard, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

// The card acknowledges a byte to ask for another, so a finished command leaves its last byte
// unacknowledged. n must be at least 1, since back() on an empty vector is undefined.
Bytes all_acked_but_last(size_t n)
{
    Bytes b(n, 1);
    b.back() = 0;
    return b;
}

TEST_P(GuestCard, SectorReadsAnswerTheirDataWithChecksumAndEndStatus)
{
    const Bytes img = pattern();
    const uint32_t reads_before = sio_get_mc_read_done();
    // 0x3FF is the last sector, hence the last 128 bytes of the image; 0x412 lies beyond it. That
    // one still echoes its number and sends 128 bytes of 0xFF, whose XOR is 0, so its checksum is
    // just 0x04 ^ 0x12 = 0x16.
    run(Script().exchange(0, read_cmd(0x03, 0xFF)).exchange(0, read_cmd(0x00, 0x00)).exchange(0, read_cmd(0x04, 0x12)));
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rx, read_answer(0x08, 0x03, 0xFF, Bytes(img.end() - 128, img.end()), 'G'));
    EXPECT_EQ(log[0].acked, all_acked_but_last(140));
    EXPECT_EQ(log[1].rx, read_answer(0x08, 0x00, 0x00, Bytes(img.begin(), img.begin() + 128), 'G'));
    EXPECT_EQ(log[2].rx, read_answer(0x08, 0x04, 0x12, Bytes(128, 0xFF), 0xFF)) << "past the last sector";
    EXPECT_EQ(read_all(card1()), img) << "reads write nothing";
    // The counter is compared as a difference because it may already have counted earlier reads.
    // The out-of-range read counts too.
    EXPECT_EQ(sio_get_mc_read_done() - reads_before, 3u);
}

TEST_P(GuestCard, AWriteChangesTheFileInItsSectorOnlyAndClearsTheFlag)
{
    Bytes data(128);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    // The data is 128 consecutive values from 0xA0, wrapping past 0xFF, and their XOR is 0. So
    // good is 0x01 ^ 0x23 = 0x22 and bad is 0x62, which is wrong for sector 0x124 as well, where
    // 0x25 would be right.
    const uint8_t good = xor_of(data, 0x01 ^ 0x23), bad = good ^ 0x40;
    run(Script()
            .exchange(0, write_cmd(0x01, 0x23, data, bad))
            .exchange(0, write_cmd(0x01, 0x24, data, bad)));
    std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 2u);
    // The sector number is echoed one byte late, the second half of it while the first data byte
    // goes out. The other 127 data bytes and the checksum are answered with 0x00: 7 + 127 + 4 =
    // 138.
    Bytes answer = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x23};
    answer.resize(answer.size() + 127, 0x00);
    answer.insert(answer.end(), {0x00, 0x5C, 0x5D, 'N'});
    EXPECT_EQ(log[0].rx, answer) << "a wrong checksum is refused";
    EXPECT_EQ(log[0].acked, all_acked_but_last(138));
    EXPECT_EQ(log[1].rx[1], 0x00) << "the flag byte went with the first write's end";
    EXPECT_EQ(log[1].rx.back(), 'N');
    EXPECT_EQ(read_all(card1()), pattern()) << "refused writes change nothing";

    // The slots are not initialised again, so the flag cleared by the refused write is still clear
    // when this read sees 0x00.
    run(Script().exchange(0, write_cmd(0x01, 0x23, data, good)).exchange(0, read_cmd(0x01, 0x23)));
    log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rx.back(), 'G');
    EXPECT_EQ(log[1].rx, read_answer(0x00, 0x01, 0x23, data, 'G'));
    Bytes want = pattern();
    std::copy(data.begin(), data.end(), want.begin() + 0x123 * 128);
    EXPECT_EQ(read_all(card1()), want) << "exactly sector 0x123 changed, at once";
}

TEST_P(GuestCard, TheIdCommandAndAnAbsentCard)
{
    // Scripts send more bytes than the card takes: an exchange stops at the first byte left
    // unacknowledged, so ten sent here leave eight answers, and the unknown command's four leave
    // two.
    run(Script()
            .exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0, 0, 0})
            .exchange(1, {0x81, 0x52, 0, 0})  // slot 2 has a card only when its file is made
            .exchange(0, {0x81, 0x99, 0, 0}));
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rx, (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(log[0].acked, all_acked_but_last(8));
    EXPECT_EQ(log[1].acked[0], 1) << "the default second card was created";
    EXPECT_EQ(log[2].rx, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(log[2].acked, (Bytes{1, 0})) << "an unknown command";

    // Slot 1 stays enabled on its default path and slot 2 is disabled, so its probe goes
    // unacknowledged.
    const MemcardSlotPaths only_first = {nullptr, 1, nullptr, 0};
    memcard_init_slots(dir.path().c_str(), &only_first);
    run(Script().exchange(1, {0x81, 0x52, 0, 0}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].rx, (Bytes{0xFF}));
    EXPECT_EQ(records()[0].acked, (Bytes{0})) << "a disabled slot answers no probe";
}

TEST_P(GuestCard, ADeselectInTheMiddleOfAReadAbandonsIt)
{
    // Forty bytes are the ten framing bytes and thirty of data, so the deselect comes while the
    // card still has data to send.
    Bytes half = read_cmd(0x00, 0x07);
    half.resize(40);
    const Bytes img = pattern();
    run(Script().exchange(0, half).exchange(0, read_cmd(0x00, 0x08)));
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rx, read_answer(0x08, 0x00, 0x08, Bytes(img.begin() + 8 * 128, img.begin() + 9 * 128), 'G'))
        << "the next probe starts fresh";
    const SioCardTxn* ring = nullptr;
    uint32_t index = 0;
    int open = 1;
    const uint32_t total = sio_get_card_txns(&ring, &index, &open);
    ASSERT_GE(total, 2u);
    EXPECT_EQ(open, 0);
    // The total keeps counting past the ring's capacity, so the newest entry is at (total - 1)
    // modulo the capacity. The check for at least two above keeps total - 2 from wrapping.
    const SioCardTxn& cut = ring[(total - 2) % SIO_CARD_TXN_CAPACITY];
    const SioCardTxn& whole = ring[(total - 1) % SIO_CARD_TXN_CAPACITY];
    EXPECT_EQ(cut.end_reason, SIO_TXN_ABORT_OTHER);
    EXPECT_EQ(cut.bytes, 40u);
    EXPECT_EQ(cut.sector, 7);
    EXPECT_EQ(whole.end_reason, SIO_TXN_SUCCESS);
    EXPECT_EQ(whole.terminal_state, 12u);
    EXPECT_EQ(whole.bytes, 140u);
}

TEST_P(GuestCard, AVblankWaitsWhileACardTransferKeepsMoving)
{
    Bytes first = read_cmd(0x00, 0x02), rest;
    // The tail is copied before first is cut to twenty bytes, or it would be lost.
    rest.assign(first.begin() + 20, first.end());
    first.resize(20);
    // Pause for about three frames with the card selected.
    run(Script().open(0).send(first).spin(80000).send(rest).close());
    const std::vector<Record> log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rx.back(), 'G');
    const std::vector<uint64_t> tx = tx_cycles();
    ASSERT_EQ(tx.size(), 140u);
    // Times are taken at the end of a byte, one SIO_BYTE_CYCLES after its send.
    const uint64_t start = tx[0] + SIO_BYTE_CYCLES, pause = tx[19] + SIO_BYTE_CYCLES,
                   end = tx[139] + SIO_BYTE_CYCLES;
    ASSERT_GT(tx[20] - pause, 2u * PSX_NTSC_VBLANK_CYCLES) << "the pause spans vblanks";
    // The pause must stay under ten frames, the longest a stalled transfer holds the vblank;
    // beyond that one would fall inside the transfer.
    ASSERT_LT(tx[20] - pause, 10u * PSX_NTSC_VBLANK_CYCLES);
    size_t held_at_end = 0;
    for (uint64_t v : s_vblanks) {
        EXPECT_FALSE(v > start && v < end) << "a vblank at " << v << " inside the transfer " << start << "-" << end;
        held_at_end += v == end;
    }
    EXPECT_GE(held_at_end, 2u) << "the held vblanks come when the transfer ends";
}

TEST_P(GuestCard, AReadIsSummarisedAndItsDataByteFollowedIntoRam)
{
    // Sector 5 begins with 0x41; no other byte of the card is 0x41.
    Bytes img(MEMCARD_SIZE, 0);
    // The other bytes of the sector run from 0x81 to 0xFF and the rest of the card is 0, which
    // lets the search below pick the watched byte by value alone.
    for (size_t k = 1; k < 128; k++)
        img[5 * 128 + k] = static_cast<uint8_t>(0x80 + k);
    img[5 * 128] = 0x41;
    kv_test::write_file(card1(), img);
    // The slots were set up with the pattern image, so they are initialised again to take this
    // one.
    memcard_init_slots(dir.path().c_str(), nullptr);
    card_read_summary_reset();
    card_data_writes_reset();

    run(Script().exchange(0, read_cmd(0x00, 0x05)));
    ASSERT_EQ(records().size(), 1u);
    ASSERT_EQ(records()[0].rx.back(), 'G');

    const CardReadSummaryRecord* reads = nullptr;
    ASSERT_EQ(card_read_summary_get(&reads), 1);
    EXPECT_EQ(reads[0].slot, 0u);
    EXPECT_EQ(reads[0].cmd, 0x52u);
    EXPECT_EQ(reads[0].sector, 5u);
    EXPECT_EQ(reads[0].data_idx, 128u);
    EXPECT_EQ(reads[0].checksum, xor_of(Bytes(img.begin() + 640, img.begin() + 768), 0x00 ^ 0x05));
    EXPECT_EQ(Bytes(reads[0].data_peek, reads[0].data_peek + 16), Bytes(img.begin() + 640, img.begin() + 656));

    // The program logs each answer byte with a byte store: the first data
    // byte's lands 23 bytes into its log (op, count, then answer and
    // acknowledge per byte, ten bytes before the data).
    const CardDataWriteRecord* w = nullptr;
    uint64_t total = 0;
    const int n = card_data_writes_get(&w, &total, nullptr);
    ASSERT_GT(n, 0);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (w[i].value != 0x41)
            continue;
        found++;
        EXPECT_EQ(w[i].width, 1u);
        // 23 is two log bytes for each of the ten framing bytes plus the three ahead of them. The
        // masking turns the symbol's address into its 0x80000000 form, the one the watch reports.
        EXPECT_EQ(w[i].addr, 0x80000000u | ((m->symbol("sio_log") + 23) & 0x1FFFFFFFu));
        EXPECT_EQ(w[i].slot, 0u);
        EXPECT_NE(w[i].store_pc, 0u);
    }
    EXPECT_EQ(found, 1) << "recorded once";
    card_data_writes_reset();
}

TEST_P(GuestCard, AStalledTransferHoldsTheVblankForTenFramesAtMost)
{
    Bytes first = read_cmd(0x00, 0x02);
    first.resize(20);
    run(Script().open(0).send(first).spin(350000).close());
    const std::vector<uint64_t> tx = tx_cycles();
    ASSERT_EQ(tx.size(), 20u);
    // The ten frames count from the end of the last byte sent, not from the start of the transfer.
    const uint64_t progress = tx[19] + SIO_BYTE_CYCLES;
    std::vector<uint64_t> after;
    for (uint64_t v : s_vblanks)
        if (v > progress)
            after.push_back(v);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], progress + 10u * PSX_NTSC_VBLANK_CYCLES);
    // The frames held back are raised together.
    EXPECT_GE(std::count(after.begin(), after.end(), after[0]), 9);
    ASSERT_GT(after.size(), 10u) << "the guest ran on past the hold";
    // At most ten vblanks are released together, so entry 10 is the first certain to be a regular
    // one, due within a period of the release.
    EXPECT_LE(after[10] - after[0], PSX_NTSC_VBLANK_CYCLES) << "then the usual period again";
}

}  // namespace
