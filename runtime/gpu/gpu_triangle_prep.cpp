// What happens before every triangle reaches the back end: the size test
// the console applies (with the rescue of triangles in native-wide views
// whose size only saturated screen coordinates made), and the per-triangle
// inputs armed or disarmed for the next draw - sub-pixel vertices from the
// precision tracker (geometry correction) or from the GTE's records of
// saturated x (native-wide projection correction), per-vertex depth,
// perspective weights for textured triangles (texture correction), and the
// vertex-source records frame generation replays. A textured polygon of a
// native-wide view that the console's 2D words cannot place is redrawn
// from the GTE's projection records instead.
//
// The vertices are looked up by the guest address of their words in the
// packet (gp0_cmd_source_addr plus 4 per word). With every enhancement off
// and the software back end a triangle does not come here: the GP0 decode
// disarms it after one inline test (gpu_internal.h), and a triangle the
// plain size test passes asks nothing of the rescue.
#include <algorithm>

#include "debug/debug_hooks.h"
#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_triangle_inputs.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/gpu_renderer.h"

// ---- switches and counters ---------------------------------------------------------------
static uint32_t s_texture_correction_enabled = 0;
uint32_t s_native_wide_projection_correction = 0;
static uint64_t s_native_wide_projection_vertices = 0;
// Texture correction: attempts, armed, no correction (off), no source, no depth.
enum { k_tc_attempts, k_tc_armed, k_tc_off, k_tc_no_source, k_tc_no_depth };
static uint64_t s_texcorr[5] = {};

namespace {

constexpr int32_t k_saturated_lo = -1024, k_saturated_hi = 1023;
// A precise x the GTE can have stored: about 4096 pixels either way.
constexpr int32_t k_precise_lo = -0x10000000, k_precise_hi = 0x0FFFFFFF;

inline uint32_t cmd_word(int i) { return g_gpu_state.gp0_cmd_buf[i]; }
inline uint32_t packet_word_addr(int i) { return g_gpu_state.gp0_cmd_source_addr + 4u * static_cast<uint32_t>(i); }
inline bool has_source() { return g_gpu_state.gp0_cmd_source_addr != GPU_NO_SOURCE; }
inline bool saturated(int32_t v) { return v == k_saturated_lo || v == k_saturated_hi; }
inline bool geometry_correction() { return (g_gte_enhance & GTE_ENH_GEOMETRY) != 0; }
inline bool native_wide_view() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

// The GTE's record of the vertex word at index i, when it has a depth: its
// precise x and the integer y it stored.
bool gte_record(int i, int32_t* x16, int32_t* y, uint16_t* depth)
{
    return gte_precision_load_word(packet_word_addr(i), cmd_word(i), x16, y, depth) && *depth != 0;
}

// One vertex of an oversized triangle is rescued when the GTE's record of
// its word agrees with it: the same y, unclamped, and an x the word holds
// exactly or, where the word's x is clamped, a precise x beyond the clamp.
bool vertex_rescued(int index)
{
    int32_t x, y, X, ry;
    uint16_t z;
    gpu_parse_vertex(cmd_word(index), &x, &y);
    if (!gte_record(index, &X, &ry, &z) || ry != y || saturated(y) || X <= k_precise_lo || X >= k_precise_hi)
        return false;
    const int32_t whole = X >> 16;
    if (x == k_saturated_hi)
        return whole >= k_saturated_hi;
    if (x == k_saturated_lo)
        return whole <= k_saturated_lo;
    return whole == x;
}

}  // namespace

bool gpu_triangle_rescued(int a, int b)
{
    if (!s_native_wide_projection_correction || !native_wide_view() || ws_nw_configured_offset() <= 0 ||
        gr_backend() != GR_BACKEND_OPENGL || !has_source())
        return false;
    const uint32_t op = cmd_word(0);
    const int s = 1 + ((op >> 26) & 1) + ((op >> 28) & 1);
    for (int k : {a, 1, b})
        if (!vertex_rescued(1 + k * s))
            return false;
    return true;
}

