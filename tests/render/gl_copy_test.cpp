// VRAM copies on the surface and the CPU copy's authority, on llvmpipe:
// copies that overlap, wrap at either edge or honour the mask bits equal
// the software rasteriser's (a copy through a separate buffer), at 1x and
// above, with stencil bit 0 mirroring the mask bit and the bloom bit left
// alone; the coherence log's entries for fills, copies and readbacks, and
// a second read with nothing drawn reading nothing back; peeks of the raw
// words, the GPU-against-CPU comparison and the diagnostics; under
// replacement textures the raw texture taken from the CPU copy, directly
// or (suite GlPboUpload, its own process) through a pixel buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/render/gl_draw.h"
#include "tests/render/gl_switches.h"

namespace {

using kv_gl_test::diff;
using kv_gl_test::Diff;
using kv_gl_test::k_vram_words;

// Runs the same drawing script on the GL backend and the software rasteriser and compares the two
// pictures word by word, then looks at the surface, its stencil and the raw texture for what the
// words alone do not show. The coherence log is the second witness: a test notes the log's total,
// acts, and counts the events of one kind since then. Reads and syncs change the dirty state, so
// the order of calls within a test is part of what it checks. The two replacement-texture tests
// share one helper and differ only in the environment switch set before it.
class GlCopy : public kv_gl_test::GlDraw {
protected:
    // Events of a kind logged since seq.
    static std::vector<GlCoherenceEvent> events_since(uint64_t seq, int kind)
    {
        std::vector<GlCoherenceEvent> out;
        GlCoherenceEvent e;
        // Sequence numbers run from the noted total up to the current one; an entry the log can no
        // longer give is passed over, so a count covers only events still held.
        for (; seq < gl_renderer_coh_total(); seq++)
            if (gl_renderer_coh_get(seq, &e) && e.kind == kind)
                out.push_back(e);
        return out;
    }

    static void expect_rect(const GlCoherenceEvent& e, int x0, int y0, int x1, int y1, const char* what)
    {
        // Both corners are inclusive: a fill of 5 rows from row 10 is expected to end at row 14.
        EXPECT_EQ(e.x0, x0) << what;
        EXPECT_EQ(e.y0, y0) << what;
        EXPECT_EQ(e.x1, x1) << what;
        EXPECT_EQ(e.y1, y1) << what;
    }

    // Replacement textures on: the twin draws into the CPU copy and a pack
    // takes the raw words from it.
    void pack_takes_the_cpu_copy()
    {
        init_at(2);
        gl_renderer_set_hd_texture_mode(1);
        ASSERT_EQ(s_hd_native_authority, 1);
        reset_state(GL_BACKEND);
        GL_BACKEND.draw_flat_rect(30, 40, 50, 7, 0x4321);
        ASSERT_EQ(s_pack_dirty.valid, 1);
        // The draw has only marked an area as pending; this call brings the raw texture up to date
        // and empties that area.
        pack_flush();
        EXPECT_EQ(s_pack_dirty.valid, 0);
        const std::vector<uint16_t> raw = kv_gl_test::texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1);
        EXPECT_EQ(raw[41 * 1024 + 30], 0x4321);
        // The rectangle covers columns 30 to 79 and rows 40 to 46, so this is its last word; the
        // full comparison after it also covers everything outside.
        EXPECT_EQ(raw[46 * 1024 + 79], 0x4321);
        EXPECT_EQ(raw, vram);
        gl_renderer_set_hd_texture_mode(0);
    }
};

// Every fifth word carries the mask bit; the channels use all 5 bits.
std::vector<uint16_t> patterned()
{
    std::vector<uint16_t> v(k_vram_words);
    for (int i = 0; i < k_vram_words; i++) {
        // Red and green repeat every 32 words and so look alike in every row; blue steps down by
        // one per row and tells neighbouring rows apart. From row 32 on the difference is negative
        // and the mask wraps it: row 32 gives -1 & 31 = 31. Word 0 comes out as 0xFCA0.
        const int r = (i * 7) & 31, g = (i * 13 + 5) & 31, b = (31 - i / 1024) & 31;
        v[i] = uint16_t(r | (g << 5) | (b << 10) | (i % 5 == 0 ? 0x8000 : 0));
    }
    return v;
}

