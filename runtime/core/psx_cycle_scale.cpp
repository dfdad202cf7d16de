// Guest cycle scale: CPU charges are scaled by a Q16 factor; device time never is.
#include "runtime/core/psx_cyc.h"

extern "C" {
uint32_t g_psx_gcs_recip_q16 = 0x10000u;
uint32_t g_psx_gcs_frac = 0;
}
