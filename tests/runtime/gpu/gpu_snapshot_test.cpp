// The GPU register image and the render-pass checkpoint: the image's layout
// byte for byte (its two odd offsets among them), the refusal of every
// image of the wrong size or one the collector and the transfers could not
// hold (with nothing changed), what a read tells the back end, the
// co-simulation dump, and the checkpoint's one-shot restore and hash.
//
// A recording table, installed as the OpenGL one through the renderer
// layer's doubles, logs the state slots and leaves the drawing to the
// software rasteriser.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/sw_internal.h"
#include "state/snapshot_cursor.h"
#include "tests/runtime/gpu/renderer_doubles.h"
#include "tests/support/image_bytes.h"

using rdouble::log;
using rdouble::rec;

namespace {

// Starts from a copy of the software table, so each slot not replaced here still draws. The
// replaced ones only log their arguments and do not pass them on, so the software rasteriser does
// not hear of these settings through this table.
GrBackend make_recorder()
{
    GrBackend t = SW_BACKEND;
    t.name = "recorder";
    t.set_texture_window = [](uint32_t w) { rec("window", w); };
    t.set_draw_area = [](int l, int t_, int r, int b) { rec("area", l, t_, r, b); };
    t.set_draw_offset = [](int x, int y) { rec("offset", x, y); };
    t.set_mask_bits = [](int s, int c) { rec("mask", s, c); };
    t.set_dither = [](int on) { rec("dither", on); };
    t.vram_upload_open = [](int open) { rec("upload", open); };
    return t;
}
// The fixture hands out this table's address, so it lives at namespace scope and outlasts each
// test.
const GrBackend k_recorder = make_recorder();

using Image = std::vector<uint8_t>;

// Takes the current state as bytes, so that two states can be compared with one equality. The
// check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
Image image()
{
    Image b(GPU_SNAPSHOT_BYTES);
    EXPECT_EQ(gpu_snapshot_write(b.data()), 1);
    return b;
}

using image_bytes::le;
using image_bytes::put_le;

// Every field of the image a value of its own.
void fill_state()
{
    GpuState& g = g_gpu_state;
    g.texpage_x = 11;
    g.semi_transparency = 3;
    g.texture_window_value = 0xABCDE;
    g.check_mask_bit = 1;
    g.draw_area_left = 7;
    g.draw_area_bottom = 239;
    g.draw_offset_x = -5;
    g.hres1 = 2;
    // Also decides the video timing: after a read of this image the timing must be PAL.
    g.video_mode = 1;
    g.h_display_x2 = 0xC60;
    g.gpuread_latch = 0x12345678;
    g.gp0_state = GP0_POLYLINE_SHADED;
    // Each word differs: word 0 is 0x01010101 and word 15 is 0x10101010, which the layout test
    // looks for at 144 and at 144 + 15 * 4 = 204.
    for (uint32_t i = 0; i < GP0_CMD_BUF_WORDS; i++)
        g.gp0_cmd_buf[i] = 0x01010101u * (i + 1);
    g.gp0_words_collected = 3;
    g.gp0_words_needed = 9;
    g.gp0_next_source_addr = 0x80123450;
    g.gp0_cmd_source_addr = 0x1F801810;
    // The low three bits of each channel are 0, so nothing is lost in the image's five bits: red
    // 1, green 17 and blue 31 give 1 + (17 << 5) + (31 << 10) = 0x7E21.
    g.polyline_color = 0x00F88808;  // BGR555 0x7E21
    g.polyline_prev_x = -300;
    g.polyline_prev_y = 0x01020304;
    g.polyline_prev_c = 0x00000008;
    g.polyline_has_prev = 2;
    // The transfer fields lie within their limits, with the column at the last one the width
    // allows. A test can therefore open the transfer and still have a valid image.
    g.vram_write_w = 1024;
    g.vram_write_h = 512;
    g.vram_write_col = 1023;
    g.vram_write_remaining = 77;
    g.vram_read_active = 1;
    g.vram_read_w = 8;
    g.vram_read_h = 4;
    g.vram_read_row = 3;
    g.d24_upload_x1 = 640;
    g.d24_present_hold = -2;
    g.d24_prev_disp_h = 480;
}

class GpuSnapshot : public ::testing::Test {
protected:
    // gpu_init runs with the recorder already in place and may log calls of its own, so the log is
    // cleared last and each test sees only what it causes.
    void SetUp() override
    {
        rdouble::reset();
        rdouble::select_as_opengl(&k_recorder);
        gpu_set_power_on_video_mode(0);
        gpu_init();
        log.clear();
    }
    // The software back end is selected before gpu_init, so the fresh state goes to it and the
    // recorder is out of use for whatever runs next.
    void TearDown() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        rdouble::reset();
        gpu_init();
    }
};

