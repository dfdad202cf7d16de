// User BIOS modules without a real build: an executable's folder whose
// toolchain's builder is a double (fake_bios_builder.py, told what to print,
// publish and answer), module doubles built from bios_module_fake.c, and
// images forged to a known dump's CRC-32. The real builder and a module
// built by it are tested through the program (tests/frontend).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "psx_bios_module_codegen.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_bios_module.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_fntrace.h"
#include "tests/support/known_bios.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Follows a user's BIOS image from its identity by size and CRC-32 through the registry, the
// cached module and the builder to a loaded and registered back end. ModuleFolder lays out a fresh
// executable's folder for each test and steers the builder double through environment variables,
// while the double's log of argument vectors shows whether and how it ran. Rejections come from
// module doubles compiled to fail one check each. Registrations belong to the process and no test
// here undoes them, so the tests compare registry counts before and after rather than expect fixed
// numbers.
constexpr uint32_t k_scph1001 = 0x37157331u;
constexpr uint32_t k_size = 0x80000u;

// The variant picks one of the differently compiled doubles, such as "good", "abi" or "refuses".
// Each is a shared object with its own path, which is what loaded_as counts by.
std::string fake(const char* variant) { return std::string(KV_BIOS_MODULE_FAKES) + "/fake_" + variant + ".so"; }

// A file that cannot be opened reads as an empty string. builder_runs relies on this: before the
// first run there is no log, and the result is an empty list.
std::string read_text(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every progress report of a call.
std::vector<std::pair<float, std::string>> g_progress;
void on_progress(void*, float fraction, const char* text) { g_progress.emplace_back(fraction, text); }

// Standard output of the process (the notes, the builder's echo) into a file.
class StdoutCapture {
public:
    // Redirects descriptor 1 and not just the stdio stream, so output written by a child process
    // is caught as well. The flush comes first, or text already buffered would end up in the
    // capture file.
    explicit StdoutCapture(fs::path file) : m_file(std::move(file))
    {
        std::fflush(stdout);
        m_saved = dup(1);
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    // Call it once for each capture, since nothing else puts descriptor 1 back. The flush has to
    // come before dup2, or text still buffered would go to the real output and be missing from the
    // file.
    std::string finish()
    {
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        return read_text(m_file);
    }

private:
    fs::path m_file;
    int m_saved = -1;
};

// How many loaded objects the dynamic loader knows under this path.
int loaded_as(const std::string& path)
{
    struct Count {
        const std::string* path;
        int n;
    } c{&path, 0};
    // The callback returns 0 to go on to the next object, so the whole list is walked. Names are
    // compared as plain strings, so the caller has to spell the path just as it was given to the
    // loader.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* c = static_cast<Count*>(data);
            c->n += info->dlpi_name && *c->path == info->dlpi_name;
            return 0;
        },
        &c);
    return c.n;
}

