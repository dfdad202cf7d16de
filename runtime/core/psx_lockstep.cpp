// Lockstep load/store verification: its mode flags, off in this build until configured.
#include "runtime/core/psx_cyc.h"

extern "C" {
int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
}
