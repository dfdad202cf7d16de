// The OpenGL renderer over its render thread (gl_rt_backend.cpp): the
// renderer-level acquire, the command format the recording table writes
// into the ring, the producer's mirror that answers queries without an
// acquire, and the replay of a record through the direct operations. For
// render/gl and its tests only.
#pragma once

#include <stdint.h>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt_ring.h"
#include "runtime/gpu/gpu_renderer.h"

extern "C" {

// ---- commands -------------------------------------------------------------------------
// Opcodes of the ring's records. Every payload is a row of 32-bit
// little-endian fields in argument order: integers as i32, 16-bit values
// zero-extended, floats as IEEE singles.
enum RthOp : uint16_t {
    RTH_SEMI = 1, RTH_MASK_BITS = 2, RTH_TEXTURE_WINDOW = 3, RTH_COLOR_MOD = 4, RTH_PRECISE_TRI = 5,
    RTH_PERSPECTIVE_TRI = 6, RTH_FILL = 7, RTH_COPY = 8,
    RTH_FLAT_TRI = 9, RTH_GOURAUD_TRI = 10, RTH_TEX_TRI = 11, RTH_SHADED_TEX_TRI = 12, RTH_FLAT_RECT = 13,
    RTH_TEX_RECT = 14, RTH_TEX_RECT_SCALED = 15, RTH_LINE = 16, RTH_SHADED_LINE = 17,  // carry the draw tag
    RTH_VRAM_WRITE = 18, RTH_TRANSFER_IN = 19, RTH_DRAW_AREA = 20, RTH_DRAW_OFFSET = 21,
    RTH_WIDE_CONFIGURE = 22, RTH_WIDE_VIEW = 23, RTH_WIDE_TARGET = 24, RTH_WIDE_TARGET_OFF = 25,
    RTH_WIDE_CLEAR = 26, RTH_WIDE_CLEAR_MARGINS = 27,
    RTH_PROJECTED_TRI = 28, RTH_WIDE_TRI_RECOVERY = 29, RTH_INTERP_SUSPENDED = 30,
    RTH_PRESENT_VRAM = 31, RTH_PRESENT_WIDE = 32, RTH_WS_VIEW_STATE = 33, RTH_FBO_PEEK = 34,
    RTH_DYN_STEP = 36, RTH_FRAME_BOUNDARY = 37, RTH_FG_SOURCE = 38,
    RTH_DEPTH_TRI = 39, RTH_HD_NOTE = 40, RTH_DITHER = 41,
};

// The draw tag in the flags of the draw commands: bit 0 classified, bit 1
// tagged, bits 2-3 the backdrop class.
#define RTH_TAG_VALID  1u
#define RTH_TAG_TAGGED 2u

// The present record in front of the images it carries (31 and 32).
#define RTH_PRESENT_HEAD 80
#define RTH_PRESENT_IMAGES 4 /* OSD, volume, rewind overlay, save-state menu */

// ---- threaded state (set up by the render thread's start) ------------------------------
extern uint8_t s_rth_on;           // 1 while the renderer runs threaded
extern uint16_t* s_rth_vram_pub;   // the emulated GPU's VRAM, the public CPU copy
extern uint16_t* s_rth_vram_priv;  // the render thread's CPU copy

// ---- the producer's mirror --------------------------------------------------------------
extern int s_rthm_scale;
extern int s_rthm_area[4];
extern int s_rthm_wide_w, s_rthm_wide_off;
extern int s_rthm_base[GL_WIDE_SLOTS];
extern int s_rthm_cur;
// The widescreen view state last sent with RTH_WS_VIEW_STATE (-1 after a
// seed), and the render thread's copies of it.
extern int s_rthe_flat_bd, s_rthe_vp_w, s_rthe_bg_full;
extern int s_rths_flat_bd, s_rths_vp_w, s_rths_bg_full;
// The widescreen view state and the drawn primitive's backdrop class and
// tag as the GL-owning thread is to see them: on the render thread the
// copies the replay keeps, elsewhere the engine's own answers.
int ws_view_flat_backdrop(void);
int ws_view_local_width(void);
int ws_view_full_composite(void);
int ws_prim_backdrop_class(void);
int ws_prim_tagged(void);
// The recorded draw's class, while its replay runs: taken from the header
// flags before the command runs (s_rthx_prim is cleared after it).
extern int s_rthx_prim, s_rthx_tagged, s_rthx_backdrop;
void rth_take_draw_tag(uint16_t flags);
// Presents recorded, presents the replay dropped.
extern uint64_t s_rth_presents, s_rth_presents_stale;
// The previous present the replay saw was dropped (two never are in a row).
extern uint8_t s_rth_present_skipped;

// The overlay images of the present being replayed: while active, the
// present path takes them from here instead of asking the host.
typedef struct RthOverlay {
    int active;
    int osd_needs_present;
    const uint32_t* image[RTH_PRESENT_IMAGES];
    int width[RTH_PRESENT_IMAGES], height[RTH_PRESENT_IMAGES];
    float rewind_slide;
} RthOverlay;
extern RthOverlay s_rth_ov;

// ---- the renderer over the ring -----------------------------------------------------------
extern const GrBackend GL_RT_BACKEND;

// Takes the renderer from the render thread: only while threaded, off the
// render thread and not yet held. Everything recorded has run when it
// returns, and the CPU copy in use is the public one again (under HD-native
// authority the render thread's copied over it first). The hold lasts
// until a frame boundary finds the renderer eligible again.
void gl_rth_acquire(const char* reason);
// Whether the calling operation records: threaded, not on the render
// thread, not held, and the display not 24-bit (which acquires, "depth24").
// With a wide surface configured it also sends the widescreen view state
// when that changed.
int rth_record_mode(void);
// The mirror seeded from the direct state: at the start and after a hold.
// seed_view also forgets the widescreen view state last sent.
void rth_mirror_seed(int seed_view);
// A present recorded with its overlay images (op RTH_PRESENT_VRAM with 6
// arguments, RTH_PRESENT_WIDE with 4); 0 when the ring refused it.
int rth_record_present(int op, int argc, const int32_t* argv);
// A projected triangle recorded with the draw tag; 0 when the ring
// refused it.
int rth_record_projected(const GlProjVertex* tri, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int raw,
                         int semi, int perspective);
// The present of a replayed record, its images taken from the record.
int rth_present_payload(int op, const uint8_t* payload);
// A replayed present shown, or dropped (counted stale): a renderer two or
// more frames behind drops one, but never two in a row.
void rth_present_or_drop(uint16_t op, const uint8_t* payload, int drop);
// snprintf appending at len into buf of size: the length written or
// needed so far (for the diagnostic texts).
__attribute__((format(printf, 4, 5))) int rth_text_append(char* buf, int size, int len, const char* fmt, ...);
// The overlay record filled from a present's payload (active), without
// presenting: a generated frame shows the overlays of its real frame.
void rth_overlay_load(const uint8_t* payload);
// One record run through the direct operations: 1 when the opcode is
// one the replay knows.
int rth_exec_record(const RtCommandHeader* header, const void* payload);
// The render thread's callbacks (gl_rt_thread.cpp): a record replayed,
// presents dropped while the replay is two frames late (never two in a
// row); the GL context made current on (take 1) or released from the
// calling thread, the only way it moves.
void gl_rth_exec(void* user, const RtCommandHeader* header, const void* payload);
void gl_rth_ctx(void* user, int32_t take);
// Frame-cost measurement on the render thread (gl_rt_measure.cpp): whether
// it is asked for; a measured frame opened at the first command after a
// boundary, closed at the boundary's command, spoilt when the context
// leaves the render thread inside it; and everything forgotten at stop, on
// the thread that then owns the context, and when the context is dropped.
// The swap adds its time on the render thread to s_rthf_swap_ns, which the
// cost leaves out.
int rthf_wanted(void);
void rthf_open(void);
void rthf_close(void);
void rthf_taint(void);
void rthf_reset(void);
// Frame generation's in-between frames are left out of the open frame:
// its time and GPU work between pause and resume do not count.
void rthf_pause(void);
void rthf_resume(void);
extern uint64_t s_rthf_swap_ns;
// ---- the present thread (gl_rt_present.cpp) -------------------------------------------------
// Slots rotate between the thread that draws (current), a queue and the
// present thread; fences order the GPU work on both sides.
typedef struct PtStats {
    uint64_t submits, presents;
    uint64_t waits;           // submits that waited for a free slot
    uint64_t wait_ns, present_ns, present_max_ns;
    int32_t slots;
    int32_t queued_high;      // the longest queue seen
} PtStats;
typedef struct PtConfig {
    int32_t slots;                                               // 2..4
    int32_t (*context)(void* user, int32_t take);                // 1 made current
    uint64_t (*present)(void* user, int32_t slot, uint64_t fence);  // the slot's done fence
    void (*dispose)(void* user, uint64_t fence);                 // optional
    void* user;
} PtConfig;
// 1 when the thread runs with its context current.
int pt_start(const PtConfig* config);
// Presents everything queued, then ends the thread.
void pt_stop(void);
int pt_running(void);
// The slot being drawn, -1 while not running.
int pt_current(void);
// Queues the current slot with fence and makes the next free one current,
// waiting while none is; that slot's done fence goes to done_fence (or is
// disposed of without one). The new slot, -1 while not running.
int pt_submit(uint64_t fence, uint64_t* done_fence, uint64_t* wait_ns);
void pt_drain(void);
// Zeroed until the first start.
void pt_get_stats(PtStats* out);
extern uint8_t s_pt_on;          // 1 while the present thread runs
extern int s_pt_interval_gen;    // bumped by the swap-interval setter
// The GL side: started from the render thread's start when asked for and
// window and context exist (printing one line of how it went), ended at
// its stop on the thread that owns the main context; the current slot's
// framebuffer at the window size (0 when not running), made on demand; the
// swap handed to the present thread (0 when it does not run).
void pt_gl_start(void);
void pt_end(void);
GLuint pt_target_fbo(void);
int pt_swap(void);

// A replacement-texture note given to the tracker (kinds GR_HD_NOTE_*).
void hd_note_exec(int kind, int a, int b, int c, int d, int e, int f);

// The present path's overlay sources: the replayed present's while one
// runs, else the host's.
void rth_overlay_image(int which, const uint32_t** px, int* w, int* h);
int rth_osd_needs_present(void);
double rth_rewind_slide(void);

}  // extern "C"
