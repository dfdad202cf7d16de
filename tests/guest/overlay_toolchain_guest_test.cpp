// The overlay toolchain beside kestravin-run, end to end: a capture record
// of a cross-compiled program's function, written as the capture store
// writes it, is compiled by compile_overlays.py with gcc and with tcc into
// the cache; the published library passes the loader's publication checks
// and runs that function natively, and the program computes what the
// interpreter alone computes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/process.h"
#include "runtime/core/psx_memory.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {

const fs::path k_toolchain = KV_RUN_TOOLCHAIN;

// Standard base64 with padding, for the capture's bytes_b64 field. Three bytes become four
// characters; a lone last byte 0x4D becomes "TQ==", and no input gives an empty string.
std::string base64(const uint8_t* p, size_t n)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as zero, and p is not read there. The shifts below bind tighter
        // than the masks, so each picks one group of six bits.
        const uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < n ? k[v >> 6 & 63] : '=';
        out += i + 2 < n ? k[v & 63] : '=';
    }
    return out;
}

// Gives an empty string when the file is missing or empty.
std::string first_line(const fs::path& p)
{
    std::ifstream f(p);
    std::string line;
    std::getline(f, line);
    return line;
}

// Output callback for host_child_run. ctx must be the std::string passed beside it; appending lets
// the output arrive in several pieces.
void append(void* ctx, const char* bytes, std::size_t n) { static_cast<std::string*>(ctx)->append(bytes, n); }

// One run of the script: its exit status, -1 until it has run, its whole output, and the library
// paths it announced.
struct Toolchain {
    int status = -1;
    std::string output;
    std::vector<std::string> published;
};

// compile_overlays.py as the default command line runs it.
Toolchain compile(const kv_test::ScratchDir& dir, const char* compiler)
{
    std::vector<std::string> argv = {(k_toolchain / "python" / "python3").string(),
                                     (k_toolchain / "compile_overlays.py").string(),
                                     "--captures", (dir / "overlay_captures.json").string(),
                                     "--game-toml", (dir / "game.toml").string(),
                                     "--recompiler", (k_toolchain / "kestravin-game").string(),
                                     "--runtime-include", (k_toolchain / "include").string(),
                                     "--project-root", k_toolchain.string(),
                                     "--out-dir", (dir / "cache").string(),
                                     "--compiler", compiler};
    if (std::string(compiler) == "gcc")
        argv.insert(argv.end(), {"--gcc", first_line(k_toolchain / "compiler.txt")});
    else
        argv.insert(argv.end(), {"--tcc", (k_toolchain / "tcc" / "tcc").string()});
    Toolchain t;
    t.status = KestravinV4::host_child_run(argv, false, 4096, append, &t.output);
    std::istringstream lines(t.output);
    // rfind from position 0 matches only at the start of the line. The prefix with its space is 20
    // characters long, so substr(20) leaves just the path.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("PSX_SHARD_PUBLISHED ", 0) == 0)
            t.published.push_back(line.substr(20));
    return t;
}

// Cycles are kept beside the results because native code must also charge the same time as the
// interpreter.
struct Outcome {
    std::vector<uint32_t> out;
    uint64_t cycles = 0;
};

