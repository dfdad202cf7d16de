// The SPU's CD audio input: an eight-second ring of decoded XA-ADPCM and
// CD-DA frames that the CD-ROM controller fills as it plays and the mixer
// empties one frame per sample. A full ring loses its oldest frames; an
// empty one gives silence. Both are counted.
#include <cstring>

#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu_internal.h"

extern "C" {

void spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    spu_catch_up();  // earlier samples take the older audio
    if (count <= 0 || !frames)
        return;
    SpuCdRing& cd = g_spu_cd;
    uint32_t n = uint32_t(count);
    if (n > SPU_CD_RING_FRAMES) {
        cd.cd_overflow_frames += n - SPU_CD_RING_FRAMES;
        frames += 2 * (n - SPU_CD_RING_FRAMES);
        n = SPU_CD_RING_FRAMES;
    }
    if (cd.cd_frame_count + n > SPU_CD_RING_FRAMES) {
        const uint32_t excess = cd.cd_frame_count + n - SPU_CD_RING_FRAMES;
        cd.cd_read_pos = (cd.cd_read_pos + excess) % SPU_CD_RING_FRAMES;
        cd.cd_frame_count -= excess;
        cd.cd_overflow_frames += excess;
    }
    const uint32_t first = n < SPU_CD_RING_FRAMES - cd.cd_write_pos ? n : SPU_CD_RING_FRAMES - cd.cd_write_pos;
    std::memcpy(cd.cd_ring[cd.cd_write_pos], frames, first * 4);
    std::memcpy(cd.cd_ring[0], frames + 2 * first, (n - first) * 4);
    cd.cd_write_pos = (cd.cd_write_pos + n) % SPU_CD_RING_FRAMES;
    cd.cd_frame_count += n;
    cd.cd_push_frames += n;
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, int32_t(n));
    audio_trace_event(AUDIO_EV_CD_PUSH, uint32_t(psx_get_cycle_count()), cd.cd_frame_count);
}

void spu_cd_audio_reset(void)
{
    SpuCdRing& cd = g_spu_cd;
    cd.cd_read_pos = cd.cd_write_pos = cd.cd_frame_count = 0;
    cd.cd_push_frames = cd.cd_overflow_frames = cd.cd_underflow_frames = 0;
}

uint64_t spu_cd_audio_frames_pushed(void) { return g_spu_cd.cd_push_frames; }

}  // extern "C"
