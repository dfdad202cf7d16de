// The MDEC through its ports and DMA entry points, against the reference
// decoder of tests/support: the stored tables, the status word, decodes in
// every output depth, streams that end early or run past a block, output
// the guest leaves unread, and savestate section 15.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "runtime/mdec/mdec.h"
#include "runtime/mdec/mdec_internal.h"
#include "tests/support/mdec_reference.h"

using namespace mdecref;

namespace {

std::vector<uint32_t> words_of(Halfwords h)
{
    if (h.size() % 2)
        h.push_back(0xFE00);
    std::vector<uint32_t> w;
    for (size_t i = 0; i < h.size(); i += 2)
        w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    return w;
}

void port_write(uint32_t w) { mdec_write(MDEC_DATA_ADDR, w); }
uint32_t status() { return mdec_read(MDEC_CTRL_ADDR); }

void upload(const Tables& t)
{
    port_write(0x40000001u);  // both quantisation tables
    for (int i = 0; i < 64; i += 4) {
        const uint8_t* l = t.luma + i;
        port_write(l[0] | l[1] << 8 | l[2] << 16 | uint32_t(l[3]) << 24);
    }
    for (int i = 0; i < 64; i += 4) {
        const uint8_t* c = t.chroma + i;
        port_write(c[0] | c[1] << 8 | c[2] << 16 | uint32_t(c[3]) << 24);
    }
    port_write(0x60000000u);
    for (uint32_t w : words_of(t.scale))
        port_write(w);
}

uint32_t decode_cmd(Depth d, bool is_signed, bool bit15, size_t words)
{
    return 0x20000000u | uint32_t(d) << 27 | (is_signed ? 1u << 26 : 0) | (bit15 ? 1u << 25 : 0) | uint32_t(words);
}

void put_word(Bytes& out, uint32_t w)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(w >> (8 * i)));
}

// Everything DMA may read (whole macroblocks or blocks).
Bytes drain()
{
    Bytes out;
    uint32_t w;
    while (mdec_dma_read_words(&w, 1) == 1)
        put_word(out, w);
    return out;
}

// Everything the data port may read, while the status shows output.
Bytes port_drain()
{
    Bytes out;
    while (!(status() & MDEC_STAT_OUTPUT_EMPTY))
        put_word(out, mdec_read(MDEC_DATA_ADDR));
    return out;
}

// A decode command's parameters in through DMA while its pixels come out
// there too, by turns, as channels 0 and 1 move what the decoder is ready
// for: it takes no input while a whole macroblock (or block) waits.
Bytes dma_through(const std::vector<uint32_t>& w)
{
    Bytes out;
    size_t in = 0;
    for (;;) {
        const uint32_t took = mdec_dma_write_words(w.data() + in, uint32_t(w.size() - in));
        in += took;
        const Bytes got = drain();
        out.insert(out.end(), got.begin(), got.end());
        if (took == 0 && got.empty())
            break;
    }
    EXPECT_EQ(in, w.size()) << "every parameter word taken";
    return out;
}

// A stream of n macroblocks (6 n blocks), or n blocks for monochrome.
Halfwords stream(std::mt19937& rng, int blocks)
{
    Halfwords h;
    for (int i = 0; i < blocks; i++)
        encode_block(rng, h);
    if (h.size() % 2)
        h.push_back(0xFE00);
    return h;
}

class Mdec : public ::testing::Test {
protected:
    void SetUp() override { mdec_init(); }
    std::mt19937 rng{20240611};
};

TEST_F(Mdec, TheBlockOrderIsTheJpegZigzagTransposed)
{
    const std::vector<int> zz = zigzag_natural();
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(zigzag_to_linear[i], (zz[i] % 8) * 8 + zz[i] / 8) << i;
    EXPECT_EQ(zigzag_to_linear[1], 8);
    EXPECT_EQ(zigzag_to_linear[63], 63);
}

TEST_F(Mdec, AfterResetTheStatusReadsIdle)
{
    EXPECT_EQ(status(), 0x8604FFFFu) << "no parameters missing, block 4, 15-bit, output empty";
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_DMA_IN | MDEC_CTRL_DMA_OUT);
    EXPECT_EQ(status(), 0x9604FFFFu) << "asks for input";
    port_write(0x60000000u);
    EXPECT_EQ(status() & 0xFFFFu, 31u) << "32 parameter words missing, minus one";
    EXPECT_NE(status() & MDEC_STAT_BUSY, 0u);
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_RESET);
    EXPECT_EQ(status(), 0x8604FFFFu);
}

