// The BIOS shortcuts: the start-up plan, the kernel-call tier's event calls
// on guest event blocks (with their cycles), the limits that pass a call on
// to the translated BIOS, the one-time boot skip and the call ring.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"

namespace {

// Drives the native BIOS calls through bios_hle_dispatch on an event table built by hand in guest
// RAM, then checks the registers, the block status words, the cycle count and the call ring. The
// fixture clears the RAM and lays the table before it activates a back end and configures the
// shortcuts. That back end's dispatch call merely records what it is given, so a handler callback
// can be observed without guest code. The active back end and the configuration are global, which
// is why TearDown switches both off.
constexpr uint32_t k_table = 0x8000E100u;
constexpr uint32_t k_anchor = 0x00001234u;
constexpr uint32_t k_shell = 0x1FC00400u;
constexpr uint32_t k_a0 = 4, k_a1 = 5, k_a2 = 6, k_a3 = 7, k_v0 = 2, k_t1 = 9, k_ra = 31;

// The back end's dispatch call stands in for the guest handler: it notes
// what it was asked to run and the ra it saw.
uint32_t s_called = 0, s_called_ret = 0, s_ra_seen = 0, s_calls = 0;
int32_t s_phase_seen = 0;
void no_dispatch(CPUState*, uint32_t) {}
// Reads ra and the phase before it overwrites ra, so the 0xDEAD left behind would show up in the
// DeliverEvent test if the caller's ra were not put back.
void note_call(CPUState* ctx, uint32_t addr, uint32_t ret)
{
    s_called = addr;
    s_called_ret = ret;
    s_ra_seen = ctx->gpr[k_ra];
    s_phase_seen = g_exec_phase;
    s_calls++;
    ctx->gpr[k_ra] = 0xDEAD;  // a handler may change it
}

const PsxBiosImage k_image{0x500, 0x4000, 0x1000, k_shell, k_anchor, 0x80000, 0, 0, "00", "HLETEST", 0, 0};
// Differs from k_image in having 0 for both anchors, which makes psx_bios_hle_configure answer 0
// and leaves the hook null.
const PsxBiosImage k_no_anchors{0x500, 0x4000, 0x1000, 0, 0, 0x80000, 0, 0, "00", "HLEBARE", 0, 0};
const PsxBiosBackend k_backend{&k_image, no_dispatch, note_call, nullptr, 0, 0, nullptr, 0, 0};
const PsxBiosBackend k_bare{&k_no_anchors, no_dispatch, note_call, nullptr, 0, 0, nullptr, 0, 0};

class BiosHle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Covers the two pointer words at 0x120 and the default table of 16 blocks, which runs
        // from 0xE100 to 0xE2C0. A zero status word marks a free block, so each test starts with
        // all 16 free.
        std::memset(g_psx_ram, 0, 0x20000);
        psx_cpu_init(&ctx);
        // The largest 64-bit value, so that the few hundred cycles these calls charge never reach
        // it.
        psx_next_service_cycle = ~0ull;
        psx_cycle_count = 0;
        table(16);
        ASSERT_EQ(psx_bios_activate(&k_backend), 1);
        ASSERT_EQ(psx_bios_hle_configure(1, 1), 1);
        s_calls = 0;
    }
    void TearDown() override
    {
        psx_bios_hle_configure(0, 0);
        psx_bios_active = nullptr;
    }

    // Writes the table's address and its size in bytes where the kernel keeps them. A nonzero
    // bytes replaces the size worked out from blocks, which lets a test give a size that is no
    // whole number of blocks, such as 27.
    void table(uint32_t blocks, uint32_t bytes = 0)
    {
        psx_write_word(0x80000120u, k_table);
        psx_write_word(0x80000124u, bytes ? bytes : blocks * PSX_HLE_EVCB_BYTES);
    }
    static uint32_t ev(uint32_t i, uint32_t field) { return psx_read_word(k_table + i * 28 + field); }
    // Fills the first five words of a 28-byte block and leaves the last two alone. The status
    // values used here are 0 for free, 0x1000 disabled, 0x2000 enabled and 0x4000 ready.
    static void set_ev(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t func)
    {
        const uint32_t e = k_table + i * 28;
        psx_write_word(e, cls);
        psx_write_word(e + 4, status);
        psx_write_word(e + 8, spec);
        psx_write_word(e + 12, mode);
        psx_write_word(e + 16, func);
    }
    // A B0 call as the dispatcher offers it: 1 when done natively.
    int b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
    {
        ctx.gpr[k_t1] = fn;
        ctx.gpr[k_a0] = a0;
        ctx.gpr[k_a1] = a1;
        ctx.gpr[k_a2] = a2;
        ctx.gpr[k_a3] = a3;
        ctx.gpr[k_ra] = 0x80010100u;
        // A marker: a call that is passed on must leave v0 at 0x77, while one done natively puts
        // its result there.
        ctx.gpr[k_v0] = 0x77;
        return bios_hle_dispatch(&ctx, 0xB0);
    }
    // The sequence number is one past the newest record, hence the minus 1. At least one call must
    // have been recorded, since the entry is dereferenced unchecked.
    const HleCallRecord& last() const { return *psx_hle_ring_entry(psx_hle_ring_seq() - 1); }

    CPUState ctx{};
};

