// What the machine core and the GPU use of the widescreen engine. The engine
// is not built: nothing is widened, no list is pre-read and no packet is
// tagged, so every hook leaves the guest's picture as it is.
#pragma once

#include <cstdint>

extern "C" {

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

}  // extern "C"
