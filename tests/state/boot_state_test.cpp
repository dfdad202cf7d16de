// The savestate image against a guest program's machine: the header and
// the section order and forms a save writes, the header's refusals and
// their reason texts, the section rules a load checks over the whole table
// before it restores anything, the raw writers' VRAM mirror, files written
// through a temporary, and the boot capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "state/boot_state.h"
#include "tests/state/state_machine.h"

namespace {

namespace fs = std::filesystem;
using state_test::Image;
using state_test::Record;

// Any tree left under this name by an earlier run is removed first, so the caller starts with an
// empty directory. Two tests must not share a name, or the later one deletes the other's files.
fs::path scratch_dir(const std::string& name)
{
    fs::path d = fs::path(KV_TEST_OUT) / "boot_state_files" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Reads through stream buffer iterators, which skip no whitespace, so binary content arrives byte
// for byte. A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The word's bytes from lowest to highest, as a hex dump of a little-endian file shows them:
// 0x12345678 becomes "78563412". The ninth char holds the terminator.
std::string hex_le(uint32_t v)
{
    char s[9];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return s;
}

// One byte of a section's payload set, the payload stored as it is.
void poke(Image& im, uint32_t id, size_t at, uint8_t value)
{
    // The lookup is not checked, so the section must be present in the image.
    Record& r = *im.find(id);
    std::vector<uint8_t> p = state_test::unpacked(r);
    // at() throws on an offset past the payload, so a wrong offset fails the test instead of
    // writing outside the vector.
    p.at(at) = value;
    // Flags go back to 0 because the payload is now plain; with the compressed flag left on, a
    // load would try to inflate it.
    r = {id, 0, p};
}

std::vector<uint32_t> ids(const Image& im)
{
    std::vector<uint32_t> out;
    for (const Record& r : im.records)
        out.push_back(r.id);
    return out;
}

// Gives each test a newly powered-on machine that has run three frames. RAM, the interrupt
// registers and the clock are globals outside the machine object, so a test that changes a global
// setting puts it back itself.
class BootState : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = state_test::power_on();
        for (int i = 0; i < 3; i++)
            state_test::frame(*m);
    }

    // Runs the header check twice, with a reason buffer and without one, and expects the same
    // verdict. Returns the reason text, empty for an accepted image. The verdict is compared with
    // the text just for buffers of 256 bytes or more, since in a smaller one a refusal's reasons
    // may all be dropped and leave the text empty.
    std::string check(const std::vector<uint8_t>& bytes, size_t reason_size = 256)
    {
        // One byte more than the check is told about: the '#' behind the stated size must survive,
        // which shows that nothing was written past the buffer.
        std::vector<char> reason(reason_size + 1, '#');
        const int ok = boot_state_check_buffer(bytes.data(), bytes.size(), state_test::bios_checksum(),
                                               state_test::k_entry, reason.data(), reason_size);
        EXPECT_EQ(reason[reason_size], '#') << "written past the buffer";
        EXPECT_EQ(ok, boot_state_check_buffer(bytes.data(), bytes.size(), state_test::bios_checksum(),
                                              state_test::k_entry, nullptr, 0))
            << "the verdict depends on the buffer";
        if (reason_size >= 256) {
            EXPECT_EQ(ok, reason[0] == '\0' ? 1 : 0);
        }
        return std::string(reason.data(), std::strlen(reason.data()));
    }

    std::unique_ptr<guest::Machine> m;
};