// One copy with the mask settings in force during it; the coordinates may lie past VRAM's edges,
// where they wrap.
struct CopyCase {
    const char* what;
    int sx, sy, dx, dy, w, h;
    int set_mask, check_mask;
};

// The overlapping cases catch a copy made in place: columns 100-163 go to 110-173, so 110-163 are
// both read and written. The wrapping ones split at an edge: 40 columns from 1010 fill 1010-1023
// and then 0-25. In the last case the source folds to column 2000 & 1023 = 976 and row 1000 & 511
// = 488.
const CopyCase k_copies[] = {
    {"overlapping to the right", 100, 50, 110, 50, 64, 20, 0, 0},
    {"overlapping up and left", 120, 80, 112, 70, 50, 30, 0, 0},
    {"source and destination across the right edge", 1000, 10, 990, 300, 100, 8, 0, 0},
    {"across the right and bottom edges", 100, 500, 1010, 505, 40, 30, 0, 0},
    {"the whole width", 0, 100, 512, 200, 1024, 3, 0, 0},
    {"check-mask", 0, 0, 200, 200, 64, 64, 0, 1},
    {"set-mask", 0, 0, 200, 200, 64, 64, 1, 0},
    {"set-mask and check-mask, wrapping", 600, 0, 1000, 500, 64, 64, 1, 1},
    {"from a part of VRAM beyond its edges", 2000, 1000, 40, 40, 16, 16, 0, 0},
};

