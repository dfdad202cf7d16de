// The overlay cache: library names, the tier directories the scan reads,
// the ABI preflight and its stamp, the lazy index, publication through the
// cache root only, the game identifier and the loader's start-up switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {

// Given to overlay_loader_init and spelled in lower case as gc1234abcd in the directory name
// tier() builds. Changing one without the other would leave the scan without that directory.
constexpr uint32_t k_hash = 0x1234ABCDu;

// Builds a cache tree in a scratch directory for each test. A test installs its libraries, calls
// init to scan them and then reads the loader's counters and globals. Those belong to the process,
// so they are reset before and after each test.
class OverlayCache : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovc_", KV_TEST_SCRATCH};
    fs::path root() const { return dir / "cache"; }
    fs::path tier(const char* t, const char* seg = nullptr) const
    {
        // The tag directory must be the one this build reads; a library under another tag is not
        // indexed. A segment such as seg-kuseg is one more level below it.
        fs::path p = root() / "game" / t / "linux-x64" / "cg18_0bea7895_gc1234abcd_f2";
        return seg ? p / seg : p;
    }
    void SetUp() override
    {
        loader_reset();
        // Clears 0x20000 to 0x3FFFF, where the functions at 0x80020000 and 0x80030000 lie, so
        // their CRCs start from known bytes.
        std::memset(memory_get_ram_ptr() + 0x20000u, 0, 0x20000u);
    }
    void TearDown() override { loader_reset(); }
    // The fixture library as dir/stem.so with stem.ranges holding manifest.
    std::string install(const char* fixture, const fs::path& d, const std::string& stem, const std::string& manifest)
    {
        fs::create_directories(d);
        // The stem is free, so one fixture can stand for several regions and CRC fields without
        // being rebuilt.
        const fs::path so = d / (stem + ".so");
        // copy_file throws when the target exists, so a test cannot install the same stem twice in
        // one directory.
        fs::copy_file(fs::path(KV_OVERLAY_FIXTURES) / (std::string(fixture) + ".so"), so);
        kv_test::write_file(d / (stem + ".ranges"), std::vector<uint8_t>(manifest.begin(), manifest.end()));
        return so.string();
    }
    int init(const char* game = "game") { return overlay_loader_init(root().c_str(), game, k_hash); }
    std::string msg() const { return overlay_loader_last_msg(); }
};

// Its CRC is a fixed 0, not one taken from RAM, so it serves the tests that index, load or publish
// the library but do not dispatch to it. Those that do use live_manifest.
const std::string k_f20000 = "F 80020000 0\nR 80020000 10\n";

TEST(OverlayCacheName, AcceptsTheTwoFormsOnly)
{
    struct { const char* name; int ok; uint32_t region, crc; } cases[] = {
        {"8001A000_1234ABCD.so", 1, 0x8001A000u, 0x1234ABCDu},
        {"8001a000_1234abcd_00000001.so", 1, 0x8001A000u, 0x1234ABCDu},
        {"8001A000_1234ABCD.SO", 0, 0, 0},
        {"8001A000-1234ABCD.so", 0, 0, 0},
        {"8001A000_1234ABCD.dll", 0, 0, 0},
        {"8001A000_1234ABCD_0000001.so", 0, 0, 0},
        {"8001A000_1234ABCD-00000001.so", 0, 0, 0},
        {"8001A00G_1234ABCD.so", 0, 0, 0},
        {"8001A000_1234ABC.so", 0, 0, 0},
        {"8001A000_1234ABCD_0000000x.so", 0, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t region = 0, crc = 0;
        // Hex digits of either case are accepted, but the extension must be exactly ".so". The
        // longer form needs a third group of eight digits, which is checked but not returned.
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &crc), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(region, c.region) << c.name;
            EXPECT_EQ(crc, c.crc) << c.name;
        }
    }
    // A caller that only wants to know whether the name is valid may pass null for both results.
    EXPECT_EQ(psx_overlay_cache_name_parse("8001A000_1234ABCD.so", nullptr, nullptr), 1);
}

