// The runtime's cycle helpers compiled against this file's own copies of the
// globals they read, set as inside translated code with every fast-path mode
// holding: each charge then only adds to the batch.
#define g_psx_modes tc_model_modes
// The renames must stand before psx_cyc.h is included: a helper compiled without them would read
// and charge the runtime's own globals.
#define g_psx_cyc_batch tc_model_batch
#define g_psx_cyc_batch_limit tc_model_batch_limit
#define g_psx_cyc_bb_defer tc_model_bb_defer
#define psx_cycle_count tc_model_cycle_count
#define psx_next_service_cycle tc_model_next_service_cycle
#define psx_devices_service_to_now tc_model_devices_service_to_now
#define psx_advance_cycles_slow tc_model_advance_cycles_slow
#define g_psx_gcs_frac tc_model_gcs_frac
#define psx_load_delay_enabled tc_model_load_delay_enabled
#define g_psx_ram tc_model_ram
#define g_psx_ram_mask tc_model_ram_mask
#define psx_cyc_load_word_slow tc_model_load_word_slow
#define psx_cyc_load_half_slow tc_model_load_half_slow
#define psx_cyc_load_lanes tc_model_load_lanes
#define psx_cyc_load_byte_slow tc_model_load_byte_slow
#include "tools/translator/block_model.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_cyc.h"

extern "C" {
uint32_t tc_model_batch = 0;
uint32_t tc_model_batch_limit = 0;
int32_t tc_model_bb_defer = 1;
uint64_t tc_model_cycle_count = 0;
// The largest 64-bit value, so no cycle count can go past the next service.
uint64_t tc_model_next_service_cycle = ~0ull;
uint32_t tc_model_gcs_frac = 0;
uint8_t* tc_model_ram = nullptr;
uint32_t tc_model_ram_mask = 0;
PsxModes tc_model_modes;
// Only a charge that leaves the batch reaches these; the model's never do.
void tc_model_devices_service_to_now(void) { std::abort(); }
void tc_model_advance_cycles_slow(uint32_t) { std::abort(); }
}

namespace KestravinV4::translator {

namespace {

// Loads s into a scratch context, runs op on it and copies the same five fields back, so s is both
// input and result. The tc_model_ globals are shared by every call, so two runs must not overlap.
template <class Op>
uint32_t run(Score& s, Op op)
{
    CPUState ctx;
    std::memset(&ctx, 0, sizeof ctx);
    std::memcpy(ctx.load_countdown, s.cd, sizeof s.cd);
    ctx.stall_index = s.stall;
    ctx.last_retired = s.last;
    ctx.inflight_target = s.target;
    ctx.inflight_latency = s.latency;
    std::memset(&tc_model_modes, 0, sizeof tc_model_modes);
    tc_model_modes.gcs_recip_q16 = 0x10000u;
    tc_model_modes.load_delay = 1;
    tc_model_modes.fast_form = 1;
    // Stops the translator if the modes set above no longer satisfy the runtime's own test for the
    // fast path.
    if (!psx_tc_modes_quiet())
        std::abort();
    // The batch outlives a call; clearing it makes the return value the charge of this op alone.
    tc_model_batch = 0;
    op(&ctx);
    std::memcpy(s.cd, ctx.load_countdown, sizeof s.cd);
    s.stall = ctx.stall_index;
    s.last = ctx.last_retired;
    s.target = ctx.inflight_target;
    s.latency = ctx.inflight_latency;
    // Cycles counted here went past the batch, and the returned charge would be too small.
    if (tc_model_cycle_count != 0)
        std::abort();
    return tc_model_batch;
}

}  // namespace

// The scoreboard left in s is where the next call starts, so a block's instructions must be
// modelled in order.
uint32_t model_step(Score& s, uint32_t mask)
{
    return run(s, [mask](CPUState* c) { psx_cyc_step(c, mask); });
}

uint32_t model_ram_load(Score& s, uint32_t dest, uint32_t srcmask)
{
    return run(s, [dest, srcmask](CPUState* c) { psx_cyc_load_fast_timing(c, dest, srcmask); });
}

uint32_t model_ram_byte_load(Score& s, uint32_t dest, uint32_t srcmask, uint32_t& latency)
{
    // The step's charge lands in the batch, while the load's own latency goes out through the
    // captured reference and is not added to the return value.
    return run(s, [&](CPUState* c) {
        psx_cyc_load_step(c, dest, srcmask);
        latency = psx_cyc_ram_load_start(c);
        c->inflight_target = (uint8_t)dest;
    });
}

}  // namespace KestravinV4::translator
