// settings.toml through the loader start-up calls. The loader never throws,
// whatever the file holds, so nothing is caught here: an escaping exception
// is a fault the fuzzer reports.
#include "config/config.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("settings.toml");
    file.set(data, size);
    KestravinV4::load_user_settings(file.path());
    return 0;
}
