// The GTE's precision state: the geometry-correction map from integer
// screen positions to the sub-pixel positions projected there, the
// vertex-source map frame generation reads, the precision generation that
// dates both, and the ways GTE side effects are silenced or taken back
// (speculative sections, the replay sandbox, checkpoints with a journal).
//
// Both maps are indexed directly by screen position: (SY + 1024) * 2048 +
// SX + 1024 for SX, SY in -1024..1023. Invalidation is a generation bump;
// the 64 MiB geometry map is cleared only when the generation wraps.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/debug_hooks.h"
#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/gte_enhance_internal.h"

using namespace Kestravin::GTE;

namespace {

constexpr uint32_t k_cells = 0x400000;  // 2048 x 2048 screen positions

// A zeroed cell has generation 0, which is never current because the counter starts at 1 and skips
// 0 on wrap, so freshly allocated memory reads as unrecorded.
struct GeomCell {
    int32_t x, y;  // 16.16 screen numerators
    uint32_t generation;
    uint32_t ambiguous;
};
static_assert(sizeof(GeomCell) == 16);

struct FgCell {
    uint32_t primary, secondary;  // record ids, 0 = none
    uint32_t stamp;               // bits 1-31: frame of the last note + 1; bit 0: collision
};
static_assert(sizeof(FgCell) == 12);
static_assert(sizeof(GteFgSourceRecord) == 28);
// Must stay a power of two, since ids are masked into slots. A record survives until 131072
// further notes have been taken.
constexpr uint32_t k_fg_ring = 0x20000;

struct JournalEntry {
    GeomCell* cell;
    GeomCell before;
};
static_assert(sizeof(JournalEntry) == 24);
constexpr uint32_t k_journal_first = 16384;

}  // namespace

// ---- the geometry-correction map ---------------------------------------------------
int32_t Kestravin::GTE::s_geom_enabled = 0;
static GeomCell* s_geom_cache = nullptr;  // allocated on first enable, kept
uint32_t Kestravin::GTE::s_geom_generation = 1;
static uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

// ---- the vertex-source map -----------------------------------------------------------
static FgCell* s_fgsrc = nullptr;
static GteFgSourceRecord* s_fgsrc_ring = nullptr;
static uint32_t s_fgsrc_seq = 0;

// ---- silenced sections ------------------------------------------------------------------
uint32_t Kestravin::GTE::s_speculative_depth = 0;
static uint32_t s_speculative_timeline_invalidated = 0;
uint8_t Kestravin::GTE::s_gte_replay_sandbox = 0;

// ---- checkpoints ----------------------------------------------------------------------------
static uint32_t s_gck_depth = 0;
// Between outermost checkpoints every bit must be clear, or a cell's first change would go
// unjournaled. Rollback clears exactly the bits its log entries set.
static uint8_t* s_gck_bits = nullptr;  // one bit per cell: journaled already
static JournalEntry* s_gck_log = nullptr;
static uint32_t s_gck_n = 0, s_gck_cap = 0;
static uint32_t s_gck_generation = 0;
static GeomCell* s_gck_cache = nullptr;
static uint32_t s_gck_spec_depth = 0, s_gck_spec_invalidated = 0;
// Set when a cell changed without a journal entry. Rollback then cannot restore the map and makes
// all of it stale instead.
static uint8_t s_gck_lossy = 0;

