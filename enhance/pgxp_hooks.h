// What the machine core and the renderers use of the precision tracker
// (PGXP): the shadows it keeps of guest values that may carry a screen
// position, the hooks that move them with the CPU's loads, stores and
// arithmetic, the GTE's reports and questions, its switches and its
// checkpoints. The shadow store (about 157 MiB) is allocated by the first
// enable; until then, and whenever tracking is off, every hook returns at
// once. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// ---- switches -------------------------------------------------------------------
// 1 while PGXP is enabled and recording.
int pgxp_active(void);
int pgxp_enabled(void);
// Switches tracking; whether recording is active afterwards. The first
// enable allocates the shadow store; when that fails tracking stays off.
int pgxp_set_enabled(int flag);
// CPU mode: arithmetic that changes a value, HI/LO moves and the scalar
// shadows are tracked too (off at start).
void pgxp_set_cpu_mode(int on);
int pgxp_cpu_mode(void);
void pgxp_set_preserve_projection(int on);
// Precise positions more than this many pixels off their integer position
// are refused; negative (or not a number): no such test (0.5 at start).
void pgxp_set_tolerance(float pixels);
float pgxp_tolerance(void);
// Vertices without a precise word fall back to the GTE's geometry-correction
// table (1 at start).
void pgxp_set_position_fallback(int on);
void pgxp_set_culling(int on);
int pgxp_culling(void);              // precise back-face culling
int pgxp_position_fallback(void);    // geometry-correction records wanted (1 at start)
int pgxp_preserve_projection(void);  // re-project from the unrounded sums
int pgxp_projection_tracking(void);  // projection records with the shadows
void pgxp_set_projection_tracking(int on);

// ---- what the GTE reports -----------------------------------------------------------
// A projected vertex's precise screen position (16.16, clamped by the GTE to
// -2^28..2^28-1), its depth and the integer SXY word pushed.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint32_t z, uint32_t sxy);
// A projection record (x and y numerators, depth, half H) for the vertex
// just pushed.
typedef struct PgxpProjection {
    float x, y, z, w;
} PgxpProjection;
void pgxp_gte_set_projection(const PgxpProjection* record);
// A precise position re-projected from the unshifted sums: 1 with x, y in
// 16.16 when the sums agree with the integer results.
int pgxp_project_precise(int64_t sum1, int64_t sum2, int64_t sum3, int32_t shift, int32_t ir1, int32_t ir2,
                         uint32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den, int32_t* x,
                         int32_t* y);
int pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy);
// MVMVA's inputs and results.
typedef struct PgxpMvmvaRecord {
    uint32_t mx, v, cv, shift;
    int16_t matrix[9];   // row by row
    int16_t vector[3];
    int64_t translation[3]; // already * 0x1000
    int32_t mac[3];
    int32_t ir[3];
    uint32_t flag;
} PgxpMvmvaRecord;
void pgxp_gte_mvmva(const PgxpMvmvaRecord* record);
// A command ended (function code 0..63): the shadows it overwrote go.
void pgxp_gte_op_end(uint32_t funct);
// A CPU write of data register reg (MTC2, LWC2).
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// SWC2 of data register reg to addr.
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);

// ---- what the GTE asks ----------------------------------------------------------------
// The precise area (32.32) of the three SXY words when all are current.
int pgxp_gte_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* area);
// The precise 16.16 position of SXY FIFO slot 0-3, when current (and, with
// check, still holding sxy).
int pgxp_get_gte_sxy_checked(int slot, uint32_t sxy, int check, int32_t* x, int32_t* y);
// The precise value of a RAM word that holds value.
int pgxp_load_precise_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, uint16_t* z);
void pgxp_note_nclip(int used, int culled);

// ---- what the GPU asks before a triangle -------------------------------------------
// The precise 16.16 position (and depth, 0 for none) of the vertex word at
// key (0xFFFFFFFF: none) that holds word, x and y its integer position as
// the GPU uses it: 2 from the word's shadow, 1 from the geometry-correction
// table, 0 none (then the integer position, and a depth that outlived a
// tolerance refusal). The probe answers the same without counting.
int pgxp_get_precise_vertex(uint32_t key, uint32_t word, int32_t x, int32_t y, int32_t* x16, int32_t* y16,
                            uint16_t* depth);
