// The committed plan's patches: executable writes at the entry point's
// first dispatch and again over RAM a savestate load brings back, all or
// none, guards first; disc changes made to sectors on their way out of the
// disc reader, in raw and user coordinates, guarded writes refused up front
// against the image and again on every read, never half-applied.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "frontend/savestate_hooks.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "tests/mods/captured_output.h"
#include "tests/mods/mod_plan_writes.h"
#include "tests/mods/mod_test_files.h"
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
    return plan_write(ModPatchTarget::main_exe, address, std::move(guard), std::move(replacement));
}

ModResolution::Write disc_write(ModPatchTarget target, uint64_t offset, Bytes guard, Bytes replacement)
{
    return plan_write(target, offset, std::move(guard), std::move(replacement));
}

ModResolution plan_of(std::vector<ModResolution::Write> writes, std::vector<ModResolution::Overlay> overlays = {})
{
    return valid_plan_of("f00d", std::move(writes), std::move(overlays));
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

// The plan's plugins, in plan order, each as the current plugin.
std::vector<std::string> s_heard;
void heard_a() { s_heard.push_back("a:" + state().current_plugin->id); }
void heard_b() { s_heard.push_back("b:" + state().current_plugin->id); }

TEST_F(ExePatch, ThePlanPluginsHearOfALoadOnlyWhenTheWritesWentIn)
{
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_savestate_plugin("test.b", heard_b));
    ASSERT_TRUE(mod_register_savestate_plugin("test.a", heard_a));
    ModResolution plan = plan_of({exe_write(k_code, {0x10}, {0xAA})});
    plan.plugins.resize(2);
    plan.plugins[0].id = "test.b";
    plan.plugins[1].id = "test.a";
    install(plan);
    s_heard.clear();
    capture([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_EQ(s_heard, (std::vector<std::string>{"b:test.b", "a:test.a"}));
    EXPECT_EQ(state().current_plugin, nullptr);

    s_heard.clear();
    set_ram(k_code, {0x42});
    capture([] { mod_runtime_on_savestate_loaded(); });
    EXPECT_TRUE(s_heard.empty());
    mod_clear_plugins_for_tests();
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

// ---- disc sectors ----------------------------------------------------------------------

Bytes read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The donor disc as raw Mode 2 sectors with sector 21 turned Form 2, read
// through the disc reader's C interface as the controller reads it.
class DiscPatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin = read_bytes(fs::path(KV_MOD_DONORS) / "donor.bin");
        ASSERT_GT(bin.size(), 24u * 2352);
        bin[21 * 2352 + 18] |= 0x20;
        bin[21 * 2352 + 22] |= 0x20;
        write_file(dir / "disc.bin", bin);
        write_text(cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", k_entry, dir / "none.exe", &error)) << error;
        ASSERT_EQ(cdrom_init(cue.string().c_str()), 1);
        iso = iso_open(cue.string().c_str());
        ASSERT_NE(iso, nullptr);
    }
    void TearDown() override
    {
        iso_close(iso);
        cdrom_init(nullptr);
    }
    void install(ModResolution plan)
    {
        std::string error;
        ASSERT_TRUE(install_plan(std::move(plan), false, false, &error)) << error;
    }
    // The stock user bytes [at, at + n) of sector lba.
    Bytes user(uint32_t lba, uint32_t at, uint32_t n) const
    {
        const auto from = bin.begin() + std::ptrdiff_t(lba) * 2352 + 24 + at;
        return Bytes(from, from + n);
    }
    Bytes data_read(uint32_t lba)
    {
        Bytes b(2048);
        EXPECT_EQ(iso_read_sector(iso, lba, b.data(), 2048), 1);
        return b;
    }
    Bytes raw_read(uint32_t lba)
    {
        Bytes b(2352);
        EXPECT_EQ(iso_read_raw_sector(iso, lba, b.data(), 2352), 1);
        return b;
    }
    Bytes stock_raw(uint32_t lba) const
    {
        return Bytes(bin.begin() + std::ptrdiff_t(lba) * 2352, bin.begin() + std::ptrdiff_t(lba + 1) * 2352);
    }

    ScratchDir dir{"mod_disc_patch_", KV_TEST_OUT};
    const fs::path cue = dir / "disc.cue";
    Bytes bin;
    PS1::ISOReader* iso = nullptr;
};

TEST_F(DiscPatch, UserAndRawWritesLandInTheReadsThatCarryTheirBytes)
{
    install(plan_of({
        disc_write(ModPatchTarget::disc_user, 16 * 2048 + 100, user(16, 100, 2), {0xAB, 0xCD}),
        disc_write(ModPatchTarget::disc_user, 21 * 2048 + 100, user(21, 100, 1), {0xAB}),  // Form 2
        disc_write(ModPatchTarget::disc_raw, 17 * 2352 + 24, {bin[17 * 2352 + 24]}, {0x11}),
        disc_write(ModPatchTarget::disc_user, 17 * 2048, user(17, 0, 2), {0x22, 0x23}),
    }));
    // Nothing changes before patching is enabled.
    EXPECT_EQ(raw_read(16), stock_raw(16));
    EXPECT_EQ(data_read(16), user(16, 0, 2048));
    mod_runtime_enable_disc_patches();

    Bytes want = user(16, 0, 2048);
    want[100] = 0xAB, want[101] = 0xCD;
    EXPECT_EQ(data_read(16), want);
    Bytes raw_want = stock_raw(16);
    raw_want[124] = 0xAB, raw_want[125] = 0xCD;
    EXPECT_EQ(raw_read(16), raw_want) << "the user bytes of a Form 1 sector, EDC as read";

    // Form 2: a data read takes the user write, a raw read does not.
    EXPECT_EQ(data_read(21)[100], 0xAB);
    EXPECT_EQ(raw_read(21), stock_raw(21));

    // A raw and a user write of the same byte: both in a raw read (the
    // user one last), only the user one in a data read.
    raw_want = stock_raw(17);
    raw_want[24] = 0x22, raw_want[25] = 0x23;
    EXPECT_EQ(raw_read(17), raw_want);
    EXPECT_EQ(data_read(17)[0], 0x22);
    EXPECT_FALSE(state().disc_patches_rejected);
}

TEST_F(DiscPatch, AnOverlayCoversEverySectorItSpans)
{
    const Bytes payload(5000, 0x5C);
    ModResolution::Overlay o;
    o.target = ModPatchTarget::disc_user;
    o.offset = 16 * 2048;
    o.payload = payload;
    install(plan_of({}, {o}));
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(data_read(16), Bytes(2048, 0x5C));
    EXPECT_EQ(data_read(17), Bytes(2048, 0x5C));
    Bytes want = user(18, 0, 2048);
    std::fill(want.begin(), want.begin() + 904, 0x5C);
    EXPECT_EQ(data_read(18), want);
    const Bytes raw = raw_read(18);
    EXPECT_EQ(Bytes(raw.begin() + 24, raw.begin() + 2072), want);
    EXPECT_EQ(data_read(19), user(19, 0, 2048));
}

TEST_F(DiscPatch, AGuardThatDiffersFromTheImageRefusesEveryDiscChangeUpFront)
{
    Bytes wrong = user(20, 300, 3);
    wrong[2] ^= 0xFF;
    ModResolution::Overlay o;
    o.target = ModPatchTarget::disc_user;
    o.offset = 16 * 2048;
    o.payload = Bytes(10, 0x5C);
    install(plan_of({disc_write(ModPatchTarget::disc_user, 20 * 2048 + 300, wrong, {1, 2, 3})}, {o}));
    const Output out = capture([] { mod_runtime_enable_disc_patches(); });
    EXPECT_EQ(out.err, "kestravin: disc mod plan f00d rejected at LBA 20+302 (expected-byte guard failed; disc "
                       "overlay disabled)\n");
    EXPECT_TRUE(state().disc_patches_rejected);
    EXPECT_EQ(data_read(16), user(16, 0, 2048)) << "an earlier sector is not served patched";
    EXPECT_EQ(data_read(20), user(20, 0, 2048));
}

TEST_F(DiscPatch, AGuardFailingOnAReadLeavesTheWholeSectorAsRead)
{
    // Right for the image, but the sector read differs (a changed image): a
    // raw write before the failing user guard stays out as well.
    install(plan_of({
        disc_write(ModPatchTarget::disc_raw, 20 * 2352 + 30, {bin[20 * 2352 + 30]}, {0x01}),
        disc_write(ModPatchTarget::disc_user, 20 * 2048 + 40, user(20, 40, 1), {0x02}),
    }));
    mod_runtime_enable_disc_patches();
    ASSERT_FALSE(state().disc_patches_rejected);
    Bytes sector = stock_raw(20);
    sector[24 + 40] ^= 0xFF;
    const Bytes read = sector;
    const Output out = capture([&] { mod_runtime_patch_disc_sector(20, MOD_DISC_READ_RAW, sector.data(), 2352); });
    EXPECT_EQ(out.err, "kestravin: disc mod plan f00d rejected at LBA 20+40 (expected-byte guard failed; disc "
                       "overlay disabled)\n");
    EXPECT_EQ(sector, read);
    EXPECT_EQ(raw_read(20), stock_raw(20)) << "patching stays off";
}

TEST_F(DiscPatch, OnlyTheRawPassForAudioShortOrOtherSectors)
{
    install(plan_of({disc_write(ModPatchTarget::disc_raw, 16 * 2352 + 2, {bin[16 * 2352 + 2]}, {0x77}),
                     disc_write(ModPatchTarget::disc_user, 16 * 2048 + 8, user(16, 8, 1), {0x66})}));
    mod_runtime_enable_disc_patches();
    // Sectors whose bytes 15 and 18 read as Mode 2 Form 1.
    struct Case {
        const char* what;
        int kind;
        uint32_t length;
        uint8_t mode;
        bool user_pass;
    } cases[] = {
        {"a raw Mode 2 Form 1 read", MOD_DISC_READ_RAW, 2352, 2, true},
        {"an audio sector", MOD_DISC_READ_AUDIO, 2352, 2, false},
        {"a Mode 1 sector", MOD_DISC_READ_RAW, 2352, 1, false},
        {"a read too short for the user bytes", MOD_DISC_READ_RAW, 2071, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes sector = stock_raw(16);
        sector[15] = c.mode;
        const uint8_t user_byte = sector[24 + 8];
        mod_runtime_patch_disc_sector(16, c.kind, sector.data(), c.length);
        EXPECT_EQ(sector[2], 0x77);
        EXPECT_EQ(sector[24 + 8], c.user_pass ? 0x66 : user_byte);
    }
    EXPECT_FALSE(state().disc_patches_rejected);
}

TEST_F(DiscPatch, ChangesReachingPastASectorPatchOnlyTheirPartInside)
{
    // A write whose guard and bytes run past its sector's end.
    ModResolution::Write crossing = disc_write(ModPatchTarget::disc_user, 16 * 2048 + 2046, user(16, 2046, 2), {});
    crossing.guard.push_back(0x00);  // beyond the sector: not this sector's to check
    crossing.replacement = {0x91, 0x92, 0x93};
    install(plan_of({crossing}));
    mod_runtime_enable_disc_patches();
    const Bytes got = data_read(16);
    EXPECT_EQ(got[2046], 0x91);
    EXPECT_EQ(got[2047], 0x92);
    EXPECT_EQ(data_read(17), user(17, 0, 2048));
    EXPECT_FALSE(state().disc_patches_rejected);
}

}  // namespace
