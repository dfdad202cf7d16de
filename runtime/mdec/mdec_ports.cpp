// The MDEC's ports until the decoder is built: reads answer 0, words are
// dropped.
#include "runtime/mdec/mdec.h"

extern "C" {
uint32_t mdec_read(uint32_t) { return 0; }
void mdec_write(uint32_t, uint32_t) {}
}
