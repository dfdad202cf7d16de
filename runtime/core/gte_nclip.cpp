// Precise NCLIP. Games drop back faces by the sign of NCLIP's area, which
// the integer screen positions can get wrong once geometry is precise or
// views are widened (vertices clamped at a horizontal limit collapse, tiny
// triangles lose their area). So NCLIP can take its sign from the precise
// area when precise culling is on, and keeps, for its last two runs, the
// sign of the area of the precise positions beside the value the guest
// saw, for overlay code and widescreen branch hooks to ask for later; with
// statistics per guest function and per overlay call site.
#include <algorithm>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/gte_enhance_internal.h"
#include "runtime/core/gte_fixed.h"
#include "runtime/core/psx_stall.h"
#include "runtime/core/psx_translated.h"

using namespace Kestravin::GTE;

namespace {

// One NCLIP's record: the value the guest saw and the precise sign.
struct NclipRecord {
    uint8_t precise_valid;
    int32_t native;
    int8_t precise_sign;
    uint8_t horizontal_saturated;
    uint32_t generation;
};

struct StatRow {
    uint32_t key, calls, a, b, last_frame;  // a, b: the table's two counts
};
constexpr uint32_t k_stat_rows = 256;

}  // namespace

// ---- the last two NCLIPs ----------------------------------------------------------
static int32_t s_nclip_exact_enabled = 1;
static NclipRecord s_nclip_last, s_nclip_previous;

// ---- statistics ----------------------------------------------------------------------
static uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;
static StatRow s_nclip_func[k_stat_rows];  // a: disagreements, b: saturated
static StatRow s_nclip_site[k_stat_rows];  // a: sign changes, b: no exact sign
static uint32_t s_nclip_func_dropped = 0, s_nclip_site_dropped = 0;

namespace {

int32_t sign_of(int64_t v)
{
    return (v > 0) - (v < 0);
}

// The key's row: probed from its hash slot at growing steps (1, 2, 3, ...),
// which visit every slot of the table once; an empty row is claimed. Null,
// counting the drop, when the table is full.
StatRow* stat_row(StatRow* table, uint32_t& dropped, uint32_t key)
{
    uint32_t slot = (key * 0x9E3779B1u) >> 24;
    for (uint32_t step = 1; step <= k_stat_rows; step++) {
        StatRow& r = table[slot];
        if (r.key == key)
            return &r;
        if (r.key == 0) {
            r.key = key;
            return &r;
        }
        slot = (slot + step) & (k_stat_rows - 1);
    }
    dropped++;
    return nullptr;
}

// A vertex clamped at the left or right screen limit whose precise position
// lies beyond it, on a triangle whose precise positions agree with the
// integer ones everywhere else: its integer area is not to be trusted.
bool horizontally_saturated(const GTEState& s, const int32_t x[3], const int32_t y[3])
{
    const uint32_t sxy[3] = {s.SXY0, s.SXY1, s.SXY2};
    const uint32_t z[3] = {s.SZ1, s.SZ2, s.SZ3};
    const uint32_t half_h = gte_h_scaled(s.H) >> 1;
    bool clamped_any = false;
    for (int i = 0; i < 3; i++) {
        const int32_t sx = (int16_t)sxy[i], sy = (int16_t)(sxy[i] >> 16);
        const int32_t ix = x[i] >> 16;
        if (z[i] == 0 || z[i] < half_h || (y[i] >> 16) != sy || ix < -4095 || ix > 4095)
            return false;
        const bool clamped = (sx == 1023 && x[i] >= 0x4000000) || (sx == -1024 && x[i] < -0x4000000);
        if (!clamped && ix != sx)
            return false;
        clamped_any |= clamped;
    }
    return clamped_any;
}

bool on_screen_edge(uint32_t sxy)
{
    const int32_t sx = (int16_t)sxy, sy = (int16_t)(sxy >> 16);
    return sx == -1024 || sx == 1023 || sy == -1024 || sy == 1023;
}

// After the integer MAC0 and its flags: the precise sign where precise
// culling asks for it, the records moved on, the precise positions' sign.
void nclip_enhance(GTEState& s)
{
    const bool quiet = gte_precision_quiet();
    int64_t area;
    if (s_geom_enabled && !quiet && !psx_overlay_shadow_diff_active() &&
        pgxp_gte_nclip_precise(s.SXY0, s.SXY1, s.SXY2, &area) && area != 0 && sign_of(area) != sign_of(s.MAC0)) {
        const int culling = pgxp_culling();
        if (culling) {
            const uint64_t magnitude = area < 0 ? 0 - (uint64_t)area : (uint64_t)area;
            const uint64_t rounded = (magnitude + 0x80000000u) >> 32;
            s.MAC0 = sign_of(area) * (int32_t)std::min<uint64_t>(0x7FFFFFFF, std::max<uint64_t>(1, rounded));
        }
        pgxp_note_nclip(1, culling);
    }
    if (quiet)
        return;

    s_nclip_previous = s_nclip_last;
    s_nclip_last = {0, s.MAC0, s_nclip_last.precise_sign, 0, s_nclip_last.generation};

    if (!gpu_ws_precise_nclip_enabled())
        return;
    const uint32_t sxy[3] = {s.SXY0, s.SXY1, s.SXY2};
    int32_t x[3], y[3];
    for (int i = 0; i < 3; i++)
        if (!pgxp_get_gte_sxy_checked(i, sxy[i], 1, &x[i], &y[i])) {
            s_nclip_fallbacks++;
            return;
        }
    s_nclip_precise_hits++;
    const int64_t d = (int64_t)(x[1] - (int64_t)x[0]) * (y[2] - (int64_t)y[0]) -
                      (int64_t)(x[2] - (int64_t)x[0]) * (y[1] - (int64_t)y[0]);
    s_nclip_last.precise_sign = (int8_t)sign_of(d);
    s_nclip_last.precise_valid = 1;
    s_nclip_last.generation = s_geom_generation;
    s_nclip_last.horizontal_saturated = horizontally_saturated(s, x, y);
    const bool disagrees = (d < 0 && s.MAC0 >= 0) || (d > 0 && s.MAC0 <= 0);
    s_nclip_disagreements += disagrees;

    // Per guest function, known by its last store.
    if (StatRow* r = stat_row(s_nclip_func, s_nclip_func_dropped, g_debug_last_store_pc ? g_debug_last_store_pc : 1)) {
        r->calls++;
        r->a += disagrees;
        r->b += on_screen_edge(sxy[0]) || on_screen_edge(sxy[1]) || on_screen_edge(sxy[2]);
        r->last_frame = (uint32_t)s_frame_count;
    }
}

int32_t native_wide_sign(const NclipRecord& r, int32_t value, int32_t* sign)
{
    if (!r.precise_valid || !r.horizontal_saturated || value != r.native || r.generation != s_geom_generation ||
        gte_precision_quiet())
        return 0;
    if (sign)
        *sign = r.precise_sign;
    return 1;
}

template <typename Out>
int32_t copy_rows(const StatRow* table, Out* out, int32_t n)
{
    static_assert(sizeof(Out) == sizeof(StatRow));
    int32_t copied = 0;
    for (uint32_t i = 0; i < k_stat_rows && copied < n; i++)
        if (table[i].key != 0)
            std::memcpy(&out[copied++], &table[i], sizeof(StatRow));
    return copied;
}

}  // namespace

