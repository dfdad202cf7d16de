// Segment-miss records. Minimal form: the ring and table come with the Part
// that reports them.
#include "runtime/core/psx_segment_miss.h"

extern "C" {
void psx_segment_miss_record_kind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
}
