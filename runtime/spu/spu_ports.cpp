// The SPU's registers until the sound processor is built: reads answer 0,
// writes are dropped.
#include "runtime/spu/spu.h"

extern "C" {
void spu_init(void) {}
void spu_shadow_set_enabled(int) {}
uint32_t spu_read(uint32_t) { return 0; }
void spu_write(uint32_t, uint32_t) {}
// SPU RAM is not modelled yet: words in are dropped, words out read 0.
void spu_dma_write(uint32_t) {}
uint32_t spu_dma_read(void) { return 0; }
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}
}
