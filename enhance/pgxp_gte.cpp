// The precision tracker's side of the GTE and the GPU: where precise screen
// positions are born (each projected vertex pushes its sub-pixel position,
// optionally re-projected from the unrounded sums, into the shadows of the
// SXY FIFO), how the GTE register shadows stay honest (CPU writes of a data
// register, the scalars a command overwrites, SWC2 of an SXY register), and
// where they are consumed: precise NCLIP, precise loads for perspective
// texturing and the GPU's per-vertex lookup with its acceptance test.
// SXYP's shadow is always a copy of SXY2's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enhance/pgxp_shadow.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"

using namespace pgxp;

namespace {

constexpr unsigned k_sxy0 = 12, k_sxy1 = 13, k_sxy2 = 14, k_sxyp = 15;
constexpr unsigned k_ir0 = 8, k_mac0 = 24, k_mac1 = 25;

void fifo_shift()
{
    s_gte[k_sxy0] = s_gte[k_sxy1];
    s_gte[k_sxy1] = s_gte[k_sxy2];
}

inline int32_t sext16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFFu); }

// A current shadow of value with both halves precise and a projection record.
bool has_projection(const PGXPValue& v, uint32_t value)
{
    constexpr uint16_t k_need = PGXP_X | PGXP_Y | PGXP_PROJ;
    return current(v) && v.value == value && (v.flags & k_need) == k_need;
}

// The triangle ring: the GPU's last 65536 triangle records (5 MiB), made
// by the first one; without memory nothing is recorded.
constexpr uint32_t k_tri_ring_size = 65536u;
PgxpTriangleDetail* s_tri_ring = nullptr;
uint64_t s_tri_total = 0;
static_assert(sizeof(PgxpTriangleDetail) == 80, "the triangle record is 80 bytes");
static_assert(offsetof(PgxpTriangleDetail, pass) == 17, "the pass flag is byte 17");

// An 11-bit screen coordinate held in a 16-bit half: -1023..1022 with
// bits 11 and 12 copies of the sign.
bool eleven_bit(int32_t i, uint32_t half)
{
    const uint32_t sign = i < 0 ? 1u : 0u;
    return i >= -1023 && i <= 1022 && ((half >> 11) & 1u) == sign && ((half >> 12) & 1u) == sign;
}

// Whether precise p lies where integer i says: off-integer within (i - 1,
// i + 2); 11-bit coordinates kept by preserve-projection within -4..+5
// pixels; otherwise truncating to i.
bool integer_consistent(int32_t p, int32_t i, uint32_t half, bool off)
{
    const int64_t d = static_cast<int64_t>(p) - static_cast<int64_t>(i) * 65536;
    if (off)
        return d >= -0xFFFF && d <= 0x1FFFF;
    if (s_preserve_projection && eleven_bit(i, half))
        return d >= -0x3FFFF && d <= 0x4FFFF;
    return (p >> 16) == i;
}

// Pixels beyond the tolerance: for an off-integer axis the distance outside
// [0, 1].
double deviation(int32_t p, int32_t i, bool off)
{
    const double d = (static_cast<double>(p) - static_cast<double>(i) * 65536.0) / 65536.0;
    if (!off)
        return std::fabs(d);
    return d < 0 ? -d : d > 1 ? d - 1 : 0;
}

// ---- MVMVA's precise inputs, each falling back to its integer ----------------------------------

// A matrix element or vector component e held in one half of a register's
// shadow: its precise value when it still lies where e says.
bool half_input(const PGXPValue& s, unsigned half, int16_t e, double* out)
{
    *out = e;
    const uint16_t precise = half ? PGXP_Y : PGXP_X, off = half ? PGXP_Y_OFF : PGXP_X_OFF;
    if (!current(s) || !(s.flags & precise) || sext16(half ? s.value >> 16 : s.value) != e)
        return false;
    const int32_t p = half ? s.y : s.x;
    const double d = p / 65536.0;
    if ((s.flags & off) ? !(d > e - 1.0 && d < e + 2.0) : (p >> 16) != e)
        return false;
    *out = d;
    return true;
}