TEST_F(GpuSnapshot, TheImageHoldsEachFieldAtItsOffsetPackedAndComesBackWhole)
{
    EXPECT_EQ(gpu_snapshot_bytes(), 288u);
    EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
    fill_state();
    const Image b = image();
    struct Field {
        size_t at;
        int width;
        uint32_t value;
    };
    // The colour at 224 takes two bytes, which puts the four-byte previous x and y at 226 and 230,
    // neither a multiple of four. The two-byte colour at 234 brings the fields after it back into
    // step. A writer that aligned its fields would fail here.
    for (const Field& f : std::vector<Field>{
             {0, 4, 11}, {8, 4, 3}, {28, 4, 0xABCDE}, {36, 4, 1}, {48, 4, 7}, {60, 4, 239},
             {64, 4, uint32_t(-5)}, {72, 4, 2}, {84, 4, 1}, {124, 4, 0xC60}, {136, 4, 0x12345678},
             {140, 4, GP0_POLYLINE_SHADED}, {144, 4, 0x01010101}, {204, 4, 0x10101010}, {208, 4, 3},
             {212, 4, 9}, {216, 4, 0x80123450}, {220, 4, 0x1F801810}, {224, 2, 0x7E21},
             {226, 4, uint32_t(-300)}, {230, 4, 0x01020304}, {234, 2, 0x0001}, {240, 4, 2},
             {248, 2, 1024}, {250, 2, 512}, {252, 2, 1023}, {256, 4, 77}, {260, 4, 1}, {268, 2, 8},
             {270, 2, 4}, {274, 2, 3}, {276, 4, 640}, {280, 4, uint32_t(-2)}, {284, 4, 480}}) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(le(b, f.at, f.width), f.value);
    }

    // Clears the state first, so that the equality below can only come from the read.
    gpu_init();
    ASSERT_EQ(gpu_snapshot_read(b.data(), GPU_SNAPSHOT_BYTES), 1);
    EXPECT_EQ(image(), b);
    const GpuState& g = g_gpu_state;
    EXPECT_EQ(g.polyline_prev_x, -300);
    EXPECT_EQ(g.d24_present_hold, -2);
    // The polylines' colours are held as BGR555: each channel's top five bits.
    EXPECT_EQ(g.polyline_color, 0x00F88808u);
    EXPECT_EQ(g.polyline_prev_c, 0x00000008u);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
}

// The previous x needs bytes 226 to 229, and a buffer of 229 bytes ends at 228. The untouched 0xEE
// at 226 shows that a field is written whole or not at all.
TEST_F(GpuSnapshot, AShortBufferStopsTheWriterAtTheFirstFieldThatDoesNotFit)
{
    fill_state();
    const Image whole = image();
    Image part(229, 0xEE);
    SnapCursor c{part.data(), part.data() + part.size(), 0};
    EXPECT_EQ(gpu_snap_emit(&c), 0);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 226, whole.begin())) << "the fields before it";
    EXPECT_EQ(part[226], 0xEE) << "polyline_prev_x, at 226, does not fit";
    // A cursor with no buffer writes nothing and only counts, which gives the image's size.
    SnapCursor measure{nullptr, nullptr, 0};
    EXPECT_EQ(gpu_snap_emit(&measure), 1);
    EXPECT_EQ(measure.count, 288u);
}

