// The dispatch tracer: its rings, the arm list and its variable, the
// instruction-log freeze, the parity and bail hand-offs, and game start by
// the entry address or by translated text. The start actions, the parity
// trace and the bail ledger are __wrap_ doubles that log their calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"
#include "tests/runtime/core/core_fixture.h"

using corefix::poke;

namespace {
std::vector<std::string> g_calls;  // the doubles' log, in order
// Holds the four arguments in the double's parameter order, so a test can compare the whole array
// at once. Each call overwrites the previous one; the number of calls has to be read from g_calls.
uint32_t g_bail_args[4];
uint32_t g_parity_args[5];
ParityReadFn g_parity_read = nullptr;
}  // namespace

extern "C" {
// The linker's wrap option sends calls of a function to its __wrap_ name and keeps the original
// reachable as __real_. These two originals are declared because their doubles pass the call on.
void __real_dirty_ram_clear_image_baseline(void);
void __real_memory_clear_low_boot_scratch(void);
void __wrap_dirty_ram_clear_image_baseline(void)
{
    // Logged before the real call, so the log gives the order in which the start actions begin.
    g_calls.push_back("baseline");
    __real_dirty_ram_clear_image_baseline();
}
void __wrap_memory_clear_low_boot_scratch(void)
{
    g_calls.push_back("scratch");
    __real_memory_clear_low_boot_scratch();
}
// Unlike the two above, this double and the two below stop the call here: they log it and nothing
// runs behind them.
void __wrap_cdrom_notify_game_started(void) { g_calls.push_back("cdrom"); }
void __wrap_psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    g_calls.push_back("bail");
    const uint32_t a[4] = {site_ra, site_sp, wild_pc, guest_sp};
    std::copy(a, a + 4, g_bail_args);
}
void __wrap_parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                                ParityReadFn read, CPUState*)
{
    g_calls.push_back("parity");
    const uint32_t a[5] = {kind, pc, ra, sp, value};
    std::copy(a, a + 5, g_parity_args);
    // Kept so that the test can call the reader itself and see which memory it reaches.
    g_parity_read = read;
}
}

namespace {

// The tracer's state is global and outlives a test, so the fixture resets it on both sides. Tests
// then dispatch through ctx, with gpr[31] already set to a value they can recognise in the
// records.
class Fntrace : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        unsetenv("PSX_TEST_ARM");
        fntrace_arm(0);
        // Puts g_fntrace_seq back to 0, so the first dispatch a test records lands in
        // g_fntrace_ring[0].
        fntrace_clear();
        fntrace_set_game_range(0, 0);
        // A freeze left by an earlier test would keep every armed dispatch out of the ring.
        g_insn_log_frozen = 0;
        g_calls.clear();
        ctx.gpr[31] = 0x80012344u;
    }
    void TearDown() override
    {
        fntrace_arm(0);
        fntrace_set_game_range(0, 0);
        corefix::Machine::TearDown();
    }
    // One dispatch; 1 when the function-entry ring took it.
    int dispatch(uint32_t addr)
    {
        // The result is the growth of the counter, so it holds wherever the sequence stands. It is
        // 0 when the address is not armed or the trace is frozen.
        const uint64_t seq = g_fntrace_seq;
        fntrace_record(&ctx, addr);
        return static_cast<int>(g_fntrace_seq - seq);
    }
    std::vector<uint32_t> listed()
    {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < fntrace_arm_count(); i++)
            v.push_back(fntrace_arm_get(i));
        EXPECT_EQ(fntrace_arm_get(fntrace_arm_count()), 0u) << "nothing past the count";
        return v;
    }
};

// ---- the rings ---------------------------------------------------------------------------------------