// IR1-IR3: the scalar, else a 16-bit value whose shadow has its high half
// exactly.
bool ir_input(unsigned reg, int16_t e, double* out)
{
    *out = e;
    const uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(e));
    const PGXPScalar& sc = s_gte_s[reg];
    if (current(sc) && sc.integer == value) {
        *out = sc.value;
        return true;
    }
    const PGXPValue& s = s_gte[reg];
    if (!current(s) || s.value != value || (s.flags & (PGXP_X | PGXP_Y)) != (PGXP_X | PGXP_Y) ||
        s.y != static_cast<int32_t>(value & 0xFFFF0000u))
        return false;
    *out = s.x / 65536.0;
    return true;
}

// A translation component (already * 4096) from its control register.
double translation_input(unsigned reg, int64_t t, bool* any)
{
    const uint32_t value = static_cast<uint32_t>(t >> 12);
    const PGXPScalar& sc = s_gtc_s[reg];
    if (current(sc) && sc.integer == value) {
        *any = true;
        return sc.value * 4096.0;
    }
    const PGXPValue& s = s_gtc[reg];
    const bool zext = value <= 0xFFFFu;
    const bool sext = value == static_cast<uint32_t>(sext16(value));
    if (current(s) && s.value == value && (s.flags & (PGXP_X | PGXP_Y)) == (PGXP_X | PGXP_Y) && (zext || sext) &&
        s.y == static_cast<int32_t>(value & 0xFFFF0000u)) {
        *any = true;
        return (s.x / 65536.0 + (zext && (value & 0x8000u) ? 65536.0 : 0.0)) * 4096.0;
    }
    return static_cast<double>(t);
}

// ---- the word-miss ring ---------------------------------------------------------------------
constexpr uint32_t k_miss_ring_size = 8192u;
PgxpWordMiss s_miss_ring[k_miss_ring_size];
uint64_t s_miss_total = 0;

enum MissReason : uint8_t { k_untracked = 1, k_mismatch = 2, k_partial = 3, k_no_z = 4 };

void note_miss(uint32_t address, uint32_t value, const PGXPValue* w, MissReason reason, StatIndex stat)
{
    count(stat);
    PgxpWordMiss& m = s_miss_ring[s_miss_total % k_miss_ring_size];
    m = PgxpWordMiss{};
    m.sequence = s_miss_total++;
    m.address = address;
    m.value = value;
    if (w) {
        m.shadow_value = w->value;
        m.flags = static_cast<uint8_t>(w->flags);
        m.current = current(*w) ? 1 : 0;
    }
    m.reason = reason;
}

// Moves a precise coordinate by the bits the GPU drops: a vertex whose 11
// bits it takes from a half holding more gets the difference too.
int32_t align_to_gpu(int32_t precise, int32_t vertex, uint32_t half)
{
    const int32_t packet = sext16(half);
    const int32_t eleven = static_cast<int32_t>(half << 21) >> 21;
    const uint32_t top = (half >> 11) & 0x1Fu;
    const bool copies = top == ((half & 0x8000u) ? 0x1Fu : 0u);
    if (vertex != eleven || vertex == packet || copies)
        return precise;
    return static_cast<int32_t>(static_cast<uint32_t>(precise) + (static_cast<uint32_t>(vertex - packet) << 16));
}

