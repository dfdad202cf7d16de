// Frame generation's recording, fed replayed commands as the render
// thread's replay hands them over: which commands a frame keeps, the
// triangle records with their keys, positions and matched sources, the
// display-buffer table and the rotations it drives, and memory that runs
// out (realloc is this test's: it can be made to fail).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render/framegen/fg_record.h"
#include "render/framegen/fg_state.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"

namespace {
bool s_fail_alloc = false;
}

extern "C" {
void* __real_realloc(void* p, size_t n);
void* __wrap_realloc(void* p, size_t n) { return s_fail_alloc ? nullptr : __real_realloc(p, n); }
}

namespace {

void cmd_bytes(uint16_t op, const void* payload, uint32_t bytes)
{
    const RtCommandHeader h{0, op, 0, bytes, 0};
    fg_record(&h, payload);
}

void cmd(uint16_t op, std::vector<int32_t> w) { cmd_bytes(op, w.data(), uint32_t(4 * w.size())); }

void area(int x1, int y1, int x2, int y2)
{
    s_area_x1 = x1, s_area_y1 = y1, s_area_x2 = x2, s_area_y2 = y2;
    cmd(RTH_DRAW_AREA, {x1, y1, x2, y2});
}

void flat(int x0, int y0, int x1, int y1, int x2, int y2, int colour = 0x1F)
{
    cmd(RTH_FLAT_TRI, {x0, y0, x1, y1, x2, y2, colour});
}

// A source record: identities, screen positions, camera positions, projections.
void source(const uint32_t ids[3], const int32_t xy[6], int32_t z = 900)
{
    std::vector<int32_t> w(21);
    std::memcpy(w.data(), ids, 12);
    for (int i = 0; i < 6; i++)
        w[size_t(3 + i)] = xy[i];
    for (int v = 0; v < 3; v++)
        w[size_t(9 + 3 * v)] = xy[2 * v], w[size_t(10 + 3 * v)] = xy[2 * v + 1], w[size_t(11 + 3 * v)] = z;
    for (int v = 0; v < 3; v++)
        w[size_t(18 + v)] = 256;
    cmd(RTH_FG_SOURCE, w);
}

FgFrame& cur() { return s_fg_l[s_fg_cur]; }
const FgRawPrim& last_raw() { return s_fg_raw[s_fg_nraw - 1]; }

class FgRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_fg_nbuf = 0;
        s_fg_pa = s_fg_pb = -1;
        fg_record_enable(0);
        fg_record_enable(1);
        // Two display buffers, one above the other.
        fg_display_note(0, 0, 320, 240);
        fg_display_note(0, 256, 320, 240);
        area(0, 0, 319, 239);
    }
    void TearDown() override
    {
        s_fail_alloc = false;
        fg_record_enable(0);
        s_fg_nbuf = 0;
    }
};