// An executable's folder (the name has a quote, a dollar sign and a space)
// with the module toolchain: python, the builder double, a translator that
// is only a file, and tcc (a file too) unless asked otherwise.
class ModuleFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        exe = root.path() / "exe \"dir\" $HOME";
        lay_out_toolchain(exe, true);
        // Names the file in which the builder double logs its arguments, one line a run, for
        // builder_runs to read.
        setenv("KV_FAKE_BUILDER_ARGS", (root / "builder_runs").c_str(), 1);
        // No PATH: a C compiler found there makes gcc the choice
        // (autocompile_toolchain_available); compiler.txt and tcc/ alone
        // decide here.
        unsetenv("PATH");
        // The environment lasts as long as the process, so settings left by an earlier test would
        // otherwise steer this one's builder.
        for (const char* v : {"KV_FAKE_BUILDER_LINES", "KV_FAKE_BUILDER_MODULE", "KV_FAKE_BUILDER_EXIT"})
            unsetenv(v);
        g_progress.clear();
    }

    // The folder must not hold a toolchain yet, because create_symlink throws when the link
    // already exists. The translator and tcc are empty files, which is enough as the builder
    // double never runs them.
    static void lay_out_toolchain(const fs::path& exe_dir, bool tcc)
    {
        const fs::path t = exe_dir / "overlay_toolchain";
        fs::create_directories(t / "python");
        fs::create_symlink(KV_PYTHON, t / "python" / "python3");
        fs::create_symlink(KV_FAKE_BUILDER, t / "bios_module_build.py");
        write_text(t / "kestravin-bios", "");
        if (tcc)
            write_text(t / "tcc" / "tcc", "");
    }

    // A 512 KiB image whose CRC-32 is crc, under a name with a quote, a
    // dollar sign and spaces.
    std::string image(uint32_t crc, const std::string& name = "my \"bios\" $1.bin")
    {
        std::vector<uint8_t> bytes(k_size, 0x5A);
        // Changes the filler bytes so that the checksum comes out as crc. The image then passes
        // for a known dump without containing any BIOS code.
        kv_test::forge_crc32(bytes, crc);
        kv_test::write_file(root / name, bytes);
        return (root / name).string();
    }

    std::string cache_path(const fs::path& exe_dir, const char* stem = "SCPH1001", uint32_t crc = k_scph1001)
    {
        char buf[PSX_BIOS_MODULE_PATH_MAX];
        EXPECT_EQ(psx_bios_module_cache_path(exe_dir.c_str(), stem, crc, buf, sizeof buf), 1);
        return buf;
    }

    // The builder's runs so far, each its argument vector.
    std::vector<std::vector<std::string>> builder_runs()
    {
        // Reads just as much JSON as the log needs: brackets, commas and blanks outside quotes are
        // skipped, and each closing quote ends one argument. The line ["--dump", "my \"bios\""]
        // becomes the two arguments --dump and my "bios".
        std::vector<std::vector<std::string>> runs;
        std::istringstream in(read_text(root / "builder_runs"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            // One JSON list of strings a line; the test's strings escape
            // only quotes and backslashes.
            std::string cur;
            bool in_string = false;
            for (size_t i = 0; i < line.size(); i++) {
                const char c = line[i];
                if (!in_string) {
                    if (c == '"')
                        in_string = true;
                } else if (c == '\\') {
                    cur += line[++i];
                } else if (c == '"') {
                    args.push_back(cur);
                    cur.clear();
                    in_string = false;
                } else {
                    cur += c;
                }
            }
            runs.push_back(args);
        }
        return runs;
    }

    // Runs the real acquire and hands back its message, or an empty string on success. The buffer
    // starts as "untouched", so a failure that sets no message is told apart from one that does.
    // An empty exe_dir stands for the fixture's own folder.
    const PsxBiosBackend* acquire(const std::string& bios, int allow_build, std::string* message,
                                  const fs::path& exe_dir = {})
    {
        char why[256] = "untouched";
        const PsxBiosBackend* b =
            psx_bios_module_acquire(bios.c_str(), (exe_dir.empty() ? exe : exe_dir).c_str(), allow_build, why, sizeof why);
        *message = b ? "" : why;
        return b;
    }

    kv_test::ScratchDir root{"bios_module_", KV_TEST_SCRATCH};
    fs::path exe;
};

}  // namespace

// ---- identity, names and the cache path -------------------------------------------------------------

