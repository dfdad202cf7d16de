// The BIOS dispatcher: key windows and table search, the A0/B0/C0 vectors,
// the dispatch-call contract with its bails, the game table, and the
// unknown-address stop a miss ends in.
#include <cstdlib>
#include <vector>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_scheduler.h"
#include "tests/runtime/core/bios_double.h"
#include "tests/runtime/core/core_fixture.h"

extern "C" uint32_t g_debug_current_func_addr;

using corefix::g_ctx;
using corefix::poke;

namespace {

// Which stand-in function ran, with the key it was reached by.
std::vector<uint32_t> s_ran;

template <uint32_t Tag>
void record_and_end(CPUState* ctx)
{
    s_ran.push_back(Tag);
    ctx->pc = 0;
}

class Dispatch : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        s_ran.clear();
    }
};

TEST_F(Dispatch, KeysTranslateThroughTheModuleWindowsBeforeTheSearch)
{
    biosdouble::install({
        {0x1FC00100u, record_and_end<1>},           // ROM code
        {biosdouble::kKernelKey + 0x100, record_and_end<2>},  // kernel body (RAM key)
        {biosdouble::kShellKey + 0x10, record_and_end<3>},    // shell (ROM key)
        {0x00002000u, record_and_end<4>},           // plain RAM
    });
    struct Case {
        uint32_t addr, want_tag, want_key;
    } cases[] = {
        {0xBFC00100u, 1, 0x1FC00100u},
        {0x80000600u, 2, 0x600u},                              // kernel copy, KSEG0
        {0x00000600u, 2, 0x600u},                              // kernel copy, KUSEG
        {0x00200600u, 2, 0x600u},                              // 2 MiB mirror of it
        {0xBFC10100u, 2, 0x600u},                              // its ROM original
        {0x80030010u, 3, biosdouble::kShellKey + 0x10},        // shell in RAM, game not started
        {0xBFC08010u, 3, biosdouble::kShellKey + 0x10},        // shell in ROM
        {0x80002000u, 4, 0x2000u},
    };
    for (const Case& c : cases) {
        s_ran.clear();
        psx_dispatch(&ctx, c.addr);
        ASSERT_EQ(s_ran, std::vector<uint32_t>{c.want_tag}) << std::hex << c.addr;
        EXPECT_EQ(g_debug_current_func_addr, c.want_key) << std::hex << c.addr;
        EXPECT_EQ(ctx.pc, 0u);
    }
}

// The chain runs row after row; a search over a large table finds its
// first, last and every other key, and nothing between them.
uint32_t s_hits_key = 0;
void hit(CPUState* ctx)
{
    s_hits_key = g_debug_current_func_addr;
    ctx->pc = 0;
}

TEST_F(Dispatch, BinarySearchFindsEveryRowOfALargeTable)
{
    std::vector<biosdouble::Row> rows;
    for (uint32_t i = 0; i < 3990; i++)
        rows.push_back({0x1FC00000u + 8 * i, hit});
    biosdouble::install(rows.data(), static_cast<uint32_t>(rows.size()));
    for (const auto& r : rows) {
        s_hits_key = 0;
        psx_dispatch(&ctx, r.key | 0xA0000000u);
        ASSERT_EQ(s_hits_key, r.key);
    }
}

void chain_a(CPUState* ctx)
{
    s_ran.push_back(1);
    ctx->pc = 0xBFC00200u;
}

TEST_F(Dispatch, TheChainFollowsPcUntilItIsZero)
{
    biosdouble::install({{0x1FC00100u, chain_a}, {0x1FC00200u, record_and_end<2>}});
    psx_dispatch(&ctx, 0xBFC00100u);
    EXPECT_EQ(s_ran, (std::vector<uint32_t>{1, 2}));
    EXPECT_GE(g_dispatch_static_hits, 2u);
}

// ---- the call vectors ------------------------------------------------------------------

constexpr uint32_t kLuiT0 = 0x3C080000u, kAddiuT0T0 = 0x25080000u, kAddiuT0Zero = 0x24080000u;
constexpr uint32_t kJrT0 = 0x01000008u;

void at_target(CPUState* ctx)
{
    s_ran.push_back(ctx->gpr[8]);
    ctx->pc = 0;
}