TEST_F(OverlayCache, ScansTiersAndSegmentsIntoTheIndex)
{
    install("good", tier("gcc"), "00020000_00000001", k_f20000);
    // The S line places the manifest in segment 0, which agrees with its seg-kuseg directory, so
    // this library also enters the lazy index.
    install("good", tier("tcc", "seg-kuseg"), "00020000_00000002", "S 0\nF 00020000 0\nR 80020000 10\n");
    // A KUSEG directory whose manifest names the default segment is left out of the lazy index.
    install("good", tier("gcc", "seg-kuseg"), "00020000_00000003", k_f20000);
    // Its name has neither accepted form, so it must not add to the count of three.
    kv_test::write_file(tier("gcc") / "not_a_library.so", {});
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(cache_index_count(), 3);
    std::vector<std::pair<uint32_t, int>> got;
    for (int i = 0; i < cache_index_count(); i++) {
        const CacheEntry* e = cache_entry(i);
        got.emplace_back(e->segment, e->rank);
        // The library with CRC field 3 is in the index, but its manifest disagrees with its
        // directory, so the lazy index cannot lead to it.
        EXPECT_EQ(e->manifest_indexed, e->crc != 3) << e->path;
    }
    // The gcc libraries have rank 2 and come before the tcc one with rank 1, although the tcc
    // library was installed second.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{0x80000000u, 2}, {0u, 2}, {0u, 1}}));
    EXPECT_EQ(g_lazy_count, 2);
    EXPECT_EQ(overlay_loader_is_candidate(0x80020000u), 1);
    // Four bytes into the function is inside its range, but the question here is about function
    // entries.
    EXPECT_EQ(overlay_loader_is_candidate(0x80020004u), 0);
    // A rescan adds nothing new and rebuilds the lazy index rather than appending to it.
    overlay_loader_rescan();
    EXPECT_EQ(cache_index_count(), 3);
    EXPECT_EQ(g_lazy_count, 2);
}

TEST_F(OverlayCache, PreflightSweepsOtherAbisAndStampsOnlyAClean)
{
    install("good", tier("gcc"), "00020000_00000001", k_f20000);
    // This fixture is refused by the preflight, so the tcc directory holds nothing that can be
    // indexed.
    install("abi", tier("tcc"), "00020000_00000002", k_f20000);
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(cache_index_count(), 1);
    EXPECT_EQ(cache_entry(0)->rank, k_tier_gcc);
    // The stamp is written in the directory where nothing was rejected and left out in the other,
    // so a bad library there is found again at the next scan.
    EXPECT_TRUE(fs::exists(tier("gcc") / ".abi_0002001e.ok"));
    EXPECT_FALSE(fs::exists(tier("tcc") / ".abi_0002001e.ok"));
    EXPECT_TRUE(fs::exists(tier("tcc") / "00020000_00000002.so"));  // never deleted
    EXPECT_NE(msg().find("abi preflight: rejected 1 stale DLL(s), kept 0 in"), std::string::npos) << msg();
    // The next scan repeats the preflight in the unstamped directory only.
    overlay_loader_rescan();
    EXPECT_EQ(cache_index_count(), 1);
    EXPECT_NE(msg().find("rejected 1 stale"), std::string::npos);
}