TEST_F(Mdec, UploadedTablesAreStoredAsTheDecoderUsesThem)
{
    port_write(0x60000000u);
    for (int i = 0; i < 32; i++)
        port_write(0x5A825A82u);
    int16_t scale[64];
    uint8_t luma[64], chroma[64];
    mdec_debug_get_tables(scale, luma, chroma);
    for (int16_t s : scale)
        EXPECT_EQ(s, 0x0B50);

    // Transposed: upload position n lands at (n mod 8) * 8 + n / 8.
    Halfwords v(64);
    for (int n = 0; n < 64; n++)
        v[n] = uint16_t(n * 16 - 512);
    port_write(0x60000000u);
    for (uint32_t w : words_of(v))
        port_write(w);
    mdec_debug_get_tables(scale, nullptr, nullptr);
    for (int n = 0; n < 64; n++)
        EXPECT_EQ(scale[(n % 8) * 8 + n / 8], (n * 16 - 512) >> 3) << n;

    // One table only: chroma copies luma.
    port_write(0x40000000u);
    for (int i = 0; i < 16; i++)
        port_write(0x04030201u + 0x04040404u * uint32_t(i));
    mdec_debug_get_tables(nullptr, luma, chroma);
    EXPECT_EQ(luma[0], 1);
    EXPECT_EQ(luma[63], 64);
    EXPECT_EQ(std::memcmp(luma, chroma, 64), 0);
}

TEST_F(Mdec, DecodesEqualTheReferenceInEveryDepth)
{
    struct Case {
        Depth depth;
        bool is_signed, bit15;
        int blocks;
    };
    const Case cases[] = {
        {k_15bit, false, false, 6 * 12}, {k_15bit, true, true, 6 * 4}, {k_24bit, false, false, 6 * 12},
        {k_24bit, true, false, 6 * 4},   {k_8bit, false, false, 40},   {k_8bit, true, false, 9},
        {k_4bit, false, false, 9},       {k_4bit, true, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " signed " << c.is_signed);
        const Tables t = random_tables(rng);
        upload(t);
        const Halfwords h = stream(rng, c.blocks);
        const std::vector<uint32_t> w = words_of(h);
        port_write(decode_cmd(c.depth, c.is_signed, c.bit15, w.size()));
        const Bytes want = decode(h, t, c.depth, c.is_signed, c.bit15);
        const size_t per = c.depth == k_24bit ? 768 : c.depth == k_15bit ? 512 : c.depth == k_8bit ? 64 : 32;
        // A monochrome stream padded with an end word decodes one more block
        // from it; a colour one has no macroblock to give it.
        EXPECT_GE(want.size(), per * size_t(c.depth >= k_24bit ? c.blocks / 6 : c.blocks));
        EXPECT_EQ(dma_through(w), want);

        // The same through the data port: the words go in at once (the
        // port takes them whatever the status says), the pixels come out
        // 8x8 block by 8x8 block.
        port_write(decode_cmd(c.depth, c.is_signed, c.bit15, w.size()));
        for (uint32_t word : w)
            port_write(word);
        EXPECT_EQ(port_drain(), port_order(want, c.depth));
    }
}

