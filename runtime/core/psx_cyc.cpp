// State of the cycle batch. The helpers themselves live in psx_cyc.h so that
// every translated source file carries its own copy.
#include "runtime/core/psx_cyc.h"

#include "runtime/core/psx_translated.h"

extern "C" {
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
}

extern "C" uint32_t psx_tc_run_cycles(CPUState* ctx, const uint32_t* masks, uint32_t n)
{
    return psx_cyc_steps_cycles(ctx, masks, n);
}
