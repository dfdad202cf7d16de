// Sixty seconds of guest time of a guest program playing sound (the SPU
// program's looping voices), pumped at every vblank into the resampling
// ring as the VBlank body does, with SDL's dummy driver open but held
// paused so that the test plays the device thread: 1024-frame pulls at a
// device clock that drifts from the guest's by +-0.3%. The SPU never drops
// a frame, and once primed the ring's fill stays in its band around the
// target: no underrun, no overrun.
#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>
#include <vector>

#include "frontend/audio/host_audio.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/spu/spu.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

enum Fn : unsigned { k_make_samples = 1, k_upload, k_voice_setup, k_key_on };

constexpr uint32_t k_guest_hz = 33868800, k_fps = 60, k_seconds = 60;
constexpr int k_device_frames = 1024;

class AudioSoak : public ::testing::TestWithParam<double> {
protected:
    static void SetUpTestSuite()
    {
        SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
        psx_audio_open_device();
        ASSERT_NE(sdl_audio_device, 0u);
        SDL_PauseAudioDevice(sdl_audio_device, 1);
    }
    static void TearDownTestSuite() { psx_audio_shutdown(); }

    void call(unsigned fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
    {
        m->ctx.gpr[4] = a0;
        m->ctx.gpr[5] = a1;
        m->ctx.gpr[6] = a2;
        m->ctx.gpr[7] = a3;
        m->ctx.gpr[31] = 0;
        m->ctx.pc = m->out(fn);
        ASSERT_TRUE(m->run()) << m->error();
    }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Drift, AudioSoak, ::testing::Values(+0.003, -0.003, 0.0),
                         [](const auto& info) {
                             return info.param > 0 ? std::string("DeviceFast")
                                                   : info.param < 0 ? std::string("DeviceSlow") : std::string("Even");
                         });

TEST_P(AudioSoak, SixtySecondsKeepTheSpuLosslessAndTheFillInItsBand)
{
    m = std::make_unique<Machine>("spu_play", "gcc");
    guest::start_devices();
    spu_init();
    ASSERT_TRUE(m->run()) << m->error();
    call(k_make_samples);
    call(k_upload);
    call(k_voice_setup, 1, 0x1800u << 16 | 0x1800, uint32_t(0x2000 >> 3) << 16 | 0x1000, 0x0000u << 16 | 0x000F);
    call(k_voice_setup, 2, 0x1000u << 16 | 0x2000, uint32_t(0x2000 >> 3) << 16 | 0x0A00, 0x0000u << 16 | 0x000F);
    call(k_key_on, 0x06);

    const RabState* ring = psx_audio_drc();
    ASSERT_NE(ring, nullptr);
    const uint64_t under0 = ring->underruns, drops0 = ring->overrun_drops, spu_drops0 = spu_output_overflow_drops();
    const double device_rate = 44100.0 * (1.0 + GetParam());
    const double target = ring->cfg.target_ms;
    std::vector<uint8_t> buf(k_device_frames * 4);
    double device_due = 0;  // device frames owed by the clock so far
    uint64_t pulled = 0;
    double lo = 1e9, hi = 0;
    bool primed = false;
    for (uint32_t frame = 0; frame < k_fps * k_seconds; frame++) {
        psx_cycle_count += k_guest_hz / k_fps;
        sdl_audio_update(1, 0);
        device_due += device_rate / k_fps;
        while (double(pulled + k_device_frames) <= device_due) {
            psx_sdl_audio_lock(sdl_audio_device);
            psx_sdl3_audio_feed(nullptr, buf.data(), int(buf.size()));
            psx_sdl_audio_unlock(sdl_audio_device);
            pulled += k_device_frames;
            if (primed) {
                lo = std::min(lo, ring->fill_ms);
                hi = std::max(hi, ring->fill_ms);
            }
            primed = primed || ring->primed;
        }
    }
    EXPECT_TRUE(primed);
    EXPECT_EQ(spu_output_overflow_drops(), spu_drops0);
    EXPECT_EQ(ring->underruns, under0);
    EXPECT_EQ(ring->overrun_drops, drops0);
    // The band: within 60 ms of the target, inside the ring.
    EXPECT_GT(lo, target - 60) << "lowest fill";
    EXPECT_LT(hi, target + 60) << "highest fill";
    EXPECT_LE(std::abs(ring->correction), 0.005);
    RecordProperty("fill_ms_low", int(lo));
    RecordProperty("fill_ms_high", int(hi));
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_GT(st.audible[AUDIO_TAP_HOST], 44100u * 30);  // the voices were heard
}

}  // namespace
