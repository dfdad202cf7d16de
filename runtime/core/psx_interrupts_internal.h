// The interrupt controller's and exception delivery's state, for the
// controller (psx_interrupts.cpp) and the snapshot code that will write it.
// Nothing else but its tests includes it.
#pragma once

#include <cstdint>

// Everything that decides when the vblank comes and whether, when and where
// the next interrupt is delivered; interrupts_init puts all of it back to
// power-on, and interrupts_resync_after_restore clears what a restored
// machine must not inherit. Outside it, on purpose:
// - I_STAT and I_MASK (i_stat, i_mask, psx_mmio.h) and the escape and
//   resume globals of psx_interrupts.h, which translated code, the
//   dispatchers and the traps read and write;
// - the host's side of a delivery: the jump buffer of the innermost
//   handler's frame, the CAUSE word mirrored into and the audio pump;
// - the host-call depth, the environment switches and the counters, which
//   are host bookkeeping and diagnostics.
struct InterruptsState {
    // ---- the vblank clock, and the card transfer whose progress holds it back
    uint32_t cycles_since_vblank = 0;
    uint32_t last_sio_seq_seen = 0;
    uint64_t last_sio_progress_cycle = 0;
    // ---- exception nesting, and the gap a handler's return leaves before the next delivery
    uint8_t in_exception = 0;
    int32_t exception_nest_depth = 0;
    uint64_t post_exception_cooldown_until = 0;  // 0: none
    // ---- a guest thread switch postponed to a later check
    uint8_t defer_switch_pending = 0;
    uint32_t defer_switch_target = 0;
    uint32_t defer_switch_from = 0;
    // ---- where the check resumes, and where and when the last counted one was
    uint32_t compiled_interrupt_resume_pc = 0;
    uint32_t last_interrupt_check_pc = 0;
    uint64_t last_interrupt_check_cycle = ~0ull;
};
// Hidden, so that position-independent code addresses it directly, as a
// file's own static: the device's hot queries read it.
extern InterruptsState g_interrupts_state __attribute__((visibility("hidden")));
