// Memory map and bus. Minimal form: main RAM and its mirrors; everything
// else reads as open bus (0) and ignores writes.
#include <cstring>

#include "runtime/core/psx_cyc.h"

extern "C" {
static uint8_t s_ram_storage[8u << 20];
uint8_t* g_psx_ram = s_ram_storage;
uint32_t g_psx_ram_mask = 0x1FFFFFu;
static uint32_t* s_sr_ptr = nullptr;

void memory_set_sr_ptr(uint32_t* sr) { s_sr_ptr = sr; }

static bool ram_offset(uint32_t addr, uint32_t size, uint32_t* off)
{
    uint32_t p = addr & 0x1FFFFFFFu;
    if (p >= 0x800000u)
        return false;
    uint32_t o = p & g_psx_ram_mask;
    if (o + size > sizeof s_ram_storage)
        return false;
    *off = o;
    return true;
}

uint32_t psx_read_word(uint32_t addr)
{
    uint32_t o, v = 0;
    if (ram_offset(addr, 4, &o))
        std::memcpy(&v, g_psx_ram + o, 4);
    return v;
}
uint16_t psx_read_half(uint32_t addr)
{
    uint32_t o;
    uint16_t v = 0;
    if (ram_offset(addr, 2, &o))
        std::memcpy(&v, g_psx_ram + o, 2);
    return v;
}
uint8_t psx_read_byte(uint32_t addr)
{
    uint32_t o;
    return ram_offset(addr, 1, &o) ? g_psx_ram[o] : 0;
}
void psx_write_word(uint32_t addr, uint32_t value)
{
    uint32_t o;
    if (ram_offset(addr, 4, &o))
        std::memcpy(g_psx_ram + o, &value, 4);
}
void psx_write_half(uint32_t addr, uint16_t value)
{
    uint32_t o;
    if (ram_offset(addr, 2, &o))
        std::memcpy(g_psx_ram + o, &value, 2);
}
void psx_write_byte(uint32_t addr, uint8_t value)
{
    uint32_t o;
    if (ram_offset(addr, 1, &o))
        g_psx_ram[o] = value;
}
}
