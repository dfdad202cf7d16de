// Data shards: the ".dss" file round trip through ds_apply, files refused
// whole when their counts or ranges could make a replay write elsewhere,
// recordings that keep only the bytes read before being written, and the
// statistics of a fresh process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/data_shards.h"
#include "runtime/core/psx_memory.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The shard module keeps its settings, counters and loaded shards for the whole process. Resetting
// on both sides lets the test of fresh statistics hold in whatever order the tests run, and leaves
// nothing for tests of other modules.
class DataShards : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"dss_", KV_TEST_SCRATCH};
    void SetUp() override { ds_reset_for_tests(); }
    void TearDown() override { ds_reset_for_tests(); }
};

// A shard that passes all checks, for the tests to spoil one property at a time. The byte totals
// match the ranges: 4 bytes read, 3 + 2 written. Each register value is 0x100 plus its position,
// so a value restored to the wrong register is noticed.
DataShard sample()
{
    DataShard s;
    s.addr = 0x80021000u;
    s.key[0] = 7;
    s.in_ranges = {{0x21100, 4}};
    s.in_bytes = {1, 2, 3, 4};
    s.out_ranges = {{0x21200, 3}, {0x800010, 2}};
    s.out_bytes = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    for (int i = 0; i < 19; i++)
        s.out_ctx[i] = 0x100u + static_cast<uint32_t>(i);
    return s;
}

TEST_F(DataShards, FreshStatisticsAreZero)
{
    char buf[1024];
    ds_stats_json(buf, sizeof buf);
    // The text is a run of members without surrounding braces, compared whole, so a new or
    // reordered counter has to be changed here too.
    EXPECT_STREQ(buf,
                 "\"enabled\":0,\"enters\":0,\"replays\":0,\"captures_armed\":0,\"captures_ok\":0,"
                 "\"captures_poisoned\":0,\"verify_fail\":0,\"shards\":0,\"bytes_replayed\":0,\"cyc_credited\":0,"
                 "\"recording\":0,\"last_key\":\"0x00000000\",\"last_poison_key\":\"0x00000000\",\"poison_mmio\":0,"
                 "\"poison_dma\":0,\"poison_thread\":0,\"poison_budget\":0,\"poison_stale\":0");
}

TEST_F(DataShards, FileRoundTripsThroughApply)
{
    const std::string path = (dir / "80021000_00000000.dss").string();
    const DataShard original = sample();
    ASSERT_EQ(ds_write_file(path.c_str(), &original), 1);
    DataShard* back = ds_read_file(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->addr, 0x80021000u);
    EXPECT_EQ(back->key[0], 7u);
    ASSERT_EQ(back->out_bytes.size(), 5u);
    CPUState cpu{};
    EXPECT_EQ(ds_apply(&cpu, back), 0u);
    const uint8_t* ram = memory_get_ram_ptr();
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x21200, ram + 0x21203), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
    // The second output range has index 0x800010, which is scratchpad address 0x1F800010. It takes
    // the fourth and fifth output bytes, since the bytes of all ranges are stored one after
    // another.
    EXPECT_EQ(psx_guest_read_byte(0x1F800010u), 0xDD);
    EXPECT_EQ(psx_guest_read_byte(0x1F800011u), 0xEE);
    // The 19 saved values are r1 to r15, r24, r25, hi and lo, in that order. Position 14 is r15
    // and position 15 is already r24, hence 0x10E and 0x10F.
    EXPECT_EQ(cpu.gpr[1], 0x100u);
    EXPECT_EQ(cpu.gpr[15], 0x10Eu);
    EXPECT_EQ(cpu.gpr[24], 0x10Fu);
    EXPECT_EQ(cpu.gpr[25], 0x110u);
    EXPECT_EQ(cpu.hi, 0x111u);
    EXPECT_EQ(cpu.lo, 0x112u);
    // A shard returned by ds_read_file belongs to the caller.
    delete back;
}

