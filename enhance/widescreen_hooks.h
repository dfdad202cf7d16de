// What the machine core and the GPU use of the widescreen engine. The engine
// is not built: nothing is widened, no list is pre-read and no packet is
// tagged, so every hook leaves the guest's picture as it is.
#pragma once

#include <cstdint>

extern "C" {

// ---- state the GPU core writes ------------------------------------------------
// Frame-buffer x bases the guest has displayed (GP1 0x05), at most four,
// oldest first.
#define WS_FB_BASES 4
extern int32_t ws_fb_base[WS_FB_BASES];
extern int32_t ws_fb_n;
// A display origin x: joins the list unless already held; a new value while
// four are held drops the oldest.
void gpu_ws_note_fb_base(int32_t x);

// ---- the ordering-table walk -------------------------------------------------
// Node rank back to -1 before a walk begins and after it ends or is cancelled.
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
// Reads the list ahead of the walk to group its UI packets; 1 when it did.
int gpu_ws_prepass_linked_list(uint32_t addr);
// Checks a header and a node's words against the prepass.
void gpu_ws_validate_linked_list_header(uint32_t addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t addr, uint32_t count);
// The rank a restored walk resumes at.
void gpu_ws_restore_linked_list_rank(int rank);
// The node whose words GP0 receives next (keys the packet's widescreen class).
void gpu_set_gp0_linked_list_node(uint32_t addr, uint32_t count);

// ---- wide surfaces -----------------------------------------------------------
// 1 (the start value): backdrop primitives are stretched horizontally in
// wide surfaces.
extern int g_ws_bd_stretch_on;
// Below 1: stretch by the wide width over the 4:3 width; else by this many
// percent.
extern int g_ws_bd_stretch_pct;
// 1 when the primitive now being drawn (keyed by its GP0 packet's guest
// address and the frame) is part of the backdrop; nothing is, while the
// engine is not built.
int psx_ws_prim_in_backdrop(void);

}  // extern "C"
