// Without a registered profile nothing restricts the session.
#include "mods/mod_netplay_profile.h"

extern "C" {

int psx_mod_netplay_rollback_supported(void) { return 1; }

}  // extern "C"
