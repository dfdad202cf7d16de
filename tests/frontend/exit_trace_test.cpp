// The exit trace's fixed form: the tail of the function-entry ring and the
// forty words around the stack pointer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/exit_trace.h"
#include "runtime/core/psx_fntrace.h"
#include "tests/support/scratch_dir.h"

namespace {

// Compares the JSON exit trace line by line, so spacing, key order and commas all count. Each test
// sets up a CPUState, and write_and_read fills the global function-entry ring, has the trace
// written to a scratch file and returns its lines. Guest memory is a read_word that answers with
// the address, its upper half XORed with 0x5A5A, so a dumped value shows which address was read.
uint32_t addr_as_value(uint32_t addr) { return addr ^ 0x5A5A0000u; }

// Entry q lands in slot q modulo the ring size; its constants come out as ra 1, a0 2, a1 3 and sp
// 4. The sequence counter is global, so it is put back to 0 after the write.
std::vector<std::string> write_and_read(CPUState& ctx, uint64_t seq)
{
    g_fntrace_seq = seq;
    for (uint64_t q = 0; q < seq; q++)
        g_fntrace_ring[q % PSX_FNTRACE_RING_SIZE] = FnTraceRecord{static_cast<uint32_t>(q), 0x80010000u + 4 * uint32_t(q),
                                                                  1, 2, 3, 0, 0, 0, 4};
    kv_test::ScratchDir dir;
    write_exit_trace((dir / "trace.json").c_str(), &ctx);
    g_fntrace_seq = 0;
    std::ifstream f(dir / "trace.json");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    return lines;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

TEST(ExitTrace, EmptyTailAndFortyStackWordsFromTheAlignedStackPointer)
{
    CPUState ctx{};
    ctx.pc = 0;
    ctx.gpr[31] = 0xBFC00018u;
    ctx.gpr[29] = 0x801FFF03u;  // not word-aligned
    ctx.read_word = addr_as_value;
    auto lines = write_and_read(ctx, 0);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "  \"final_pc\": \"0x00000000\",");
    EXPECT_EQ(lines[2], "  \"final_ra\": \"0xBFC00018\",");
    EXPECT_EQ(lines[3], "  \"final_sp\": \"0x801FFF03\",");
    EXPECT_EQ(lines[4], "  \"fntrace_seq\": 0,");
    EXPECT_EQ(lines[5], "  \"tail\": [");
    EXPECT_EQ(lines[6], "  ],") << "a sequence of 0 gives an empty tail";
    EXPECT_EQ(lines[7], "  \"stack\": [");
    EXPECT_EQ(count_prefix(lines, "    {\"addr\""), 40u);
    // The stack pointer 0x801FFF03 is rounded down to 0x801FFF00. The dump runs from 16 words
    // below it to 23 words above it, 40 in all, and 0x801F ^ 0x5A5A gives the 0xDA45.
    EXPECT_EQ(lines[8], "    {\"addr\":\"0x801FFEC0\",\"val\":\"0xDA45FEC0\"},");
    EXPECT_EQ(lines[47], "    {\"addr\":\"0x801FFF5C\",\"val\":\"0xDA45FF5C\"}") << "no comma after the last";
    EXPECT_EQ(lines[48], "  ]");
    EXPECT_EQ(lines[49], "}");
    EXPECT_EQ(lines.size(), 50u);
}

TEST(ExitTrace, TailHoldsTheLast128EntriesOldestFirst)
{
    CPUState ctx{};
    ctx.gpr[29] = 0x801FFF00u;
    ctx.read_word = addr_as_value;
    auto few = write_and_read(ctx, 3);
    EXPECT_EQ(count_prefix(few, "    {\"seq\""), 3u);
    EXPECT_EQ(few[6], "    {\"seq\":0,\"frame\":0,\"target\":\"0x80010000\",\"ra\":\"0x00000001\",\"sp\":\"0x00000004\","
                      "\"a0\":\"0x00000002\",\"a1\":\"0x00000003\"},");
    EXPECT_EQ(few[8].back(), '}') << "no comma after the last tail line";

    auto many = write_and_read(ctx, 200);
    EXPECT_EQ(count_prefix(many, "    {\"seq\""), 128u);
    // 200 - 128 = 72 is the oldest entry kept. Six lines come before the tail, so entry 199 is at
    // index 6 + 127 = 133.
    EXPECT_EQ(many[6].rfind("    {\"seq\":72,", 0), 0u);
    EXPECT_EQ(many[133].rfind("    {\"seq\":199,", 0), 0u);
    EXPECT_EQ(count_prefix(many, "    {\"addr\""), 40u);
}
