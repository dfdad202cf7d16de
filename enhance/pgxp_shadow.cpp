// The precision tracker's shadow store and switches: where every shadow
// lives, how a guest address finds its word's shadow, the generation that
// makes all of them stale in one step, suppression, and the store ring and
// counters the diagnostics read.
//
// The word shadows cover main RAM, the two mod memories and the scratchpad:
// 0x440000 shadows of 36 bytes (156.75 MiB), allocated zeroed by the first
// enable and kept for the process; disabling only invalidates. A shadow is
// current while its generation equals s_gen, so invalidating everything is
// one increment; only the 32-bit wrap clears the arrays, so that no shadow
// of an old generation can ever alias a new one.
#include "enhance/pgxp_shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_memory.h"

namespace pgxp {

// ---- the shadows ----------------------------------------------------------------
PGXPValue s_gpr[34], s_gte[32], s_gtc[32];
PGXPScalar s_gpr_s[34], s_gte_s[32], s_gtc_s[32];
PGXPValue* s_ram = nullptr;
PGXPValue s_scratch[k_scratch_words];
// Starts at 1 because zeroed shadows carry generation 0, which must not look current.
uint32_t s_gen = 1;

// ---- switches -------------------------------------------------------------------
int32_t s_suppress = 0;
// Set when an invalidation is asked for under suppression; the end that brings s_suppress back to
// 0 carries it out.
int32_t s_deferred_invalidate = 0;
int32_t s_enabled = 0;
int32_t s_cpu_mode = 0;
int32_t s_preserve_projection = 0;
int32_t s_projection_tracking = 0;
int32_t s_position_fallback = 1;
float s_tolerance = 0.5f;

}  // namespace pgxp

using namespace pgxp;

namespace {

int32_t s_culling = 0;

// ---- diagnostics ----------------------------------------------------------------
constexpr uint32_t k_store_ring_size = 262144u;
PgxpStoreRecord* s_store_ring = nullptr;
uint64_t s_store_total = 0;
PGXPStats s_stats = {};
// Installed by the debug server: the guest pc of the last store and the
// frame counter.
const uint32_t* s_trace_pc = nullptr;
const uint64_t* s_trace_frame = nullptr;

}  // namespace

namespace pgxp {

// Maps a guest address to its word's shadow, or null where none is kept. The low two address bits
// are ignored, so the bytes of a word share one shadow. Use ptr_w instead when the shadow will be
// changed.
PGXPValue* ptr(uint32_t address)
{
    // Before the first enable even the scratchpad answers null, although its array is static, so
    // callers need one test only.
    if (!s_ram)
        return nullptr;
    const uint32_t p = address & 0x1FFFFFFFu;
    if (p <= 0x7FFFFFu)
        return &s_ram[(p & g_psx_ram_mask) >> 2];
    // The regions sit one after another in s_ram: 0x80800010 reduces to 0x800010 and lands at
    // k_dma_arena_index + 4.
    if (p <= 0xFFFFFFu)
        return &s_ram[k_dma_arena_index + ((p - 0x800000u) >> 2)];
    // The unsigned subtraction checks both ends at once: an address below 0x1F000000 wraps to a
    // huge number and fails.
    if (p - 0x1F000000u < 0x100000u)
        return &s_ram[k_mod_arena_index + ((p - 0x1F000000u) >> 2)];
    if ((address & 0x1FFFFC00u) == PSX_SCRATCHPAD_BASE)
        return &s_scratch[(address >> 2) & 0xFFu];
    return nullptr;
}

// The way to a shadow that is about to be written. With a checkpoint open it logs the old content
// first, so fetch the pointer before changing anything through it.
PGXPValue* ptr_w(uint32_t address)
{
    PGXPValue* v = ptr(address);
    if (v && s_ck_depth > 0)
        ck_note(v);
    return v;
}

// Fits a shadow to the value n its word holds now, dropping what no longer matches. X belongs to
// the low half and Y to the high half: going from 0x00500064 to 0x00500065 loses X and the depth
// but keeps Y.
void validate(PGXPValue& v, uint32_t n)
{
    if (!current(v) || n == v.value)
        return;
    // A projection record describes the whole vertex, so a change in either half ends it.
    v.flags &= static_cast<uint16_t>(~PGXP_PROJ);
    if (((n ^ v.value) & 0xFFFFu) && (v.flags & PGXP_X))
        v.flags &= static_cast<uint16_t>(~(PGXP_X | PGXP_Z | PGXP_X_OFF));
    if (((n ^ v.value) >> 16) && (v.flags & PGXP_Y))
        v.flags &= static_cast<uint16_t>(~(PGXP_Y | PGXP_Z | PGXP_Y_OFF));
    // The surviving half now belongs to the new value; without this, the next check would compare
    // against the old word.
    v.value = n;
}

void count(StatIndex i) { s_stats.counter[i]++; }

void note_store(uint32_t address, uint32_t value, uint8_t opcode, uint8_t reg, const PGXPValue* source,
                const PGXPValue& result)
{
    if (!s_store_ring)
        return;
    // The slot comes from the running total, so record 262144 overwrites record 0.
    PgxpStoreRecord& r = s_store_ring[s_store_total % k_store_ring_size];
    r = PgxpStoreRecord{};
    r.sequence = s_store_total++;
    r.frame = s_trace_frame ? static_cast<uint32_t>(*s_trace_frame) : 0;
    r.pc = s_trace_pc ? *s_trace_pc : 0;
    r.address = address;
    r.value = value;
    r.opcode = opcode;
    r.reg = reg;
    if (source) {
        r.source_current = current(*source) ? 1 : 0;
        r.source_flags = source->flags;
    }
    // The flags stay 0 for a stale result, while x and y are copied either way; read the flags
    // before trusting the position.
    if (current(result))
        r.flags = result.flags;
    r.x = result.x;
    r.y = result.y;
}

}  // namespace pgxp

