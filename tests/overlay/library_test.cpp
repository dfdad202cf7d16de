// Loading overlay libraries: the checks a library and its manifest must
// pass, what a refusal leaves behind (nothing), the candidates an accepted
// one registers, the service table its initialisation receives, loaded
// pairs, and the refusal of whole libraries when the candidate table runs
// short. The libraries are the fixtures of overlay_fixture.c, copied under
// the build tree beside manifests the tests write.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "mods/mod_runtime.h"
#include "platform/clock.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {

// The CRC-32 the manifest must give for n bytes of RAM at phys.
uint32_t ram_crc(uint32_t phys, uint32_t n) { return crc32_compute(memory_get_ram_ptr() + phys, n); }

// Runs the loader on real shared libraries, each a private copy with its own manifest.
// loader_reset() clears the global candidate, owner and cache tables before each test, so counts
// and candidate numbers can be checked from zero.
class OverlayLibrary : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovl_", KV_TEST_SCRATCH};
    void SetUp() override
    {
        loader_reset();
        g_cfg.active = 1;  // as after the loader's start, without a cache
        // Zeroes 0x20000 to 0x3FFFF, where the fixtures' functions at 0x80020000 and 0x80030000
        // have their guest code, so that a manifest's CRC has known bytes to match or miss.
        std::memset(memory_get_ram_ptr() + 0x20000u, 0, 0x20000u);
    }
    // The fixture library `fixture` as dir/rel.so, with rel.ranges holding manifest.
    std::string install(const char* fixture, const std::string& rel, const std::string& manifest)
    {
        const fs::path so = dir / (rel + ".so");
        // The first directory of rel matters: the loader takes the tier from it, gcc or tcc.
        fs::create_directories(so.parent_path());
        // Each test library has to be a file of its own, because dlopen gives back the existing
        // mapping when the same file is opened again. The copy throws if the target exists, so a
        // test can't use one name twice.
        fs::copy_file(fs::path(KV_OVERLAY_FIXTURES) / (std::string(fixture) + ".so"), so);
        kv_test::write_file(dir / (rel + ".ranges"), std::vector<uint8_t>(manifest.begin(), manifest.end()));
        return so.string();
    }
    // RTLD_NOLOAD gives a handle only if the library is already open, but that handle counts as a
    // reference. Without the dlclose the question itself would keep the library mapped and a later
    // check for its closing would fail.
    static bool mapped(const std::string& path)
    {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    }
    // Looks up a symbol in a library that the loader holds open. The handle is closed before
    // returning, so the pointer is good only while the loader keeps its own; null means not mapped
    // or no such symbol.
    template <typename T>
    static T fixture_symbol(const std::string& path, const char* name)
    {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        T f = h ? reinterpret_cast<T>(dlsym(h, name)) : nullptr;
        if (h)
            dlclose(h);
        return f;
    }
    std::string msg() const { return overlay_loader_last_msg(); }
};

// One function at 0x80020000 over 16 bytes (CRC 0: stale over zeroed RAM).
std::string f20000() { return "F 80020000 0\nR 80020000 10\n"; }