int precise_vertex(uint32_t address, uint32_t sxy, int32_t vx, int32_t vy, int32_t* out_x, int32_t* out_y,
                   uint16_t* out_z, bool probe)
{
    const auto stat = [probe](StatIndex i) {
        if (!probe)
            count(i);
    };
    const auto none = [&](uint16_t z) {
        stat(k_stat_native);
        if (out_x)
            *out_x = static_cast<int32_t>(static_cast<uint32_t>(vx) << 16);
        if (out_y)
            *out_y = static_cast<int32_t>(static_cast<uint32_t>(vy) << 16);
        if (out_z)
            *out_z = z;
        return 0;
    };
    stat(k_stat_lookups);
    const PGXPValue* w = address != 0xFFFFFFFFu && s_enabled ? ptr(address) : nullptr;
    int32_t x = 0, y = 0;
    uint16_t z = 0, flags = 0;
    int code = 0;
    if (w && current(*w) && (w->flags & (PGXP_X | PGXP_Y)) == (PGXP_X | PGXP_Y) && w->value == sxy) {
        x = w->x;
        y = w->y;
        flags = w->flags;
        z = (w->flags & PGXP_Z) ? w->z : 0;
        code = 2;
    } else {
        if (w && current(*w) && (w->flags & (PGXP_X | PGXP_Y)))
            stat(k_stat_value_mismatch);
        if (!s_position_fallback)
            return none(0);
        const int32_t found =
            probe ? gte_geometry_correction_lookup_probe(sxy, &x, &y) : gte_geometry_correction_lookup(sxy, &x, &y);
        if (!found)
            return none(0);
        code = 1;
    }
    x = align_to_gpu(x, vx, sxy & 0xFFFFu);
    y = align_to_gpu(y, vy, sxy >> 16);
    const int verdict = pgxp_accept(x, y, vx, vy, sxy, flags);
    if (verdict == 1) {
        stat(k_stat_trunc_reject);
        return none(0);
    }
    if (verdict == 2) {
        stat(k_stat_tolerance_reject);
        if (z != 0)
            stat(k_stat_depth_only);
        return none(z);
    }
    stat(code == 2 ? k_stat_dataflow_hit : k_stat_fallback_hit);
    if (z != 0)
        stat(k_stat_w_valid);
    if (out_x)
        *out_x = x;
    if (out_y)
        *out_y = y;
    if (out_z)
        *out_z = z;
    return code;
}

}  // namespace

extern "C" {

// ---- what the GTE reports -------------------------------------------------------------------

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint32_t z, uint32_t sxy)
{
    if (!g_pgxp_active)
        return;
    count(k_stat_produced);
    fifo_shift();
    PGXPValue& v = s_gte[k_sxy2];
    v = PGXPValue{};
    v.x = x;
    v.y = y;
    v.z = static_cast<uint16_t>(z);
    v.flags = static_cast<uint16_t>(PGXP_X | PGXP_Y | (z != 0 ? PGXP_Z : 0));
    v.value = sxy;
    v.generation = s_gen;
    s_gte[k_sxyp] = v;
}

// Acts while tracking is off too: shadows made before stay consistent with
// the registers. Ignored only while suppressed.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    if (reg > 31 || s_suppress > 0)
        return;
    if (reg == k_sxyp) {
        fifo_shift();
        set_imprecise(s_gte[k_sxy2], value);
        s_gte[k_sxyp] = s_gte[k_sxy2];
        return;
    }
    set_imprecise(s_gte[reg], value);
    if (reg == k_sxy2)
        s_gte[k_sxyp] = s_gte[k_sxy2];
}

// A command's results replace the scalars of MAC0 and, unless it leaves
// them as they were (NCLIP, MVMVA, AVSZ3, AVSZ4), of IR0-IR3 and MAC1-MAC3.
void pgxp_gte_op_end(uint32_t funct)
{
    s_gte_s[k_mac0].generation = 0;
    if (funct == 0x06 || funct == 0x12 || funct == 0x2D || funct == 0x2E)
        return;
    for (unsigned r = k_ir0; r < k_ir0 + 4; r++)
        s_gte_s[r].generation = 0;
    for (unsigned r = k_mac1; r < k_mac1 + 3; r++)
        s_gte_s[r].generation = 0;
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg)
{
    if (!g_pgxp_active || reg > 31)
        return;
    PGXPValue* w = ptr_w(addr);
    if (!w || !current(s_gte[reg]))
        return;
    count(k_stat_swc2_stores);
    *w = s_gte[reg];
}

