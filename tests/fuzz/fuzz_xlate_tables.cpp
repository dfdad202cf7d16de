// Translation files as start-up reads them from the project's translations
// folder, then the rows put to work over RAM that holds the input itself
// (repeated): a dispatch with every argument register at it, the passes of
// the fixed places, a VRAM upload over all of VRAM and each status report.
#include <cstring>
#include <filesystem>

#include "enhance/text_xlate.h"
#include "runtime/core/psx_memory.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool made = std::filesystem::create_directories(kv_fuzz::scratch_dir() / "translations");
    (void)made;
    static kv_fuzz::MemFile file("translations/fuzz.toml");
    file.set(data, size);
    constexpr uint32_t k_ram = 0x200000u;
    for (size_t i = 0; size > 0 && i < k_ram; i += size)
        std::memcpy(g_psx_ram + i, data, size < k_ram - i ? size : k_ram - i);
    text_xlate_init(kv_fuzz::scratch_dir().c_str(), "en");
    CPUState ctx{};
    for (uint32_t r = 4; r < 8; r++)
        ctx.gpr[r] = 0x80000000u + r;
    ctx.gpr[29] = 0x801FFF00u;
    for (int i = 0; i < 513; i++)
        text_xlate_on_dispatch(&ctx, 0x80010000u);
    text_xlate_vram_upload(0, 0, 1024, 512);
    static char buf[1 << 16];
    for (const char* sub : {"stats", "vpatch", "glyph", "todo", "all", "reload"})
        text_xlate_debug_json(sub, buf, sizeof buf);
    return 0;
}