Bytes data_file(const std::string& name)
{
    std::ifstream f(std::string(KV_MDEC_DATA) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The console's answer to one 8x8 block decoded in 4-bit mode, as the
// published hardware test recorded it (tests/data/mdec/README.md).
TEST_F(Mdec, A4BitBlockDecodesAsTheConsoleDecodedIt)
{
    const Bytes quant = data_file("quant.bin"), scale = data_file("idct.bin"), heart = data_file("heart.mdec");
    ASSERT_EQ(quant.size(), 128u);
    ASSERT_EQ(scale.size(), 128u);
    ASSERT_EQ(heart.size(), 128u);
    auto word = [](const Bytes& b, size_t i) {
        return b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | uint32_t(b[4 * i + 3]) << 24;
    };
    port_write(0x40000001u);
    for (size_t i = 0; i < 32; i++)
        port_write(word(quant, i));
    port_write(0x60000000u);
    for (size_t i = 0; i < 32; i++)
        port_write(word(scale, i));
    port_write(decode_cmd(k_4bit, false, false, 32));
    for (size_t i = 0; i < 32; i++)
        port_write(word(heart, i));

    // The hexdump lines of the log: "   4: fd ff ff 0f ".
    std::ifstream log(std::string(KV_MDEC_DATA) + "/4bit-psx.log");
    Bytes want;
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        std::string offset;
        if (!(in >> offset) || offset.back() != ':' || offset.find_first_not_of("0123456789abcdef:") != std::string::npos)
            continue;
        for (std::string byte; in >> byte;)
            want.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    }
    ASSERT_EQ(want.size(), 32u);
    EXPECT_EQ(drain(), want);
}

TEST_F(Mdec, TheOutputRangeEndsAtZeroAndFullInBothSigns)
{
    Tables t{};
    std::memset(t.luma, 255, 64);
    std::memset(t.chroma, 1, 64);
    t.scale = standard_scale();
    upload(t);
    // Cr and Cb zero; the four luma blocks all at the top (DC +511) or the
    // bottom (DC -512) of the range.
    for (uint16_t dc : {uint16_t(0x01FF), uint16_t(0x0200)}) {
        Halfwords h = {0x0000, 0xFE00, 0x0000, 0xFE00};
        for (int b = 0; b < 4; b++)
            h.insert(h.end(), {uint16_t(0x0400 | dc), 0xFE00});
        for (bool sgn : {false, true}) {
            const std::vector<uint32_t> w = words_of(h);
            port_write(decode_cmd(k_24bit, sgn, false, w.size()));
            mdec_dma_write_words(w.data(), uint32_t(w.size()));
            const Bytes out = drain();
            ASSERT_EQ(out.size(), 768u);
            const uint8_t want = dc == 0x01FF ? (sgn ? 0x7F : 0xFF) : (sgn ? 0x80 : 0x00);
            EXPECT_EQ(out, Bytes(768, want)) << "dc " << dc << " signed " << sgn;
        }
    }
}

TEST_F(Mdec, StreamsThatEndEarlyOrRunPastABlockGiveDmaOnlyWholeMacroblocks)
{
    const Tables t = random_tables(rng);
    upload(t);
    MdecDebugState st;

    // Three blocks of a macroblock: the input ran out before Y2. Y1's pixels
    // are out for the data port; DMA, which reads whole macroblocks, has none.
    Halfwords h = {0x0810, 0xFE00, 0x0810, 0xFE00, 0x0810, 0xFE00};
    std::vector<uint32_t> w = words_of(h);
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    mdec_dma_write_words(w.data(), uint32_t(w.size()));
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.decode_stop_reason, uint32_t(MDEC_STOP_COLOR_CR + 3));
    EXPECT_EQ(st.output_size, 128u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    EXPECT_EQ(status() & (MDEC_STAT_OUTPUT_EMPTY | MDEC_STAT_INPUT_FULL), 0u) << "output, and room for input";
    Halfwords whole = h;
    whole.insert(whole.end(), {0x0810, 0xFE00, 0x0810, 0xFE00, 0x0810, 0xFE00});
    const Bytes y1 = port_order(decode(whole, t, k_15bit, false, false), k_15bit);
    EXPECT_EQ(port_drain(), Bytes(y1.begin(), y1.begin() + 128));

    // A run that jumps past index 63 ends its block where it lands; the end
    // word after it is filler before the next block.
    h.clear();
    for (int b = 0; b < 6; b++)
        h.insert(h.end(), {uint16_t(0x0810), uint16_t(60 << 10 | 5), uint16_t(3 << 10 | 7), 0xFE00});
    w = words_of(h);
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    const Bytes out = dma_through(w);
    EXPECT_EQ(out.size(), 512u);
    EXPECT_EQ(out, decode(h, t, k_15bit, false, false));
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.decode_stop_reason, uint32_t(MDEC_STOP_COLOR_CR + 1))
        << "the last end word begins a macroblock the input cannot finish";
    EXPECT_EQ(st.decode_blocks, 7u);
    EXPECT_EQ(st.decode_input_pos, h.size());

    // A count of zero ends the command at once.
    port_write(decode_cmd(k_15bit, false, false, 0));
    EXPECT_EQ(status() & MDEC_STAT_BUSY, 0u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
}

TEST_F(Mdec, AStalledDecoderHoldsItsFifoAndANewCommandOnThePortDiscardsTheOutput)
{
    upload(random_tables(rng));
    const std::vector<uint32_t> w = words_of(stream(rng, 12));
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    // The decoder stalls once a whole macroblock waits; DMA fills its input
    // FIFO, 32 words past where it stands, and takes no more.
    const uint32_t took = mdec_dma_write_words(w.data(), uint32_t(w.size()));
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(took, st.decode_input_pos / 2 + 32);
    ASSERT_LT(took, w.size());
    EXPECT_EQ(status() & 0xFFFFu, w.size() - took - 1) << "the words it has not taken, minus one";
    EXPECT_NE(status() & MDEC_STAT_INPUT_FULL, 0u);
    ASSERT_EQ(mdec_dma_read_ready(), 1);
    mdec_dma_read_word();
    EXPECT_EQ(mdec_dma_write_ready(), 0) << "no input while the stalled decoder's FIFO is full";
    EXPECT_EQ(mdec_dma_write_words(w.data() + took, 4), 0u);
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.output_size, 512u);
    EXPECT_EQ(st.output_pos, 4u);

    // The port takes words whatever the status says: the rest of the
    // command waits behind the decoder, which goes on as its output is read
    // and ends with the last block.
    for (size_t i = took; i < w.size(); i++)
        port_write(w[i]);
    EXPECT_EQ(status() & (0xFFFFu | MDEC_STAT_BUSY | MDEC_STAT_INPUT_FULL),
              0xFFFFu | MDEC_STAT_BUSY | MDEC_STAT_INPUT_FULL)
        << "every parameter in, the decode not done";
    EXPECT_EQ(drain().size(), 1024u - 4);
    EXPECT_EQ(status() & MDEC_STAT_BUSY, 0u);

    // A new decode command on the port discards what is unread (DMA would
    // wait for it to be read).
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    for (uint32_t word : w)
        port_write(word);
    mdec_dma_read_word();
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    for (uint32_t word : w)
        port_write(word);
    EXPECT_EQ(drain().size(), 1024u) << "the new decode's output, whole";
    EXPECT_EQ(mdec_read(MDEC_DATA_ADDR), 0u);
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.dma_read_underflows, 1u);
}

