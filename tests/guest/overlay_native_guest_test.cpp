// Native overlay calls from interpreted code, through the machine: ovl_fixed's
// calls of ovl_mix run as native call units with their footprints logged; in
// diff mode each is first compared against the interpreter, whose run always
// stands, and a native function that ends elsewhere (a register, a store of
// its own, a thread switch it asked for) is interpreted from then on; a jump
// out of native code leaves nothing of the call or the comparison behind.
#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "tests/guest/overlay_cache_fixture.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/scratch_dir.h"

using namespace kv_overlay;

namespace {

// What the hook does after each native run of ovl_mix. A test sets it just before running the
// machine and puts it back to none straight after, because it is a global that the next case or
// test would otherwise inherit.
enum class Fault { none, t0, store, thread_switch, escape };
Fault s_fault = Fault::none;
// Set by start to byte 32 of guest_out, which is inside the memory the tests compare, so a stray
// store that reached RAM would show up.
uint32_t s_store_addr = 0;
std::jmp_buf s_loop;  // the scheduler loop's place
std::vector<int32_t> s_unit_depths;  // seen by every native run of ovl_mix

constexpr const char* k_game = "OVLFIXED";
constexpr uint32_t k_hash = 0x1234ABCDu;
constexpr uint32_t k_mix = 0x8001A000u;

// The end state two runs are compared by. RAM is copied whole because both machines use the one
// global g_psx_ram, and the second run overwrites what the first left there.
struct Finish {
    std::vector<uint32_t> out;
    std::array<uint32_t, 32> gpr{};
    std::vector<uint8_t> ram;
};

Finish finish(const guest::Machine& m)
{
    Finish f;
    for (unsigned i = 0; i < 16; i++)
        f.out.push_back(m.out(i));
    for (unsigned r = 0; r < 32; r++)
        f.gpr[r] = m.ctx.gpr[r];
    f.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
    return f;
}

// The reference run. The loader is reset and not started, so no candidate is left over and ovl_mix
// is interpreted at each call. The machine is gone on return, before the caller builds its own.
Finish interpreted()
{
    loader_reset();
    guest::Machine m("ovl_fixed", guest::k_interp);
    EXPECT_TRUE(m.run()) << m.error();
    return finish(m);
}

// The loader started on a cache whose library of ovl_mix is library.
void start(guest::Machine& m, const kv_test::ScratchDir& cache, const char* library, bool diff)
{
    loader_reset();
    // The manifest's CRC is taken from guest RAM, so m must already hold the program when start is
    // called.
    kv_test::overlay_cache_put(kv_test::overlay_cache_dir(cache.path(), k_game, k_hash), library, k_mix & k_phys, k_mix,
                               m.symbol("ovl_end"));
    ASSERT_EQ(overlay_loader_init(cache.path().c_str(), k_game, k_hash), 1) << overlay_loader_last_msg();
    overlay_loader_set_diff_mode(diff ? 1 : 0);
    s_store_addr = m.symbol("guest_out") + 32;
}

std::string dump(int (*fn)(char*, size_t))
{
    // The buffer starts zeroed and the result is built from a C string, so the text ends at the
    // first zero byte and the count fn returns is not needed.
    std::vector<char> buf(1 << 16);
    fn(buf.data(), buf.size());
    return buf.data();
}

}  // namespace

// Called by the library's func_8001A000 once the translated body has returned, so a fault lands on
// top of a correct result. It has C linkage because the library's C code refers to it by its plain
// name.
extern "C" void ovl_fault_after(CPUState* ctx)
{
    s_unit_depths.push_back(g_call_unit_depth);
    switch (s_fault) {
    case Fault::none:
        break;
    case Fault::t0:
        // Register 8 is t0. The interpreter leaves 10 there, so the native side ends with 11, the
        // pair 0x0B and 0x0A that the diff test looks for in the detail dump.
        ctx->gpr[8] += 1;
        break;
    case Fault::store:
        // Goes through the context's store function, as guest stores do, and not straight into
        // g_psx_ram, so the comparison can see it and keep it out of RAM.
        ctx->write_word(s_store_addr, 0xDEADBEEFu);
        break;
    case Fault::thread_switch:
        overlay_loader_shadow_native_thread_switch_bail();  // as a thread switch asks before it happens
        break;
    case Fault::escape:
        // Drops the frames of the library and the loader without returning through them, so
        // nothing they would restore on the way out is restored.
        std::longjmp(s_loop, 1);
    }
}