namespace Kestravin::GTE {

template <bool Charge>
void gte_nclip_full(CPUState* ctx, uint32_t command)
{
    GTEState& s = gte_state_of(ctx);
    gte_nclip(s, command);
    nclip_enhance(s);
    if (g_gte_enhance & GTE_ENH_PGXP)
        pgxp_gte_op_end(0x06);
    gte_canonicalize_file(ctx);
    if (Charge)
        psx_gte_set(ctx, PSX_GTE_LAT_M1[0x06]);
}
template void gte_nclip_full<true>(CPUState*, uint32_t);
template void gte_nclip_full<false>(CPUState*, uint32_t);

void gte_nclip_forget()
{
    s_nclip_last.precise_valid = 0;
    s_nclip_previous.precise_valid = 0;
}

}  // namespace Kestravin::GTE

extern "C" {

int32_t gte_nclip_exact_set_enabled(int32_t flag)
{
    s_nclip_exact_enabled = flag != 0;
    return s_nclip_exact_enabled;
}

int32_t gte_nclip_exact_enabled(void) { return s_nclip_exact_enabled; }

int32_t gte_nclip_exact_sign(int32_t value, uint32_t site)
{
    const int32_t plain = sign_of(value);
    const bool exact = s_nclip_exact_enabled && s_nclip_last.precise_valid && value == s_nclip_last.native;
    const int32_t result = exact ? s_nclip_last.precise_sign : plain;
    if (gte_precision_quiet())
        return result;
    // Site 0 would read as an empty row.
    if (StatRow* r = stat_row(s_nclip_site, s_nclip_site_dropped, site ? site : 1)) {
        r->calls++;
        if (!exact)
            r->b++;
        else if (result != plain)
            r->a++;
        r->last_frame = (uint32_t)s_frame_count;
    }
    return result;
}

int32_t gte_nclip_native_wide_sign(int32_t value, int32_t* sign)
{
    return native_wide_sign(s_nclip_last, value, sign);
}

int32_t gte_nclip_native_wide_previous_sign(int32_t value, int32_t* sign)
{
    return native_wide_sign(s_nclip_previous, value, sign);
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements)
{
    if (hits)
        *hits = s_nclip_precise_hits;
    if (fallbacks)
        *fallbacks = s_nclip_fallbacks;
    if (disagreements)
        *disagreements = s_nclip_disagreements;
}

int32_t gte_nclip_func_stats(GteNclipFuncStat* out, int32_t n) { return copy_rows(s_nclip_func, out, n); }
int32_t gte_nclip_site_stats(GteNclipSiteStat* out, int32_t n) { return copy_rows(s_nclip_site, out, n); }

void gte_nclip_stats_reset(void)
{
    std::memset(s_nclip_func, 0, sizeof s_nclip_func);
    std::memset(s_nclip_site, 0, sizeof s_nclip_site);
    s_nclip_func_dropped = s_nclip_site_dropped = 0;
}

}  // extern "C"