TEST_F(BootState, AFreshTwoMebibyteSaveHasTheHeaderAndTheSectionsInTheirOrderAndForms)
{
    const fs::path file = scratch_dir("header") / "fresh.pst";
    ASSERT_EQ(boot_state_save(&m->ctx, state_test::bios_checksum(), state_test::k_entry, file.c_str()), 1);
    // The header is read with an outside tool, so its byte layout is tested apart from the parser
    // that the other tests rely on. 36 bytes are nine words of four, printed on one line.
    const std::string cmd = "xxd -l 36 -c 36 -p '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // In order: magic, version 9, BIOS checksum, entry, code generation hash, ABI tag (0x0002001E,
    // or 131102), code generation version 18, section count 19 and the memory layout cookie
    // 0xA4579985.
    EXPECT_EQ(std::string(line), "42585350" "09000000" + hex_le(state_test::bios_checksum()) +
                                     hex_le(state_test::k_entry) + "9578ea0b" "1e000200" "12000000" "13000000"
                                     "859957a4\n");

    const Image im = state_test::parse(read_file(file));
    // The order is that of the file, not of the ids: 14 follows 16, and 21 comes before 20. Ids 17
    // and 19 are absent because no mod memory is in use and the clock is not scaled.
    EXPECT_EQ(ids(im), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20}));
    for (const Record& r : im.records) {
        SCOPED_TRACE(r.id);
        // These ids are stored plain whatever their size. The others are compressed, flag 1, once
        // their unpacked payload reaches 256 bytes.
        const bool always_raw = r.id == 4 || r.id == 5 || r.id == 6 || r.id == 18 || r.id == 19 || r.id == 20;
        EXPECT_EQ(r.flags, !always_raw && state_test::unpacked(r).size() >= 256 ? 1u : 0u);
    }
    for (const Record& r : state_test::parse(state_test::save(m->ctx, true)).records)
        EXPECT_EQ(r.flags, 0u) << "a raw image compresses nothing: " << r.id;
}

TEST_F(BootState, AScaledClockAddsItsSectionLast)
{
    psx_guest_cycle_scale_set(2);
    const Image im = state_test::parse(state_test::save(m->ctx));
    // The scale is global, so it goes back to 1 before an assertion can leave the test.
    psx_guest_cycle_scale_set(1);
    EXPECT_EQ(im.header[7], 20u);
    ASSERT_EQ(im.records.back().id, 19u);
    EXPECT_EQ(im.records.back().payload.size(), 12u);
    // Section 20 ends an unscaled save; here the added section 19 pushes it to second last.
    EXPECT_EQ(im.records[im.records.size() - 2].id, 20u);
}

