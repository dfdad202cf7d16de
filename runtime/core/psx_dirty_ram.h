/* Dirty-RAM tracking and the text guard.
 *
 * Decides where translated code may run: a page bitmap of RAM written from
 * outside the CPU, and a comparison of the game's executable text with the
 * image it was translated from.
 *
 * Minimal form until the tracker is built: no page is dirty and every text
 * range counts as intact.
 */
#ifndef PSX_DIRTY_RAM_H
#define PSX_DIRTY_RAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* addr: any guest address. */
int dirty_ram_is_dirty(uint32_t addr);
/* Pages of [addr, addr + len) received code from outside the CPU (DMA). */
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
/* 1 when translated code at physical phys may run. */
int dirty_ram_text_native_ok(uint32_t phys);
/* ranges: count pairs {guest address, length}; 1 when all still match the
 * registered text image. */
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
