/* Render passes: a span of guest code re-run inside the live machine, with
 * guest time frozen, its drawing kept and everything else rolled back.
 *
 * The transaction (render_pass.cpp) checks its arguments and status, opens
 * the renderer's half (render_pass_gl.h), checkpoints the machine
 * (render_pass_checkpoint.cpp), runs the caller's draw callback with the
 * bus's stores and device reads policed (render_pass_policy.cpp), and puts
 * the machine back. Plugins and game modules call it; nothing in the
 * program does. Emulation thread only.
 */
#ifndef RENDER_PASS_H
#define RENDER_PASS_H

#include <stdint.h>

#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- device policy ------------------------------------------------------- */

/* 1 outside a render pass and for every read but the SIO, CD-ROM, MDEC and
 * SPU registers (reading them would consume their data, which no checkpoint
 * holds). A refused read faults the pass: inside a guest span it ends the
 * span at once (no return), elsewhere it returns 0 and the reader gets 0.
 * The bus asks before every device read. */
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);

/* Where a render pass's guest stores may go: RAM and the scratchpad by
 * pointer, the permitted I/O registers through the callback. disabled: the
 * store belongs to the isolated cache and not to memory. */
typedef struct RenderPassStoreTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;
    int disabled;
    void (*mmio_write)(uint32_t addr, uint32_t value, uint32_t size);
} RenderPassStoreTarget;

/* Device classes of refused stores (indices of g_render_pass_dropped_writes). */
enum {
    RENDER_PASS_REFUSED_SPU = 0,
    RENDER_PASS_REFUSED_CDROM = 1,
    RENDER_PASS_REFUSED_TIMERS = 2,
    RENDER_PASS_REFUSED_DMA = 3,
    RENDER_PASS_REFUSED_GPU_PORT = 4,  /* GP0/GP1 writes drawing does not need */
    RENDER_PASS_REFUSED_UNMAPPED = 5,  /* KSEG2, between RAM and the scratchpad, other I/O */
    RENDER_PASS_REFUSALS = 6
};
/* One store of size bytes (1, 2 or 4): -1 when it was made (or belongs to
 * the isolated cache), else the class of the refused device. */
int render_pass_store_to(const RenderPassStoreTarget* target, uint32_t addr, uint32_t value, uint32_t size);
/* The class of one write to the physical I/O address, -1 when a pass may
 * make it. */
int render_pass_mmio_class(uint32_t addr, uint32_t value, uint32_t size);

/* ---- VRAM policy and undo journal ---------------------------------------- */

#define RENDER_PASS_JOURNAL_MAX 64

/* Rectangles of VRAM a pass wrote outside its own, with their old pixels. */
typedef struct RenderPassJournal {
    int32_t count;
    int32_t x[RENDER_PASS_JOURNAL_MAX], y[RENDER_PASS_JOURNAL_MAX];
    int32_t w[RENDER_PASS_JOURNAL_MAX], h[RENDER_PASS_JOURNAL_MAX];
    uint16_t* pixels[RENDER_PASS_JOURNAL_MAX];   /* row after row */
    uint64_t capacity[RENDER_PASS_JOURNAL_MAX];  /* in pixels */
} RenderPassJournal;

enum { RENDER_PASS_VRAM_ALLOW = 0, RENDER_PASS_VRAM_JOURNAL = 1, RENDER_PASS_VRAM_REFUSE = 2 };
/* Clips *x, *y, *w, *h to the VRAM and says what a write there needs:
 * nothing (inside the pass rectangle, empty, or covered by an entry), an
 * entry (the 64th widened to the whole VRAM), or a refusal. */
int render_pass_vram_policy(const RenderPassJournal* j, int32_t pass_x, int32_t pass_y, int32_t pass_w,
                            int32_t pass_h, int32_t vram_w, int32_t vram_h, int32_t may_journal, int32_t* x,
                            int32_t* y, int32_t* w, int32_t* h);
/* Saves the rectangle's pixels (stride in pixels); the entry's index, or -1
 * (empty rectangle, journal full, no memory). */
int32_t render_pass_journal_add(RenderPassJournal* j, const uint16_t* vram, int32_t stride, int32_t x, int32_t y,
                                int32_t w, int32_t h);