// DMA channel 1 moves a block of 32 words whole once it has begun, twice a
// monochrome block's 16: the second half comes from the next block, which
// the decoder makes from what its FIFO holds as soon as the first is read.
TEST_F(Mdec, ADmaBlockLongerThanAMonochromeBlockGetsTheNextFromTheFifo)
{
    const Tables t = random_tables(rng);
    upload(t);
    Halfwords h;
    for (int b = 0; b < 24; b++) {
        h.push_back(uint16_t(1 << 10 | (rng() & 0x3FF)));
        for (int k = 0; k < 12; k++)
            h.push_back(uint16_t((rng() % 3) << 10 | (rng() & 0x3FF)));
        h.push_back(0xFE00);
    }
    const std::vector<uint32_t> w = words_of(h);
    const Bytes want = decode(h, t, k_8bit, false, false);
    port_write(decode_cmd(k_8bit, false, false, w.size()));
    Bytes out;
    size_t in = 0;
    while (out.size() < want.size()) {
        in += mdec_dma_write_words(w.data() + in, uint32_t(w.size() - in));
        ASSERT_EQ(mdec_dma_read_ready(), 1);
        for (int i = 0; i < 32; i++)
            put_word(out, mdec_dma_read_word());
    }
    EXPECT_EQ(out, want);
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.dma_read_underflows, 0u);
}

