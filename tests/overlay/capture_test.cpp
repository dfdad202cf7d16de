// The overlay capture store: the capture file's records from the evidence
// bitmaps, its signature and history names, the addendum lines, the order
// of commits, the CD DMA hooks and auto-capture's gates on a fake clock
// and a fake code provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_capture_internal.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

// The frame counter is process-wide and belongs to the program. The tests write it directly,
// because auto-capture's interval and retry delay are counted in these frames and not in wall
// time.
extern uint64_t s_frame_count;

// ---- doubles: the clock, the drive's loading state and the code provider ----------------------
static uint64_t s_clock_ms = 1000000;
extern "C" {
// The __wrap_ prefix is the linker's --wrap naming: calls to KestravinV4::host_clock_mono_ns()
// land here, so the mangled name must match that signature exactly. The fake time is kept in
// milliseconds and given out in nanoseconds, so the start value of 1000000 reads as 1000000000000.
uint64_t __wrap__ZN11KestravinV418host_clock_mono_nsEv() { return s_clock_ms * 1000000u; }
static int s_loading = 0;
int __wrap_cdrom_load_in_progress(void) { return s_loading; }
// s_requests counts the compile requests that reach the provider. s_request_answer is what each
// one returns: 1 accepts it, 0 refuses it and leaves the request pending for a retry.
static int s_requests = 0, s_request_answer = 1, s_busy = 0;
static int fake_configured(void) { return 1; }
static int fake_request(void)
{
    s_requests++;
    return s_request_answer;
}
static int fake_busy(void) { return s_busy; }
static const CodeProvider s_fake = {"fake", fake_configured, fake_request, fake_busy, nullptr};
const CodeProvider* __wrap_code_provider_active(void) { return &s_fake; }
}

