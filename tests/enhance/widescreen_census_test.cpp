// The census ring and its dump: nothing before the first row, the newest
// 2,097,152 rows oldest first after the ring wrapped, frame ranges, names
// that would leave the dump folder; the auto-UI fragment with no plan; and
// the engine's snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "debug/debug_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/gpu/gpu.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

// Must name the folder the tests hand to gpu_ws_census_set_dump_folder, or the checks would look
// somewhere other than where the dump writes.
const std::string k_dir = KV_TEST_OUT;

std::string path_of(const char* name) { return k_dir + "/" + name; }

// An opened stream is good before any read, so even an empty file counts as existing.
bool exists(const char* name)
{
    std::ifstream f(path_of(name));
    return f.good();
}

TEST(WidescreenCensus, ADumpBeforeAnyRowWritesNothing)
{
    // The sequence number runs for the whole process, so the premise of an unused ring holds only
    // while it is still 0.
    if (gpu_ws_census_seq() != 0)
        GTEST_SKIP() << "rows were drawn earlier in this process (ctest runs each test alone)";
    gpu_ws_census_set_dump_folder(KV_TEST_OUT);
    // A file left by an earlier run would make the check for its absence fail.
    std::remove(path_of("census_empty.csv").c_str());
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, "census_empty.csv"), 0);
    EXPECT_FALSE(exists("census_empty.csv"));
}

TEST(WidescreenCensus, TheDumpHoldsTheNewestRowsOldestFirst)
{
    gpu_ws_census_set_dump_folder(KV_TEST_OUT);
    const uint64_t start = gpu_ws_census_seq();
    // This is 102,848 rows more than the ring holds, so every row from before the loop is
    // overwritten and the full dump holds rows of this loop alone.
    constexpr uint32_t k_written = 2200000;
    WsCensusRow r{};
    for (uint32_t i = 0; i < k_written; i++) {
        r.frame = i;
        r.src_addr = 0x80010000u + 4 * i;
        r.x = static_cast<int16_t>(i);
        r.opcode = 0x7C;
        ws_census_record(&r);
    }
    ASSERT_EQ(gpu_ws_census_seq(), start + k_written);
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, "census_all.csv"), 2097152);
    std::ifstream f(path_of("census_all.csv"));
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    std::getline(f, line);
    // The oldest kept row is i = 102848: its address is 0x80010000 + 411392 = 0x80074700, and its
    // x wraps in 16 bits to -28224.
    const uint32_t first = k_written - 2097152;
    char want[96];
    std::snprintf(want, sizeof want, "%u,0x%08X,0,0,%d,0,0,0,0,0x7C,0", first, 0x80010000u + 4 * first,
                  static_cast<int16_t>(first));
    EXPECT_EQ(line, want);
    // Starts at 1 because the first data row was already read above; the header is not counted.
    size_t rows = 1;
    while (std::getline(f, line))
        rows++;
    EXPECT_EQ(rows, 2097152u);
    f.close();
    std::remove(path_of("census_all.csv").c_str());

    // Both ends of the range are included, which makes ten frames of one row each.
    EXPECT_EQ(gpu_ws_census_dump(2100000, 2100009, "census_range.csv"), 10);
    EXPECT_EQ(gpu_ws_census_dump(1000, 1009, "census_range.csv"), 0) << "overwritten";
    // Unlike the dump of an unused ring, which also returns 0, an unmatched range still creates
    // the file.
    EXPECT_EQ(gpu_ws_census_dump(10, 9, "census_none.csv"), 0) << "only the header";
    EXPECT_TRUE(exists("census_none.csv"));
    for (const char* bad : {"../census.csv", "sub/census.csv", "/tmp/census.csv", "..", "", "a\\b.csv"})
        EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, bad), -1) << bad;
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, nullptr), -1);
    std::remove(path_of("census_range.csv").c_str());
    std::remove(path_of("census_none.csv").c_str());
}

TEST(WidescreenCensus, TheGpuRecordsOneRowPerDrawingCommand)
{
    gpu_init();
    gpu_ws_census_set_dump_folder(KV_TEST_OUT);
    // Below 102848, the oldest frame the wrap test leaves in the ring, so frame 777 finds only
    // this test's row when both run in one process.
    s_frame_count = 777;
    const uint64_t seq = gpu_ws_census_seq();
    gpu_set_gp0_source(0x80012344u);
    for (uint32_t w : {0x7C808080u, (20u << 16) | 0x0500u, 0x7F000000u})  // sprite at x = 0x500 (-768 in 11 bits)
        gpu_write_gp0(w);
    gpu_set_gp0_source(0xFFFFFFFFu);
    // A draw-mode setting and a no-op draw nothing, so the sequence number must advance by one for
    // the sprite alone.
    gpu_write_gp0(0xE1000000u);
    gpu_write_gp0(0x00000000u);
    ASSERT_EQ(gpu_ws_census_seq(), seq + 1);
    EXPECT_EQ(gpu_ws_census_dump(777, 777, "census_gpu.csv"), 1);
    std::ifstream f(path_of("census_gpu.csv"));
    std::string line;
    std::getline(f, line);
    std::getline(f, line);
    // A sprite sends a single vertex, so xmin and xmax both equal its x.
    EXPECT_EQ(line, "777,0x80012344,0,0,-768,20,-768,-768,0,0x7C,0");
    f.close();
    std::remove(path_of("census_gpu.csv").c_str());
    gpu_ws_census_set(0);
    gpu_write_gp0(0x60FFFFFFu);
    gpu_write_gp0(0);
    gpu_write_gp0(0x00100010u);
    EXPECT_EQ(gpu_ws_census_seq(), seq + 1) << "off";
    // The switch outlives the test; left off, later tests in the process would record nothing.
    gpu_ws_census_set(1);
}

