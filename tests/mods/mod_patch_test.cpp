// The committed plan's patches: executable writes at the entry point's
// first dispatch and again over RAM a savestate load brings back, all or
// none, guards first.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "frontend/savestate_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "tests/support/scratch_dir.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Every rewritten-code range the patches record, in order.
static std::vector<std::pair<uint32_t, uint32_t>> s_marked;
extern "C" void __real_dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
extern "C" void __wrap_dirty_ram_mark_executable_range(uint32_t addr, uint32_t len)
{
    s_marked.emplace_back(addr, len);
    __real_dirty_ram_mark_executable_range(addr, len);
}

namespace {

constexpr uint32_t k_entry = 0x80010000u;
constexpr uint32_t k_code = 0x80010100u;  // the patched words

ModResolution::Write exe_write(uint32_t address, Bytes guard, Bytes replacement)
{
    ModResolution::Write w;
    w.target = ModPatchTarget::main_exe;
    w.address = address;
    w.guard = std::move(guard);
    w.replacement = std::move(replacement);
    return w;
}

ModResolution::Write disc_write(ModPatchTarget target, uint64_t offset, Bytes guard, Bytes replacement)
{
    ModResolution::Write w = exe_write(0, std::move(guard), std::move(replacement));
    w.target = target;
    w.address = offset;
    return w;
}

ModResolution plan_of(std::vector<ModResolution::Write> writes, std::vector<ModResolution::Overlay> overlays = {})
{
    ModResolution plan;
    plan.ok = true;
    plan.fingerprint = "f00d";
    plan.writes = std::move(writes);
    plan.overlays = std::move(overlays);
    return plan;
}

Bytes ram(uint32_t addr, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = psx_read_byte(addr + uint32_t(i));
    return b;
}

void set_ram(uint32_t addr, const Bytes& b)
{
    std::memcpy(g_psx_ram + (addr & 0x1FFFFF), b.data(), b.size());
}

struct Output {
    std::string out, err;
};

template <class F>
Output capture(F&& f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// A launch whose executable holds 16 known bytes at k_code.
class ExePatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, g_psx_ram_size);
        dirty_ram_reset_for_boot();
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", k_entry, dir / "none.exe", &error)) << error;
        set_ram(k_code, stock);
        s_marked.clear();
    }
    void install(ModResolution plan)
    {
        std::string error;
        ASSERT_TRUE(install_plan(std::move(plan), false, false, &error)) << error;
    }

    ScratchDir dir{"mod_patch_", KV_TEST_OUT};
    const Bytes stock = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                         0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
};

TEST_F(ExePatch, TheEntryPointFiresOnceUnderAnyOfItsAliases)
{
    for (const uint32_t alias : {0x80010000u, 0x00010000u, 0xA0010000u}) {
        SCOPED_TRACE(alias);
        SetUp();
        install(plan_of({exe_write(k_code, {0x10, 0x11}, {0xAA, 0xBB})}));
        Output o = capture([] {
            mod_runtime_on_dispatch(0x80010004u);  // not the entry point
            mod_runtime_on_dispatch(0x80000000u);
        });
        EXPECT_EQ(ram(k_code, 2), (Bytes{0x10, 0x11}));
        o = capture([&] { mod_runtime_on_dispatch(alias); });
        EXPECT_EQ(o.out, "kestravin: applied mod plan f00d\n");
        EXPECT_EQ(ram(k_code, 3), (Bytes{0xAA, 0xBB, 0x12}));
        // Put back by the game: a later dispatch of the entry leaves it.
        set_ram(k_code, stock);
        o = capture([] {
            for (const uint32_t again : {0x80010000u, 0x00010000u, 0xA0010000u})
                mod_runtime_on_dispatch(again);
        });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(ram(k_code, 2), (Bytes{0x10, 0x11}));
    }
}