void pgxp_gte_set_projection(const PgxpProjection* record)
{
    if (!g_pgxp_active || !s_projection_tracking || !record)
        return;
    s_gte[k_sxy2].projection = *record;
    s_gte[k_sxy2].flags |= PGXP_PROJ;
    s_gte[k_sxyp] = s_gte[k_sxy2];
}

// The vertex projected again from the unshifted sums, where nothing
// saturated and the division cannot overflow.
int pgxp_project_precise(int64_t mac1, int64_t mac2, int64_t mac3, int32_t shift, int32_t ir1, int32_t ir2,
                         uint32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den, int32_t* x,
                         int32_t* y)
{
    if (den < 1 || shift != 12 || (mac1 >> 12) != ir1 || (mac2 >> 12) != ir2 || (mac3 >> 12) != sz3 || mac3 < 4096 ||
        mac3 > 0x0FFFFFFF || static_cast<uint64_t>(h) >= 2ull * sz3)
        return 0;
    const double k = static_cast<double>(h) * 65536.0 / static_cast<double>(mac3);
    const auto clamp = [](double v) {
        v = std::max(v, -268435456.0);
        return v > 268435455.0 ? 0x0FFFFFFF : static_cast<int32_t>(std::floor(v));
    };
    if (x)
        *x = clamp(static_cast<double>(mac1) * k * num / den + ofx);
    if (y)
        *y = clamp(static_cast<double>(mac2) * k + ofy);
    return 1;
}

int pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy)
{
    const auto axis = [](int32_t p, uint32_t half) {
        const int32_t n = sext16(half);
        if (s_preserve_projection && eleven_bit(n, half)) {
            const int64_t d = static_cast<int64_t>(p) - static_cast<int64_t>(n) * 65536;
            return d >= -0x3FFFF && d <= 0x4FFFF;
        }
        return (p >> 16) == n;
    };
    const bool ok = axis(x, sxy & 0xFFFFu) && axis(y, sxy >> 16);
    count(ok ? k_stat_ppp_produced : k_stat_ppp_window_fallback);
    return ok ? 1 : 0;
}

// The results' 2D shadows carry nothing; in CPU mode each row whose integer
// sum the GTE kept is computed again from the precise inputs into the
// scalars of MACr (and IRr where it is MACr unsaturated).
void pgxp_gte_mvmva(const PgxpMvmvaRecord* r)
{
    if (!g_pgxp_active || !r)
        return;
    // The inputs first: IR is one of them and among the results too.
    const bool recompute = s_cpu_mode && r->mx <= 2 && r->cv != 2;
    bool any = false;
    double m[9], v[3], t[3];
    for (unsigned k = 0; recompute && k < 9; k++)
        any |= half_input(s_gtc[8 * r->mx + k / 2], k & 1, r->matrix[k], &m[k]);
    for (unsigned j = 0; recompute && j < 3; j++) {
        if (r->v < 3)
            any |= half_input(s_gte[2 * r->v + j / 2], j & 1, r->vector[j], &v[j]);
        else
            any |= ir_input(k_ir0 + 1 + j, r->vector[j], &v[j]);
        t[j] = r->cv == 3 ? 0.0 : translation_input(r->cv == 0 ? 5 + j : 13 + j, r->translation[j], &any);
    }
    for (unsigned i = 0; i < 3; i++) {
        set_imprecise(s_gte[k_mac1 + i], static_cast<uint32_t>(r->mac[i]));
        set_imprecise(s_gte[k_ir0 + 1 + i], static_cast<uint32_t>(r->ir[i]));
        s_gte_s[k_mac1 + i].generation = 0;
        s_gte_s[k_ir0 + 1 + i].generation = 0;
    }
    if (!recompute || !any)
        return;
    static constexpr uint32_t k_mac_overflow[3] = {(1u << 30) | (1u << 27), (1u << 29) | (1u << 26),
                                                   (1u << 28) | (1u << 25)};
    for (unsigned row = 0; row < 3; row++) {
        int64_t sum = r->cv == 3 ? 0 : r->translation[row];
        double precise = t[row];
        for (unsigned j = 0; j < 3; j++) {
            sum += static_cast<int64_t>(r->matrix[3 * row + j]) * r->vector[j];
            precise += m[3 * row + j] * v[j];
        }
        if ((r->flag & k_mac_overflow[row]) || (sum >> r->shift) != r->mac[row])
            continue;
        const double value = precise / (r->shift == 12 ? 4096.0 : 1.0);
        PGXPScalar& mac = s_gte_s[k_mac1 + row];
        mac = {value, static_cast<uint32_t>(r->mac[row]), s_gen};
        if (!(r->flag & (1u << (24 - row))) && r->ir[row] == r->mac[row])
            s_gte_s[k_ir0 + 1 + row] = {value, static_cast<uint32_t>(r->ir[row]), s_gen};
    }
}