namespace {

std::string slurp(const fs::path& p)
{
    // Binary mode keeps the bytes exact for signatures. A file that can't be opened reads as an
    // empty string, so a missing file shows up as a failed comparison and not as an exception.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A second implementation of the store's signature, so that its result is compared with something
// computed apart from it. Each byte is XORed in before the multiplication, and it is taken as
// unsigned char because a negative char would flip the upper bits of h as well. Start value and
// multiplier must stay equal to the store's.
uint64_t fnv(const std::string& bytes)
{
    uint64_t h = 0x14650FB0739D0383ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Sixteen upper-case digits with leading zeros, as in history file names: 0x5A becomes
// 000000000000005A. The case matters because the result is used as a path.
std::string hex16(uint64_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%016llX", (unsigned long long)v);
    return b;
}

std::vector<std::string> lines(const fs::path& p)
{
    // getline strips the newline and a final newline adds no empty element, so the size of the
    // result is the number of addendum records.
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

// The bitmaps hold one bit per 32-bit word of RAM. For 0xA1FFC the word is 0x287FF, which is bit 7
// of byte 0x50FF.
void set_bit(uint8_t* bits, uint32_t o) { bits[(o >> 2) >> 3] |= uint8_t(1u << ((o >> 2) & 7u)); }

class CaptureStore : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovcap_", KV_TEST_SCRATCH};
    fs::path capture() const { return dir / "overlay_captures.json"; }
    void SetUp() override
    {
        // The store, the evidence bitmaps and guest RAM are globals shared by all tests in the
        // process, so each test starts by clearing them. Later steps depend on this one coming
        // first: the path and the enable flag are set on a store that was just reset.
        capture_store_reset();
        g_psx_ram_size = PSX_RAM_SIZE_2MB;
        // Size and mask go together: the mask is the size less one, 0x1FFFFF for 2 MB, and keeps
        // an address inside RAM.
        g_psx_ram_mask = PSX_RAM_SIZE_2MB - 1;
        dirty_ram_reset_for_boot();
        std::memset(g_psx_ram, 0, PSX_RAM_SIZE_2MB);
        // Places the tests' pages from 0xA0000 up above the floor and 0x3000, 0xF000 and 0x10000
        // below it, which decides how runs of pages are cut into records.
        g_overlay_region_floor = 0x98000;
        // CD DMA loads are ignored until the game counts as started, so the fixture starts it and
        // the one test about that gate turns it off again.
        fntrace_restore_game_started(1);
        ASSERT_EQ(overlay_capture_set_path(capture().c_str()), 1);
        overlay_capture_set_enabled(1);
        // The doubles keep their values from test to test and need resetting here. The fake clock
        // isn't reset: the tests only move it forward, so time never runs backwards for the store.
        s_loading = s_busy = 0;
        s_requests = 0;
        s_request_answer = 1;
    }
    void TearDown() override
    {
        capture_store_reset();
        dirty_ram_reset_for_boot();
        fntrace_restore_game_started(0);
    }
    // The interpreter ran the word at o.
    void ran(uint32_t o) { dirty_ram_note_exec_word(o); }
    nlohmann::json records() { return nlohmann::json::parse(slurp(capture())); }
};

TEST_F(CaptureStore, WithoutEvidenceTheFileIsTwoBracketsAndItsHistoryIsNamedByTheSignature)
{
    const uint64_t sig = overlay_capture_write_json();
    EXPECT_EQ(slurp(capture()), "[\n\n]\n");
    EXPECT_EQ(sig, fnv("[\n\n]\n"));
    // The length is passed without the terminating null: five bytes, the two brackets and three
    // newlines.
    EXPECT_EQ(capture_signature("[\n\n]\n", 5), fnv("[\n\n]\n"));
    EXPECT_EQ(slurp(dir / ("overlay_captures.json.d/" + hex16(sig) + ".json")), "[\n\n]\n");
    // Nothing temporary stays behind.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().extension() != ".tmp", true) << e.path();
}

TEST_F(CaptureStore, RecordsFollowRunsOfExecutedPagesInTheirWindowsWithTheExactLayout)
{
    // Two pages in a row above the floor, with dispatch entries through
    // kseg0 and kseg1; one page in the low window; a run that crosses 64 KiB
    // splits there; the last page of RAM.
    g_psx_ram[0xA0000] = 0x11;
    g_psx_ram[0xA2000] = 0x22;  // the guard word's first byte
    // The first word of page 0xA0000 and the last word of page 0xA1000. One executed word is
    // enough to take in its whole page, so the two make a run of 8192 bytes.
    ran(0xA0000);
    ran(0xA1FFC);
    set_bit(g_dirty_ram_dispatch_pc_bitmap, 0xA0000);
    set_bit(g_dirty_ram_dispatch_seg_bitmap[1], 0xA0000);
    // 0xA1000 is marked in two segment bitmaps but not in the plain dispatch bitmap. It must
    // therefore show up under kuseg and kseg1 and stay out of dispatch_entry_pcs, which proves
    // that the lists have separate sources.
    set_bit(g_dirty_ram_dispatch_seg_bitmap[2], 0xA1000);
    set_bit(g_dirty_ram_dispatch_seg_bitmap[0], 0xA1000);
    ran(0x3000);
    // 0xF000 and 0x10000 are neighbouring pages, yet they must give two records because the 64 KiB
    // boundary lies between them.
    ran(0xF000);
    ran(0x10000);
    ran(PSX_RAM_SIZE_2MB - 4);
    ASSERT_NE(overlay_capture_write_json(), 0u);

    const std::string text = slurp(capture());
    const nlohmann::json r = nlohmann::json::parse(text);
    ASSERT_EQ(r.size(), 5u) << text;
    struct Want {
        const char* load;
        // The size counts the guard word: 4096 + 4 = 4100 for one page and 2 * 4096 + 4 = 8196 for
        // two. The last page of RAM has no word after it, so its guard is 0 and its size a bare
        // 4096. Records come in ascending address order.
        uint32_t size, guard;
    } want[] = {{"0x80003000", 4100, 4}, {"0x8000F000", 4100, 4}, {"0x80010000", 4100, 4},
                {"0x800A0000", 8196, 4}, {"0x801FF000", 4096, 0}};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i]["load_addr"], want[i].load);
        EXPECT_EQ(r[i]["size"], want[i].size);
        EXPECT_EQ(r[i]["guard_bytes"], want[i].guard);
        EXPECT_EQ(r[i]["function_entry_pcs"], nlohmann::json::array());
        EXPECT_EQ(r[i]["seeds"], r[i]["dispatch_entry_pcs"]);
    }
    const nlohmann::json& a = r[3];
    EXPECT_EQ(a["executed_pcs"], nlohmann::json({"0x800A0000", "0x800A1FFC"}));
    EXPECT_EQ(a["dispatch_entry_pcs"], nlohmann::json({"0x800A0000"}));
    EXPECT_EQ(a["dispatch_entry_segments"]["kuseg"], nlohmann::json({"0x000A1000"}));
    EXPECT_EQ(a["dispatch_entry_segments"]["kseg0"], nlohmann::json({"0x800A0000"}));
    EXPECT_EQ(a["dispatch_entry_segments"]["kseg1"], nlohmann::json({"0xA00A1000"}));
    // The bytes, guard word included, in standard base64.
    const std::string b64 = a["bytes_b64"];
    // The bytes 11 00 00 split into the six-bit values 4, 16, 0, 0, which are the letters E, Q, A,
    // A.
    EXPECT_EQ(b64.substr(0, 4), "EQAA");
    // 8196 divides by 3 without remainder, so the text is 2732 * 4 = 10928 characters long and has
    // no padding. The last eight characters hold the last six bytes, the third of which is the
    // guard word's 0x22.
    EXPECT_EQ(b64.size(), (8196u + 2) / 3 * 4);
    EXPECT_EQ(b64.substr(b64.size() - 8), "AAAiAAAA");  // 00 00 22 | 00 00 00
    // One key a line, as the toolchain's reader expects.
    EXPECT_NE(text.find("[\n  {\n    \"schema\": \"kestravin overlay capture v3\",\n    \"load_addr\": \"0x80003000\",\n"
                        "    \"size\": 4100,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \""),
              std::string::npos);
    EXPECT_NE(text.find("\"dispatch_entry_segments\": {\"kuseg\": [\"0x000A1000\"], \"kseg0\": [\"0x800A0000\"], "
                        "\"kseg1\": [\"0xA00A1000\"]},\n    \"function_entry_pcs\": [],\n    \"seeds\": "
                        "[\"0x800A0000\"]\n  },\n"),
              std::string::npos);
    // The last record closes without a comma, unlike the ones before it.
    EXPECT_EQ(text.substr(text.size() - 7), "\n  }\n]\n");
}