TEST_F(OverlayCache, BiosResidentShardsLoadAtInit)
{
    install("good", tier("gcc"), "00020000_00000001", k_f20000);
    // The .resident file beside the library is what has it loaded during init. The tcc library has
    // none, so it is indexed but waits for a dispatch.
    kv_test::write_file(tier("gcc") / "00020000_00000001.resident",
                        {'x', ' ', 'k', 'e', 's', 't', 'r', 'a', 'v', 'i', 'n', ' ', 'b', 'i', 'o', 's', ' ', 'r', 'e',
                         's', 'i', 'd', 'e', 'n', 't', ' ', 's', 'h', 'a', 'r', 'd', ' ', 'v', '1'});
    install("good", tier("tcc"), "00030000_00000001", "F 80030000 0\nR 80030000 10\n");
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(g_cand_count, 1);
    EXPECT_EQ(msg(), "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
    EXPECT_TRUE(cache_entry(0)->bios_resident);
    EXPECT_FALSE(cache_entry(1)->bios_resident);
}

TEST_F(OverlayCache, OtherCodegenTagIsReportedWhenNothingIsIndexed)
{
    install("good", root() / "game" / "gcc" / "linux-x64" / "cg17_0bea7895_gc1234abcd_f2", "00020000_00000001",
            k_f20000);
    // A cache built under another tag is no error: init succeeds with an empty index, and the
    // message is the sign that libraries exist but are not read.
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(cache_index_count(), 0);
    EXPECT_NE(msg().find("*** OVERLAY CACHE HASH MISMATCH: this build reads"), std::string::npos) << msg();
}

TEST_F(OverlayCache, GameIdsThatCouldNameAnotherDirectoryAreRefused)
{
    // The id becomes one directory below the cache root. An empty id, a dot name or a separator of
    // either kind would lead elsewhere.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
        loader_reset();
        EXPECT_EQ(init(bad), 0) << bad;
        EXPECT_NE(msg().find("does not name one directory"), std::string::npos) << bad;
        // After a refused id there is no accepted cache to publish into, so even a path below the
        // root is turned down.
        EXPECT_EQ(published_path_valid((root() / "x.so").c_str(), nullptr), 0);
    }
    loader_reset();
    // Hyphens, spaces and single dots inside a longer id are fine.
    EXPECT_EQ(init("SLUS-00001 v1.1"), 1);
}

TEST_F(OverlayCache, PublicationOnlyFromInsideTheRootAndOnlyOnce)
{
    const std::string so = install("good", tier("gcc"), "00020000_00000001", k_f20000);
    // Outside the root, reached through a link inside it.
    const std::string outside = install("good", dir / "elsewhere", "00030000_00000001", "F 80030000 0\nR 80030000 10\n");
    // The link has a valid name and lies inside the root, so only resolving it shows that the
    // library is elsewhere.
    fs::create_symlink(outside, tier("gcc") / "00030000_00000002.so");
    // Inside the root, but a name of another form.
    fs::copy_file(so, tier("gcc") / "library.so");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(g_cand_count, 0);

    char canon[OVERLAY_PUBLISHED_PATH];
    EXPECT_EQ(published_path_valid((tier("gcc") / "00030000_00000002.so").c_str(), canon), 0);
    EXPECT_EQ(overlay_loader_prepare_published((tier("gcc") / "00030000_00000002.so").c_str()), nullptr);
    EXPECT_EQ(overlay_loader_prepare_published((tier("gcc") / "library.so").c_str()), nullptr);
    EXPECT_EQ(overlay_loader_prepare_published((tier("gcc") / "00040000_00000001.so").c_str()), nullptr);  // absent

    // Relative parts resolve to the final path.
    const std::string roundabout = (tier("gcc") / ".." / "cg18_0bea7895_gc1234abcd_f2" / "00020000_00000001.so").string();
    // The canonical path is what gets checked and returned, so different spellings of one file end
    // in the same text.
    ASSERT_EQ(published_path_valid(roundabout.c_str(), canon), 1);
    EXPECT_EQ(std::string(canon), fs::canonical(so).string());

    // Publication has two steps: preparing gives a handle or null, and committing it returns 1
    // when the library was added and 0 when it was not.
    OverlayPrepared* first = overlay_loader_prepare_published(roundabout.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(first), 1);
    EXPECT_EQ(g_cand_count, 1);
    // Preparing a library that is already loaded still succeeds; the commit is where the duplicate
    // is found and the candidate count stays at 1.
    OverlayPrepared* second = overlay_loader_prepare_published(so.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(second), 0);
    EXPECT_EQ(g_cand_count, 1);

    // Nothing is committed while loading is frozen; a discarded one leaves nothing.
    overlay_loader_set_load_freeze(1);
    const std::string other = install("good", tier("tcc"), "00030000_00000001", "F 80030000 0\nR 80030000 10\n");
    // The freeze does not stop the preparation, only the commit, which returns 0.
    OverlayPrepared* frozen = overlay_loader_prepare_published(other.c_str());
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(frozen), 0);
    overlay_loader_set_load_freeze(0);
    // A prepared library that is not going to be committed has to be handed to discard instead.
    overlay_loader_discard_prepared(overlay_loader_prepare_published(other.c_str()));
    EXPECT_EQ(g_cand_count, 1);
}