namespace {

// ---- vertex sources for frame generation ------------------------------------------------

inline uint32_t record_word(const GteFgSourceRecord& r, int w)
{
    const uint32_t words[7] = {r.id, r.key, r.return_address, static_cast<uint32_t>(r.camera[0]),
                               static_cast<uint32_t>(r.camera[1]), static_cast<uint32_t>(r.camera[2]),
                               static_cast<uint32_t>(r.h)};
    return words[w];
}

// A vertex with two candidates takes the one whose identity (the second
// word) another vertex's only record shares, else the one whose ordering
// word (the fifth) lies nearer that of the first such vertex.
const GteFgSourceRecord* pick_candidate(int v, const GteFgSourceRecord (*recs)[2], const int32_t* n)
{
    int first_single = -1;
    for (int o = 0; o < 3; o++) {
        if (o == v || n[o] != 1)
            continue;
        if (first_single < 0)
            first_single = o;
        for (int c = 0; c < 2; c++)
            if (recs[v][c].key == recs[o][0].key)
                return &recs[v][c];
    }
    if (first_single < 0)
        return nullptr;
    const int64_t ref = static_cast<int32_t>(record_word(recs[first_single][0], 4));
    const int64_t d0 = static_cast<int32_t>(record_word(recs[v][0], 4)) - ref;
    const int64_t d1 = static_cast<int32_t>(record_word(recs[v][1], 4)) - ref;
    return (d1 < 0 ? -d1 : d1) < (d0 < 0 ? -d0 : d0) ? &recs[v][1] : &recs[v][0];
}

void forward_vertex_sources(const int idx[3], const int32_t* xs, const int32_t* ys)
{
    const int32_t want = gl_renderer_frame_generation() ? 1 : 0;
    if (gte_fg_source_enabled() != want)
        gte_fg_source_set(want);
    if (!want)
        return;
    GteFgSourceRecord recs[3][2] = {};
    int32_t n[3];
    for (int k = 0; k < 3; k++)
        n[k] = gte_fg_source_lookup(cmd_word(idx[k]), recs[k]);
    uint32_t ids[3] = {};
    int32_t camera[3][3] = {}, proj[3] = {};
    for (int k = 0; k < 3; k++) {
        const GteFgSourceRecord* r = n[k] == 1 ? &recs[k][0] : n[k] == 2 ? pick_candidate(k, recs, n) : nullptr;
        if (!r)
            continue;
        // The identity is the record's key (call site and model vertex), the
        // same from frame to frame; the id is only where the ring keeps it.
        ids[k] = r->key;
        for (int w = 0; w < 3; w++)
            camera[k][w] = r->camera[w];
        proj[k] = r->h;
    }
    gl_renderer_fg_source(ids, camera, proj, xs, ys);
}

// ---- precise vertices -----------------------------------------------------------------------

// A saturated x of a native-wide view replaced by the GTE's precise one.
bool native_wide_x(int index, int32_t x, int32_t y, int32_t* X)
{
    int32_t px, ry;
    uint16_t z;
    if (!saturated(x) || !gte_record(index, &px, &ry, &z) || ry != y || px <= k_precise_lo || px >= k_precise_hi)
        return false;
    if (x == k_saturated_lo ? px >= -0x4000000 : px < 0x4000000)
        return false;
    *X = px;
    s_native_wide_projection_vertices++;
    return true;
}

void arm_precise_vertices(const int idx[3], const int32_t* xs, const int32_t* ys, bool depth_wanted)
{
    const bool geometry = geometry_correction();
    const bool source = has_source();
    const bool native_wide = s_native_wide_projection_correction && ws_mode == 2 && ws_nw_configured_offset() > 0;
    PgxpTriangleDetail d = {};
    int precise = 0;
    for (int k = 0; k < 3; k++) {
        const uint32_t w = cmd_word(idx[k]);
        int32_t x, y;
        gpu_parse_vertex(w, &x, &y);
        int32_t X = x * 65536, Y = y * 65536;
        uint16_t z = 0;
        int lookup = 0;
        if (geometry && source)
            lookup = pgxp_get_precise_vertex(packet_word_addr(idx[k]), w, x, y, &X, &Y, &z);
        bool hit = lookup != 0;
        if (native_wide && source && native_wide_x(idx[k], x, y, &X))
            hit = true;
        // The draw's own displacement (offset, transforms) carried over.
        d.x16[k] = X + (xs[k] - x) * 65536;
        d.y16[k] = Y + (ys[k] - y) * 65536;
        d.depth[k] = z;
        d.lookup[k] = static_cast<uint8_t>(lookup);
        d.precise[k] = hit;
        d.word[k] = w;
        d.x[k] = static_cast<int16_t>(xs[k]);
        d.y[k] = static_cast<int16_t>(ys[k]);
        precise += hit;
    }
    if (geometry) {
        d.frame = static_cast<uint32_t>(s_frame_count);
        d.source = g_gpu_state.gp0_cmd_source_addr;
        d.opcode = cmd_word(0) >> 24;
        pgxp_note_triangle(precise);
        pgxp_note_triangle_detail(&d);
    }
    const bool depth = depth_wanted && d.depth[0] && d.depth[1] && d.depth[2];
    if (!precise && !depth) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    gr_set_precise_triangle(1, d.x16[0], d.y16[0], d.x16[1], d.y16[1], d.x16[2], d.y16[2]);
    if (depth)
        gr_set_depth_triangle(1, d.depth[0], d.depth[1], d.depth[2]);
}

// Decoded triangle wider than 1023 or taller than 511: only saturation can
// have made it so in a native-wide view.
bool oversized(const int idx[3])
{
    int32_t x[3], y[3];
    for (int k = 0; k < 3; k++)
        gpu_parse_vertex(cmd_word(idx[k]), &x[k], &y[k]);
    return std::max({x[0], x[1], x[2]}) - std::min({x[0], x[1], x[2]}) > 1023 ||
           std::max({y[0], y[1], y[2]}) - std::min({y[0], y[1], y[2]}) > 511;
}

// PGXP's tracking follows what needs it: always with texture correction,
// else geometry correction, precise NCLIP or native-wide correction.
void pgxp_follow_switches()
{
    pgxp_set_enabled(s_texture_correction_enabled ? 1
                     : (geometry_correction() || gpu_ws_precise_nclip_enabled() ||
                        s_native_wide_projection_correction));
}

// ---- the projective redraw --------------------------------------------------------------

// A record's x and y are the screen position times the vertex's depth z
// (x = MAC1·H + OFX·z, OFX in pixels), so z is the homogeneous divisor; its
// w is half the projection distance H. The GTE's quotient H/SZ3 saturates once z falls
// below H/2, and its screen coordinates clamp at -1024 and 1023: a vertex
// with either has no trustworthy 2D word.
bool unreliable_2d(const PgxpProjection& r, uint32_t word)
{
    int32_t x, y;
    gpu_parse_vertex(word, &x, &y);
    return r.z < r.w || saturated(x) || saturated(y);
}

inline double channel_unit(uint32_t c, int shift) { return (double((c >> shift) & 255u) + 0.5) / 255.0; }

}  // namespace

