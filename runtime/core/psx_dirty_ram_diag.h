/* Store attention for diagnostics: a page holding a word the armed parity
 * trace watches sends every store there to the slow path, which tells the
 * trace; other pages keep their one-test store. Kept apart from
 * psx_dirty_ram.h, which every translated source includes. */
#pragma once

#include <cstdint>

/* Beside the attention bits of psx_dirty_ram.h. */
#define PSX_DIRTY_ATTN_PARITY 16u

extern "C" {
/* RAM page p gains (on) or loses the parity trace's attention. */
void dirty_ram_parity_watch_page(uint32_t p, int on);
}