// A rate of 0 is raised to 1, since checking every 0 calls has no meaning, and numbers may be
// written in hex: a budget of 0x100 is reported as 256 cycles.
TEST_F(OverlayCache, StartSwitchesSayWhatTheySet)
{
    struct { const char* var; const char* value; const char* msg; } cases[] = {
        {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
        {"PSX_OVERLAY_IRQ_RATELIMIT", "0", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
        {"PSX_OVERLAY_IRQ_BUDGET", "0x100", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 256 guest cycle(s)"},
        {"PSX_OVERLAY_IRQ_POST_PUMP", "yes", "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
        {"PSX_OVERLAY_DIFF", "1", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
        {"PSX_OVERLAY_DIFF_ADDR", "0x8001a000", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x8001A000"},
        {"PSX_OVERLAY_DIFF", "0", ""},  // a value beginning with '0' is off
    };
    for (const auto& c : cases) {
        // Each row starts from a reset loader, so neither the message nor the switch of the row
        // before it can satisfy the check.
        loader_reset();
        setenv(c.var, c.value, 1);
        EXPECT_EQ(init(), 1);
        unsetenv(c.var);
        EXPECT_EQ(msg(), c.msg) << c.var;
    }
    // The last row's "0" must leave the comparison off, and the reset must have cleared the mode
    // an earlier row switched on.
    EXPECT_EQ(g_diff.mode, 0);
}

TEST_F(OverlayCache, NativeBlockSeededFromTheEnvironment)
{
    setenv("PSX_NATIVE_BLOCK", "0x8001A000, 0x8001B000", 1);
    ASSERT_EQ(init(), 1);
    unsetenv("PSX_NATIVE_BLOCK");
    EXPECT_EQ(msg(), "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x8001A000, 0x8001B000'");
    uint32_t list[4] = {};
    ASSERT_EQ(overlay_loader_native_block_list(list, 4), 2);
    // Entries are kept as physical addresses, without the segment bits: 0x8001A000 becomes
    // 0x0001A000. 0xA001A000 therefore counts as present, and adding it returns the unchanged
    // count of 2.
    EXPECT_EQ(list[0], 0x0001A000u);
    EXPECT_EQ(list[1], 0x0001B000u);
    EXPECT_EQ(overlay_loader_native_block_add(0xA001A000u), 2);  // same physical address
    // Indices 2 to 63 add 62 entries to the two seeded ones, which fills the list at 64. The next
    // new address is refused with -1.
    for (uint32_t i = 2; i < 64; i++)
        overlay_loader_native_block_add(0x100000u + i * 4u);
    EXPECT_EQ(overlay_loader_native_block_add(0x200000u), -1);
    overlay_loader_native_block_clear();
    EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);
}

// A manifest for func_<addr> over len bytes of RAM as they are now.
std::string live_manifest(uint32_t addr, uint32_t len = 16)
{
    char buf[96];
    // The CRC is taken when this is called, so a test has to put the bytes it wants into RAM first
    // and may change them afterwards. The mask turns the guest address into an offset in RAM:
    // 0x80020000 gives 0x20000.
    std::snprintf(buf, sizeof buf, "F %08X %08X\nR %08X %X\n", addr,
                  crc32_compute(memory_get_ram_ptr() + (addr & 0x1FFFFFFFu), len), addr, len);
    return buf;
}

class OverlayDispatch : public OverlayCache {
protected:
    CPUState ctx{};
    // Taken when the fixture is constructed, before SetUp lowers the floor, so TearDown can put
    // the old value back.
    uint32_t floor_saved = g_overlay_region_floor;
    void SetUp() override
    {
        OverlayCache::SetUp();
        g_overlay_region_floor = 0x10000u;  // everything above is eligible
        // Register 4 carries the first argument and register 31 the return address. The fixture's
        // function at 0x80020000 answers 6 for 5, and pc equal to register 31 afterwards shows
        // that it returned.
        ctx.gpr[4] = 5;
        ctx.gpr[31] = 0x80010000u;
    }
    void TearDown() override
    {
        g_overlay_region_floor = floor_saved;
        OverlayCache::TearDown();
    }
};

TEST_F(OverlayDispatch, LoadsLazilyRunsNativelyAndLeavesDoubtsToTheInterpreter)
{
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u));
    // Before init the dispatch returns 0 and is not even counted as interpreted.
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0) << "nothing runs before the start";
    EXPECT_EQ(g_counters.interp_dispatches, 0u);
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(g_cand_count, 0);
    ASSERT_NE(g_overlay_native_candidates, 0) << "the lazy index is worth asking";

    // This call finds the library through the lazy index, loads it and runs the function, all in
    // one dispatch.
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1);
    EXPECT_EQ(g_cand_count, 1);
    EXPECT_EQ(ctx.gpr[2], 6u);
    EXPECT_EQ(ctx.pc, 0x80010000u);
    EXPECT_EQ(g_counters.native_dispatches, 1u);

    // The three addresses name the same physical bytes as 0x80020000 through other segments. A
    // candidate serves just the segment it was built for, so each goes to the interpreter and is
    // counted in alias_interp.
    struct { uint32_t addr; const char* why; } aliases[] = {
        {0xC0020000u, "KSEG2"}, {0x00020000u, "no KUSEG candidate"}, {0xA0020000u, "no KSEG1 candidate"}};
    for (const auto& a : aliases)
        EXPECT_EQ(overlay_loader_dispatch(&ctx, a.addr), 0) << a.why;
    EXPECT_EQ(g_counters.alias_interp, 3u);
    EXPECT_EQ(g_counters.alias_native, 0u);

    overlay_loader_set_native_exec(0);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0);
    overlay_loader_set_native_exec(1);
    overlay_loader_native_block_add(0x80020000u);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0);
    // One call was held back by the switch and one by the block list. Both had a matching native
    // function, so both count here while native_dispatches stays at 1.
    EXPECT_EQ(g_counters.would_run, 2u);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
    EXPECT_EQ(g_counters.native_dispatches, 1u);
}

