// Projection sets: two frames of projection records in arrays reserved at
// creation (the hook appends without allocating), a key index from the
// record key to its record indices in recording order, and per-record used
// flags so that each record pairs and replays at most once.
#include "enhance/projection_track.h"

#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "enhance/motion_track.h"
#include "render/framegen/render_pass_internal.h"
#include "runtime/core/gte.h"
#include "runtime/core/psx_timing.h"

namespace {

// Records the GTE's perspective projections of a real frame, pairs them with those of the frame
// before, and writes a blended rotation and translation into the GTE when the same draw code runs
// again in a render pass. A set goes through capture_begin and capture_end, then through replay
// rounds; capture_end must come first because it builds the index a replay searches. The GTE
// enters through psx_projection_command, which records or replays for s_active according to that
// set's flags. The index and the used flags describe the previous frame while pairing and the
// current frame while replaying.
constexpr double k_rotation_limit = 1.2;  // radians, pairing and replay alike

// The key covers the call site and the vertices but not the camera, so the same call is found
// again in the next frame although its camera moved. A replay reads previous only when paired is
// set.
struct Record {
    uint64_t key;
    uint32_t vxy[3];
    uint16_t vz[3];
    uint32_t return_address;
    uint32_t command;
    PSXMotionMatrix current, previous;
    uint8_t paired;
};

}  // namespace

struct PSXProjectionSet {
    PSXProjectionSet* next;
    uint32_t capacity;
    std::vector<Record> current, previous;
    std::unordered_map<uint64_t, std::vector<uint32_t>> index;
    std::vector<uint8_t> used;
    PSXProjectionStats counts;
    uint8_t capturing, replay_armed, previous_valid;
    double alpha;
};

