// The debug server's view of the movie decoder after a guest program
// decoded a slice through DMA: mdec_state reports the decoder's own counters
// and fmv_state the same decode, while the event trace, which records
// nothing in this build, lists no entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/mdec/mdec.h"
#include "tests/debug/server/reply_member.h"
#include "tests/guest/debug_serve.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/mdec_reference.h"

using debug_test::member;
using namespace mdecref;

namespace {

// Builds a whole decoder input on the host (quantisation tables, scale table, one decode command),
// copies it into guest RAM and lets the guest program move it in and out by DMA. Once the guest
// has finished, the decoder's state is read directly and each debug reply is checked against it.
// The output size comes separately, from the reference decoder run on the same stream.
constexpr uint32_t k_guest_out = 0x801F0000u;

// The mask turns a guest address into a RAM offset: with 2 MiB of RAM, 0x801F0004 lands at
// 0x1F0004.
void poke(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & g_psx_ram_mask), &v, 4); }

TEST(GuestDebugMdec, StateReportsTheDecodersCountersAfterAGuestDecode)
{
    const uint16_t port = kv_test::debug_server_start_free();
    ASSERT_NE(port, 0);
    // Declared only once the server is up, so its destructor stops the server on every later exit,
    // including an ASSERT that returns early.
    struct Stop {
        ~Stop() { debug_server_shutdown(); }
    } stop;
    std::mt19937 rng{5};
    const Tables t = random_tables(rng);
    Halfwords stream;
    constexpr int k_blocks = 6 * 8;  // eight colour macroblocks
    for (int b = 0; b < k_blocks; b++)
        encode_block(rng, stream);
    std::vector<uint32_t> in = {0x40000001u};
    // Bytes are packed lowest first, and the top one is widened before its shift so that a value
    // of 0x80 or more does not reach an int's sign bit.
    for (const uint8_t* q : {t.luma, t.chroma})
        for (int i = 0; i < 64; i += 4)
            in.push_back(q[i] | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t(q[i + 3]) << 24);
    in.push_back(0x60000000u);
    for (int i = 0; i < 64; i += 2)
        in.push_back(t.scale[i] | uint32_t(t.scale[i + 1]) << 16);
    // Pads until the halfwords pair up and the input, command word included, fills whole groups of
    // 32 words. The tables take 66 words, so a stream of 29 words gives 66 + 1 + 29 = 96.
    while (stream.size() % 2 || (in.size() + 1 + stream.size() / 2) % 32)
        stream.push_back(0xFE00);
    const uint32_t cmd = 0x20000000u | uint32_t(k_15bit) << 27;
    // The command's low bits carry the stream's length in words, not counting the command itself.
    in.push_back(cmd | uint32_t(stream.size() / 2));
    for (size_t i = 0; i < stream.size(); i += 2)
        in.push_back(stream[i] | uint32_t(stream[i + 1]) << 16);
    // Must follow the padding, so that the reference decodes exactly what the guest sends.
    const size_t out_bytes = decode(stream, t, k_15bit, false, false).size();

    auto m = std::make_unique<guest::Machine>("mdec_dma", "gcc");
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    mdec_init();
    std::memcpy(g_psx_ram + (m->symbol("mdec_in") & g_psx_ram_mask), in.data(), 4 * in.size());
    poke(k_guest_out + 4, uint32_t(in.size()));
    poke(k_guest_out + 8, uint32_t(out_bytes / 4));
    ASSERT_TRUE(m->run()) << m->error();
    ASSERT_EQ(m->out(0), 0u) << "both channels finished";

    MdecDebugState s{};
    mdec_debug_get_state(&s);
    ASSERT_GE(s.decode_macroblocks, uint32_t(k_blocks / 6)) << "the decoder counted the slice's macroblocks";
    const std::string state = kv_test::debug_serve(port, "{\"cmd\":\"mdec_state\",\"id\":3}\n");
    // Searching back from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(state.rfind("{\"id\":3,\"ok\":true,\"command\":\"0x", 0), 0u) << state;
    const struct {
        const char* key;
        uint32_t want;
    } fields[] = {
        {"decode_macroblocks", s.decode_macroblocks}, {"decode_blocks", s.decode_blocks},
        {"dma_in_words", s.dma_in_words},             {"dma_out_words", s.dma_out_words},
        {"output_depth", s.output_depth},             {"decode_stop_reason", s.decode_stop_reason},
        {"input_count", s.input_count},               {"enable_dma_out", s.enable_dma_out},
    };
    for (const auto& f : fields)
        EXPECT_EQ(member(state, f.key), std::to_string(f.want)) << f.key << ": " << state;
    EXPECT_EQ(member(state, "dma_out_words"), std::to_string(out_bytes / 4));
    // The expected tail is 18 characters long, newline included.
    EXPECT_EQ(state.substr(state.size() - 18), ",\"trace_total\":0}\n");

    const std::string fmv = kv_test::debug_serve(port, "{\"cmd\":\"fmv_state\",\"id\":3}\n");
    EXPECT_EQ(member(fmv, "mdec_decode_count"), std::to_string(mdec_get_decode_count())) << fmv;
    EXPECT_EQ(member(fmv, "mdec_decode_macroblocks"), std::to_string(s.decode_macroblocks));
    EXPECT_EQ(member(fmv, "config_path"), "(null)");

    EXPECT_EQ(kv_test::debug_serve(port, "{\"cmd\":\"mdec_trace\",\"id\":3,\"count\":0,\"seq_hi\":\"0x100\"}\n"),
              "{\"id\":3,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],"
              "\"emitted\":0}\n");
    EXPECT_EQ(kv_test::debug_serve(port, "{\"cmd\":\"mdec_trace_clear\",\"id\":3}\n"), "{\"id\":3,\"ok\":true}\n");
}

}  // namespace