namespace {

// A packed SXY word's cell, or -1 outside -lo..hi on either axis.
int64_t cell_index(uint32_t sxy, int32_t lo, int32_t hi)
{
    // SX is the low half and SY the high half, both sign-extended.
    const int32_t sx = (int16_t)sxy, sy = (int16_t)(sxy >> 16);
    if (sx < lo || sx > hi || sy < lo || sy > hi)
        return -1;
    // For 0x00010002, SX is 2 and SY is 1, giving 1025 * 2048 + 1026 = 2100226. The largest index,
    // at 1023,1023, is k_cells - 1.
    return (int64_t)(sy + 1024) * 2048 + (sx + 1024);
}

void timeline_advance()
{
    gte_nclip_forget();
    // Every recorded cell goes stale at once because its generation no longer matches. After a
    // wrap, old numbers would come round again and match, hence the clear; 0 is skipped so that
    // cleared cells don't look current.
    if (++s_geom_generation == 0) {
        if (s_geom_cache)
            std::memset(s_geom_cache, 0, sizeof(GeomCell) * k_cells);
        s_geom_generation = 1;
    }
}

// The cell's contents before a checkpoint's first change to it, or the
// note that a change went unrecorded.
void journal(GeomCell* cell, uint32_t index)
{
    // True when the map was first allocated after the checkpoint began, or when the bitmap could
    // not be allocated. Rollback computes indices relative to s_gck_cache, so a cell of another
    // map must not enter the log.
    if (s_geom_cache != s_gck_cache || !s_gck_bits) {
        s_gck_lossy = 1;
        return;
    }
    uint8_t& bits = s_gck_bits[index >> 3];
    const uint8_t bit = (uint8_t)(1u << (index & 7));
    // Only the first change is saved; a later copy would hold a value written since the
    // checkpoint.
    if (bits & bit)
        return;
    if (s_gck_n == s_gck_cap) {
        const uint32_t cap = s_gck_cap ? s_gck_cap * 2 : k_journal_first;
        // The comparison fails when doubling overflows 32 bits to 0. If realloc fails, the old log
        // is still valid and keeps its entries.
        void* grown = cap > s_gck_cap ? std::realloc(s_gck_log, sizeof(JournalEntry) * cap) : nullptr;
        if (!grown) {
            s_gck_lossy = 1;
            return;
        }
        s_gck_log = static_cast<JournalEntry*>(grown);
        s_gck_cap = cap;
    }
    s_gck_log[s_gck_n++] = {cell, *cell};
    // Set only once the entry is in the log, so bits and log agree even when growing fails.
    bits |= bit;
}

// Returns 1 and fills x and y, either of which may be null, only for a cell recorded unambiguously
// in the current generation. Lookups refused before the cell is read are not counted, so counted
// lookups equal hits plus both kinds of miss.
int32_t geometry_lookup(uint32_t sxy, int32_t* x, int32_t* y, bool count)
{
    if (!s_geom_cache || !s_geom_enabled || s_speculative_depth)
        return 0;
    // The edges -1024 and 1023 are accepted here but never recorded, so they end as unrecorded
    // misses.
    const int64_t i = cell_index(sxy, -1024, 1023);
    if (i < 0)
        return 0;
    const GeomCell& c = s_geom_cache[i];
    if (count)
        s_geom_lookups++;
    if (c.generation != s_geom_generation) {
        if (count)
            s_geom_miss_unrec++;
        return 0;
    }
    if (c.ambiguous) {
        if (count)
            s_geom_miss_ambig++;
        return 0;
    }
    if (x)
        *x = c.x;
    if (y)
        *y = c.y;
    if (count)
        s_geom_hits++;
    return 1;
}

// Also cleans up when just one of the two allocations succeeded, as free accepts null. The id
// sequence carries on rather than restarting.
void fg_source_free()
{
    std::free(s_fgsrc);
    std::free(s_fgsrc_ring);
    s_fgsrc = nullptr;
    s_fgsrc_ring = nullptr;
    gte_enhance_set(GTE_ENH_FG_SOURCE, 0);
}

// 32-bit FNV-1a over the return address and the vertex, little-endian.
uint32_t fg_source_key(uint32_t return_address, const Vec3& v)
{
    // The uint16_t casts stop sign extension: a coordinate of -1 is hashed as 0x0000FFFF.
    const uint32_t words[4] = {return_address, (uint16_t)v.x, (uint16_t)v.y, (uint16_t)v.z};
    uint32_t h = 0x811C9DC5u;
    for (uint32_t w : words)
        for (int b = 0; b < 4; b++) {
            h ^= (w >> (8 * b)) & 0xFFu;
            h *= 0x01000193u;
        }
    return h ? h : 1;
}

// Camera-space positions within 2 units on all three axes count as the same vertex. The difference
// is taken in 64 bits so that it cannot overflow.
bool near_camera(const GteFgSourceRecord& r, const int32_t camera[3])
{
    for (int i = 0; i < 3; i++) {
        const int64_t d = (int64_t)r.camera[i] - camera[i];
        if (d < -2 || d > 2)
            return false;
    }
    return true;
}

// The record with that id while the ring still holds it.
const GteFgSourceRecord* fg_record(uint32_t id)
{
    // Ids 5 and 131077 share slot 5, so the stored id has to be compared. Id 0 is refused
    // separately because an unused slot also holds 0.
    const GteFgSourceRecord& r = s_fgsrc_ring[id & (k_fg_ring - 1)];
    return id != 0 && r.id == id ? &r : nullptr;
}

}  // namespace