TEST_F(Fntrace, EveryDispatchGoesIntoTheTailRing)
{
    // Taken as a base because SetUp does not reset this counter; the test checks growth, not an
    // absolute value.
    const uint64_t seq = g_disp_tail_seq;
    for (uint32_t k = 0; k < 130; k++) {
        psx_cycle_count = 1000 + k;
        ctx.gpr[29] = 0x801FFE00u - 8 * k;
        fntrace_record(&ctx, 0x80010000u + 4 * k);
    }
    EXPECT_EQ(g_disp_tail_seq, seq + 130);
    // The counter names the next slot to fill, so the newest entry is one behind it, modulo the
    // ring size. Here that is k = 129: cycle 1000 + 129 = 1129, and sp 0x801FFE00 - 1032 =
    // 0x801FF9F8.
    const DispTailEntry& last = g_disp_tail[(g_disp_tail_seq - 1) % PSX_DISP_TAIL_SIZE];
    EXPECT_EQ(last.cycle, 1129u);
    EXPECT_EQ(last.addr, 0x80010000u + 4 * 129);
    EXPECT_EQ(last.r31, 0x80012344u);
    EXPECT_EQ(last.sp, 0x801FFE00u - 8 * 129);
    EXPECT_EQ(dispatch(0x80010000u), 0) << "the function-entry ring only while armed";
}

TEST_F(Fntrace, AStackSwitchIsAnSpChangeAboveItsLow16Bits)
{
    // Two pointers lead to the thread: the word at 0x108 gives 0x7000, and the word there gives
    // 0x71C0, which the entry must report as tcb.
    poke(0x108, 0x00007000u);  // the process control block
    poke(0x7000, 0x000071C0u);  // its current thread
    s_frame_count = 7;
    ctx.gpr[29] = 0;
    fntrace_record(&ctx, 0x80010000u);  // whatever came before, the last sp is now 0
    const uint64_t seq = g_spdom_seq;
    ctx.gpr[29] = 0x801FFF00u;
    fntrace_record(&ctx, 0x80010000u);
    EXPECT_EQ(g_spdom_seq, seq) << "from 0: the new sp is only kept";
    // The upper halves of 0x801FFF00 and 0x801F0010 are both 0x801F, so this is no switch. The
    // remembered sp is not updated either, which is why prev_sp below is 0x801FFF00 and not
    // 0x801F0010.
    ctx.gpr[29] = 0x801F0010u;
    fntrace_record(&ctx, 0x80010004u);
    EXPECT_EQ(g_spdom_seq, seq) << "within the low 16 bits (the last sp stays)";
    // The upper half goes from 0x801F to 0x1F80, so this dispatch writes an entry.
    ctx.gpr[29] = 0x1F8003F0u;
    psx_cycle_count = 555;
    fntrace_record(&ctx, 0x80010008u);
    ASSERT_EQ(g_spdom_seq, seq + 1);
    const SpdomEntry& e = g_spdom_ring[seq % PSX_SPDOM_RING_SIZE];
    EXPECT_EQ(e.seq, seq);
    EXPECT_EQ(e.cycle, 555u);
    EXPECT_EQ(e.prev_sp, 0x801FFF00u);
    EXPECT_EQ(e.new_sp, 0x1F8003F0u);
    EXPECT_EQ(e.addr, 0x80010008u);
    EXPECT_EQ(e.r31, 0x80012344u);
    EXPECT_EQ(e.tcb, 0x71C0u);
    EXPECT_EQ(e.frame, 7u);
    poke(0x108, 0);
    // Another switch, from 0x1F80 to 0x8010, this time with a null pointer at 0x108: the entry is
    // still written, with tcb 0.
    ctx.gpr[29] = 0x80100000u;
    fntrace_record(&ctx, 0x8001000Cu);
    ASSERT_EQ(g_spdom_seq, seq + 2);
    EXPECT_EQ(g_spdom_ring[(seq + 1) % PSX_SPDOM_RING_SIZE].tcb, 0u) << "no control block";
    // This fixture's own SetUp does not reset the frame counter, so the test puts it back itself.
    s_frame_count = 0;
}

// ---- the arm list ------------------------------------------------------------------------------------

