// Native calls on the host side: the footprint file, call units and their
// deferral switch, the escape fix-up of an exception frame's long jump, the
// probe, the hot table's take and the JSON dumps with their buffer rule.
// Candidates here are host functions over RAM that is all zero words.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_translated.h"
#include "tests/support/scratch_dir.h"

using namespace kv_overlay;

namespace {

// A KSEG0 address whose physical form, 0x20000, is the start of the RAM cleared by SetUp and lies
// above the overlay floor set there.
constexpr uint32_t k_fn = 0x80020000u;

// -1 means that the candidate has not run, as 0 and 1 are both real answers.
int32_t s_depth_seen = -1;
int s_flushes = 0, s_outer_flushes = 0;
// Static because a candidate receives nothing but the CPU state. The function that called setjmp
// must still be running when jump_out is called.
std::jmp_buf s_frame;

// Follows the guest calling convention: the argument is in a0, the result goes to v0, and setting
// pc to ra is the return. It also notes the call-unit depth, which can be seen only while the call
// is running.
void add_one(CPUState* ctx)
{
    ctx->gpr[2] = ctx->gpr[4] + 1u;
    s_depth_seen = g_call_unit_depth;
    ctx->pc = ctx->gpr[31];
}
// Leaves without returning, so the code that would normally end the native call is skipped and its
// state stays as it was at the jump.
void jump_out(CPUState*) { std::longjmp(s_frame, 1); }
void owner_flush() { s_flushes++; }
void outer_flush() { s_outer_flushes++; }

// Each test starts from a reset loader, zeroed candidate RAM and an active configuration. Tests
// that change further globals, such as the CPS mode or the execution phase, put them back
// themselves.
class OverlayNative : public ::testing::Test {
protected:
    CPUState ctx{};
    // Read when the fixture is constructed, before SetUp changes the floor, so TearDown can
    // restore the real value.
    uint32_t floor_saved = g_overlay_region_floor;
    void SetUp() override
    {
        loader_reset();
        // Clears 0x20000 to 0x3FFFF, which takes in both candidate addresses used below, k_fn and
        // 0x80030000.
        std::memset(memory_get_ram_ptr() + 0x20000u, 0, 0x20000u);
        g_overlay_region_floor = 0x10000u;
        g_cfg.active = 1;
        g_owner_flush[0] = owner_flush;
        s_flushes = s_outer_flushes = 0;
        ctx.gpr[31] = 0x80010000u;
    }
    void TearDown() override
    {
        g_overlay_region_floor = floor_saved;
        g_owner_flush[0] = nullptr;
        loader_reset();
    }
    // fn as the candidate at addr over len bytes of RAM as they are now.
    void add(uint32_t addr, void (*fn)(CPUState*), uint32_t len = 16)
    {
        OverlayManRecord r{};
        r.addr = addr;
        r.valid = 1;
        r.nranges = 1;
        r.start[0] = addr;
        r.len[0] = len;
        r.crc = crc32_compute(memory_get_ram_ptr() + (addr & k_phys), len);
        ASSERT_EQ(cand_register(addr & k_phys, fn, &r, 0, k_tier_gcc), 1);
    }
};

// Read as binary so that line ends are compared as written. A file that cannot be opened gives an
// empty string.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(OverlayNative, FootprintFileHoldsTheLast65536CallsOldestFirst)
{
    add(k_fn, add_one);
    g_fp_on = 1;
    // 70000 calls into a log of 65536 push out the first 4464, numbers 0 to 4463. The changing a0
    // and HI give the calls different register contents.
    for (uint32_t k = 0; k < 70000; k++) {
        ctx.gpr[4] = k;
        ctx.hi = 0x1000u + k;
        ASSERT_EQ(overlay_loader_call_native(&ctx, k_fn), 1);
    }
    kv_test::ScratchDir dir("ovn_", KV_TEST_SCRATCH);
    const std::string path = (dir / "fp.json").string();
    ASSERT_EQ(overlay_loader_write_fp_file(path.c_str()), 65536);
    const std::string text = read_text(path);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.rfind("]\n"), text.size() - 2);
    size_t records = 0;
    // Counts records by their opening text, independently of the number the writer returned.
    for (size_t at = text.find("{\"seq\":"); at != std::string::npos; at = text.find("{\"seq\":", at + 1))
        records++;
    EXPECT_EQ(records, 65536u);

