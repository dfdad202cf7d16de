// The options file of the persistent game options, read as start-up arms
// them: a few options of both sizes, bounded and not, then every initial
// store and the JSON report into a buffer it does not fit and one it does.
// The reader never fails aloud, so nothing is caught. The save is left out:
// it would replace the input's file on disk.
#include <cstdint>

#include "config/game_options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("title.options");
    static const uint32_t addrs[] = {0x80012340u, 0x00012342u, 0xA0012344u, 0x80012346u};
    static const uint8_t sizes[] = {1, 2, 2, 7};
    static const char* const names[] = {"speed", "level", "format_version", nullptr};
    static const int32_t mins[] = {0, -100, INT32_MIN, 5};
    static const int32_t maxs[] = {255, 100, INT32_MAX, 5};
    file.set(data, size);
    const bool bounded = size > 0 && (data[0] & 1);
    game_options_configure(file.path().c_str(), addrs, sizes, names, bounded ? mins : nullptr,
                           bounded ? maxs : nullptr, 4);
    for (uint32_t a : addrs)
        psx_game_option_store(a, 1);
    char small[48], large[4096];
    game_options_debug_json(small, sizeof small);
    game_options_debug_json(large, sizeof large);
    return 0;
}
