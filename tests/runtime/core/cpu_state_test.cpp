// The CPU context's binary layout and its savestate sections.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_cyc.h"

// Checks the CPU context as raw memory and as saved state: first the byte layout, then the
// power-on values, then the two save and load pairs. The register section is 524 bytes and goes
// through psx_cpu_save_regs and psx_cpu_load_regs; the timing section is 48 bytes and depends on
// the global psx_cycle_count as well as the context. Loads return 0 on success and -1 for a wrong
// length. No fixture resets the globals here, so the timing test sets and restores the counter
// itself.
TEST(CpuStateLayout, SizeAndEveryFieldOffsetMatchTheContract)
{
    // 632 is 0x278: the last field listed, inflight_latency at 0x274, plus its four bytes.
    EXPECT_EQ(sizeof(CPUState), 632u);
    struct { size_t got, want; const char* name; } fields[] = {
        {offsetof(CPUState, gpr), 0x000, "gpr"},
        {offsetof(CPUState, pc), 0x080, "pc"},
        {offsetof(CPUState, hi), 0x084, "hi"},
        {offsetof(CPUState, lo), 0x088, "lo"},
        {offsetof(CPUState, cop0), 0x08C, "cop0"},
        {offsetof(CPUState, cop0) + 4 * PSX_COP0_SR, 0x0BC, "SR"},
        {offsetof(CPUState, cop0) + 4 * PSX_COP0_CAUSE, 0x0C0, "CAUSE"},
        {offsetof(CPUState, cop0) + 4 * PSX_COP0_EPC, 0x0C4, "EPC"},
        {offsetof(CPUState, gte_data), 0x10C, "gte_data"},
        {offsetof(CPUState, gte_ctrl), 0x18C, "gte_ctrl"},
        {offsetof(CPUState, read_word), 0x210, "read_word"},
        {offsetof(CPUState, write_word), 0x218, "write_word"},
        {offsetof(CPUState, read_half), 0x220, "read_half"},
        {offsetof(CPUState, write_half), 0x228, "write_half"},
        {offsetof(CPUState, read_byte), 0x230, "read_byte"},
        {offsetof(CPUState, write_byte), 0x238, "write_byte"},
        {offsetof(CPUState, muldiv_ready), 0x240, "muldiv_ready"},
        {offsetof(CPUState, gte_ready), 0x248, "gte_ready"},
        {offsetof(CPUState, load_countdown), 0x250, "load_countdown"},
        {offsetof(CPUState, stall_index), 0x271, "stall_index"},
        {offsetof(CPUState, last_retired), 0x272, "last_retired"},
        {offsetof(CPUState, inflight_target), 0x273, "inflight_target"},
        {offsetof(CPUState, inflight_latency), 0x274, "inflight_latency"},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.got, f.want) << f.name;
}

TEST(CpuStateInit, PowerOnForm)
{
    CPUState ctx;
    // The non-zero fill makes a checked field that psx_cpu_init failed to write show up as 0xAB
    // bytes.
    std::memset(&ctx, 0xAB, sizeof ctx);
    psx_cpu_init(&ctx);
    EXPECT_EQ(ctx.pc, 0xBFC00000u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x00400000u);
    EXPECT_EQ(ctx.inflight_target, 32u);
    EXPECT_EQ(ctx.last_retired, 0u);
    EXPECT_EQ(ctx.gpr[5], 0u);
    EXPECT_NE(ctx.read_word, nullptr);
    EXPECT_NE(ctx.write_byte, nullptr);
    EXPECT_EQ(ctx.gte_data[31], 32u) << "LZCR of a zero LZCS";
    // A save and load of the power-on state gives it back as it was.
    uint8_t buf[PSX_CPU_SECTION_REGS_SIZE];
    psx_cpu_save_regs(&ctx, buf);
    CPUState back = ctx;
    // Only the register part is spoiled; the rest is still a copy of ctx. The compare of the whole
    // struct below therefore shows both that the load rewrites the register part and that it
    // leaves the callbacks and timing fields alone.
    std::memset(&back, 0xCD, PSX_CPU_SECTION_REGS_SIZE);
    ASSERT_EQ(psx_cpu_load_regs(&back, buf, sizeof buf), 0);
    EXPECT_EQ(std::memcmp(&ctx, &back, sizeof ctx), 0);
}

TEST(CpuStateSections, RegistersStoreLzcrDerivedFromLzcs)
{
    // LZCR counts the leading bits equal to the sign bit: 1 has 31 zeros in front, 0xFFFF0000 has
    // 16 ones, and 0x80000000 has a single one before the first zero.
    struct { uint32_t lzcs, lzcr; } cases[] = {
        {1, 31}, {0, 32}, {0xFFFFFFFFu, 32}, {0x80000000u, 1}, {0x00008000u, 16}, {0xFFFF0000u, 16},
    };
    for (const auto& c : cases) {
        CPUState ctx{};
        ctx.gte_data[30] = c.lzcs;
        ctx.gte_data[31] = 0x12345678u;  // whatever is held is not what is stored
        uint8_t buf[PSX_CPU_SECTION_REGS_SIZE];
        ASSERT_EQ(psx_cpu_save_regs(&ctx, buf), 524u);
        CPUState back{};
        ASSERT_EQ(psx_cpu_load_regs(&back, buf, sizeof buf), 0);
        EXPECT_EQ(back.gte_data[31], c.lzcr) << std::hex << c.lzcs;
        EXPECT_EQ(back.gte_data[30], c.lzcs);
    }
}

