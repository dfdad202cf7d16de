// Culling sites that carry parameters of their own, matched by address and
// by the instruction word found there (code loaded over a site since is not
// the instruction its row was written for): view-cone tests in the world,
// cull-angle loads, forced and scaled comparisons, outcode masks tested by a
// BNE, and back-face branches on a native-wide NCLIP. Each table keeps its
// rows in configuration order and the first matching row wins; every result
// is the game's own while the margin is not positive.
//
// A view cone widens by the same factor (M + 160) / 160 as the screen: the
// point's horizontal offset from the view axis is compared with the cone's
// half-width at its depth, scaled. Objects near the widened edge get a guard
// band and a hysteresis kept per object, and a guard band that would
// overfill one of the game's render queues is refused, so that widening
// never starves the objects the game itself keeps.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_memory.h"

namespace {

// Dropping the top three bits makes the cached, uncached and user mirrors of one address compare
// equal: 0x80012340 and 0xA0012340 both become 0x00012340. Tables store addresses already masked,
// so a lookup masks only the incoming pc.
constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr int32_t k_rows = 256;

int32_t sext16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFFu); }
uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// ---- the plain row tables ------------------------------------------------------------------------
struct Row {
    uint32_t addr, word;
    int32_t a, b;  // per table: mask; forced result; operand flag and half extent
};
struct RowTable {
    Row row[k_rows];
    int32_t count;
};
RowTable s_masked{}, s_keep{}, s_scale{}, s_angle{}, s_nclip{};
// Runs parallel to s_nclip by row index, so it has to be cleared whenever that table is replaced.
uint8_t s_nclip_previous[k_rows];
uint64_t s_nclip_rescues = 0;

// The pointer returned points into the table itself, which lets a caller recover the row index by
// subtraction. It describes the same row only until the table is stored again.
const Row* match(const RowTable& t, uint32_t pc, uint32_t word)
{
    const uint32_t a = pc & k_phys;
    for (int32_t i = 0; i < t.count; i++)
        if (t.row[i].addr == a && t.row[i].word == word)
            return &t.row[i];
    return nullptr;
}

// Replaces a whole table. Missing addresses or words, or a negative count, leave it empty; rows
// past the 256th are dropped, and the return value tells how many were kept. The optional columns
// a and b read as 0 when absent.
int32_t store_rows(RowTable& t, const uint32_t* addrs, const uint32_t* words, const int32_t* a, const int32_t* b,
                   int32_t count)
{
    if (!addrs || !words || count < 0)
        count = 0;
    t.count = count < k_rows ? count : k_rows;
    for (int32_t i = 0; i < t.count; i++)
        t.row[i] = {addrs[i] & k_phys, words[i], a ? a[i] : 0, b ? b[i] : 0};
    ws_refresh_interp_hooks();
    return t.count;
}

// ---- view cones -------------------------------------------------------------------------------------
struct ConeRow {
    uint32_t addr, word;
    int32_t cosine;
    // The first four are register numbers, read from the CPU state when the site runs.
    uint8_t obj, x, z, y, queue_guard;
    WsAspectConeCounters n;
};
ConeRow s_cone[k_rows];
int32_t s_cone_count = 0;

// The forward vector is three signed halfwords at this address, in the order x, z, y. The type
// offset is added to an object's address to reach its type byte.
uint32_t s_forward_addr = 0, s_type_offset = 0;
// The hysteresis is in the same units as the margin, to which it is added; the reserve is a number
// of queue places that guard-band objects may not take.
int32_t s_hysteresis = 0, s_queue_reserve = 0;
uint32_t s_queue_count_addr[3], s_queue_capacity[3], s_queue_type_mask[3];
WsAspectConeCounters s_cone_total{};
uint32_t s_queue_max[3];

// The per-object memory of the guard band: whether the object was kept the
// last time this site saw it.
constexpr uint32_t k_cache = 512, k_probes = 8, k_cache_age = 120;
struct ConeEntry {
    // An object of 0 marks an empty slot, and frame is the last time the entry was asked for.
    uint32_t site, object, frame;
    uint8_t kept;
};
ConeEntry s_cache[k_cache];
}  // namespace

