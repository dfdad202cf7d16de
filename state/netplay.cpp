// Netplay interface of the machine core: the engine is absent, so recovery
// always declines.
#include "state/netplay.h"

extern "C" {
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
}