TEST_F(DataShards, FilesThatCouldWriteElsewhereAreRefusedWhole)
{
    // Writing accepts all of these and only reading refuses them. Index 0x800400 is the first one
    // past the 1 KiB scratchpad. 0xFFFFFFFF + 2 wraps round to 1, which a plain comparison of the
    // range's end would let through.
    struct { const char* why; void (*spoil)(DataShard&); } cases[] = {
        {"range into I/O index space", [](DataShard& s) { s.out_ranges[1] = {0x800400, 2}; }},
        {"range wrapping the index", [](DataShard& s) { s.out_ranges[1] = {0xFFFFFFFFu, 2}; }},
        {"byte total above the ranges", [](DataShard& s) { s.out_bytes.push_back(0); }},
        {"byte total below the ranges", [](DataShard& s) { s.in_bytes.pop_back(); }},
        {"empty range", [](DataShard& s) { s.in_ranges.push_back({0x22000, 0}); }},
    };
    for (const auto& c : cases) {
        DataShard s = sample();
        c.spoil(s);
        const std::string path = (dir / "80021000_00000001.dss").string();
        ASSERT_EQ(ds_write_file(path.c_str(), &s), 1);
        EXPECT_EQ(ds_read_file(path.c_str()), nullptr) << c.why;
    }
    // A count past the bound is refused before anything is allocated for it.
    const std::string path = (dir / "huge.dss").string();
    DataShard s = sample();
    ASSERT_EQ(ds_write_file(path.c_str(), &s), 1);
    const std::string text = kv_test::read_text(path);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    const uint32_t huge = 0x800401u;
    // Overwrites a count in the header at byte 24. A change to the file's layout must move this
    // offset along with it.
    std::memcpy(bytes.data() + 24, &huge, 4);
    kv_test::write_file(path, bytes);
    EXPECT_EQ(ds_read_file(path.c_str()), nullptr);
    bytes.resize(100);
    kv_test::write_file(path, bytes);
    EXPECT_EQ(ds_read_file(path.c_str()), nullptr) << "short file";
}

TEST_F(DataShards, RecordingKeepsBytesReadBeforeWrittenAndReplays)
{
    ds_init(dir.path().c_str(), "game");
    ASSERT_TRUE(fs::is_directory(dir / "game" / "datashards"));
    ds_set_enabled(1);
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram + 0x23000, 0, 0x100);
    ram[0x23000] = 9;
    CPUState cpu{};
    cpu.gpr[4] = 1;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80010000u;
    // 0 tells the caller to run the function itself while its accesses are recorded. A 1, as
    // further down, means the effects were replayed and the function must not run.
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80023100u), 0);  // armed
    ds_note_read(0x80023000u, 1);
    ds_note_write(0x80023010u, 2);
    ds_note_read(0x80023010u, 2);  // read after written: not an input
    // The bytes change only after the write was noted. The shard must still hold 0x55 and 0x66, so
    // output bytes are taken from RAM later than the note.
    ram[0x23010] = 0x55;
    ram[0x23011] = 0x66;
    cpu.gpr[2] = 42;
    // Ends the recording and writes its file, which the directory listing right after it relies
    // on.
    psx_datashard_ret(&cpu);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "game" / "datashards"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    DataShard* s = ds_read_file(files[0].c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->in_ranges.size(), 1u);
    EXPECT_EQ(s->in_ranges[0].index, 0x23000u);
    EXPECT_EQ(s->in_ranges[0].len, 1u);
    ASSERT_EQ(s->out_ranges.size(), 1u);
    EXPECT_EQ(s->out_ranges[0].len, 2u);
    EXPECT_EQ(s->out_bytes, (std::vector<uint8_t>{0x55, 0x66}));
    delete s;

    // The same call replays; a call touching I/O stores nothing.
    ram[0x23010] = ram[0x23011] = 0;
    cpu.gpr[2] = 0;
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80023100u), 1);
    EXPECT_EQ(cpu.gpr[2], 42u);
    // A replay also returns for the function: the program counter is set to ra.
    EXPECT_EQ(cpu.pc, 0x80010000u);
    EXPECT_EQ(ram[0x23010], 0x55);
    // A different a0 is a different input, so the stored shard doesn't match and a new recording
    // is armed.
    cpu.gpr[4] = 2;
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80023100u), 0);
    // One read of an I/O register poisons the recording. It is counted, but the shard count stays
    // at 1.
    ds_note_read(0x1F801070u, 4);
    psx_datashard_ret(&cpu);
    char buf[1024];
    ds_stats_json(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("\"replays\":1,"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("\"captures_poisoned\":1,"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("\"poison_mmio\":1,"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("\"shards\":1,"), std::string::npos) << buf;
}

}  // namespace