// Blocks of one word each (a DC word and an end word) fed one at a time
// through the port: the decoder finishes each as its word arrives.
TEST_F(Mdec, WhileBlocksAreFedWordByWordTheStatusFollowsTheDecoder)
{
    upload(random_tables(rng));
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_DMA_IN | MDEC_CTRL_DMA_OUT);
    struct After {
        uint32_t block, output;  // the block field; bytes out for the port
        bool whole;              // a whole macroblock waits: DMA out asks, input is full
    };
    // Cr, Cb, Y1-Y4 of two macroblocks; the decoder stalls once the first is
    // whole, the second waiting in its input FIFO.
    const After colour[12] = {{5, 0, false},   {0, 0, false},   {1, 128, false}, {2, 256, false},
                              {3, 384, false}, {4, 512, true},  {4, 512, true},  {4, 512, true},
                              {4, 512, true},  {4, 512, true},  {4, 512, true},  {4, 512, true}};
    port_write(decode_cmd(k_15bit, false, false, 13));
    for (uint32_t i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        port_write(0xFE000000u | 0x0800u | i);
        const uint32_t s = status();
        EXPECT_EQ(s & 0xFFFFu, 11u - i) << "words still missing, minus one";
        EXPECT_EQ((s >> 16) & 7u, colour[i].block);
        MdecDebugState st;
        mdec_debug_get_state(&st);
        EXPECT_EQ(st.output_size, colour[i].output);
        EXPECT_EQ((s & MDEC_STAT_OUTPUT_EMPTY) == 0, colour[i].output > 0);
        EXPECT_EQ((s & MDEC_STAT_DATA_OUT_REQ) != 0, colour[i].whole);
        EXPECT_EQ(s & (MDEC_STAT_INPUT_FULL | MDEC_STAT_DATA_IN_REQ), MDEC_STAT_DATA_IN_REQ);
        EXPECT_NE(s & MDEC_STAT_BUSY, 0u);
    }
    port_write(0xFE00FE00u);  // filler: the command's last word
    EXPECT_EQ(status() & (0xFFFFu | MDEC_STAT_BUSY | MDEC_STAT_INPUT_FULL | MDEC_STAT_DATA_IN_REQ),
              0xFFFFu | MDEC_STAT_BUSY | MDEC_STAT_INPUT_FULL)
        << "the last word is in; the decode goes on as the output is read";
    EXPECT_EQ(drain().size(), 1024u);
    EXPECT_EQ(status() & MDEC_STAT_BUSY, 0u);

    // Monochrome: every block is whole at once; the block field stays 4.
    port_write(decode_cmd(k_8bit, false, false, 3));
    for (uint32_t i = 0; i < 2; i++) {
        port_write(0xFE000800u | i);
        const uint32_t s = status();
        EXPECT_EQ(s & 0xFFFFu, 1u - i);
        EXPECT_EQ((s >> 16) & 7u, 4u);
        EXPECT_EQ(s & MDEC_STAT_OUTPUT_EMPTY, 0u);
        EXPECT_NE(s & MDEC_STAT_DATA_OUT_REQ, 0u);
    }
}

// The chroma of a macroblock in progress is not in the section: the reader
// decodes it again, so the macroblock goes on as it would have.
TEST_F(Mdec, ASnapshotInsideAMacroblockGoesOnAsTheDecodeWouldHave)
{
    const Tables t = random_tables(rng);
    upload(t);
    const Halfwords h = stream(rng, 12);
    const std::vector<uint32_t> w = words_of(h);
    port_write(decode_cmd(k_24bit, false, false, w.size()));
    size_t fed = 0;
    Bytes got;
    for (; fed < w.size() && got.size() < 768 + 192; fed++) {  // into the second macroblock, past its Y1
        port_write(w[fed]);
        const Bytes now = port_drain();
        got.insert(got.end(), now.begin(), now.end());
    }
    ASSERT_LT(fed, w.size() - 1);
    Bytes snap(mdec_snapshot_bytes());
    mdec_snapshot_write(snap.data());
    auto rest = [&] {
        Bytes out;
        for (size_t i = fed; i < w.size(); i++) {
            port_write(w[i]);
            const Bytes now = port_drain();
            out.insert(out.end(), now.begin(), now.end());
        }
        return out;
    };
    const Bytes want = rest();
    got.insert(got.end(), want.begin(), want.end());
    ASSERT_EQ(got, port_order(decode(h, t, k_24bit, false, false), k_24bit));
    mdec_init();
    upload(random_tables(rng));  // other tables: the section brings its own
    ASSERT_EQ(mdec_snapshot_read(snap.data(), snap.size()), 1);
    EXPECT_EQ(rest(), want);
}