TEST_F(Dispatch, VectorWordsAreEmulatedInEverySegmentButOnlyForTheirTwoForms)
{
    biosdouble::install({{0x1FC00100u, at_target}, {0x00002000u, at_target}, {0x000000A0u, record_and_end<0xA0>},
                         {0x000000D0u, record_and_end<0xD0>}});
    // A0: lui/addiu/jr/nop; B0 and C0: addiu/jr/nop; D0 looks the same but is no vector.
    poke(0xA0, kLuiT0 | 0xBFC0u);
    poke(0xA4, kAddiuT0T0 | 0x0100u);
    poke(0xA8, kJrT0);
    poke(0xB0, kAddiuT0Zero | 0x2000u);
    poke(0xB4, kJrT0);
    poke(0xC0, kAddiuT0Zero | 0x2000u);
    poke(0xC4, kJrT0);
    poke(0xD0, kAddiuT0Zero | 0x2000u);
    poke(0xD4, kJrT0);

    struct Case {
        uint32_t addr, want;
    } cases[] = {
        {0x000000A0u, 0xBFC00100u}, {0x800000A0u, 0xBFC00100u}, {0x800000B0u, 0x2000u},
        {0xA00000B0u, 0x2000u},     {0x000000C0u, 0x2000u},      {0x000000D0u, 0xD0u},
    };
    for (const Case& c : cases) {
        s_ran.clear();
        const uint64_t before = psx_get_cycle_count();
        psx_dispatch(&ctx, c.addr);
        ASSERT_EQ(s_ran, std::vector<uint32_t>{c.want}) << std::hex << c.addr;
        if (c.addr != 0xD0u) {
            EXPECT_GE(psx_get_cycle_count() - before, 3u) << "the vector's instructions are charged";
        }
    }

    // A patched vector is an ordinary address.
    poke(0xA8, 0);
    s_ran.clear();
    psx_dispatch(&ctx, 0xA0u);
    EXPECT_EQ(s_ran, std::vector<uint32_t>{0xA0});
}

// ---- dispatch calls -------------------------------------------------------------------------

constexpr uint32_t kRet = 0xBFC00F00u;
constexpr uint32_t kSpRam = 0x801FFF00u, kSpOther = 0x801FF000u, kSpScratch = 0x1F8003F0u;

uint32_t s_callee_sp = 0;
uint32_t s_callee_pc = 0;
void callee(CPUState* ctx)
{
    s_ran.push_back(1);
    ctx->gpr[29] = s_callee_sp;
    ctx->gpr[31] = kRet;
    ctx->pc = s_callee_pc;
}

// Reached only when the dispatcher runs the return address as a target.
void at_return(CPUState* ctx)
{
    s_ran.push_back(2);
    ctx->gpr[29] = kSpRam;
    ctx->pc = kRet;
}

TEST_F(Dispatch, ADispatchCallFinishesOnlyBackOnTheCallersStack)
{
    biosdouble::install({{0x1FC00100u, callee}, {kRet & 0x1FFFFFFFu, at_return}});
    struct Case {
        const char* what;
        uint32_t sp_in, callee_sp, callee_pc;
        std::vector<uint32_t> want;
        uint64_t bails;
    } cases[] = {
        {"returns to ret", kSpRam, kSpRam, kRet, {1}, 0},
        {"pc 0, ra = ret at the entry sp", kSpRam, kSpRam, 0, {1}, 0},
        {"pc 0, ra = ret on another sp: bails", kSpRam, kSpOther, 0, {1, 2}, 1},
        {"ret on another RAM stack: ret runs", kSpRam, kSpOther, kRet, {1, 2}, 0},
        {"ret after moving onto the scratchpad", kSpRam, kSpScratch, kRet, {1}, 0},
        {"ret after leaving the scratchpad", kSpScratch, kSpRam, kRet, {1}, 0},
    };
    for (const Case& c : cases) {
        s_ran.clear();
        ctx.gpr[29] = c.sp_in;
        s_callee_sp = c.callee_sp;
        s_callee_pc = c.callee_pc;
        const uint64_t first = g_psx_bail_first, flat = g_psx_bail_flattened;
        psx_dispatch_call(&ctx, 0xBFC00100u, kRet);
        EXPECT_EQ(s_ran, c.want) << c.what;
        EXPECT_EQ(ctx.pc, 0u) << c.what;
        EXPECT_EQ(g_psx_bail_first - first, c.bails) << c.what;
        EXPECT_EQ(g_psx_bail_flattened - flat, c.bails) << c.what << ": the outermost dispatcher absorbs it";
        EXPECT_EQ(g_psx_dispatch_depth, 0) << c.what;
    }
}

// A nested call that bails leaves its dispatcher at once, the flag raised
// and pc at ra; the enclosing chain sees it and the outermost absorbs it.
uint32_t s_seen_bail = 0, s_seen_pc = 0;
int32_t s_seen_depth = 0;
void outer(CPUState* ctx)
{
    s_callee_sp = kSpOther;
    s_callee_pc = 0;
    psx_dispatch_call(ctx, 0xBFC00100u, kRet);
    s_seen_bail = static_cast<uint32_t>(g_psx_call_bail);
    s_seen_pc = ctx->pc;
    s_seen_depth = g_psx_dispatch_depth;
    ctx->pc = 0;
}

TEST_F(Dispatch, ANestedBailTravelsToTheOutermostDispatcher)
{
    biosdouble::install({{0x1FC00100u, callee}, {0x1FC00400u, outer}});
    const uint64_t flat = g_psx_bail_flattened;
    psx_dispatch(&ctx, 0xBFC00400u);
    EXPECT_EQ(s_seen_bail, 1u);
    EXPECT_EQ(s_seen_pc, kRet);
    EXPECT_EQ(s_seen_depth, 1) << "the nested dispatcher gave back its level";
    EXPECT_EQ(g_psx_bail_flattened - flat, 1u);
}

