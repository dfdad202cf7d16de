// What the machine core uses of the precision tracker (PGXP): the shadows it
// keeps of the GTE's screen positions, its switches and its checkpoints. The
// tracker is not built: it never records, holds no shadow, answers no query
// and keeps its switches at their start values, so every report the GTE
// makes is dropped and every question answered "no precise value".
#pragma once

#include <cstdint>

extern "C" {

// ---- switches -------------------------------------------------------------------
// 1 while PGXP is enabled and recording.
int pgxp_active(void);
// Switches tracking; whether recording is active afterwards.
int pgxp_set_enabled(int flag);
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
// key that holds word (x, y its integer position): nonzero when there is one.
int pgxp_get_precise_vertex(uint32_t key, uint32_t word, int32_t x, int32_t y, int32_t* x16, int32_t* y16,
                            uint16_t* depth);
// How many of a triangle's vertices were precise, and what each one was
// (statistics only).
typedef struct PgxpTriangleDetail {
    uint8_t precise[3];
    uint16_t depth[3];
    int32_t x16[3], y16[3];
    uint32_t frame;
    uint32_t source;  // the packet's guest address
    uint32_t opcode;
} PgxpTriangleDetail;
void pgxp_note_triangle(int count);
void pgxp_note_triangle_detail(const PgxpTriangleDetail* detail);

// ---- invalidation and checkpoints ------------------------------------------------------
void pgxp_invalidate_all(void);
void pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
void pgxp_checkpoint_begin(void);
void pgxp_checkpoint_rollback(void);

}  // extern "C"
