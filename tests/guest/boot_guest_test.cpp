// Our BIOS boots discs: from the reset vector through the CD-ROM controller
// (its ports, interrupts and DMA channel 3) to SYSTEM.CNF, the boot EXE, its
// files through cdrom: and a second EXE by LoadExec; and every disc it
// cannot boot ends in the shell's message, with nothing run. The discs are
// made at build time by boot_discs.py; each case runs against the gcc and
// the tcc build of the program's translation.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "tests/harness/guest_harness.h"

using guest::BiosMachine;

namespace {

std::string disc(const std::string& name) { return std::string(KV_BOOT_DISCS) + "/" + name + ".cue"; }

// discgen.pattern(n, seed): byte i is (i % 251 + seed) & 0xFF.
uint8_t pattern(uint32_t i, uint32_t seed) { return static_cast<uint8_t>(i % 251 + seed); }
constexpr uint32_t k_file_bytes = 5000, k_file_seed = 7;

// Frames a boot may take before a test gives up on it, and the frames after
// which a refusal is checked (its message comes within a quarter of them).
constexpr uint32_t k_frames = 240, k_refusal_frames = 60;

class GuestBoot : public ::testing::TestWithParam<const char*> {
protected:
    // The plain BIOS with the disc (empty: no disc) in the drive, run until
    // the guest ends or the frame limit; true when the guest ended.
    bool boot(const std::string& name, uint32_t frames = k_frames)
    {
        m.reset();  // the old machine's teardown resets what the new one set up
        m = std::make_unique<BiosMachine>("", "disc_main", GetParam());
        if (!name.empty()) {
            EXPECT_TRUE(m->insert_disc(disc(name))) << name;
        }
        return m->run_frames(frames);
    }
    uint32_t out(unsigned i) const { return m->out(i); }
    uint8_t byte(uint32_t addr) const { return static_cast<uint8_t>(m->word(addr & ~3u) >> (8 * (addr & 3u))); }
    std::string str(uint32_t addr) const
    {
        std::string s;
        for (char c; (c = static_cast<char>(byte(addr))) != 0 && s.size() < 64; addr++)
            s.push_back(c);
        return s;
    }