namespace {

TEST(OverlayNativeGuest, InterpretedCallsRunAsNativeCallUnitsWithTheirFootprints)
{
    const Finish want = interpreted();
    kv_test::ScratchDir cache("overlay_native_", KV_TEST_SCRATCH);
    guest::Machine m("ovl_fixed", guest::k_interp);
    start(m, cache, KV_OVERLAY_FAULT_LIB, false);
    g_fp_on = 1;
    // The list is a global that the hook appends to in the other tests as well, so it has to be
    // emptied before the run whose calls are counted.
    s_unit_depths.clear();
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(s_unit_depths, (std::vector<int32_t>{1, 1})) << "each ran as a call unit";
    const Finish got = finish(m);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.gpr, want.gpr);
    EXPECT_TRUE(got.ram == want.ram);
    EXPECT_EQ(g_counters.native_dispatches, 2u) << "the first call and the one with the old byte back";
    ASSERT_EQ(g_fp_seq, 2u) << "one footprint each";
    // Register 4 is a0, the argument, and register 2 is v0, the result: ovl_mix(10) gives 255 and
    // ovl_mix(6) gives 93. The program's other two results, 126 and 315, come from interpreted
    // calls and so leave no footprint.
    struct { uint32_t a0, v0; } calls[] = {{10, 255}, {6, 93}};
    for (int k = 0; k < 2; k++) {
        const Footprint& f = g_fp[k];
        EXPECT_EQ(f.addr, k_mix & k_phys);
        EXPECT_EQ(f.in_regs[4], calls[k].a0);
        EXPECT_EQ(f.out_regs[2], calls[k].v0);
        EXPECT_EQ(f.native, 1u);
        EXPECT_NE(f.in_crc, f.out_crc);
    }
    EXPECT_EQ(g_call_unit_depth, 0);
    EXPECT_EQ(g_unit_depth, 0);
}

// Each fault of the native code against the interpreted run it is compared
// with: what the first divergence says, and the interpreter's result stands.
TEST(OverlayNativeGuest, DiffModeKeepsTheInterpretedRunAndRecordsTheFirstDifference)
{
    const Finish want = interpreted();
    // The expected first record. Kind 2 carries the register number in index, here 8 for t0; the
    // other two kinds name no register and have -1. All three make the candidate interpreter-only,
    // but only the thread switch also blacklists it.
    struct Case {
        Fault fault;
        int32_t kind, index;
        int32_t state;  // of the candidate after
        const char* why;
    } cases[] = {
        {Fault::t0, 2, 8, k_cand_valid, "a register"},
        {Fault::store, 16, -1, k_cand_valid, "a store the interpreter did not make"},
        {Fault::thread_switch, 18, -1, k_cand_blacklisted, "a thread switch asked for during the replay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        kv_test::ScratchDir cache("overlay_diff_", KV_TEST_SCRATCH);
        guest::Machine m("ovl_fixed", guest::k_interp);
        start(m, cache, KV_OVERLAY_FAULT_LIB, true);
        s_fault = c.fault;
        ASSERT_TRUE(m.run()) << m.error();
        s_fault = Fault::none;
        const Finish got = finish(m);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.gpr, want.gpr);
        EXPECT_TRUE(got.ram == want.ram) << "the native replay's stores stay out of RAM";

        // The first call is compared and differs, which makes the candidate interpreter-only.
        // Later calls are then neither compared nor run natively, hence one call, one divergence
        // and no native dispatch.
        EXPECT_EQ(g_shadow.calls, 1u) << "the one call before the candidate became interpreter-only";
        EXPECT_EQ(g_shadow.divergences, 1u);
        EXPECT_EQ(g_counters.native_dispatches, 0u);
        ASSERT_EQ(g_cand_count, 1);
        EXPECT_EQ(g_cands[0].interp_only, 1);
        EXPECT_EQ(g_cands[0].state, c.state);
        ASSERT_EQ(g_shadow_rec_count, 1);
        EXPECT_EQ(g_shadow_recs[0].kind, c.kind);
        EXPECT_EQ(g_shadow_recs[0].index, c.index);
        EXPECT_EQ(g_shadow_recs[0].addr, k_mix & k_phys);
        // The comparison has to switch itself off and leave native execution enabled, even when it
        // ends in a divergence.
        EXPECT_FALSE(psx_overlay_shadow_diff_active());
        EXPECT_EQ(overlay_loader_get_native_exec(), 1);
        const std::string detail = dump(overlay_loader_dump_shadow_detail);
        if (c.fault == Fault::t0) {
            EXPECT_NE(detail.find("{\"r\":8,\"name\":\"t0\",\"native\":\"0x0000000B\",\"interp\":\"0x0000000A\"}"),
                      std::string::npos)
                << detail;
            EXPECT_NE(dump(overlay_loader_dump_shadow).find("\"kind\":2,\"index\":8,\"reg\":8,"), std::string::npos);
        }
        if (c.fault == Fault::thread_switch) {
            EXPECT_STREQ(overlay_loader_last_msg(), "blacklist shadow scheduler divergence 0x8001A000");
        }
    }
}

