// Movie decoding as a guest program drives it through DMA channels 0 and 1,
// with no BIOS: the tables and a decode command go in, the pixels come back,
// and they equal what the reference decoder of tests/support makes of the
// same stream, in 15-bit, 24-bit and monochrome output. Every case runs
// against the gcc and the tcc build of the same translation.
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

class GuestMdec : public ::testing::TestWithParam<const char*> {
protected:
    // The command words a movie library sends for one frame's slice.
    std::vector<uint32_t> commands(const Tables& t, uint32_t decode_cmd, Halfwords& stream)
    {
        std::vector<uint32_t> w = {0x40000001u};
        for (const uint8_t* q : {t.luma, t.chroma})
            for (int i = 0; i < 64; i += 4)
                w.push_back(q[i] | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t(q[i + 3]) << 24);
        w.push_back(0x60000000u);
        for (int i = 0; i < 64; i += 2)
            w.push_back(t.scale[i] | uint32_t(t.scale[i + 1]) << 16);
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

}  // namespace