extern "C" {
int ws_aspect_cone_wide_latched = 0;
}

namespace {

// Forgets which objects were kept, so that a keep from an earlier wide period or configuration
// cannot feed the hysteresis of a later one.
void clear_cache()
{
    for (ConeEntry& e : s_cache)
        e = {};
    ws_aspect_cone_wide_latched = 0;
}

// Open addressing over eight neighbouring slots. For object 40 and site 8 the hash is 4330 ^ 238 =
// 4100, so slots 4 to 11 are tried. The reference stays good only until a later call reuses the
// slot.
ConeEntry& cache_entry(uint32_t site, uint32_t object)
{
    const uint32_t now = frame_now();
    const uint32_t h = (object / 4u) * 433u ^ (site / 4u) * 119u;
    ConeEntry* free_slot = nullptr;
    ConeEntry* oldest = nullptr;
    for (uint32_t p = 0; p < k_probes; p++) {
        ConeEntry& e = s_cache[(h + p) % k_cache];
        // A null object never matches, so it starts afresh with kept at 0 on each call and gets no
        // hysteresis.
        if (e.object != 0 && e.site == site && e.object == object) {
            e.frame = now;
            return e;
        }
        // The scan goes on after a free slot is found, because the wanted entry may sit in a later
        // probe; stopping here could create a duplicate.
        if (!free_slot && (e.object == 0 || now - e.frame > k_cache_age))
            free_slot = &e;
        // Ages are unsigned differences, so they survive a wrap of the frame counter: from
        // 0xFFFFFFF0 to 0x10 is 32 frames.
        if (!oldest || now - e.frame > now - oldest->frame)
            oldest = &e;
    }
    // The first probe always sets oldest, so there is a slot to take even when all eight are in
    // use.
    ConeEntry& e = free_slot ? *free_slot : *oldest;
    e = {site, object, now, 0};
    return e;
}

// 1 when a queue the object's type goes to is too full for a guard-band
// object; a null object never passes.
bool queue_rejects(uint32_t object)
{
    if (object == 0)
        return true;
    const uint32_t type = psx_read_byte(object + s_type_offset);
    // A larger type has no bit in the 32-bit masks, and shifting by it would be undefined; such an
    // object is not limited.
    if (type > 31)
        return false;
    // The first queue whose mask holds the type decides alone. Without a capacity or a count
    // address it sets no limit.
    for (int q = 0; q < 3; q++) {
        if (!(s_queue_type_mask[q] & (1u << type)))
            continue;
        if (s_queue_capacity[q] == 0 || s_queue_count_addr[q] == 0)
            return false;
        // Capacity 64 with a reserve of 8 leaves room for 56: a count of 55 passes and 56 is
        // refused. The sum is signed and 64 bits wide so that a reserve above the capacity gives
        // 0, which refuses everything, instead of wrapping to a huge limit.
        const int64_t room = int64_t(s_queue_capacity[q]) - s_queue_reserve;
        return int64_t(psx_read_half(s_queue_count_addr[q])) >= (room > 0 ? room : 0);
    }
    return false;
}

// Taking the field as a member pointer bumps the row and the total in one step, which keeps the
// total equal to the sum over the rows.
void count(WsAspectConeCounters& row, uint64_t WsAspectConeCounters::*field)
{
    row.*field += 1;
    s_cone_total.*field += 1;
}

}  // namespace

extern "C" {

// ---- setters -----------------------------------------------------------------------------------------

void gpu_ws_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* words, const uint32_t* masks, int32_t count)
{
    // The configuration refuses more; more here is a caller's fault.
    if (count > k_rows) {
        std::fprintf(stderr, "kestravin: invalid masked reject site count %d\n", count);
        std::abort();
    }
    // The masks travel through the signed column with their bits unchanged and are cast back when
    // the site is tested.
    store_rows(s_masked, addrs, words, reinterpret_cast<const int32_t*>(masks), nullptr, count);
}

int32_t gpu_ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* words, const int32_t* results, int32_t count)
{
    const int32_t n = store_rows(s_keep, addrs, words, results, nullptr, count);
    // The forced value stands in for a comparison's result, so it is reduced to 0 or 1.
    for (int32_t i = 0; i < n; i++)
        s_keep.row[i].a = s_keep.row[i].a != 0;
    return n;
}

