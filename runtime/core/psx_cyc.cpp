// State of the cycle batch. The helpers themselves live in psx_cyc.h so that
// every translated source file carries its own copy.
#include "runtime/core/psx_cyc.h"

#include "runtime/core/psx_translated.h"

#include <cstddef>

extern "C" {
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;

// Every mode at its quiet value but the load-delay and poll-proof switches,
// read from the environment at the first load.
PsxModes g_psx_modes = {
    .local_acc = nullptr,
    .event_step_conservative = 0,
    .ls_replay_active = 0,
    .gcs_recip_q16 = 0x10000u,
    .in_device_service = 0,
    .ls_mode = 0,
    .ds_recording = 0,
    .load_delay = -1,
    .bus_recovering = 0,
    .fast_form = 1,
    .pgxp_active = 0,
    .precise_slice = 0,
    .poll_proof = -1,
    .spare = {0, 0},
};
}

// The helpers read the modes as words: each group must fill its words.
static_assert(sizeof(PsxModes) == 64 && alignof(PsxModes) == 64);
static_assert(offsetof(PsxModes, event_step_conservative) == 8 && offsetof(PsxModes, ls_replay_active) == 12);
static_assert(offsetof(PsxModes, gcs_recip_q16) == 16 && offsetof(PsxModes, in_device_service) == 20);
static_assert(offsetof(PsxModes, ls_mode) == 24 && offsetof(PsxModes, ds_recording) == 28);
static_assert(offsetof(PsxModes, load_delay) == 32 && offsetof(PsxModes, bus_recovering) == 36);
static_assert(offsetof(PsxModes, fast_form) == 40 && offsetof(PsxModes, pgxp_active) == 44);
static_assert(offsetof(PsxModes, precise_slice) == 48 && offsetof(PsxModes, poll_proof) == 52);

extern "C" uint32_t psx_tc_run_cycles(CPUState* ctx, const uint32_t* masks, uint32_t n)
{
    return psx_cyc_steps_cycles(ctx, masks, n);
}