TEST(OverlayNativeGuest, MatchingNativeCodeIsComparedThirtyTwoTimesThenRunsNatively)
{
    kv_test::ScratchDir cache("overlay_pass_", KV_TEST_SCRATCH);
    guest::Machine m("ovl_fixed", guest::k_interp);
    start(m, cache, KV_OVERLAY_FIXED_LIB, true);
    const uint32_t buffer = m.symbol("guest_out") + 32;
    for (int k = 0; k < 33; k++) {
        // Both argument registers are loaded again for each call, since a MIPS function is free to
        // change a0 and a1.
        m.ctx.gpr[4] = 3;
        m.ctx.gpr[5] = buffer;
        m.call(k_mix);
        EXPECT_EQ(m.ctx.gpr[2], 24u) << k;
    }
    EXPECT_EQ(g_shadow.divergences, 0u) << dump(overlay_loader_dump_shadow);
    EXPECT_EQ(g_shadow.calls, 32u);
    EXPECT_EQ(g_cands[0].shadow_passes, 32u);
    EXPECT_EQ(g_counters.native_dispatches, 1u) << "the 33rd call, compared no more";
    // Each call adds 3 to the word, so 33 calls give 99. If a replay's store reached RAM as well
    // as the interpreter's, the sum would be larger.
    EXPECT_EQ(m.word(buffer), 33u * 3u) << "every call's store made once";
}

// Runs m until the hook jumps out (true) or the program ends.
bool run_until_jump(guest::Machine& m)
{
    // setjmp returns 0 at first and 1 after the hook's longjmp. It has to be called in this
    // function, whose frame is still live while m.run() is executing; a helper that had already
    // returned could not be jumped back into.
    if (setjmp(s_loop) == 0) {
        m.run();
        return false;
    }
    return true;
}

// A jump out of native code, with and without a comparison running: the
// scheduler's clean-up puts back every global the calls and the comparison
// changed.
TEST(OverlayNativeGuest, JumpOutOfNativeCodeRestoresWhatTheCallsSaved)
{
    for (const bool diff : {false, true}) {
        SCOPED_TRACE(diff ? "during a comparison" : "a plain native call");
        kv_test::ScratchDir cache("overlay_escape_", KV_TEST_SCRATCH);
        guest::Machine m("ovl_fixed", guest::k_interp);
        start(m, cache, KV_OVERLAY_FAULT_LIB, diff);
        // Taken before the run, because the jump skips the code that would put the value back and
        // the clean-up has to restore exactly this one.
        const uint32_t func_addr = g_debug_current_func_addr;
        s_fault = Fault::escape;
        ASSERT_TRUE(run_until_jump(m)) << "the hook jumps out";
        s_fault = Fault::none;
        EXPECT_EQ(g_exec_phase, PSX_PHASE_OVERLAY) << "left inside native code";
        // Stands in for the scheduler's own clean-up after such a jump. The checks below go
        // through the globals one by one, so a new global that native calls or comparisons change
        // belongs here too.
        overlay_loader_shadow_scheduler_escape_fixup();

        EXPECT_EQ(g_exec_phase, PSX_PHASE_INTERP) << "as the interpreter's call found it";
        EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
        EXPECT_EQ(g_native_inprogress.load(), 0u);
        EXPECT_EQ(g_active_depth, 0);
        EXPECT_EQ(g_call_unit_depth, 0);
        EXPECT_EQ(g_unit_depth, 0);
        EXPECT_EQ(overlay_loader_get_native_exec(), 1);
        EXPECT_EQ(g_irq_gate.suppress, 0);
        EXPECT_EQ(g_shadow_mmio_watch, 0);
        EXPECT_EQ(g_psx_call_bail, 0);
        EXPECT_EQ(g_debug_current_func_addr, func_addr);
        EXPECT_FALSE(psx_overlay_shadow_diff_active());
        EXPECT_EQ(g_shadow.cand, -1);
        EXPECT_EQ(g_ls_mode, 0) << "no recording or replay left armed";
        EXPECT_EQ(g_ls_replay_active, 0);
        // A return of 1 shows that no recording was left open. The call opens one itself, so it is
        // closed again at once; the GTE pair below works the same way.
        EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
        psx_icache_shadow_abort();
        EXPECT_EQ(gte_replay_side_effects_begin(), 1);
        gte_replay_side_effects_end();
        // Only a jump during a comparison counts as an escape and makes the candidate
        // interpreter-only. After a plain native call the candidate stays native.
        EXPECT_EQ(g_shadow.escapes, diff ? 1u : 0u);
        EXPECT_EQ(g_shadow.escapes_native, diff ? 1u : 0u);
        EXPECT_EQ(g_cands[0].interp_only, diff ? 1 : 0) << "a replay that jumped out proves nothing";
    }
}

}  // namespace
