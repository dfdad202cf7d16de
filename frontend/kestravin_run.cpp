// The program `make run` starts. Until start-up and the BIOS exist it runs
// the guest program whose translation is linked in, headless, from its
// PS-X EXE, and prints the result the program leaves.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/core/psx_dispatch.h"

extern "C" const PsxGameModule* psx_game_module_init(void);
extern "C" uint64_t psx_get_cycle_count(void);

static constexpr uint32_t k_result_addr = 0x801F0000u;
static constexpr uint32_t k_stack_top = 0x801FFFF0u;

static bool load_exe(const std::string& path, uint32_t* entry)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 2048 || std::memcmp(b.data(), "PS-X EXE", 8) != 0) {
        std::fprintf(stderr, "kestravin: %s is not a PS-X EXE\n", path.c_str());
        return false;
    }
    uint32_t load, size;
    std::memcpy(entry, &b[16], 4);
    std::memcpy(&load, &b[24], 4);
    std::memcpy(&size, &b[28], 4);
    if (b.size() != 2048u + size || (load & g_psx_ram_mask) + size > g_psx_ram_mask + 1) {
        std::fprintf(stderr, "kestravin: %s: image does not fit its header or RAM\n", path.c_str());
        return false;
    }
    std::memcpy(g_psx_ram + (load & g_psx_ram_mask), &b[2048], size);
    return true;
}

int main(int argc, char** argv)
{
    std::string exe = argc > 1 ? argv[1] : KV_DEFAULT_EXE;
    const PsxGameModule* module = psx_game_module_init();
    psx_game_module_register(module);

    static CPUState ctx;
    psx_cpu_init(&ctx);
    uint32_t entry = 0;
    if (!load_exe(exe, &entry))
        return 1;
    ctx.gpr[29] = k_stack_top;
    // No BIOS back end yet: run the game module's chain directly.
    for (ctx.pc = entry; ctx.pc != 0;) {
        uint32_t a = ctx.pc;
        if (!psx_dispatch_game_compiled(&ctx, a)) {
            std::fprintf(stderr, "kestravin: no translated code for 0x%08X\n", a);
            return 1;
        }
    }

    uint32_t result;
    std::memcpy(&result, g_psx_ram + (k_result_addr & g_psx_ram_mask), 4);
    std::printf("kestravin: %s returned %u (0x%08X) after %llu guest cycles\n", exe.c_str(), result, result,
                static_cast<unsigned long long>(psx_get_cycle_count()));
    return 0;
}