bool native_wide_projective_draw()
{
    const uint32_t op = cmd_word(0);
    const bool textured = (op >> 26) & 1u, shaded = (op >> 28) & 1u;
    if (!textured || !s_native_wide_projection_correction || !pgxp_projection_tracking() || !native_wide_view() ||
        ws_nw_configured_offset() <= 0 || gr_backend() != GR_BACKEND_OPENGL || !has_source() ||
        !gl_renderer_projective_supported())
        return false;
    const int n = (op >> 27) & 1u ? 4 : 3, stride = 2 + (shaded ? 1 : 0);
    const double dx = g_gpu_state.draw_offset_x, dy = g_gpu_state.draw_offset_y;
    GlProjVertex v[4];
    bool unreliable = false;
    for (int k = 0; k < n; k++) {
        const int i = 1 + k * stride;
        PgxpProjection r;
        if (!pgxp_load_projection(packet_word_addr(i), cmd_word(i), &r))
            return false;
        unreliable = unreliable || unreliable_2d(r, cmd_word(i));
        const double w = r.z;
        const uint32_t c = shaded ? cmd_word(k * stride) : op, t = cmd_word(i + 1);
        v[k] = {r.x + w * dx, r.y + w * dy, w, double(t & 255u), double((t >> 8) & 255u), channel_unit(c, 0),
                channel_unit(c, 8), channel_unit(c, 16)};
    }
    if (!unreliable)
        return false;
    // The page word is the environment's already: its blend mode applies.
    const uint32_t clut = cmd_word(2), page = cmd_word(2 + stride);
    const int semi = (op >> 25) & 1u ? static_cast<int>(g_gpu_state.semi_transparency) : -1;
    const int raw = (op >> 24) & 1u;
    for (int t = 0; t + 2 < n; t++)
        gl_renderer_draw_projected_triangle(v + t, static_cast<uint16_t>((page >> 16) & 0x1FFu),
                                            static_cast<uint16_t>((clut >> 12) & 0x3F0u),
                                            static_cast<uint16_t>((clut >> 22) & 0x1FFu), raw, semi,
                                            static_cast<int>(s_texture_correction_enabled));
    return true;
}

