// Movie decoding as a guest program drives it, with no BIOS: through DMA
// channels 0 and 1, the tables and a decode command go in, the pixels come
// back, and they equal what the reference decoder of tests/support makes of
// the same stream, in 15-bit, 24-bit and monochrome output; through the data
// port, the pixels come 8x8 block by 8x8 block and the status follows the
// decoder word by word. Every case runs against the gcc and the tcc build of
// the same translation, the port cases also interpreted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/mdec/mdec.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/mdec_reference.h"

using namespace mdecref;

namespace {

constexpr uint32_t k_guest_out = 0x801F0000u;

void poke(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & g_psx_ram_mask), &v, 4); }

// Both quantisation tables and the scale table, each with its command word.
std::vector<uint32_t> table_words(const Tables& t)
{
    std::vector<uint32_t> w = {0x40000001u};
    for (const uint8_t* q : {t.luma, t.chroma})
        for (int i = 0; i < 64; i += 4)
            w.push_back(q[i] | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t(q[i + 3]) << 24);
    w.push_back(0x60000000u);
    for (int i = 0; i < 64; i += 2)
        w.push_back(t.scale[i] | uint32_t(t.scale[i + 1]) << 16);
    return w;
}

class GuestMdec : public ::testing::TestWithParam<const char*> {
protected:
    // The command words a movie library sends for one frame's slice.
    std::vector<uint32_t> commands(const Tables& t, uint32_t decode_cmd, Halfwords& stream)
    {
        std::vector<uint32_t> w = table_words(t);
        // Filler up to whole 32-word DMA blocks, as libraries pad.
        while (stream.size() % 2 || (w.size() + 1 + stream.size() / 2) % 32)
            stream.push_back(0xFE00);
        w.push_back(decode_cmd | uint32_t(stream.size() / 2));
        for (size_t i = 0; i < stream.size(); i += 2)
            w.push_back(stream[i] | uint32_t(stream[i + 1]) << 16);
        return w;
    }

