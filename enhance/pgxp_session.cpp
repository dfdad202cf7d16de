// The precision tracker's life around the hooks: arming per game from the
// configuration, a mod's request and the environment, the checkpoints that
// let a render pass run guest code and take every shadow change back, and
// single word shadows captured and put back by store journals (no journal
// of this build calls them).
//
// A checkpoint copies the register arrays (about 5 KB) and logs only the
// first change of each word shadow (one bit per shadow), so a pass costs in
// proportion to the words it touches, not to the 156.75 MiB store.
#include <cstdlib>
#include <cstring>

#include "enhance/pgxp_shadow.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

using namespace pgxp;

namespace {

// ---- the mod's request --------------------------------------------------------------------
int32_t s_mod_request = 0, s_mod_request_cpu = 0, s_mod_request_cull = 0;

// ---- the checkpoint -----------------------------------------------------------------------
struct UndoEntry {
    // Points straight into s_ram or s_scratch. s_ram is allocated once and never moved or freed,
    // so the pointer still holds at rollback.
    PGXPValue* shadow;
    // Position in s_ck_bits, kept so that rollback can clear the mark without working it out from
    // the pointer again.
    uint32_t bit;
    PGXPValue before;
};
constexpr uint32_t k_ck_bits = k_ram_words + k_scratch_words;  // RAM array first
constexpr uint32_t k_ck_first_cap = 65536u;
uint8_t* s_ck_bits = nullptr;
UndoEntry* s_ck_log = nullptr;
uint32_t s_ck_n = 0, s_ck_cap = 0;
int32_t s_ck_lossy = 0;
// s_ram as it was at the outermost begin. It differs later if the first enable happened inside the
// checkpoint, and the log cannot be relied on then.
PGXPValue* s_ck_ram = nullptr;
PGXPValue s_ck_gpr[34], s_ck_gte[32], s_ck_gtc[32];
PGXPScalar s_ck_gpr_s[34], s_ck_gte_s[32], s_ck_gtc_s[32];
uint32_t s_ck_gen = 0;
int32_t s_ck_suppress = 0, s_ck_deferred = 0;

// A word a journal may carry a shadow for: aligned, below KSEG2, in RAM,
// the scratchpad or the mod GPU DMA memory. Its physical word address.
bool journal_word(uint32_t address, uint32_t* physical)
{
    // KSEG2 must be refused before the mask below, which would fold 0xC0000010 onto RAM word 0x10.
    if ((address & 3u) || address > 0xBFFFFFFFu)
        return false;
    const uint32_t p = address & 0x1FFFFFFFu;
    // Mirrors fold together here: with a RAM mask of 0x1FFFFF, address 0x80200010 gives the
    // physical word 0x10.
    if (p <= 0x7FFFFFu)
        *physical = p & g_psx_ram_mask;
    else if ((p & 0x1FFFFC00u) == PSX_SCRATCHPAD_BASE || psx_mod_gpu_dma_memory_contains(address, 4))
        *physical = p;
    else
        return false;
    return true;
}

// Refuses (0) unless a checkpoint is open and can still be undone, the word holds the recorded
// value, and the record was captured under the generation the checkpoint began with. Without
// relocated, both addresses must also reduce to the same physical word, so a RAM mirror is
// accepted.
int restore_word_shadow(uint32_t address, uint32_t value, const PGXPWordShadow* r, bool relocated)
{
    uint32_t target = 0, source = 0;
    if (s_ck_depth == 0 || s_ck_lossy || !r || !journal_word(address, &target) || !journal_word(r->address, &source) ||
        (!relocated && target != source) || value != r->value || r->valid > 1 || r->generation != s_ck_gen ||
        (r->valid && !s_enabled))
        return 0;
    PGXPValue* w = ptr(address);
    // No shadow store yet: a record that says "no shadow" is already satisfied, while a valid one
    // has nowhere to go.
    if (!w)
        return r->valid ? 0 : 1;
    // The old content has to be logged before the write. If logging fails, the word is left alone,
    // because the write could not be taken back.
    ck_note(w);
    if (s_ck_lossy)
        return 0;
    if (!r->valid) {
        *w = PGXPValue{};
        return 1;
    }
    w->x = r->x;
    w->y = r->y;
    w->z = static_cast<uint16_t>(r->z_flags);
    w->flags = static_cast<uint16_t>(r->z_flags >> 16);
    w->value = r->value;
    w->projection = r->projection;
    // Stamped with today's generation, not the recorded one: an invalidation inside the checkpoint
    // may have moved s_gen on, and the old number would leave the shadow stale.
    w->generation = s_gen;
    return 1;
}

// The register arrays a checkpoint keeps, saved or put back.
void copy_registers(bool save)
{
    // Taking the arrays by reference keeps their array type, so sizeof is the whole array and the
    // assertion catches a saved copy of another size.
    const auto copy = [save](auto& live, auto& saved) {
        static_assert(sizeof live == sizeof saved);
        if (save)
            std::memcpy(saved, live, sizeof live);
        else
            std::memcpy(live, saved, sizeof live);
    };
    copy(s_gpr, s_ck_gpr);
    copy(s_gte, s_ck_gte);
    copy(s_gtc, s_ck_gtc);
    copy(s_gpr_s, s_ck_gpr_s);
    copy(s_gte_s, s_ck_gte_s);
    copy(s_gtc_s, s_ck_gtc_s);
}

// Three answers: -1 unset, 0 for an empty value or one starting with '0', 1 otherwise. "off"
// therefore counts as on. The -1 lets the caller tell "not given" from "switched off".
int env_switch(const char* name)
{
    const char* v = std::getenv(name);
    if (!v)
        return -1;
    return v[0] != '\0' && v[0] != '0' ? 1 : 0;
}

}  // namespace

