// Frame generation's recording (fg_record.h). The replay hands every
// command here before running it; the listed draw and state commands are
// copied into the frame being recorded, and the five triangle opcodes
// leave a record with their screen positions, drawing area and, when the
// source command just before them matches their screen position, the
// vertices' identities and camera-space positions. A guest frame ends when
// drawing moves to another display buffer (probed at the drawing area's
// corner, or a fill's origin); off-screen targets are not in the table and
// never end one. Buffers grow and are reused from frame to frame; memory
// that cannot be had drops the one record, never the replay.
#include "render/framegen/fg_record.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_rt.h"

extern "C" {

FgFrame s_fg_l[4];
int32_t s_fg_cur = 2, s_fg_newer = 1, s_fg_older = 0;
int32_t s_fg_pa = -1, s_fg_pb = -1;
int32_t s_fg_partial = 0, s_fg_broken = 0, s_fg_have_last = 0;
uint64_t s_fg_flushed = 0;
int32_t s_fg_buf[4][4];
int32_t s_fg_nbuf = 0, s_fg_cur_buf = -1;
FgRawPrim* s_fg_raw = nullptr;
uint32_t s_fg_nraw = 0, s_fg_rawcap = 0;
int32_t s_fg_pc[6];
int32_t s_fg_pc_valid = 0;
uint8_t s_fg_src[FG_SOURCE_BYTES];
int32_t s_fg_src_valid = 0;
uint64_t s_fg_src_seen = 0;

}  // extern "C"