TEST_F(GpuSnapshot, ImagesOfOtherSizesOrStatesTheCollectorCannotHoldAreRefusedAndChangeNothing)
{
    fill_state();
    Image good = image();
    // With row 511 set, and the column and size from fill_state, this image is valid with both an
    // upload and a read open. Each case below then breaks one rule only, and the checks on both
    // rectangles are in force.
    put_le(good, 140, 4, GP0_CPU_TO_VRAM);  // an open upload of the whole of VRAM, at its last pixel
    put_le(good, 254, 2, 511);
    gpu_init();
    // Makes the current state differ both from a fresh one and from the image, whose value is 11,
    // so a refused read that had reset or partly loaded the state would show.
    g_gpu_state.texpage_x = 5;
    const Image before = image();
    struct Case {
        const char* what;
        std::function<void(Image&)> spoil;
        // The size passed is separate from the vector's own: the 287 case understates a full
        // buffer, while the 289 case really grows it, so the stated size never runs past the data.
        uint32_t size = GPU_SNAPSHOT_BYTES;
    };
    const std::vector<Case> cases = {
        {"287 bytes", [](Image&) {}, 287},
        {"289 bytes", [](Image& b) { b.push_back(0); }, 289},
        {"state 5", [](Image& b) { put_le(b, 140, 4, 5); }},
        {"13 words collected", [](Image& b) { put_le(b, 208, 4, 13); }},
        {"a negative count", [](Image& b) { put_le(b, 208, 4, uint32_t(-1)); }},
        {"13 words needed", [](Image& b) { put_le(b, 212, 4, 13); }},
        {"an upload 0 wide", [](Image& b) { put_le(b, 248, 2, 0); }},
        {"an upload 1025 wide", [](Image& b) { put_le(b, 248, 2, 1025); }},
        {"an upload 513 high", [](Image& b) { put_le(b, 250, 2, 513); }},
        {"a column past the upload", [](Image& b) { put_le(b, 252, 2, 1024); }},
        {"a row past the upload", [](Image& b) { put_le(b, 254, 2, 512); }},
        {"a read 0 high", [](Image& b) { put_le(b, 270, 2, 0); }},
        {"a column past the read", [](Image& b) { put_le(b, 272, 2, 8); }},
    };
    // Each case spoils its own copy. The validator and the read must agree on refusing it, and the
    // state must match the image taken before the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image b = good;
        c.spoil(b);
        EXPECT_EQ(gpu_snapshot_validate(b.data(), c.size), 0);
        EXPECT_EQ(gpu_snapshot_read(b.data(), c.size), 0);
        EXPECT_EQ(image(), before);
    }
    EXPECT_EQ(gpu_snapshot_read(nullptr, GPU_SNAPSHOT_BYTES), 0);
    // The edges themselves are well-formed: state 4, 12 words, the whole of
    // VRAM with the column and row at its last pixel; and with no transfer
    // open its rectangle is not looked at.
    put_le(good, 140, 4, GP0_POLYLINE_SHADED);
    put_le(good, 208, 4, 12);
    put_le(good, 212, 4, 12);
    EXPECT_EQ(gpu_snapshot_validate(good.data(), GPU_SNAPSHOT_BYTES), 1);
    put_le(good, 140, 4, GP0_IDLE);
    put_le(good, 248, 2, 0);
    // Closes the read, so that its height of 0 below no longer matters. The idle state does the
    // same for the upload's width of 0.
    put_le(good, 260, 4, 0);
    put_le(good, 270, 2, 0);
    EXPECT_EQ(gpu_snapshot_read(good.data(), GPU_SNAPSHOT_BYTES), 1);
}

// The whole log is compared, so a missing, repeated or reordered call fails as much as a wrong
// value.
TEST_F(GpuSnapshot, AReadGivesTheBackEndTheWholeEnvironmentTheUploadStateAndNoStalePalette)
{
    fill_state();
    g_gpu_state.gp0_state = GP0_CPU_TO_VRAM;
    g_gpu_state.vram_write_row = 0;
    g_gpu_state.dither_enabled = 1;
    g_gpu_state.set_mask_bit = 1;
    const Image b = image();
    gpu_init();
    // Row 480, column 0, as a pixel index into VRAM's rows of 1024. The read must set it to -1, or
    // drawing could go on using colours cached before the image was loaded.
    sw::g_draw.clut_cache_at = 480 * 1024;  // a palette the image knows nothing of
    sw::g_draw.clut_cache_depth = 0;
    log.clear();
    ASSERT_EQ(gpu_snapshot_read(b.data(), GPU_SNAPSHOT_BYTES), 1);
    // 703710 is 0xABCDE in decimal. The area is logged as left, top, right, bottom, and the upload
    // is open because the image's state is GP0_CPU_TO_VRAM.
    EXPECT_EQ(log, (std::vector<std::string>{"window 703710", "area 7 0 0 239", "offset -5 0", "mask 1 1", "dither 1",
                                             "upload 1"}));
    EXPECT_EQ(sw::g_draw.clut_cache_at, -1);
}

