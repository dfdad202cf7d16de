// Motion sets: two frames of tracked guest values that alternate, each
// sorted by (address, kind) and de-duplicated before pairing, and the
// blends between a pair. Rotations blend by quaternion when both are
// orthonormal (a reflection is carried through as a proper rotation with
// its third row negated), entry by entry when they are not but stay close,
// and not at all otherwise: implausible motion is left alone rather than
// clamped.
#include "enhance/motion_track.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mods/mod_runtime.h"

namespace {

// Records guest values into two alternating slots and turns them into in-between values at a phase
// t. The calls follow the frame: begin flips to the other slot and empties it, track appends
// readings, prepare sorts the slots and merges them into index pairs, and apply or blend_at
// interpolates through those pairs. Blending works on the stored readings, so one prepared frame
// can be replayed at several phases without reading guest memory again. The rotation helpers hold
// no state and also serve callers that blend two matrices without a set.
constexpr double k_pi = 3.14159265358979323846;

struct Entry {
    uint32_t address, identity, order, kind;
    // Matrix kinds keep nine rotation entries in 0..8 and the translation in 9..11; vectors and
    // angles use 0..2, a scalar 0. Unused slots are zero.
    int32_t v[12];
};

}  // namespace

struct PSXMotionSet {
    uint32_t capacity;
    Entry* entries[2];
    // Indexed by slot, 0 or 1. Sorting lowers count to the number of distinct keys.
    uint32_t count[2], frame_id[2], valid[2], sorted[2];
    uint32_t current;
    // Copied from the outgoing slot's valid flag at begin, so a frame that follows an invalidate
    // finds no partner.
    uint32_t previous_valid;
    // Positions in the sorted slots, ascending by current index. An entry of the current frame
    // joins at most one pair, so capacity rows are enough.
    uint32_t (*pairs)[2];  // previous index, current index
    uint32_t matched;
    uint32_t frame_delta;
};

namespace {

// ---- rotations ------------------------------------------------------------------------------

using Mat = double[9];  // 4.12 entries as numbers, row by row

// Tolerates 4% of error, as guest matrices are rounded to 4.12: row lengths from about 3932 to
// 4260 pass, and rows may lean about 2.3 degrees from perpendicular.
bool orthonormal(const int32_t m[9])
{
    double row[3][3];
    for (int i = 0; i < 9; i++)
        row[i / 3][i % 3] = m[i];
    for (int r = 0; r < 3; r++) {
        const double len = std::sqrt(row[r][0] * row[r][0] + row[r][1] * row[r][1] + row[r][2] * row[r][2]);
        if (std::fabs(len - 4096.0) > 4096.0 * 0.04)
            return false;
    }
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            const double dot = row[a][0] * row[b][0] + row[a][1] * row[b][1] + row[a][2] * row[b][2];
            if (std::fabs(dot) > 4096.0 * 4096.0 * 0.04)
                return false;
        }
    return true;
}