    // The oldest kept is call 4464 (a0 = 0x1170): both its CRCs are those of
    // registers 1..31, HI and LO as little-endian words.
    uint32_t in[34] = {}, out[34] = {};
    in[4] = out[4] = 4464;
    in[31] = out[31] = 0x80010000u;
    // The function returns a0 + 1, so call 4464 leaves 4465 in v0, and it began with the 4464 that
    // call 4463 had left there.
    out[2] = 4465;
    in[2] = 4464;  // v0 of the call before
    in[32] = out[32] = 0x1000u + 4464;
    char head[160];
    // The cycle is not predictable, so it is taken from the log in memory. Slot 4464 still holds
    // call 4464, because the wrap-around overwrote slots 0 to 4463.
    std::snprintf(head, sizeof head, "[{\"seq\":4464,\"cycle\":%llu,\"addr\":\"0x00020000\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":1,",
                  static_cast<unsigned long long>(g_fp[4464].cycle), crc32_compute(reinterpret_cast<uint8_t*>(&in[1]), 132),
                  crc32_compute(reinterpret_cast<uint8_t*>(&out[1]), 132));
    EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 160);
    // The list begins at register 1, so v0 is second and a0 is fourth; both are 0x1170 here.
    EXPECT_NE(text.find("\"in_regs\":[\"0x00000000\",\"0x00000000\",\"0x00001170\",\"0x00000000\",\"0x00001170\","),
              std::string::npos);
    EXPECT_NE(text.find("},\n{\"seq\":69999,"), std::string::npos) << "the newest last";
    // 69999 modulo 65536 is slot 4463. The context has not changed since that last call, so its
    // CRC must equal the one logged on the way out.
    EXPECT_EQ(overlay_regs_crc(&ctx), g_fp[69999 % k_fp_cap].out_crc);

    EXPECT_EQ(overlay_loader_write_fp_file(dir.path().c_str()), -1) << "a directory cannot be written";
    // On Linux this device opens normally and fails on writing, so the writer has to notice errors
    // after a successful open.
    EXPECT_EQ(overlay_loader_write_fp_file("/dev/full"), -1) << "a write that fails is no log";
}