namespace Kestravin::GTE {

void gte_geometry_record(uint32_t sxy, int64_t x, int64_t y)
{
    if (s_speculative_depth || s_gte_replay_sandbox || !s_geom_enabled || !s_geom_cache || !pgxp_position_fallback())
        return;
    // The clamped edges -1024 and 1023 stand for any position beyond them.
    const int64_t i = cell_index(sxy, -1023, 1022);
    if (i < 0)
        return;
    GeomCell& c = s_geom_cache[i];
    // Must come before the writes below, because the journal copies the cell as it stands.
    if (s_gck_depth)
        journal(&c, (uint32_t)i);
    // The first position of a generation fills the cell, and an equal one leaves it alone. A
    // different one marks it ambiguous, which lasts until the generation changes.
    if (c.generation == s_geom_generation) {
        if (c.x != (int32_t)x || c.y != (int32_t)y)
            c.ambiguous = 1;
    } else {
        c = {(int32_t)x, (int32_t)y, s_geom_generation, 0};
    }
}

bool gte_fg_source_on()
{
    return s_fgsrc != nullptr;
}

// The caller must have checked gte_fg_source_on, as the map and ring are used here without a null
// test.
void gte_fg_source_note(const GTEState& s, uint32_t sxy, uint32_t return_address, const Vec3& v)
{
    const int64_t i = cell_index(sxy, -1024, 1023);
    if (i < 0)
        return;
    uint32_t id = s_fgsrc_seq + 1;
    // Id 0 means no record, so the sequence skips it on wrap.
    if (id == 0)
        id++;
    s_fgsrc_seq = id;
    GteFgSourceRecord r{id, fg_source_key(return_address, v), return_address, {}, (int32_t)gte_h_scaled(s.H)};
    const int32_t tr[3] = {s.TRX, s.TRY, s.TRZ};
    // Rotation entries have 12 fraction bits, so the translation is scaled by 0x1000 to match
    // before the shift. With RT[0][0] = 0x1000, the rest of that row 0, v.x = 100 and TRX = 50,
    // the result is 150.
    for (int k = 0; k < 3; k++)
        r.camera[k] = (int32_t)(((int64_t)tr[k] * 0x1000 + (int64_t)s.RT[k][0] * v.x + (int64_t)s.RT[k][1] * v.y +
                                 (int64_t)s.RT[k][2] * v.z) >>
                                12);
    s_fgsrc_ring[id & (k_fg_ring - 1)] = r;

    FgCell& c = s_fgsrc[i];
    const uint32_t frame = (uint32_t)(s_frame_count + 1) & 0x7FFFFFFFu;
    // The first note of a frame restarts the cell, dropping earlier ids and any collision. At
    // frame count 9 the stamp becomes 20, which is 10 shifted past the collision bit.
    if ((c.stamp >> 1) != frame) {
        c = {id, 0, frame << 1};
        return;
    }
    if (const GteFgSourceRecord* p = fg_record(c.primary); p && near_camera(*p, r.camera)) {
        // The same vertex again: the smaller key stands for it.
        if (r.key < p->key)
            c.primary = id;
        return;
    }
    if (c.secondary == 0) {
        c.secondary = id;
        return;
    }
    const GteFgSourceRecord* q = fg_record(c.secondary);
    // The vertex matches neither id held, or the secondary's record has been overwritten in the
    // ring. The collision bit makes lookups refuse the cell until a note in another frame restarts
    // it.
    if (!q || !near_camera(*q, r.camera))
        c.stamp |= 1;
    else if (r.key < q->key)
        c.secondary = id;
}

}  // namespace Kestravin::GTE