// Its sign is what matters here: negative means the orthonormal matrix mirrors.
double determinant(const Mat m)
{
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Both as proper rotations (a reflection's third row negated); how many
// were negated.
int proper_pair(const int32_t a[9], const int32_t b[9], Mat oa, Mat ob)
{
    for (int i = 0; i < 9; i++) {
        oa[i] = a[i] / 4096.0;
        ob[i] = b[i] / 4096.0;
    }
    int n = 0;
    for (double* m : {oa, ob})
        if (determinant(m) < 0.0) {
            // Negating one row flips the determinant's sign and keeps the rows orthonormal. m
            // points into the caller's arrays, so the change is made in place.
            m[6] = -m[6], m[7] = -m[7], m[8] = -m[8];
            n++;
        }
    return n;
}

// The unit quaternion (x, y, z, w) of a rotation, by the trace method.
void to_quat(const Mat m, double q[4])
{
    // The branches pick the largest quaternion component to divide by, which keeps s well away
    // from zero. The identity has tr = 3, s = 4 and gives (0, 0, 0, 1); a half turn about x has
    // diagonal 1, -1, -1, so tr = -1 fails the first test and the next branch gives (1, 0, 0, 0).
    const double tr = m[0] + m[4] + m[8];
    if (tr >= m[0] && tr >= m[4] && tr >= m[8]) {
        const double s = std::sqrt(tr + 1.0) * 2.0;
        q[3] = s / 4, q[0] = (m[7] - m[5]) / s, q[1] = (m[2] - m[6]) / s, q[2] = (m[3] - m[1]) / s;
    } else if (m[0] >= m[4] && m[0] >= m[8]) {
        // The floor keeps the root real and the divisor nonzero when rounding pushes the sum to
        // zero or below.
        const double s = std::sqrt(std::max(1.0 + m[0] - m[4] - m[8], 1e-12)) * 2.0;
        q[3] = (m[7] - m[5]) / s, q[0] = s / 4, q[1] = (m[1] + m[3]) / s, q[2] = (m[2] + m[6]) / s;
    } else if (m[4] >= m[8]) {
        const double s = std::sqrt(std::max(1.0 + m[4] - m[0] - m[8], 1e-12)) * 2.0;
        q[3] = (m[2] - m[6]) / s, q[0] = (m[1] + m[3]) / s, q[1] = s / 4, q[2] = (m[5] + m[7]) / s;
    } else {
        const double s = std::sqrt(std::max(1.0 + m[8] - m[0] - m[4], 1e-12)) * 2.0;
        q[3] = (m[3] - m[1]) / s, q[0] = (m[2] + m[6]) / s, q[1] = (m[5] + m[7]) / s, q[2] = s / 4;
    }
    // The input is orthonormal just to within the tolerance, so the result needs scaling to unit
    // length.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; i++)
        q[i] /= n;
}

double dot4(const double a[4], const double b[4]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// 1.0 becomes 4096; the clamp keeps the result within the 16 bits of a guest matrix entry.
int32_t to_q12(double v) { return int32_t(std::clamp<long>(std::lround(v * 4096.0), -32768, 32767)); }

// The difference is taken in double, as two int32 values can lie further apart than an int32
// holds. Halves round away from zero: 10 to 13 at 0.5 gives 12.
int32_t lerp(int32_t a, int32_t b, double t) { return int32_t(std::lround(a + (double(b) - a) * t)); }

// The angle between two rotations for the pairing test (2 pi when exactly
// one is a reflection); a negative value when either is not orthonormal.
double rotation_angle(const int32_t a[9], const int32_t b[9])
{
    if (!orthonormal(a) || !orthonormal(b))
        return -1.0;
    Mat pa, pb;
    // Two reflections still compare, since both had the same row negated; a single one has no
    // rotation leading to the other matrix.
    if (proper_pair(a, b, pa, pb) == 1)
        return 2.0 * k_pi;
    double qa[4], qb[4];
    to_quat(pa, qa);
    to_quat(pb, qb);
    // q and -q are the same rotation, so the absolute dot product yields the shorter angle, 0 to
    // pi. The min keeps rounding above 1 from making acos return NaN.
    return 2.0 * std::acos(std::min(1.0, std::fabs(dot4(qa, qb))));
}

bool entries_close(const int32_t a[9], const int32_t b[9])
{
    // 4096 is 1.0 in 4.12. Widening to 64 bits keeps the subtraction from overflowing.
    for (int i = 0; i < 9; i++)
        if (std::abs(int64_t(b[i]) - a[i]) > 4096)
            return false;
    return true;
}

bool rotation_test(const int32_t a[9], const int32_t b[9], double limit)
{
    // The negative result selects the entry comparison, in which limit plays no part.
    const double angle = rotation_angle(a, b);
    return angle < 0.0 ? entries_close(a, b) : angle <= limit;
}

// Fills out in all cases: with the blend when true, with a copy of b when false.
bool blend_rotation(const int32_t a[9], const int32_t b[9], double t, double max_angle, int32_t out[9])
{
    // Two proper rotations are at most pi apart, so the default lets any such pair through.
    const double limit = max_angle > 0.0 ? max_angle : k_pi;
    if (orthonormal(a) && orthonormal(b)) {
        Mat pa, pb;
        const int reflected = proper_pair(a, b, pa, pb);
        // With exactly one reflection the quaternion path is skipped and the pair gets its chance
        // at the entry-by-entry blend below.
        if (reflected != 1) {
            double qa[4], qb[4];
            to_quat(pa, qa);
            to_quat(pb, qb);
            // Flips qb onto the same side as qa so that the blend takes the shorter way round.
            if (dot4(qa, qb) < 0.0)
                for (double& c : qb)
                    c = -c;
            // This is half the rotation angle, hence the doubling in the comparison with limit.
            const double theta = std::acos(std::min(1.0, std::fabs(dot4(qa, qb))));
            if (2.0 * theta > limit) {
                // A turn beyond the limit ends here, without trying the entry-by-entry blend.
                std::memcpy(out, b, 9 * sizeof(int32_t));
                return false;
            }
            double wa = 1.0 - t, wb = t;
            // Spherical weights divide by sin(theta), which vanishes for nearly equal rotations;
            // there the linear weights are kept. For theta of 60 degrees and t = 0.5 both weights
            // are sin 30 / sin 60, about 0.577.
            if (theta > 1e-6) {
                wa = std::sin((1.0 - t) * theta) / std::sin(theta);
                wb = std::sin(t * theta) / std::sin(theta);
            }
            double q[4];
            for (int i = 0; i < 4; i++)
                q[i] = wa * qa[i] + wb * qb[i];
            const double n = std::sqrt(dot4(q, q));
            for (double& c : q)
                c /= n;
            const double x = q[0], y = q[1], z = q[2], w = q[3];
            const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                                 2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                                 2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
            // When both inputs were reflections, negating entries 6 to 8 again restores the mirror
            // that proper_pair removed.
            for (int i = 0; i < 9; i++)
                out[i] = to_q12(reflected == 2 && i >= 6 ? -m[i] : m[i]);
            return true;
        }
    }
    if (entries_close(a, b)) {
        for (int i = 0; i < 9; i++)
            out[i] = lerp(a[i], b[i], t);
        return true;
    }
    std::memcpy(out, b, 9 * sizeof(int32_t));
    return false;
}

// ---- guest values ---------------------------------------------------------------------------

int32_t wrap_angle(int32_t d) { return ((d + 2047) & 4095) - 2047; }

// The cast to int16_t sign-extends: 0xFFFF reads as -1.
int32_t half(uint32_t address) { return int16_t(psx_mod_read_half(address)); }

void read_value(uint32_t kind, uint32_t address, int32_t v[12])
{
    // Clears the slots a kind does not fill, so blending three entries of a scalar works on zeros
    // for the other two.
    std::memset(v, 0, 12 * sizeof(int32_t));
    switch (kind) {
    // A translation entry records the rotation too, so an exported matrix is complete although
    // write_value leaves the rotation alone.
    case PSX_MOTION_MATRIX:
    case PSX_MOTION_TRANSLATION:
        for (int i = 0; i < 9; i++)
            v[i] = half(address + 2 * i);
        // Nine halves take 18 bytes and two bytes of padding follow, so the translation starts at
        // offset 20.
        for (int i = 0; i < 3; i++)
            v[9 + i] = int32_t(psx_mod_read_word(address + 20 + 4 * i));
        break;
    case PSX_MOTION_VEC32:
        for (int i = 0; i < 3; i++)
            v[i] = int32_t(psx_mod_read_word(address + 4 * i));
        break;
    case PSX_MOTION_VEC16:
    case PSX_MOTION_ANGLES:
        for (int i = 0; i < 3; i++)
            v[i] = half(address + 2 * i);
        break;
    case PSX_MOTION_SCALAR:
        v[0] = int32_t(psx_mod_read_word(address));
        break;
    case PSX_MOTION_ROTATION:
        for (int i = 0; i < 9; i++)
            v[i] = half(address + 2 * i);
        break;
    }
}

void write_value(uint32_t kind, uint32_t address, const int32_t v[12])
{
    switch (kind) {
    case PSX_MOTION_MATRIX:
    case PSX_MOTION_ROTATION:
        for (int i = 0; i < 9; i++)
            psx_mod_write_half(address + 2 * i, uint32_t(v[i]) & 0xFFFFu);
        if (kind == PSX_MOTION_MATRIX)
            for (int i = 0; i < 3; i++)
                psx_mod_write_word(address + 20 + 4 * i, uint32_t(v[9 + i]));
        break;
    // The nine rotation halves in guest memory stay untouched.
    case PSX_MOTION_TRANSLATION:
        for (int i = 0; i < 3; i++)
            psx_mod_write_word(address + 20 + 4 * i, uint32_t(v[9 + i]));
        break;
    case PSX_MOTION_VEC32:
        for (int i = 0; i < 3; i++)
            psx_mod_write_word(address + 4 * i, uint32_t(v[i]));
        break;
    case PSX_MOTION_VEC16:
        for (int i = 0; i < 3; i++)
            psx_mod_write_half(address + 2 * i, uint32_t(v[i]) & 0xFFFFu);
        break;
    // Blended angles can run past a full turn; 12 bits bring them back into 0..4095.
    case PSX_MOTION_ANGLES:
        for (int i = 0; i < 3; i++)
            psx_mod_write_half(address + 2 * i, uint32_t(v[i]) & 0xFFFu);
        break;
    case PSX_MOTION_SCALAR:
        psx_mod_write_word(address, uint32_t(v[0]));
        break;
    }
}

void blend_entry(const Entry& prev, const Entry& cur, double t, int32_t out[12])
{
    // Starting from the current value leaves whatever the kind does not blend, such as a
    // translation entry's rotation, at this frame's reading.
    std::memcpy(out, cur.v, 12 * sizeof(int32_t));
    switch (cur.kind) {
    case PSX_MOTION_MATRIX:
    case PSX_MOTION_ROTATION:
        // The caller's limit was already applied in pairing. 2 pi exceeds any angle found here, so
        // it is not tested a second time.
        blend_rotation(prev.v, cur.v, t, 2.0 * k_pi, out);
        for (int i = 9; i < 12; i++)
            out[i] = cur.kind == PSX_MOTION_MATRIX ? lerp(prev.v[i], cur.v[i], t) : 0;
        break;
    case PSX_MOTION_TRANSLATION:
        for (int i = 9; i < 12; i++)
            out[i] = lerp(prev.v[i], cur.v[i], t);
        break;
    case PSX_MOTION_ANGLES:
        // The step goes the short way round. From 4000 to 100 the difference -3900 wraps to 196,
        // so t = 0.5 gives 4098, which write_value stores as 2.
        for (int i = 0; i < 3; i++)
            out[i] = int32_t(std::lround(prev.v[i] + wrap_angle(cur.v[i] - prev.v[i]) * t));
        break;
    default:
        for (int i = 0; i < 3; i++)
            out[i] = lerp(prev.v[i], cur.v[i], t);
        break;
    }
}

void export_value(uint32_t kind, const int32_t v[12], void* out)
{
    if (kind == PSX_MOTION_MATRIX || kind == PSX_MOTION_TRANSLATION || kind == PSX_MOTION_ROTATION) {
        // Zeroed first, so the padding is defined and a plain rotation exports a zero translation.
        PSXMotionMatrix m{};
        for (int i = 0; i < 9; i++)
            m.m[i] = int16_t(v[i]);
        if (kind != PSX_MOTION_ROTATION)
            for (int i = 0; i < 3; i++)
                m.t[i] = v[9 + i];
        std::memcpy(out, &m, sizeof m);
    } else {
        // Writes 4 bytes for a scalar and 12 for the rest, so out must have that room. Angles go
        // out unmasked and may lie outside 0..4095.
        std::memcpy(out, v, (kind == PSX_MOTION_SCALAR ? 1 : 3) * sizeof(uint32_t));
    }
}

// ---- frames ------------------------------------------------------------------------------------

bool key_less(const Entry& a, const Entry& b)
{
    if (a.address != b.address)
        return a.address < b.address;
    return uint8_t(a.kind) < uint8_t(b.kind);
}

bool same_key(const Entry& a, const Entry& b) { return a.address == b.address && uint8_t(a.kind) == uint8_t(b.kind); }

// Does nothing on a slot already sorted, which lets prepare be called again cheaply.
void sort_frame(PSXMotionSet* s, uint32_t f)
{
    if (s->sorted[f])
        return;
    Entry* e = s->entries[f];
    const uint32_t n = s->count[f];
    std::sort(e, e + n, [](const Entry& a, const Entry& b) {
        if (!same_key(a, b))
            return key_less(a, b);
        // std::sort is not stable, so the recording order has to decide between equal keys; the
        // highest order ends its run.
        return a.order < b.order;
    });
    // Runs of one (address, kind) keep their last recording.
    uint32_t out = 0;
    // Compacts in place. out does not pass i, so no unread entry is overwritten.
    for (uint32_t i = 0; i < n; i++) {
        if (out > 0 && same_key(e[out - 1], e[i]))
            e[out - 1] = e[i];
        else
            e[out++] = e[i];
    }
    s->count[f] = out;
    s->sorted[f] = 1;
}

// Computed in double, since squared int32 differences would overflow integer arithmetic.
double distance3(const int32_t* a, const int32_t* b)
{
    double d = 0.0;
    for (int i = 0; i < 3; i++) {
        const double x = double(b[i]) - a[i];
        d += x * x;
    }
    return std::sqrt(d);
}

// Judges a pair by kind, with move in the guest's own units and rot in radians. An infinite move
// passes all distances.
bool plausible(const Entry& p, const Entry& c, double move, double rot)
{
    switch (c.kind) {
    case PSX_MOTION_VEC32:
    case PSX_MOTION_VEC16:
        return distance3(p.v, c.v) <= move;
    case PSX_MOTION_SCALAR:
        return std::fabs(double(c.v[0]) - p.v[0]) <= move;
    case PSX_MOTION_TRANSLATION:
        return distance3(p.v + 9, c.v + 9) <= move;
    case PSX_MOTION_ANGLES: {
        // Converts radians to guest units of 4096 a turn: pi becomes 2048, the largest wrapped
        // difference, so the default limit accepts all angles. Axes are tested separately.
        const double limit = rot * 4096.0 / (2.0 * k_pi);
        for (int i = 0; i < 3; i++)
            if (std::abs(wrap_angle(c.v[i] - p.v[i])) > limit)
                return false;
        return true;
    }
    case PSX_MOTION_MATRIX:
        // A matrix must pass both tests; one failure rejects rotation and translation together.
        return distance3(p.v + 9, c.v + 9) <= move && rotation_test(p.v, c.v, rot);
    case PSX_MOTION_ROTATION:
        return rotation_test(p.v, c.v, rot);
    }
    return false;
}

// Binary search by address and kind, so the current slot must be sorted already. Identity is not
// compared.
const Entry* find_sorted(const PSXMotionSet* s, uint32_t kind, uint32_t address, uint32_t* index)
{
    const Entry* e = s->entries[s->current];
    const uint32_t n = s->count[s->current];
    Entry key{};
    key.address = address;
    key.kind = kind;
    const Entry* it = std::lower_bound(e, e + n, key, key_less);
    if (it == e + n || !same_key(*it, key))
        return nullptr;
    *index = uint32_t(it - e);
    return it;
}

}  // namespace

extern "C" {

uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = 0x811C9DC5u;
    // Feeds the bytes lowest first, so the key does not depend on the host's byte order; the
    // multiplication wraps at 32 bits.
    for (uint32_t v : {a, b, c})
        for (int i = 0; i < 4; i++)
            h = (h ^ ((v >> (8 * i)) & 0xFFu)) * 16777619u;
    return h;
}

PSXMotionSet* psx_motion_set_create(uint32_t capacity)
{
    if (capacity == 0)
        return nullptr;
    // Zeroed memory means no slot is valid, so track refuses entries until the first begin.
    PSXMotionSet* s = static_cast<PSXMotionSet*>(std::calloc(1, sizeof(PSXMotionSet)));
    if (!s)
        return nullptr;
    s->capacity = capacity;
    s->entries[0] = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    s->entries[1] = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    s->pairs = static_cast<uint32_t(*)[2]>(std::calloc(capacity, sizeof(uint32_t[2])));
    if (!s->entries[0] || !s->entries[1] || !s->pairs) {
        // Destroy copes with a partly built set, because free accepts the null members.
        psx_motion_set_destroy(s);
        return nullptr;
    }
    return s;
}

void psx_motion_set_destroy(PSXMotionSet* set)
{
    if (!set)
        return;
    std::free(set->entries[0]);
    std::free(set->entries[1]);
    std::free(set->pairs);
    std::free(set);
}

// Drops both frames but keeps the buffers. Recording needs a new begin, and pairing needs two of
// them.
void psx_motion_invalidate(PSXMotionSet* set)
{
    if (!set)
        return;
    set->previous_valid = 0;
    set->valid[0] = set->valid[1] = 0;
    set->count[0] = set->count[1] = 0;
    set->matched = 0;
    set->frame_delta = 0;
}

void psx_motion_begin(PSXMotionSet* set, uint32_t frame_id)
{
    if (!set)
        return;
    // Must be read before the flip, while current still names the frame that just ended.
    set->previous_valid = set->valid[set->current];
    set->current ^= 1u;
    const uint32_t f = set->current;
    set->count[f] = 0;
    set->frame_id[f] = frame_id;
    set->valid[f] = 1;
    set->sorted[f] = 0;
    // The old pairs index slots whose roles have just swapped, so they must not survive.
    set->matched = 0;
    set->frame_delta = 0;
}

int32_t psx_motion_track(PSXMotionSet* set, uint32_t kind, uint32_t address, uint32_t identity)
{
    if (!set || kind < PSX_MOTION_MATRIX || kind > PSX_MOTION_ROTATION)
        return 0;
    const uint32_t f = set->current;
    if (!set->valid[f] || set->count[f] >= set->capacity)
        return 0;
    Entry& e = set->entries[f][set->count[f]];
    e.address = address;
    e.identity = identity;
    e.order = set->count[f];
    e.kind = kind;
    // The value is captured at this moment; later guest writes do not alter the entry.
    read_value(kind, address, e.v);
    set->count[f]++;
    // A late entry breaks the order, so blend_at goes back to its linear scan until the next
    // prepare.
    set->sorted[f] = 0;
    return 1;
}

void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix* out)
{
    if (!out)
        return;
    int32_t v[12];
    read_value(PSX_MOTION_MATRIX, address, v);
    export_value(PSX_MOTION_MATRIX, v, out);
}

// With write_rotation zero just the three translation words are written.
void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix* matrix, int32_t write_rotation)
{
    if (!matrix)
        return;
    int32_t v[12];
    for (int i = 0; i < 9; i++)
        v[i] = matrix->m[i];
    for (int i = 0; i < 3; i++)
        v[9 + i] = matrix->t[i];
    write_value(write_rotation ? PSX_MOTION_MATRIX : PSX_MOTION_TRANSLATION, address, v);
}

