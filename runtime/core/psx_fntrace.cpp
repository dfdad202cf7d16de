// Function-entry trace and game-start detection. Minimal form: no rings yet,
// and nothing detects the start; the flag is kept for savestates.
#include "runtime/core/psx_fntrace.h"

extern "C" {
static int s_game_started = 0;

void fntrace_record(CPUState*, uint32_t) {}
int fntrace_is_game_started(void) { return s_game_started; }
int fntrace_restore_game_started(int flag)
{
    s_game_started = flag != 0;
    return s_game_started;
}
}