TEST_F(OverlayLibrary, RefusedLibrariesAreClosedAndLeaveNothing)
{
    // Each case fails one check. The pair fixture carries the value 1234ABCD: it is refused with a
    // manifest that has no P line and with one that is off by one, and a library without a pair
    // value is refused when its manifest has one.
    struct { const char* fixture; std::string manifest; std::string message; } cases[] = {
        {"abi", f20000(), "ABI/flavor mismatch in %s: dll=0x2001D runtime=0x2001E"},
        {"wrong_func", f20000(), "manifest/export mismatch in %s: missing func_80020000 -- rejecting whole DLL"},
        {"no_flush", f20000(), "no ABI-v11 cycle flush export in %s"},
        {"no_init", f20000(), "no overlay_init in %s"},
        {"good", "P 5\n" + f20000(), "DLL/manifest pair mismatch in %s"},
        {"pair", f20000(), "DLL/manifest pair mismatch in %s"},
        {"pair", "P 1234ABCE\n" + f20000(), "DLL/manifest pair mismatch in %s"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name per case, since several use the same fixture.
        const std::string path = install(c.fixture, "gcc/refused" + std::to_string(n++), c.manifest);
        EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0) << c.fixture;
        std::string want = c.message;
        want.replace(want.find("%s"), 2, path);
        EXPECT_NE(msg().find(want), std::string::npos) << msg();
        EXPECT_FALSE(mapped(path)) << c.fixture << " is still open";
    }
    // Checked after all seven refusals together: a candidate or owner left by any one of them
    // would show here.
    EXPECT_EQ(g_cand_count, 0);
    EXPECT_EQ(g_owner_count, 0);
    EXPECT_EQ(g_overlay_native_candidates, 0);
    EXPECT_EQ(overlay_loader_is_candidate(0x20000u), 0);

    const std::string kuseg = install("good", "gcc/kuseg", "S 0\nF 00020000 0\nR 80020000 10\n");
    // Sets by hand the segment that the index holds for the library's directory. The manifest
    // gives its function at 00020000, which is segment 0, so the two disagree and the library is
    // refused.
    cache_entry(cache_index_add(kuseg, k_tier_gcc, 0x20000u, 1, 1))->segment = 0x80000000u;
    EXPECT_EQ(load_one_dll(kuseg.c_str(), nullptr), 0);
    EXPECT_EQ(msg(), "manifest " + (dir / "gcc/kuseg.ranges").string() +
                         " names segment 0x00000000, not its directory's 0x80000000 -- DLL left to interpreter");
    EXPECT_FALSE(mapped(kuseg));

    const std::string bare = (dir / "gcc/bare.so").string();
    fs::copy_file(fs::path(KV_OVERLAY_FIXTURES) / "good.so", bare);
    EXPECT_EQ(load_one_dll(bare.c_str(), nullptr), 0);
    // The three escaped bytes are the UTF-8 form of the dash in the loader's message.
    EXPECT_EQ(msg(), "no/empty manifest " + (dir / "gcc/bare.ranges").string() + " \xE2\x80\x94 DLL left to interpreter");
    // A range of length 0 makes the only record unusable, and a manifest without usable records is
    // treated like a missing one.
    const std::string broken = install("good", "gcc/broken", "F 80020000 0\nR 80020000 0\n");
    EXPECT_EQ(load_one_dll(broken.c_str(), nullptr), 0);
    EXPECT_NE(msg().find("no/empty manifest"), std::string::npos);
    EXPECT_FALSE(mapped(broken));
}

TEST_F(OverlayLibrary, AcceptedLibraryRegistersItsManifestFunctionsAndCountsTheRest)
{
    char manifest[64];
    // The CRC of the 16 bytes really in RAM makes the candidate valid at once; the fixed CRC of 0
    // used elsewhere would leave it stale and never dispatched.
    std::snprintf(manifest, sizeof manifest, "F 80020000 %08X\nR 80020000 10\n", ram_crc(0x20000u, 0x10));
    const std::string path = install("good", "gcc/ovl", manifest);
    // The result is the number of candidates registered. The fixture also exports func_80030000,
    // but without a manifest record nothing says which bytes it stands for, so it is only counted.
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 1);
    EXPECT_EQ(msg(), "loaded " + path + " -> 1 candidates (1 no-manifest)") << "func_80030000 has no record";
    EXPECT_EQ(g_counters.no_manifest, 1u);
    EXPECT_TRUE(mapped(path));
    EXPECT_EQ(g_owner_count, 1);
    EXPECT_EQ(g_overlay_native_candidates, 1);
    ASSERT_EQ(g_cand_count, 1);
    const Candidate& c = g_cands[0];
    EXPECT_EQ(c.phys, 0x20000u);
    EXPECT_EQ(c.segment, 0x80000000u);
    EXPECT_EQ(c.tier, k_tier_gcc);
    EXPECT_EQ(c.state, k_cand_valid);
    EXPECT_EQ(c.start[0], 0x20000u) << "ranges are kept physical";
    // Only a function's entry is a candidate. 0x20004 lies inside its range but can't be entered.
    EXPECT_EQ(overlay_loader_is_candidate(0x20000u), 1);
    EXPECT_EQ(overlay_loader_is_candidate(0x20004u), 0);

    // The fixture's initialisation ran once, with the table everyone gets.
    const auto inits = fixture_symbol<int (*)(void)>(path, "fixture_inits");
    const auto table = fixture_symbol<const OverlayCallbacks* (*)(void)>(path, "fixture_table");
    ASSERT_TRUE(inits && table);
    EXPECT_EQ(inits(), 1);
    EXPECT_EQ(table(), overlay_loader_callbacks());

    // Natively at its entry: v0 = a0 + 1, back to ra, its library's flush run.
    CPUState ctx{};
    ctx.gpr[4] = 41;
    ctx.gpr[31] = 0x80010000u;
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1);
    EXPECT_EQ(ctx.gpr[2], 42u);
    EXPECT_EQ(ctx.pc, 0x80010000u);
    EXPECT_EQ(fixture_symbol<int (*)(void)>(path, "fixture_flushes")(), 1);
    // The flush pointer is set only while a library's code is running and is null again
    // afterwards.
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    // The same physical address through another segment: the candidate belongs to segment
    // 0x80000000 and doesn't answer for 0xA0000000.
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0xA0020000u), 0) << "no candidate of KSEG1";

    // A write into its code: stale, and the interpreter has the address.
    memory_get_ram_ptr()[0x20004u] = 1;
    // The test writes to RAM behind the runtime's back, so it has to report the write itself.
    // Without the report the loader would have no reason to check the candidate's CRC again.
    overlay_watch_note_write(0x20004u, 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0);
    EXPECT_EQ(g_cands[0].state, k_cand_stale);
    memory_get_ram_ptr()[0x20004u] = 0;
    overlay_watch_note_write(0x20004u, 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 1) << "the same bytes again: valid again";
}

