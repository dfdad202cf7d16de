/* Segment-miss records: code dispatched in another segment than the one the
 * dispatch tables key it under (a KUSEG call of KSEG0 code and the like).
 * The dispatcher reports misses of the BIOS tables, the second dispatcher
 * those of the game's text. A ring keeps the last 4096 records and a table
 * of 1024 distinct addresses counts how often each missed; both live for
 * the whole process. Crash reports and the debug server read them.
 *
 * Emulation thread writes; readers use plain loads.
 */
#ifndef PSX_SEGMENT_MISS_H
#define PSX_SEGMENT_MISS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_SEGMENT_MISS_RING 4096u
#define PSX_SEGMENT_MISS_UNIQUE 1024u

typedef struct SegmentMissRecord {
    uint64_t seq;
    uint32_t addr;   /* dispatched */
    uint32_t home;   /* the alias that is a function entry */
    uint32_t ra, sp, frame;
    uint32_t kind;   /* 1 BIOS table, otherwise game */
} SegmentMissRecord;

/* An entry into game text at addr that is_entry does not accept: finds its
 * home and records a game miss; the home, or 0 (nothing recorded). */
uint32_t psx_segment_miss_note(uint32_t addr, int (*is_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame);
/* A miss whose home the caller knows. Kinds: 0 game, 1 BIOS. */
void psx_segment_miss_record_kind(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame,
                                  uint32_t kind);
void psx_segment_miss_record(uint32_t addr, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame);
/* The alias of addr (KUSEG, KSEG0, KSEG1, in that order) is_entry accepts,
 * or 0. */
uint32_t psx_segment_miss_home(uint32_t addr, int (*is_entry)(uint32_t));

uint64_t psx_segment_miss_total(void);
int32_t psx_segment_miss_unique(void);
/* Ring record i mod 4096. */
void psx_segment_miss_get(SegmentMissRecord* out, uint32_t i);
const char* psx_segment_miss_kind_name(uint32_t kind);
/* Up to n distinct addresses, most frequent first and, for equal counts,
 * lower address first; any output may be null. Returns how many. */
uint32_t psx_segment_miss_summary(uint32_t* addrs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, uint32_t n);
void psx_segment_miss_reset(void);

#ifdef __cplusplus
}
#endif

#endif
