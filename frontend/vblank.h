// The host's per-frame work: the GPU calls sdl_vblank_present at every guest
// vertical blank, on the emulation thread. There is no host main loop; the
// guest stands still while the callback runs, so every wait in it (pacing,
// the pause loops of menus) stops the guest.
#pragma once

#include <cstdint>

extern "C" {

// What the body tells the callback about the frame.
typedef struct VblankHostResult {
    uint32_t netplay_active;   // the netplay steps after the present apply
    uint32_t present_skipped;  // the frame ended without presenting (headless or decimated)
    int32_t pad_override;      // pad word for the netplay barrier; -1 none
} VblankHostResult;

void sdl_vblank_present(void);
VblankHostResult sdl_vblank_present_body(void);
// The body's controller input: every local pad resolved into the SIO (held
// released in headless runs), then the pads the environment holds.
void vblank_controller_input_step(void);

// ---- the projection ---------------------------------------------------------------------
// The field-of-view scale (1.0: the console's), which start-up stores and
// every VBlank hands to the GTE.
extern double g_fov_scale;

// ---- load acceleration and the movie skip (settings and state) -------------------------
extern int32_t g_turbo_loads_enabled;
extern int32_t g_turbo_load_release_frames;
extern uint8_t g_auto_skip_fmv;
extern int32_t g_fmv_skip_total_table;  // guest address of the movie frame totals, 0 none
extern int32_t g_fmv_skip_movie_id;     // guest address of the current movie's id byte
extern int32_t g_fmv_skip_end_total;
extern uint8_t g_fmv_skip_no_xa;        // skip movies without XA audio too
extern int32_t g_fmv_skip_no_xa_hold;
// 1 when this frame runs accelerated (load acceleration, movie skip or
// fast-forward).
extern int32_t s_presentation_fast_forward;

// One record per change of the loading state, in a ring of 512.
typedef struct LoadTransitionEntry {
    uint32_t vblank;        // low 32 bits of s_frame_count
    uint32_t ticks_ms;
    uint16_t load_run;      // consecutive loading vblanks, clamped; 0 when not loading
    uint8_t data_read;
    uint8_t loading;
    uint8_t accelerated;
} LoadTransitionEntry;
#define PSX_LOAD_TRANSITION_RING 512u
uint64_t load_transition_total(void);
// Entry seq (0-based); 0 when it is no longer or not yet in the ring.
int load_transition_get(uint64_t seq, LoadTransitionEntry* out);

// Clears the per-session state of the fast-forward and load phases.
void vblank_session_reset(void);

}  // extern "C"