TEST_F(OverlayNative, CallUnitsRaiseTheDepthUnlessDeferralIsOff)
{
    add(k_fn, add_one);
    // An unset variable means that deferral is on. Of the values tried, those starting with n, N
    // or 0 turn it off.
    struct { const char* value; int32_t depth; } cases[] = {
        {nullptr, 1}, {"1", 1}, {"yes", 1}, {"no", 0}, {"N", 0}, {"0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("PSX_OVERLAY_UNIT_DEFER", c.value, 1);
        else
            unsetenv("PSX_OVERLAY_UNIT_DEFER");
        // The setting is kept after it is read from the environment; -1 makes the next call read
        // it again. Without this the first case would decide the rest.
        g_unit_defer = -1;
        // Cleared so that a depth noted in an earlier case cannot pass for this one.
        s_depth_seen = -1;
        ASSERT_EQ(overlay_loader_call_native(&ctx, k_fn), 1);
        EXPECT_EQ(s_depth_seen, c.depth);
        EXPECT_EQ(g_call_unit_depth, 0);
    }
    // Goes back to the default, deferral on, so that the depth of 0 seen below comes from using
    // dispatch and not from the switch.
    unsetenv("PSX_OVERLAY_UNIT_DEFER");
    g_unit_defer = -1;
    ASSERT_EQ(overlay_loader_dispatch(&ctx, k_fn), 1);
    EXPECT_EQ(s_depth_seen, 0) << "a dispatch is no call unit";

    // The last two share their low address bits with k_fn, where a candidate does exist. A native
    // call does not fold them onto it, whereas dispatch accepts the KUSEG form, as the probe test
    // shows.
    struct { uint32_t addr; const char* why; } refused[] = {
        {0x80030000u, "no candidate there"}, {0x00020000u, "none of KUSEG"}, {0xC0020000u, "KSEG2"}};
    for (const auto& r : refused)
        EXPECT_EQ(overlay_loader_call_native(&ctx, r.addr), 0) << r.why;
    overlay_loader_set_native_exec(0);
    EXPECT_EQ(overlay_loader_call_native(&ctx, k_fn), 0) << "native exec off";
}

// An exception frame set up inside the native call keeps the call; one set
// up before it abandons the call, whose saved globals come back.
TEST_F(OverlayNative, EscapeToAnExceptionFrameUnwindsOnlyTheCallsBegunInsideIt)
{
    add(k_fn, jump_out);
    // These three stand for the state of an interrupted caller. Their values differ from those of
    // a native call, so the checks below can tell whether they were put back.
    g_exec_phase = PSX_PHASE_INTERP;
    g_overlay_flush_pending_cycles = outer_flush;
    g_native_inprogress.store(0x80050000u);
    // Taken before the call begins, so this value stands for an exception frame older than the
    // call, and epoch + 1 for one set up inside it.
    const uint64_t epoch = psx_exception_setjmp_epoch();
    // Returns 0 at first, then 1 when jump_out arrives. Passing this line means the native call
    // was abandoned midway.
    if (setjmp(s_frame) == 0) {
        overlay_loader_call_native(&ctx, k_fn);
        FAIL() << "the native function jumps out";
    }
    EXPECT_EQ(g_unit_depth, 2) << "the call unit and the native call";
    // The frame is newer than the call, so pending cycles are flushed but both units, the phase
    // and the address in progress stay in place.
    overlay_loader_shadow_escape_fixup(epoch + 1);
    EXPECT_EQ(s_flushes, 1) << "its cycles flushed before anything else";
    EXPECT_EQ(g_unit_depth, 2);
    EXPECT_EQ(g_exec_phase, PSX_PHASE_OVERLAY);
    EXPECT_EQ(g_native_inprogress.load(), k_fn);
    EXPECT_EQ(g_active_depth, 1);

    // The frame is older than the call, so both units are unwound and the caller's phase, flush
    // callback and address come back. The owner's flush runs once more; the caller's does not.
    overlay_loader_shadow_escape_fixup(epoch);
    EXPECT_EQ(s_flushes, 2);
    EXPECT_EQ(s_outer_flushes, 1) << "once, as the call began";
    EXPECT_EQ(g_unit_depth, 0);
    EXPECT_EQ(g_exec_phase, PSX_PHASE_INTERP);
    EXPECT_EQ(g_overlay_flush_pending_cycles, outer_flush);
    EXPECT_EQ(g_native_inprogress.load(), 0x80050000u);
    EXPECT_EQ(g_active_depth, 0);
    EXPECT_EQ(g_call_unit_depth, 0);
    g_overlay_flush_pending_cycles = nullptr;
    g_native_inprogress.store(0);
    g_exec_phase = 0;
}

// A dump into a buffer with room to spare.
std::string dump(int (*fn)(char*, size_t))
{
    // With room to spare, the returned length must equal the string length, so the count leaves
    // out the final NUL.
    std::vector<char> buf(1 << 16);
    const int n = fn(buf.data(), buf.size());
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
    return buf.data();
}
// Changes nothing but pc, so any other register the guest code sets must have come from the
// interpreter.
void returns(CPUState* ctx) { ctx->pc = ctx->gpr[31]; }

// Diff mode over guest code in RAM: a run that reads a device register
// cannot be replayed; it is counted as skipped, with neither a pass nor a
// divergence, and its interpreted run stands.
TEST_F(OverlayNative, ShadowComparisonSkipsARunThatTouchesADevice)
{
    // The four words are as long as the default range of add(), and are in RAM before it takes the
    // CRC.
    const uint32_t code[] = {0x3C081F80u, 0x8D091070u, 0x03E00008u, 0u};  // lui t0, 0x1F80; lw t1, 0x1070(t0): I_STAT
    std::memcpy(memory_get_ram_ptr() + (k_fn & k_phys), code, sizeof code);
    add(k_fn, returns);
    overlay_loader_set_diff_mode(1);
    CPUState cpu{};
    psx_cpu_init(&cpu);
    // A return address of 0 makes the end of the run visible: pc must be 0 afterwards.
    cpu.gpr[31] = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu, k_fn), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(cpu.gpr[8], 0x1F800000u) << "the interpreter ran it";
    EXPECT_EQ(g_shadow.calls, 1u);
    EXPECT_EQ(g_shadow.skipped, 1u);
    EXPECT_EQ(g_shadow.divergences, 0u) << dump(overlay_loader_dump_shadow);
    // A skipped run is no evidence either way: the candidate earns no pass and is not demoted to
    // interpretation.
    EXPECT_EQ(g_cands[0].shadow_passes, 0u);
    EXPECT_EQ(g_cands[0].interp_only, 0);
    // The comparison, its device watch and its hold on native execution must all be ended, even
    // when the run is skipped.
    EXPECT_FALSE(psx_overlay_shadow_diff_active());
    EXPECT_EQ(g_shadow_mmio_watch, 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1);
}

