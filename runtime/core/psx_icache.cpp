// Instruction-cache model. Minimal form: fetches cost nothing.
#include "runtime/core/psx_translated.h"

extern "C" {
void psx_icache_reset(void) {}
void psx_icache_fetch(CPUState*, uint32_t) {}
}