TEST_F(FgRecord, OnlyTheDrawAndStateCommandsAreKept)
{
    std::vector<uint8_t> zero(256);
    flat(0, 0, 1, 0, 0, 1);
    for (uint16_t op = 1; op <= 41; op++) {
        const uint32_t before = cur().cmd_count;
        cmd_bytes(op, zero.data(), 216);
        const bool kept = (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 ||
                          (op >= 23 && op <= 28) || op == 33 || op == 39 || op == 41;
        EXPECT_EQ(cur().cmd_count - before, kept ? 1u : 0u) << "opcode " << op;
    }
    // Read back by index: head and padded payload in order.
    cmd(RTH_DITHER, {1});
    const uint8_t zero3[3] = {7, 8, 9};
    cmd_bytes(RTH_SEMI, zero3, 3);
    uint16_t op, tag;
    uint32_t bytes;
    const uint8_t* p = fg_frame_cmd(&cur(), cur().cmd_count - 2, &op, &tag, &bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(op, RTH_DITHER);
    EXPECT_EQ(bytes, 4u);
    p = fg_frame_cmd(&cur(), cur().cmd_count - 1, &op, &tag, &bytes);
    EXPECT_EQ(op, RTH_SEMI);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(p[2], 9);
    EXPECT_EQ(fg_frame_cmd(&cur(), cur().cmd_count, &op, &tag, &bytes), nullptr);
}

TEST_F(FgRecord, TrianglesKeyWhatWasDrawnAndWhere)
{
    // Every word distinct, so a field read from the wrong offset shows.
    std::vector<int32_t> w(64);
    for (int i = 0; i < 64; i++)
        w[size_t(i)] = 3 + 5 * i;
    const auto word = [&w](int i) { return uint32_t(w[size_t(i)]); };
    const auto uv = [&](int u, int v) { return word(u) | word(v) << 16; };
    struct Case {
        uint16_t op;
        std::vector<uint32_t> key;
        int xy[6];  // payload words of the vertices' x and y
    } cases[] = {
        {RTH_FLAT_TRI, {9, word(6)}, {0, 1, 2, 3, 4, 5}},
        {RTH_GOURAUD_TRI, {10}, {0, 1, 3, 4, 6, 7}},
        {RTH_TEX_TRI, {uv(2, 3), uv(6, 7), uv(10, 11), 11, word(12), word(13), word(14)}, {0, 1, 4, 5, 8, 9}},
        {RTH_SHADED_TEX_TRI,
         {uv(2, 3), uv(7, 8), uv(12, 13), 12, word(15), word(16), word(17), word(18)},
         {0, 1, 5, 6, 10, 11}},
    };
    for (const Case& c : cases) {
        cmd(c.op, w);
        SCOPED_TRACE(c.op);
        EXPECT_EQ(last_raw().key, fg_hash(FG_HASH_SEED, c.key.data(), uint32_t(c.key.size())));
        for (int v = 0; v < 3; v++) {
            EXPECT_EQ(last_raw().x[v], float(w[size_t(c.xy[2 * v])]));
            EXPECT_EQ(last_raw().y[v], float(w[size_t(c.xy[2 * v + 1])]));
        }
        EXPECT_EQ(last_raw().area[2], 319);
        EXPECT_EQ(last_raw().cmd, int32_t(cur().cmd_count - 1));
    }
    // The projected triangle: doubles per vertex, then its fields.
    std::vector<uint8_t> b(216);
    uint32_t key[8];
    for (int v = 0; v < 3; v++) {
        const double d[5] = {10.25 + v, 20.5 + v, 1.0, 3.3 + v, 4.1 + 2 * v};
        std::memcpy(b.data() + 64 * v, d, sizeof d);
        key[v] = uint32_t(int32_t(16 * d[3])) | uint32_t(int32_t(16 * d[4])) << 16;
    }
    key[3] = 28;
    for (int i = 0; i < 4; i++) {
        const int32_t f = 100 + i;
        std::memcpy(b.data() + 192 + 4 * i, &f, 4);
        key[4 + i] = uint32_t(f);
    }
    cmd_bytes(RTH_PROJECTED_TRI, b.data(), 216);
    EXPECT_EQ(last_raw().key, fg_hash(FG_HASH_SEED, key, 8));
    EXPECT_EQ(last_raw().x[2], 12.25f);
    EXPECT_EQ(last_raw().y[1], 21.5f);

    const uint32_t a = 0x61;
    EXPECT_EQ(fg_hash(FG_HASH_SEED, &a, 1), 0xf5e1d3e4u) << "FNV-1a, low byte first";
    EXPECT_EQ(fg_hash(FG_HASH_SEED, nullptr, 0), FG_HASH_SEED);
}

TEST_F(FgRecord, ASourceNamesTheNextTriangleWithinAPixelAndAHalf)
{
    const uint32_t ids[3] = {11, 12, 13};
    const int32_t at[6] = {100, 100, 140, 100, 100, 140};
    flat(0, 0, 1, 0, 0, 1);
    struct Case {
        const char* what;
        double off;
        bool named;
    } cases[] = {{"exact", 0, true}, {"1.5 off", 1.5, true}, {"1.6 off", 1.6, false}};
    for (const Case& c : cases) {
        // Sub-pixel positions come in as 16.16 precise coordinates.
        std::vector<int32_t> pc = {1};
        for (int i = 0; i < 6; i++)
            pc.push_back(int32_t((at[i] + c.off) * 65536));
        source(ids, at);
        cmd(RTH_PRECISE_TRI, pc);
        flat(0, 0, 1, 0, 0, 1);
        EXPECT_NEAR(last_raw().x[0], 100 + c.off, 1e-4) << c.what;
        EXPECT_EQ(last_raw().src[1], c.named ? 12u : 0u) << c.what;
        EXPECT_EQ(last_raw().pos[5], c.named ? 900.f : 0.f) << c.what;
        EXPECT_EQ(last_raw().proj[2], c.named ? 256.f : 0.f) << c.what;
        EXPECT_EQ(s_fg_src_valid, 0);
        EXPECT_EQ(s_fg_pc_valid, 0);
    }

    // Rectangles and lines pass the latch on; any triangle takes it.
    source(ids, at);
    cmd(RTH_FLAT_RECT, {0, 0, 8, 8, 0});
    cmd(RTH_LINE, {0, 0, 8, 8, 0});
    flat(100, 100, 140, 100, 100, 140);
    EXPECT_EQ(last_raw().src[0], 11u);
    source(ids, at);
    flat(0, 0, 1, 0, 0, 1);
    flat(100, 100, 140, 100, 100, 140);
    EXPECT_EQ(last_raw().src[0], 0u) << "the latch went with the triangle before";
}

TEST_F(FgRecord, DisplayTableKeepsFourBuffersAndForgetsTheDrawnOneOnAFifth)
{
    flat(0, 0, 1, 0, 0, 1);
    EXPECT_EQ(s_fg_cur_buf, 0);
    fg_display_note(0, 0, 320, 240);
    fg_display_note(0, 256, 256, 224);
    EXPECT_EQ(s_fg_nbuf, 2) << "one equal, one taking the new size";
    EXPECT_EQ(s_fg_buf[1][2], 256);
    fg_display_note(320, 0, 320, 240);
    fg_display_note(320, 256, 320, 240);
    EXPECT_EQ(s_fg_cur_buf, 0);
    fg_display_note(640, 0, 320, 240);
    EXPECT_EQ(s_fg_nbuf, 4);
    EXPECT_EQ(s_fg_buf[0][1], 256) << "the oldest dropped";
    EXPECT_EQ(s_fg_buf[3][0], 640);
    EXPECT_EQ(s_fg_cur_buf, -1);
}

TEST_F(FgRecord, DrawingIntoAnotherBufferClosesTheFrame)
{
    const uint32_t ids[3] = {1, 2, 3};
    const int32_t at[6] = {10, 266, 50, 266, 10, 306};
    flat(5, 5, 9, 5, 5, 9);
    const int32_t first = s_fg_cur;
    // Off screen: neither a rotation nor another buffer.
    area(512, 0, 767, 239);
    flat(600, 10, 610, 10, 600, 20);
    EXPECT_EQ(s_fg_cur, first);
    EXPECT_EQ(s_fg_cur_buf, 0);

    area(0, 256, 319, 495);
    EXPECT_EQ(s_fg_cur, first) << "only a draw tells";
    source(ids, at);
    flat(10, 266, 50, 266, 10, 306, 0x7C00);
    EXPECT_EQ(s_fg_newer, first);
    EXPECT_EQ(s_fg_cur_buf, 1);
    EXPECT_EQ(s_fg_l[s_fg_older].valid, 0) << "the first frame has no predecessor";
    const FgFrame& f1 = s_fg_l[first];
    EXPECT_EQ(f1.valid, 1);
    EXPECT_EQ(f1.display[3], 240);
    // The off-screen triangle was kept as a command, without a prim.
    ASSERT_EQ(f1.prims.count, 1u);
    EXPECT_EQ(f1.cmd_prim[f1.cmd_count - 1], -1);
    EXPECT_EQ(f1.cmd_prim[f1.prims.items[0].cmd], 0);

    // A fill into the first buffer closes the second.
    const int32_t second = s_fg_cur;
    cmd(RTH_FILL, {0, 0, 16, 16, 0});
    EXPECT_EQ(s_fg_older, first);
    EXPECT_EQ(s_fg_newer, second);
    const FgFrame& f2 = s_fg_l[second];
    ASSERT_EQ(f2.valid, 1);
    ASSERT_EQ(f2.prims.count, 1u);
    const FgPrim& q = f2.prims.items[0];
    EXPECT_EQ(q.sy[0], 10.f) << "relative to the buffer";
    EXPECT_EQ(q.area[3], 239.f);
    EXPECT_EQ(q.src[2], 3u) << "the source sent just ahead of the frame's first triangle";
    EXPECT_EQ(q.view, f1.prims.items[0].view) << "same relative area, same view";
    const uint32_t rel[4] = {0, 0, 319, 239}, k[2] = {9, 0x7C00};
    EXPECT_EQ(q.view, fg_hash(FG_HASH_SEED, rel, 4));
    EXPECT_EQ(q.key, fg_hash(fg_hash(FG_HASH_SEED, k, 2), rel, 4));
    EXPECT_NE(s_fg_cur, first);
    EXPECT_NE(s_fg_cur, second);
    EXPECT_EQ(cur().cmd_count, 1u) << "the fill begins the next frame";

    // A rotation with no display buffer known closes an unusable frame.
    fg_ring_reset();
    const int32_t unknown = s_fg_cur;
    fg_rotate();
    EXPECT_EQ(s_fg_newer, unknown);
    EXPECT_EQ(s_fg_l[unknown].valid, 0);

    // A frame begun before a reset is discarded at its rotation.
    fg_ring_reset();
    s_fg_partial = 1;
    area(0, 256, 319, 495);
    flat(10, 266, 50, 266, 10, 306);
    EXPECT_EQ(s_fg_partial, 0) << "a first buffer starts afresh";
}

TEST_F(FgRecord, MemoryThatRunsOutDropsOneRecordNeverTheReplay)
{
    FgPrimList list{};
    FgPrim q{};
    s_fail_alloc = true;
    EXPECT_EQ(fg_prims_add(&list, &q), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);
    s_fail_alloc = false;
    ASSERT_EQ(fg_prims_add(&list, &q), 1);
    EXPECT_EQ(list.capacity, 1024u);
    fg_prims_free(&list);
    EXPECT_EQ(list.capacity, 0u);

    // A command larger than the buffer holds needs it to grow.
    flat(5, 5, 9, 5, 5, 9);
    const uint32_t n = cur().cmd_count, raws = s_fg_nraw;
    std::vector<uint8_t> big(8u << 20);
    s_fail_alloc = true;
    cmd_bytes(RTH_DITHER, big.data(), uint32_t(big.size()));
    EXPECT_EQ(cur().cmd_count, n) << "not recorded";
    s_fail_alloc = false;
    cmd_bytes(RTH_DITHER, big.data(), uint32_t(big.size()));
    EXPECT_EQ(cur().cmd_count, n + 1);
    EXPECT_GE(cur().cmd_cap, 8u << 20);

    // A triangle whose command cannot be kept leaves no record either (it
    // would name a command the frame does not have).
    const uint64_t room = cur().cmd_cap - cur().cmd_bytes;
    cmd_bytes(RTH_DITHER, big.data(), uint32_t(room - 16));
    ASSERT_EQ(cur().cmd_cap - cur().cmd_bytes, 8u);
    const uint32_t n2 = cur().cmd_count, raws2 = s_fg_nraw;
    s_fail_alloc = true;
    flat(5, 5, 9, 5, 5, 9);
    s_fail_alloc = false;
    EXPECT_EQ(cur().cmd_count, n2);
    EXPECT_EQ(s_fg_nraw, raws2);

    // A triangle record that cannot be stored: the command stays.
    while (s_fg_nraw < s_fg_rawcap)
        flat(5, 5, 9, 5, 5, 9);
    const uint32_t full = s_fg_nraw;
    s_fail_alloc = true;
    flat(5, 5, 9, 5, 5, 9);
    s_fail_alloc = false;
    EXPECT_EQ(s_fg_nraw, full);
    EXPECT_GT(s_fg_nraw, raws);

    // A frame whose conversion fails is left not valid.
    const int32_t f = s_fg_cur;
    area(0, 256, 319, 495);
    s_fail_alloc = true;
    flat(10, 266, 50, 266, 10, 306);
    s_fail_alloc = false;
    EXPECT_EQ(s_fg_newer, f);
    EXPECT_EQ(s_fg_l[f].valid, 0);
}

}  // namespace
