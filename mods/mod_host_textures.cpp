// Replacement textures for plugins: a plugin points the texture-pack
// session at a pack folder the player selected as one of its feature's
// resources, switches dumping and reloads the pack. The folder always comes
// from the committed plan, never from the plugin itself. Each call only
// reaches the session's configuration entry points and says what happened
// on the console, since a plugin has nowhere else to show it.
#include <cstdio>

#include "enhance/hd_textures.h"
#include "mods/mod_runtime.h"

extern "C" {

int psx_mod_set_hd_texture_pack(const char* resource, int replacements, int dump)
{
    char folder[4096];
    if (!psx_mod_current_resource_path(resource, folder, sizeof folder)) {
        std::fprintf(stderr, "kestravin: HD textures require a selected pack folder\n");
        return 0;
    }
    char error[512];
    if (!gpu_hd_textures_configure(folder, replacements, dump, error, sizeof error)) {
        std::fprintf(stderr, "kestravin: HD textures: %s\n", error);
        return 0;
    }
    std::printf("kestravin: HD textures: %s (replacements %s, dumping %s)\n", folder, replacements ? "on" : "off",
                dump ? "on" : "off");
    return 1;
}

int psx_mod_set_hd_texture_dump(int on)
{
    GpuHdTextureDiag diag;
    gpu_hd_textures_get_diag(&diag);
    if (!diag.active || !diag.root || !diag.root[0])
        return 0;
    gpu_hd_textures_set_dump_enabled(on);
    return 1;
}

int psx_mod_reload_hd_texture_pack(void)
{
    char error[512];
    const int result = gpu_hd_textures_reload(error, sizeof error);
    if (!result)
        std::fprintf(stderr, "kestravin: HD textures: %s\n", error);
    return result;
}

}  // extern "C"
