// The perspective transform's enhancements: the field-of-view scale on H,
// the horizontal compression of wide views with its far-depth rule, depth
// statistics and sky-dome expansion, the render-pass camera, and the
// hand-off of each projected vertex to the precision tracker. RTPS and RTPT
// take this full sequence while a projection hook or an enhancement is on
// (gte.cpp); its arithmetic is the console's (gte_fixed.h), stage by stage,
// with each enhancement between the stages it acts on. All in integers but
// the projection record the precision tracker asks for.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/gte_enhance_internal.h"
#include "runtime/core/gte_fixed.h"
#include "runtime/core/psx_stall.h"
#include "state/netplay.h"

using namespace Kestravin::GTE;
using namespace Kestravin::GTE::detail;

// ---- field of view and compression ------------------------------------------------
static int32_t s_h_scale_num = 1, s_h_scale_den = 1;
static int32_t s_ws_xnum = 1, s_ws_xden = 1;
static uint8_t s_fov_netplay_warned = 0;

// ---- the far rule and its depth statistics ----------------------------------------
static int32_t s_ws_far_threshold = 900;
static int32_t s_ws_suppress = 0;
static int32_t s_ws_sz_min = 0x7FFFFFFF, s_ws_sz_max = 0;
static uint32_t s_ws_sz_n = 0, s_ws_sz_far = 0;

// ---- the sky dome, its call sites and its probe -------------------------------------
static int32_t s_ws_dome_on = 0, s_ws_dome_num = 1, s_ws_dome_den = 1;
static constexpr int32_t k_dome_sites = 32;
static uint32_t s_ws_dome_call_sites[k_dome_sites];
static int32_t s_ws_dome_call_sites_n = 0;
static int32_t s_dome_probe_on = 0, s_dome_probe_thr = 4000;
struct DomeProbeRecord {
    uint32_t return_address, count;
    int32_t largest_sz3;
};
static constexpr int32_t k_dome_probe_records = 48;
static DomeProbeRecord s_dome_probe[k_dome_probe_records];

// ---- the render-pass camera -----------------------------------------------------------
static GteRenderPose s_render_pose;
static uint8_t s_render_rotate = 0;
static int32_t s_render_view[3];

static_assert(sizeof(GteRenderPose) == 76, "the producers' record");

// The projections take the full sequence while any setting acts on them.
static void projection_gate_refresh()
{
    const bool on = s_h_scale_num != s_h_scale_den || s_ws_xnum != s_ws_xden ||
                    (s_ws_dome_on && s_ws_dome_num != s_ws_dome_den) || s_dome_probe_on || s_render_rotate ||
                    (s_render_view[0] | s_render_view[1] | s_render_view[2]) != 0 ||
                    s_render_pose.project_override != 0;
    gte_enhance_set(GTE_ENH_PROJECTION, on);
}

namespace {

// A ratio that does not fit the setters' 32 bits is no ratio.
bool fits_i32(int64_t v)
{
    return v > 0 && v <= INT32_MAX;
}

// value * num / den, signed and truncating toward zero; the product may
// pass 64 bits only for ratios no display has.
int64_t scale_by(int64_t value, int32_t num, int32_t den)
{
    int64_t p;
    if (__builtin_expect(!__builtin_mul_overflow(value, (int64_t)num, &p), 1))
        return p / den;
    return (int64_t)((__int128)value * num / den);
}

void note_depth(uint32_t sz3)
{
    s_ws_sz_min = std::min(s_ws_sz_min, (int32_t)sz3);
    s_ws_sz_max = std::max(s_ws_sz_max, (int32_t)sz3);
    s_ws_sz_n++;
}

bool is_dome_site(uint32_t site)
{
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; i++)
        if (s_ws_dome_call_sites[i] == site)
            return true;
    return false;
}