TEST(BiosModuleNames, TheKnownDumpsAndTheCachePath)
{
    const std::pair<uint32_t, const char*> known[] = {
        {0x37157331u, "SCPH-1001"}, {0xFF3EEB8Cu, "SCPH-5500"}, {0x8D8CB7E4u, "SCPH-5501"}, {0xD786F0B9u, "SCPH-5552"}};
    for (const auto& [crc, label] : known) {
        ASSERT_NE(psx_bios_module_known_id(crc, k_size), nullptr);
        EXPECT_STREQ(psx_bios_module_known_id(crc, k_size), label);
        // The CRC alone is not enough: the same value with a size of 524292 bytes is not
        // recognised.
        EXPECT_EQ(psx_bios_module_known_id(crc, k_size + 4), nullptr) << "512 KiB only";
    }
    EXPECT_EQ(psx_bios_module_known_id(0x12345678u, k_size), nullptr);

    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", PSX_BIOS_MODULE_CODEGEN_HASH);
    // The folder name carries the code-generation hash in lowercase hex, so a runtime with another
    // hash looks in another folder. The file name is the stem followed by the CRC in uppercase
    // hex.
    const std::string want = std::string("/opt/k/cache/bios/linux-x64/bm2_") + hash + "_f2/SCPH5501_8D8CB7E4.so";
    char buf[256];
    ASSERT_EQ(psx_bios_module_cache_path("/opt/k", "SCPH5501", 0x8D8CB7E4u, buf, sizeof buf), 1);
    EXPECT_EQ(buf, want);
    // The buffer also has to hold the terminating zero, so want.size() bytes are one too few and
    // want.size() + 1 are just enough.
    EXPECT_EQ(psx_bios_module_cache_path("/opt/k", "SCPH5501", 0x8D8CB7E4u, buf, want.size()), 0) << "no room for the end";
    EXPECT_EQ(psx_bios_module_cache_path("/opt/k", "SCPH5501", 0x8D8CB7E4u, buf, want.size() + 1), 1);
    EXPECT_EQ(psx_bios_module_cache_path(nullptr, "SCPH5501", 1, buf, sizeof buf), 0);
    EXPECT_EQ(psx_bios_module_cache_path("/opt/k", nullptr, 1, buf, sizeof buf), 0);
    EXPECT_EQ(psx_bios_module_cache_path("/opt/k", "SCPH5501", 1, nullptr, sizeof buf), 0);
}

// Nothing without a known identity touches the cache or the builder.
TEST_F(ModuleFolder, FilesWithoutAKnownIdentityAreRefusedUntouched)
{
    write_text(root / "empty.bin", "");
    fs::create_directories(root / "folder.bin");
    const std::string unknown = image(0x0BADF00Du, "unknown.bin");
    {
        // The inner block closes the stream, which puts the last byte on disk before the file is
        // examined. Seeking first avoids writing 8 MiB of data.
        std::ofstream big(root / "big.bin", std::ios::binary);
        big.seekp(0x800000);
        big.put('\0');  // 8 MiB and one byte
    }
    const std::pair<std::string, const char*> cases[] = {
        {(root / "missing.bin").string(), "cannot read the BIOS file"},
        {(root / "empty.bin").string(), "cannot read the BIOS file"},
        {(root / "folder.bin").string(), "cannot read the BIOS file"},
        {(root / "big.bin").string(), "cannot read the BIOS file"},
        {unknown, "no shipped profile matches this image (size/CRC)"},
    };
    for (const auto& [path, message] : cases) {
        std::string why;
        EXPECT_EQ(acquire(path, 1, &why), nullptr) << path;
        EXPECT_EQ(why, message) << path;
        // The cache query gives the same answer as acquire for these files. The checks after the
        // loop confirm that no cache folder was made and the builder was never started.
        EXPECT_EQ(psx_bios_module_is_cached(path.c_str(), exe.c_str()), 0);
    }
    EXPECT_FALSE(fs::exists(exe / "cache"));
    EXPECT_TRUE(builder_runs().empty());
}

// ---- the toolchain -------------------------------------------------------------------------------------

