// config.ini's [KeyMap] through the loader start-up calls, read from a
// memory file. Every action's label must be a text the save-state menu can
// draw (upper case, digits and the few signs it has), and matching any key
// against any action must stay inside the map.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "frontend/input/host_keymap.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Unknown key names are reported on standard error, one line each.
    static std::FILE* const quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    static kv_fuzz::MemFile file("config.ini");
    file.set(data, size);
    host_keymap_load(file.path().c_str());
    static uint8_t keys[512];
    std::memset(keys, 1, sizeof keys);
    for (int a = -1; a <= HOST_KEY_ACTIONS; a++) {
        char label[64];
        host_keymap_label(a, label, sizeof label);
        const size_t n = std::strlen(label);
        if (n >= sizeof label)
            std::abort();
        for (size_t i = 0; i < n; i++)
            if (label[i] < 0x20 || label[i] > 0x7A)
                std::abort();
        host_keymap_down(a, keys, KMOD_LCTRL);
        host_keymap_match_event(a, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT);
    }
    return 0;
}