TEST_F(Mdec, ASnapshotRestoresAHalfReadDecodeAndRefusesWhatItCannotRead)
{
    upload(random_tables(rng));
    const std::vector<uint32_t> w = words_of(stream(rng, 6));
    port_write(decode_cmd(k_24bit, false, false, w.size()));
    mdec_dma_write_words(w.data(), uint32_t(w.size()));
    for (int i = 0; i < 10; i++)
        mdec_dma_read_word();
    MdecDebugState st;
    mdec_debug_get_state(&st);
    Bytes snap(mdec_snapshot_bytes());
    ASSERT_EQ(snap.size(), MDEC_SNAPSHOT_HEADER_SIZE + 2 * st.input_count + 768u);
    mdec_snapshot_write(snap.data());
    const Bytes rest = drain();
    ASSERT_EQ(rest.size(), 768u - 40u);
    ASSERT_EQ(mdec_snapshot_read(snap.data(), snap.size()), 1);
    EXPECT_EQ(drain(), rest) << "the restored state reads on where it stopped";

    auto refused = [&](size_t at, uint32_t value, size_t size) {
        Bytes b = snap;
        if (at + 4 <= b.size())
            std::memcpy(b.data() + at, &value, 4);
        return mdec_snapshot_validate(b.data(), size) == 0 && mdec_snapshot_read(b.data(), size) == 0;
    };
    EXPECT_TRUE(refused(0, 3, snap.size())) << "version";
    EXPECT_TRUE(refused(328, 0x800001, snap.size())) << "output size";
    EXPECT_TRUE(refused(48, 769, snap.size())) << "read position past the output";
    EXPECT_TRUE(refused(324, uint32_t(snap.size() - 340) / 2 + 1, snap.size())) << "more input than the section holds";
    EXPECT_TRUE(refused(0, 2, 339)) << "short";
    EXPECT_TRUE(refused(8, 0x20001, snap.size())) << "more parameters than a command names";
    EXPECT_TRUE(refused(8, st.input_count - 1, snap.size())) << "more parameters held than expected";
    auto flag_refused = [&](size_t at, uint8_t value) {
        Bytes b = snap;
        b[at] = value;
        return mdec_snapshot_validate(b.data(), b.size()) == 0 && mdec_snapshot_read(b.data(), b.size()) == 0;
    };
    EXPECT_TRUE(flag_refused(63, 8)) << "the block field";
    EXPECT_TRUE(flag_refused(62, 4)) << "the depth, refused rather than masked";
    EXPECT_EQ(mdec_dma_read_ready(), 0) << "a refused section changed nothing";
    EXPECT_FALSE(flag_refused(63, 7));
    EXPECT_FALSE(flag_refused(62, 3));
}

// Section 15 carries every field of the state, so a reset that missed one
// shows in the section it leaves.
TEST_F(Mdec, PowerOnAndTheControlResetLeaveNothingOfThePreviousState)
{
    auto section = [] {
        Bytes b(mdec_snapshot_bytes());
        mdec_snapshot_write(b.data());
        return b;
    };
    const Bytes fresh = section();
    auto scribble = [] {
        mdec_init();  // frees the buffers
        std::memset(&mdec, 0x5A, sizeof mdec);
        mdec.input = nullptr;
        mdec.output = nullptr;
        mdec.input_capacity = mdec.output_capacity = mdec.input_count = mdec.output_size = mdec.output_pos = 0;
    };

    scribble();
    g_mdec_decode_count = 7;
    mdec_last_color_decode_cycle = 0;
    mdec_init();
    EXPECT_EQ(section(), fresh);
    EXPECT_EQ(mdec_get_decode_count(), 0u);

    // The control reset keeps the three tables.
    scribble();
    mdec_write(MDEC_CTRL_ADDR, MDEC_CTRL_RESET);
    Bytes after = section();
    ASSERT_EQ(after.size(), fresh.size());
    EXPECT_EQ(Bytes(after.begin() + 68, after.begin() + 324), Bytes(256, 0x5A));
    std::copy(fresh.begin() + 68, fresh.begin() + 324, after.begin() + 68);
    EXPECT_EQ(after, fresh);
}

TEST_F(Mdec, AColourDecodeCountsAsRecentActivity)
{
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    EXPECT_EQ(mdec_recently_active(3), 0);
    upload(random_tables(rng));
    const std::vector<uint32_t> w = words_of(stream(rng, 6));
    port_write(decode_cmd(k_15bit, false, false, w.size()));
    dma_through(w);
    EXPECT_EQ(mdec_color_age_cycles(), 0);
    EXPECT_EQ(mdec_recently_active(0), 1);
    EXPECT_EQ(mdec_get_decode_count(), 1u);
}

}  // namespace
