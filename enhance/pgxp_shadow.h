// The precision tracker's shadows, shared by its files (pgxp_shadow.cpp
// keeps them, pgxp_hooks.cpp and pgxp_gte.cpp move them). Beside every
// guest value that may carry a screen position the tracker keeps a shadow
// with the value's precise halves; a shadow counts only while its
// generation is the tracker's and its value still equals the guest's word.
// Emulation thread only; no locks.
#pragma once

#include <cstdint>

#include "enhance/pgxp_hooks.h"

namespace pgxp {

// One shadow. The layout is fixed: checkpoint logs and captured words copy
// it whole.
struct PGXPValue {
    int32_t x;  // 16.16: the precise low halfword (a screen x of a packed XY)
    int32_t y;  // 16.16: the precise high halfword
    uint16_t z;      // the depth carried along, while PGXP_Z is set
    uint16_t flags;  // PGXP_* below
    uint32_t value;       // the integer word the shadow belongs to
    uint32_t generation;  // current only while equal to s_gen
    PgxpProjection projection;  // carried unread, while PGXP_PROJ is set
};
static_assert(sizeof(PGXPValue) == 36, "a shadow is 36 bytes");

enum : uint16_t {
    PGXP_X = 0x01,
    PGXP_Y = 0x02,
    PGXP_Z = 0x04,
    PGXP_PROJ = 0x08,
    // The integer half was not got by truncating the precise one: the
    // precise value may lie anywhere from integer - 1 to integer + 2.
    PGXP_X_OFF = 0x10,
    PGXP_Y_OFF = 0x20,
};

// A precise scalar (CPU tracking's arithmetic, the GTE's IR and MAC): the
// value and the integer it belongs to; generation 0 is none.
struct PGXPScalar {
    double value;
    uint32_t integer;
    uint32_t generation;
};

// CPU registers r0..r31, HI at 32 and LO at 33.
constexpr unsigned k_hi = 32, k_lo = 33;
// The word shadows: main RAM, then the mod GPU DMA memory (guest
// 0x00800000-0x00FFFFFF), then the mod memory (the 1 MiB at 0x1F000000).
constexpr uint32_t k_ram_words = 0x440000u;
constexpr uint32_t k_dma_arena_index = 0x200000u, k_mod_arena_index = 0x400000u;
constexpr uint32_t k_scratch_words = 256u;

extern PGXPValue s_gpr[34], s_gte[32], s_gtc[32];
extern PGXPScalar s_gpr_s[34], s_gte_s[32], s_gtc_s[32];
extern PGXPValue* s_ram;  // k_ram_words, allocated by the first enable
extern PGXPValue s_scratch[k_scratch_words];
extern uint32_t s_gen;  // starts at 1, never 0
extern int32_t s_suppress;
extern int32_t s_deferred_invalidate;  // an invalidation waits for the last suppression end
extern int32_t s_enabled;
extern int32_t s_cpu_mode;
extern int32_t s_preserve_projection;

// The shadow of the word holding address (halfwords and bytes share it),
// null where there is none. RAM mirrors share one shadow. The write path is
// the one every change of a word shadow takes.
PGXPValue* ptr(uint32_t address);
PGXPValue* ptr_w(uint32_t address);

// An open render-pass checkpoint (pgxp_session.cpp) logs the first change
// of each word shadow; a generation wrap inside one makes it lossy.
extern int32_t s_ck_depth;
void ck_note(PGXPValue* shadow);
void ck_mark_lossy();

inline bool current(const PGXPValue& v) { return v.generation == s_gen; }
inline bool current(const PGXPScalar& s) { return s.generation == s_gen; }

// Known to carry no precision: a current shadow of v with nothing precise.
inline void set_imprecise(PGXPValue& d, uint32_t v)
{
    d = PGXPValue{};
    d.value = v;
    d.generation = s_gen;
}

// Keeps of a current shadow what still belongs to the integer n: a half that
// changed loses its precision and the depth, any change the projection.
void validate(PGXPValue& v, uint32_t n);

extern int32_t s_projection_tracking;
extern int32_t s_position_fallback;
extern float s_tolerance;

// Counters of the statistics record, by their place in PGXPStats.
enum StatIndex : unsigned {
    k_stat_lookups,
    k_stat_dataflow_hit,
    k_stat_fallback_hit,
    k_stat_native,
    k_stat_value_mismatch,
    k_stat_trunc_reject,
    k_stat_tolerance_reject,
    k_stat_depth_only,
    k_stat_w_valid,
    k_stat_produced,
    k_stat_swc2_stores,
    k_stat_ppp_produced,
    k_stat_ppp_window_fallback,
    k_stat_tri_precise,
    k_stat_tri_mixed,
    k_stat_tri_native,
    k_stat_rect_bypass,
    k_stat_rect_partial,
    k_stat_nclip_precise,
    k_stat_nclip_disagree,
    k_stat_nclip_corrected,
    k_stat_word_lookups,
    k_stat_word_hit,
    k_stat_word_untracked,
    k_stat_word_mismatch,
    k_stat_word_partial,
    k_stat_word_no_z,
};
static_assert(k_stat_word_no_z == 26, "PGXPStats holds 27 counters");
void count(StatIndex i);

// A store-ring record of a word store (opcode 41 SH, 43 word, 58 SWC2).
void note_store(uint32_t address, uint32_t value, uint8_t opcode, uint8_t reg, const PGXPValue* source,
                const PGXPValue& result);

}  // namespace pgxp
