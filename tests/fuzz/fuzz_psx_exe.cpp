// PS-X EXE files as the title's configuration loads them: the file parse
// with its header checks, then the static-analysis bound for a few text
// sizes a game.toml may give (the image's own, its page reservation, a page
// cut, and one word less).
#include "runtime/cdrom/psx_exe.h"
#include "tests/fuzz/fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("game.exe");
    file.set(data, size);
    std::string error;
    const auto exe = Kestravin::PS1ExeParser::parse_file(file.path(), error);
    if (!exe)
        return 0;
    const uint32_t t = exe->header.text_size;
    for (const uint32_t n : {t, (t + 4095) / 4096 * 4096, t / 4096 * 4096, t - 4}) {
        Kestravin::PS1Executable copy = *exe;
        Kestravin::apply_static_analysis_bound(copy, n, error);
        copy.validate(error);
    }
    return 0;
}