namespace pgxp {

// Nesting depth. ptr_w reads it to decide whether a shadow about to change must be logged first.
int32_t s_ck_depth = 0;

void ck_mark_lossy() { s_ck_lossy = 1; }

// Saves a word shadow's content the first time it is touched in a checkpoint. Call it before the
// change, since it copies what is there now, and only with a pointer into s_ram or s_scratch:
// whatever is not in s_ram is indexed as scratchpad.
void ck_note(PGXPValue* shadow)
{
    if (!s_ck_bits || s_ck_lossy || s_ram != s_ck_ram) {
        s_ck_lossy = 1;
        return;
    }
    uint32_t bit;
    if (s_ram && shadow >= s_ram && shadow < s_ram + k_ram_words)
        bit = static_cast<uint32_t>(shadow - s_ram);
    else
        bit = k_ram_words + static_cast<uint32_t>(shadow - s_scratch);
    // One bit per shadow: bit 13 is mask 0x20 of byte 1. A set bit means the content from before
    // the checkpoint is already logged; logging again would save a value made during the pass.
    if (s_ck_bits[bit >> 3] & (1u << (bit & 7)))
        return;
    if (s_ck_n == s_ck_cap) {
        const uint32_t cap = s_ck_cap ? s_ck_cap * 2 : k_ck_first_cap;
        // The result goes to a temporary because a failed realloc leaves the old block alive, and
        // rollback still needs the entries in it. Capacity runs 65536, 131072 and so on, and is
        // kept for later checkpoints.
        auto* grown = static_cast<UndoEntry*>(std::realloc(s_ck_log, sizeof(UndoEntry) * cap));
        if (!grown) {
            s_ck_lossy = 1;
            return;
        }
        s_ck_log = grown;
        s_ck_cap = cap;
    }
    s_ck_log[s_ck_n++] = {shadow, bit, *shadow};
    s_ck_bits[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
}

}  // namespace pgxp

extern "C" {

// ---- checkpoints ------------------------------------------------------------------------------

void pgxp_checkpoint_begin(void)
{
    if (s_ck_depth++ != 0)
        return;
    if (!s_ck_bits)
        s_ck_bits = static_cast<uint8_t*>(std::calloc(k_ck_bits / 8, 1));
    // Without the bitmap the checkpoint starts lossy and ck_note logs nothing. The allocation is
    // tried again at the next outermost begin.
    s_ck_lossy = s_ck_bits ? 0 : 1;
    s_ck_ram = s_ram;
    s_ck_n = 0;
    copy_registers(true);
    // Restoring this number makes shadows current again that were staled by a plain generation
    // step during the pass, which is why such a step needs no log entries. Switches, counters and
    // the store ring are not part of a checkpoint.
    s_ck_gen = s_gen;
    s_ck_suppress = s_suppress;
    s_ck_deferred = s_deferred_invalidate;
}

void pgxp_checkpoint_rollback(void)
{
    // An unmatched rollback stops at the first test, so the depth cannot go below zero.
    if (s_ck_depth == 0 || --s_ck_depth != 0)
        return;
    for (uint32_t i = s_ck_n; i-- > 0;) {
        const UndoEntry& e = s_ck_log[i];
        *e.shadow = e.before;
        // Clearing just the logged bits leaves the bitmap all zero for the next checkpoint, at a
        // cost set by the words touched.
        s_ck_bits[e.bit >> 3] &= static_cast<uint8_t>(~(1u << (e.bit & 7)));
    }
    s_ck_n = 0;
    copy_registers(false);
    s_gen = s_ck_gen;
    s_suppress = s_ck_suppress;
    s_deferred_invalidate = s_ck_deferred;
    // The active flag is not saved but derived again, so it must follow the restored suppression
    // count.
    g_pgxp_active = s_suppress == 0 && s_enabled ? 1 : 0;
    if (s_ck_lossy || s_ram != s_ck_ram) {
        s_ck_lossy = 0;
        // The suppression count is already restored, so for a checkpoint begun under suppression
        // this call only marks the invalidation as deferred.
        pgxp_invalidate_all();
    }
}

// ---- single words ---------------------------------------------------------------------------------

int pgxp_capture_word_shadow(uint32_t address, uint32_t value, PGXPWordShadow* out)
{
    uint32_t physical = 0;
    if (!out || !journal_word(address, &physical))
        return 0;
    *out = PGXPWordShadow{};
    out->address = physical;
    out->value = value;
    out->generation = s_gen;
    const PGXPValue* w = ptr(address);
    // Still a success: the zeroed record has valid 0, which on restore means "clear the shadow".
    if (!w)
        return 1;
    out->valid = s_enabled && current(*w) && w->value == value ? 1u : 0u;
    out->x = w->x;
    out->y = w->y;
    // Depth 0x1234 with flags 3 packs to 0x00031234; restore_word_shadow splits it the same way.
    out->z_flags = w->z | static_cast<uint32_t>(w->flags) << 16;
    out->projection = w->projection;
    return 1;
}

int pgxp_restore_word_shadow(uint32_t address, uint32_t value, const PGXPWordShadow* record)
{
    return restore_word_shadow(address, value, record, false);
}

int pgxp_restore_relocated_word_shadow(uint32_t address, uint32_t value, const PGXPWordShadow* record)
{
    return restore_word_shadow(address, value, record, true);
}

// ---- the mod's request -------------------------------------------------------------------------

int pgxp_mod_request(int enable, int cpu_mode, int culling)
{
    s_mod_request = enable != 0;
    // Both options are tied to enable, so a withdrawn request cannot leave one behind.
    s_mod_request_cpu = enable && cpu_mode;
    s_mod_request_cull = enable && culling;
    return enable && culling;
}

int pgxp_mod_requested(int* cpu_mode, int* culling)
{
    if (cpu_mode)
        *cpu_mode = s_mod_request_cpu;
    if (culling)
        *culling = s_mod_request_cull;
    return s_mod_request;
}

int pgxp_mod_request_take(int* cpu_mode, int* culling)
{
    // The options are copied out before the next line clears them.
    const int request = pgxp_mod_requested(cpu_mode, culling);
    s_mod_request = s_mod_request_cpu = s_mod_request_cull = 0;
    return request;
}

void psx_pgxp_session_reset(void) { pgxp_mod_request(0, 0, 0); }

// ---- arming --------------------------------------------------------------------------------------

PGXPSessionChoice psx_pgxp_session_arm(PGXPSessionChoice* out, const PGXPSessionRequest* request,
                                       PGXPSessionSources* sources)
{
    // A null request counts as everything off, leaving the mod and the environment to switch
    // features on.
    const PGXPSessionRequest r = request ? *request : PGXPSessionRequest{};
    const int G = env_switch("PSX_GEOMETRY_CORRECTION"), P = env_switch("PSX_PERSPECTIVE_TEXTURING");
    const int C = env_switch("PSX_PGXP_CPU_MODE"), K = env_switch("PSX_PGXP_CULLING");
    int Mc = 0, Mk = 0;
    const int M = pgxp_mod_request_take(&Mc, &Mk);
    const bool mod_only = r.mod_only != 0;

    PGXPSessionChoice c{};
    // The environment wins, even with 0; then the mod's request; then the configuration, which
    // mod_only silences. With the variable unset, no request, configuration 1 and mod_only 1, the
    // result is 0.
    c.geometry_correction = G >= 0 ? G : (M || (r.geometry_correction && !mod_only));
    c.perspective_texturing = P >= 0 ? P : mod_only ? M : (M || r.perspective_texturing);
    c.cpu_tracking = C >= 0 ? C : ((M && Mc) || (r.cpu_tracking && !mod_only));
    // Netplay or missing geometry correction forces culling off, even against the environment.
    // Otherwise the variable decides, then the mod; the configuration has no say.
    c.culling = r.netplay || !c.geometry_correction ? 0 : K >= 0 ? K : (M && Mk);

    // Values not given do not fall back to the tracker's start values: the tolerance test goes off
    // (-1 instead of 0.5) and the position fallback becomes 0 instead of 1.
    pgxp_set_tolerance(r.tolerance_present ? r.tolerance : -1.0f);
    pgxp_set_position_fallback(r.position_fallback_present ? r.position_fallback : 0);
    pgxp_set_preserve_projection(r.preserve_projection);
    pgxp_set_culling(c.culling);
    gte_geometry_correction_set(c.geometry_correction);
    gpu_texture_correction_set(c.perspective_texturing);
    pgxp_set_cpu_mode(c.cpu_tracking);

    if (out)
        *out = c;
    // Filled by position, so the order must follow the fields of PGXPSessionSources.
    if (sources)
        *sources = {r.geometry_correction ? 1 : 0, r.perspective_texturing ? 1 : 0, r.cpu_tracking ? 1 : 0, G, P, C, K,
                    M, Mc, Mk, mod_only ? 1 : 0, r.netplay ? 1 : 0};
    return c;
}

}  // extern "C"