TEST_F(OverlayLibrary, TccBuiltLibraryIsReadTheSameWay)
{
    const std::string path = install("tcc_good", "tcc/ovl", f20000() + "F 80030000 0\nR 80030000 8\n");
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 2) << msg();
    EXPECT_EQ(msg(), "loaded " + path + " -> 2 candidates (0 no-manifest)");
    ASSERT_EQ(g_cand_count, 2);
    // The tier comes from the tcc directory the library was installed in.
    EXPECT_EQ(g_cands[0].tier, k_tier_tcc);
    CPUState ctx{};
    ctx.gpr[4] = 21;
    // Called straight from the table, because the CRC of 0 leaves the candidate stale and the
    // dispatcher would decline it. The index gives the slot for the address, and the slot's head
    // the candidate.
    g_cands[g_cand_index[cand_index_find(0x30000u)].head].fn(&ctx);
    EXPECT_EQ(ctx.gpr[2], 42u) << "func_80030000 doubles a0";
}

// Libraries reach the runtime through this table by position, so the order is a binary interface:
// a slot added or moved in the middle would make a library built for the old order call the wrong
// function.
TEST_F(OverlayLibrary, ServiceTableHoldsItsFiftyTwoSlotsInOrder)
{
    const OverlayCallbacks* t = overlay_loader_callbacks();
    // Must hold before the table is read as an array of 52 pointers, or the loops below would run
    // past its end.
    ASSERT_EQ(sizeof *t, 52 * sizeof(void*));
    const void* const* slot = reinterpret_cast<const void* const*>(t);
    // Slot 7 is the one empty slot. Slot 19 is compared with itself because its function has no
    // address the test could name, so the check below that it isn't null is its only real one.
    const void* want[52] = {
        reinterpret_cast<const void*>(overlay_dispatch_call_probed), reinterpret_cast<const void*>(overlay_ci_wrapper),
        reinterpret_cast<const void*>(overlay_ci_at_wrapper), reinterpret_cast<const void*>(overlay_cpu_charge),
        reinterpret_cast<const void*>(gte_execute), reinterpret_cast<const void*>(psx_syscall),
        reinterpret_cast<const void*>(psx_unknown_dispatch), nullptr,
        reinterpret_cast<const void*>(psx_restore_state_escape), &g_psx_call_bail, &g_psx_bail_first,
        &g_psx_bail_resolved, reinterpret_cast<const void*>(psx_ws_backdrop_x),
        reinterpret_cast<const void*>(psx_ws_x_margin), reinterpret_cast<const void*>(psx_ws_sprite_tag),
        reinterpret_cast<const void*>(psx_ws_backdrop_value), reinterpret_cast<const void*>(psx_native_bad_entry),
        reinterpret_cast<const void*>(psx_cyc_load_word_slow), reinterpret_cast<const void*>(psx_cyc_load_half_slow),
        slot[19] /* the byte load: an out-of-line copy of the inline helper */,
        reinterpret_cast<const void*>(psx_cyc_lwc2_read), reinterpret_cast<const void*>(psx_icache_fetch_fn),
        reinterpret_cast<const void*>(psx_muldiv_set), reinterpret_cast<const void*>(psx_muldiv_stall),
        reinterpret_cast<const void*>(psx_mult_latency_s), reinterpret_cast<const void*>(psx_mult_latency_u),
        reinterpret_cast<const void*>(psx_gte_stall), reinterpret_cast<const void*>(psx_gte_read),
        reinterpret_cast<const void*>(psx_slice_block_impl), reinterpret_cast<const void*>(gte_read_data),
        reinterpret_cast<const void*>(gte_read_ctrl), reinterpret_cast<const void*>(gte_write_data),
        reinterpret_cast<const void*>(gte_write_ctrl), reinterpret_cast<const void*>(psx_rfe_mark_escape),
        reinterpret_cast<const void*>(psx_ws_player_x_bound), reinterpret_cast<const void*>(gte_precision_store_word),
        reinterpret_cast<const void*>(psx_ws_depth_bound), reinterpret_cast<const void*>(psx_ws_plane_nx),
        reinterpret_cast<const void*>(psx_ws_xclip_bound), reinterpret_cast<const void*>(psx_ws_cull_keep_result),
        reinterpret_cast<const void*>(psx_ws_aspect_cone_result), reinterpret_cast<const void*>(psx_ws_angle_widen),
        reinterpret_cast<const void*>(psx_game_text_native_ok), &pgxp_hooks_table,
        reinterpret_cast<const void*>(psx_ws_screen_x_bound), reinterpret_cast<const void*>(psx_mod_function_entry),
        &g_debug_last_store_pc, reinterpret_cast<const void*>(psx_ws_masked_reject),
        reinterpret_cast<const void*>(psx_ws_nclip_branch), reinterpret_cast<const void*>(psx_ws_cull_scale),
        reinterpret_cast<const void*>(gte_nclip_exact_sign), reinterpret_cast<const void*>(psx_mod_instruction),
    };
    for (int i = 0; i < 52; i++)
        EXPECT_EQ(slot[i], want[i]) << "slot " << i;
    EXPECT_NE(slot[19], nullptr);
    for (int i = 0; i < 52; i++)
        EXPECT_EQ(slot[i] == nullptr, i == 7) << "slot " << i;
    EXPECT_EQ(overlay_loader_callbacks(), t) << "one table for every caller";
}