uint32_t psx_motion_prepare(PSXMotionSet* set, const PSXMotionLimits* limits, PSXMotionStats* out)
{
    if (out)
        *out = PSXMotionStats{};
    if (!set || !set->valid[set->current])
        return 0;
    const uint32_t cur = set->current, prev = cur ^ 1u;
    // Sorted even when no pairing follows, so blend_at can search it.
    sort_frame(set, cur);
    set->matched = 0;
    set->frame_delta = 0;
    uint32_t rejected = 0;
    const uint32_t n = set->count[cur];
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFFF to 1 is 2. A repeated id gives
    // 0 and a step backwards a huge number, and both fall outside 1..8.
    const uint32_t delta = set->frame_id[cur] - set->frame_id[prev];
    if (set->previous_valid && set->valid[prev] && delta >= 1 && delta <= 8) {
        sort_frame(set, prev);
        set->frame_delta = delta;
        const double max_move = limits ? limits->max_movement : 0.0;
        const double max_rot = limits ? limits->max_rotation : 0.0;
        // The movement limit grows with the gap: 10 per frame over 3 frames allows 30. The
        // rotation limit is not scaled.
        const double move = max_move > 0.0 ? delta * max_move : INFINITY;
        const double rot = max_rot > 0.0 ? max_rot : k_pi;
        const Entry* pe = set->entries[prev];
        const uint32_t pn = set->count[prev];
        uint32_t j = 0;
        // Merges two sorted, duplicate-free lists. Keys in the current slot rise, so j has no need
        // to go back and the walk is linear.
        for (uint32_t i = 0; i < n; i++) {
            const Entry& c = set->entries[cur][i];
            while (j < pn && key_less(pe[j], c))
                j++;
            // A changed identity means the address now holds something else; it counts as
            // unmatched, not rejected.
            if (j == pn || !same_key(pe[j], c) || pe[j].identity != c.identity)
                continue;
            if (plausible(pe[j], c, move, rot)) {
                set->pairs[set->matched][0] = j;
                set->pairs[set->matched][1] = i;
                set->matched++;
            } else {
                rejected++;
            }
        }
    }
    if (out) {
        out->entries = n;
        out->matched = set->matched;
        out->rejected = rejected;
        // The three outcomes add up to entries: of 10 with 6 matched and 1 rejected, 3 are
        // unmatched.
        out->unmatched = n - set->matched - rejected;
        out->frame_delta = set->frame_delta;
    }
    return set->matched;
}

