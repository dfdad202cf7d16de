/* Diagnostics of the places where interpreted and native code call each
 * other and nest.
 *
 * The boundary probe counts, per frame, the crossings native overlay code
 * makes into watched guest functions, with the nesting depth and the host
 * stack in use, and stops the process once when a frame crosses more often
 * or the stack grows deeper than it was armed for (never before the warm-up
 * frame). The call/return watch keeps interpreted calls made from a window
 * of caller addresses with their outcome. The site counters count, per
 * frame, how often three fixed guest addresses of this game are entered
 * through the interpreter's paths. All rings are fixed arrays indexed by a
 * sequence; everything is read by crash reports and the debug server.
 *
 * Emulation thread only.
 */
#ifndef PSX_XPROBE_H
#define PSX_XPROBE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XPROBE_WATCH_MAX 32
#define XPROBE_DETAIL_RING 16384u
#define XPROBE_SUMMARY_RING 512u
#define CALLRET_RING 64u
#define SITE_HISTORY 32u

typedef struct XprobeDetail {
    uint32_t frame;
    uint64_t cycle;
    uint32_t source, target, data, sp, r31, stk_kb, istat, imask;
    uint16_t depth;
    uint8_t op, site;
} XprobeDetail;

typedef struct XprobeSummary {
    uint32_t frame, crossings, a954, depth_max, stk_max_kb;
    uint64_t cycles;
} XprobeSummary;

typedef struct CallRetEntry {
    uint64_t cycle;
    uint32_t frame, call_pc, target, sp, r31, s0, s3;
    uint32_t code, pc_after, r31_after, sp_after, s0_after, s3_after, r2_after;
    uint32_t bail, rfe_pending, escape_reason, in_exception;
    uint32_t static_hits, interp_blocks, exception_entries;
    uint32_t last_func;
} CallRetEntry;

/* A per-frame counter of one guest address. */
typedef struct SiteCounter {
    struct SiteHistory {
        uint32_t frame, count;
        uint64_t cycle;
    } history[SITE_HISTORY];
    uint64_t seq;
    uint32_t count;
    uint32_t frame;        /* 0xFFFFFFFF: none yet */
    uint32_t max_per_frame;
} SiteCounter;

extern int32_t g_xprobe_frame_trip, g_xprobe_stk_kb;
extern uint32_t g_xprobe_warmup;
extern XprobeDetail g_xdet[XPROBE_DETAIL_RING];
extern uint64_t g_xdet_seq;
extern XprobeSummary g_xsum[XPROBE_SUMMARY_RING];
extern uint64_t g_xsum_seq;
extern uint32_t g_callret_lo, g_callret_hi;
extern uint64_t g_callret_seq;
extern CallRetEntry g_callret_ring[CALLRET_RING];
extern SiteCounter g_site_interp, g_site_dd954, g_site_dd264;

/* ---- the probe -------------------------------------------------------------------------- */

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, uint32_t warmup);
/* Numbers separated by tabs, blanks, commas or semicolons, each kept as a
 * physical address; parsing stops at the first token that is not a number
 * or after 32 entries. */
void dirty_ram_xprobe_watch_set(const char* text);
int dirty_ram_xprobe_watch_get(int32_t i, uint32_t* out);
int32_t dirty_ram_xprobe_watch_count(void);
/* Whether addr is watched (PSX_XPROBE_WATCH is read on the first call
 * unless a list was set before). */
int g_xprobe_watch(uint32_t addr);
/* A call of native overlay code into the guest function target. */
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t source, uint32_t site);
int32_t dirty_ram_xprobe_json(char* buf, int32_t size);
int dirty_ram_xprobe_tripped(void);

/* ---- the call/return watch ----------------------------------------------------------------- */

/* The slot of a call from pc (inside the window) to target, or -1. */
int32_t callret_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_end(int32_t slot, CPUState* ctx, int32_t code);
int callret_armed(void);

/* ---- the site counters ---------------------------------------------------------------------- */

/* One entry of the counter's address in the current frame. */
void site_step(SiteCounter* c);
int32_t site_json(char* buf, int32_t size, const char* name, const SiteCounter* c);
int32_t dirty_ram_re954_json(char* buf, int32_t size);

/* Everything back to its state at start (tests). */
void dirty_ram_xprobe_reset(void);

#ifdef __cplusplus
}
#endif

#endif