TEST_F(OverlayDispatch, MissIsRememberedUntilAGenerationChanges)
{
    uint8_t* ram = memory_get_ram_ptr();
    // The byte is set just long enough for live_manifest to take its CRC, then cleared, so the
    // library does not match RAM at first.
    ram[0x30000u] = 0x21;  // the bytes the library was made from ...
    install("good", tier("gcc"), "00030000_00000001", live_manifest(0x80030000u));
    ram[0x30000u] = 0;  // ... are not in RAM yet
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80030000u), 0);
    ram[0x30000u] = 0x21;  // written behind the watch's back: the miss stands
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80030000u), 0);
    EXPECT_EQ(g_cand_count, 0);
    // Reporting the store changes the generation the remembered miss depends on, so the next
    // dispatch looks again and finds the bytes matching.
    overlay_watch_note_write(0x30000u, 1);  // the store as the bus reports it
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80030000u), 1);
    EXPECT_EQ(ctx.gpr[2], 10u);
    ram[0x30000u] = 0;

    // Frozen loading loads nothing.
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80040000u), 0);
}

// Continuation-style builds resume a native function at an address inside
// its ranges: the function that holds it, entered there, when its code still
// matches and it begins at its lowest range.
TEST_F(OverlayDispatch, RangeCandidatesResumeInsideTheirFunction)
{
    const uint32_t cps = g_psx_cps_mode;
    g_psx_cps_mode = 1;
    // Fits the two 8-byte ranges of the manifest below, since all 16 of their bytes are zero.
    const uint32_t zeros = crc32_compute(memory_get_ram_ptr() + 0x30000u, 16);
    char tail[96];  // func_80030000 begins above its lowest range: never a range candidate
    std::snprintf(tail, sizeof tail, "F 80030000 %08X\nR 80030000 8\nR 8002FF00 8\n", zeros);
    // The first function covers 0x20 bytes from 0x80020000, so 0x8002001C is its last word and
    // 0x80020020 is already outside.
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u, 0x20) + tail);
    ASSERT_EQ(init(), 1);

    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 1) << "the library loads for an address inside";
    // Loading the library adds both functions of its manifest, although only one was asked for.
    EXPECT_EQ(g_cand_count, 2);
    EXPECT_EQ(ctx.gpr[3], 0x80020008u) << "entered at the resume point";
    EXPECT_EQ(ctx.gpr[2], 6u);
    // Cleared so that the next check cannot pass on the value of the call before.
    ctx.gpr[3] = 0;
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x8002001Cu), 1) << "the last word of the range";
    EXPECT_EQ(ctx.gpr[3], 0x8002001Cu);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x8002001Cu), 1) << "the cached answer";
    EXPECT_EQ(g_counters.native_dispatches, 3u);

    struct { uint32_t addr; const char* why; } interpreted[] = {
        {0x80020020u, "past the range"}, {0xA0020008u, "no KSEG1 candidate"}, {0x80030004u, "not at its lowest range"}};
    for (const auto& a : interpreted)
        EXPECT_EQ(overlay_loader_dispatch(&ctx, a.addr), 0) << a.why;

    // Blocking works on the address that is dispatched, not just on the entry of the function
    // holding it.
    overlay_loader_native_block_add(0x80020008u);  // the resume point itself
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
    overlay_loader_native_block_clear();
    g_diff = {1, 0};  // a resumed function cannot be compared: the interpreter runs it
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 0);
    // With the comparison limited to another function this one runs natively again, so diff_gated
    // stays at 1 from the dispatch before.
    g_diff = {1, 0x80030000u};  // kept to a function unrelated to it
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 1);
    EXPECT_EQ(g_counters.diff_gated, 1u);
    g_diff = {0, 0};

    uint8_t* ram = memory_get_ram_ptr();
    ram[0x20004u] = 1;
    // The function was already found for this address, so the reported store is what makes the
    // loader check its bytes again.
    overlay_watch_note_write(0x20004u, 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 0) << "its code changed";
    ram[0x20004u] = 0;
    overlay_watch_note_write(0x20004u, 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 1) << "a cached answer is checked again";

    g_psx_cps_mode = 0;
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020008u), 0) << "only continuation-style builds resume";
    g_psx_cps_mode = cps;
}