// Code the interpreter cannot run (a clean page below the overlay floor
// whose word does not decode): the comparison has no run to keep, and the
// dispatcher says so instead of answering for it.
TEST_F(OverlayNative, ShadowComparisonWithNothingInterpretedAnswersInterpret)
{
    // Raised above 0x20000 so that the candidate's code now lies below the floor.
    g_overlay_region_floor = 0x100000u;
    // Done before add(), so the CRC matches these bytes and dispatch gets as far as the
    // comparison.
    std::memset(memory_get_ram_ptr() + (k_fn & k_phys), 0xFF, 16);
    add(k_fn, returns);
    overlay_loader_set_diff_mode(1);
    CPUState cpu{};
    psx_cpu_init(&cpu);
    // 0 tells the caller that nothing ran and that it must interpret the code itself.
    EXPECT_EQ(overlay_loader_dispatch(&cpu, k_fn), 0);
    EXPECT_EQ(g_shadow.skipped, 1u);
    // Unlike the device case, where a run took place, this is counted as skipped but not as a
    // call.
    EXPECT_EQ(g_shadow.calls, 0u);
    EXPECT_EQ(g_shadow.divergences, 0u);
    EXPECT_FALSE(psx_overlay_shadow_diff_active());
    EXPECT_EQ(overlay_loader_get_native_exec(), 1);
    EXPECT_EQ(g_unit_depth, 0);
}

TEST_F(OverlayNative, ProbeRecordsEveryAliasOfItsAddress)
{
    const uint32_t cps = g_psx_cps_mode;
    // The probed address lies 0x100 inside the function, so reaching it means resuming there; the
    // tests do this with CPS mode on.
    g_psx_cps_mode = 1;
    // The range runs from 0x20000 to 0x203FF and so contains 0x20100.
    add(k_fn, add_one, 0x400);
    overlay_loader_cps_probe_set(0x80020100u);
    // The KUSEG, KSEG1 and KSEG0 forms of one physical address, which the probe counts together
    // and reports in physical form.
    for (uint32_t a : {0x00020100u, 0xA0020100u, 0x80020100u})
        overlay_loader_dispatch(&ctx, a);
    uint32_t addr = 0, found = 0;
    uint64_t count = 0;
    int32_t cand = 0, ranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&addr, &count, &found, &cand, &ranges, &matched, &outcome, &in_range);
    EXPECT_EQ(addr, 0x00020100u);
    EXPECT_EQ(count, 3u);
    // The entry of the candidate that covers the address, not the probed address itself.
    EXPECT_EQ(found, k_fn);
    EXPECT_EQ(cand, 0);
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(outcome, 2) << "ran natively";
    EXPECT_EQ(in_range, 1);

    // A comparison needs a run from the entry. The dispatch is refused, yet the probe still counts
    // it, with a different outcome, and the gate has its own counter.
    overlay_loader_set_diff_mode(1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020100u), 0) << "a resumed function cannot be compared";
    // Results that are not wanted may be passed as null.
    overlay_loader_cps_probe_get(nullptr, &count, nullptr, nullptr, nullptr, nullptr, &outcome, nullptr);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(outcome, 5);
    EXPECT_EQ(g_counters.diff_gated, 1u);

    // Setting the probe, here to 0, also clears what it recorded: the candidate goes to -2 and the
    // outcome to -1, neither of which is a valid index or result.
    overlay_loader_cps_probe_set(0);
    overlay_loader_cps_probe_get(nullptr, &count, nullptr, &cand, nullptr, nullptr, &outcome, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cand, -2);
    EXPECT_EQ(outcome, -1);
    g_psx_cps_mode = cps;
}

TEST_F(OverlayNative, HotTableTakeAnswersTheBusiestThenStartsAgain)
{
    add(k_fn, add_one);
    add(0x80030000u, add_one);
    g_hot_on = 1;
    // The busier address comes second, so the answer cannot simply be the first one entered.
    for (uint32_t a : {0x80030000u, k_fn, k_fn})
        ASSERT_EQ(overlay_loader_dispatch(&ctx, a), 1);
    uint32_t addr = 0;
    uint64_t calls = 0;
    overlay_loader_take_hot_native(&addr, &calls);
    EXPECT_EQ(addr, k_fn);
    EXPECT_EQ(calls, 2u);
    // The first take emptied the table, so with no dispatch in between the count is 0.
    overlay_loader_take_hot_native(&addr, &calls);
    EXPECT_EQ(calls, 0u);
}

// Fixes the address so that this dump has the same signature as the others and can go through
// dump() and the table below.
int lazy_at(char* b, size_t n) { return overlay_loader_dump_lazy_at(k_fn, b, n); }
int cands_at(char* b, size_t n) { return overlay_loader_dump_candidates_at(k_fn, b, n); }