namespace {

// Folds both conditions into the one flag the hooks test. Run it after any change to s_enabled or
// s_suppress.
void refresh_active() { g_pgxp_active = s_enabled && s_suppress == 0 ? 1 : 0; }

}  // namespace

extern "C" {

// ---- invalidation ----------------------------------------------------------------

void pgxp_invalidate_all(void)
{
    if (s_suppress > 0) {
        // Several requests under suppression fold into this one flag.
        s_deferred_invalidate = 1;
        return;
    }
    // The usual path ends here. Only when 0xFFFFFFFF steps to 0 are the arrays cleared, as old
    // shadows could otherwise match a reused generation.
    if (++s_gen != 0)
        return;
    // The clearing below bypasses the undo log, so an open checkpoint has to be told that it
    // missed changes.
    if (s_ck_depth > 0)
        ck_mark_lossy();
    if (s_ram)
        std::memset(s_ram, 0, sizeof(PGXPValue) * k_ram_words);
    std::memset(s_scratch, 0, sizeof s_scratch);
    std::memset(s_gpr, 0, sizeof s_gpr);
    std::memset(s_gte, 0, sizeof s_gte);
    std::memset(s_gtc, 0, sizeof s_gtc);
    std::memset(s_gpr_s, 0, sizeof s_gpr_s);
    std::memset(s_gte_s, 0, sizeof s_gte_s);
    std::memset(s_gtc_s, 0, sizeof s_gtc_s);
    // Generation 0 is skipped, or the shadows just zeroed would all count as current.
    s_gen = 1;
}

void pgxp_invalidate_word(uint32_t address)
{
    if (!g_pgxp_active)
        return;
    // Generation 0 marks a single shadow stale without touching the others; going through ptr_w
    // lets a checkpoint bring it back.
    if (PGXPValue* w = ptr_w(address))
        w->generation = 0;
}

int pgxp_suppress_begin(void)
{
    s_suppress++;
    g_pgxp_active = 0;
    return 0;
}

int pgxp_suppress_end(void)
{
    if (s_suppress == 0)
        return 0;
    // The count drops first: pgxp_invalidate_all would merely defer again while it is above 0.
    // With two begins open, the first end leaves the flag pending and the second acts on it.
    if (--s_suppress == 0 && s_deferred_invalidate) {
        s_deferred_invalidate = 0;
        pgxp_invalidate_all();
    }
    refresh_active();
    return g_pgxp_active;
}

// ---- switches --------------------------------------------------------------------

int pgxp_set_enabled(int flag)
{
    int on = flag != 0;
    bool allocated = false;
    if (on && !s_store_ring) {
        // The store ring is optional: if this fails, note_store records nothing, tracking still
        // runs, and the next enable tries again.
        s_store_ring = static_cast<PgxpStoreRecord*>(std::calloc(k_store_ring_size, sizeof(PgxpStoreRecord)));
        allocated = s_store_ring != nullptr;
    }
    if (on && !s_ram) {
        s_ram = static_cast<PGXPValue*>(std::calloc(k_ram_words, sizeof(PGXPValue)));
        if (s_ram) {
            allocated = true;
        } else {
            static bool said = false;
            if (!said)
                std::printf("kestravin: PGXP shadow store (156.75 MiB) cannot be allocated; precision tracking stays off\n");
            said = true;
            // Without shadows the request turns into "off", and the GTE is told so below. A later
            // enable tries the allocation again.
            on = 0;
        }
    }
    if (on == s_enabled && !allocated)
        return g_pgxp_active;
    s_enabled = on;
    // While tracking was off the hooks followed no guest changes, so shadows from before must not
    // come back as current.
    pgxp_invalidate_all();
    refresh_active();
    gte_enhance_set(GTE_ENH_PGXP, s_enabled);
    return g_pgxp_active;
}

int pgxp_active(void) { return g_pgxp_active != 0; }
int pgxp_enabled(void) { return s_enabled; }
void pgxp_set_cpu_mode(int on) { s_cpu_mode = on != 0; }
int pgxp_cpu_mode(void) { return s_cpu_mode; }
void pgxp_set_preserve_projection(int on) { s_preserve_projection = on != 0; }
int pgxp_preserve_projection(void) { return s_preserve_projection; }
int pgxp_culling(void) { return s_culling; }
void pgxp_set_culling(int on) { s_culling = on != 0; }
int pgxp_position_fallback(void) { return s_position_fallback; }
void pgxp_set_position_fallback(int on) { s_position_fallback = on != 0; }
void pgxp_set_tolerance(float pixels) { s_tolerance = pixels; }
float pgxp_tolerance(void) { return s_tolerance; }
int pgxp_projection_tracking(void) { return s_projection_tracking; }

void pgxp_set_projection_tracking(int on)
{
    const int32_t v = on != 0;
    if (v == s_projection_tracking)
        return;
    // Shadows made under the other setting differ in whether they carry projection records, so a
    // real change drops them all; setting the same value again keeps them.
    s_projection_tracking = v;
    pgxp_invalidate_all();
}

// ---- diagnostics --------------------------------------------------------------------

void pgxp_get_stats(PGXPStats* out)
{
    if (out)
        *out = s_stats;
}

uint64_t pgxp_store_ring(const PgxpStoreRecord** base, uint32_t* size)
{
    if (base)
        *base = s_store_ring;
    if (size)
        *size = s_store_ring ? k_store_ring_size : 0;
    // The count of stores ever recorded, not of entries held: at 262150 the oldest one left is
    // number 6, in slot 6.
    return s_store_total;
}

void pgxp_set_trace_sources(const uint32_t* pc, const uint64_t* frame)
{
    // The pointers are kept and read at each recorded store, so they must stay valid until
    // replaced or set to null.
    s_trace_pc = pc;
    s_trace_frame = frame;
}

int pgxp_debug_shadow(int kind, uint32_t index, int* is_current, uint32_t* value, uint32_t* flags, int32_t* x,
                      int32_t* y, uint32_t* z)
{
    const PGXPValue* v = nullptr;
    // Uses ptr rather than ptr_w, so looking at a word adds nothing to a checkpoint's log.
    if (kind == 0)
        v = ptr(index);
    else if (kind == 1 && index < 34)
        v = &s_gpr[index];
    else if (kind == 2 && index < 32)
        v = &s_gte[index];
    if (!v)
        return 0;
    // A stale shadow is still reported with its old contents; this flag alone tells the
    // difference.
    if (is_current)
        *is_current = current(*v) ? 1 : 0;
    if (value)
        *value = v->value;
    if (flags)
        *flags = v->flags;
    if (x)
        *x = v->x;
    if (y)
        *y = v->y;
    if (z)
        *z = v->z;
    return 1;
}

uint32_t pgxp_test_generation(void) { return s_gen; }
// Setting 0xFFFFFFFF makes the next undeferred pgxp_invalidate_all take the wrap path.
void pgxp_test_set_generation(uint32_t generation) { s_gen = generation; }
int pgxp_test_suppress_depth(void) { return s_suppress; }
int pgxp_test_active(void) { return g_pgxp_active; }

}  // extern "C"
