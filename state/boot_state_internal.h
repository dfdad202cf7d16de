// What the image's writer and reader share: little-endian words and the
// layout cookie; the state digests pack the counters as the image does.
// Not for other units.
#pragma once

#include <cstdint>

#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"

namespace kv_boot_state {

// The cookie is the arenas' layout word and the RAM size folded into this
// constant; the two terms are told apart on load.
inline constexpr uint32_t k_cookie_base = 0xA4579985u;
inline constexpr uint32_t k_cookie_8mb = 0x384D4252u;

inline uint32_t layout_term()
{
    return psx_mod_memory_layout_cookie() ^ (g_psx_ram_size == 0x800000u ? k_cookie_8mb : 0u);
}

inline void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

// One instant for every device: the running block's cycles in the clock,
// each device up to it, the SPU rendered to it. Saves and digests read the
// devices only after it.
void settle_devices();

// The root counters as their section stores them: counts, modes, targets,
// toggle states, clock remainders.
inline constexpr uint32_t k_timer_section_bytes = 48;
void pack_timers(uint8_t out[k_timer_section_bytes]);

// After a load wrote VRAM: the raw writers' mirror holds it when the GPU
// tracks dirty rows (which start clean), else the mirror is invalid.
void vram_mirror_loaded(const uint16_t* vram);

}  // namespace kv_boot_state
