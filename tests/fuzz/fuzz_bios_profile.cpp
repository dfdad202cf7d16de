// BIOS profiles through their reader. Its refusals are exceptions by
// contract (std::runtime_error with the message, or the TOML library's own
// for a missing key or a wrong type), so those are the one thing caught.
#include "config/config.h"
#include "tests/fuzz/fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("bios.toml");
    file.set(data, size);
    try {
        KestravinV4::load_bios_config(file.path());
    } catch (const std::exception&) {
    }
    return 0;
}