// Every native call goes into the ring; the hot table counts calls by
// address only when asked; the post-dispatch pump checks interrupts at most
// once per cycle budget.
TEST_F(OverlayDispatch, NativeCallsLeaveTheirTraces)
{
    const uint32_t cps = g_psx_cps_mode;
    g_psx_cps_mode = 1;
    // The range has to reach past 0x80020400, which is dispatched below as a resume point; 0x410
    // bytes end at 0x80020410.
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u, 0x410));
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_OVERLAY_IRQ_POST_PUMP", "1", 1);
    setenv("PSX_OVERLAY_IRQ_BUDGET", "100000000", 1);
    ASSERT_EQ(init(), 1);
    // The switches are read during init, so they can go as soon as it returns and do not reach the
    // second init of this test.
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    unsetenv("PSX_OVERLAY_IRQ_POST_PUMP");
    unsetenv("PSX_OVERLAY_IRQ_BUDGET");

    for (uint32_t addr : {0x80020000u, 0x80020000u, 0x80020400u})  // the last shares the first's hot slot
        ASSERT_EQ(overlay_loader_dispatch(&ctx, addr), 1) << std::hex << addr;
    // Numbering starts at 1, so three calls leave the next number at 4, the newest entry in slot 3
    // and slot 0 unused.
    EXPECT_EQ(g_native_ring_seq, 4u);
    const RingEntry& newest = g_native_ring[3];
    EXPECT_EQ(newest.addr, 0x80020400u);
    EXPECT_EQ(newest.crc, g_cands[0].crc);
    EXPECT_EQ(newest.seq, 3u);
    EXPECT_EQ(newest.returned, 1);
    EXPECT_EQ(g_native_ring[0].seq, 0u) << "never written";
    EXPECT_EQ(overlay_loader_get_inprogress(), 0u) << "nothing runs now";

    // The two addresses are 0x400 apart and share a slot. The third call therefore replaces the
    // two counted for the first address and starts again at 1.
    ASSERT_EQ(hot_slot(0x80020000u), hot_slot(0x80020400u));
    EXPECT_EQ(g_hot[hot_slot(0x80020400u)].addr, 0x80020400u);
    EXPECT_EQ(g_hot[hot_slot(0x80020400u)].calls, 1u) << "another address starts the slot again";

    uint32_t on = 0, rate = 0;
    uint64_t suppressed = 0;
    overlay_loader_get_irq_suppress(reinterpret_cast<int*>(&on), &rate, &suppressed);
    EXPECT_EQ(suppressed, 2u) << "the first return checked; the next two fell inside the budget";

    // Resetting and starting again without the variables brings back the defaults that the checks
    // below expect.
    loader_reset();
    install("good", tier("tcc"), "00020000_00000002", live_manifest(0x80020000u, 0x410));
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1);
    EXPECT_EQ(g_hot[hot_slot(0x80020000u)].calls, 0u) << "the hot table is off by default";
    overlay_loader_get_irq_suppress(reinterpret_cast<int*>(&on), &rate, &suppressed);
    EXPECT_EQ(suppressed, 0u);
    g_psx_cps_mode = cps;
}