    std::unique_ptr<BiosMachine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestBoot, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestBoot, BootsSystemCnfsExeWhichReadsItsFilesAndLoadExecsASecond)
{
    ASSERT_TRUE(boot("boot")) << "the second EXE ended the run";
    EXPECT_EQ(guest::tty_lines(), (std::vector<std::string>{"main: args [hello world]",
                                                            "main: starting the second program",
                                                            "second: started by LoadExec"}));
    EXPECT_EQ(out(0), 0x5EC0u) << "the second EXE's main returned";
    EXPECT_EQ(out(1), 0x5EC0D000u) << "with the second file's header";
    EXPECT_LE(out(2), 0x801FE000u) << "on the stack LoadExec gave";
    EXPECT_GT(out(2), 0x801FD000u);
    // What the boot EXE saw.
    EXPECT_EQ(out(3), 4u) << "TCB";
    EXPECT_EQ(out(4), 0x10u) << "EVENT";
    EXPECT_EQ(out(5), 0x801FFF00u) << "STACK";
    const struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {7, 1000, "lseek from the start"}, {8, 4000, "read stops at the end of the file"},
        {9, 5000, "lseek from the current position"}, {10, 0, "read at the end"},
        {11, 4990, "lseek from the end"}, {12, 10, "read of the last bytes"},
        {14, 0xFFFFFFFFu, "open of a missing file"}, {15, 2, "its error: not found"},
        {16, 0xFFFFFFFFu, "read of a closed descriptor"}, {17, 3, "firstfile/nextfile over DATA\\*"},
        {18, 100, "FILE?.BIN matches FILE2.BIN"}, {19, 0, "... and not FILE.BIN"},
        {20, 1, "cd"}, {23, 1, "CdReadSector"}, {24, 1, "LoadTest"}, {25, 0x5EC0D000u, "LoadTest's header"},
        {26, 1, "CdAsyncSeekL and its completion event"}, {27, 1, "CdAsyncReadSector"},
        {28, 1, "CdAsyncGetStatus"}, {29, 0x02, "the drive's status: motor on, nothing else"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(out(c.idx), c.want) << c.what;
    EXPECT_GE(out(6), 2u) << "a descriptor of its own";
    EXPECT_EQ(out(13), out(6)) << "close";
    EXPECT_GE(out(21), 2u) << "open relative to cd's directory";
    EXPECT_GT(out(22), 16u) << "CdGetLbn";

    // The bytes: read through cdrom: after a seek, the tail, a whole sector.
    const uint32_t file = 0x801E0000u, tail = 0x801E1000u, sector = 0x801E1100u, names = 0x801E1900u;
    for (uint32_t i = 0; i < 4000; i++)
        ASSERT_EQ(byte(file + i), pattern(1000 + i, k_file_seed)) << "byte " << 1000 + i;
    for (uint32_t i = 0; i < 10; i++)
        ASSERT_EQ(byte(tail + i), pattern(4990 + i, k_file_seed)) << "tail byte " << i;
    for (uint32_t i = 0; i < 2048; i++) {
        ASSERT_EQ(byte(sector + i), pattern(i, k_file_seed)) << "sector byte " << i;
        ASSERT_EQ(byte(0x801E2000u + i), pattern(i, k_file_seed)) << "asynchronous sector byte " << i;
    }
    EXPECT_EQ(str(names), "FILE.BIN");
    EXPECT_EQ(str(names + 20), "FILE2.BIN");
    EXPECT_EQ(str(names + 40), "NOTES.TXT");
}

TEST_P(GuestBoot, WithoutSystemCnfPsxExeBoots)
{
    ASSERT_TRUE(boot("no_cnf"));
    EXPECT_EQ(guest::tty_lines().front(), "main: args []");
    EXPECT_EQ(out(5), 0x801FFF00u) << "the default stack";
}

TEST_P(GuestBoot, SystemCnfInAnyCaseWithOddSpacingAndLineFeeds)
{
    ASSERT_TRUE(boot("odd_cnf"));
    EXPECT_EQ(guest::tty_lines().front(), "main: args []");
    EXPECT_EQ(out(3), 6u) << "tcb=6";
    EXPECT_EQ(out(4), 0x20u) << "EVENT\\t=20";
    EXPECT_EQ(out(5), 0x801FFE00u) << "stack in lower case";
    EXPECT_LE(out(2), 0x801FFE00u) << "the program runs on it";
    EXPECT_GT(out(2), 0x801FF000u);
}

// Nothing bootable: the shell's message, and the EXE never ran.
TEST_P(GuestBoot, DiscsThatCannotBootEndInTheShellsMessage)
{
    const struct { const char* disc; const char* line; } cases[] = {
        {"", "shell: no bootable disc: no disc in the drive"},
        {"missing_exe", "shell: no bootable disc: cannot boot cdrom:\\NOPE.EXE;1: not found"},
        {"no_boot_line", "shell: no bootable disc: SYSTEM.CNF has no BOOT line"},
        {"long_cnf", "shell: no bootable disc: SYSTEM.CNF has no BOOT line"},
        {"huge_exe", "shell: no bootable disc: cannot boot cdrom:\\MAIN.EXE;1: its header does not fit RAM"},
        {"bad_record", "shell: no bootable disc: the disc's directory records are malformed"},
        {"not_exe", "shell: no bootable disc: cannot boot cdrom:\\DATA\\FILE.BIN;1: not a PS-X EXE"},
        {"blank", "shell: no bootable disc: the disc has no ISO 9660 file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc);
        EXPECT_FALSE(boot(c.disc, k_refusal_frames)) << "the shell waits";
        EXPECT_EQ(m->frames(), k_refusal_frames);
        EXPECT_EQ(guest::tty_lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(out(1), 0u) << "the program never ran";
        for (uint32_t a = 0x80010000u; a < 0x80011000u; a += 4)
            ASSERT_EQ(m->word(a), 0u) << "nothing was loaded at " << std::hex << a;
    }
}

// The guest time from the reset vector to a boot EXE that ends at once:
// printed, and held under a bound so that a slower boot shows.
TEST_P(GuestBoot, TheBootReachesTheExeWithinItsCycleBudget)
{
    ASSERT_TRUE(boot("quick"));
    EXPECT_EQ(out(0), 0xC1Cu);
    const uint64_t cycles = psx_get_cycle_count();
    std::printf("boot: reset to the EXE's end in %llu guest cycles (%.2f s)\n",
                static_cast<unsigned long long>(cycles), static_cast<double>(cycles) / 33868800.0);
    RecordProperty("boot_cycles", std::to_string(cycles));
    EXPECT_LT(cycles, 15'000'000u);
}

}  // namespace