TEST_F(OverlayLibrary, PairsAreOneTierAndProvenanceAndTheGccLibraryHeadsTheChain)
{
    const std::string hosted = "# kestravin overlay provenance hosted-v1\nP 1234ABCD\n" + f20000();
    const std::string orphan = "# kestravin overlay provenance orphan-v1\nP 1234ABCD\n" + f20000();
    const std::string first = install("pair", "gcc/a", hosted);
    EXPECT_EQ(load_one_dll(first.c_str(), nullptr), 1);
    const std::string twin = install("pair", "gcc/b", hosted);
    // -1 sets a duplicate apart from a refusal, which is 0, and from a number of new candidates.
    // The twin passed the checks, but its mapping is closed and the first library's candidates
    // serve for both.
    EXPECT_EQ(load_one_dll(twin.c_str(), nullptr), -1);
    EXPECT_EQ(msg(), "validated duplicate overlay pair in " + twin + " -- reusing canonical candidate bundle");
    EXPECT_EQ(g_counters.pair_aliases, 1u);
    EXPECT_FALSE(mapped(twin));
    EXPECT_EQ(g_cand_count, 1);
    EXPECT_EQ(g_owner_count, 1) << "a duplicate is no owner";

    const std::string other = install("pair", "gcc/c", orphan);
    EXPECT_EQ(load_one_dll(other.c_str(), nullptr), 1) << "another provenance is another pair";
    // The directory is in capitals and still means the tcc tier.
    const std::string tcc = install("pair", "TCC/d", hosted);
    EXPECT_EQ(load_one_dll(tcc.c_str(), nullptr), 1) << "another tier is another pair";
    ASSERT_EQ(g_cand_count, 3);
    EXPECT_EQ(g_cands[2].tier, k_tier_tcc);

    // The chain of 0x20000: the gcc candidates first, the newest of them ahead.
    const int32_t slot = cand_index_find(0x20000u);
    ASSERT_GE(slot, 0);
    std::vector<int32_t> chain;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        chain.push_back(c);
    // Candidates 0 and 1 are the gcc ones and 1 is the newer, so it leads. Candidate 2 was
    // registered last of all but is tcc, and goes behind both.
    EXPECT_EQ(chain, (std::vector<int32_t>{1, 0, 2}));

    // An unknown provenance marker doesn't spoil the library, it only rules out sharing. Both
    // copies load and register a candidate of their own.
    const std::string unmarked = install("pair", "gcc/e", "# kestravin overlay provenance hosted-v2\nP 1234ABCD\n" + f20000());
    EXPECT_EQ(load_one_dll(unmarked.c_str(), nullptr), 1);
    const std::string unmarked_twin = install("pair", "gcc/f", "# kestravin overlay provenance hosted-v2\nP 1234ABCD\n" + f20000());
    EXPECT_EQ(load_one_dll(unmarked_twin.c_str(), nullptr), 1) << "a pair of unknown provenance is never matched";
}