void dome_probe_note(uint32_t return_address, uint32_t sz3)
{
    DomeProbeRecord* slot = nullptr;
    for (DomeProbeRecord& r : s_dome_probe) {
        if (r.count != 0 && r.return_address == return_address) {
            slot = &r;
            break;
        }
        if (r.count == 0 && !slot)
            slot = &r;
    }
    if (!slot)
        return;
    slot->return_address = return_address;
    slot->count++;
    slot->largest_sz3 = std::max(slot->largest_sz3, (int32_t)sz3);
}

// The camera stage: TR (moved by the render view) plus RT times the
// vertex, each sum through the 44-bit adder; or, under a pose rotation,
// the console's sums turned by the pose before the view is added, the last
// term's checks taken on the turned sums.
GTE_HOT void camera_sums(GTEState& s, const Vec3& v, int64_t sum[3])
{
    const int32_t tr[3] = {s.TRX, s.TRY, s.TRZ};
    int64_t raw[3];
    for (int r = 0; r < 3; r++) {
        const int64_t a = mul(s.RT[r][0], v.x), b = mul(s.RT[r][1], v.y), c = mul(s.RT[r][2], v.z);
        if (!s_render_rotate) {
            sum[r] = sum44(s, r + 1, ((int64_t)tr[r] + s_render_view[r]) * 0x1000, a, b, c);
            continue;
        }
        int64_t t = acc44(s, r + 1, (int64_t)tr[r] * 0x1000);
        t = acc44(s, r + 1, t + a);
        raw[r] = acc44(s, r + 1, t + b) + c;
    }
    if (!s_render_rotate)
        return;
    const int32_t* m = s_render_pose.rotation;
    for (int i = 0; i < 3; i++) {
        // 64-bit arithmetic, wrapping as the pose's bounds never let it.
        const uint64_t turned = (uint64_t)(int64_t)m[3 * i] * (uint64_t)raw[0] +
                                (uint64_t)(int64_t)m[3 * i + 1] * (uint64_t)raw[1] +
                                (uint64_t)(int64_t)m[3 * i + 2] * (uint64_t)raw[2];
        sum[i] = acc44(s, i + 1, ((int64_t)turned >> 12) + (int64_t)s_render_view[i] * 0x1000);
    }
}

// The horizontal factor a projection takes and whether it was the
// compression.
struct Scale {
    int32_t num = 1, den = 1;
    bool compressed = false;
};

// Far vertices of expanded views: the dome factor, and the depth counted
// unless the caller counted it.
void dome_rule(int64_t& p, Scale& k, uint32_t sz3, bool count)
{
    if (!s_ws_dome_on || s_ws_dome_num == s_ws_dome_den || gpu_ws_present_native_43())
        return;
    if (count && !s_gte_replay_sandbox)
        note_depth(sz3);
    if ((int32_t)sz3 < s_ws_far_threshold)
        return;
    p = scale_by(p, s_ws_dome_num, s_ws_dome_den);
    k = {s_ws_dome_num, s_ws_dome_den, false};
    if (count && !s_gte_replay_sandbox)
        s_ws_sz_far++;
}

// P = IR1 * q as wide views present it.
Scale scale_horizontal(int64_t& p, uint32_t sz3, uint32_t return_address)
{
    Scale k;
    const bool wide = s_ws_xnum != s_ws_xden && !gpu_ws_present_native_43();
    const auto compress = [&] {
        p = scale_by(p, s_ws_xnum, s_ws_xden);
        k = {s_ws_xnum, s_ws_xden, true};
    };
    if (is_dome_site((return_address - 8) & 0x1FFFFFFFu)) {
        dome_rule(p, k, sz3, true);
    } else if (s_ws_suppress && wide) {
        if (!s_gte_replay_sandbox)
            note_depth(sz3);
        if ((int32_t)sz3 < s_ws_far_threshold) {
            compress();
        } else {
            if (!s_gte_replay_sandbox)
                s_ws_sz_far++;
            dome_rule(p, k, sz3, false);
        }
    } else if (wide) {
        compress();
    }
    return k;
}