TEST_F(GlCopy, CopiesEqualTheSoftwareRasterisersWithTheMaskBitInStencil)
{
    const std::vector<uint16_t> start = patterned();
    for (int scale : {1, 2}) {
        init_at(scale);
        for (const CopyCase& c : k_copies) {
            both(start, [&](const GrBackend& b) {
                b.set_mask_bits(c.set_mask, c.check_mask);
                // Only the surface has a stencil to tag. Queued uploads are flushed first so that
                // none is still waiting to be written over the tag.
                if (&b == &GL_BACKEND) {
                    // A bloom tag everywhere, which no copy may touch.
                    gl_renderer_flush_cpu_uploads();
                    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
                    // A stencil clear obeys the write mask, so only bit 1 is set and the mask bits
                    // mirrored in bit 0 survive.
                    glStencilMask(2);
                    glClearStencil(2);
                    glClear(GL_STENCIL_BUFFER_BIT);
                    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
                }
                b.copy_rect(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
            });
            const Diff d = diff(gl_picture, sw_vram);
            EXPECT_EQ(d.count, 0) << c.what << " at " << scale << "x:" << d.first;
            // Two pictures would also agree if neither backend copied anything; this makes sure
            // the case changed something.
            EXPECT_NE(gl_picture, start) << c.what;
            const std::vector<uint8_t> st = surface_stencil(0, 0, 1024, 512);
            int wrong_mask = 0, wrong_bloom = 0;
            const int s = scale;
            for (int y = 0; y < 512; y++)
                for (int x = 0; x < 1024; x++) {
                    // Takes the top left sample of each word's s x s block, in rows of 1024 * s
                    // samples. At 2x, word (3, 1) is sample 1 * 2 * 2048 + 6 = 4102.
                    const uint8_t v = st[size_t(y) * s * 1024 * s + size_t(x) * s];
                    wrong_mask += (v & 1) != (gl_picture[size_t(y) * 1024 + x] >> 15);
                    wrong_bloom += (v & 2) == 0;
                }
            EXPECT_EQ(wrong_mask, 0) << c.what << " at " << scale << "x";
            EXPECT_EQ(wrong_bloom, 0) << c.what << " at " << scale << "x";
        }
        // The next scale starts from a fresh context instead of resizing this one.
        gl_renderer_shutdown();
    }
}

TEST_F(GlCopy, ACheckMaskCopyKeepsTheMaskedDestinationPixels)
{
    init_at(2);
    std::vector<uint16_t> start(k_vram_words, 0x0011);
    // Ten masked words lie inside the destination, which spans columns 298-313 and rows 15-30, so
    // masked and unmasked words are met in the same row.
    for (int x = 300; x < 310; x++)
        start[20 * 1024 + x] = 0x8000 | 0x03E0;  // masked
    both(start, [](const GrBackend& b) {
        // Filled before the mask settings apply, the source has no mask bit; bit 15 in the copied
        // words therefore comes from set-mask alone.
        b.fill_rect(0, 0, 16, 16, 0x7C00);
        b.set_mask_bits(1, 1);
        b.copy_rect(0, 0, 298, 15, 16, 16);
    });
    EXPECT_EQ(diff(gl_picture, sw_vram).count, 0);
    // Column 305 is masked in row 20 but not in row 21, so the same column shows a kept word here
    // and a copied one below.
    EXPECT_EQ(gl_picture[20 * 1024 + 305], 0x8000 | 0x03E0) << "kept";
    EXPECT_EQ(gl_picture[20 * 1024 + 299], 0x8000 | 0x7C00) << "copied, the mask bit set";
    EXPECT_EQ(gl_picture[21 * 1024 + 305], 0x8000 | 0x7C00);
}

TEST_F(GlCopy, ACopyTheScratchCannotHoldIsMadeInTheCpuCopyAndUploaded)
{
    init_at(4);
    // The case depends on this width: 600 columns at 4x need 2400, more than the scratch has, so
    // it must try to grow.
    ASSERT_EQ(s_scratch_w, 2048);
    const int limit = s_gl_max_dim;
    const std::vector<uint16_t> start = patterned();
    testing::internal::CaptureStdout();
    both(start, [&](const GrBackend& b) {
        if (&b == &GL_BACKEND)
            s_gl_max_dim = 2048;  // the 2400 columns the source needs are refused
        b.copy_rect(0, 0, 300, 100, 600, 20);
    });
    // The lowered limit is a renderer global, so it is put back before the surface is looked at.
    s_gl_max_dim = limit;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: GL copy/stencil scratch 2400x2048 refused (GPU limit 2048); kept at 2048x2048\n");
    const Diff d = diff(gl_picture, sw_vram);
    EXPECT_EQ(d.count, 0) << d.first;
    // The surface took the copy too.
    gl_renderer_flush_cpu_uploads();
    const std::vector<uint32_t> px = surface_rgba(450, 110, 1, 1);
    const uint16_t p = sw_vram[110 * 1024 + 450];
    // The low byte is red, the 5-bit channel shifted up by 3. The word comes from column 150, row
    // 10 of the pattern, where red is 26, so 208 is expected.
    EXPECT_EQ(px[0] & 0xFF, uint32_t(p & 31) << 3);
}

TEST_F(GlCopy, FillsAndCopiesLogTheirWrappedExtentInTheCoherenceLog)
{
    init_at(1);
    reset_state(GL_BACKEND);
    uint64_t seq = gl_renderer_coh_total();
    GL_BACKEND.fill_rect(1000, 10, 100, 5, 0x1234);
    GL_BACKEND.fill_rect(5, 5, 0, 5, 0x1234);  // empty: no entry
    std::vector<GlCoherenceEvent> fills = events_since(seq, GL_COH_FILL);
    ASSERT_EQ(fills.size(), 1u);
    // The right end is logged as 1000 + 100 - 1 = 1099, past column 1023 and not folded back,
    // which is how a wrapped extent can be recognised.
    expect_rect(fills[0], 1000, 10, 1099, 14, "the fill, wrapped");

    seq = gl_renderer_coh_total();
    GL_BACKEND.copy_rect(1030, 600, 500, 505, 10, 20);
    const std::vector<GlCoherenceEvent> src = events_since(seq, GL_COH_COPY_SRC),
                                        dst = events_since(seq, GL_COH_COPY_DST);
    ASSERT_EQ(src.size(), 1u);
    ASSERT_EQ(dst.size(), 1u);
    // The source is folded first: 1030 & 1023 = 6 and 600 & 511 = 88. The destination starts
    // inside VRAM, so its last row stays 524.
    expect_rect(src[0], 6, 88, 15, 107, "the copy's source, inside VRAM");
    expect_rect(dst[0], 500, 505, 509, 524, "its destination, wrapped");

    // A primitive wholly outside the draw area dirties nothing but is logged.
    gl_renderer_sync_cpu();
    // The sync just before leaves no GPU writes pending, so any dirty area found below would come
    // from the clipped triangle.
    GL_BACKEND.set_draw_area(0, 0, 99, 99);
    seq = gl_renderer_coh_total();
    GL_BACKEND.draw_flat_triangle(200, 200, 210, 200, 200, 210, 0x7FFF);
    EXPECT_EQ(events_since(seq, GL_COH_PRIM).size(), 1u);
    EXPECT_EQ(s_pack_dirty.valid, 0);
    EXPECT_EQ(s_cpu_dirty.valid, 0);

    // The ring keeps the last 65536 events.
    const uint64_t first = gl_renderer_coh_total();
    const uint16_t word = 0;
    // One event for each slot of the ring: afterwards the event numbered first is the oldest still
    // held and the one before it has lost its slot.
    for (int i = 0; i < GL_COH_ENTRIES; i++)
        GL_BACKEND.vram_transfer_in(0, 0, 1, 1, &word);
    GlCoherenceEvent e;
    EXPECT_EQ(gl_renderer_coh_get(first - 1, &e), 0) << "overwritten";
    ASSERT_EQ(gl_renderer_coh_get(first, &e), 1);
    EXPECT_EQ(e.kind, GL_COH_TRANSFER_IN);
    EXPECT_EQ(gl_renderer_coh_get(gl_renderer_coh_total(), &e), 0) << "not logged yet";
}

TEST_F(GlCopy, ADrawnRectangleReadsBackWithItsMaskBitOnceUntilSomethingIsDrawnAgain)
{
    init_at(2);
    reset_state(GL_BACKEND);
    GL_BACKEND.set_mask_bits(1, 0);
    GL_BACKEND.draw_flat_rect(10, 10, 10, 10, 0x2345);
    uint64_t seq = gl_renderer_coh_total();
    std::vector<uint16_t> out(12 * 12, 0);
    // The read takes a border of one word around the rectangle, so out[1 * 12 + 1] is VRAM (10,
    // 10) and out[10 * 12 + 10] is its last word, (19, 19).
    GL_BACKEND.vram_transfer_out(9, 9, 12, 12, out.data());
    EXPECT_EQ(out[1 * 12 + 1], 0x8000 | 0x2345);
    EXPECT_EQ(out[10 * 12 + 10], 0x8000 | 0x2345);
    EXPECT_EQ(out[0], 0) << "outside the rectangle";
    EXPECT_EQ(out[11 * 12 + 11], 0);
    std::vector<GlCoherenceEvent> reads = events_since(seq, GL_COH_READBACK);
    ASSERT_EQ(reads.size(), 1u);
    // The box reaches 20 although the last drawn word is at 19: it ends on the rectangle's far
    // corner, not on its last pixel.
    expect_rect(reads[0], 10, 10, 20, 20, "the rectangle's box");

    seq = gl_renderer_coh_total();
    GL_BACKEND.vram_transfer_out(9, 9, 12, 12, out.data());
    EXPECT_EQ(GL_BACKEND.vram_read(15, 15), 0x8000 | 0x2345);
    EXPECT_EQ(events_since(seq, GL_COH_READBACK).size(), 0u);
    EXPECT_EQ(events_since(seq, GL_COH_PACK).size(), 0u);

    // A copy is a GPU write like a draw: the next read brings it back.
    GL_BACKEND.copy_rect(10, 10, 100, 100, 4, 4);
    EXPECT_EQ(GL_BACKEND.vram_read(101, 101), 0x8000 | 0x2345);
    // The count still starts before the two reads above, which logged none, so the single readback
    // belongs to the copy.
    EXPECT_EQ(events_since(seq, GL_COH_READBACK).size(), 1u);
}

TEST_F(GlCopy, APeekAndTheDiffReadWhatTheGpuDrewAndLeaveTheCpuCopyAlone)
{
    init_at(2);
    reset_state(GL_BACKEND);
    uint32_t count = 99;
    int32_t box[4] = {};
    int32_t pos[8][2] = {};
    uint16_t val[8][2] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, pos, val), 1);
    EXPECT_EQ(count, 0u);
    // With no difference the box comes back inverted, its minimum past VRAM and its maximum at -1,
    // so an empty result cannot pass for a box at the origin.
    EXPECT_EQ(box[0], 1024);
    EXPECT_EQ(box[1], 512);
    EXPECT_EQ(box[2], -1);
    EXPECT_EQ(box[3], -1);

    // 2000 words differ: samples are differences 1, 978 and 1955, in row order.
    GL_BACKEND.fill_rect(200, 100, 100, 20, 0x1234);
    uint64_t seq = gl_renderer_coh_total();
    // The return value is one more than the number of samples: 1 above for none, 4 here for three.
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, pos, val), 4);
    EXPECT_EQ(count, 2000u);
    EXPECT_EQ(box[0], 200);
    EXPECT_EQ(box[1], 100);
    EXPECT_EQ(box[2], 299);
    EXPECT_EQ(box[3], 119);
    // Samples are 977 differences apart. Counting from 0, difference 977 is row 9, column 77 of
    // the 100-wide fill, hence (277, 109); 1954 is row 19, column 54, hence (254, 119).
    const int32_t want[3][2] = {{200, 100}, {277, 109}, {254, 119}};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(pos[k][0], want[k][0]) << "sample " << k;
        EXPECT_EQ(pos[k][1], want[k][1]) << "sample " << k;
        // The first value of a pair is the GPU's word, the second the CPU copy's, which has not
        // received the fill.
        EXPECT_EQ(val[k][0], 0x1234) << "sample " << k;
        EXPECT_EQ(val[k][1], 0) << "sample " << k;
    }
    std::vector<GlCoherenceEvent> diffs = events_since(seq, GL_COH_DIFF);
    ASSERT_EQ(diffs.size(), 1u);
    expect_rect(diffs[0], 0, 0, 1023, 511, "the whole of VRAM");
    EXPECT_EQ(events_since(seq, GL_COH_READBACK).size(), 0u) << "the CPU copy is not read into";

    // A peek of a primitive not yet packed packs it and gives its words.
    GL_BACKEND.draw_flat_rect(10, 10, 10, 10, 0x2345);
    seq = gl_renderer_coh_total();
    // Prefilled with ones, so the zeros expected around the rectangle must have been written by
    // the peek.
    std::vector<uint16_t> out(12 * 12, 0xFFFF);
    ASSERT_EQ(gl_renderer_fbo_peek(9, 9, 12, 12, out.data()), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1 * 12 + 1], 0x2345);
    EXPECT_EQ(out[10 * 12 + 10], 0x2345);
    EXPECT_EQ(out[11 * 12 + 11], 0);
    // The peek has delivered the drawn words, yet the CPU copy still holds its old zero here.
    EXPECT_EQ(vram[15 * 1024 + 15], 0);
    std::vector<GlCoherenceEvent> peeks = events_since(seq, GL_COH_PEEK);
    ASSERT_EQ(peeks.size(), 1u);
    expect_rect(peeks[0], 9, 9, 20, 20, "the peeked rectangle");
    ASSERT_GE(events_since(seq, GL_COH_PACK).size(), 1u);

    // An empty width, one column too many (1000 + 25 = 1025), one row too many (500 + 13 = 513)
    // and a negative start: a peek is refused rather than wrapped or cut down.
    const int refused[][4] = {{0, 0, 0, 1}, {1000, 0, 25, 1}, {0, 500, 1, 13}, {-1, 0, 4, 4}};
    for (const auto& r : refused)
        EXPECT_EQ(gl_renderer_fbo_peek(r[0], r[1], r[2], r[3], out.data()), 0) << r[0] << "," << r[1];

    // Once the CPU copy has what the GPU drew, nothing differs.
    gl_renderer_sync_cpu();
    EXPECT_EQ(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0u);
}

