// The mod runtime's services to the machine core. Minimal form: no plugin is
// loaded, so nothing is replaced and no hook is ever in progress.
#include "mods/mod_runtime.h"

#include "runtime/core/psx_memory.h"

extern "C" {
uint32_t g_psx_mod_guest_functions = 0;
static ModFunctionEntryContext s_entry_ctx{};

int psx_mod_dispatch_guest_function(CPUState*, uint32_t) { return 0; }

void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out)
{
    if (out)
        *out = s_entry_ctx;
}

void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in)
{
    s_entry_ctx = in ? *in : ModFunctionEntryContext{};
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr) { return addr & g_psx_ram_mask & 0x7FFFFCu; }
void mod_runtime_on_vblank(void) {}
}