TEST_F(OverlayDispatch, LazyLoadingRemembersTheRegionsItExamined)
{
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u));
    ASSERT_EQ(init(), 1);
    uint32_t words[64] = {};
    // One bit stands for a 4 KiB page: page 0x40 is bit 64, the lowest bit of word 2, and page
    // 0x41 the one above it. The address of page 0x40 is 0x40000.
    words[2] = 3u;  // pages 0x40 and 0x41 written: one region
    dirty_ram_set_bitmap_words(words, 64);
    for (uint32_t addr : {0x80041000u, 0x80040000u, 0x80041004u, 0x80050000u})
        EXPECT_EQ(overlay_loader_dispatch(&ctx, addr), 0);
    // Three of the four addresses lie in the written region and share one entry at its start, even
    // though 0x80041000 in its second page was asked for first. 0x80050000 lies outside it and
    // gets an entry of its own.
    EXPECT_EQ(std::vector<uint32_t>(g_examined, g_examined + g_examined_count),
              (std::vector<uint32_t>{0x40000u, 0x50000u}));
    overlay_loader_clear_lazy_miss();
    EXPECT_EQ(g_examined_count, 0);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80041000u), 0);
    EXPECT_EQ(g_examined_count, 1);
    overlay_loader_rescan();
    EXPECT_EQ(g_examined_count, 0);
    // The loader's reset is not relied on for the bitmap, so the test clears it for whatever runs
    // next.
    words[2] = 0;
    dirty_ram_set_bitmap_words(words, 64);
}

TEST_F(OverlayDispatch, CachedCrcMeansEveryFunctionOfTheLibraryMatchesNow)
{
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u) + live_manifest(0x80030000u));
    ASSERT_EQ(init(), 1);
    // The arguments are the region and CRC field of the file name 00020000_00000001, not the
    // address and CRC of an F line.
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000u, 1), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000u, 2), 0) << "another CRC field";
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80020000u, 1), 0) << "another region";
    memory_get_ram_ptr()[0x30008u] = 1;
    // The byte belongs to the second function. The first still matches, but one mismatch is enough
    // for the answer to be 0.
    overlay_watch_note_write(0x30008u, 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00020000u, 1), 0) << "one function no longer matches";
    memory_get_ram_ptr()[0x30008u] = 0;
}