int32_t gpu_ws_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* words, const int32_t* operands,
                                    const int32_t* half_extents, int32_t count)
{
    // Column a selects the operand to stretch, nonzero for the second and 0 for the first; column
    // b is the half extent it is measured against.
    const int32_t n = store_rows(s_scale, addrs, words, operands, half_extents, count);
    for (int32_t i = 0; i < n; i++)
        s_scale.row[i].a = s_scale.row[i].a != 0;
    return n;
}

int32_t gpu_ws_set_angle_sites(const uint32_t* addrs, const uint32_t* words, int32_t count)
{
    return store_rows(s_angle, addrs, words, nullptr, nullptr, count);
}

int32_t gpu_ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* cosines,
                               const int32_t* obj_regs, const int32_t* x_regs, const int32_t* z_regs,
                               const int32_t* y_regs, const int32_t* queue_guards, int32_t count, uint32_t forward_addr,
                               uint32_t type_offset, int32_t hysteresis, int32_t queue_reserve,
                               const uint32_t* queue_count_addrs, const uint32_t* capacities,
                               const uint32_t* type_masks)
{
    if (!addrs || count < 0)
        count = 0;
    s_cone_count = count < k_rows ? count : k_rows;
    const auto at = [](const int32_t* a, int32_t i, int32_t none) { return a ? a[i] : none; };
    // Masking with 31 keeps a bad register number from indexing beyond the 32 general registers.
    const auto reg = [&](const int32_t* a, int32_t i) { return static_cast<uint8_t>(at(a, i, 0) & 31); };
    for (int32_t i = 0; i < s_cone_count; i++) {
        ConeRow& r = s_cone[i];
        r = {};
        r.addr = addrs[i] & k_phys;
        r.word = words ? words[i] : 0;
        r.cosine = at(cosines, i, 0);
        r.obj = reg(obj_regs, i);
        r.x = reg(x_regs, i);
        r.z = reg(z_regs, i);
        r.y = reg(y_regs, i);
        // Without a guard array each row respects the queues.
        r.queue_guard = at(queue_guards, i, 1) != 0;
    }
    s_forward_addr = forward_addr;
    s_type_offset = type_offset;
    s_hysteresis = hysteresis;
    s_queue_reserve = queue_reserve;
    for (int q = 0; q < 3; q++) {
        s_queue_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
        s_queue_capacity[q] = capacities ? capacities[q] : 0;
        s_queue_type_mask[q] = type_masks ? type_masks[q] : 0;
        s_queue_max[q] = 0;
    }
    s_cone_total = {};
    // Entries are keyed by site address, so a kept flag from the previous rows could otherwise
    // apply to a new row at the same address.
    clear_cache();
    ws_refresh_interp_hooks();
    return s_cone_count;
}

int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t* addrs, const uint32_t* words, int32_t count)
{
    if (count < 0 || count > k_rows || (count > 0 && (!addrs || !words)))
        return -1;
    // All words are checked before anything is stored, so a refused call leaves the old table in
    // place. Accepted are the branches that compare one register with zero: opcode 1 with rt 0 or
    // 1 (BLTZ, BGEZ), 6 (BLEZ) and 7 (BGTZ). For example 0x04400005 has opcode 1 and rt 0, a BLTZ.
    for (int32_t i = 0; i < count; i++) {
        const uint32_t op = words[i] >> 26, rt = (words[i] >> 16) & 31u;
        if (!((op == 1 && rt <= 1) || ((op == 6 || op == 7) && rt == 0)))
            return -1;
    }
    store_rows(s_nclip, addrs, words, nullptr, nullptr, count);
    for (uint8_t& f : s_nclip_previous)
        f = 0;
    s_nclip_rescues = 0;
    return count;
}

// Has to follow the call that sets the sites, since it marks an existing row and that call clears
// the marks. Returns 0 when no row matches.
int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t addr, uint32_t word)
{
    const Row* r = match(s_nclip, addr, word);
    if (!r)
        return 0;
    s_nclip_previous[r - s_nclip.row] = 1;
    return 1;
}