// Addresses 64 KiB apart share their first index slot: each probes on to
// the next slot, and every one of them is found again (also past one whose
// own first slot lies in between).
TEST_F(OverlayLibrary, AddressIndexFindsEveryCollidingAddress)
{
    auto fn = [](CPUState*) {};
    OverlayManRecord r{};
    r.valid = 1;
    r.nranges = 1;
    r.len[0] = 4;
    std::vector<uint32_t> addrs;
    for (uint32_t k = 0; k < 6; k++)
        addrs.push_back(0x20000u + 0x10000u * k);
    // This is 0x90004, whose own first slot is the one after the shared slot and is already taken
    // by a colliding address. It has to probe on from there.
    addrs.push_back(0x20000u + 0x10000u * 7 + 4u);
    for (uint32_t phys : addrs) {
        r.addr = r.start[0] = 0x80000000u | phys;
        ASSERT_EQ(cand_register(phys, fn, &r, 0, k_tier_gcc), 1);
    }
    for (size_t i = 0; i < addrs.size(); i++) {
        const int32_t slot = cand_index_find(addrs[i]);
        ASSERT_GE(slot, 0) << std::hex << addrs[i];
        EXPECT_EQ(g_cands[g_cand_index[slot].head].phys, addrs[i]);
        // Different addresses never share a slot's chain, so each head is the one candidate
        // registered for that address, numbered in order of registration.
        EXPECT_EQ(g_cand_index[slot].head, static_cast<int32_t>(i));
    }
    // 0x80000 has the same first slot but was never registered. The search has to pass all the
    // colliding entries and stop at an empty slot.
    EXPECT_EQ(cand_index_find(0x20000u + 0x10000u * 6), -1);
}

