// Frame generation's recording on the render thread: while it is on, the
// replay of the command ring copies the draw and state commands of each
// guest frame into a ring of four recorded frames, keeps one record per
// triangle with the vertex sources the GPU's triangle preparation sent
// ahead of it, and closes a frame (a rotation) when drawing moves to
// another display buffer or the buffer drawn is presented. The newest two
// closed frames are what in-between frames are made from. For
// render/framegen, render/gl and their tests.
#pragma once

#include <stdint.h>

#include "render/gl/gl_rt_ring.h"

extern "C" {

// ---- recorded frames ------------------------------------------------------------------
// The drawing state when a frame's recording began: the renderer's mirrors
// in this order.
typedef struct FgGpuState {
    int32_t semi_en, semi_mode, mask_set, mask_check;
    int32_t tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;
    int32_t mod_r, mod_g, mod_b, mod_raw;
    int32_t area_x1, area_y1, area_x2, area_y2;
    int32_t off_x, off_y;
    int32_t wide_on, wide_base;
    int32_t view_enabled, view_shift, view_pad_left, view_pad_right;
    int32_t flat_bd, vp_w, bg_full;
} FgGpuState;

// One triangle of a closed frame; positions relative to the display
// buffer's origin. Triangles of equal view share a drawing area and are
// fitted as one camera view; key also hashes what was drawn.
typedef struct FgPrim {
    int32_t cmd;  // the recorded command
    uint32_t key, view;
    float area[4];
    uint32_t src[3];  // vertex source identities, 0 none
    float sx[3], sy[3];
    float pos[9];  // camera-space x, y, z per vertex
    float proj[3]; // projection-plane distance per vertex
} FgPrim;

typedef struct FgPrimList {
    FgPrim* items;
    uint32_t count, capacity;
} FgPrimList;

// A triangle of the frame being recorded, in VRAM coordinates.
typedef struct FgRawPrim {
    int32_t cmd;
    uint32_t key;
    uint32_t src[3];
    float x[3], y[3];
    float pos[9];
    float proj[3];
    int32_t area[4];
} FgRawPrim;

// Each recorded command is an 8-byte head (i16 opcode, i16 tag, u32
// payload length) and the payload padded to 4 bytes.
typedef struct FgFrame {
    uint8_t* cmds;
    uint64_t cmd_bytes, cmd_cap;
    uint32_t* cmd_offsets;
    uint32_t cmd_count, cmd_offsets_cap;
    FgPrimList prims;      // built at rotation
    int32_t* cmd_prim;     // per command its prim, -1 none
    uint32_t cmd_prim_cap;
    FgGpuState state;
    int32_t valid;         // closed by a rotation and converted completely
    int32_t wide_present;  // the closing flip presented the native-wide surface
    int32_t display[4];    // x, y, w, h in VRAM
    int32_t wide_w, wide_off, out_scale;
    int32_t present_arg0, present_arg1;
} FgFrame;

#define FG_HASH_SEED 0x811c9dc5u
#define FG_SOURCE_BYTES 84

// ---- the ring (render thread) -----------------------------------------------------------
extern FgFrame s_fg_l[4];
extern int32_t s_fg_cur, s_fg_newer, s_fg_older;
// Older and newer entry of the last scheduled in-between sequence, -1 none.
extern int32_t s_fg_pa, s_fg_pb;
// The frame being recorded began before a reset and is discarded.
extern int32_t s_fg_partial;
// The ring lost its context hand-over or texture mode; the next flip
// rebuilds it.
extern int32_t s_fg_broken;
extern int32_t s_fg_have_last;
// Sequences abandoned because the ring needed their frames.
extern uint64_t s_fg_flushed;
// The display buffers (x, y, w, h) oldest first, and the one drawn (-1 not known).
extern int32_t s_fg_buf[4][4];
extern int32_t s_fg_nbuf, s_fg_cur_buf;
// Pending triangles of the frame being recorded.
extern FgRawPrim* s_fg_raw;
extern uint32_t s_fg_nraw, s_fg_rawcap;
// The latched precise coordinates (16.16) and source record.
extern int32_t s_fg_pc[6];
extern int32_t s_fg_pc_valid;
extern uint8_t s_fg_src[FG_SOURCE_BYTES];
extern int32_t s_fg_src_valid;
extern uint64_t s_fg_src_seen;

// ---- lists and hashing --------------------------------------------------------------------
void fg_prims_reset(FgPrimList* list);
void fg_prims_free(FgPrimList* list);
// 0 with the list unchanged when memory runs out.
int32_t fg_prims_add(FgPrimList* list, const FgPrim* prim);
// FNV-1a over the words' bytes, low byte first.
uint32_t fg_hash(uint32_t seed, const uint32_t* words, uint32_t count);

// ---- recording ------------------------------------------------------------------------------
// Switches recording; the ring starts afresh on every change. On the
// thread that owns the ring: the render thread, or any while it is stopped.
void fg_record_enable(int32_t on);
// All frames unusable, the display buffer forgotten, recording restarted.
void fg_ring_reset(void);
// The renderer's drawing state as a frame records it.
FgGpuState fg_state_now(void);
// One replayed command, before it runs; only while recording.
void fg_record(const RtCommandHeader* header, const void* payload);
// Closes the frame being recorded and starts the next.
void fg_rotate(void);
// The presented rectangle, at each flip: the display-buffer table.
void fg_display_note(int32_t x, int32_t y, int32_t w, int32_t h);
// A recorded command's head and payload by index; null past the end.
const uint8_t* fg_frame_cmd(const FgFrame* f, uint32_t index, uint16_t* opcode, uint16_t* tag, uint32_t* bytes);

}  // extern "C"
