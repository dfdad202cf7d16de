// Dispatcher and dispatch tables. Minimal form: direct calls are always allowed.
#include "runtime/core/psx_translated.h"

extern "C" {
uint32_t g_psx_cps_mode = 0;
int psx_game_text_native_ok(uint32_t) { return 1; }
}