extern "C" {

// ---- geometry correction ------------------------------------------------------------

void gte_geometry_correction_set(int32_t flag)
{
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    s_geom_enabled = 0;
    if (flag) {
        if (!s_geom_cache)
            s_geom_cache = static_cast<GeomCell*>(std::calloc(k_cells, sizeof(GeomCell)));
        // If the allocation fails, correction stays off, and the flag passed on below says so.
        s_geom_enabled = s_geom_cache != nullptr;
    }
    gte_enhance_set(GTE_ENH_GEOMETRY, s_geom_enabled);
    // The map outlives being switched off, so cells from an earlier enabled period have to be made
    // stale.
    timeline_advance();
    gpu_pgxp_rederive_enable();
}

int32_t gte_geometry_correction_enabled(void) { return s_geom_enabled; }
uint32_t gte_geometry_correction_hits(void) { return s_geom_hits; }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale_misses,
                                   uint32_t* ambiguous_misses)
{
    if (lookups)
        *lookups = s_geom_lookups;
    if (hits)
        *hits = s_geom_hits;
    if (stale_misses)
        *stale_misses = s_geom_miss_unrec;
    if (ambiguous_misses)
        *ambiguous_misses = s_geom_miss_ambig;
}

int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y)
{
    return geometry_lookup(sxy, x, y, true);
}

int32_t gte_geometry_correction_lookup_probe(uint32_t sxy, int32_t* x, int32_t* y)
{
    return geometry_lookup(sxy, x, y, false);
}

// ---- the vertex-source map ---------------------------------------------------------------

void gte_fg_source_set(int32_t flag)
{
    if (!flag) {
        fg_source_free();
        return;
    }
    // Enabling again keeps the existing map and its records.
    if (s_fgsrc)
        return;
    s_fgsrc = static_cast<FgCell*>(std::calloc(k_cells, sizeof(FgCell)));
    s_fgsrc_ring = static_cast<GteFgSourceRecord*>(std::calloc(k_fg_ring, sizeof(GteFgSourceRecord)));
    if (!s_fgsrc || !s_fgsrc_ring)
        fg_source_free();
    else
        gte_enhance_set(GTE_ENH_FG_SOURCE, 1);
}

int32_t gte_fg_source_enabled(void) { return s_fgsrc != nullptr; }

// The caller's array needs room for two records. Returns how many were written, the primary first;
// ids whose records the ring has overwritten are left out.
int32_t gte_fg_source_lookup(uint32_t sxy, GteFgSourceRecord* out)
{
    if (!s_fgsrc)
        return 0;
    const int64_t i = cell_index(sxy, -1024, 1023);
    if (i < 0)
        return 0;
    const FgCell& c = s_fgsrc[i];
    // The stamp holds the frame plus 1, which the + 1 here cancels. A note from frame 9 has age 0
    // in frame 9 and 4 in frame 13, and is refused from frame 14 on.
    const uint32_t age = ((uint32_t)s_frame_count - (c.stamp >> 1) + 1) & 0x7FFFFFFFu;
    if (c.primary == 0 || (c.stamp & 1) || age > 4)
        return 0;
    int32_t n = 0;
    for (uint32_t id : {c.primary, c.secondary})
        if (const GteFgSourceRecord* r = fg_record(id))
            out[n++] = *r;
    return n;
}

// ---- the timeline and silenced sections ---------------------------------------------------