namespace {

PSXProjectionSet* s_histories = nullptr;
PSXProjectionSet* s_active = nullptr;

bool is_projection(uint32_t command)
{
    // The low six bits select the GTE function; the remaining bits do not matter here but stay in
    // the record, where same_site compares them.
    const uint32_t f = command & 0x3Fu;
    return f == 0x01u || f == 0x30u;
}

void hook(PSXProjectionSet* set)
{
    s_active = set;
    g_psx_projection_command = psx_projection_command;
}

void unhook(PSXProjectionSet* set)
{
    // Another set may have been hooked since; its hook must survive the late end of this one.
    if (s_active != set)
        return;
    s_active = nullptr;
    g_psx_projection_command = nullptr;
}

PSXMotionMatrix camera_of(const CPUState* ctx)
{
    const uint32_t* c = ctx->gte_ctrl;
    PSXMotionMatrix m{};
    // Two matrix entries share a word, the even one in the low half: entry 3 is the high half of
    // word 1.
    for (int i = 0; i < 9; i++)
        m.m[i] = int16_t(c[i / 2] >> (16 * (i & 1)));
    for (int i = 0; i < 3; i++)
        m.t[i] = int32_t(c[5 + i]);
    return m;
}

void set_camera(CPUState* ctx, const PSXMotionMatrix& m)
{
    uint32_t* c = ctx->gte_ctrl;
    for (int w = 0; w < 4; w++)
        c[w] = uint32_t(uint16_t(m.m[2 * w])) | uint32_t(uint16_t(m.m[2 * w + 1])) << 16;
    c[4] = uint32_t(int32_t(m.m[8]));  // RT33 is held sign-extended
    for (int i = 0; i < 3; i++)
        c[5 + i] = uint32_t(m.t[i]);
}

bool same_matrix(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    return std::memcmp(a.m, b.m, sizeof a.m) == 0 && std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

// Guards against two different calls sharing a hash key. Comparing all three vertices is right for
// a single-vertex command too, since record_of leaves the unused ones zero.
bool same_site(const Record& a, const Record& b)
{
    return a.key == b.key && a.return_address == b.return_address && a.command == b.command &&
           std::memcmp(a.vxy, b.vxy, sizeof a.vxy) == 0 && std::memcmp(a.vz, b.vz, sizeof a.vz) == 0;
}

Record record_of(const CPUState* ctx, uint32_t command)
{
    Record r{};
    const uint32_t* d = ctx->gte_data;
    // RTPT reads three vertices, RTPS the first one; each takes two data registers, XY and then Z.
    const int n = (command & 0x3Fu) == 0x30u ? 3 : 1;
    for (int i = 0; i < n; i++) {
        r.vxy[i] = d[2 * i];
        r.vz[i] = uint16_t(d[2 * i + 1]);
    }
    // Dropping the segment bits makes a call through a mirror the same site: 0x80010000 and
    // 0xA0010000 both give 0x00010000.
    r.return_address = ctx->gpr[31] & 0x1FFFFFFFu;
    r.command = command;
    r.current = camera_of(ctx);
    uint64_t h = RENDER_PASS_HASH_BASIS;
    h = render_pass_hash_unit(h, r.return_address);
    h = render_pass_hash_unit(h, r.command);
    for (int i = 0; i < n; i++) {
        h = render_pass_hash_unit(h, r.vxy[i]);
        h = render_pass_hash_unit(h, r.vz[i]);
    }
    r.key = h;
    return r;
}

void build_index(PSXProjectionSet* s, const std::vector<Record>& records)
{
    s->index.clear();
    for (uint32_t i = 0; i < records.size(); i++)
        s->index[records[i].key].push_back(i);
}

// A squared distance, enough for ranking candidates. Rotation entries count a sixteenth of
// translation units: an entry differing by 32 adds 4, as does a translation differing by 2.
double distance(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    double d = 0.0;
    for (int i = 0; i < 9; i++) {
        const double x = (double(b.m[i]) - a.m[i]) / 16.0;
        d += x * x;
    }
    for (int i = 0; i < 3; i++) {
        const double x = double(b.t[i]) - a.t[i];
        d += x * x;
    }
    return d;
}

}  // namespace

extern "C" {

PSXProjectionSet* psx_projection_create(uint32_t capacity)
{
    if (capacity < 1 || capacity > PSX_PROJECTION_CAPACITY_MAX)
        return nullptr;
    PSXProjectionSet* s = new (std::nothrow) PSXProjectionSet{};
    if (!s)
        return nullptr;
    try {
        // Both arrays get the full capacity because capture_begin swaps them, and either may be
        // the one the hook appends to.
        s->current.reserve(capacity);
        s->previous.reserve(capacity);
        s->index.max_load_factor(1.0f);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->capacity = capacity;
    s->alpha = 1.0;
    s->next = s_histories;
    s_histories = s;
    return s;
}

void psx_projection_destroy(PSXProjectionSet* set)
{
    if (!set)
        return;
    // Unhooks the set first, so the GTE hook cannot reach it once it is deleted.
    psx_projection_invalidate(set);
    for (PSXProjectionSet** p = &s_histories; *p; p = &(*p)->next)
        if (*p == set) {
            *p = set->next;
            break;
        }
    delete set;
}

void psx_projection_invalidate(PSXProjectionSet* set)
{
    if (!set)
        return;
    unhook(set);
    // Clearing keeps the reserved storage, so the set can capture again at once; with
    // previous_valid zero its next frame pairs with nothing.
    set->current.clear();
    set->previous.clear();
    set->index.clear();
    set->used.clear();
    set->counts = PSXProjectionStats{};
    set->capturing = set->replay_armed = set->previous_valid = 0;
}

void psx_projection_reset_session(void)
{
    for (PSXProjectionSet* s = s_histories; s; s = s->next)
        psx_projection_invalidate(s);
    s_active = nullptr;
    g_psx_projection_command = nullptr;
}

void psx_projection_capture_begin(PSXProjectionSet* set)
{
    if (!set || g_psx_render_pass_active)
        return;
    // The last captured frame becomes the one to pair with, and its predecessor's storage is
    // reused.
    set->current.swap(set->previous);
    set->current.clear();
    set->counts = PSXProjectionStats{};
    set->capturing = 1;
    set->replay_armed = 0;
    hook(set);
}

void psx_projection_capture_end(PSXProjectionSet* set, uint32_t frame_delta, double max_movement)
{
    if (!set)
        return;
    set->capturing = 0;
    unhook(set);
    PSXProjectionStats& c = set->counts;
    c.captured = uint32_t(set->current.size());
    set->index.clear();
    // Without a usable previous frame nothing is paired: the records keep the zero paired flag
    // from record_of, and a replay leaves their projections alone. An overflow refuses the whole
    // frame because its records are incomplete.
    if (frame_delta < 1 || frame_delta > 8 || !set->previous_valid || c.overflow > 0) {
        c.unmatched = c.captured;
    } else {
        build_index(set, set->previous);
        set->used.assign(set->previous.size(), 0);
        // The limit holds for each axis separately: with frame_delta 2 and max_movement 100, a
        // move of 200 passes and 201 is a jump.
        const double limit = frame_delta * max_movement;
        for (Record& r : set->current) {
            const auto it = set->index.find(r.key);
            int64_t best = -1;
            double best_d = 0.0;
            if (it != set->index.end())
                for (uint32_t i : it->second) {
                    const Record& p = set->previous[i];
                    if (set->used[i] || !same_site(p, r))
                        continue;
                    const double d = distance(p.current, r.current);
                    // The strict comparison lets the earlier record win a tie, so identical calls
                    // pair in recording order.
                    if (best < 0 || d < best_d)
                        best = i, best_d = d;
                }
            if (best < 0) {
                c.unmatched++;
                continue;
            }
            // The previous record is used up even if the pair is rejected below.
            set->used[size_t(best)] = 1;
            r.previous = set->previous[size_t(best)].current;
            bool jump = false;
            for (int k = 0; k < 3; k++)
                jump |= std::fabs(double(r.current.t[k]) - r.previous.t[k]) > limit;
            PSXMotionMatrix scratch;
            // A trial blend at the midpoint, its result discarded; it only tells whether the two
            // cameras can be blended within the rotation limit.
            r.paired = !jump && psx_motion_blend_matrix(&r.previous, &r.current, 0.5, k_rotation_limit, &scratch);
            if (r.paired) {
                c.blended++;
                if (!same_matrix(r.previous, r.current))
                    c.moved++;
            } else {
                c.rejected++;
            }
        }
    }
    // Decides whether the next frame may pair with this one; an empty or overflowed frame breaks
    // the chain.
    set->previous_valid = c.overflow == 0 && c.captured > 0;
    // From here on the index serves the replay, which looks up records of the current frame.
    build_index(set, set->current);
}

double psx_projection_replay_begin(PSXProjectionSet* set, uint32_t alpha_q16)
{
    // Phases above 65536 count as 1.0; 32768 gives 0.5.
    const double alpha = double(alpha_q16 < 65536u ? alpha_q16 : 65536u) / 65536.0;
    if (!set || !g_psx_render_pass_active)
        return alpha;
    set->capturing = 0;
    set->replay_armed = 1;
    // Every pass starts with all records unused, so one captured frame can be replayed at several
    // phases.
    set->used.assign(set->current.size(), 0);
    set->alpha = alpha;
    set->counts.replays = 0;
    hook(set);
    return alpha;
}

void psx_projection_replay_end(PSXProjectionSet* set)
{
    if (!set)
        return;
    set->replay_armed = 0;
    unhook(set);
}

void psx_projection_stats(const PSXProjectionSet* set, PSXProjectionStats* out)
{
    if (out)
        *out = set ? set->counts : PSXProjectionStats{};
}

int psx_projection_command(CPUState* ctx, uint32_t command, int)
{
    PSXProjectionSet* s = s_active;
    if (!s || !is_projection(command))
        return 0;
    if (!g_psx_render_pass_active && s->replay_armed) {
        // A pass ended with its replay still armed.
        unhook(s);
        s->replay_armed = 0;
        return 0;
    }
    const Record r = record_of(ctx, command);
    if (s->capturing && !g_psx_render_pass_active) {
        // Refusing records beyond the capacity keeps push_back within the reserved storage; the
        // overflow count later makes capture_end skip pairing.
        if (s->current.size() >= s->capacity)
            s->counts.overflow++;
        else
            s->current.push_back(r);
        return 0;
    }
    if (!s->replay_armed)
        return 0;
    const auto it = s->index.find(r.key);
    if (it == s->index.end())
        return 0;
    for (uint32_t i : it->second) {
        const Record& rec = s->current[i];
        // The camera must equal the recorded one exactly, since the blend replaces that very
        // camera.
        if (s->used[i] || !same_site(rec, r) || !same_matrix(rec.current, r.current))
            continue;
        // Marked before the checks below, so a repeated identical call moves on to the next record
        // even when this one is not blended.
        s->used[i] = 1;
        PSXMotionMatrix m;
        // An unpaired or unmoved record returns 0 and leaves the game's own camera in the GTE.
        if (!rec.paired || same_matrix(rec.previous, rec.current) ||
            !psx_motion_blend_matrix(&rec.previous, &rec.current, s->alpha, k_rotation_limit, &m))
            return 0;
        set_camera(ctx, m);
        s->counts.replays++;
        return 1;
    }
    return 0;
}

}  // extern "C"