void prepare_precise_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys)
{
    const int idx[3] = {i0, i1, i2};
    const bool gl = gr_backend() == GR_BACKEND_OPENGL;
    if (gl) {
        gl_renderer_note_wide_triangle_recovery(s_native_wide_projection_correction && native_wide_view() &&
                                                oversized(idx));
        forward_vertex_sources(idx, xs, ys);
    }
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    const bool depth_wanted = gl && gl_renderer_pgxp_render_wanted();
    if (depth_wanted)
        gr_set_depth_triangle(0, 0.0f, 0.0f, 0.0f);
    if (!geometry_correction() && !s_native_wide_projection_correction) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    arm_precise_vertices(idx, xs, ys, depth_wanted);
}

bool gpu_sprite_precise_bypass(const int idx[4])
{
    if ((!geometry_correction() && !s_texture_correction_enabled) || !has_source())
        return false;
    int precise = 0;
    for (int k = 0; k < 4; k++) {
        const uint32_t w = cmd_word(idx[k]);
        int32_t x, y;
        gpu_parse_vertex(w, &x, &y);
        precise += pgxp_probe_precise_vertex(packet_word_addr(idx[k]), w, x, y) == 2;
    }
    if (precise == 4)
        pgxp_note_rect_bypass(1);
    else if (precise > 0)
        pgxp_note_rect_bypass(0);
    return precise == 4;
}

void prepare_texture_triangle(int i0, int i1, int i2)
{
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    s_texcorr[k_tc_attempts]++;
    if (!s_texture_correction_enabled) {
        s_texcorr[k_tc_off]++;
        return;
    }
    if (!has_source()) {
        s_texcorr[k_tc_no_source]++;
        return;
    }
    float w[3];
    for (int k = 0; k < 3; k++) {
        const int i = k == 0 ? i0 : k == 1 ? i1 : i2;
        int32_t x16, y;
        uint16_t z = 0;
        if (!gte_precision_load_word(psx_gpu_packet_key(packet_word_addr(i)), cmd_word(i), &x16, &y, &z) || z == 0) {
            s_texcorr[k_tc_no_depth]++;
            return;
        }
        w[k] = 1.0f / static_cast<float>(z);
    }
    const float m = std::max({w[0], w[1], w[2]});
    if (!(m > 0.0f)) {
        s_texcorr[k_tc_no_depth]++;
        return;
    }
    s_texcorr[k_tc_armed]++;
    gr_set_perspective_triangle(1, w[0] / m, w[1] / m, w[2] / m);
}

extern "C" {

void gpu_texture_correction_set(int on)
{
    s_texture_correction_enabled = on ? 1u : 0u;
    pgxp_follow_switches();
}

int gpu_texture_correction_enabled(void) { return static_cast<int>(s_texture_correction_enabled); }
uint32_t gpu_texture_correction_hits(void) { return static_cast<uint32_t>(sw_perspective_triangle_count()); }

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* off, uint64_t* no_source,
                                  uint64_t* no_depth)
{
    uint64_t* out[5] = {attempts, armed, off, no_source, no_depth};
    for (int i = 0; i < 5; i++)
        if (out[i])
            *out[i] = s_texcorr[i];
}

void psx_mod_set_native_wide_projection_correction(int on)
{
    s_native_wide_projection_correction = on ? 1u : 0u;
    s_native_wide_projection_vertices = 0;
    pgxp_set_projection_tracking(static_cast<int>(s_native_wide_projection_correction));
    pgxp_follow_switches();
}

int gpu_ws_native_wide_projection_correction(uint64_t* vertices)
{
    if (vertices)
        *vertices = s_native_wide_projection_vertices;
    return static_cast<int>(s_native_wide_projection_correction);
}

void psx_mod_set_native_wide_near_clip(void) {}

}  // extern "C"
