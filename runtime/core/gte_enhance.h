/* The GTE's enhancements: what the perspective transform and NCLIP add to
 * the console's arithmetic when the host asks for it, and the precision
 * state kept beside the registers.
 *
 * - Projection: a field-of-view scale applied to H, horizontal compression
 *   of screen X for displays wider than 4:3, a far-depth rule with depth
 *   statistics and a sky-dome expansion, a render-pass camera (view offset,
 *   pose rotation, projection override), and the hand-off of each projected
 *   vertex to the precision tracker.
 * - Precision state: a geometry-correction map from integer screen positions
 *   to the sub-pixel positions projected there, a vertex-source map for
 *   frame generation, a precision generation that invalidates both, the
 *   replay sandbox and speculative sections that silence side effects, and
 *   nestable checkpoints with a rollback journal for render passes.
 * - Precise NCLIP: the sign of the precise area of the last two NCLIPs for
 *   overlay code and widescreen branch hooks, and statistics per guest
 *   function and call site.
 *
 * With every enhancement neutral the commands run exactly as the console's
 * (gte.h): the full command sequence runs only while g_gte_enhance is
 * non-zero or a projection hook is installed. Emulation thread only.
 */
#ifndef KV_GTE_ENHANCE_H
#define KV_GTE_ENHANCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- which commands take the full sequence ------------------------------------ */

/* Reasons, one bit each. The GTE keeps the first three itself; the
 * precision tracker sets GTE_ENH_PGXP while it keeps GTE shadows (from then
 * on every command ends for it, every SXY write and store is reported), and
 * the widescreen engine GTE_ENH_WIDESCREEN while it counts projections or
 * tracks precise NCLIP signs. */
#define GTE_ENH_PROJECTION 0x01u /* a projection setting is not neutral */
#define GTE_ENH_GEOMETRY   0x02u /* geometry correction is on */
#define GTE_ENH_FG_SOURCE  0x04u /* the vertex-source map exists */
#define GTE_ENH_PGXP       0x08u
#define GTE_ENH_WIDESCREEN 0x10u
extern uint32_t g_gte_enhance;
void gte_enhance_set(uint32_t reasons, int on);

/* ---- projection settings ----------------------------------------------------------- */

/* Field of view: the projection divides H * num / den; 1/1 when either is
 * not positive. */
void gte_set_fov_scale(int32_t num, int32_t den);
/* Screen X compressed by 4 * height : 3 * width, reduced (16:9 gives 3:4);
 * 1:1 when either is not positive. */
void gte_set_display_aspect(int32_t width, int32_t height);
/* SZ3 at or beyond which a vertex counts as far background (900 at start). */
void gte_ws_set_far_threshold(int32_t sz);
int32_t gte_ws_get_far_threshold(void);
/* Depth statistics since the last read (min reads 0 when n is 0); the read
 * resets them. Each pointer may be null. */
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, uint32_t* n, uint32_t* far);
/* Far background of compressed views takes the dome rule, not the
 * compression. */
void gte_ws_set_suppress(int32_t flag);
/* Sky-dome expansion: far vertices scaled by 3 * width : 4 * height (not
 * reduced) when 4 * height < 3 * width, else 1:1. */
void gte_ws_set_dome_expand(int32_t flag, int32_t width, int32_t height);
/* Guest call sites whose projections always take the dome rule: at most
 * 32 kept, each physical (& 0x1FFFFFFF); a site matches when it equals the
 * projecting code's return address less 8. */
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count);
/* The dome probe files every projection at or beyond its depth threshold
 * under its return address, in 48 records; switching it on clears them, a
 * positive threshold replaces the one kept (4000 at start). The dump copies
 * the used records in slot order and returns how many. */
void gte_dome_probe(int32_t flag, int32_t threshold);
int32_t gte_dome_probe_dump(uint32_t* return_addresses, uint32_t* counts, int32_t* largest_sz3, int32_t n);

/* The render-pass camera. A pose whose size is not 0 and whose rotation is
 * not the identity rotates the camera; its view offset moves it (camera
 * units); project_override replaces the projection for vertices with SZ3
 * not 0. 76 bytes, a producer's record format. */
typedef struct GteRenderPose {
    uint32_t size;              /* bytes the producer filled, at least 76; 0: no pose */
    int32_t rotation[9];        /* 4.12, row by row */
    int32_t view_offset[3];     /* x, y, z */
    int32_t project_override;   /* non-zero: the projection below */
    int32_t project_divisor;    /* 0: none; else quotients * H' / divisor */
    int32_t project_scale_x, project_scale_y;
    int32_t project_offset_x, project_offset_y; /* 16.16 screen units */
} GteRenderPose;
/* A null pose clears it. */
void gte_render_pose_set(const GteRenderPose* pose);
void gte_render_pose_get(GteRenderPose* out);
void gte_render_view_set(int32_t x, int32_t y, int32_t z);
void gte_render_view_get(int32_t* x, int32_t* y, int32_t* z);

/* H as the projection divides it (the field-of-view scale applied). */
uint32_t gte_h_scaled(uint32_t h);

/* ---- the field-of-view setting --------------------------------------------------- */