TEST_F(GlCopy, TheDiagnosticsGiveTheDirtyStateTheQueueAndThePrimitivesDrawn)
{
    init_at(2);
    reset_state(GL_BACKEND);
    gl_renderer_flush_cpu_uploads();
    // Uploads and readback are both settled first, so the diagnostics start from an empty queue
    // and no pending draws.
    gl_renderer_sync_cpu();
    int dirty = -1;
    GlDiagBox q{-1, -1, -1, -1, -1}, p{-1, -1, -1, -1, -1};
    gl_renderer_diag(&dirty, &q, &p);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(q.n, 0);
    EXPECT_EQ(q.x0 | q.y0 | q.x1 | q.y1, 0) << "zeros when nothing is queued";
    EXPECT_EQ(p.n, 0);
    gl_renderer_diag(nullptr, nullptr, nullptr);

    // These counters are cleared by hand so that the share below rests on just the two triangles
    // that follow.
    s_scene_prims = s_scene_prims_tex = 0;
    GL_BACKEND.draw_flat_triangle(10, 10, 30, 10, 10, 25, 0x1234);
    GL_BACKEND.draw_textured_triangle(40, 40, 0, 0, 60, 40, 20, 0, 40, 60, 0, 20, 0, 480, 8);
    GL_BACKEND.vram_write(5, 6, 1);
    GL_BACKEND.vram_write(100, 200, 2);
    gl_renderer_diag(&dirty, &q, &p);
    EXPECT_EQ(dirty, 1);
    EXPECT_EQ(q.n, 2) << "two words apart stay two uploads";
    EXPECT_EQ(q.x0, 5);
    EXPECT_EQ(q.y0, 6);
    EXPECT_EQ(q.x1, 100);
    EXPECT_EQ(q.y1, 200);
    // Two triangles give a count of 1: their areas are merged into one box, from the flat one's
    // corner (10, 10) to the textured one's far edge at 60.
    EXPECT_EQ(p.n, 1);
    EXPECT_EQ(p.x0, 10);
    EXPECT_EQ(p.y0, 10);
    EXPECT_EQ(p.x1, 60);
    EXPECT_EQ(p.y1, 60);
    double share = -1;
    EXPECT_EQ(gl_renderer_perf_prim_split(&share), 2u);
    // One of the two primitives is textured, hence one half.
    EXPECT_DOUBLE_EQ(share, 0.5);
    s_scene_prims = s_scene_prims_tex = 0;
    EXPECT_EQ(gl_renderer_perf_prim_split(&share), 0u);
    EXPECT_EQ(share, 0.0) << "no primitive, no share";

    GlPerfAggregate a;
    // Filled with ones so that the comparison with zeros shows the refused call clears the
    // structure itself.
    std::memset(&a, 0xFF, sizeof a);
    EXPECT_EQ(gl_renderer_perf_aggregate(-1, &a), 0);
    const GlPerfAggregate zero{};
    EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0);
}

TEST_F(GlCopy, UnderReplacementTexturesAPackTakesTheCpuCopy)
{
    // Cleared before the helper starts the renderer, so a value inherited from the environment
    // cannot bring in the pixel buffer.
    unsetenv("PSX_GL_PBO_UPLOAD");
    pack_takes_the_cpu_copy();
    EXPECT_EQ(s_raw_pbo, 0u) << "no pixel buffer unless asked for";
}

class GlPboUpload : public GlCopy {};

TEST_F(GlPboUpload, UnderReplacementTexturesAPackGoesThroughThePixelBuffer)
{
    // The switch has to be set before the helper, which creates the context and makes the pack.
    const kv_gl_test::EnvSwitches env{{"PSX_GL_PBO_UPLOAD", "1"}};
    pack_takes_the_cpu_copy();
    EXPECT_NE(s_raw_pbo, 0u);
    GLint bound = -1;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    // With an unpack buffer left bound, OpenGL would read the pointer of a later texture upload as
    // an offset into that buffer.
    EXPECT_EQ(bound, 0) << "unbound afterwards";
}

}  // namespace