TEST_F(OverlayNative, DumpsAreCompactAndNeverOverrunTheBuffer)
{
    add(k_fn, add_one);
    add(0x80030000u, add_one);
    for (uint32_t a : {k_fn, 0x80030000u, k_fn})
        ASSERT_EQ(overlay_loader_dispatch(&ctx, a), 1);
    // No candidate is there, so the call goes back to the interpreter and is the single one
    // counted as interpreted.
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80040000u), 0);

    // The 9s show that a zero was really written by the call and was not there before.
    uint32_t dlls = 9, invalidations = 9;
    uint64_t native = 0, interp = 0;
    overlay_loader_get_counters(&dlls, &invalidations, nullptr, &native, &interp, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_EQ(native, 3u);
    EXPECT_EQ(interp, 1u);
    EXPECT_EQ(invalidations, 0u);

    const std::string ring = dump(overlay_loader_dump_native_ring);
    const std::string header =
        "{\"native_exec\":1,\"calls_total\":3,\"would_run\":0,\"in_progress\":\"0x00000000\",\"recent\":[";
    EXPECT_EQ(ring.rfind(header, 0), 0u) << ring;
    EXPECT_NE(ring.find("[{\"addr\":\"0x80020000\",\"crc\":\"0x"), std::string::npos) << "newest first";
    // The calls were numbered 1 for k_fn, 2 for 0x80030000 and 3 for k_fn, so number 3 is followed
    // by the other address.
    EXPECT_NE(ring.find("\"seq\":3,\"returned\":1},{\"addr\":\"0x80030000\""), std::string::npos) << ring;

    // A byte of the first candidate's range changes: live CRC and match say so.
    memory_get_ram_ptr()[0x20004] = 1;
    const std::string cands = dump(overlay_loader_dump_candidates);
    EXPECT_NE(cands.find("{\"addr\":\"0x80020000\",\"state\":0,\"nranges\":1,\"crc\":\"0x"), std::string::npos) << cands;
    EXPECT_NE(cands.find("\"match\":0,"), std::string::npos);
    EXPECT_NE(cands.find("\"match\":1,"), std::string::npos) << "the other still matches";
    const std::string at = dump(cands_at);
    EXPECT_EQ(at.rfind("[{\"index\":0,\"seg\":\"0x80000000\",\"addr\":\"0x80020000\",", 0), 0u) << at;
    EXPECT_NE(at.find("\"device_touch\":0}]"), std::string::npos);
    EXPECT_EQ(at.find("0x80030000"), std::string::npos);

    // The third field is the length expected when no item fits into 100 bytes: the frame alone,
    // such as "[]" with 2 characters or the ring's header plus its closing "]}". 0 marks dumps
    // that are a single object, for which no fixed length is checked.
    struct { const char* name; int (*fn)(char*, size_t); size_t header; } dumps[] = {
        {"native ring", overlay_loader_dump_native_ring, header.size() + 2},
        {"candidates", overlay_loader_dump_candidates, 2},
        {"candidates at", cands_at, 2},
        {"lazy at", lazy_at, std::strlen("{\"recovered_region\":\"0x00020000\",\"entries\":[]}")},
        {"shadow", overlay_loader_dump_shadow, 0},
        {"shadow detail", overlay_loader_dump_shadow_detail, 0},
    };
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.name);
        const std::string full = dump(d.fn);
        EXPECT_EQ(full.find(' '), std::string::npos) << full;
        // The dump is told 100 bytes; the other 60 are a guard filled with X that must be
        // untouched.
        char buf[160];
        std::memset(buf, 'X', sizeof buf);
        const int n = d.fn(buf, 100);
        // A dump may return more than it could store, so the terminator is looked for at n or at
        // index 99, whichever is smaller.
        EXPECT_EQ(buf[std::min<int>(n, 99)], '\0');
        EXPECT_EQ(std::strlen(buf), static_cast<size_t>(std::min(n, 99)));
        for (size_t k = 100; k < sizeof buf; k++)
            ASSERT_EQ(buf[k], 'X') << "written past the size at " << k;
        if (d.header) {
            EXPECT_EQ(static_cast<size_t>(n), d.header) << "no item added";
        }
        // An item that does not fit is left out whole and not cut off in the middle.
        EXPECT_EQ(std::string(buf).find("{\"addr\""), std::string::npos);
    }
    // No divergence has been captured, so the detail dump is still a complete object, with zeros
    // and an empty register list.
    EXPECT_EQ(dump(overlay_loader_dump_shadow_detail),
              "{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],\"hi\":{\"native\":\"0x00000000\",\"interp\":"
              "\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");
}

}  // namespace