TEST_F(Fntrace, TheArmListKeepsThirtyTwoAddressesAndRecordsThem)
{
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 33; k++) {
        fntrace_arm(0x80010000u + 4 * k);
        if (k < 32)
            want.push_back(0x80010000u + 4 * k);
    }
    EXPECT_EQ(listed(), want) << "the 33rd is not taken";
    // This is the entry for k = 4. The list is full here, so the check covers a duplicate and a
    // full list together.
    fntrace_arm(0x80010010u);
    EXPECT_EQ(listed(), want) << "an address listed already changes nothing";

    ctx.gpr[4] = 1, ctx.gpr[5] = 2, ctx.gpr[6] = 3, ctx.gpr[7] = 4, ctx.gpr[19] = 5;
    s_frame_count = 3;
    EXPECT_EQ(dispatch(0x80010010u), 1);
    const FnTraceRecord& r = g_fntrace_ring[0];
    EXPECT_EQ(r.frame, 3u);
    EXPECT_EQ(r.addr, 0x80010010u);
    EXPECT_EQ(r.r31, 0x80012344u);
    // One sum checks four registers: 1 + 20 + 300 + 4000 = 4321. Two swapped arguments would
    // change the digits.
    EXPECT_EQ(r.a0 + 10 * r.a1 + 100 * r.a2 + 1000 * r.a3, 4321u);
    EXPECT_EQ(r.s3, 5u);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    EXPECT_EQ(dispatch(0x80020000u), 0) << "not listed";
    // Plain means that a dispatch there has nothing to do for the tracer. A listed address is not
    // plain, and under record-all no address is, as the check after arming -1 shows.
    EXPECT_EQ(fntrace_entry_is_plain(0x80010010u), 0);
    EXPECT_EQ(fntrace_entry_is_plain(0x80020000u), 1);

    // The list already holds 32 addresses, so record-all must work without needing a free slot.
    fntrace_arm(0xFFFFFFFFu);
    EXPECT_EQ(dispatch(0x80020000u), 1) << "-1 records all";
    EXPECT_EQ(fntrace_entry_is_plain(0x80020000u), 0);
    fntrace_arm(0);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(dispatch(0x80020000u), 0) << "0 clears record-all too";
    EXPECT_EQ(dispatch(0x80010010u), 0);
    fntrace_clear();
    EXPECT_EQ(g_fntrace_seq, 0u);
    s_frame_count = 0;
}

TEST_F(Fntrace, TheArmVariableTakesAllNumbersAndSkipsJunk)
{
    // Commas, semicolons and white space separate the items. In the long case xyz, 12junk, 0x, -2,
    // +5 and the 33-bit number are dropped; 017 is read as octal 15, and 2147483648 is 0x80000000.
    // The word all counts in any letter case, but allx is junk.
    struct Case {
        const char* text;
        bool all;
        std::vector<uint32_t> listed;
    } cases[] = {
        {"all", true, {}},
        {"ALL;0x80010000", true, {0x80010000u}},
        {" aLl\t", true, {}},
        {"allx, 0x80010004", false, {0x80010004u}},
        {"-1", true, {}},
        {"xyz,12junk;0x;-2;+5;0x1FFFFFFFF\t017 , 0x80010004\r\n2147483648", false, {15u, 0x80010004u, 0x80000000u}},
        {"0x80010004;0", false, {}},  // 0 clears what came before
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // Clears the list and record-all, so that no case inherits what the one before it armed.
        fntrace_arm(0);
        setenv("PSX_TEST_ARM", c.text, 1);
        fntrace_arm_from_env("PSX_TEST_ARM");
        EXPECT_EQ(listed(), c.listed) << c.text;
        // No case lists 0x80030000, so it is recorded just when record-all is on.
        EXPECT_EQ(dispatch(0x80030000u), c.all ? 1 : 0) << c.text;
    }
    fntrace_arm(0x80010000u);
    unsetenv("PSX_TEST_ARM");
    fntrace_arm_from_env("PSX_TEST_ARM");
    fntrace_arm_from_env(nullptr);
    EXPECT_EQ(listed(), std::vector<uint32_t>{0x80010000u}) << "no variable changes nothing";
}