TEST(BiosHlePlan, KernelCallsNeedTheDeliverAnchorAndTheSkipNeedsAGame)
{
    // A request lists kernel calls, keep intro and boot skip, then the DeliverEvent anchor, the
    // shell anchor and whether a game is loaded. In the fourth row the skip is asked for alone:
    // the missing DeliverEvent anchor then matters to nobody, so the skip is enabled without a
    // warning.
    struct Case {
        BiosHlePlanRequest req;
        BiosHlePlan want;
    } cases[] = {
        {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},  // kernel calls imply the skip unless the intro is kept
        {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
        {{1, 0, 0, 0, 0, 1}, {0, 0, 1, 1}},  // no anchors: warnings only
        {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
        {{0, 0, 1, 0, 1, 0}, {0, 0, 0, 0}},  // no game loaded: no skip, no warning
        {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Starts from 9s so that a field the plan fails to write shows up in the comparison.
        BiosHlePlan p{9, 9, 9, 9};
        EXPECT_EQ(psx_bios_hle_plan(&p, &c.req), &p);
        EXPECT_EQ(std::memcmp(&p, &c.want, sizeof p), 0)
            << c.req.kernel_calls << c.req.keep_intro << c.req.boot_skip << " -> "
            << p.enable_kernel_calls << p.enable_boot_skip << p.warn_no_deliver_event << p.warn_no_shell_entry;
    }
}

TEST_F(BiosHle, WithoutTheAnchorTheTierStaysOffAndCallsAreStillRecorded)
{
    ASSERT_EQ(psx_bios_activate(&k_bare), 1);
    EXPECT_EQ(psx_bios_hle_configure(1, 1), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "no tier has an anchor";
    EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
    const uint64_t before = psx_hle_ring_seq();
    // b0 calls bios_hle_dispatch directly and not through the hook, so the call is recorded
    // although the hook is null.
    EXPECT_EQ(b0(0x08, 0xF2000003u, 2, 0x2000, 0), 0) << "passed on";
    ASSERT_EQ(psx_hle_ring_seq(), before + 1);
    EXPECT_EQ(last().route, PSX_HLE_ROUTE_PASSED);
    EXPECT_EQ(ev(0, 4), 0u) << "the block was not touched";
}

TEST_F(BiosHle, OpenEventTakesTheFirstFreeBlockOrFailsWithItsCycles)
{
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
    // Blocks 0 and 1 are taken, one disabled and one enabled, so the search ends at block 2 and
    // the handle is 0xF1000000 + 2.
    set_ev(0, 1, 0x1000, 1, 0x2000, 0);
    set_ev(1, 1, 0x2000, 1, 0x2000, 0);
    ASSERT_EQ(b0(0x08, 0xF2000003u, 2, 0x2000, 0x80010400u), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 0xF1000002u);
    EXPECT_EQ(ev(2, 0), 0xF2000003u);
    EXPECT_EQ(ev(2, 4), 0x1000u) << "opened disabled";
    EXPECT_EQ(ev(2, 8), 2u);
    EXPECT_EQ(ev(2, 12), 0x2000u);
    EXPECT_EQ(ev(2, 16), 0x80010400u);
    // Three blocks are looked at for 6 cycles each, plus 40 for the call: 58. The full table below
    // costs 6 * 16 + 40 = 136.
    EXPECT_EQ(psx_cycle_count, 6u * 3 + 40);
    EXPECT_EQ(last().route, PSX_HLE_ROUTE_NATIVE);
    EXPECT_EQ(last().v0, 0xF1000002u);

    for (uint32_t i = 0; i < 16; i++)
        set_ev(i, 1, 0x1000, 1, 0x2000, 0);
    psx_cycle_count = 0;
    ASSERT_EQ(b0(0x08, 1, 1, 0x2000, 0), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 0xFFFFFFFFu);
    EXPECT_EQ(psx_cycle_count, 6u * 16 + 40);
}

TEST_F(BiosHle, TestEnableDisableAndCloseActOnTheBlockStatus)
{
    set_ev(3, 1, 0x2000, 1, 0x2000, 0);
    ASSERT_EQ(b0(0x0B, 0xF1000003u), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 0u) << "enabled but not ready";
    EXPECT_EQ(ev(3, 4), 0x2000u);
    // Testing a ready event consumes it: the call answers 1 and the status drops from 0x4000 to
    // 0x2000, so a second test would answer 0 until the next delivery.
    set_ev(3, 1, 0x4000, 1, 0x2000, 0);
    ASSERT_EQ(b0(0x0B, 0xF1000003u), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 1u);
    EXPECT_EQ(ev(3, 4), 0x2000u) << "ready becomes enabled";
    ASSERT_EQ(b0(0x0D, 0xF1000003u), 1);
    EXPECT_EQ(ev(3, 4), 0x1000u);
    ASSERT_EQ(b0(0x0C, 0xF1000003u), 1);
    EXPECT_EQ(ev(3, 4), 0x2000u);
    ASSERT_EQ(b0(0x0C, 0xF1000005u), 1) << "a free block";
    EXPECT_EQ(ev(5, 4), 0u) << "stays free";
    ASSERT_EQ(b0(0x09, 0xF1000003u), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 1u);
    EXPECT_EQ(ev(3, 4), 0u);
    // Index 0xFFFF lies far beyond the 16 blocks, yet the call is still done natively and answers
    // 1 as for a real block.
    ASSERT_EQ(b0(0x09, 0xF100FFFFu), 1) << "a handle past the table";
    EXPECT_EQ(ctx.gpr[k_v0], 1u);
}

TEST_F(BiosHle, DeliverEventMarksReadyOrCallsTheHandlerBackToTheAnchor)
{
    set_ev(0, 0xF2000003u, 0x2000, 2, 0x2000, 0);
    // Mode 0x1000 with a function address asks for a callback, whereas mode 0x2000 in the other
    // blocks just marks the event ready.
    set_ev(1, 0xF2000003u, 0x2000, 2, 0x1000, 0x80010800u);
    set_ev(2, 0xF2000003u, 0x1000, 2, 0x2000, 0);   // disabled
    set_ev(3, 0xF2000003u, 0x2000, 4, 0x2000, 0);   // another spec
    set_ev(4, 0xF2000003u, 0x4000, 2, 0x2000, 0);   // already ready
    g_exec_phase = 1;
    ASSERT_EQ(b0(0x07, 0xF2000003u, 2), 1);
    EXPECT_EQ(s_phase_seen, 3) << "the handler runs as translated code";
    EXPECT_EQ(g_exec_phase, 1) << "the caller's phase is back";
    EXPECT_EQ(ctx.gpr[k_v0], 0u);
    EXPECT_EQ(ev(0, 4), 0x4000u);
    EXPECT_EQ(ev(2, 4), 0x1000u);
    EXPECT_EQ(ev(3, 4), 0x2000u);
    EXPECT_EQ(ev(4, 4), 0x4000u);
    EXPECT_EQ(s_calls, 1u);
    EXPECT_EQ(s_called, 0x80010800u);
    EXPECT_EQ(s_called_ret, k_anchor);
    EXPECT_EQ(s_ra_seen, k_anchor) << "the handler returns into DeliverEvent";
    EXPECT_EQ(ctx.gpr[k_ra], 0x80010100u) << "the caller's ra is back";
    // The charge covers all 16 blocks, matching or not: 12 * 16 + 36 = 228. The recording handler
    // adds no cycles of its own.
    EXPECT_EQ(psx_cycle_count, 12u * 16 + 36);
}

TEST_F(BiosHle, TablesOutsideTheServedSizesAndOtherCallsArePassedOn)
{
    // One byte short of a single block. The upper limit is tried from both sides next: 4097 blocks
    // are passed on and 4096 are served.
    table(0, 27);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 0);
    table(0, 28 * 4097);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 0);
    table(4096);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 1);
    EXPECT_EQ(b0(0x0A, 0xF1000000u), 0) << "WaitEvent is never done natively";
    EXPECT_EQ(b0(0x17), 0);
    psx_write_word(0x80000120u, 0);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 0) << "no table";
    EXPECT_EQ(ctx.gpr[k_v0], 0x77u) << "nothing was returned";
}

