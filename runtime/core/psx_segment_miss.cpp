// Segment-miss records. Minimal form: the dispatcher reports each miss here,
// and nothing is kept yet; no ring or table records them.
#include "runtime/core/psx_segment_miss.h"

extern "C" {
void psx_segment_miss_record_kind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_segment_miss_note(uint32_t, int (*)(uint32_t), uint32_t, uint32_t, uint32_t) {}
}