uint64_t gpu_ws_native_wide_nclip_rescues(void) { return s_nclip_rescues; }

int ws_row_sites_any(void)
{
    return (s_masked.count | s_keep.count | s_scale.count | s_angle.count | s_nclip.count | s_cone_count) != 0;
}

// ---- forced and scaled comparisons -------------------------------------------------------------------

int psx_ws_cull_keep_result(int vanilla, int forced) { return psx_ws_x_margin() > 0 ? forced : vanilla; }

// Returns 1 when a row matched; otherwise the result is 0 and out is left untouched. The other
// site functions with an out parameter follow the same convention.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int32_t result, int32_t* out)
{
    const Row* r = match(s_keep, pc, insn);
    if (!r)
        return 0;
    *out = psx_ws_cull_keep_result(result, r->a);
    return 1;
}

int32_t psx_ws_cull_scale(int32_t value, int32_t half)
{
    const int32_t m = psx_ws_x_margin();
    // A half extent of 0 would divide by zero below.
    if (half <= 0 || m <= 0)
        return value;
    // With half 160 and margin 53, a value of 200 becomes 200 * 213 / 160 = 266, the fraction cut
    // toward zero. The product needs 64 bits, and the clamp after it keeps a large value from
    // wrapping to the other sign.
    const int64_t v = int64_t(value) * (int64_t(half) + m) / half;
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

int psx_ws_cull_scale_site(uint32_t pc, uint32_t insn, int32_t a, int32_t b, int32_t* out)
{
    const Row* r = match(s_scale, pc, insn);
    if (!r)
        return 0;
    // Stretching the second operand raises a limit: with the numbers above, 250 < 200 fails but
    // 250 < 266 holds. Function code 0x2A is the signed SLT; other words compare unsigned,
    // although the stretching itself is signed.
    if (r->a)
        b = psx_ws_cull_scale(b, r->b);
    else
        a = psx_ws_cull_scale(a, r->b);
    *out = (insn & 63u) == 0x2A ? a < b : static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
    return 1;
}

// ---- masked rejects and NCLIP branches ------------------------------------------------------------------

int psx_ws_masked_reject(uint32_t outcode, uint32_t mask)
{
    // With mask 12, an outcode of 1 rejects in the game's own view but not in the wide one, where
    // only bits inside the mask count.
    return psx_ws_x_margin() > 0 ? (outcode & mask) != 0 : outcode != 0;
}

int psx_ws_masked_reject_site(uint32_t pc, uint32_t insn, int32_t rs_value, int taken)
{
    const Row* r = match(s_masked, pc, insn);
    // A site without a row keeps the branch decision the game made.
    return r ? psx_ws_masked_reject(static_cast<uint32_t>(rs_value), static_cast<uint32_t>(r->a)) : taken != 0;
}

int psx_ws_nclip_branch(uint32_t pc, uint32_t insn, int32_t value, int taken)
{
    if (s_nclip.count == 0 || psx_ws_x_margin() <= 0 || !gpu_ws_precise_nclip_enabled())
        return taken;
    const Row* r = match(s_nclip, pc, insn);
    if (!r)
        return taken;
    int32_t s = 0;
    // The row's flag chooses which of the two sign lookups is asked. When the lookup cannot supply
    // a sign, the game's decision stands.
    const bool known = s_nclip_previous[r - s_nclip.row] ? gte_nclip_native_wide_previous_sign(value, &s)
                                                         : gte_nclip_native_wide_sign(value, &s);
    if (!known)
        return taken;
    const uint32_t op = insn >> 26;
    // Replays the branch's own condition on the new sign: BGTZ, BLEZ, then bit 0 of rt separates
    // BGEZ from BLTZ.
    const int decision = op == 7 ? s > 0 : op == 6 ? s <= 0 : ((insn >> 16) & 1u) ? s >= 0 : s < 0;
    // Counts changes in both directions, branches newly taken as well as those no longer taken.
    s_nclip_rescues += decision != (taken != 0);
    return decision;
}

// ---- angles -----------------------------------------------------------------------------------------------

static WsAngleDebug s_angle_debug{};

int32_t psx_ws_widen_angle_q12(int32_t a, int32_t margin)
{
    if (margin < 1)
        return a;
    if (a == 0)
        return 0;
    // Angles have 4096 units to a turn, so 1024 is a right angle, where the tangent has no finite
    // value. The unsigned cast sends negative angles here too.
    if (static_cast<uint32_t>(a) > 1023u)
        return 1023;
    const double k = 2.0 * 3.14159265358979323846 / 4096.0;
    // Widening acts on the tangent, because screen width grows with it and not with the angle. At
    // margin 160 the tangent doubles: 512 units, or 45 degrees, become atan(2), which rounds to
    // 722 units and not 1024.
    const double w = std::round(std::atan(std::tan(a * k) * (margin + 160.0) / 160.0) / k);
    return w < 1 ? 1 : (w > 1023 ? 1023 : static_cast<int32_t>(w));
}

int32_t psx_ws_angle_widen(int32_t angle)
{
    s_angle_debug.calls++;
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) {
        s_angle_debug.identity_43++;
        return angle;
    }
    const int32_t w = psx_ws_widen_angle_q12(angle, m);
    // The maxima compare as unsigned, so a negative angle is recorded as a very large number.
    if (static_cast<uint32_t>(angle) > s_angle_debug.max_vanilla)
        s_angle_debug.max_vanilla = static_cast<uint32_t>(angle);
    if (static_cast<uint32_t>(w) > s_angle_debug.max_widened)
        s_angle_debug.max_widened = static_cast<uint32_t>(w);
    return w;
}

