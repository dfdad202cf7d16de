// State of the cycle batch. The helpers themselves live in psx_cyc.h so that
// every translated source file carries its own copy.
#include "runtime/core/psx_cyc.h"

extern "C" {
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
}