TEST_F(ModuleFolder, TheCompilerIsCompilerTxtsGccElseTcc)
{
    const std::string bios = image(k_scph1001);
    // Makes the builder fail after it has logged its arguments. Each case can then see which
    // compiler was chosen, while nothing gets registered that would answer the next acquire
    // without a build.
    setenv("KV_FAKE_BUILDER_EXIT", "1", 1);
    const fs::path t = exe / "overlay_toolchain";
    write_text(root / "cc", "");
    fs::create_directories(root / "a folder");
    struct Case {
        const char* name;
        const char* compiler_txt;  // null: none
        bool tcc;
        const char* compiler;      // null: not supported
        std::string path;
    };
    // A leading @ in the compiler.txt text stands for the scratch folder, whose path is not known
    // until the test runs. The rows show that the first line counts, with blanks and carriage
    // returns at its end dropped, and that a name which is no regular file falls back to tcc.
    const Case cases[] = {
        {"tcc alone", nullptr, true, "tcc", (t / "tcc" / "tcc").string()},
        {"a CRLF line", "@cc\r\n/second/line\n", true, "gcc", (root / "cc").string()},
        {"trailing blanks", "@cc  \r\r\n", false, "gcc", (root / "cc").string()},
        {"naming nothing", "\n", true, "tcc", (t / "tcc" / "tcc").string()},
        {"a missing file", "/no/such/gcc\n", true, "tcc", (t / "tcc" / "tcc").string()},
        {"a folder", "@a folder\n", true, "tcc", (t / "tcc" / "tcc").string()},
        {"no compiler at all", "/no/such/gcc\n", false, nullptr, ""},
    };
    for (const Case& c : cases) {
        // Each case starts without a compiler, a compiler.txt or a run log, so what the previous
        // one left cannot decide the choice or add to the count of runs.
        fs::remove_all(t / "tcc");
        fs::remove(t / "compiler.txt");
        fs::remove(root / "builder_runs");
        if (c.tcc)
            write_text(t / "tcc" / "tcc", "");
        if (c.compiler_txt) {
            std::string text = c.compiler_txt;
            // With a scratch folder /tmp/x, "@cc\r\n" becomes "/tmp/x/cc\r\n": joining with an
            // empty name leaves the slash at the end.
            if (text[0] == '@')
                text = (root / "").string() + text.substr(1);
            write_text(t / "compiler.txt", text);
        }
        EXPECT_EQ(psx_bios_module_supported(exe.c_str()), c.compiler ? 1 : 0) << c.name;
        std::string why;
        EXPECT_EQ(acquire(bios, 1, &why), nullptr);
        if (!c.compiler) {
            EXPECT_EQ(why, "no overlay toolchain beside the executable (or no compiler)") << c.name;
            EXPECT_TRUE(builder_runs().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(why, "bios_module_build.py exited 1 (see log above)") << c.name;
        const auto runs = builder_runs();
        ASSERT_EQ(runs.size(), 1u) << c.name;
        const std::vector<std::string>& a = runs[0];
        // Eight options with their values follow the script path, 17 entries in all. The last four
        // are --compiler, its name at index 14, the option named after it, and the compiler's path
        // at index 16.
        ASSERT_EQ(a.size(), 17u) << c.name;
        EXPECT_EQ(a[14], c.compiler) << c.name;
        EXPECT_EQ(a[15], std::string("--") + c.compiler) << c.name;
        EXPECT_EQ(a[16], c.path) << c.name;
    }
    int k = 0;
    // Taking away a single piece is enough to make the toolchain unsupported. Each round lays out
    // a folder of its own, and removing a symbolic link leaves its target alone.
    for (const char* missing : {"python/python3", "bios_module_build.py", "kestravin-bios"}) {
        SCOPED_TRACE(missing);
        const fs::path dir = root / ("without_" + std::to_string(k++));
        lay_out_toolchain(dir, true);
        fs::remove(dir / "overlay_toolchain" / missing);
        EXPECT_EQ(psx_bios_module_supported(dir.c_str()), 0);
    }
}

// ---- a build --------------------------------------------------------------------------------------------

// The builder gets every path as it is; its output, cut into lines, makes
// the progress; the module is loaded, registered and found again.
TEST_F(ModuleFolder, AKnownImageIsBuiltOnceWithItsProgressThenFound)
{
    const std::string bios = image(k_scph1001);
    // Ten characters more than the 1023 that are read at a time, so this one line is reported as
    // two pieces.
    const std::string long_line(1033, 'x');
    const std::string multi = "\xE2\x80\xA6";  // U+2026, three bytes
    // The text reaches 200 bytes with the ellipsis, one over the 199 a report keeps. A plain cut
    // would leave two of its three bytes, so the whole character has to go and 197 remain.
    std::string long_text = std::string(197, 'y') + multi + "tail\n";
    // Beyond the known steps, the lines cover leading blanks, a warning and an empty line that are
    // not reported, carriage returns before the line end, and a last line that has no end.
    write_text(root / "lines", "dump: 512 KiB\n  emit: translating\nwarning: opcode 0x2F at 0xBFC00180\n\n" +
                                   long_line + "\ncompile: 2 files\n" + long_text + "self-check: ok\r\n" +
                                   "odd line\r\nPSX_BIOS_MODULE_PUBLISHED /somewhere");
    setenv("KV_FAKE_BUILDER_LINES", (root / "lines").c_str(), 1);
    setenv("KV_FAKE_BUILDER_MODULE", fake("good").c_str(), 1);
    psx_bios_module_set_progress(on_progress, nullptr);
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), exe.c_str()), 0);

    StdoutCapture out(root / "stdout");
    std::string why;
    const PsxBiosBackend* b = acquire(bios, 1, &why);
    // Standard output is put back before the first assertion, so a failure message reaches the
    // console and not the capture file.
    const std::string log = out.finish();
    ASSERT_NE(b, nullptr) << why;
    EXPECT_STREQ(b->image->image_id, "FAKE");
    EXPECT_EQ(psx_bios_find("FAKE"), b) << "registered";
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    const std::string path = cache_path(exe);
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), exe.c_str()), 1);

    // Known steps come with a fixed fraction and mostly a text of their own; a line that matches
    // none is reported as it stands with -1.
    const std::vector<std::pair<float, std::string>> want = {
        {0.02f, "Starting the BIOS build\u2026"},
        {0.05f, "dump: 512 KiB"},
        {0.15f, "Recompiling your BIOS image\u2026"},
        {-1.0f, std::string(199, 'x')},  // the first 1023 characters, cut
        {-1.0f, std::string(10, 'x')},   // the rest of the line
        {0.3f, "Compiling the BIOS backend (this is the long step)\u2026"},
        {-1.0f, std::string(197, 'y')},  // not cut inside the ellipsis
        {0.9f, "Checking the built backend\u2026"},
        {-1.0f, "odd line"},
        {1.0f, "BIOS backend ready."},  // the last line, without an end
    };
    EXPECT_EQ(g_progress, want);

    const auto runs = builder_runs();
    ASSERT_EQ(runs.size(), 1u);
    const fs::path t = exe / "overlay_toolchain";
    const std::vector<std::string> args = {
        (t / "bios_module_build.py").string(), "--dump", bios, "--toolchain", t.string(), "--stem", "SCPH1001",
        "--out", path, "--flavor", "2", "--arch-abi", "linux-x64", "--compiler", "tcc", "--tcc",
        (t / "tcc" / "tcc").string()};
    // Compares whole vectors, so an added, dropped or reordered option fails as well. The quotes,
    // spaces and dollar sign in the paths would come out changed if a shell had parsed the
    // command.
    EXPECT_EQ(runs[0], args) << "the argument vector, nothing quoted or expanded";
    EXPECT_NE(log.find("psx_bios_module: building SCPH1001 backend from " + bios +
                       " with tcc (one-time; this can take a while)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("psx_bios_module: \"" + (t / "python" / "python3").string() + "\" \"" + args[0] +
                       "\" --dump \"" + bios + "\" --toolchain \""),
              std::string::npos)
        << "the command line, rendered for the log";
    EXPECT_NE(log.find("warning: opcode 0x2F at 0xBFC00180\n"), std::string::npos) << "the builder's output echoed";
    EXPECT_NE(log.find("psx_bios_module: loaded " + path + " (FAKE, CRC 37157331)\n"), std::string::npos) << log;
    EXPECT_EQ(std::string(psx_bios_module_last_message()), "loaded " + path + " (FAKE, CRC 37157331)");

    // Found in the registry from now on: nothing is loaded or run again.
    g_progress.clear();
    // Taken after the first success, so that an unchanged count shows the two further calls
    // registered nothing. The call with allow_build 0 succeeds too, since no build is needed any
    // more.
    const uint32_t count = psx_bios_registry_seeded_count();
    EXPECT_EQ(acquire(bios, 0, &why), b);
    EXPECT_EQ(acquire(bios, 1, &why), b);
    EXPECT_EQ(psx_bios_registry_seeded_count(), count);
    EXPECT_EQ(builder_runs().size(), 1u);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_EQ(loaded_as(path), 1);
    // The callback is kept between calls, so it is taken out again before the test ends.
    psx_bios_module_set_progress(nullptr, nullptr);
}