// The projection record's horizontal factor: the compression where it was
// applied, else the dome's wherever the dome would act at this depth.
double tracking_scale(const Scale& k, uint32_t sz3)
{
    if (k.compressed)
        return (double)k.num / k.den;
    if (s_ws_dome_on && s_ws_dome_num != s_ws_dome_den && !gpu_ws_present_native_43() &&
        (int32_t)sz3 >= s_ws_far_threshold)
        return (double)s_ws_dome_num / s_ws_dome_den;
    return 1.0;
}

int32_t clamp_numerator(int64_t v)
{
    return (int32_t)std::clamp<int64_t>(v, -0x10000000, 0x0FFFFFFF);
}

// The vertex's precise screen position for the precision tracker: its own
// numerators, or a re-projection from the unrounded sums it accepts.
void pgxp_handoff(const GTEState& s, const int64_t sum[3], int64_t x, int64_t y, uint32_t h, const Scale& k,
                  bool overridden, uint32_t cmd)
{
    int32_t xc = clamp_numerator(x), yc = clamp_numerator(y);
    if (overridden) {
        pgxp_gte_push_sxy(xc, yc, s.SZ3, s.SXY2);
        return;
    }
    const int32_t shift = (cmd & (1u << 19)) ? 12 : 0;
    int32_t px, py;
    if (pgxp_preserve_projection() && pgxp_active() &&
        pgxp_project_precise(sum[0], sum[1], sum[2], shift, s.IR1, s.IR2, s.SZ3, h, s.OFX, s.OFY, k.num, k.den, &px,
                             &py) &&
        pgxp_ppp_accept(px, py, s.SXY2)) {
        xc = px;
        yc = py;
    }
    pgxp_gte_push_sxy(xc, yc, s.SZ3, s.SXY2);
    if (shift == 12 && !(cmd & (1u << 10)) && pgxp_projection_tracking()) {
        const double z = (double)(sum[2] >> 12);
        const PgxpProjection r = {(float)((double)s.MAC1 * h * tracking_scale(k, s.SZ3) + s.OFX * z / 65536.0),
                                  (float)((double)s.MAC2 * h + s.OFY * z / 65536.0), (float)z, (float)(h / 2.0)};
        pgxp_gte_set_projection(&r);
    }
}

// One vertex, the console's stages with the enhancements between them; h
// is the effective H.
void project_vertex(GTEState& s, const Vec3& v, bool last, uint32_t cmd, uint32_t h, uint32_t return_address)
{
    const Fields f = fields(cmd);
    int64_t sum[3];
    camera_sums(s, v, sum);
    project_depth(s, sum, f);
    const int64_t q = gte_divide_i(s.FLAG, h, s.SZ3);

    int64_t p = (int64_t)s.IR1 * q;
    const Scale k = scale_horizontal(p, s.SZ3, return_address);
    if (s_dome_probe_on && !s_gte_replay_sandbox && (int32_t)s.SZ3 >= s_dome_probe_thr)
        dome_probe_note(return_address & 0x1FFFFFFFu, s.SZ3);

    int64_t x = (int64_t)s.OFX + p, y = (int64_t)s.OFY + (int64_t)s.IR2 * q;
    const GteRenderPose& pose = s_render_pose;
    const bool overridden = pose.project_override != 0 && s.SZ3 != 0;
    if (overridden) {
        int64_t qx = (int64_t)s.IR1 * pose.project_scale_x / s.SZ3;
        int64_t qy = (int64_t)s.IR2 * pose.project_scale_y / s.SZ3;
        if (pose.project_divisor != 0) {
            qx = qx * h / pose.project_divisor;
            qy = qy * h / pose.project_divisor;
        }
        x = (int64_t)s.OFX + pose.project_offset_x + qx;
        y = (int64_t)s.OFY + pose.project_offset_y + qy;
    }
    project_screen_store(s, x, y);

    if (!s_gte_replay_sandbox) {
        if (g_gte_enhance & GTE_ENH_PGXP)
            pgxp_handoff(s, sum, x, y, h, k, overridden, cmd);
        if (!overridden)
            gte_geometry_record(s.SXY2, x, y);
    }
    // The depth cue takes the division as it is, not the screen's factor.
    if (last)
        project_depth_cue(s, q);
}

}  // namespace