// A store into a running native function blacklists it for good, naming the
// store's PC; the active stack pops only what it pushed, and a checkpoint
// cannot set a depth outside it.
TEST_F(OverlayDispatch, StoresIntoRunningCodeBlacklistIt)
{
    install("good", tier("gcc"), "00020000_00000001", live_manifest(0x80020000u));
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1);
    // Starting values that differ from the expected zeros show that the call really writes both
    // results.
    int32_t depth = -1;
    uint32_t inprogress = 1;
    overlay_loader_native_nesting(&depth, &inprogress);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(inprogress, 0u);

    // 64 is the deepest level the stack can hold. The dispatch still runs, but pushes nothing, so
    // it must leave both the depth and the address in progress alone.
    overlay_loader_set_native_nesting(64, 0x80020000u);
    ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1);
    overlay_loader_native_nesting(&depth, &inprogress);
    EXPECT_EQ(depth, 64) << "a call past the stack's room pops nothing";
    EXPECT_EQ(inprogress, 0x80020000u);
    // A depth beyond the stack's room or below zero is ignored as a whole; the address passed with
    // it is not taken either.
    for (int32_t bad : {65, -1})
        overlay_loader_set_native_nesting(bad, 0x1234u);
    overlay_loader_native_nesting(&depth, &inprogress);
    EXPECT_EQ(depth, 64);
    EXPECT_EQ(inprogress, 0x80020000u);

    overlay_loader_set_native_nesting(1, 0x80020000u);
    // Index 0 is the one candidate loaded by the dispatch above, so the check below treats that
    // function as running.
    g_active_stack[0] = 0;  // as while func_80020000 runs
    g_debug_last_store_pc = 0x80012344u;
    EXPECT_EQ(overlay_loader_active_write_check(0x20010u, 4), 1) << "past its range";
    EXPECT_EQ(g_counters.self_mod, 0u);
    // The function covers 0x20000 to 0x2000F. Four bytes from 0x2000E reach 0x20011, so the store
    // overlaps its last two bytes, while the one at 0x20010 began just after them.
    EXPECT_EQ(overlay_loader_active_write_check(0x2000Eu, 4), 1);
    EXPECT_EQ(g_counters.self_mod, 1u);
    EXPECT_EQ(g_counters.self_mod_pc, 0x80012344u);
    EXPECT_EQ(g_counters.self_mod_addr, 0x2000Eu);
    EXPECT_EQ(g_counters.self_mod_size, 4u);
    EXPECT_EQ(msg(), "blacklist self-mod entry 0x80020000 (write 0x0002000E)");
    // Takes the pretended call off the stack again, so that the dispatch below starts from an
    // empty one.
    overlay_loader_set_native_nesting(0, 0);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0) << "blacklisted, though its bytes are unchanged";
    EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
}

TEST_F(OverlayCache, ModuleLayerFindsFunctionsAndOtherCodegenTags)
{
    const std::string so = install("good", dir / "lib", "00020000_00000001", k_f20000);
    // Opens the library directly, without init or an index, so this checks the module layer by
    // itself.
    void* lib = psx_overlay_posix_library_open(so.c_str());
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(psx_overlay_posix_library_entry(lib, 0x80020000u), nullptr);
    // An address without a function of its own gives null, even when it lies inside another
    // function's range.
    EXPECT_EQ(psx_overlay_posix_library_entry(lib, 0x80020004u), nullptr);
    EXPECT_NE(psx_overlay_posix_library_symbol(lib, "overlay_abi"), nullptr);
    psx_overlay_posix_library_close(lib);
    EXPECT_EQ(psx_overlay_posix_library_open((dir / "absent.so").c_str()), nullptr);

    const fs::path arch = root() / "game" / "gcc" / "linux-x64";
    install("good", arch / "cg17_0bea7895_gc1234abcd_f2", "00020000_00000001", k_f20000);
    // A tag directory without a library in it must not be reported as another build's cache.
    fs::create_directories(arch / "cg16_empty");
    char other[64] = "";
    // The second argument is the tag to leave out, so what comes back is a different tag that has
    // libraries.
    ASSERT_EQ(psx_overlay_posix_find_other_cache_tag(arch.c_str(), "cg18_0bea7895_gc1234abcd_f2", other, sizeof other), 1);
    EXPECT_STREQ(other, "cg17_0bea7895_gc1234abcd_f2");
    EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(arch.c_str(), "cg17_0bea7895_gc1234abcd_f2", other, sizeof other), 0)
        << "its own tag and one without libraries";
    // The name is 27 characters and needs 28 bytes with its terminator. With room for 8 the search
    // reports nothing rather than a shortened name.
    EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(arch.c_str(), "cg18_0bea7895_gc1234abcd_f2", other, 8), 0)
        << "a name that does not fit";
}

}  // namespace