// Needs a prepare for the current frame, as begin empties the pairs. Values without a pair are not
// written, so guest memory keeps what it holds there.
void psx_motion_apply(PSXMotionSet* set, double t)
{
    if (!set)
        return;
    const uint32_t cur = set->current, prev = cur ^ 1u;
    for (uint32_t k = 0; k < set->matched; k++) {
        const Entry& p = set->entries[prev][set->pairs[k][0]];
        const Entry& c = set->entries[cur][set->pairs[k][1]];
        int32_t v[12];
        blend_entry(p, c, t, v);
        write_value(c.kind, c.address, v);
    }
}

int32_t psx_motion_blend_at(PSXMotionSet* set, uint32_t kind, uint32_t address, double t, void* out)
{
    if (!set || !out || !set->valid[set->current])
        return -1;
    const uint32_t cur = set->current;
    // Before prepare there are no pairs to use, so the search runs backwards to find the newest
    // recording and returns it unblended.
    if (!set->sorted[cur]) {
        for (uint32_t i = set->count[cur]; i-- > 0;) {
            const Entry& e = set->entries[cur][i];
            if (e.address == address && uint8_t(e.kind) == uint8_t(kind)) {
                export_value(e.kind, e.v, out);
                return 0;
            }
        }
        return -1;
    }
    uint32_t index = 0;
    const Entry* e = find_sorted(set, kind, address, &index);
    if (!e)
        return -1;
    // The pairs run in the current frame's order.
    const uint32_t(*pairs)[2] = set->pairs;
    // Prepare appended the pairs with rising current indices, which is what makes this binary
    // search valid.
    const uint32_t(*it)[2] = std::lower_bound(pairs, pairs + set->matched, index,
                                              [](const uint32_t(&p)[2], uint32_t i) { return p[1] < i; });
    if (it != pairs + set->matched && (*it)[1] == index) {
        int32_t v[12];
        blend_entry(set->entries[cur ^ 1u][(*it)[0]], *e, t, v);
        export_value(e->kind, v, out);
        return 1;
    }
    // Tracked but unpaired: hands out the reading recorded this frame.
    export_value(e->kind, e->v, out);
    return 0;
}

int32_t psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, double t, double max_angle,
                                PSXMotionMatrix* out)
{
    if (!a || !b || !out)
        return 0;
    int32_t ra[9], rb[9], r[9];
    for (int i = 0; i < 9; i++) {
        ra[i] = a->m[i];
        rb[i] = b->m[i];
    }
    const bool ok = blend_rotation(ra, rb, t, max_angle, r);
    // Built in a local and copied last, so out may be the same matrix as a or b.
    PSXMotionMatrix m{};
    for (int i = 0; i < 9; i++)
        m.m[i] = int16_t(r[i]);
    // The translation follows the rotation's verdict, so a refused blend returns b's pose whole
    // instead of mixing two phases.
    for (int i = 0; i < 3; i++)
        m.t[i] = ok ? lerp(a->t[i], b->t[i], t) : b->t[i];
    *out = m;
    return ok;
}

}  // extern "C"