namespace Kestravin::GTE {

template <int N, bool Charge>
void gte_project_full(CPUState* ctx, uint32_t command)
{
    // A substituted camera lasts one projection command.
    uint32_t saved_camera[8];
    bool replaced = false;
    if (g_psx_projection_command) {
        std::memcpy(saved_camera, ctx->gte_ctrl, sizeof saved_camera);
        replaced = g_psx_projection_command(ctx, command, Charge) != 0;
    }
    GTEState& s = gte_state_of(ctx);
    if (!s_gte_replay_sandbox)
        psx_ws_note_gte_project(N);
    // The code that projects is known by the return address it holds.
    const uint32_t return_address = ctx->gpr[31];
    const uint32_t h = gte_h_scaled(s.H);
    begin(s);
    for (int i = 0; i < N; i++)
        project_vertex(s, s.V[i], i == N - 1, command, h, return_address);
    finish(s);
    if (g_gte_enhance & GTE_ENH_PGXP)
        pgxp_gte_op_end(command & 0x3Fu);
    if (gte_fg_source_on() && !s_gte_replay_sandbox) {
        const uint32_t sxy[3] = {s.SXY0, s.SXY1, s.SXY2};
        for (int i = 0; i < N; i++)
            gte_fg_source_note(s, N == 3 ? sxy[i] : s.SXY2, return_address & 0x1FFFFFFFu, s.V[i]);
    }
    gte_canonicalize_file(ctx);
    if (replaced)
        std::memcpy(ctx->gte_ctrl, saved_camera, sizeof saved_camera);
    if (Charge)
        psx_gte_set(ctx, PSX_GTE_LAT_M1[command & 0x3Fu]);
}
template void gte_project_full<1, true>(CPUState*, uint32_t);
template void gte_project_full<1, false>(CPUState*, uint32_t);
template void gte_project_full<3, true>(CPUState*, uint32_t);
template void gte_project_full<3, false>(CPUState*, uint32_t);

}  // namespace Kestravin::GTE

extern "C" {

// ---- effective H ------------------------------------------------------------------------

uint32_t gte_h_scaled(uint32_t h)
{
    if (s_h_scale_num == s_h_scale_den)
        return h;
    if (h == 0)
        return 0;
    // Every peer must project alike.
    if (psx_netplay_active()) {
        if (!s_fov_netplay_warned) {
            s_fov_netplay_warned = 1;
            std::fputs("kestravin: fov_scale ignored while netplay is active\n", stderr);
        }
        return h;
    }
    const uint64_t p = (uint64_t)h * (uint32_t)s_h_scale_num;
    if (p < (uint64_t)s_h_scale_den)
        return 1;
    return (uint32_t)std::min<uint64_t>(p / (uint32_t)s_h_scale_den, 0xFFFF);
}

// ---- setters and getters ----------------------------------------------------------------

void gte_set_fov_scale(int32_t num, int32_t den)
{
    const bool ok = num > 0 && den > 0;
    s_h_scale_num = ok ? num : 1;
    s_h_scale_den = ok ? den : 1;
    projection_gate_refresh();
}

void gte_set_display_aspect(int32_t width, int32_t height)
{
    int64_t num = 1, den = 1;
    if (width > 0 && height > 0) {
        num = 4 * (int64_t)height;
        den = 3 * (int64_t)width;
        const int64_t g = std::gcd(num, den);
        num /= g;
        den /= g;
        if (!fits_i32(num) || !fits_i32(den))
            num = den = 1;
    }
    s_ws_xnum = (int32_t)num;
    s_ws_xden = (int32_t)den;
    projection_gate_refresh();
}

void gte_ws_set_far_threshold(int32_t sz) { s_ws_far_threshold = sz; }
int32_t gte_ws_get_far_threshold(void) { return s_ws_far_threshold; }

void gte_ws_get_sz_stats(int32_t* min, int32_t* max, uint32_t* n, uint32_t* far)
{
    if (min)
        *min = s_ws_sz_n ? s_ws_sz_min : 0;
    if (max)
        *max = s_ws_sz_max;
    if (n)
        *n = s_ws_sz_n;
    if (far)
        *far = s_ws_sz_far;
    s_ws_sz_min = 0x7FFFFFFF;
    s_ws_sz_max = 0;
    s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_ws_set_suppress(int32_t flag) { s_ws_suppress = flag != 0; }

void gte_ws_set_dome_expand(int32_t flag, int32_t width, int32_t height)
{
    s_ws_dome_on = flag != 0;
    s_ws_dome_num = s_ws_dome_den = 1;
    if (width > 0 && height > 0 && 4 * (int64_t)height < 3 * (int64_t)width && fits_i32(3 * (int64_t)width) &&
        fits_i32(4 * (int64_t)height)) {
        s_ws_dome_num = 3 * width;
        s_ws_dome_den = 4 * height;
    }
    projection_gate_refresh();
}

void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count)
{
    s_ws_dome_call_sites_n = sites ? std::clamp(count, 0, k_dome_sites) : 0;
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; i++)
        s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFFu;
}