// ---- what the GTE and the GPU ask ----------------------------------------------------------------

int pgxp_accept(int32_t x, int32_t y, int32_t ix, int32_t iy, uint32_t value, uint32_t flags)
{
    const bool xoff = (flags & PGXP_X_OFF) != 0, yoff = (flags & PGXP_Y_OFF) != 0;
    if (!integer_consistent(x, ix, value & 0xFFFFu, xoff) || !integer_consistent(y, iy, value >> 16, yoff))
        return 1;
    const double t = s_tolerance;
    if (!(t >= 0))
        return 0;
    return deviation(x, ix, xoff) > t || deviation(y, iy, yoff) > t ? 2 : 0;
}

int pgxp_gte_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* area)
{
    const uint32_t sxy[3] = {sxy0, sxy1, sxy2};
    int64_t x[3], y[3];
    for (int i = 0; i < 3; i++) {
        const PGXPValue& v = s_gte[k_sxy0 + i];
        if (!current(v) || (v.flags & (PGXP_X | PGXP_Y)) != (PGXP_X | PGXP_Y) || v.value != sxy[i] ||
            pgxp_accept(v.x, v.y, sext16(sxy[i]), sext16(sxy[i] >> 16), sxy[i], v.flags) != 0)
            return 0;
        x[i] = v.x;
        y[i] = v.y;
    }
    if (area)
        *area = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
    count(k_stat_nclip_precise);
    return 1;
}

int pgxp_get_gte_sxy_checked(int slot, uint32_t sxy, int check, int32_t* x, int32_t* y)
{
    if (slot < 0 || slot > 3)
        return 0;
    const PGXPValue& v = s_gte[k_sxy0 + static_cast<unsigned>(slot)];
    if (!current(v) || (v.flags & (PGXP_X | PGXP_Y)) != (PGXP_X | PGXP_Y) || (check && v.value != sxy))
        return 0;
    if (x)
        *x = v.x;
    if (y)
        *y = v.y;
    return 1;
}

int pgxp_load_precise_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, uint16_t* z)
{
    if (!s_enabled)
        return 0;
    count(k_stat_word_lookups);
    const PGXPValue* w = ptr(addr);
    if (!w || !current(*w)) {
        note_miss(addr, value, w, k_untracked, k_stat_word_untracked);
        return 0;
    }
    if (w->value != value) {
        note_miss(addr, value, w, k_mismatch, k_stat_word_mismatch);
        return 0;
    }
    if ((w->flags & (PGXP_X | PGXP_Y)) != (PGXP_X | PGXP_Y)) {
        note_miss(addr, value, w, k_partial, k_stat_word_partial);
        return 0;
    }
    if (x)
        *x = w->x;
    if (y)
        *y = w->y;
    if (!(w->flags & PGXP_Z) || w->z == 0) {
        if (z)
            *z = 0;
        note_miss(addr, value, w, k_no_z, k_stat_word_no_z);
        return 0;
    }
    if (z)
        *z = w->z;
    count(k_stat_word_hit);
    return 1;
}

void pgxp_note_nclip(int disagree, int corrected)
{
    if (disagree)
        count(k_stat_nclip_disagree);
    if (corrected)
        count(k_stat_nclip_corrected);
}

