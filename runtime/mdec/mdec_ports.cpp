// The MDEC's ports until the decoder is built: reads answer 0, words are
// dropped.
#include "runtime/mdec/mdec.h"

extern "C" {
void mdec_init(void) {}
// Nothing is decoded until the decoder is built.
uint32_t mdec_get_decode_count(void) { return 0; }
int mdec_recently_active(uint32_t) { return 0; }
uint32_t mdec_read(uint32_t) { return 0; }
void mdec_write(uint32_t, uint32_t) {}
// No command ever expects data and nothing is decoded, so a DMA transfer to
// or from the MDEC waits.
int mdec_dma_write_ready(void) { return 0; }
void mdec_dma_write_word(uint32_t) {}
uint32_t mdec_dma_write_words(const uint32_t*, uint32_t) { return 0; }
int mdec_dma_read_ready(void) { return 0; }
uint32_t mdec_dma_read_word(void) { return 0; }
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
}
