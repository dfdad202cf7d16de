// Plugin code's view of guest memory: reads through the bus and, inside a
// host-output call of own-view netplay, peeks that touch no device.
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_memory.h"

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

extern "C" {

uint8_t psx_mod_read_byte(uint32_t addr) { return psx_read_byte(addr); }
uint32_t psx_mod_read_word(uint32_t addr) { return psx_read_word(addr); }

}  // extern "C"