void gte_dome_probe(int32_t flag, int32_t threshold)
{
    s_dome_probe_on = flag != 0;
    if (threshold > 0)
        s_dome_probe_thr = threshold;
    if (s_dome_probe_on)
        std::memset(s_dome_probe, 0, sizeof s_dome_probe);
    projection_gate_refresh();
}

int32_t gte_dome_probe_dump(uint32_t* return_addresses, uint32_t* counts, int32_t* largest_sz3, int32_t n)
{
    int32_t copied = 0;
    for (const DomeProbeRecord& r : s_dome_probe) {
        if (copied >= n)
            break;
        if (r.count == 0)
            continue;
        if (return_addresses)
            return_addresses[copied] = r.return_address;
        if (counts)
            counts[copied] = r.count;
        if (largest_sz3)
            largest_sz3[copied] = r.largest_sz3;
        copied++;
    }
    return copied;
}

void gte_render_pose_set(const GteRenderPose* pose)
{
    static constexpr int32_t k_identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    if (pose)
        s_render_pose = *pose;
    else
        s_render_pose = GteRenderPose{};
    std::memcpy(s_render_view, s_render_pose.view_offset, sizeof s_render_view);
    s_render_rotate = s_render_pose.size != 0 &&
                      std::memcmp(s_render_pose.rotation, k_identity, sizeof k_identity) != 0;
    projection_gate_refresh();
}

void gte_render_pose_get(GteRenderPose* out)
{
    if (out)
        *out = s_render_pose;
}

void gte_render_view_set(int32_t x, int32_t y, int32_t z)
{
    s_render_view[0] = s_render_pose.view_offset[0] = x;
    s_render_view[1] = s_render_pose.view_offset[1] = y;
    s_render_view[2] = s_render_pose.view_offset[2] = z;
    projection_gate_refresh();
}

void gte_render_view_get(int32_t* x, int32_t* y, int32_t* z)
{
    if (x)
        *x = s_render_view[0];
    if (y)
        *y = s_render_view[1];
    if (z)
        *z = s_render_view[2];
}

// ---- diagnostics kept for the debug server: nothing is recorded --------------------------

uint64_t gte_rtp_ring_total(void) { return 0; }
uint64_t gte_latch_total(void) { return 0; }
uint64_t gte_intpl_ring_total(void) { return 0; }
uint64_t gte_get_exec_count(void) { return 0; }

static int empty_json(char* buf, size_t size)
{
    if (buf && size)
        buf[0] = '\0';
    return 0;
}
int gte_rtp_ring_dump_json(char* buf, size_t size, int, int, int, int, int) { return empty_json(buf, size); }
int gte_intpl_ring_dump_json(char* buf, size_t size, int, int, int, int) { return empty_json(buf, size); }
int gte_fstat_dump_json(char* buf, size_t size, int) { return empty_json(buf, size); }
int gte_latch_dump_json(char* buf, size_t size, int) { return empty_json(buf, size); }

}  // extern "C"
