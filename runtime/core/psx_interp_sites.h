/* Interpreter site detectors and draw-distance clamp sites.
 *
 * The widescreen engine adjusts the results of chosen guest instructions.
 * Translated code has those sites baked in; code only the interpreter runs
 * (overlays loaded at run time) needs them found while it runs. Three
 * detectors read the guest code around an address - an automatic cull site,
 * an automatic cull BLTZ, the parallax backdrop pattern - each cached per
 * guest PC and validated against the dirty-RAM code generation and the word
 * at the PC, so rewritten code is analysed again. The title configuration's
 * draw-distance clamp sites are kept here too.
 *
 * Emulation thread only.
 */
#ifndef PSX_INTERP_SITES_H
#define PSX_INTERP_SITES_H

#include <stdint.h>

#include "config/draw_distance_site.h"

extern "C" {

/* ---- sizes ---------------------------------------------------------------- */

#define PSX_SITE_CACHE_SLOTS 8192u   /* per detector, indexed by (pc >> 2) & 0x1FFF */
#define PSX_CLAMP_SITES_MAX 256

/* ---- automatic detectors ------------------------------------------------------ */

/* pc is an automatic cull site / a cull BLTZ. */
int ws_cull_site(uint32_t pc);
int ws_cull_bltz_site(uint32_t pc);
/* The backdrop site kind of pc (0 none, 1 or 2), its delta in *delta. */
int32_t ws_backdrop_site_kind(uint32_t pc, int16_t* delta);
/* Backward tracers over a window of guest words: reg at index idx holds a
 * constant (its value in *out) / the camera half-word of the scratchpad. */
int psx_ws_bd_constant(const uint32_t* words, uint32_t base, int32_t idx, int32_t lo, int32_t reg, int32_t depth,
                       int32_t* out);
int psx_ws_bd_camera(const uint32_t* words, uint32_t base, int32_t idx, int32_t lo, int32_t reg, int32_t depth);
/* The clip-edge filter of LH, LHU and LW at pc. */
int32_t ws_clip_edge_load(uint32_t pc, int32_t value);

/* ---- draw-distance clamp sites ---------------------------------------------------- */

extern int32_t g_psx_draw_distance_clamp;       /* requested */
extern int32_t g_psx_draw_distance_clamp_live;  /* requested and a site installed */

/* Installs up to 256 sites (more are cut with a message); returns the count. */
int32_t psx_draw_distance_set_clamp_sites(const KestravinV4::DrawDistanceClampSite* sites, int32_t n);
/* The site at pc when its expected word is insn, else null. */
const KestravinV4::DrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t insn);
int32_t psx_draw_distance_clamp_site_count(void);
/* The mod host interface's switch; returns whether a site is installed. */
int psx_mod_set_draw_distance_clamp(int on);
int psx_mod_draw_distance_clamp_enabled(void);
/* Sort order of the table: unsigned address. */
int site_cmp(const void* a, const void* b);

}  /* extern "C" */

#endif