TEST_F(BootState, TheHeaderIsRefusedWithItsReasons)
{
    const std::vector<uint8_t> good = state_test::save(m->ctx);
    // Copies the good image and overwrites one header word, or two, in little-endian order. For
    // example, with(1, 10) sets bytes 4 to 7 to 0A 00 00 00. A word2 of -1 leaves the second
    // change out.
    auto with = [&](int word, uint32_t value, int word2 = -1, uint32_t value2 = 0) {
        std::vector<uint8_t> b = good;
        for (int i = 0; i < 4; i++) {
            b[4 * word + i] = uint8_t(value >> (8 * i));
            if (word2 >= 0)
                b[4 * word2 + i] = uint8_t(value2 >> (8 * i));
        }
        return b;
    };
    char bios[64], entry[64];
    // Flipping the lowest bit gives a checksum that is sure to differ from the expected one,
    // whatever BIOS the tests run with.
    std::snprintf(bios, sizeof bios, "bios=%08X(want %08X)", state_test::bios_checksum() ^ 1u,
                  state_test::bios_checksum());
    std::snprintf(entry, sizeof entry, "entry=80010004(want %08X)", state_test::k_entry);
    const uint32_t cookie = 0xA4579985u;
    // The edges: 35 bytes is one short of the header, and 67108865 is one more than 64 MiB. Magic
    // and version faults are listed together, joined by a comma, while a cookie mismatch hides the
    // bad version beside it. A cookie that differs by one particular pattern is named as an 8 MiB
    // file; the other mismatch gets the general reason.
    struct Case {
        std::vector<uint8_t> image;
        std::string reasons;
    } cases[] = {
        {good, ""},
        {std::vector<uint8_t>(good.begin(), good.begin() + 35), "missing_or_truncated"},
        {std::vector<uint8_t>(67108865), "too_large"},
        {with(0, 0xDEADBEEFu, 1, 6), "magic=DEADBEEF(want 50535842),version=6(want 7..9)"},
        // An 8 MiB run's file: that reason alone, nothing after a cookie's.
        {with(8, cookie ^ 0x384D4252u, 1, 6), "main_ram=8MiB(want 2MiB)"},
        {with(8, cookie ^ 0x1234u, 2, 0), "enhancement_memory_layout_or_execution_profile"},
        {with(1, 10), "version=10(want 7..9)"},
        {with(2, state_test::bios_checksum() ^ 1u), bios},
        {with(3, state_test::k_entry + 4), entry},
        {with(4, 0x0BEA7896u), "codegen_hash=0BEA7896(want 0BEA7895)"},
        {with(5, 131103), "abi_tag=131103(want 131102)"},
        {with(6, 17), "codegen_ver=17(want 18)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.image), c.reasons);
    // A null image is refused even with a nonzero size, and the check accepts having no reason
    // buffer.
    EXPECT_EQ(boot_state_check_buffer(nullptr, 100, 0, 0, nullptr, 0), 0);

    // A reason that does not fit is dropped whole; a shorter one after it
    // may still fit. The text always ends inside the buffer.
    const std::vector<uint8_t> two = with(0, 0xDEADBEEFu, 1, 6);
    // The magic reason is 29 characters and needs 30 bytes with its terminator, so it is dropped
    // at 28. The version reason needs 21 and is written without a leading comma, being the first
    // in the text.
    EXPECT_EQ(check(two, 28), "version=6(want 7..9)");
    // At 30 bytes the magic reason fits exactly, leaving no room for the comma and the version.
    EXPECT_EQ(check(two, 30), "magic=DEADBEEF(want 50535842)");
    EXPECT_EQ(check(two, 1), "");
}

// A load that is refused changes nothing: RAM is that of a later frame.
class BootStateRules : public BootState {
protected:
    void SetUp() override
    {
        // The base fixture has to run first, as it creates the machine that is saved here.
        BootState::SetUp();
        saved = state_test::save(m->ctx);
        state_test::frame(*m);
        ram_before.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
        // If the extra frame had left RAM equal to the saved image, a load that wrongly restored
        // it would go unnoticed, so the difference is checked first.
        ASSERT_NE(std::memcmp(ram_before.data(), state_test::unpacked(*state_test::parse(saved).find(2)).data(),
                              g_psx_ram_size),
                  0);
    }
    bool ram_untouched() const { return std::memcmp(ram_before.data(), g_psx_ram, g_psx_ram_size) == 0; }

    // saved is the image from before the extra frame; ram_before is main RAM after it, the content
    // a refused load must leave in place.
    std::vector<uint8_t> saved, ram_before;
};

TEST_F(BootStateRules, EveryRuleOfTheTableHoldsBeforeAnythingIsRestored)
{
    // Each edit starts from the parsed good image. It may change records or header words, set
    // count to make the header state a number of its own, or set cut to shorten the finished file.
    struct Case {
        const char* what;
        void (*edit)(Image&, int64_t& count, bool& cut);
        bool loads;
    } cases[] = {
        {"as saved", [](Image&, int64_t&, bool&) {}, true},
        {"a version 8 file without the game-started section",
         [](Image& im, int64_t&, bool&) {
             // Header word 1 is the version. The same removal is refused in the next case, where
             // the version stays 9.
             im.header[1] = 8;
             im.remove(18);
         },
         true},
        {"a version 9 file without it", [](Image& im, int64_t&, bool&) { im.remove(18); }, false},
        {"a second game-started section",
         [](Image& im, int64_t&, bool&) { im.records.push_back(*im.find(18)); }, false},
        {"a game-started byte of 2", [](Image& im, int64_t&, bool&) { im.find(18)->payload[0] = 2; },
         false},
        {"an unassigned id",
         [](Image& im, int64_t&, bool&) { im.records.push_back({30, 0, {1, 2, 3}}); }, true},
        {"flags 2", [](Image& im, int64_t&, bool&) { im.find(16)->flags = 2; }, false},
        {"a missing device section", [](Image& im, int64_t&, bool&) { im.remove(13); }, false},
        {"a scratchpad one byte short",
         [](Image& im, int64_t&, bool&) {
             // Stored plain with flags 0, so the length itself is wrong and no decompression is
             // involved.
             Record& r = *im.find(3);
             std::vector<uint8_t> p = state_test::unpacked(r);
             p.pop_back();
             r = {3, 0, p};
         },
         false},
        {"RAM that inflates one byte short of its stated length",
         [](Image& im, int64_t&, bool&) {
             // The record keeps its compressed flag. The stated length is the right one for RAM,
             // so the fault lies in the data, which inflates to one byte less.
             Record& r = *im.find(2);
             std::vector<uint8_t> p = state_test::unpacked(r);
             p.pop_back();
             r.payload = state_test::packed(p, uint32_t(p.size() + 1));
         },
         false},
        {"RAM that inflates one byte past it",
         [](Image& im, int64_t&, bool&) {
             Record& r = *im.find(2);
             std::vector<uint8_t> p = state_test::unpacked(r);
             r.payload = state_test::packed(p, uint32_t(p.size() - 1));
         },
         false},
        {"a compressed section stating 0 bytes",
         [](Image& im, int64_t&, bool&) { im.find(2)->payload.assign({0, 0, 0, 0}); }, false},
        // The GPU's own validation (word counts 0-12) runs at the table
        // check: RAM, restored before the GPU in file order, stays as it was.
        {"a GPU image its owner refuses", [](Image& im, int64_t&, bool&) { poke(im, 7, 208, 13); }, false},
        {"a CD-ROM section whose register index the controller cannot hold",
         [](Image& im, int64_t&, bool&) { poke(im, 11, 0, 4); }, false},
        {"a CD audio ring whose count disagrees with its length",
         [](Image& im, int64_t&, bool&) { poke(im, 21, 0, 1); }, false},
        {"no sections", [](Image&, int64_t& count, bool&) { count = 0; }, false},
        {"257 sections", [](Image&, int64_t& count, bool&) { count = 257; }, false},
        {"one record more than there are",
         [](Image& im, int64_t& count, bool&) { count = int64_t(im.records.size()) + 1; }, false},
        {"a last record cut short", [](Image&, int64_t&, bool& cut) { cut = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed again for every case, so that one edit does not carry over into the next.
        Image im = state_test::parse(saved);
        int64_t count = -1;
        bool cut = false;
        c.edit(im, count, cut);
        std::vector<uint8_t> bytes = state_test::build(im, count);
        if (cut)
            bytes.resize(bytes.size() - 8);  // the last record's payload loses bytes
        // A copy takes the restored registers, so the cases that load leave the machine's own
        // context alone.
        CPUState ctx = m->ctx;
        EXPECT_EQ(state_test::load(bytes, ctx), c.loads ? 1 : 0);
        if (c.loads) {
            EXPECT_EQ(std::memcmp(g_psx_ram, state_test::unpacked(*im.find(2)).data(), g_psx_ram_size), 0);
            // A successful load replaced RAM with the saved frame. The later content is put back
            // because the next refusal is judged against it.
            std::memcpy(g_psx_ram, ram_before.data(), g_psx_ram_size);
        } else {
            EXPECT_TRUE(ram_untouched());
        }
    }
}

TEST_F(BootStateRules, AnEightByteInterruptSectionStartsTheVblankClockAtZero)
{
    Image im = state_test::parse(saved);
    Record& irq = *im.find(4);
    // Each register is taken as its low 16 bits from a four-byte field: status at offset 0, mask
    // at offset 4.
    const uint32_t stat = irq.payload[0] | irq.payload[1] << 8, mask = irq.payload[4] | irq.payload[5] << 8;
    // Eight bytes keep those two fields and cut off whatever follows them.
    irq.payload.resize(8);
    i_stat = 0;
    i_mask = 0;
    // The registers are cleared and the vblank clock set to a nonzero value, so that the values
    // checked below must come from the load.
    interrupts_set_cycles_since_vblank(1234);
    ASSERT_EQ(state_test::load(state_test::build(im), m->ctx), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
    EXPECT_EQ(i_stat & 0xFFFFu, stat);
    EXPECT_EQ(i_mask & 0xFFFFu, mask);
}

TEST_F(BootStateRules, TheCpuTimingIsMeasuredFromTheRestoredClockWhereverItLies)
{
    // Batched cycles are flushed and the devices brought up to date before the clock is read, so
    // that the count taken here is the one the save holds.
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    const uint64_t clock = psx_cycle_count;
    m->ctx.gte_ready = clock + 100;
    m->ctx.muldiv_ready = clock + 7;
    Image im = state_test::parse(state_test::save(m->ctx));
    state_test::frame(*m);
    // The live clock must be well past the saved one, by more than the offsets of 100 and 7.
    // Timing measured from the live clock would then miss the expected values.
    ASSERT_GT(psx_cycle_count, clock + 1000);
    // The timing section moved before the clock's.
    const Record timing = *im.find(20);
    // The record was copied before this removal. Put back ahead of section 6, it is met while the
    // old clock still stands, so a load working purely in file order would measure from the wrong
    // base.
    im.remove(20);
    const auto clock_at = std::find_if(im.records.begin(), im.records.end(), [](const Record& r) { return r.id == 6; });
    im.records.insert(clock_at, timing);
    // Cleared so that the 1 expected below is set by this load, and cleared again at the end
    // because the flag is global.
    g_boot_state_cpu_timing_restored = 0;
    ASSERT_EQ(state_test::load(state_test::build(im), m->ctx), 1);
    EXPECT_EQ(psx_cycle_count, clock);
    EXPECT_EQ(m->ctx.gte_ready, clock + 100);
    EXPECT_EQ(m->ctx.muldiv_ready, clock + 7);
    EXPECT_EQ(g_boot_state_cpu_timing_restored, 1);
    g_boot_state_cpu_timing_restored = 0;
}

TEST_F(BootState, RawSavesCopyOnlyTheVramRowsDrawnSinceTheLast)
{
    gpu_vram_dirty_set_tracking(1);
    state_test::save(m->ctx, true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "the first copies the whole mirror";
    // 512 is the full height of VRAM. The next save, with nothing drawn in between, copies no row
    // at all.
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    state_test::save(m->ctx, true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
    state_test::frame(*m);
    const std::vector<uint8_t> drawn = state_test::save(m->ctx, true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_GT(boot_state_last_vram_dirty_rows(), 0u);
    EXPECT_LT(boot_state_last_vram_dirty_rows(), 512u);
    // Although few rows were copied, the section must hold the whole picture: 1024 by 512 pixels
    // of two bytes. A raw save keeps it uncompressed, so it compares directly with VRAM.
    EXPECT_EQ(std::memcmp(state_test::parse(drawn).find(8)->payload.data(), gpu_get_vram(), 1024 * 512 * 2), 0);

    // A row changed behind the tracker's back: the check (switched on for
    // this executable) finds it, and the image has it.
    gpu_get_vram()[100 * 1024 + 5] ^= 0x7FFF;
    // The pixel at row 100, column 5 was changed through the plain pointer, so the tracker still
    // counts no dirty rows, as the expected message says.
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> fixed = state_test::save(m->ctx, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kestravin: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1 — forcing full mirror"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::memcmp(state_test::parse(fixed).find(8)->payload.data(), gpu_get_vram(), 1024 * 512 * 2), 0);
    // After the fallback the counters report a full copy, just as for the first save.
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    gpu_vram_dirty_set_tracking(0);
}

TEST_F(BootState, FilesAreReplacedWholeOrNotAtAll)
{
    const fs::path dir = scratch_dir("files");
    const fs::path file = dir / "slot.pst";
    // The parent directory does not exist: the save fails and does not create it.
    EXPECT_EQ(boot_state_save(&m->ctx, state_test::bios_checksum(), state_test::k_entry,
                              (dir / "missing" / "slot.pst").c_str()),
              0);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    ASSERT_EQ(boot_state_save(&m->ctx, state_test::bios_checksum(), state_test::k_entry, file.c_str()), 1);
    const std::vector<uint8_t> first = read_file(file);
    state_test::frame(*m);
    // A write the file-size limit stops: the old file stays, no temporary.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Just the soft limit is lowered. The hard limit stays, so the old soft limit can be set again
    // without privileges.
    const rlimit small{4096, old.rlim_max};
    // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with an error
    // that the save can report.
    auto* const was = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const int ok = boot_state_save(&m->ctx, state_test::bios_checksum(), state_test::k_entry, file.c_str());
    // The limit covers every file the process writes, so it is lifted before the checks run.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, was);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(read_file(file), first);
    // One entry, the old slot.pst, means that no temporary was left. The short file below is
    // created after this count for that reason.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    CPUState ctx = m->ctx;
    EXPECT_EQ(boot_state_load(file.c_str(), state_test::bios_checksum(), state_test::k_entry, &ctx), 1);
    EXPECT_EQ(std::memcmp(g_psx_ram, state_test::unpacked(*state_test::parse(first).find(2)).data(), g_psx_ram_size),
              0);

    struct Refusal {
        fs::path path;
        uint32_t bios;
        std::string line;
    } refusals[] = {
        {dir / "none.pst", state_test::bios_checksum(), "boot_state: reject — missing " + (dir / "none.pst").string()},
        {dir / "short.pst", state_test::bios_checksum(),
         "boot_state: reject — bad size 35 for " + (dir / "short.pst").string()},
        {file, 0x12345678u, "boot_state: reject — bios=" + [] {
             // The file's own checksum comes first and the caller's second. The file is otherwise
             // good, so this is the single reason given.
             char s[32];
             std::snprintf(s, sizeof s, "%08X(want 12345678)", state_test::bios_checksum());
             return std::string(s);
         }()},
    };
    // One byte short of the header. The stream is a temporary, closed at the end of this
    // statement, so the bytes are on disk before the loads begin.
    std::ofstream(dir / "short.pst", std::ios::binary).write(reinterpret_cast<const char*>(first.data()), 35);
    for (const Refusal& r : refusals) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load(r.path.c_str(), r.bios, state_test::k_entry, &ctx), 0);
        // The whole of stderr is compared, so a refusal prints this one line and nothing else.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line + "\n");
    }
}

TEST_F(BootState, TheBootCaptureIsTakenOnceWhenTheGameStarts)
{
    const fs::path file = scratch_dir("capture") / "boot.pst";
    boot_state_set_capture(file.c_str(), state_test::bios_checksum(), state_test::k_entry);
    fntrace_mark_game_started(&m->ctx);
    ASSERT_TRUE(fs::exists(file));
    CPUState ctx = m->ctx;
    EXPECT_EQ(boot_state_load(file.c_str(), state_test::bios_checksum(), state_test::k_entry, &ctx), 1);
    fs::remove(file);
    // The started mark is taken back so that the next call counts as a fresh start. Otherwise the
    // missing file would show merely that the game was already marked, not that the capture is
    // spent.
    fntrace_restore_game_started(0);
    fntrace_mark_game_started(&m->ctx);
    EXPECT_FALSE(fs::exists(file)) << "taken a second time";
    fntrace_restore_game_started(0);
}

// Last: mod memory, once allocated, stays in use for the process.
TEST_F(BootState, ModMemoryComesAfterTheScratchpadAndIsCompressedFrom256Bytes)
{
    // The section holds 16 bytes besides the memory handed out: 239 gives 255, one below the
    // compression threshold, and the single byte allocated later gives 256.
    ASSERT_NE(psx_mod_memory_alloc(239, 1), 0u);
    Image im = state_test::parse(state_test::save(m->ctx));
    EXPECT_EQ(im.header[7], 20u);
    // Index 3 is right after sections 1, 2 and 3, the last of them the scratchpad.
    ASSERT_EQ(im.records[3].id, 17u);
    EXPECT_EQ(im.records[3].flags, 0u) << "255 bytes are stored";
    EXPECT_EQ(im.records[3].payload.size(), 255u);
    ASSERT_NE(psx_mod_memory_alloc(1, 1), 0u);
    const std::vector<uint8_t> bytes = state_test::save(m->ctx);
    im = state_test::parse(bytes);
    EXPECT_EQ(im.records[3].flags, 1u) << "256 bytes are compressed";
    EXPECT_EQ(state_test::unpacked(im.records[3]).size(), 256u);
    EXPECT_EQ(state_test::load(bytes, m->ctx), 1);
    // The other tests' images load without this section; once mod memory is in use, the same
    // absence is a refusal.
    im.remove(17);
    EXPECT_EQ(state_test::load(state_test::build(im), m->ctx), 0) << "in use here, so required";
}

}  // namespace