TEST(WidescreenCensus, TheAutoUiFragmentWithoutAPlanIsEmpty)
{
    char buf[2048];
    const int n = psx_ws_ui_groups_json(buf, sizeof buf);
    const std::string s(buf, static_cast<size_t>(n));
    EXPECT_NE(s.find("\"rank\":-1"), std::string::npos) << s;
    EXPECT_NE(s.find("\"n\":0,\"rank_dropped\":[],\"items\":[]"), std::string::npos) << s;
    EXPECT_EQ(s.back(), ']');
    // A buffer too small for the first part is cut, never overrun.
    char small[16];
    EXPECT_LE(psx_ws_ui_groups_json(small, sizeof small), 15);
}

TEST(WidescreenCensus, TheSnapshotReadsTheEngineAtTheCall)
{
    gpu_ws_get_debug(nullptr);
    wstest::start_scene();  // scaled 16:9 at 320
    gpu_ws_set_full_2d(1);  // widened whatever is drawn
    gpu_ws_set_auto_ui_squash(1);
    gpu_ws_set_auto_ui_in_place(1);
    WsDebugInfo d;
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.configured, 1);
    EXPECT_EQ(d.active, 1);
    EXPECT_EQ(d.mode, WS_MODE_SCALED);
    // 4:3 over 16:9 is 3/4; cross-multiplying accepts the fraction unreduced, and 64 bits keep the
    // products from overflowing.
    EXPECT_EQ(int64_t(d.squeeze_num) * 4, int64_t(d.squeeze_den) * 3) << d.squeeze_num << "/" << d.squeeze_den;
    EXPECT_GT(d.x_margin, 0);
    EXPECT_GE(d.activation_margin, d.x_margin);
    EXPECT_EQ(d.nw_extra, 0);
    EXPECT_EQ(d.view_anchor, 0);
    EXPECT_EQ(d.view_left, 0) << "no native-wide: the neutral view is all 0";
    EXPECT_EQ(d.auto_ui_squash, 1);
    EXPECT_EQ(d.auto_ui_in_place, 1);
    EXPECT_EQ(d.auto_ui_rank, -1);
    EXPECT_EQ(d.cur_frame, s_frame_count);
    EXPECT_EQ(d.backdrop_x_min, 0);
    EXPECT_EQ(d.backdrop_x_max, 0);

    // Native-wide, the camera at 10 in a level 0..30: the anchored view.
    constexpr uint32_t cam = 0x80010100u, lo = 0x80010102u, hi = 0x80010104u, on = 0x80010106u;
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gpu_ws_set_view_anchor(cam, lo, hi, on);
    // Each put_word stores four bytes while these addresses lie two apart. Writing cam therefore
    // also sets lo to 0, and writing hi clears on, so on has to be written last.
    wstest::put_word(cam, 10);
    wstest::put_word(hi, 30);
    wstest::put_word(on, 1);
    psx_ws_bg2d_cols(21);
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.mode, WS_MODE_NATIVE_WIDE);
    EXPECT_EQ(d.nw_extra, 106);
    EXPECT_EQ(d.view_anchor, 1);
    // The level leaves 10 - 0 = 10 on the left and 30 - 10 = 20 on the right. Those 30 out of the
    // extra 106 leave 76, or 38 of padding a side, and the shift of -5 is half of 10 - 20.
    EXPECT_EQ(d.view_left, 10);
    EXPECT_EQ(d.view_right, 20);
    EXPECT_EQ(d.view_shift, -5);
    EXPECT_EQ(d.view_pad_left, 38);
    EXPECT_EQ(d.view_pad_right, 38);

    // There is no fixture to restore these settings, so the checks above are EXPECTs: a failing
    // ASSERT would return early and leak them into later tests.
    gpu_ws_set_view_anchor(0, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_auto_ui_in_place(0);
    gpu_ws_set_auto_ui_squash(0);
    wstest::end_scene();
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.configured, 0);
    EXPECT_EQ(d.active, 0);
    EXPECT_EQ(d.x_margin, 0);
}

}  // namespace