TEST_F(ExePatch, AGuardThatFailsAnywhereRefusesEveryWrite)
{
    // The second write's third guard byte is wrong; the first is fine.
    install(plan_of({exe_write(k_code, {0x10, 0x11}, {0xAA, 0xBB}),
                     exe_write(k_code + 4, {0x14, 0x15, 0x99, 0x17}, {1, 2, 3, 4})}));
    const Output o = capture([] { mod_runtime_on_dispatch(k_entry); });
    EXPECT_EQ(o.err, "kestravin: mod plan f00d rejected at 0x80010106 (expected-byte guard failed; booting "
                     "unmodified)\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ram(k_code, 16), stock);
    EXPECT_TRUE(s_marked.empty());
    EXPECT_TRUE(state().exe_writes_done) << "not tried again at the entry point";
}

TEST_F(ExePatch, WritesGoInAsRunsOrFieldsEachMarkedAsRewrittenCode)
{
    ModResolution::Write sparse = exe_write(k_code + 4, {}, {0xEE, 0xEE, 0xEE, 0xEE});
    sparse.fields = {{0, {0xA0, 0xA1}}, {8, {0xA8}}};
    install(plan_of({
        exe_write(k_code, {}, {0x77}),  // no guard: written unchecked over whatever is there
        sparse,
        exe_write(k_code + 14, {0x1E}, {}),  // a guard and nothing to write
    }));
    set_ram(k_code, {0x55});
    const Output o = capture([] { mod_runtime_on_dispatch(k_entry); });
    EXPECT_EQ(o.out, "kestravin: applied mod plan f00d\n");
    EXPECT_EQ(ram(k_code, 16), (Bytes{0x77, 0x11, 0x12, 0x13, 0xA0, 0xA1, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                      0xA8, 0x1D, 0x1E, 0x1F}));
    const std::vector<std::pair<uint32_t, uint32_t>> marked = {
        {0x00010100u, 1}, {0x00010104u, 2}, {0x0001010Cu, 1}, {0x0001010Eu, 0}};
    EXPECT_EQ(s_marked, marked);
    EXPECT_NE(dirty_ram_get_bitmap_word(0) & (1u << 0x10), 0u) << "the page is dirty";
}

TEST_F(ExePatch, APlanWithoutExecutableWritesTouchesNoRam)
{
    install(plan_of({disc_write(ModPatchTarget::disc_user, 16 * 2048, {1}, {2})}));
    Output o = capture([] { mod_runtime_on_dispatch(k_entry); });
    EXPECT_EQ(o.out, "kestravin: applied mod plan f00d\n");
    EXPECT_EQ(ram(k_code, 16), stock);
    EXPECT_TRUE(s_marked.empty());

    // No writes at all: nothing to say.
    SetUp();
    install(plan_of({}));
    o = capture([] { mod_runtime_on_dispatch(k_entry); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_TRUE(state().exe_writes_done);
}

TEST_F(ExePatch, ALoadedStateTakesTheWritesOverStockOrAlreadyPatchedBytes)
{
    const Bytes patched = {0xAA, 0xBB, 0x12, 0xCC};
    install(plan_of({exe_write(k_code, {0x10, 0x11}, {0xAA, 0xBB}), exe_write(k_code + 3, {0x13}, {0xCC})}));

    // Before the entry point, a state taken after the patch: its bytes are
    // the plan's own, so the guards accept them.
    set_ram(k_code, patched);
    Output o = capture([] { psx_frontend_on_savestate_loaded(); });
    EXPECT_EQ(o.out, "kestravin: reapplied mod plan f00d after savestate restore\n");
    EXPECT_EQ(ram(k_code, 4), patched);
    EXPECT_TRUE(state().exe_writes_done);

    // A stock state after the writes were applied.
    set_ram(k_code, stock);
    o = capture([] { psx_frontend_on_savestate_loaded(); });
    EXPECT_EQ(ram(k_code, 4), patched);

    // A state holding other bytes (another plan, another edition): nothing
    // is written, and the entry point checks for itself should it run.
    set_ram(k_code, {0x10, 0x42, 0x12, 0x13});
    s_marked.clear();
    o = capture([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(o.err, "kestravin: mod plan f00d rejected after savestate restore at 0x80010101 (expected-byte "
                     "guard failed)\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ram(k_code, 4), (Bytes{0x10, 0x42, 0x12, 0x13}));
    EXPECT_TRUE(s_marked.empty());
    EXPECT_FALSE(state().exe_writes_done);
    set_ram(k_code, stock);
    o = capture([] { mod_runtime_on_dispatch(k_entry); });
    EXPECT_EQ(o.out, "kestravin: applied mod plan f00d\n");
    EXPECT_EQ(ram(k_code, 4), patched);
}

TEST_F(ExePatch, APlanRefusedAtTheEntryPointIsNotForcedInByALoad)
{
    install(plan_of({exe_write(k_code, {0x10, 0x99}, {0xAA, 0xBB})}));
    capture([] { mod_runtime_on_dispatch(k_entry); });
    ASSERT_TRUE(state().exe_writes_done);
    // The same stock bytes come back with the state: still refused.
    const Output o = capture([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_NE(o.err.find("rejected after savestate restore at 0x80010101"), std::string::npos) << o.err;
    EXPECT_EQ(ram(k_code, 2), (Bytes{0x10, 0x11}));
}

TEST_F(ExePatch, OwnViewModeAndAnUncommittedRuntimeIgnoreLoads)
{
    install(plan_of({exe_write(k_code, {0x10}, {0xAA})}));
    state().netplay_view = true;
    Output o = capture([] { mod_runtime_on_savestate_loaded(); });
    state().netplay_view = false;
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(ram(k_code, 1), Bytes{0x10});

    state().initialized = false;
    o = capture([] {
        mod_runtime_on_savestate_loaded();
        mod_runtime_on_dispatch(k_entry);
    });
    state().initialized = true;
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(ram(k_code, 1), Bytes{0x10});
}

}  // namespace
