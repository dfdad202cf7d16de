// tolvane-port.ini through the loader start-up calls, read from a memory
// file, then exported as start-up exports it. Every entry must be a key of
// at least one character without a line end and not starting a comment, a
// value without a line end, and every number read must lie in -1..32767.
#include <cstdlib>
#include <string>

#include "frontend/port_settings.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("tolvane-port.ini");
    file.set(data, size);
    tolvane_port.load(file.path());
    for (const auto& [key, value] : tolvane_port.values) {
        if (key.empty() || key[0] == '#' || key.find('\n') != std::string::npos ||
            value.find('\n') != std::string::npos)
            std::abort();
        const int n = tolvane_port.number(key, -7);
        if (n != -7 && (n < -1 || n > 32767))
            std::abort();
    }
    tolvane_port_environment();
    return 0;
}