TEST_F(CaptureStore, IdenticalCapturesShareAHistoryFileAndAnotherWithItsSignatureTakesASuffix)
{
    ran(0xA0000);
    const uint64_t sig = overlay_capture_write_json();
    const fs::path plain = dir / ("overlay_captures.json.d/" + hex16(sig) + ".json");
    const std::string first = slurp(plain);
    ASSERT_EQ(first, slurp(capture()));
    // The second write finds a file with the signature's name and the same contents, so it adds
    // none.
    EXPECT_EQ(overlay_capture_write_json(), sig);
    EXPECT_EQ(std::distance(fs::directory_iterator(plain.parent_path()), fs::directory_iterator()), 1);

    // A different file already holds the signature's name: the capture goes
    // to "-1", and writing it again finds it there.
    std::ofstream(plain, std::ios::binary) << "other bytes";
    // The signature is computed from the capture's bytes alone. A name already taken changes where
    // the history copy goes, not the value returned.
    EXPECT_EQ(overlay_capture_write_json(), sig);
    const fs::path suffixed = dir / ("overlay_captures.json.d/" + hex16(sig) + "-1.json");
    EXPECT_EQ(slurp(suffixed), first);
    EXPECT_EQ(overlay_capture_write_json(), sig);
    EXPECT_EQ(std::distance(fs::directory_iterator(plain.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(CaptureStore, AnOlderSnapshotNeverReplacesANewerCaptureButStillEntersTheHistory)
{
    ran(0xA0000);
    CaptureSnapshot* older = capture_snapshot_create(0, g_psx_ram_size);
    // Changing RAM between the snapshots gives them different bytes and so different signatures.
    // Without this both commits would write the same file and the test couldn't tell which one
    // won.
    g_psx_ram[0xA0000] = 0x5A;
    CaptureSnapshot* newer = capture_snapshot_create(0, g_psx_ram_size);
    ASSERT_TRUE(older && newer);
    ASSERT_LT(older->seq, newer->seq);
    const uint64_t n = write_and_commit_snapshot(*newer, "autocap");
    // Committed after the newer one, as a slow writer might do. It still returns its own
    // signature, because its history file is written even though the main capture file is left
    // alone.
    const uint64_t o = write_and_commit_snapshot(*older, "autocap");
    ASSERT_NE(n, 0u);
    ASSERT_NE(o, 0u);
    ASSERT_NE(n, o);
    const std::string now = slurp(capture());
    EXPECT_EQ(capture_signature(now.data(), now.size()), n);
    EXPECT_TRUE(fs::exists(dir / ("overlay_captures.json.d/" + hex16(o) + ".json")));
    // A commit only borrows the snapshot by reference; whoever created it deletes it.
    delete older;
    delete newer;
}

TEST_F(CaptureStore, HistoryAppendsOneLinePerNewSignatureInTheFormOfItsPersistDirectory)
{
    // No persist directory, so lines take the v1 form with the records inline. The space and the
    // slash in the game id must come out as underscores.
    overlay_capture_configure_history(1, nullptr, "SLUS 012/34");
    ran(0xA0000);
    const uint64_t a = overlay_capture_write_json();
    EXPECT_EQ(overlay_capture_write_json(), a);  // the same signature: no second line
    const fs::path addendum = dir / "overlay_captures.addendum.jsonl";
    std::vector<std::string> l = lines(addendum);
    ASSERT_EQ(l.size(), 1u);
    const nlohmann::json v1 = nlohmann::json::parse(l[0]);
    EXPECT_EQ(v1["schema"], "kestravin overlay capture addendum v1");
    EXPECT_EQ(v1["game"], "SLUS_012_34");
    EXPECT_EQ(v1["sequence"], 1);
    EXPECT_EQ(v1["reason"], "shutdown-or-manual");
    EXPECT_EQ(v1["fnv64"], hex16(a));
    // The inline records hold the same values as the capture file but without its line breaks,
    // since one addendum record has to stay on one line.
    EXPECT_EQ(v1["captures"], records());
    EXPECT_NE(l[0].find(",\"captures\":[{\"schema\":\"kestravin overlay capture v3\",\"load_addr\":\"0x800A0000\","
                        "\"size\":4100,"),
              std::string::npos)
        << l[0].substr(0, 300);
    EXPECT_TRUE(std::regex_match(v1["session"].get<std::string>(), std::regex("[0-9]{8}T[0-9]{6}Z-p[0-9]+")));

    // With a persist directory: an immutable copy and a v2 line naming it.
    const fs::path keep = dir / "keep";
    fs::create_directories(keep);
    // Configuring again starts a new count: the next line has sequence 1 although it is the second
    // in the file.
    overlay_capture_configure_history(1, keep.c_str(), "G-1");
    // Changes the captured bytes and with them the signature, which a new line needs.
    g_psx_ram[0xA0000] = 1;
    const uint64_t b = overlay_capture_write_json();
    l = lines(addendum);
    ASSERT_EQ(l.size(), 2u);
    const nlohmann::json v2 = nlohmann::json::parse(l[1]);
    EXPECT_EQ(v2["schema"], "kestravin overlay capture addendum v2");
    EXPECT_EQ(v2["sequence"], 1);
    const std::string snap = v2["snapshot"];
    EXPECT_EQ(fs::path(snap).parent_path(), keep);
    // The copy's name is made of the game id, the session, the sequence padded to four digits and
    // the signature.
    EXPECT_TRUE(std::regex_match(fs::path(snap).filename().string(),
                                 std::regex("G-1_[0-9]{8}T[0-9]{6}Z-p[0-9]+_0001_" + hex16(b) + "\\.json")));
    EXPECT_EQ(slurp(snap), slurp(capture()));
}

TEST(CaptureGameId, KeepsLettersDigitsAndDashesOnly)
{
    EXPECT_EQ(capture_history_game_id("SLUS-01234"), "SLUS-01234");
    EXPECT_EQ(capture_history_game_id("a b/c"), "a_b_c");
    EXPECT_EQ(capture_history_game_id(""), "UNKNOWN");
    EXPECT_EQ(capture_history_game_id(nullptr), "UNKNOWN");
    // Ids are cut to 63 characters, so 80 give 63.
    EXPECT_EQ(capture_history_game_id(std::string(80, 'x').c_str()), std::string(63, 'x'));
}

TEST_F(CaptureStore, CdDmaLoadsEnterTheTableOncePerAddressAfterTheGameHasStarted)
{
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    // Before the game has started a load is neither entered in the table nor makes the store
    // active.
    fntrace_restore_game_started(0);
    overlay_capture_on_dma(0xA0000, 4, a);
    EXPECT_EQ(overlay_capture_count(), 0);
    int active = -1;
    overlay_autocapture_get_gates(&active, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(active, 0);

    fntrace_restore_game_started(1);
    overlay_capture_on_dma(0xA0000, 4, a);
    overlay_capture_on_dma(0xA0000, 4, a);
    EXPECT_EQ(overlay_capture_count(), 1);
    // The CRC is asked for over 8 bytes while the load had 4: it is that of the loaded bytes
    // followed by four zeros.
    const uint8_t zero_a[8] = {1, 2, 3, 4, 0, 0, 0, 0}, zero_b[8] = {5, 6, 7, 8, 0, 0, 0, 0};
    EXPECT_EQ(overlay_capture_get_region_crc(0xA0000, 8), crc32_compute(zero_a, 8));
    // Other bytes at a known address replace that entry's contents, so the CRC changes and the
    // count doesn't.
    overlay_capture_on_dma(0xA0000, 4, b);
    EXPECT_EQ(overlay_capture_count(), 1);
    EXPECT_EQ(overlay_capture_get_region_crc(0xA0000, 8), crc32_compute(zero_b, 8));
    for (uint32_t i = 1; i < 4200; i++)
        overlay_capture_on_dma(0xA0000 + i * 4, 4, a);
    // 4200 different addresses were loaded in all. The table stops at 4096 entries and the
    // remaining 104 are dropped.
    EXPECT_EQ(overlay_capture_count(), 4096);
}

TEST_F(CaptureStore, ATransferOverExecutedCodePreservesItsPagesAndDropsOnlyTheirEvidence)
{
    const uint8_t bytes[4] = {9, 9, 9, 9};
    overlay_capture_on_dma(0x10000, 4, bytes);  // the store becomes active
    ran(0xB0000);
    ran(0xC1000);
    // Over pages without executed code: nothing written, nothing dropped.
    overlay_capture_before_dma(0xD0000, 0x1000);
    // The writer works in the background. Without this wait the check for a missing file could
    // pass just because the file wasn't there yet.
    overlay_capture_wait_pending();
    EXPECT_FALSE(fs::exists(capture()));

    ASSERT_EQ(overlay_capture_set_path(capture().c_str()), 1);
    ran(0xC0000);
    // The transfer covers only 0xC0800 to 0xC0FFF, yet the executed word at 0xC0000 is preserved
    // and then dropped: evidence is handled by whole pages. Page 0xC1000 lies in the same run, so
    // it is in the record but keeps its evidence.
    overlay_capture_before_dma(0x800C0800, 0x800);  // a kseg0 destination
    overlay_capture_wait_pending();
    const nlohmann::json r = records();
    ASSERT_EQ(r.size(), 1u) << r.dump();
    EXPECT_EQ(r[0]["load_addr"], "0x800C0000");
    EXPECT_EQ(r[0]["size"], 8196);  // the page and its executed neighbour above
    EXPECT_EQ(r[0]["executed_pcs"], nlohmann::json({"0x800C0000", "0x800C1000"}));
    const auto exec = [](uint32_t o) { return (g_dirty_ram_exec_pc_bitmap[(o >> 2) >> 3] >> ((o >> 2) & 7u)) & 1u; };
    EXPECT_EQ(exec(0xC0000), 0u);
    EXPECT_EQ(exec(0xC1000), 1u);
    EXPECT_EQ(exec(0xB0000), 1u);
}

// ---- auto-capture -------------------------------------------------------------------------------

class AutoCapture : public CaptureStore {
protected:
    void SetUp() override
    {
        // The base set-up must come first, because it resets the store that the following lines
        // make active and enable.
        CaptureStore::SetUp();
        const uint8_t bytes[4] = {1, 2, 3, 4};
        overlay_capture_on_dma(0x10000, 4, bytes);
        overlay_autocapture_set_enabled(1);
        s_frame_count = 1000;
        g_dirty_window_dispatches = 0;
        g_dirty_ram_insns_run = 0;
    }
    // Enough interpreter work for a sample, then frames ticks one frame apart.
    void busy() { g_dirty_window_dispatches += 200; }
    // The clock moves 1 ms per frame, far slower than a real frame, so a test that needs much time
    // to pass must also push s_clock_ms on by hand.
    void ticks(int frames)
    {
        for (int i = 0; i < frames; i++) {
            s_frame_count++;
            s_clock_ms += 1;
            overlay_autocapture_tick();
        }
    }
    // Ticks until the writer's result was taken (at most a few seconds).
    void settle()
    {
        for (int i = 0; i < 2000; i++) {
            int state = 0, job = 0;
            overlay_autocapture_get_gates(nullptr, &state, &job, nullptr, nullptr, nullptr);
            if (state == 0 && !job)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            overlay_autocapture_tick();
        }
        FAIL() << "the writer never finished";
    }
    uint32_t backoff()
    {
        uint32_t b = 0;
        overlay_autocapture_get_futility(&b, nullptr);
        return b;
    }
};

TEST_F(AutoCapture, SamplesOnTheIntervalAndCapturesOnlyUnderPressure)
{
    ticks(1);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");  // the first sample: too little work
    ticks(1);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
    ran(0xA0000);
    busy();
    // The first sample was at frame 1001, so the next is due at 1121. These ticks stop at 1120,
    // one frame short.
    ticks(118);
    EXPECT_FALSE(fs::exists(capture()));
    s_loading = 1;
    ticks(1);  // the 120th frame: a sample, but the drive is loading
    EXPECT_FALSE(fs::exists(capture()));
    s_loading = 0;
    // Gives the next interval work of its own. The evidence at 0xA0000 is still there, since the
    // sample taken while loading made no capture.
    busy();
    ticks(120);
    settle();
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(s_requests, 1);
    uint64_t triggers = 0;
    overlay_autocapture_get_status(nullptr, &triggers, nullptr);
    EXPECT_EQ(triggers, 1u);
    // The snapshot took the evidence: the next capture holds only new work.
    EXPECT_EQ((g_dirty_ram_exec_pc_bitmap[(0xA0000 >> 2) >> 3]), 0);
}

TEST_F(AutoCapture, FutileCapturesStretchTheCoolDownUpTo128Times)
{
    uint32_t seen[10];
    for (int round = 0; round < 10; round++) {
        ran(0xA0000);  // the same evidence every time: the same capture
        busy();
        // Jumps ahead 39000 frames and 650000 ms, enough for the cool-down to be over even when
        // stretched 128 times. Otherwise the later rounds would make no capture at all.
        s_frame_count += 300u * 130u;
        s_clock_ms += 5000u * 130u;
        ticks(1);
        settle();
        seen[round] = backoff();
    }
    // Only the first round's capture is new. The nine after it have the same signature and ask the
    // provider for nothing.
    EXPECT_EQ(s_requests, 1);
    // Round 0 leaves the factor at 1, rounds 1 to 7 double it up to 128, and rounds 8 and 9 stay
    // at that limit.
    const uint32_t want[10] = {1, 2, 4, 8, 16, 32, 64, 128, 128, 128};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(seen[i], want[i]) << "round " << i;
    uint64_t futile = 0;
    overlay_autocapture_get_futility(nullptr, &futile);
    EXPECT_EQ(futile, 9u);
}

TEST_F(AutoCapture, ARefusedRequestIsRetriedAfterItsDelay)
{
    s_request_answer = 0;
    ran(0xA0000);
    busy();
    ticks(1);
    // The request goes out once the finished capture is collected, and the frame counter stands
    // still while settling. The delay is therefore counted from this frame: five more frames are
    // too few, the sixth retries.
    settle();
    EXPECT_EQ(s_requests, 1);
    ticks(5);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
    EXPECT_EQ(s_requests, 1);
    s_request_answer = 1;
    ticks(1);  // six frames after the first attempt
    EXPECT_EQ(s_requests, 2);
    int pending = 1;
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, nullptr);
    EXPECT_EQ(pending, 0);
}

}  // namespace