namespace {

constexpr uint64_t k_cmds_first = 1u << 20;
constexpr uint32_t k_offsets_first = 8192;
constexpr uint32_t k_raw_first = 4096;
constexpr uint32_t k_prims_first = 1024;

int32_t word(const uint8_t* p, uint32_t offset)
{
    int32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

double f64_at(const uint8_t* p, uint32_t offset)
{
    double v;
    std::memcpy(&v, p + offset, 8);
    return v;
}

// Grows an array of elements to hold need, from first, doubling; false
// (storage unchanged) when the size overflows or memory runs out.
template <typename T, typename N>
bool grow(T** items, N* cap, uint64_t need, uint64_t first)
{
    if (need <= *cap)
        return true;
    uint64_t n = *cap ? *cap : first;
    while (n < need)
        n *= 2;
    if (n > uint64_t(N(-1)) || n > SIZE_MAX / sizeof(T))
        return false;
    void* p = std::realloc(*items, size_t(n) * sizeof(T));
    if (!p)
        return false;
    *items = static_cast<T*>(p);
    *cap = N(n);
    return true;
}

// Which replayed commands a frame keeps: what draws, and the state that
// the draws depend on. Copies, uploads and presents are not replayed.
bool recorded(uint16_t op)
{
    return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
           op == 33 || op == 39 || op == 41;
}

bool triangle(uint16_t op) { return (op >= 9 && op <= 12) || op == 28; }

}  // namespace

FgGpuState fg_state_now(void)
{
    return FgGpuState{s_semi_en,      s_semi_mode,    s_mask_set,    s_mask_check,   s_tw_mask_x,      s_tw_mask_y,
                      s_tw_off_x,     s_tw_off_y,     s_mod_r,       s_mod_g,        s_mod_b,          s_mod_raw,
                      s_area_x1,      s_area_y1,      s_area_x2,     s_area_y2,      s_off_x,          s_off_y,
                      g_wide_cur != 0, g_wide_cur_base, view_enabled, view_shift,      view_pad_left,    view_pad_right,
                      s_rths_flat_bd, s_rths_vp_w,    s_rths_bg_full};
}

namespace {

void start_entry(FgFrame& f)
{
    f.cmd_bytes = 0;
    f.cmd_count = 0;
    f.valid = 0;
    fg_prims_reset(&f.prims);
    f.state = fg_state_now();
    s_fg_nraw = 0;
    s_fg_pc_valid = 0;
    s_fg_src_valid = 0;
}

// The command's index in the frame, or -1 when it could not be kept.
int32_t append(FgFrame& f, const RtCommandHeader* h, const void* payload)
{
    const uint64_t padded = (uint64_t(h->payload) + 3) & ~uint64_t(3);
    const uint64_t end = f.cmd_bytes + 8 + padded;
    if (end > UINT32_MAX || !grow(&f.cmds, &f.cmd_cap, end, k_cmds_first) ||
        !grow(&f.cmd_offsets, &f.cmd_offsets_cap, uint64_t(f.cmd_count) + 1, k_offsets_first))
        return -1;
    uint8_t* p = f.cmds + f.cmd_bytes;
    const uint16_t head[2] = {h->opcode, h->flags};
    std::memcpy(p, head, 4);
    std::memcpy(p + 4, &h->payload, 4);
    std::memcpy(p + 8, payload, h->payload);
    std::memset(p + 8 + h->payload, 0, size_t(padded - h->payload));
    f.cmd_offsets[f.cmd_count] = uint32_t(f.cmd_bytes);
    f.cmd_bytes = end;
    return int32_t(f.cmd_count++);
}

// The first display buffer holding (px, py), -1 none.
int32_t buffer_at(int32_t px, int32_t py)
{
    for (int32_t i = 0; i < s_fg_nbuf; i++) {
        const int32_t* b = s_fg_buf[i];
        if (b[0] <= px && px < b[0] + b[2] && b[1] <= py && py < b[1] + b[3])
            return i;
    }
    return -1;
}

void follow_target(uint16_t op, const uint8_t* p)
{
    int32_t px, py;
    if ((op >= 9 && op <= 17) || op == 28) {
        px = s_area_x1, py = s_area_y1;
    } else if (op == 7) {
        px = word(p, 0), py = word(p, 4);
    } else {
        return;
    }
    const int32_t j = buffer_at(px, py);
    if (j < 0 || j == s_fg_cur_buf)
        return;
    // The latches were set for this very command, the first of the next
    // frame: they outlive the start of its entry.
    const int32_t pc_valid = s_fg_pc_valid, src_valid = s_fg_src_valid;
    if (s_fg_cur_buf < 0) {
        start_entry(s_fg_l[s_fg_cur]);
        s_fg_partial = 0;
    } else {
        fg_rotate();
    }
    s_fg_pc_valid = pc_valid, s_fg_src_valid = src_valid;
    s_fg_cur_buf = j;
}

uint32_t uv(int32_t u, int32_t v) { return uint32_t(u) | uint32_t(v) << 16; }

// The drawing key's hash and the screen positions of a triangle opcode.
void triangle_inputs(uint16_t op, const uint8_t* p, uint32_t* key, float x[3], float y[3])
{
    uint32_t k[8];
    uint32_t n = 0;
    static constexpr uint32_t xy9[3] = {0, 8, 16}, xy10[3] = {0, 12, 24}, xy11[3] = {0, 16, 32},
                              xy12[3] = {0, 20, 40};
    const uint32_t* at = nullptr;
    switch (op) {
    case 9: k[n++] = 9, k[n++] = uint32_t(word(p, 24)), at = xy9; break;
    case 10: k[n++] = 10, at = xy10; break;
    case 11:
        k[n++] = uv(word(p, 8), word(p, 12)), k[n++] = uv(word(p, 24), word(p, 28));
        k[n++] = uv(word(p, 40), word(p, 44)), k[n++] = 11;
        for (uint32_t o : {48u, 52u, 56u})
            k[n++] = uint32_t(word(p, o));
        at = xy11;
        break;
    case 12:
        k[n++] = uv(word(p, 8), word(p, 12)), k[n++] = uv(word(p, 28), word(p, 32));
        k[n++] = uv(word(p, 48), word(p, 52)), k[n++] = 12;
        for (uint32_t o : {60u, 64u, 68u, 72u})
            k[n++] = uint32_t(word(p, o));
        at = xy12;
        break;
    default:  // 28: three 64-byte vertices of doubles, then the fields
        for (uint32_t v = 0; v < 3; v++) {
            const uint8_t* vx = p + 64 * v;
            k[n++] = uv(int32_t(std::floor(16 * f64_at(vx, 24))), int32_t(std::floor(16 * f64_at(vx, 32))));
            x[v] = float(f64_at(vx, 0));
            y[v] = float(f64_at(vx, 8));
        }
        k[n++] = 28;
        for (uint32_t o : {192u, 196u, 200u, 204u})
            k[n++] = uint32_t(word(p, o));
        break;
    }
    *key = fg_hash(FG_HASH_SEED, k, n);
    if (!at)
        return;
    for (int v = 0; v < 3; v++) {
        if (s_fg_pc_valid) {
            x[v] = float(s_fg_pc[2 * v] * (1.0 / 65536));
            y[v] = float(s_fg_pc[2 * v + 1] * (1.0 / 65536));
        } else {
            x[v] = float(word(p, at[v]));
            y[v] = float(word(p, at[v] + 4));
        }
    }
}

void record_triangle(int32_t cmd, uint16_t op, const uint8_t* p)
{
    FgRawPrim r{};
    r.cmd = cmd;
    triangle_inputs(op, p, &r.key, r.x, r.y);
    bool match = s_fg_src_valid != 0;
    for (int v = 0; v < 3 && match; v++)
        match = std::fabs(r.x[v] - float(word(s_fg_src, 12 + 8 * v))) <= 1.5f &&
                std::fabs(r.y[v] - float(word(s_fg_src, 16 + 8 * v))) <= 1.5f;
    if (match) {
        std::memcpy(r.src, s_fg_src, 12);
        for (int i = 0; i < 9; i++)
            r.pos[i] = float(word(s_fg_src, 36 + 4 * i));
        for (int i = 0; i < 3; i++)
            r.proj[i] = float(word(s_fg_src, 72 + 4 * i));
    }
    r.area[0] = s_area_x1, r.area[1] = s_area_y1, r.area[2] = s_area_x2, r.area[3] = s_area_y2;
    if (grow(&s_fg_raw, &s_fg_rawcap, uint64_t(s_fg_nraw) + 1, k_raw_first))
        s_fg_raw[s_fg_nraw++] = r;
}

// The entry a rotation records into next: none of the two closed frames,
// nor, while a sequence is pending, the two it is made from.
int32_t next_entry()
{
    const bool pending = s_fg_pa >= 0 && s_fg_k <= s_fg_n;
    for (int32_t i = 0; pending && i < 4; i++)
        if (i != s_fg_older && i != s_fg_newer && i != s_fg_pa && i != s_fg_pb)
            return i;
    if (pending) {
        // The ring needs the pending sequence's frames: it ends here.
        s_fg_flushed++;
        s_fg_k = s_fg_n + 1;
        s_fg_pa = s_fg_pb = -1;
    }
    for (int32_t i = 0; i < 4; i++)
        if (i != s_fg_older && i != s_fg_newer)
            return i;
    return 0;
}

// The closed frame's triangles relative to its display buffer; false when
// memory ran out.
bool convert(FgFrame& f)
{
    if (!grow(&f.cmd_prim, &f.cmd_prim_cap, f.cmd_count, k_offsets_first))
        return false;
    for (uint32_t i = 0; i < f.cmd_count; i++)
        f.cmd_prim[i] = -1;
    fg_prims_reset(&f.prims);
    const int32_t x = f.display[0], y = f.display[1], w = f.display[2], h = f.display[3];
    for (uint32_t i = 0; i < s_fg_nraw; i++) {
        const FgRawPrim& r = s_fg_raw[i];
        if (!(r.area[2] >= x && r.area[0] < x + w && r.area[3] >= y && r.area[1] < y + h))
            continue;
        const uint32_t rel[4] = {uint32_t(r.area[0] - x), uint32_t(r.area[1] - y), uint32_t(r.area[2] - x),
                                 uint32_t(r.area[3] - y)};
        FgPrim q{};
        q.cmd = r.cmd;
        q.key = fg_hash(r.key, rel, 4);
        q.view = fg_hash(FG_HASH_SEED, rel, 4);
        for (int k = 0; k < 4; k++)
            q.area[k] = float(int32_t(rel[k]));
        for (int v = 0; v < 3; v++) {
            q.src[v] = r.src[v];
            q.sx[v] = r.x[v] - float(x);
            q.sy[v] = r.y[v] - float(y);
            q.proj[v] = r.proj[v];
        }
        std::memcpy(q.pos, r.pos, sizeof q.pos);
        if (!fg_prims_add(&f.prims, &q))
            return false;
        f.cmd_prim[r.cmd] = int32_t(f.prims.count - 1);
    }
    return true;
}

}  // namespace

extern "C" {

void fg_prims_reset(FgPrimList* list) { list->count = 0; }

void fg_prims_free(FgPrimList* list)
{
    std::free(list->items);
    *list = FgPrimList{};
}

int32_t fg_prims_add(FgPrimList* list, const FgPrim* prim)
{
    if (!grow(&list->items, &list->capacity, uint64_t(list->count) + 1, k_prims_first))
        return 0;
    list->items[list->count++] = *prim;
    return 1;
}

uint32_t fg_hash(uint32_t seed, const uint32_t* words, uint32_t count)
{
    uint32_t h = seed;
    for (uint32_t i = 0; i < count; i++)
        for (int b = 0; b < 4; b++)
            h = (h ^ ((words[i] >> (8 * b)) & 0xFFu)) * 16777619u;
    return h;
}

void fg_record_enable(int32_t on)
{
    const uint8_t v = on ? 1 : 0;
    if (v == s_fg_on)
        return;
    s_fg_on = v;
    fg_ring_reset();
}

void fg_ring_reset(void)
{
    for (FgFrame& f : s_fg_l)
        f.valid = 0;
    s_fg_have_last = 0;
    s_fg_cur_buf = -1;
    s_fg_partial = 0;
    s_fg_broken = 0;
    start_entry(s_fg_l[s_fg_cur]);
}

void fg_record(const RtCommandHeader* header, const void* payload)
{
    const uint16_t op = header->opcode;
    const auto* p = static_cast<const uint8_t*>(payload);
    if (op == RTH_FG_SOURCE) {
        if (header->payload >= FG_SOURCE_BYTES) {
            std::memcpy(s_fg_src, p, FG_SOURCE_BYTES);
            s_fg_src_valid = 1;
            s_fg_src_seen++;
        }
        return;
    }
    if (!recorded(op))
        return;
    follow_target(op, p);
    const int32_t cmd = append(s_fg_l[s_fg_cur], header, payload);
    if (op == RTH_PRECISE_TRI) {
        s_fg_pc_valid = word(p, 0) != 0;
        if (s_fg_pc_valid)
            std::memcpy(s_fg_pc, p + 4, sizeof s_fg_pc);
    } else if (triangle(op)) {
        // A triangle no command stands for would point its prim nowhere.
        if (cmd >= 0)
            record_triangle(cmd, op, p);
        s_fg_pc_valid = 0;
        s_fg_src_valid = 0;
    }
}

void fg_rotate(void)
{
    FgFrame& f = s_fg_l[s_fg_cur];
    f.valid = 1;
    if (s_fg_cur_buf >= 0)
        std::memcpy(f.display, s_fg_buf[s_fg_cur_buf], sizeof f.display);
    else
        f.valid = 0, std::memset(f.display, 0, sizeof f.display);
    f.wide_w = g_wide_w;
    f.wide_off = g_wide_off;
    f.out_scale = s_out_scale;
    if (f.valid && !convert(f))
        f.valid = 0;
    if (s_fg_partial) {
        f.valid = 0;
        s_fg_partial = 0;
    }
    s_fg_older = s_fg_newer;
    s_fg_newer = s_fg_cur;
    s_fg_cur = next_entry();
    start_entry(s_fg_l[s_fg_cur]);
}

void fg_display_note(int32_t x, int32_t y, int32_t w, int32_t h)
{
    for (int32_t i = 0; i < s_fg_nbuf; i++)
        if (s_fg_buf[i][0] == x && s_fg_buf[i][1] == y && s_fg_buf[i][2] == w && s_fg_buf[i][3] == h)
            return;
    for (int32_t i = 0; i < s_fg_nbuf; i++)
        if (s_fg_buf[i][0] == x && s_fg_buf[i][1] == y) {
            s_fg_buf[i][2] = w, s_fg_buf[i][3] = h;
            return;
        }
    if (s_fg_nbuf == 4) {
        std::memmove(s_fg_buf[0], s_fg_buf[1], 3 * sizeof s_fg_buf[0]);
        s_fg_nbuf = 3;
        s_fg_cur_buf = -1;
    }
    const int32_t r[4] = {x, y, w, h};
    std::memcpy(s_fg_buf[s_fg_nbuf++], r, sizeof r);
}

const uint8_t* fg_frame_cmd(const FgFrame* f, uint32_t index, uint16_t* opcode, uint16_t* tag, uint32_t* bytes)
{
    if (index >= f->cmd_count)
        return nullptr;
    const uint8_t* p = f->cmds + f->cmd_offsets[index];
    uint16_t head[2];
    std::memcpy(head, p, 4);
    std::memcpy(bytes, p + 4, 4);
    *opcode = head[0];
    *tag = head[1];
    return p + 8;
}

int gl_renderer_frame_generation(void) { return s_fg_on; }

void gl_renderer_fg_source(const uint32_t ids[3], const int32_t camera[3][3], const int32_t proj[3],
                           const int32_t xs[3], const int32_t ys[3])
{
    if (!s_fg_on || !rth_record_mode())
        return;
    auto* p = static_cast<uint8_t*>(rt_cmd_begin(RTH_FG_SOURCE, 0, FG_SOURCE_BYTES));
    if (!p)
        return;
    std::memcpy(p, ids, 12);
    for (int v = 0; v < 3; v++) {
        std::memcpy(p + 12 + 8 * v, &xs[v], 4);
        std::memcpy(p + 16 + 8 * v, &ys[v], 4);
    }
    std::memcpy(p + 36, camera, 36);
    std::memcpy(p + 72, proj, 12);
    rt_cmd_commit();
}

}  // extern "C"