TEST_F(BiosHle, TheShellEntryIsSkippedOncePerConfiguration)
{
    // A value other than 0, so that the check below proves the skip itself sets v0 to 0.
    ctx.gpr[k_v0] = 0x55;
    EXPECT_EQ(bios_hle_dispatch(&ctx, k_shell), 1);
    EXPECT_EQ(ctx.gpr[k_v0], 0u);
    EXPECT_EQ(last().vec, k_shell);
    EXPECT_EQ(last().route, PSX_HLE_ROUTE_BOOT_SKIP);
    EXPECT_EQ(bios_hle_dispatch(&ctx, k_shell), 0) << "the real shell runs the second time";
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(bios_hle_dispatch(&ctx, k_shell), 1) << "once more after configuring again";
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0x1FC00500u), 0) << "other addresses are not recorded";
}

TEST_F(BiosHle, ARepeatedCallRaisesTheLastRecordsRepeatCount)
{
    ctx.gpr[k_t1] = 0x3F;
    ctx.gpr[k_a0] = 0x80010000u;
    const uint64_t before = psx_hle_ring_seq();
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
    // Moves the clock between two equal calls. The ring then keeps one record whose repeat is 1,
    // counting the extra call and not the total, and whose cycle_last is that of the second call.
    psx_cycle_count = 500;
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
    ASSERT_EQ(psx_hle_ring_seq(), before + 1);
    EXPECT_EQ(last().repeat, 1u);
    EXPECT_EQ(last().cycle_last, 500u);
    ctx.gpr[k_a0] = 0x80010004u;
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
    EXPECT_EQ(psx_hle_ring_seq(), before + 2) << "another argument is another record";
    EXPECT_EQ(psx_hle_ring_entry(psx_hle_ring_seq()), nullptr);
}

}  // namespace
