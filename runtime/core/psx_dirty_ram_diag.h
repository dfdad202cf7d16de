/* Store attention for diagnostics: a page holding a word the armed parity
 * trace watches sends every store there to the slow path, which tells the
 * trace; other pages keep their one-test store. While the card data watch
 * waits for a store, every page sends its stores there. A page that a
 * debug-server write-trace range or watchpoint covers sends its stores to
 * debug_server_trace_write_check. Kept apart from
 * psx_dirty_ram.h, which every translated source includes. */
#pragma once

#include <cstdint>

/* Beside the attention bits of psx_dirty_ram.h. */
#define PSX_DIRTY_ATTN_PARITY 16u
#define PSX_DIRTY_ATTN_CARD 32u
#define PSX_DIRTY_ATTN_WTRACE 64u

extern "C" {
/* RAM page p gains (on) or loses the parity trace's attention. */
void dirty_ram_parity_watch_page(uint32_t p, int on);
/* Every RAM page gains (on) or loses the card data watch's attention. */
void dirty_ram_card_watch_all(int on);
/* RAM page p gains (on) or loses the debug server's write-trace attention. */
void dirty_ram_wtrace_watch_page(uint32_t p, int on);
}