/* [video] fov_scale of the TOML file at path: a number in (0, 8], else 1.0
 * (silently when the table or key is missing, else after one line on
 * standard error). Never throws. */
double psx_projection_scale_load_config(const char* path);
/* Whether a scale is one the setting accepts: finite, above 0, at most 8. */
int psx_projection_scale_valid(double scale);
/* Hands a field-of-view scale to the projection in thousandths (1/1 for a
 * scale that is not positive, or is 1). */
void psx_projection_scale_apply(double scale);

/* ---- precision state ---------------------------------------------------------------- */

/* Geometry correction: after each projected vertex the map keeps the
 * sub-pixel position (16.16) for its integer screen position, dated by the
 * precision generation; a position projected twice to different sub-pixel
 * places in one generation is ambiguous. Enabling allocates the 64 MiB map
 * once (a failure leaves correction off); every switch advances the
 * generation. Positions are packed as SXY words. */
void gte_geometry_correction_set(int32_t flag);
int32_t gte_geometry_correction_enabled(void);
uint32_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale_misses,
                                   uint32_t* ambiguous_misses);
/* 1 and the position when the cell is of this generation and not ambiguous;
 * the probe form counts nothing. */
int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y);
int32_t gte_geometry_correction_lookup_probe(uint32_t sxy, int32_t* x, int32_t* y);

/* The vertex-source map: what was projected at each screen position in the
 * last frames, for frame generation. */
typedef struct GteFgSourceRecord {
    uint32_t id;            /* never 0 */
    uint32_t key;           /* return address and vertex, hashed; never 0 */
    uint32_t return_address; /* physical */
    int32_t camera[3];      /* (TR * 0x1000 + RT * V) >> 12 */
    int32_t h;              /* H' */
} GteFgSourceRecord;
void gte_fg_source_set(int32_t flag);
int32_t gte_fg_source_enabled(void);
/* The records of the vertices projected at sxy in the last 4 frames: 0, 1
 * or 2 copied to out (room for two). */
int32_t gte_fg_source_lookup(uint32_t sxy, GteFgSourceRecord* out);

/* Invalidates every precision record: PGXP's shadows, then the generation
 * (deferred to the end of the outermost speculative section). */
void gte_precision_timeline_invalidate(void);
void gte_precision_speculative_begin(void);
void gte_precision_speculative_end(void);
/* The replay sandbox: commands compute but leave no side effect. Begin
 * answers 1 when it set the sandbox, 0 when it was set already. */
int32_t gte_replay_side_effects_begin(void);
void gte_replay_side_effects_end(void);
/* Nestable checkpoints of the geometry-correction map (and PGXP's): the
 * outermost rollback restores every cell changed since its begin and the
 * generation, or, when a change could not be journaled, advances the
 * generation instead. */
void gte_precision_checkpoint_begin(void);
void gte_precision_checkpoint_rollback(void);
void gte_precision_tracking_set(int32_t flag);
/* A precise position for a word an LWC2 loaded (0 inside a speculative
 * section). */
int32_t gte_precision_load_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, uint16_t* z);
void gte_precision_invalidate_word(void);

/* ---- precise NCLIP ------------------------------------------------------------------ */

int32_t gte_nclip_exact_set_enabled(int32_t flag);
int32_t gte_nclip_exact_enabled(void);
/* The sign overlay code must take for its NCLIP result value at site. */
int32_t gte_nclip_exact_sign(int32_t value, uint32_t site);
/* 1 and the precise sign of the last (previous) NCLIP when value is what
 * it gave, a vertex was clamped at a horizontal limit and the sign is of
 * this generation. */
int32_t gte_nclip_native_wide_sign(int32_t value, int32_t* sign);
int32_t gte_nclip_native_wide_previous_sign(int32_t value, int32_t* sign);
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
typedef struct GteNclipFuncStat {
    uint32_t key;           /* the guest PC of the last store before the NCLIP (1 for 0) */
    uint32_t calls, disagreements, saturated, last_frame;
} GteNclipFuncStat;
typedef struct GteNclipSiteStat {
    uint32_t key;           /* the overlay call site */
    uint32_t calls, sign_changes, no_exact_sign, last_frame;
} GteNclipSiteStat;
/* The used rows in slot order, at most n (256); their count. */
int32_t gte_nclip_func_stats(GteNclipFuncStat* out, int32_t n);
int32_t gte_nclip_site_stats(GteNclipSiteStat* out, int32_t n);
void gte_nclip_stats_reset(void);

/* ---- diagnostics kept for the debug server (inert) ------------------------------- */

uint64_t gte_rtp_ring_total(void);
uint64_t gte_latch_total(void);
uint64_t gte_intpl_ring_total(void);
uint64_t gte_get_exec_count(void);
int gte_rtp_ring_dump_json(char* buf, size_t size, int count, int newest, int frame, int offset, int render);
int gte_intpl_ring_dump_json(char* buf, size_t size, int count, int newest, int frame, int offset);
int gte_fstat_dump_json(char* buf, size_t size, int frames);
int gte_latch_dump_json(char* buf, size_t size, int count);

#ifdef __cplusplus
}
#endif

#endif
