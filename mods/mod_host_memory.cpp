// Plugin code's view of guest memory: reads, stores and allocations through
// the bus and the mod arenas. Own-view netplay lets a plugin look but not
// touch: inside a host-output call reads peek (no device sees them) and
// allocations fail, and stores are dropped there and whenever a host-output
// plugin runs, so the shared machine stays what every peer simulates.
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"

namespace KestravinV4 {

uint32_t ho_peek_word(uint32_t addr)
{
    uint32_t w = 0;
    return psx_peek_word(addr & ~3u, &w) ? w : 0;
}
uint16_t ho_peek_half(uint32_t addr) { return uint16_t(ho_peek_word(addr) >> ((addr & 2u) ? 16 : 0)); }
uint8_t ho_peek_byte(uint32_t addr) { return uint8_t(ho_peek_word(addr) >> (8 * (addr & 3u))); }
void ho_drop_word(uint32_t, uint32_t) {}
void ho_drop_half(uint32_t, uint16_t) {}
void ho_drop_byte(uint32_t, uint8_t) {}

}  // namespace KestravinV4

using namespace KestravinV4;

extern "C" {

uint8_t psx_mod_read_byte(uint32_t addr) { return mod_host_output_scope() ? ho_peek_byte(addr) : psx_read_byte(addr); }
uint16_t psx_mod_read_half(uint32_t addr) { return mod_host_output_scope() ? ho_peek_half(addr) : psx_read_half(addr); }
uint32_t psx_mod_read_word(uint32_t addr) { return mod_host_output_scope() ? ho_peek_word(addr) : psx_read_word(addr); }

void psx_mod_write_byte(uint32_t addr, uint32_t value)
{
    if (!mod_host_output_write_blocked())
        psx_host_write_byte(addr, value);
}
void psx_mod_write_half(uint32_t addr, uint32_t value)
{
    if (!mod_host_output_write_blocked())
        psx_host_write_half(addr, value);
}
void psx_mod_write_word(uint32_t addr, uint32_t value)
{
    if (!mod_host_output_write_blocked())
        psx_host_write_word(addr, value);
}

void psx_mod_write_code_word(uint32_t addr, uint32_t value)
{
    if (mod_host_output_write_blocked())
        return;
    psx_host_write_word(addr, value);
    // The store reached RAM through whichever mirror addr names; the
    // rewritten-code record must name the RAM word itself.
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < PSX_RAM_BUFFER_SIZE)
        phys &= g_psx_ram_mask;
    dirty_ram_mark_executable_range(phys, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t align)
{
    return mod_host_output_scope() ? 0 : psx_mod_memory_alloc(size, align);
}
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t align)
{
    return mod_host_output_scope() ? 0 : psx_mod_gpu_dma_memory_alloc(size, align);
}

int psx_mod_host_output_scope(void) { return mod_host_output_scope() ? 1 : 0; }

}  // extern "C"