    Bytes run(const std::vector<uint32_t>& in, size_t out_bytes)
    {
        m.reset();  // the old machine's teardown clears RAM and its module
        m = std::make_unique<guest::Machine>("mdec_dma", GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        dma_init();
        mdec_init();
        const uint32_t at = m->symbol("mdec_in");
        EXPECT_LE(in.size(), 16384u);
        std::memcpy(g_psx_ram + (at & g_psx_ram_mask), in.data(), 4 * in.size());
        poke(k_guest_out + 4, uint32_t(in.size()));
        poke(k_guest_out + 8, uint32_t(out_bytes / 4));
        EXPECT_TRUE(m->run()) << m->error();
        EXPECT_EQ(m->out(0), 0u) << "both channels finished";
        const uint8_t* out = g_psx_ram + (m->symbol("mdec_out") & g_psx_ram_mask);
        return Bytes(out, out + out_bytes);
    }

    std::unique_ptr<guest::Machine> m;
    std::mt19937 rng{77};
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestMdec, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestMdec, MacroblocksThroughDmaEqualTheReferenceDecoder)
{
    struct Case {
        const char* what;
        Depth depth;
        bool is_signed, bit15;
        int blocks;
    };
    const Case cases[] = {
        {"15-bit with the mask bit", k_15bit, false, true, 6 * 20},
        {"24-bit", k_24bit, false, false, 6 * 10},
        {"monochrome, signed", k_8bit, true, false, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tables t = random_tables(rng);
        Halfwords stream;
        for (int b = 0; b < c.blocks; b++)
            encode_block(rng, stream);
        const uint32_t cmd = 0x20000000u | uint32_t(c.depth) << 27 | (c.is_signed ? 1u << 26 : 0) |
                             (c.bit15 ? 1u << 25 : 0);
        const std::vector<uint32_t> in = commands(t, cmd, stream);
        const Bytes want = decode(stream, t, c.depth, c.is_signed, c.bit15);
        ASSERT_EQ(want.size() % 64, 0u);
        EXPECT_EQ(run(in, want.size()), want);
        EXPECT_EQ(m->out(3), 0x8604FFFFu) << "status after reset";
        EXPECT_EQ(m->out(4), 0x9604FFFFu) << "asking for input";
        EXPECT_EQ((m->out(5) >> 25) & 3u, uint32_t(c.depth));
        EXPECT_NE(m->out(5) & MDEC_STAT_OUTPUT_EMPTY, 0u) << "everything was read";
    }
}

// ---- through the data port ---------------------------------------------------------------------

class GuestMdecPort : public ::testing::TestWithParam<const char*> {
protected:
    // Runs the program in a mode (see mdec_port.c) and returns the pixels.
    Bytes run(const Tables& t, uint32_t decode_cmd, const Halfwords& stream, uint32_t mode, size_t out_bytes)
    {
        m.reset();
        m = std::make_unique<guest::Machine>("mdec_port", GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        dma_init();
        mdec_init();
        std::vector<uint32_t> in = table_words(t);
        const size_t tables = in.size();
        in.push_back(decode_cmd | uint32_t(stream.size() / 2));
        for (size_t i = 0; i < stream.size(); i += 2)
            in.push_back(stream[i] | uint32_t(stream[i + 1]) << 16);
        EXPECT_LE(in.size(), 8192u);
        std::memcpy(g_psx_ram + (m->symbol("mdec_in") & g_psx_ram_mask), in.data(), 4 * in.size());
        poke(k_guest_out + 4, uint32_t(tables));
        poke(k_guest_out + 8, uint32_t(in.size() - tables));
        poke(k_guest_out + 12, uint32_t(out_bytes / 4));
        poke(k_guest_out + 16, mode);
        EXPECT_TRUE(m->run()) << m->error();
        EXPECT_EQ(m->out(0), 0u) << "no wait ran out";
        const uint8_t* out = g_psx_ram + (m->symbol("mdec_out") & g_psx_ram_mask);
        return Bytes(out, out + out_bytes);
    }

    uint32_t status_after(size_t word) const { return m->word(m->symbol("mdec_status") + 4 * uint32_t(word)); }

    std::unique_ptr<guest::Machine> m;
    std::mt19937 rng{1987};
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestMdecPort, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

// A macroblock comes out of the port as its four 8x8 blocks Y1-Y4 in turn,
// where DMA gives sixteen rows of sixteen pixels.
TEST_P(GuestMdecPort, PixelsReadThroughThePortCome8x8BlockBy8x8Block)
{
    for (Depth depth : {k_15bit, k_24bit}) {
        SCOPED_TRACE(depth == k_15bit ? "15-bit" : "24-bit");
        const Tables t = random_tables(rng);
        Halfwords stream;
        for (int b = 0; b < 6 * 8; b++)
            encode_block(rng, stream);
        while (stream.size() % 64)
            stream.push_back(0xFE00);  // whole 32-word DMA blocks
        const Bytes want = port_order(decode(stream, t, depth, false, false), depth);
        ASSERT_EQ(want.size(), (depth == k_15bit ? 512u : 768u) * 8);
        EXPECT_EQ(run(t, 0x20000000u | uint32_t(depth) << 27, stream, 0, want.size()), want);
    }
}

// Blocks of one word each (a DC word and an end word) written one at a time:
// after each, the status shows the words still missing, the block the decoder
// is at (Cr 4, Cb 5, Y1-Y4 0-3) and output as soon as Y1 is done; once the
// first macroblock is whole, DMA's output request, and the decoder stalled
// on it (the second macroblock's words wait in its input FIFO) until the
// program reads it.
TEST_P(GuestMdecPort, WhileBlocksAreFedWordByWordTheStatusFollowsTheDecoder)
{
    const Tables t = random_tables(rng);
    Halfwords stream;
    for (uint16_t i = 0; i < 12; i++)
        stream.insert(stream.end(), {uint16_t(0x0800 | (i * 37 & 0x3FF)), 0xFE00});
    const Bytes want = port_order(decode(stream, t, k_15bit, false, false), k_15bit);
    EXPECT_EQ(run(t, 0x20000000u | uint32_t(k_15bit) << 27, stream, 1, want.size()), want);

    constexpr uint32_t k_mode = 3u << 25, k_busy = MDEC_STAT_BUSY;
    const uint32_t block_after[12] = {5, 0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(status_after(0), MDEC_STAT_OUTPUT_EMPTY | k_busy | MDEC_STAT_DATA_IN_REQ | k_mode | 4u << 16 | 11u)
        << "the decode command: twelve words missing";
    for (uint32_t i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        const bool whole = i >= 5, any = i >= 2, last = i == 11;
        uint32_t s = k_mode | k_busy | block_after[i] << 16 | (last ? 0xFFFFu : 10u - i);
        s |= any ? 0 : MDEC_STAT_OUTPUT_EMPTY;
        s |= whole ? MDEC_STAT_DATA_OUT_REQ : 0;
        s |= last ? MDEC_STAT_INPUT_FULL : MDEC_STAT_DATA_IN_REQ;
        EXPECT_EQ(status_after(i + 1), s);
    }
}

}  // namespace