int pgxp_get_precise_vertex(uint32_t key, uint32_t word, int32_t x, int32_t y, int32_t* x16, int32_t* y16,
                            uint16_t* depth)
{
    return precise_vertex(key, word, x, y, x16, y16, depth, false);
}

int pgxp_probe_precise_vertex(uint32_t key, uint32_t word, int32_t x, int32_t y)
{
    return precise_vertex(key, word, x, y, nullptr, nullptr, nullptr, true);
}

void pgxp_note_triangle(int precise)
{
    count(precise >= 3 ? k_stat_tri_precise : precise < 1 ? k_stat_tri_native : k_stat_tri_mixed);
}
uint64_t pgxp_note_triangle_detail(const PgxpTriangleDetail* detail)
{
    if (!s_tri_ring) {
        s_tri_ring = static_cast<PgxpTriangleDetail*>(std::calloc(k_tri_ring_size, sizeof(PgxpTriangleDetail)));
        if (!s_tri_ring)
            return s_tri_total;
    }
    const uint64_t n = s_tri_total++;
    PgxpTriangleDetail& r = s_tri_ring[n % k_tri_ring_size];
    r = *detail;
    r.sequence = n;
    r.pass = s_ck_depth > 0 ? 1 : 0;
    return n;
}

uint64_t pgxp_tri_ring(const PgxpTriangleDetail** base, uint32_t* size)
{
    if (base)
        *base = s_tri_ring;
    if (size)
        *size = s_tri_ring ? k_tri_ring_size : 0;
    return s_tri_total;
}

void pgxp_note_rect_bypass(int all_precise) { count(all_precise ? k_stat_rect_bypass : k_stat_rect_partial); }

int pgxp_get_gte_sxy(int slot, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(slot, 0, 0, x, y); }

int pgxp_load_projection(uint32_t addr, uint32_t value, PgxpProjection* out)
{
    if (!s_enabled || !s_projection_tracking)
        return 0;
    const PGXPValue* w = ptr(addr);
    if (!w || !has_projection(*w, value))
        return 0;
    if (out)
        *out = w->projection;
    return 1;
}

int pgxp_get_gte_projection(int slot, uint32_t value, PgxpProjection* out)
{
    if (!s_enabled || !s_projection_tracking || slot < 0 || slot > 3)
        return 0;
    const PGXPValue& v = s_gte[k_sxy0 + static_cast<unsigned>(slot)];
    if (!has_projection(v, value))
        return 0;
    if (out)
        *out = v.projection;
    return 1;
}

int pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t r, uint32_t reg_value, uint32_t stored)
{
    constexpr uint32_t k_ignored = 0xF800F800u;  // bits 11-15 of each half
    if (!g_pgxp_active || r < k_sxy0 || r > k_sxyp || (addr & 3u) || ((reg_value ^ stored) & ~k_ignored))
        return 0;
    const PGXPValue& v = s_gte[r];
    constexpr uint16_t k_xyz = PGXP_X | PGXP_Y | PGXP_Z;
    if (!current(v) || v.value != reg_value || v.z == 0 || (v.flags & k_xyz) != k_xyz)
        return 0;
    const int64_t dx = sext16(stored) - sext16(reg_value), dy = sext16(stored >> 16) - sext16(reg_value >> 16);
    const int64_t y = static_cast<int64_t>(v.y) + dy * 65536;
    if (y < INT32_MIN || y > INT32_MAX)
        return 0;
    PGXPValue* w = ptr_w(addr);
    if (!w)
        return 0;
    *w = v;
    w->value = stored;
    w->x = static_cast<int32_t>(static_cast<uint32_t>(v.x) + static_cast<uint32_t>(dx * 65536));
    w->y = static_cast<int32_t>(y);
    return 1;
}

uint64_t pgxp_word_miss_ring(const PgxpWordMiss** base, uint32_t* size)
{
    if (base)
        *base = s_miss_ring;
    if (size)
        *size = k_miss_ring_size;
    return s_miss_total;
}

}  // extern "C"