TEST_F(ModuleFolder, ABuildThatFailsSaysHow)
{
    const std::string bios = image(k_scph1001);
    std::string why;
    // With building not allowed, a missing module is reported as such and the builder is left
    // alone.
    EXPECT_EQ(acquire(bios, 0, &why), nullptr);
    EXPECT_EQ(why, "not built yet");
    EXPECT_TRUE(builder_runs().empty());

    struct Case {
        const char* exit;
        const char* module;  // what the builder publishes; null: nothing
        std::string message;
    } cases[] = {
        {"3", nullptr, "bios_module_build.py exited 3 (see log above)"},
        {"0", nullptr, "builder reported success but wrote no module"},
        {"0", "abi", "freshly built module rejected: ABI tag 00020003 != host 00020002"},
    };
    // The order of the cases matters: the module variable is set in the last one and never
    // cleared, so the two that publish nothing have to come first.
    for (const Case& c : cases) {
        setenv("KV_FAKE_BUILDER_EXIT", c.exit, 1);
        if (c.module)
            setenv("KV_FAKE_BUILDER_MODULE", fake(c.module).c_str(), 1);
        StdoutCapture out(root / "stdout");
        EXPECT_EQ(acquire(bios, 1, &why), nullptr);
        out.finish();
        EXPECT_EQ(why, c.message);
        // The third case did load its module in order to read the ABI tag, so this shows that a
        // rejected module is closed again.
        EXPECT_EQ(loaded_as(cache_path(exe)), 0) << c.message;
    }
    EXPECT_EQ(builder_runs().size(), 3u);
}

