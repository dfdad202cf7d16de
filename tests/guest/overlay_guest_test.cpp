// Overlay code through the machine: a program's function is interpreted
// until an overlay library of it is loaded (by the test, or by the loader
// from a cache when the code is first dispatched), then runs natively while
// its guest words are those the library was made from; a store into it
// hands it back to the interpreter, and the same words again make it native
// again. Either way the program computes what the interpreter alone computes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_memory.h"
#include "tests/guest/overlay_cache_fixture.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {

struct Outcome {
    std::vector<uint32_t> out;
    uint64_t cycles = 0;
};

// Runs ovl_native interpreted, with ovl_sum's library loaded first when
// library is given (a copy beside its manifest under dir).
Outcome run(const kv_test::ScratchDir* library)
{
    Outcome o;
    guest::Machine m("ovl_native", guest::k_interp);
    loader_reset();
    g_cfg.active = 1;  // as after the loader's start, without a cache
    if (library) {
        const uint32_t fn = m.symbol("ovl_sum"), end = m.symbol("ovl_end");
        const fs::path so = *library / "gcc/ovl_native.so";
        fs::create_directories(so.parent_path());
        fs::copy_file(KV_OVERLAY_LIB, so, fs::copy_options::overwrite_existing);
        char manifest[160];
        std::snprintf(manifest, sizeof manifest,
                      "# kestravin overlay provenance hosted-v1\nS 80000000\nF %08X %08X\nR %08X %X\n", fn,
                      crc32_compute(g_psx_ram + (fn & g_psx_ram_mask), end - fn), fn, end - fn);
        const std::string text = manifest;
        kv_test::write_file(*library / "gcc/ovl_native.ranges", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(load_one_dll(so.c_str(), nullptr), 1) << overlay_loader_last_msg();
    }
    EXPECT_TRUE(m.run()) << m.error();
    for (unsigned i = 0; i <= 4; i++)
        o.out.push_back(m.out(i));
    o.cycles = m.cycles();
    return o;
}

TEST(OverlayGuest, LoadedLibraryRunsTheFunctionWhileItsWordsAreUnchanged)
{
    const std::vector<uint32_t> want = {0x600D, 37, 142, 39, 25};
    const Outcome interpreted = run(nullptr);
    EXPECT_EQ(interpreted.out, want);
    EXPECT_EQ(g_counters.native_dispatches, 0u);

    kv_test::ScratchDir dir("overlay_guest_", KV_TEST_SCRATCH);
    const Outcome native = run(&dir);
    EXPECT_EQ(native.out, want) << "the rewritten slot must be the interpreter's";
    EXPECT_EQ(g_counters.native_dispatches, 3u) << "the first, second and fourth call";
    EXPECT_EQ(g_counters.invalidations, 1u);
    EXPECT_EQ(g_counters.revalidations, 1u);
    EXPECT_GT(g_counters.no_manifest, 0u) << "the rest of the translation";
    EXPECT_EQ(native.cycles, interpreted.cycles);
    loader_reset();
}

constexpr const char* k_game = "OVLFIXED";
constexpr uint32_t k_hash = 0x1234ABCDu;

struct Finish {
    std::vector<uint32_t> out;
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0, lo = 0;
    std::vector<uint8_t> ram;
    uint64_t cycles = 0;
};

// Runs ovl_fixed interpreted; with the loader started first on a cache in
// cache that holds the library of its code at 0x8001A000, when given.
Finish run_fixed(guest::Machine& m, const kv_test::ScratchDir* cache)
{
    loader_reset();
    if (cache) {
        const uint32_t fn = m.symbol("ovl_mix");
        EXPECT_EQ(fn, 0x8001A000u) << "the linker script's fixed section";
        kv_test::overlay_cache_put(kv_test::overlay_cache_dir(cache->path(), k_game, k_hash), KV_OVERLAY_FIXED_LIB,
                                   fn & 0x1FFFFFFFu, fn, m.symbol("ovl_end"));
        EXPECT_EQ(overlay_loader_init(cache->path().c_str(), k_game, k_hash), 1) << overlay_loader_last_msg();
        EXPECT_EQ(g_cand_count, 0) << "the library loads when its code is first dispatched";
    }
    EXPECT_TRUE(m.run()) << m.error();
    Finish f;
    for (unsigned i = 0; i < 16; i++)
        f.out.push_back(m.out(i));
    for (unsigned r = 0; r < 32; r++)
        f.gpr[r] = m.ctx.gpr[r];
    f.hi = m.ctx.hi;
    f.lo = m.ctx.lo;
    f.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
    f.cycles = m.cycles();
    return f;
}

TEST(OverlayGuest, CodeAtAFixedAddressRunsNativelyFromTheCacheUntilAByteOfItChanges)
{
    Finish interpreted;
    {
        guest::Machine m("ovl_fixed", guest::k_interp);
        interpreted = run_fixed(m, nullptr);
    }
    const std::vector<uint32_t> results(interpreted.out.begin(), interpreted.out.begin() + 5);
    EXPECT_EQ(results, (std::vector<uint32_t>{0x600D, 255, 126, 315, 93}));
    const std::vector<uint32_t> buffer(interpreted.out.begin() + 8, interpreted.out.end());
    EXPECT_EQ(buffer, (std::vector<uint32_t>{110, 140, 58, 78, 98, 118, 105, 82}));

    kv_test::ScratchDir cache("overlay_cache_", KV_TEST_SCRATCH);
    guest::Machine m("ovl_fixed", guest::k_interp);
    const Finish native = run_fixed(m, &cache);
    EXPECT_EQ(g_cand_count, 1) << overlay_loader_last_msg();
    EXPECT_EQ(g_counters.native_dispatches, 2u) << "the first call and the one with the old byte back";
    EXPECT_EQ(g_counters.alias_interp, 1u) << "the call through 0x0001A000: no candidate of KUSEG";
    EXPECT_EQ(g_counters.alias_native, 0u);
    EXPECT_EQ(g_counters.invalidations, 1u) << "the patched byte";
    EXPECT_EQ(g_counters.revalidations, 1u) << "the old byte back";
    EXPECT_EQ(native.out, interpreted.out);
    EXPECT_EQ(native.gpr, interpreted.gpr);
    EXPECT_EQ(native.hi, interpreted.hi);
    EXPECT_EQ(native.lo, interpreted.lo);
    EXPECT_TRUE(native.ram == interpreted.ram) << "native code stores what the interpreter stores";
    EXPECT_EQ(native.cycles, interpreted.cycles);

    // KSEG2 is no alias of RAM: the loader leaves it at once, and nothing runs it.
    const uint64_t native_before = g_counters.native_dispatches;
    m.ctx.pc = 0xC001A000u;
    EXPECT_FALSE(m.run(1));
    EXPECT_EQ(g_counters.alias_interp, 2u);
    EXPECT_EQ(g_counters.native_dispatches, native_before);
    loader_reset();
}

}  // namespace