// A dispatch below physical 0x40 is recorded when armed, and freezes the
// ring and the instruction log for every later one.
TEST_F(Fntrace, ADispatchNearZeroFreezesTheTrace)
{
    fntrace_arm(0x80000020u);
    fntrace_arm(0x80010000u);
    // This address is not armed, yet it is not plain: the freeze depends on the address alone, not
    // on the list.
    EXPECT_EQ(fntrace_entry_is_plain(0x80000030u), 0) << "it would freeze";
    EXPECT_EQ(dispatch(0x80010000u), 1);
    EXPECT_EQ(g_insn_log_frozen, 0);
    EXPECT_EQ(dispatch(0x80000020u), 1) << "the freezing dispatch itself is recorded";
    EXPECT_EQ(g_insn_log_frozen, 1);
    EXPECT_EQ(dispatch(0x80010000u), 0);
    EXPECT_EQ(dispatch(0x80000020u), 0);
    // Clearing the flag is enough to thaw the trace. The next dispatch then shows that an unlisted
    // address without segment bits, 0x3C, freezes it again while recording nothing.
    g_insn_log_frozen = 0;
    EXPECT_EQ(dispatch(0x0000003Cu), 0) << "not listed";
    EXPECT_EQ(g_insn_log_frozen, 1) << "any segment";
}

// ---- hand-offs ---------------------------------------------------------------------------------------

TEST_F(Fntrace, ParityAndBailHandOffs)
{
    fntrace_record(&ctx, 0x80010000u);
    EXPECT_TRUE(g_calls.empty()) << "nothing armed, nothing flattened";

    // Armed around a single dispatch. The same address is dispatched again after disarming, so
    // exactly one log entry proves both states.
    parity_trace_arm(1);
    ctx.gpr[29] = 0x801FFE00u;
    fntrace_record(&ctx, 0x80010040u);
    parity_trace_arm(0);
    fntrace_record(&ctx, 0x80010040u);
    ASSERT_EQ(g_calls, std::vector<std::string>{"parity"});
    // Kind 0, then the dispatched address, gpr[31] and gpr[29]; the value is the dispatched
    // address once more.
    const uint32_t parity[5] = {0, 0x80010040u, 0x80012344u, 0x801FFE00u, 0x80010040u};
    EXPECT_TRUE(std::equal(parity, parity + 5, g_parity_args));
    poke(0x2000, 0xCAFEF00Du);
    ASSERT_NE(g_parity_read, nullptr);
    EXPECT_EQ(g_parity_read(&ctx, 0x80002000u), 0xCAFEF00Du) << "the context's word read";

    g_calls.clear();
    g_debug_current_func_addr = 0x1FC00420u;
    // Raised by two at once, yet one record is expected: the tracer reacts to the count having
    // changed, not to its size. The second dispatch sees no further change and stays silent.
    g_psx_bail_flattened += 2;
    fntrace_record(&ctx, 0x80010080u);
    fntrace_record(&ctx, 0x80010080u);
    ASSERT_EQ(g_calls, std::vector<std::string>{"bail"}) << "once per change";
    // In order: the current function's address, gpr[29], the dispatched address and gpr[31].
    const uint32_t bail[4] = {0x1FC00420u, 0x801FFE00u, 0x80010080u, 0x80012344u};
    EXPECT_TRUE(std::equal(bail, bail + 4, g_bail_args));
    g_debug_current_func_addr = 0;
}

// ---- game start ----------------------------------------------------------------------------------------