// A cached module is checked against this build and the very file: one
// that fails is unloaded, deleted and built again, once.
TEST_F(ModuleFolder, ARejectedCachedModuleIsDeletedAndBuiltOnce)
{
    const std::string bios = image(k_scph1001);
    char hash[64];
    // The "hash" double answers the runtime's hash plus 1, so the expected text is worked out from
    // the same constant and stays right when the hash changes.
    std::snprintf(hash, sizeof hash, "codegen hash %08x != host %08x", PSX_BIOS_MODULE_CODEGEN_HASH + 1u,
                  PSX_BIOS_MODULE_CODEGEN_HASH);
    const std::pair<const char*, std::string> cases[] = {
        {"abi", "ABI tag 00020003 != host 00020002"},
        {"hash", hash},
        {"other_image", "module built for another image (CRC 8D8CB7E4, 524288 bytes)"},
        {"no_init", "not a BIOS module (exports missing)"},
        {"refuses", "module init refused the callback tables"},
        {"incomplete", "module descriptor incomplete"},
    };
    for (const auto& [variant, message] : cases) {
        SCOPED_TRACE(variant);
        const std::string cached = cache_path(exe);
        fs::create_directories(fs::path(cached).parent_path());
        // copy_file throws if the target exists, so each round depends on the one before having
        // had its rejected module deleted.
        fs::copy_file(fake(variant), cached);
        // The query answers 1 even for a module that acquire is about to reject, so it promises a
        // file at the path and not a usable module.
        EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), exe.c_str()), 1);

        StdoutCapture out(root / "stdout");
        std::string why;
        // The rejection itself does not end the call. It goes on as if nothing were cached, so the
        // caller hears "not built yet" and the real reason is found in the log.
        EXPECT_EQ(acquire(bios, 0, &why), nullptr) << "no build allowed";
        const std::string log = out.finish();
        EXPECT_EQ(why, "not built yet");
        EXPECT_NE(log.find("psx_bios_module: cached module " + cached + " rejected: " + message + " (rebuilding)\n"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fs::exists(cached)) << "deleted";
        EXPECT_EQ(loaded_as(cached), 0) << "and unloaded";
    }
    EXPECT_TRUE(builder_runs().empty());

    // With a build allowed, the rejection ends in the fresh module.
    const std::string cached = cache_path(exe);
    // The rejected file and the fresh one share a path. Getting the good module's back end and a
    // load count of 1 proves that the old object was unloaded before the new one was opened.
    fs::copy_file(fake("abi"), cached);
    setenv("KV_FAKE_BUILDER_MODULE", fake("good").c_str(), 1);
    std::string why;
    const PsxBiosBackend* b = acquire(bios, 1, &why);
    ASSERT_NE(b, nullptr) << why;
    EXPECT_STREQ(b->image->image_id, "FAKE");
    EXPECT_EQ(builder_runs().size(), 1u) << "built once";
    EXPECT_EQ(loaded_as(cached), 1);
}

