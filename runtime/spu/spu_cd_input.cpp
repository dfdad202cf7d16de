// The SPU's CD audio input, as far as it exists before the mixer: the
// controller's decoded audio arrives here and is counted.
#include "runtime/spu/spu.h"

static uint64_t s_cd_frames_pushed = 0;

extern "C" {

void spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    if (!frames || count <= 0)
        return;
    s_cd_frames_pushed += static_cast<uint64_t>(count);
}

void spu_cd_audio_reset(void) { s_cd_frames_pushed = 0; }

uint64_t spu_cd_audio_frames_pushed(void) { return s_cd_frames_pushed; }

}