/* Writes every entry back, newest first, and empties the journal; its
 * buffers stay for the next pass. */
void render_pass_journal_rollback(RenderPassJournal* j, uint16_t* vram, int32_t stride);
void render_pass_journal_free(RenderPassJournal* j);

/* ---- the transaction ------------------------------------------------------- */

/* A plugin's request, little-endian, 16 bytes. */
typedef struct RenderPassRequest {
    uint32_t struct_size;  /* at least 16 */
    uint32_t alpha_q16;    /* blend phase 1..65535; a local view ignores it */
    uint16_t x, y, w, h;   /* the pass rectangle in VRAM pixels */
} RenderPassRequest;

/* Non-zero: the pass made an image worth keeping. */
typedef int32_t (*RenderPassDrawFn)(CPUState* ctx, void* user, uint32_t alpha_q16);

/* Status codes of the transaction and of the renderer's availability. */
enum {
    RENDER_PASS_READY = 0,
    RENDER_PASS_GL_CANNOT = 1,
    RENDER_PASS_GL_REFUSES = 2,
    RENDER_PASS_DISABLED = 3,
    RENDER_PASS_MODE = 4,
    RENDER_PASS_SHED = 5,
    RENDER_PASS_BUSY = 6
};

/* The renderer's account of its begin, field names as the debug server's. */
typedef struct PassBeginDiag {
    const char* reason;
    const char* resource;
    uint32_t status, fbo_status, gl_error_before, gl_error;
    int32_t active, open_gen, generation, valid, promoted, hr_scale, out_scale, source_path, wide;
    int32_t requested_w, requested_h, capture_w, capture_h;
    int32_t gen_x, gen_y, gen_w, gen_h;
} PassBeginDiag;

typedef struct RenderPassAttempt {
    const char* reason;  /* null while the attempt runs */
    uint64_t attempt;
    uint64_t plan;
    uint64_t guest_cycle;
    uint32_t status;
    uint32_t alpha_q16;
    uint32_t struct_size;
    uint16_t x, y, w, h;
    PassBeginDiag gl;
} RenderPassAttempt;

typedef struct RenderPassStats {
    uint64_t plans, planned, wanted, refused;
    uint64_t pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused;
    RenderPassAttempt last_failure;
    uint64_t passes, local_views, local_attempts;
    uint64_t aborted, discarded, watchdog, vram_leaks, device_reads;
    uint32_t last_device_read, last_device_read_width;
    uint64_t nesting_repairs;
    char last_abort_detail[192];
    uint64_t verify_checks, verify_mismatch;
    uint64_t spans, span_failures;
    uint64_t dropped[RENDER_PASS_REFUSALS];  /* spu, cd, timer, dma, gpu, other */
    double last_pass_ms, avg_pass_ms, avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
    uint64_t guest_cycles_last;
    int32_t disabled;
    int32_t watchdog_fired;
} RenderPassStats;

/* A pass: 1 when its image was kept, 0 when refused, discarded or faulted
 * (the reason in last_failure for refusals). */
int32_t psx_mod_render_pass(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user);
/* A netplay player's local view: the request's alpha is ignored (0). */
int32_t psx_mod_render_local_view(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn,
                                  void* user);
int32_t psx_mod_render_pass_status(void);
int32_t psx_mod_render_local_view_status(void);
/* 1 while a local view's callback may run. */
int32_t psx_mod_local_view_scope(void);
/* Inside a pass only: interprets guest code from start until end is
 * reached; 1 when it was. */
int32_t psx_mod_run_guest_span(CPUState* ctx, uint32_t start, uint32_t end);
/* Inside a pass only: the GTE's camera for the pass (a checked pose) or its
 * view offset. */
int32_t psx_mod_render_view(const GteRenderPose* pose);
int32_t psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z);
int32_t psx_mod_set_render_pass_netplay(int32_t flag);
int32_t render_pass_netplay_enabled(void);
int32_t psx_mod_set_render_pass_flip(int32_t v);

/* The statistics, the dropped-write counters filled in; null does nothing. */
void render_pass_get_stats(RenderPassStats* out);
/* Once at start-up: passes enabled again, every count and record zeroed. */
void render_pass_reset_session(void);

#ifdef __cplusplus
}
#endif

#endif