// ---- loading ---------------------------------------------------------------------------------------------

TEST_F(ModuleFolder, ALoadThatFailsLeavesNothingLoaded)
{
    write_text(root / "not_elf.so", "text");
    std::string why;
    char message[256];
    EXPECT_EQ(psx_bios_module_load((root / "none.so").c_str(), message, sizeof message), nullptr);
    EXPECT_STREQ(message, "module file missing");
    EXPECT_EQ(psx_bios_module_load((root / "not_elf.so").c_str(), message, sizeof message), nullptr);
    // Tests just the start of the message, because the rest is the dynamic loader's own wording.
    EXPECT_EQ(std::string(message).rfind("dlopen failed (", 0), 0u) << message;
    // Eight bytes hold seven characters and the terminating zero, so "module descriptor
    // incomplete" is cut to "module " with its blank.
    EXPECT_EQ(psx_bios_module_load(fake("incomplete").c_str(), message, 8), nullptr);
    EXPECT_STREQ(message, "module ") << "cut to the buffer";
    EXPECT_EQ(loaded_as(fake("incomplete")), 0);

    // Loading the same module again registers nothing twice.
    const uint32_t count = psx_bios_registry_seeded_count();
    const PsxBiosBackend* b = psx_bios_module_load(fake("good").c_str(), message, sizeof message);
    ASSERT_NE(b, nullptr) << message;
    EXPECT_EQ(psx_bios_module_load(fake("good").c_str(), message, sizeof message), b);
    // Two loads add one registration, and the count of loaded objects below stays at 1 as well.
    EXPECT_EQ(psx_bios_registry_seeded_count(), count + 1);
    EXPECT_EQ(loaded_as(fake("good")), 1);

    // The module was handed the runtime's table.
    void* h = dlopen(fake("good").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the module is already in memory, so a null here would
    // mean the load above did not keep it open. The dlclose gives back just this extra reference.
    ASSERT_NE(h, nullptr);
    auto seen = reinterpret_cast<const BiosModuleCallbacks* (*)(void)>(dlsym(h, "fake_seen_callbacks"))();
    dlclose(h);
    ASSERT_NE(seen, nullptr);
    BiosModuleCallbacks want;
    psx_bios_module_fill_callbacks(&want);
    EXPECT_EQ(seen->size, 192u);
    // Compares the table the module received with one filled afresh, byte for byte. The three
    // checks that follow tie single entries to the runtime's own functions and variables.
    EXPECT_EQ(std::memcmp(seen, &want, sizeof want), 0);
    EXPECT_EQ(want.fntrace_record, &fntrace_record);
    EXPECT_EQ(want.dispatch_depth, &g_psx_dispatch_depth);
    EXPECT_EQ(want.mod_dispatch_guest_function, &psx_mod_dispatch_guest_function);

    // A full registry takes no more.
    static PsxBiosImage images[PSX_BIOS_REGISTRY_MAX];
    // Static because the registry hands out the very pointers it was given and lives on after this
    // test, so the fillers must outlive the function.
    static PsxBiosBackend fillers[PSX_BIOS_REGISTRY_MAX];
    // Runs on the registry's count and not on i, since the good module and possibly others already
    // take up places. The index cannot pass the end of the arrays, as each round adds one entry.
    for (uint32_t i = 0; psx_bios_registry_seeded_count() < PSX_BIOS_REGISTRY_MAX; i++) {
        fillers[i].image = &images[i];
        ASSERT_EQ(psx_bios_register(&fillers[i]), 1);
    }
    EXPECT_EQ(psx_bios_module_load(fake("other_image").c_str(), message, sizeof message), nullptr);
    EXPECT_STREQ(message, "backend registry full");
    // The module passed its own checks and failed only for want of a place, and it still has to be
    // unloaded.
    EXPECT_EQ(loaded_as(fake("other_image")), 0);
}

// Folders are made for any cache path the length limit lets through.
TEST_F(ModuleFolder, DeepFoldersGetTheirCacheUpToTheLimit)
{
    const std::string bios = image(k_scph1001);
    setenv("KV_FAKE_BUILDER_MODULE", fake("good").c_str(), 1);
    // With an empty folder name, what remains is the fixed part, from the slash before cache to
    // the end of .so.
    const size_t tail = cache_path("").size();  // what the path adds to the folder
    // A folder whose cache path is path_length long, in components of 100.
    auto deep = [&](size_t path_length) {
        // Adds components of 100 until the rest fits in one last name of at most 251 characters,
        // below the usual limit of 255. For a folder of 1000 characters under a root of 60, seven
        // steps of 101 make 767, and a slash and 232 more characters end at exactly 1000.
        fs::path p = root.path();
        while (p.string().size() + 1 + 100 + 1 + 150 < path_length - tail)
            p /= std::string(100, 'd');
        return p / std::string(path_length - tail - p.string().size() - 1, 'e');
    };
    // A path of this length needs one byte more than the buffer has, for the terminating zero. The
    // folder below, one character shorter, fits exactly.
    const fs::path too_deep = deep(PSX_BIOS_MODULE_PATH_MAX);
    lay_out_toolchain(too_deep, true);
    std::string why;
    EXPECT_EQ(acquire(bios, 1, &why, too_deep), nullptr);
    EXPECT_EQ(why, "cache path too long");
    // The length is refused before the builder is started, so no time goes into a module that
    // could not be stored.
    EXPECT_TRUE(builder_runs().empty());

    const fs::path ok = deep(PSX_BIOS_MODULE_PATH_MAX - 1);
    // Makes sure the accepted folder really is a long one, so the test keeps its point if the
    // limit is ever lowered.
    ASSERT_GT(ok.string().size(), 1199u);
    lay_out_toolchain(ok, true);
    const PsxBiosBackend* b = acquire(bios, 1, &why, ok);
    ASSERT_NE(b, nullptr) << why;
    EXPECT_EQ(cache_path(ok).size(), PSX_BIOS_MODULE_PATH_MAX - 1);
    // The builder double was given a path whose cache folders did not exist yet, so a regular file
    // here shows that the whole chain was created.
    EXPECT_TRUE(fs::is_regular_file(cache_path(ok)));
}