TEST_F(OverlayLibrary, ShortCandidateTableSuppressesACachedLibraryWhole)
{
    OverlayManRecord r{};
    r.valid = 1;
    r.nranges = 1;
    r.len[0] = 4;
    auto fn = [](CPUState*) {};
    // Fills the table up to eight free places, at addresses from 0x80100000 up so that none
    // coincides with the libraries under test.
    for (int i = 0; i < k_cand_cap - 8; i++) {
        r.addr = r.start[0] = 0x80100000u + 4u * static_cast<uint32_t>(i);
        ASSERT_EQ(cand_register(r.addr & k_phys, fn, &r, 0, k_tier_gcc), 1);
    }
    std::string manifest;
    for (uint32_t i = 0; i < 10; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "F %08X 0\nR %08X 4\n", 0x80020000u + 4 * i, 0x80020000u + 4 * i);
        manifest += line;
    }
    const std::string path = install("good", "gcc/ovl_00010000", manifest);
    // The index already knows that the manifest has ten records, which is how the loader can
    // refuse the library without opening it. Ten don't fit in eight places, and registering only
    // some would leave the library half in use.
    const int entry = cache_index_add(path, k_tier_gcc, 0x10000u, 10, 10);
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0);
    EXPECT_EQ(msg(), "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + path +
                         " (10 manifest candidates, 8 slots remain); native coverage is falling back to the interpreter");
    EXPECT_TRUE(cache_entry(entry)->suppressed);
    // The counter grows by the manifest's ten candidates and not by the two that were too many.
    EXPECT_EQ(g_counters.cand_overflow, 10u);
    EXPECT_FALSE(mapped(path)) << "never opened";
    // One candidate would fit in the eight free places, but a suppressed entry stays suppressed
    // whatever count is asked for.
    EXPECT_EQ(cache_entry_suppress_for_shortfall(entry, 1), 1) << "suppressed for good";
    EXPECT_EQ(cache_entry_suppress_for_shortfall(entry + 1, 10), 0) << "outside the index";

    // The table full: a cached library needs its indexed count and ends
    // warming for good; outside the index the whole pair is refused after
    // its checks.
    for (int i = k_cand_cap - 8; i < k_cand_cap; i++) {
        r.addr = r.start[0] = 0x80100000u + 4u * static_cast<uint32_t>(i);
        ASSERT_EQ(cand_register(r.addr & k_phys, fn, &r, 0, k_tier_gcc), 1);
    }
    // A single registration in a full table returns 0 and adds one to the overflow counter, 10 + 1
    // = 11.
    EXPECT_EQ(cand_register(0x20000u, fn, &r, 0, k_tier_gcc), 0);
    EXPECT_EQ(g_counters.cand_overflow, 11u);
    const std::string warm = install("good", "gcc/warm", f20000());
    // The manifest has one record but the index says 3. The message below gives 3, which shows
    // that the decision rests on the index.
    const int warm_entry = cache_index_add(warm, k_tier_gcc, 0x10000u, 1, 3);
    EXPECT_EQ(load_one_dll(warm.c_str(), nullptr), 0);
    EXPECT_NE(msg().find("suppressing " + warm + " (3 manifest candidates, 0 slots remain)"), std::string::npos) << msg();
    EXPECT_TRUE(cache_entry(warm_entry)->suppressed);
    EXPECT_EQ(image_warm_start(0), 0) << "warming is over for lack of capacity";
    // This one isn't in the index, so there is no entry to suppress. The message counts the one
    // record of its manifest.
    const std::string loose = install("good", "gcc/loose", f20000());
    EXPECT_EQ(load_one_dll(loose.c_str(), nullptr), 0);
    EXPECT_EQ(msg(), "*** CANDIDATE TABLE SHORTFALL (32768): rejecting complete " + loose +
                         " pair (1 manifest candidates); native coverage is falling back to the interpreter");
    EXPECT_FALSE(mapped(loose));
    // The table was filled by calling cand_register directly, and no library was accepted, so
    // there are no owners.
    EXPECT_EQ(g_owner_count, 0);
}