int psx_ws_angle_site(uint32_t pc, uint32_t insn, int32_t* out)
{
    // The angle is the immediate in the low half of the instruction word: 0x24050200 loads 512,
    // and the widened value goes to out in its place.
    if (!match(s_angle, pc, insn))
        return 0;
    *out = psx_ws_angle_widen(sext16(insn));
    return 1;
}

void gpu_ws_get_angle_debug(WsAngleDebug* out)
{
    if (out)
        *out = s_angle_debug;
}

// ---- view cones ---------------------------------------------------------------------------------------

int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t cosine,
                                int32_t margin)
{
    // The cosine is in 1024ths. At 0 the tangent below would divide by zero, and at 1024 the cone
    // would have no width.
    if (cosine < 1 || cosine > 1023 || margin < 0)
        return 0;
    const double dx = x, dz = z, dy = y, ffx = fx, ffz = fz, ffy = fy;
    // Length of the forward vector's horizontal part. A view straight up or down has none, hence
    // no sideways axis to measure along.
    const double o = std::hypot(ffx, ffz);
    if (o < 1)
        return 0;
    // Depth along the view axis; the forward vector counts 4096 as 1. Points behind the viewer or
    // level with it are outside.
    const double d = (dx * ffx + dz * ffz + dy * ffy) / 4096.0;
    if (d <= 0)
        return 0;
    const double w = cosine / 1024.0;
    // The root is the tangent of the half angle, taken from its cosine. Cosine 512 gives about
    // 1.732, so at depth 1000 the half-width is 1732.
    const double s = d * std::sqrt((1 - w * w) / (w * w));
    // Offset at right angles to the view axis in its vertical plane. It is held to the unscaled
    // half-width, since the screen gains no height.
    const double v = (ffy * (dx * ffx + dz * ffz) - o * o * dy) / (4096.0 * o);
    if (std::fabs(v) > s)
        return 0;
    // Sideways offset. With the half-width of 1732 above, a point 2000 to the side is outside at
    // margin 0 but inside at margin 53, where the limit is about 2305.
    const double u = (dx * ffz - dz * ffx) / o;
    return std::fabs(u) <= s * (margin + 160.0) / 160.0;
}

