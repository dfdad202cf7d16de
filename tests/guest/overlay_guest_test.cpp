// Overlay code through the machine: a program's function is interpreted
// until an overlay library of it is loaded, then runs natively while its
// guest words are those the library was made from; a store into it hands it
// back to the interpreter, and the same words again make it native again.
// Either way the program computes what the interpreter alone computes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_memory.h"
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

}  // namespace