TEST_F(GpuSnapshot, TheDumpListsTheFieldsUpToTheReadRowByName)
{
    g_gpu_state.draw_offset_x = -1;
    g_gpu_state.gp0_cmd_buf[15] = 0xCAFE;
    // Not 0, yet no d24 field may appear: the dump ends with vram_read_row.
    g_gpu_state.d24_upload_x1 = 5;
    char text[4096];
    gpu_cosim_dump(text, sizeof text);
    const std::string s = text;
    // Searching backwards from position 0 can match only there, so this checks how the text
    // begins.
    EXPECT_EQ(s.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u);
    // A negative value is printed widened to 64 bits, so -1 has sixteen digits. The command words
    // below have eight.
    EXPECT_NE(s.find(" draw_offset_x ffffffffffffffff draw_offset_y 0"), std::string::npos);
    EXPECT_NE(s.find(" display_disabled 1 "), std::string::npos);
    EXPECT_NE(s.find(" gp0_cmd_buf0 00000000 gp0_cmd_buf1 00000000"), std::string::npos);
    EXPECT_NE(s.find(" gp0_cmd_buf15 0000cafe gp0_words_collected 0"), std::string::npos);
    EXPECT_NE(s.find(" gp0_next_source_addr ffffffff"), std::string::npos);
    EXPECT_EQ(s.size() - s.rfind(" vram_read_row 0\n"), std::string(" vram_read_row 0\n").size());
    EXPECT_EQ(s.find("d24"), std::string::npos);

    // The size counts the closing zero: 17 gives 16 characters and the terminator. The extra byte
    // after the buffer must keep its mark.
    for (size_t size : {2u, 3u, 17u, 100u}) {
        SCOPED_TRACE(size);
        std::vector<char> small(size + 1, '#');
        gpu_cosim_dump(small.data(), uint32_t(size));
        EXPECT_EQ(std::string(small.data()), s.substr(0, size - 1));
        EXPECT_EQ(small[size], '#');
    }
    char untouched[2] = {'#', '#'};
    // With a size of 1 not even a terminator is written, and a null buffer is ignored.
    gpu_cosim_dump(untouched, 1);
    gpu_cosim_dump(nullptr, 100);
    EXPECT_EQ(untouched[0], '#');
}

TEST_F(GpuSnapshot, ACheckpointIsRestoredOnceWithItsCountersAndWhatTheImageRoundsOff)
{
    fill_state();
    g_gpu_state.gp0_state = GP0_POLYLINE;
    // Through the image alone this would come back as 0x00103050, each channel cut to its top five
    // bits. The checkpoint has to keep the full value beside the image.
    g_gpu_state.polyline_color = 0x00123456;  // low bits the image does not hold
    g_gpu_state.texture_flip_x = 1;
    g_gpu_state.gpustat_poll_count = 40;
    g_gpu_state.split_trace_this = {1, 0, 320, 240};
    // These counters are globals outside GpuState, so the checkpoint must save them separately.
    g_doff_min_this = -8;
    g_doff_cnt_this = 2;
    const Image saved = image();
    const uint64_t hash = gpu_pass_state_hash();
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);

    // The reset, the poll and the changed counters stand for what a render pass does to the state
    // between save and restore. The hash must first be seen to differ, or its match after the
    // restore would prove nothing.
    gpu_write_gp1(0x00000000u);  // the pass resets the GPU
    gpu_read_gpustat();
    g_doff_min_this = 100;
    g_gpu_state.split_trace_this = {};
    EXPECT_NE(gpu_pass_state_hash(), hash);
    // Drops what the reset logged, so an entry found after the restore was made by it.
    log.clear();
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(image(), saved);
    const GpuState& g = g_gpu_state;
    EXPECT_EQ(g.polyline_color, 0x00123456u);
    EXPECT_EQ(g.texture_flip_x, 1u);
    EXPECT_EQ(g.gpustat_poll_count, 40u);
    EXPECT_EQ(g.split_trace_this.display_w, 320);
    EXPECT_EQ(g_doff_min_this, -8);
    EXPECT_EQ(g_doff_cnt_this, 2);
    EXPECT_EQ(gpu_pass_state_hash(), hash);
    EXPECT_FALSE(log.empty()) << "the back end is told";

    // The slot is empty now: a second restore changes nothing.
    gpu_write_gp1(0x00000000u);
    // Taken after a second reset: if the slot still held the checkpoint, the restore would bring
    // back the filled state and the images would differ.
    const Image after_reset = image();
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(image(), after_reset);
}

TEST_F(GpuSnapshot, TheHashIsTheImagesFnv1aFoldedWithThePollCount)
{
    const Image b = image();
    // The poll count is folded in as one more FNV step, an exclusive or and a multiplication by
    // the prime. With no polls the first changes nothing, but the multiplication still happens.
    const uint64_t h = (kv_snap::fnv1a64(b.data(), b.size()) ^ 0u) * 0x100000001B3ull;
    EXPECT_EQ(gpu_pass_state_hash(), h);
    // Hashing no bytes returns the starting value, and the pointer may then be null.
    EXPECT_EQ(kv_snap::fnv1a64(nullptr, 0), 0x14650FB0739D0383ull);
    // The poll count is not in the image, which stays equal, so only the folded count, now 1, can
    // change the hash.
    gpu_read_gpustat();  // one poll, nothing else
    EXPECT_EQ(image(), b);
    EXPECT_EQ(gpu_pass_state_hash(), (kv_snap::fnv1a64(b.data(), b.size()) ^ 1u) * 0x100000001B3ull);
}

}  // namespace