// Here 0 means keep and 1 means reject, for the vanilla argument as well as the return value.
int psx_ws_aspect_cone_result(uint32_t pc, int vanilla, uint32_t object, int32_t x, int32_t z, int32_t y)
{
    const uint32_t site = pc & k_phys;
    ConeRow* row = nullptr;
    for (int32_t i = 0; i < s_cone_count && !row; i++)
        if (s_cone[i].addr == site)
            row = &s_cone[i];
    if (!row)
        return vanilla;
    count(row->n, &WsAspectConeCounters::calls);
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) {
        count(row->n, &WsAspectConeCounters::identity_43);
        // The latch limits the wipe to the first call after the margin is gone, instead of
        // clearing 512 entries at each test.
        if (ws_aspect_cone_wide_latched)
            clear_cache();
        return vanilla;
    }
    ws_aspect_cone_wide_latched = 1;
    for (int q = 0; q < 3; q++)
        if (s_queue_count_addr[q] != 0) {
            const uint32_t n = psx_read_half(s_queue_count_addr[q]);
            if (n > s_queue_max[q])
                s_queue_max[q] = n;
        }
    // Looked up before the game's own keep is honoured, so that an object the game kept is
    // remembered and gets hysteresis once it drifts outward.
    ConeEntry& e = cache_entry(site, object);
    if (vanilla == 0) {
        e.kept = 1;
        count(row->n, &WsAspectConeCounters::vanilla_keep);
        return 0;
    }
    const int32_t fx = static_cast<int16_t>(psx_read_half(s_forward_addr));
    const int32_t fz = static_cast<int16_t>(psx_read_half(s_forward_addr + 2));
    const int32_t fy = static_cast<int16_t>(psx_read_half(s_forward_addr + 4));
    const auto inside = [&](int32_t margin) {
        return psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, row->cosine, margin) != 0;
    };
    const int32_t guard = psx_ws_cull_guard_pixels();
    // With margin 53, guard 8 and hysteresis 16, an object inside margin 45 is kept whatever the
    // queues hold. From 45 to 53 it is kept if its queue has room, and from 53 to 69 only if it
    // was also kept last time.
    if (inside(m - guard > 0 ? m - guard : 0)) {
        e.kept = 1;
        count(row->n, &WsAspectConeCounters::visible_keep);
        return 0;
    }
    const bool guarded = inside(m);
    if (guarded || (e.kept && inside(m + s_hysteresis))) {
        if (row->queue_guard && queue_rejects(object)) {
            // Forgetting the keep means the object must come back inside the full margin before
            // hysteresis can hold it again.
            e.kept = 0;
            count(row->n, &WsAspectConeCounters::queue_reject);
            return 1;
        }
        e.kept = 1;
        count(row->n, guarded ? &WsAspectConeCounters::guard_keep : &WsAspectConeCounters::hysteresis_keep);
        return 0;
    }
    e.kept = 0;
    count(row->n, &WsAspectConeCounters::outside_reject);
    return 1;
}

int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, int32_t result, int32_t* out)
{
    const uint32_t site = pc & k_phys;
    for (int32_t i = 0; i < s_cone_count; i++) {
        const ConeRow& r = s_cone[i];
        // An insn of 0 matches by address alone.
        if (r.addr != site || (insn != 0 && r.word != insn))
            continue;
        *out = psx_ws_aspect_cone_result(pc, result, ctx->gpr[r.obj], sext16(ctx->gpr[r.x]), sext16(ctx->gpr[r.z]),
                                         sext16(ctx->gpr[r.y]));
        return 1;
    }
    return 0;
}

int gpu_ws_get_aspect_cone_site_debug(uint32_t addr, WsAspectConeSiteDebug* out)
{
    const uint32_t a = addr & k_phys;
    for (int32_t i = 0; i < s_cone_count; i++)
        if (s_cone[i].addr == a) {
            // A null out turns the call into a plain test for a row at that address.
            if (out) {
                // Reported in the cached 0x80000000 segment, whichever mirror the caller passed.
                out->address = a | 0x80000000u;
                out->n = s_cone[i].n;
            }
            return 1;
        }
    return 0;
}

void gpu_ws_get_aspect_cone_debug(WsAspectConeCounters* totals, uint32_t* queue_max)
{
    if (totals)
        *totals = s_cone_total;
    if (queue_max)
        for (int q = 0; q < 3; q++)
            queue_max[q] = s_queue_max[q];
}

}  // extern "C"
