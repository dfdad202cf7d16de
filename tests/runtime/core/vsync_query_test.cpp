// The VSync-query shortcut's own rules: what it answers unconfigured and
// out of query mode, its call-site lists, and the time advance it makes
// during a CD load from a listed site. The CD-ROM's load state and its
// distances to an interrupt are __wrap_ doubles: the distance under I_MASK
// (CD-ROM enabled) and the one for any interrupt.
#include <gtest/gtest.h>


#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_vsync_query.h"
#include "tests/runtime/core/core_fixture.h"
#include "tests/support/vsync_query_stat.h"

namespace {

// Exercises the host-side answer to a guest's VSync query call, with the CD-ROM's state supplied
// by doubles that read these statics. The fixture fills the guest words the shortcut reads, and
// its call() helper makes one query, checks the registers and the stack, and returns the guest
// cycles spent. The load test compares that cost with a call made while nothing loads, to see how
// far time was moved. The site lists outlive a test, so the test that fills them has to stay last.
// A distance of 0xFFFFFFFF stands for no interrupt.
uint32_t s_cd_masked = 0xFFFFFFFFu, s_cd_any = 0xFFFFFFFFu;
int s_loading = 0;

}  // namespace

// The linker's wrap option sends calls of cdrom_cycles_to_irq here, which needs the exact
// unmangled name and so C linkage outside the namespace.
extern "C" uint32_t __wrap_cdrom_cycles_to_irq(uint32_t m)
{
    // The all-ones mask is tested first because it contains the CD-ROM bit too and would otherwise
    // get the masked distance.
    return m == 0xFFFFFFFFu ? s_cd_any : (m & (1u << PSX_IRQ_CDROM)) ? s_cd_masked : 0xFFFFFFFFu;
}
extern "C" int __wrap_cdrom_load_in_progress(void) { return s_loading; }

namespace {

using support::vsync_query_stat;

// Only k_site and k_extra are ever listed; k_other stays out so that a call from it shows the
// unlisted case.
constexpr uint32_t k_func = 0x80010000u, k_site = 0x80012344u, k_extra = 0x80012400u, k_other = 0x80012500u;
constexpr uint32_t k_counter = 0x8009010Cu, k_gpustat_ptr = 0x80090100u, k_timer1_ptr = 0x80090104u,
                   k_timer1_cache = 0x80090108u;

class VsyncQuery : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        timers_init();
        interrupts_init();
        // Set after interrupts_init, so it holds whatever that leaves in the mask. Without this
        // bit the double would report no interrupt for I_MASK.
        i_mask = 1u << PSX_IRQ_CDROM;
        corefix::poke(k_gpustat_ptr, 0x1F801814u);
        corefix::poke(k_timer1_ptr, 0x1F801110u);
        // The cached timer value and the counter below differ, so call() can tell v1 (0x1234) from
        // v0 (0x5678).
        corefix::poke(k_timer1_cache, 0x1234u);
        corefix::poke(k_counter, 0x5678u);
        s_cd_masked = s_cd_any = 0xFFFFFFFFu;
        s_loading = 0;
    }
    void TearDown() override
    {
        // The configuration and the switch are put back for the next test, since one test leaves
        // the switch at 0. The site lists are not emptied by this.
        psx_vsync_query_hle_configure(0, 0, 0, 0, 0);
        psx_vsync_query_hle_set_enabled(1);
        i_mask = 0;
        corefix::Machine::TearDown();
    }
    void configure()
    {
        psx_vsync_query_hle_configure(k_func, k_counter, k_gpustat_ptr, k_timer1_ptr, k_timer1_cache);
        // Each test that configures adds the same addresses again, which is harmless because the
        // lists keep distinct ones only.
        psx_vsync_query_hle_add_event_horizon_site(k_site);
        psx_vsync_query_hle_add_extra_event_horizon_site(k_extra);
    }
    // One call from ra in query mode; the cycles it took.
    uint64_t call(uint32_t ra)
    {
        const uint32_t sp = ctx.gpr[29];
        // An a0 of -1 selects the query mode; any value put here must stay in step with that or
        // the call is declined.
        ctx.gpr[4] = 0xFFFFFFFFu;
        ctx.gpr[31] = ra;
        ctx.gpr[16] = 0x11111111u;
        const uint64_t t = psx_get_cycle_count();
        EXPECT_EQ(psx_vsync_query_hle_try(&ctx, k_func), 1);
        EXPECT_EQ(ctx.gpr[2], 0x5678u);
        EXPECT_EQ(ctx.gpr[3], 0x1234u);
        EXPECT_EQ(ctx.gpr[16], 0x11111111u);
        EXPECT_EQ(ctx.gpr[29], sp);
        EXPECT_EQ(ctx.pc, ra);
        // The answer leaves memory as a 32-byte frame with ra at offset 24 would: sp itself comes
        // back unchanged, but the word at sp - 8 holds ra.
        EXPECT_EQ(corefix::peek(sp - 32 + 24), ra) << "the stack word of ra";
        return psx_get_cycle_count() - t;
    }
};