void gte_precision_timeline_invalidate(void)
{
    pgxp_invalidate_all();
    // Inside a speculative section the generation bump is put off until the outermost end.
    // Geometry lookups are refused until then, so the old cells are not served meanwhile.
    if (s_speculative_depth)
        s_speculative_timeline_invalidated = 1;
    else
        timeline_advance();
}

void gte_precision_speculative_begin(void)
{
    // Only the outermost begin clears the flag; a nested one would lose an invalidation still
    // pending.
    if (s_speculative_depth++ == 0)
        s_speculative_timeline_invalidated = 0;
    pgxp_suppress_begin();
}

void gte_precision_speculative_end(void)
{
    // An unmatched end is ignored, which keeps the depth from wrapping and the suppress calls
    // paired.
    if (!s_speculative_depth)
        return;
    pgxp_suppress_end();
    if (--s_speculative_depth == 0) {
        if (s_speculative_timeline_invalidated)
            timeline_advance();
        s_speculative_timeline_invalidated = 0;
    }
}

// Sections are not counted: a nested begin returns 0, and only the caller that got 1 may call the
// end, since any end closes the sandbox.
int32_t gte_replay_side_effects_begin(void)
{
    if (s_gte_replay_sandbox)
        return 0;
    s_gte_replay_sandbox = 1;
    pgxp_suppress_begin();
    return 1;
}

void gte_replay_side_effects_end(void)
{
    if (!s_gte_replay_sandbox)
        return;
    pgxp_suppress_end();
    s_gte_replay_sandbox = 0;
}

// ---- checkpoints ---------------------------------------------------------------------------

void gte_precision_checkpoint_begin(void)
{
    pgxp_checkpoint_begin();
    // Nested checkpoints share the outermost one's journal and saved state.
    if (s_gck_depth++ != 0)
        return;
    if (s_geom_cache && !s_gck_bits)
        s_gck_bits = static_cast<uint8_t*>(std::calloc(k_cells / 8, 1));
    s_gck_n = 0;
    s_gck_generation = s_geom_generation;
    s_gck_cache = s_geom_cache;
    s_gck_spec_depth = s_speculative_depth;
    s_gck_spec_invalidated = s_speculative_timeline_invalidated;
}

void gte_precision_checkpoint_rollback(void)
{
    // An inner rollback leaves geometry cells as they are; only the outermost one undoes them.
    if (s_gck_depth == 0 || --s_gck_depth != 0) {
        pgxp_checkpoint_rollback();
        return;
    }
    // Each cell is in the log at most once, so one pass restores it and clears its bit for the
    // next checkpoint.
    for (uint32_t i = s_gck_n; i-- > 0;) {
        const JournalEntry& e = s_gck_log[i];
        *e.cell = e.before;
        const uint32_t index = (uint32_t)(e.cell - s_gck_cache);
        s_gck_bits[index >> 3] &= (uint8_t)~(1u << (index & 7));
    }
    s_gck_n = 0;
    s_speculative_depth = s_gck_spec_depth;
    s_speculative_timeline_invalidated = s_gck_spec_invalidated;
    // A generation below the saved one means the counter wrapped and the map was cleared. In all
    // three cases the old contents can't be trusted, so everything is made stale.
    if (s_gck_lossy || s_geom_cache != s_gck_cache || s_geom_generation < s_gck_generation) {
        s_gck_lossy = 0;
        timeline_advance();
    } else {
        // Cells recorded before the checkpoint become current again. With 7 saved and 8 reached
        // since, the journal has already removed cells stamped 8, which would otherwise look
        // current at the next bump.
        s_geom_generation = s_gck_generation;
    }
    pgxp_checkpoint_rollback();
}

// ---- precision tracking and loads -------------------------------------------------------------

void gte_precision_tracking_set(int32_t flag) { pgxp_set_enabled(flag); }

int32_t gte_precision_load_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, uint16_t* z)
{
    if (s_speculative_depth)
        return 0;
    return pgxp_load_precise_word(addr, value, x, y, z);
}

void gte_precision_invalidate_word(void) {}

}  // extern "C"