// A stored GTE file in any form loads canonical: translated code reads
// full-word and control registers directly, and a move rewrites only its own.
TEST(CpuStateSections, RegistersLoadTheGteFileInCanonicalForm)
{
    CPUState ctx{};
    ctx.gte_data[1] = 0x0001FFFFu;   // VZ0
    ctx.gte_data[14] = 0x00050006u;  // SXY2, SXYP left 0
    ctx.gte_data[17] = 0xABCD0012u;  // SZ1
    ctx.gte_ctrl[26] = 0x00008000u;  // H
    uint8_t buf[PSX_CPU_SECTION_REGS_SIZE];
    psx_cpu_save_regs(&ctx, buf);
    CPUState back{};
    ASSERT_EQ(psx_cpu_load_regs(&back, buf, sizeof buf), 0);
    // The low half 0xFFFF is sign-extended over the stored upper half, which held 0x0001.
    EXPECT_EQ(back.gte_data[1], 0xFFFFFFFFu);
    // SXYP reads as SXY2, so the stored 0 gives way to register 14's value.
    EXPECT_EQ(back.gte_data[15], 0x00050006u);
    // SZ1 is unsigned, so its upper half is cleared instead of sign-extended.
    EXPECT_EQ(back.gte_data[17], 0x12u);
    EXPECT_EQ(back.gte_ctrl[26], 0xFFFF8000u);
}

TEST(CpuStateSections, RegistersRoundTripAndWrongSizesAreRefused)
{
    CPUState ctx{};
    for (int i = 0; i < 32; i++) ctx.gpr[i] = 0x1000u + i;
    ctx.pc = 0x80010000u; ctx.hi = 7; ctx.lo = 9;
    ctx.cop0[12] = 0x401; ctx.gte_ctrl[31] = 0x80000000u; ctx.gte_data[30] = 0x100;
    // Larger than the section, so the 528-byte length tried at the end still lies inside the
    // buffer.
    uint8_t buf[600] = {};
    psx_cpu_save_regs(&ctx, buf);
    CPUState back{};
    // A marker that is only compared, never called.
    back.read_word = reinterpret_cast<uint32_t (*)(uint32_t)>(0x1234);
    ASSERT_EQ(psx_cpu_load_regs(&back, buf, 524), 0);
    // ctx still holds 0 here, while the load yields the derived count (23 for 0x100), so the
    // expected side is brought into line before the compare.
    ctx.gte_data[31] = psx_cpu_lzcr_of(ctx.gte_data[30]);
    EXPECT_EQ(std::memcmp(&ctx, &back, 524), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(back.read_word), 0x1234u) << "callbacks are never restored";
    for (uint32_t bad : {0u, 520u, 528u})
        EXPECT_EQ(psx_cpu_load_regs(&back, buf, bad), -1) << bad;
}

TEST(CpuStateSections, TimingStoresRemaindersAndRestoresAgainstTheCounter)
{
    CPUState ctx{};
    ctx.inflight_target = 32;
    psx_cycle_count = 1000;
    ctx.muldiv_ready = 1100;  // 100 cycles before ready
    ctx.gte_ready = 900;      // already idle
    ctx.load_countdown[4] = 3; ctx.stall_index = 4; ctx.last_retired = 4; ctx.inflight_latency = 0x105;
    uint8_t buf[48];
    ASSERT_EQ(psx_cpu_save_timing(&ctx, buf), 48u);

    // Moving the counter between save and load tells stored remainders from absolute times: 100
    // cycles left become 5000 + 100.
    psx_cycle_count = 5000;
    g_boot_state_cpu_timing_restored = 0;
    CPUState back{};
    ASSERT_EQ(psx_cpu_load_timing(&back, buf, 48), 0);
    EXPECT_EQ(back.muldiv_ready, 5100u);
    // A time already past is stored as no wait, so it comes back as the current count, not as
    // 4900.
    EXPECT_EQ(back.gte_ready, 5000u);
    EXPECT_EQ(back.load_countdown[4], 3u);
    EXPECT_EQ(back.stall_index, 4u);
    EXPECT_EQ(back.inflight_target, 32u);
    EXPECT_EQ(back.inflight_latency, 0x105u);
    EXPECT_EQ(g_boot_state_cpu_timing_restored, 1);
    for (uint32_t bad : {0u, 47u, 49u, 524u})
        EXPECT_EQ(psx_cpu_load_timing(&back, buf, bad), -1) << bad;
    psx_cycle_count = 0;
}
