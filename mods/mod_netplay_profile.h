// The title's netplay profile: the fixed rules under which a title may be
// played online, which a game module registers. No module of this build
// registers one yet, so every title plays under the rules of no profile.
#pragma once

extern "C" {

// 1 without a profile, else whether the profile allows rollback.
int psx_mod_netplay_rollback_supported(void);

}  // extern "C"