TEST_F(Fntrace, TheGameStartsOnceAtItsEntryInAnySegment)
{
    fntrace_record(&ctx, 0x80010000u);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "no entry address: no start";
    for (uint32_t seg : {0x80000000u, 0x00000000u, 0xA0000000u}) {
        // Setting the range also takes back the started state, which lets each round of the loop
        // start the game afresh.
        fntrace_set_game_range(0x80010000u, 0);
        g_calls.clear();
        EXPECT_EQ(fntrace_entry_is_plain(seg | 0x10000u), 0) << "the start is pending there";
        fntrace_record(&ctx, 0xBFC00000u);
        fntrace_record(&ctx, 0x80010004u);
        EXPECT_EQ(fntrace_is_game_started(), 0);
        // A nonzero word in the low scratch makes the clearing visible; it works because the
        // scratch double calls the real function.
        poke(0x8, 0x1234u);
        fntrace_record(&ctx, seg | 0x10000u);
        EXPECT_EQ(fntrace_is_game_started(), 1) << std::hex << seg;
        fntrace_record(&ctx, seg | 0x10000u);
        fntrace_record(&ctx, 0x80010000u);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"baseline", "scratch", "cdrom"})) << "once, in order";
        EXPECT_EQ(corefix::peek(0x8), 0u) << "the low boot scratch is cleared";
        EXPECT_EQ(fntrace_entry_is_plain(0x80010000u), 1);
    }
    EXPECT_EQ(fntrace_restore_game_started(0), 0);
    // Any nonzero value is stored as 1. This also leaves the game started, which the call of
    // fntrace_mark_game_started below relies on.
    EXPECT_EQ(fntrace_restore_game_started(5), 1);
    g_calls.clear();
    fntrace_mark_game_started(&ctx);
    EXPECT_TRUE(g_calls.empty()) << "started already";
}

// With the text image registered, the first dispatch into translated text
// that may run starts the game; the BIOS's own code there does not.
uint32_t s_text_runs = 0;
// A translated function that must not run in this test; its counter is checked to be 0 at the end.
void text_fn(CPUState* ctx)
{
    s_text_runs++;
    ctx->pc = 0;
}
const GameCodeRange k_ranges[] = {{0x80011000u, 0x10u}};
const GameDispatchRow k_rows[] = {{0x80011000u, 0, 0, 1, text_fn}};
const uint16_t k_index[] = {1};
// Four words are given and the rest of the 0x1000 bytes are zero. The module and the registered
// text image both use this array, so they agree on the contents.
uint32_t k_text[0x1000 / 4] = {0x27BDFFE8u, 0xAFBF0010u, 0x03E00008u, 0x27BD0018u};
const PsxGameModule k_game{PSX_GAME_MODULE_ABI, k_rows, 1, k_ranges, 1, k_index, 0x80011000u, 1,
                           0x80011000u, 0x1000u, k_text, 1, 0, 0, 0};

TEST_F(Fntrace, TranslatedTextThatMayRunStartsTheGame)
{
    dirty_ram_reset_for_boot();
    psx_game_module_register(&k_game);
    dirty_ram_register_text_image(0x11000u, reinterpret_cast<uint8_t*>(k_text), sizeof k_text);
    // The entry is set to an address this test never dispatches, so a start can come only from the
    // translated text.
    fntrace_set_game_range(0x80010000u, 0);
    // The BIOS's own code where the text will be, stored as the CPU stores.
    for (uint32_t k = 0; k < 4; k++)
        psx_write_word(0x80011000u + 4 * k, 0x24000000u + k);
    fntrace_record(&ctx, 0x80011000u);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "RAM is not the text";
    // RAM now matches the text word for word, and the same dispatch that was ignored above starts
    // the game.
    for (uint32_t k = 0; k < 4; k++)
        psx_write_word(0x80011000u + 4 * k, k_text[k]);
    EXPECT_EQ(fntrace_entry_is_plain(0x80011000u), 0) << "its dispatch would start the game";
    fntrace_record(&ctx, 0x80011000u);
    EXPECT_EQ(fntrace_is_game_started(), 1) << "the entry itself was never dispatched";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"baseline", "scratch", "cdrom"}));
    EXPECT_EQ(fntrace_entry_is_plain(0x80011000u), 1);
    EXPECT_EQ(s_text_runs, 0u) << "the tracer runs nothing";
    // The registration is global, so it is withdrawn before another test runs.
    psx_game_module_register(nullptr);
}

}  // namespace
