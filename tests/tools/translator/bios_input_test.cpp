// kestravin-bios from a raw image and the description of its entry points:
// the same module as from the linked ELF, and clear refusals of bad input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/translator/bios_input.h"

using namespace KestravinV4::translator;
namespace fs = std::filesystem;

namespace {

// Gives a test a directory named after itself, runs the kestravin-bios executable in a child
// process and keeps what it printed in m_said. Tests write their input with write(), call bios()
// for the exit status, then look at m_said or at the output read back with read().
class BiosInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::path(::testing::TempDir()) /
                ("kv_bios_input_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed never reached TearDown. Its leftover out.c would make a later
        // check that nothing was written fail.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    std::string write(const std::string& name, const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the child process finds the full text.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    static std::string read(const std::string& p)
    {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Returns the exit status, or -1 when popen failed or a signal ended the child, so a crash
    // cannot pass for the refusal status 1.
    int bios(const std::string& args)
    {
        // popen captures standard output alone, so 2>&1 is what brings error messages into m_said.
        // The shell splits args, which lets one string carry several options.
        std::string cmd = std::string("\"") + KV_KESTRAVIN_BIOS + "\" " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        m_said.clear();
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p))
            m_said += buf;
        // pclose waits for the child to end, so its output file is complete once bios() returns.
        int st = p ? pclose(p) : -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    fs::path m_dir;
    std::string m_said;
};

const std::string k_fixture = KV_BIOS_FIXTURE;
// The leading space lets this be appended straight after a file name.
const std::string k_module_args = " --guard 0x504:0x50C --prefix Fixture --image-id FIXTURE";

}  // namespace

// The description written from the ELF, with the raw image, gives the module
// the ELF gives, byte for byte.
TEST_F(BiosInput, TheRawImageAndItsDescriptionGiveTheModuleTheElfGives)
{
    ASSERT_EQ(bios("--describe " + k_fixture + ".elf -o " + path("fixture.entries")), 0) << m_said;
    ASSERT_EQ(bios(k_fixture + ".rom --entries " + path("fixture.entries") + k_module_args + " -o " + path("raw.c")), 0)
        << m_said;
    ASSERT_EQ(bios(k_fixture + ".rom --elf " + k_fixture + ".elf" + k_module_args + " -o " + path("elf.c")), 0) << m_said;
    // read() gives an empty string for a file it cannot open, so two missing files would compare
    // equal. The exit statuses asserted above rule out a failed run first.
    EXPECT_EQ(read(path("raw.c")), read(path("elf.c")));
}

TEST_F(BiosInput, DescriptionLinesAreCheckedLineByLine)
{
    BiosDescription d;
    std::string error;
    ASSERT_TRUE(parse_bios_description("# ours\nreset 0xBFC00000\nkernel 0xBFC01000 0x500 0x100\nshell BFC00200\n"
                                       "deliver_event_ret 0x540\nguard 0x504 0x50C\nentry 0x520 handler\n",
                                       "bios.entries", d, error))
        << error;
    EXPECT_TRUE(d.kernel);
    EXPECT_EQ(d.kernel_rom, 0xBFC01000u);
    EXPECT_EQ(d.kernel_ram, 0x500u);
    EXPECT_EQ(d.kernel_size, 0x100u);
    EXPECT_EQ(d.shell, 0xBFC00200u);
    EXPECT_EQ(d.deliver_event_ret, 0x540u);
    ASSERT_EQ(d.guards.size(), 1u);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].line, 7u);
    EXPECT_EQ(d.names.at(0x520u), "handler");

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"reset 0xBFC00000\nstart 0xBFC00000\n", "bios.entries:2: malformed line 'start 0xBFC00000'"},
        {"kernel 0xBFC01000 0x500\n", "bios.entries:1: malformed line"},
        {"shell 0xBFC00200 extra\n", "bios.entries:1: malformed line"},
        {"entry 0xBFC0020G\n", "bios.entries:1: malformed line"},
        {"\nshell 0xBFC00202\n", "bios.entries:2: the address 0xBFC00202 is not word-aligned"},
        {"reset 0xBFC00000\nreset 0xBFC00000\n", "bios.entries:2: reset is given twice"},
        {"guard 0x50C 0x504\n", "bios.entries:1: a guarded window is START END"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // d still holds the values of the good description here, so just the result and the
        // message are checked.
        EXPECT_FALSE(parse_bios_description(c.text, "bios.entries", d, error));
        // rfind with position 0 matches at the start of the string or not at all, so the table may
        // give a message's beginning and leave out its tail.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// A BIOS image of the wrong size, a malformed description, or an entry that
// lies in no code: a message naming the file (and line), and no output.
TEST_F(BiosInput, BadInputNamesTheFileAndWritesNothing)
{
    const std::string rom = read(k_fixture + ".rom");
    // The cases depend on this size: half of it is 262144 bytes, and the window at 0xBFC7FF00 with
    // 0x200 bytes ends 0x100 past the image's end at 0xBFC80000.
    ASSERT_EQ(rom.size(), 0x80000u);
    const std::string good = write("good.entries", "reset 0xBFC00000\n");
    // The write() calls run while the table is built, so the description files exist before the
    // first run. The two size cases share a good description, which leaves the image as the one
    // thing wrong.
    const struct {
        const char* what;
        std::string image, entries;
        std::string named, message;
    } cases[] = {
        {"a short image", rom.substr(0, 0x40000), good, "short.rom",
         "a BIOS image has 524288 bytes (512 KiB), this one 262144"},
        {"a long image", rom + std::string(4, '\0'), good, "long.rom", "a BIOS image has 524288 bytes (512 KiB), this one more"},
        {"a malformed line", rom, write("bad.entries", "reset 0xBFC00000\nkernel here\n"), "bad.entries:2:",
         "malformed line 'kernel here'"},
        {"an entry in no code", rom, write("far.entries", "reset 0xBFC00000\n\nentry 0x00200000\n"), "far.entries:3:",
         "the entry 0x00200000 lies neither in the ROM's code nor in the kernel copy"},
        {"a kernel window past the image", rom, write("window.entries", "kernel 0xBFC7FF00 0x500 0x200\n"),
         "window.entries", "the kernel window at ROM 0xBFC7FF00 does not fit the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // When the message should name the image, the image is written under that name. Otherwise
        // it is bios.rom and the name looked for is the description's.
        const std::string image = write(c.named.find(".rom") != std::string::npos ? c.named : "bios.rom", c.image);
        EXPECT_EQ(bios(image + " --entries " + c.entries + " -o " + path("out.c")), 1);
        EXPECT_NE(m_said.find(c.named), std::string::npos) << m_said;
        EXPECT_NE(m_said.find(c.message), std::string::npos) << m_said;
        EXPECT_FALSE(fs::exists(path("out.c")));
    }
}
