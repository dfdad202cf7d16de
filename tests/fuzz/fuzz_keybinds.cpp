// keybinds.ini through the loader start-up calls, read from a memory file
// in place of the one beside input.ini. Every binding it leaves must be a
// control code (0, a scancode, a mouse button), and each player keeps at
// least one; a full keyboard then presses through all of them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/input/keybinds.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool control(int32_t c) { return (c >= 0 && c < PSX_KEYBINDS_KEYS) || (c >= PSX_KEYBINDS_MOUSE1 && c < PSX_KEYBINDS_CONTROLS); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader's "Loaded" line would bury the fuzzer's own output.
    static std::FILE* const quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    static kv_fuzz::MemFile file("keybinds.ini");
    static const std::string input_ini = (kv_fuzz::scratch_dir() / "input.ini").string();
    file.set(data, size);
    for (int p = 1; p <= PSX_KEYBINDS_PLAYERS; p++) {
        psx_keybinds_reset_player(p);
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++)
            psx_keybinds_set_button(p, i, 0);
    }
    psx_keybinds_init(input_ini.c_str());
    static uint8_t keys[PSX_KEYBINDS_KEYS];
    std::memset(keys, 1, sizeof keys);
    for (int p = 1; p <= PSX_KEYBINDS_PLAYERS; p++) {
        bool any = false;
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++) {
            const int32_t m = psx_keybinds_get_button(p, i), s = psx_keybinds_get_button_alt(p, i);
            if (!control(m) || !control(s))
                std::abort();
            any = any || m != 0;
        }
        if (!any)
            std::abort();
        uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
        psx_keybinds_pad_word(keys, p);
        psx_keybinds_sticks(keys, p, sticks);
    }
    return 0;
}