// ---- the game table ----------------------------------------------------------------------------

uint32_t s_game_entry_pc = 0xFFFFFFFFu;
void game_fn(CPUState* ctx)
{
    s_game_entry_pc = ctx->pc;
    ctx->pc = 0;
}

// A two-function module: entry 0x80011000 with a resume point at +8, entry
// 0x80011010; text 0x80010200 - 0x80012000.
const GameCodeRange k_ranges[] = {{0x80011000u, 0x10u}, {0x80011010u, 0x8u}};
const GameDispatchRow k_rows[] = {
    {0x80011000u, 0, 0, 1, game_fn},
    {0x80011008u, 0x80011008u, 0, 1, game_fn},
    {0x80011010u, 0, 1, 1, game_fn},
};
const uint16_t k_index[] = {1, 0, 2, 0, 3};
const uint32_t k_text[0x1E00 / 4] = {};
const PsxGameModule k_game{PSX_GAME_MODULE_ABI, k_rows, 3, k_ranges, 2, k_index, 0x80011000u, 5,
                           0x80010200u, 0x1E00u, k_text, 2, 1, 0, 0};

TEST_F(Dispatch, GameRowsMatchOnlyTheirExactKseg0Address)
{
    psx_game_module_register(&k_game);
    // The text guard holds the image start-up registers: zeros, like RAM.
    static uint8_t image[sizeof k_text];
    dirty_ram_register_text_image(0x10200u, image, sizeof image);
    EXPECT_TRUE(psx_game_is_function_entry(0x80011000u));
    EXPECT_TRUE(psx_game_is_function_entry(0x80011008u));
    EXPECT_TRUE(psx_game_text_native_ok(0x80011010u));
    for (uint32_t alias : {0x00011000u, 0xA0011000u, 0x80011004u, 0x80011002u, 0x80011014u, 0x80010FFCu})
        EXPECT_FALSE(psx_game_is_function_entry(alias)) << std::hex << alias;

    // Text bounds are the module's, at 512-byte granularity.
    for (uint32_t a : {0x80010200u, 0x00010200u, 0xA0011FFCu})
        EXPECT_TRUE(psx_game_address_in_text(a)) << std::hex << a;
    for (uint32_t a : {0x800101FCu, 0x80012000u})
        EXPECT_FALSE(psx_game_address_in_text(a)) << std::hex << a;

    // A resume row enters its function with pc at the resume point.
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80011008u), 1);
    EXPECT_EQ(s_game_entry_pc, 0x80011008u);
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80011000u), 1);
    EXPECT_EQ(s_game_entry_pc, 0u);
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x00011000u), 0);
    psx_game_module_register(nullptr);
    EXPECT_FALSE(psx_game_address_in_text(0x80010200u));
}

// ---- misses -------------------------------------------------------------------------------------

TEST_F(Dispatch, AMissFailsFastWithTheTranslatedKey)
{
    biosdouble::install({{0x1FC00100u, record_and_end<1>}});
    ctx.gpr[31] = 0x80012340u;
    ctx.gpr[4] = 0x11u;
    ctx.gpr[5] = 0x22u;
    EXPECT_CRASH_LINE(psx_dispatch(&ctx, 0xBFC10200u),
                      "FAIL-FAST unknown dispatch: addr=0xBFC10200 phys=0x00000700 ra=0x80012340 a0=0x00000011 "
                      "a1=0x00000022 \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr "
                      "is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
                      "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n\n");
}

TEST_F(Dispatch, AKernelBodyThatMayNotRunNativelyIsAMiss)
{
    biosdouble::install({{biosdouble::kKernelKey + 0x100, record_and_end<2>}});
    // The kernel copy check refuses every body; the stop reports the RAM key.
    // Its switch is read once per process: the child is a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_CRASH_LINE(
        {
            setenv("PSX_KERNEL_BLESS", "0", 1);
            psx_dispatch(&ctx, 0x80000600u);
        },
        "FAIL-FAST unknown dispatch: addr=0x80000600 phys=0x00000600 ra=0x00000000 a0=0x00000000 "
        "a1=0x00000000 \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr "
        "is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
        "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(Dispatch, SwitchedOffTheUnknownStopOnlyEndsTheChain)
{
    biosdouble::install({{0x1FC00100u, chain_a}});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // chain_a continues at 0xBFC00200, which has no row.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
            psx_dispatch(g_ctx, 0xBFC00100u);
            std::exit(g_ctx->pc == 0 && g_pc0_reason == 4 && g_psx_dispatch_depth == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(Dispatch, WithoutAnActiveBackEndNothingRuns)
{
    biosdouble::install({{0x1FC00100u, record_and_end<1>}});
    // The second dispatcher has nothing for a ROM address either: the chain
    // ends at the (survived) unknown-address stop.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
            psx_bios_active = nullptr;
            psx_dispatch(g_ctx, 0xBFC00100u);
            psx_dispatch_call(g_ctx, 0xBFC00100u, kRet);
            std::exit(s_ran.empty() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