TEST_F(OverlayLibrary, WarmingMapsQueuedLibrariesAndACancelledOneIsClosed)
{
    const std::string a = install("good", "gcc/warm_a", f20000());
    const std::string b = install("good", "gcc/warm_b", f20000());
    const int ea = cache_index_add(a, k_tier_gcc, 0x10000u, 1, 1);
    // Eight records is the most that warming takes. The next two entries fall outside: one has
    // nine records, the other belongs to region 0x20000.
    const int eb = cache_index_add(b, k_tier_gcc, 0x10000u, 8, 8);
    cache_index_add(install("good", "gcc/warm_big", f20000()), k_tier_gcc, 0x10000u, 9, 9);
    cache_index_add(install("good", "gcc/warm_low", f20000()), k_tier_gcc, 0x20000u, 1, 1);

    // Warming can be switched off from the environment; then nothing is queued, although two
    // entries qualify.
    setenv("PSX_OVERLAY_IMAGE_WARM", "no", 1);
    EXPECT_EQ(image_warm_start(0), 0);
    unsetenv("PSX_OVERLAY_IMAGE_WARM");

    // The count of warmed libraries runs on through the whole process, so only the difference is
    // checked.
    const int32_t loaded0 = g_overlay_image_warm_loaded.load();
    // The argument is a time on the monotonic clock, here 300 ms ahead. The delay leaves time to
    // cancel one entry before the warming thread gets to it.
    EXPECT_EQ(image_warm_start(KestravinV4::host_clock_mono_ns() + 300'000'000u), 2)
        << "region 0x10000, one to eight records";
    // Cancelled while still queued: the state stays cancelled and the thread skips the entry.
    // Cancelling a mapped entry, as at the end of this test, closes the mapping and goes back to
    // idle.
    image_warm_cancel(eb);
    EXPECT_EQ(cache_entry(eb)->warm_state.load(), k_warm_cancelled);
    while (g_overlay_image_warm_pending.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cache_entry(ea)->warm_state.load(), k_warm_mapped);
    EXPECT_TRUE(mapped(a));
    EXPECT_EQ(cache_entry(eb)->warm_state.load(), k_warm_cancelled) << "never mapped";
    EXPECT_FALSE(mapped(b));
    EXPECT_EQ(g_overlay_image_warm_loaded.load(), loaded0 + 1);

    // The loader takes over: the warm mapping is closed again.
    image_warm_cancel(ea);
    EXPECT_EQ(cache_entry(ea)->warm_state.load(), k_warm_idle);
    EXPECT_FALSE(mapped(a));
}

// A rescan's preflight removes an entry while the warming thread still has
// it queued: the removed one is never mapped, and the last entry, moved
// into its slot, is warmed where it now is.
TEST_F(OverlayLibrary, WarmingFollowsAnEntryTheIndexMovesAndDropsTheOneItRemoves)
{
    const std::string a = install("good", "gcc/move_a", f20000());
    const std::string b = install("good", "gcc/move_b", f20000());
    const int ea = cache_index_add(a, k_tier_gcc, 0x10000u, 1, 1);
    cache_index_add(b, k_tier_gcc, 0x10000u, 1, 1);
    ASSERT_EQ(image_warm_start(KestravinV4::host_clock_mono_ns() + 300'000'000u), 2);
    // Removal fills the gap with the last entry, so b moves from slot 1 to slot 0 while it is
    // still queued. From here on the old indices no longer hold, and b has to be looked up at 0.
    cache_index_remove(ea);
    ASSERT_EQ(cache_index_count(), 1);
    while (g_overlay_image_warm_pending.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cache_entry(0)->path, b);
    EXPECT_EQ(cache_entry(0)->warm_state.load(), k_warm_mapped);
    EXPECT_TRUE(mapped(b));
    EXPECT_FALSE(mapped(a));
    image_warm_cancel(0);
    EXPECT_FALSE(mapped(b));
}

// The autocompile prepare thread sets the last message when a publication
// finds no cache root while the emulation thread sets and reads its own:
// every read is one whole message, never a mix of two.
TEST_F(OverlayLibrary, LastMessageIsWholeWhileThePrepareThreadSetsAnother)
{
    // A root that doesn't exist makes every publication fail at the same step, so the other thread
    // can only ever set this one message.
    g_cfg.root = (dir / "no_such_root").string();
    const std::string rejected = "publication rejected: cache root " + g_cfg.root + " does not canonicalize";
    // 200 equal letters that differ from the other message: a text with parts of both, or one cut
    // short, equals neither.
    const std::string own(200, 'x');
    std::atomic<bool> stop{false};
    std::thread prepare([&] {
        while (!stop.load())
            EXPECT_EQ(overlay_loader_prepare_published("/tmp/00020000_00000001.so"), nullptr);
    });
    int torn = 0;
    for (int i = 0; i < 20000; i++) {
        set_msg("%s", own.c_str());
        // Copied into a string before comparing, so that both comparisons look at the same text.
        const std::string got = overlay_loader_last_msg();
        torn += got != own && got != rejected;
    }
    // The thread loops until it sees the flag, so the flag must be set before the join or the join
    // would never return.
    stop.store(true);
    prepare.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