// Runs ovl_native interpreted; with a compiler, ovl_sum's capture is first
// compiled by the toolchain and its library published to the loader.
Outcome run(const char* compiler)
{
    Outcome o;
    // Built before the capture is written, since the function's bytes are read from the RAM this
    // machine has loaded.
    guest::Machine m("ovl_native", guest::k_interp);
    loader_reset();
    if (compiler) {
        kv_test::ScratchDir dir("overlay_toolchain_", KV_TEST_SCRATCH);
        const uint32_t fn = m.symbol("ovl_sum"), end = m.symbol("ovl_end");
        // Holds the address with its JSON quotes, 12 characters and the terminator, so it can be
        // pasted into the record wherever an address is wanted.
        char addr[16];
        std::snprintf(addr, sizeof addr, "\"0x%08X\"", fn);
        // A list of one capture. The function's start serves as load address, executed address,
        // dispatch entry and seed alike, and the entry is listed under kseg0 only. The size is a
        // plain number, the addresses are quoted hex.
        const std::string record = std::string("[\n  {\n    \"schema\": \"kestravin overlay capture v3\",\n") +
                                   "    \"load_addr\": " + addr + ",\n    \"size\": " + std::to_string(end - fn) +
                                   ",\n    \"guard_bytes\": 0,\n    \"bytes_b64\": \"" +
                                   base64(g_psx_ram + (fn & g_psx_ram_mask), end - fn) +
                                   "\",\n    \"executed_pcs\": [" + addr + "],\n    \"dispatch_entry_pcs\": [" + addr +
                                   "],\n    \"dispatch_entry_segments\": {\"kuseg\": [], \"kseg0\": [" + addr +
                                   "], \"kseg1\": []},\n    \"function_entry_pcs\": [],\n    \"seeds\": [" + addr +
                                   "]\n  }\n]\n";
        kv_test::write_file(dir / "overlay_captures.json", std::vector<uint8_t>(record.begin(), record.end()));
        // The id becomes a directory of the cache, checked in the published path below.
        // PSX_GUEST_BIN has to be a string literal, as it is joined to its neighbours at compile
        // time.
        const std::string toml = "[game]\nname = \"ovl_native\"\nid = \"OVL-TEST\"\nexe = \"" PSX_GUEST_BIN
                                 "/ovl_native.exe\"\n[recompiler]\nseeds = \"" PSX_GUEST_BIN "/ovl_native.seeds\"\n";
        kv_test::write_file(dir / "game.toml", std::vector<uint8_t>(toml.begin(), toml.end()));

        const Toolchain t = compile(dir, compiler);
        EXPECT_EQ(t.status, 0) << t.output;
        EXPECT_NE(t.output.find("\nPSX_SHARD_RESULT ok=1 failed=0 skipped=0\n"), std::string::npos) << t.output;
        EXPECT_EQ(t.published.size(), 1u) << t.output;
        if (t.published.size() == 1) {
            // Directories are game id, compiler and platform, then a tag of the form
            // overlay_cache_dir builds. The codegen version 18 and hash 0bea7895 are written out
            // here, so a change to either needs this string changed too; the config hash after gc
            // is left unchecked.
            EXPECT_NE(t.published[0].find(std::string("/cache/OVL-TEST/") + compiler + "/linux-x64/cg18_0bea7895_gc"),
                      std::string::npos)
                << t.published[0];
            // overlay_loader_init is not called in this test, so the loader is made active by hand
            // and pointed at the directory the script was given as --out-dir, before the library
            // is prepared.
            g_cfg.active = 1;
            g_cfg.root = (dir / "cache").string();
            // Publication takes two steps: prepare returns null when it refuses the library, and
            // only a non-null result is committed.
            OverlayPrepared* p = overlay_loader_prepare_published(t.published[0].c_str());
            EXPECT_NE(p, nullptr) << overlay_loader_last_msg();
            if (p) {
                EXPECT_EQ(overlay_loader_commit_published(p), 1) << overlay_loader_last_msg();
            }
        }
        // The same capture again is in the cache already.
        const Toolchain again = compile(dir, compiler);
        // A skipped capture is still a success: status 0, nothing compiled and no path announced.
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.output.find("PSX_SHARD_RESULT ok=0 failed=0 skipped=1\n"), std::string::npos) << again.output;
        EXPECT_TRUE(again.published.empty());
    } else {
        // The interpreted run has the loader active too, but with no library, so the two kinds of
        // run differ only in the native code.
        g_cfg.active = 1;
    }
    EXPECT_TRUE(m.run()) << m.error();
    for (unsigned i = 0; i <= 4; i++)
        o.out.push_back(m.out(i));
    o.cycles = m.cycles();
    return o;
}

// One interpreted run is the reference for both compilers. The third call of ovl_sum finds its
// words changed and is interpreted, which leaves three native dispatches. Each run resets the
// loader first, so the count is 3 for tcc as well and not 6.
TEST(OverlayToolchain, PublishedLibrariesOfGccAndTccGiveTheInterpretersResults)
{
    const Outcome interpreted = run(nullptr);
    EXPECT_EQ(interpreted.out, (std::vector<uint32_t>{0x600D, 37, 142, 39, 25}));
    for (const char* compiler : {"gcc", "tcc"}) {
        const Outcome native = run(compiler);
        EXPECT_EQ(native.out, interpreted.out) << compiler;
        EXPECT_EQ(g_counters.native_dispatches, 3u) << compiler << ": the first, second and fourth call";
        EXPECT_EQ(native.cycles, interpreted.cycles) << compiler;
        loader_reset();
    }
}

}  // namespace
