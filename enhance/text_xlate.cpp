// Text translation's hooks with no translation loaded.
#include "enhance/text_xlate.h"

extern "C" {
void text_xlate_on_dispatch(CPUState*, uint32_t) {}
void text_xlate_vram_upload(int32_t, int32_t, int32_t, int32_t) {}
}
