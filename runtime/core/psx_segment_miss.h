/* Segment-miss records: code dispatched in another segment than the one it
 * normally runs in (a KSEG1 call of KSEG0 code and the like).
 *
 * Minimal form until the records are built: nothing is kept.
 */
#ifndef PSX_SEGMENT_MISS_H
#define PSX_SEGMENT_MISS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An interpreted entry into game text (is_entry: the game's function-entry
 * test for addr). */
void psx_segment_miss_note(uint32_t addr, int (*is_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame);
/* Kinds: 0 game, 1 BIOS. */
void psx_segment_miss_record_kind(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                                  uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