int pgxp_probe_precise_vertex(uint32_t key, uint32_t word, int32_t x, int32_t y);
// Whether a precise position (x, y) belongs to the integer (ix, iy) of the
// word value: 0 yes, 1 it is not that integer's, 2 beyond the tolerance.
int pgxp_accept(int32_t x, int32_t y, int32_t ix, int32_t iy, uint32_t value, uint32_t flags);
// How many of a triangle's vertices were precise, and the GPU's 80-byte
// record of each triangle it prepared (statistics and the triangle ring).
typedef struct PgxpTriangleDetail {
    uint64_t sequence;   // the ring's number (the GPU leaves it 0)
    uint32_t frame;
    uint32_t source;     // the packet's guest address
    uint8_t opcode;
    uint8_t pass;        // 1 while a checkpoint was open (the ring's)
    uint8_t lookup[3];   // per vertex: 2 word shadow, 1 geometry-correction table, 0 none
    uint8_t precise[3];  // drawn at its precise position
    uint32_t word[3];    // the packet's vertex words
    int16_t x[3], y[3];  // the integer position drawn
    int32_t x16[3], y16[3];
    uint16_t depth[3];
    uint16_t zero;
} PgxpTriangleDetail;
void pgxp_note_triangle(int count);
// Copies the record into the ring; its sequence number.
uint64_t pgxp_note_triangle_detail(const PgxpTriangleDetail* detail);
// A four-vertex polygon the GPU would draw as a sprite: all of its vertices
// precise (drawn as triangles instead), or only some.
void pgxp_note_rect_bypass(int all_precise);
// The projection record of a word holding value (projection tracking on).
int pgxp_load_projection(uint32_t addr, uint32_t value, PgxpProjection* out);
// FIFO slot 0-3: its precise 16.16 position when current; its projection
// record when it also holds value.
int pgxp_get_gte_sxy(int slot, int32_t* x, int32_t* y);
int pgxp_get_gte_projection(int slot, uint32_t value, PgxpProjection* out);
// SXY register r (12..15) stored as a value that differs from the
// register's only in the bits an 11-bit coordinate ignores (11-15 of each
// half): the shadow goes to the word, moved by the integer difference.
int pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t r, uint32_t reg_value, uint32_t stored);

