// Start-up's choice among the mod runtime's netplay commits. The lobby of
// this build never offers anything, so with --netplay the LAN or the own-view
// commit runs; the choice is still made as a connected lobby would need it.
#include "frontend/netplay_mods.h"

#include <cstdio>

#include "frontend/display.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_runtime.h"
#include "state/netplay_lobby.h"

uint32_t netplay_aspect_index(int64_t num, int64_t den)
{
    if (num < 1 || den < 1)
        return 0;
    if (num * 9 == den * 21)
        return 2;
    return num * 9 == den * 16 ? 1 : 0;
}

bool netplay_commit_mods(const std::string& disc, std::string* error)
{
    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    if (!profile) {
        if (!KestravinV4::mod_runtime_netplay_content_negotiation())
            return KestravinV4::mod_runtime_commit_netplay_view(disc, error);
        return caps->valid ? KestravinV4::mod_runtime_commit_for_netplay(disc, error)
                           : KestravinV4::mod_runtime_commit_for_direct_netplay(disc, error);
    }
    // The joining peer plays in the host's aspect.
    const uint32_t index = caps->valid ? netplay_aspect_index(caps->aspect_num, caps->aspect_den)
                                       : netplay_aspect_index(g_video_aspect_num, g_video_aspect_den);
    if (!psx_mod_netplay_set_aspect(index))
        psx_mod_netplay_set_aspect(0);
    if (!KestravinV4::mod_runtime_commit_netplay(disc, error))
        return false;
    if (profile->aspect_mask != 0) {
        static const int32_t k_aspects[3][2] = {{4, 3}, {16, 9}, {21, 9}};
        const int32_t* aspect = k_aspects[psx_mod_netplay_aspect()];
        g_video_aspect_num = aspect[0];
        g_video_aspect_den = aspect[1];
        std::printf("kestravin: mod selected fixed display aspect %u:%u\n", unsigned(aspect[0]), unsigned(aspect[1]));
    }
    return true;
}