TEST_F(VsyncQuery, UnconfiguredNothingIsAnsweredAndNothingCounted)
{
    ctx.gpr[4] = 0xFFFFFFFFu;
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, k_func), 0);
    // Address 0 must not match a function address that was never set.
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, 0), 0);
    EXPECT_EQ(psx_vsync_query_hle_claims(k_func), 0);
    EXPECT_EQ(vsync_query_stat("calls"), 0u);
}

TEST_F(VsyncQuery, OnlyTheQueryModeIsAnsweredAndAClaimMovesTheTextGuard)
{
    const uint32_t gen = g_text_guard_gen;
    configure();
    EXPECT_NE(g_text_guard_gen, gen);
    EXPECT_EQ(psx_vsync_query_hle_claims(k_func), 1);
    EXPECT_EQ(psx_vsync_query_hle_claims(k_func + 4), 0);
    // A declined wait-mode call counts as a call and as a fallback; the call for k_func + 4 on the
    // next lines counts as neither.
    ctx.gpr[4] = 0;
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, k_func), 0) << "the wait mode";
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, k_func + 4), 0);
    EXPECT_EQ(vsync_query_stat("calls"), 1u);
    EXPECT_EQ(vsync_query_stat("fallback_mode"), 1u);
    // The switch returns its new state reduced to 0 or 1, so 7 comes back as 1.
    EXPECT_EQ(psx_vsync_query_hle_set_enabled(7), 1);
    EXPECT_EQ(psx_vsync_query_hle_set_enabled(0), 0);
    EXPECT_EQ(psx_vsync_query_hle_claims(k_func), 0);
    ctx.gpr[4] = 0xFFFFFFFFu;
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, k_func), 0);
    // A query made while switched off is counted as a mode fallback too.
    EXPECT_EQ(vsync_query_stat("fallback_mode"), 2u);
}

TEST_F(VsyncQuery, DuringALoadAListedSiteAdvancesToTheNextEventByTheRule)
{
    configure();
    // Nothing is loading yet, so this is the cost of the answer alone, used as the tolerance
    // below.
    const uint64_t path = call(k_site);
    // A masked distance of 64 is too near and gives way to the any-interrupt distance: 5000 is
    // then taken, and none means no advance. 1200000 is still accepted while 1300000 is refused
    // outright, not shortened to the cap.
    const struct Case {
        const char* what;
        uint32_t ra, masked, any;
        int loading;
        uint64_t advance;
        bool extra;
    } cases[] = {
        {"the next event", k_site, 5000, 5000, 1, 5000, false},
        {"too near: the CD-ROM's own distance", k_site, 64, 5000, 1, 5000, false},
        {"too near and no CD-ROM interrupt", k_site, 64, 0xFFFFFFFFu, 1, 0, false},
        {"above the cap", k_site, 1300000, 1300000, 1, 0, false},
        {"the largest advance", k_site, 1200000, 1200000, 1, 1200000, false},
        {"an extra site", k_extra, 5000, 5000, 1, 5000, true},
        {"a site not listed", k_other, 5000, 5000, 1, 0, false},
        {"no load", k_site, 5000, 5000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_cd_masked = c.masked;
        s_cd_any = c.any;
        s_loading = c.loading;
        // The doubles answer for now: the devices are brought up to it.
        psx_devices_mmio_sync();
        uint64_t hits0, cycles0, hits1, cycles1;
        psx_vsync_query_hle_horizon_totals(&hits0, &cycles0);
        const uint64_t extra0 = vsync_query_stat("extra_horizon_hits");
        const uint64_t took = call(c.ra);
        // The answer's own cost comes on top of the advance, so a 5000 case must take more than
        // 5000 and less than 5000 plus twice the plain path.
        EXPECT_GT(took, c.advance);
        EXPECT_LT(took, c.advance + 2 * path);
        psx_vsync_query_hle_horizon_totals(&hits1, &cycles1);
        // A call that does not move time is no hit; the totals run on across the cases, hence the
        // differences.
        EXPECT_EQ(hits1 - hits0, c.advance ? 1u : 0u);
        EXPECT_EQ(cycles1 - cycles0, c.advance);
        EXPECT_EQ(vsync_query_stat("extra_horizon_hits") - extra0, c.extra ? 1u : 0u);
    }
    // Either output may be null.
    psx_vsync_query_hle_horizon_totals(nullptr, nullptr);
}

// Last: the lists, which nothing empties, fill up.
TEST_F(VsyncQuery, SiteListsKeepFortyEightDistinctNonZeroAddresses)
{
    psx_vsync_query_hle_add_event_horizon_site(0);
    // Fifty distinct addresses overrun the 48 places whether or not an earlier test has already
    // listed k_site.
    for (uint32_t k = 0; k < 50; k++) {
        psx_vsync_query_hle_add_event_horizon_site(0x80020000u + 8 * k);
        psx_vsync_query_hle_add_event_horizon_site(0x80020000u + 8 * k);
    }
    psx_vsync_query_hle_add_extra_event_horizon_site(k_extra);
    psx_vsync_query_hle_add_extra_event_horizon_site(k_extra);
    EXPECT_EQ(vsync_query_stat("horizon_sites"), 48u);
    EXPECT_EQ(vsync_query_stat("extra_horizon_sites"), 1u);
}

}  // namespace