// ---- the CPU hooks ------------------------------------------------------------------------
// Translated code and the interpreter call the five hooks of
// runtime/core/psx_translated.h right after each load, store, ALU operation,
// multiply or divide and COP2 move; native overlay code reaches them through
// this table (the overlay service table holds its address). The order is
// part of that interface.
typedef struct PgxpHookTable {
    void (*load)(const CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
    void (*store)(const CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
    void (*alu)(const CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
    void (*muldiv)(const CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt);
    void (*cop2)(const CPUState* ctx, uint32_t insn, uint32_t value, uint32_t addr);
} PgxpHookTable;
extern const PgxpHookTable pgxp_hooks_table;

// ---- invalidation and suppression ------------------------------------------------------
// Every shadow becomes stale at once (one increment of the generation; the
// arrays are cleared only when it wraps). Deferred while suppressed.
void pgxp_invalidate_all(void);
// A host or DMA write that no CPU hook sees: the word's shadow is dropped.
void pgxp_invalidate_word(uint32_t address);
// Speculative or replayed GTE work: while suppressed nothing changes a
// shadow. Both return the new active flag; an unmatched end does nothing.
int pgxp_suppress_begin(void);
int pgxp_suppress_end(void);

// ---- checkpoints ---------------------------------------------------------------------------------
// A render pass runs guest code and takes every shadow change back. They
// nest; only the outermost begin and rollback act. There is no commit. A
// checkpoint that could not log every change (no memory, a generation
// wrap) rolls back by invalidating everything instead.
void pgxp_checkpoint_begin(void);
void pgxp_checkpoint_rollback(void);

// ---- single words, for store journals --------------------------------------------------------------
// A word's shadow as captured: the physical word address (RAM reduced by
// its mask), the word value, the generation, valid (enabled, current and
// for this value), and the shadow's halves, depth (low 16 bits of
// z_flags) and flags (high 16 bits).
typedef struct PGXPWordShadow {
    uint32_t address, value, generation, valid;
    int32_t x, y;
    uint32_t z_flags;
    PgxpProjection projection;
} PGXPWordShadow;
// 1 and the record for an aligned word of RAM, the scratchpad or the mod
// GPU DMA memory below 0xC0000000; 0 for anything else or a null record.
int pgxp_capture_word_shadow(uint32_t address, uint32_t value, PGXPWordShadow* out);
// Puts a captured shadow back inside the open checkpoint that saw it made
// (the word still holding the value); the relocated form lets the record
// come from another address.
int pgxp_restore_word_shadow(uint32_t address, uint32_t value, const PGXPWordShadow* record);
int pgxp_restore_relocated_word_shadow(uint32_t address, uint32_t value, const PGXPWordShadow* record);

// ---- arming per game ----------------------------------------------------------------------------
// What start-up passes: the configured features, the tuning values (with
// whether they were given), whether geometry correction waits for a mod's
// request, and whether a netplay game was asked for.
typedef struct PGXPSessionRequest {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_tracking;
    float tolerance;
    int32_t position_fallback;
    int32_t tolerance_present;
    int32_t position_fallback_present;
    int32_t preserve_projection;
    int32_t mod_only;
    int32_t netplay;
} PGXPSessionRequest;
typedef struct PGXPSessionChoice {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_tracking;
    int32_t culling;
} PGXPSessionChoice;
// Where the choice came from: each environment value -1 when unset.
typedef struct PGXPSessionSources {
    int32_t config_geometry, config_perspective, config_cpu_tracking;
    int32_t env_geometry, env_perspective, env_cpu_mode, env_culling;
    int32_t mod_request, mod_cpu_mode, mod_culling, mod_only, netplay;
} PGXPSessionSources;
// The built-in PGXP mod's request; returns enable && culling.
int pgxp_mod_request(int enable, int cpu_mode, int culling);
int pgxp_mod_requested(int* cpu_mode, int* culling);
// The request, then cleared.
int pgxp_mod_request_take(int* cpu_mode, int* culling);
// Before mods activate: no request.
void psx_pgxp_session_reset(void);
// Once per game, before guest code runs: the choice of configuration, mod
// request and the environment ("PSX_GEOMETRY_CORRECTION",
// "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE", "PSX_PGXP_CULLING"; on
// when set to something not beginning with '0'), applied to the GTE, the
// GPU and the tracker. out and sources may be null.
PGXPSessionChoice psx_pgxp_session_arm(PGXPSessionChoice* out, const PGXPSessionRequest* request,
                                       PGXPSessionSources* sources);

// ---- diagnostics -------------------------------------------------------------------------------
// The counters, in this order (diagnostics publish them by these names):
// lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject,
// tolerance_reject, depth_only, w_valid, produced, swc2_stores,
// ppp_produced, ppp_window_fallback, tri_precise, tri_mixed, tri_native,
// rect_bypass, rect_partial, nclip_precise, nclip_disagree,
// nclip_corrected, then the word lookups: lookups, hit, untracked,
// mismatch, partial, no_z.
typedef struct PGXPStats {
    uint64_t counter[27];
} PGXPStats;
void pgxp_get_stats(PGXPStats* out);

// The word-miss ring: the last 8192 precise loads that found nothing, with
// the reason (1 "untracked", 2 "mismatch", 3 "partial", 4 "no_z").
typedef struct PgxpWordMiss {
    uint64_t sequence;
    uint32_t address, value, shadow_value;
    uint8_t flags, current, reason, zero;
} PgxpWordMiss;
uint64_t pgxp_word_miss_ring(const PgxpWordMiss** base, uint32_t* size);

// The store ring: the last 262144 word stores that set a shadow (allocated
// by the first enable). Entry n of the total count is at n % size.
typedef struct PgxpStoreRecord {
    uint64_t sequence;
    uint32_t frame, pc;  // 0 without a trace source
    uint32_t address, value;
    uint8_t opcode;  // 41 SH, 43 word store, 58 SWC2
    uint8_t reg;
    uint8_t source_current;
    uint8_t zero;
    uint16_t source_flags;
    uint16_t flags;  // the word's, 0 when not current
    int32_t x, y;
} PgxpStoreRecord;
uint64_t pgxp_store_ring(const PgxpStoreRecord** base, uint32_t* size);
// Where a store record's pc and frame come from (null: 0).
void pgxp_set_trace_sources(const uint32_t* pc, const uint64_t* frame);
// The triangle ring: the last 65536 triangle records (size 0 until the
// first, which allocates it).
uint64_t pgxp_tri_ring(const PgxpTriangleDetail** base, uint32_t* size);

// One shadow: kind 0 the RAM word at index (an address), 1 CPU register
// 0..33 (HI, LO), 2 GTE data register 0..31. 1 when it exists.
int pgxp_debug_shadow(int kind, uint32_t index, int* current, uint32_t* value, uint32_t* flags, int32_t* x,
                      int32_t* y, uint32_t* z);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t generation);
int pgxp_test_suppress_depth(void);
int pgxp_test_active(void);

}  // extern "C"
