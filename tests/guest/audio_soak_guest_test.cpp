// Sixty seconds of guest time of a guest program playing sound (the SPU
// program's looping voices, and the demo booted from a disc that asks it
// for a minute of frames), pumped at every vblank into the resampling ring
// as the VBlank body does, with SDL's dummy driver open but held paused so
// that the test plays the device thread: 1024-frame pulls at a device clock
// that drifts from the guest's by +-0.3%. The SPU never drops a frame, and
// once primed the ring's fill stays in its band around the target: no
// underrun, no overrun.
#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>
#include <vector>

#include "frontend/audio/host_audio.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/spu/spu.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

enum Fn : unsigned { k_make_samples = 1, k_upload, k_voice_setup, k_key_on };

constexpr uint32_t k_guest_hz = 33868800, k_fps = 60, k_seconds = 60;
constexpr int k_device_frames = 1024;

// The host side of a vblank: the pump, then the device thread's pulls that
// fell due, at a device clock off the guest's by `drift`; it keeps the
// ring's lowest and highest fill once primed.
class Listener {
public:
    explicit Listener(double drift)
        : ring(psx_audio_drc()), device_rate(44100.0 * (1.0 + drift)), buf(k_device_frames * 4)
    {
        EXPECT_NE(ring, nullptr);
        under0 = ring->underruns;
        drops0 = ring->overrun_drops;
        spu_drops0 = spu_output_overflow_drops();
        audio_trace_get_stats(&start);
    }
    void vblank()
    {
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
    void expect_lossless_in_band() const
    {
        EXPECT_TRUE(primed);
        EXPECT_EQ(spu_output_overflow_drops(), spu_drops0);
        EXPECT_EQ(ring->underruns, under0);
        EXPECT_EQ(ring->overrun_drops, drops0);
        // The band: within 60 ms of the target, inside the ring.
        const double target = ring->cfg.target_ms;
        EXPECT_GT(lo, target - 60) << "lowest fill";
        EXPECT_LT(hi, target + 60) << "highest fill";
        EXPECT_LE(std::abs(ring->correction), 0.005);
        ::testing::Test::RecordProperty("fill_ms_low", int(lo));
        ::testing::Test::RecordProperty("fill_ms_high", int(hi));
        AudioTraceStats st;
        audio_trace_get_stats(&st);
        EXPECT_GT(st.audible[AUDIO_TAP_HOST] - start.audible[AUDIO_TAP_HOST], 44100u * 30) << "the sound was heard";
    }

private:
    const RabState* ring;
    const double device_rate;
    std::vector<uint8_t> buf;
    uint64_t under0 = 0, drops0 = 0, spu_drops0 = 0;
    AudioTraceStats start{};
    double device_due = 0;  // device frames owed by the clock so far
    uint64_t pulled = 0;
    double lo = 1e9, hi = 0;
    bool primed = false;
};

Listener* s_ear = nullptr;  // the demo's run: every vblank reaches it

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
        ASSERT_TRUE(m->run_out(fn, {a0, a1, a2, a3})) << m->error();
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

    Listener ear(GetParam());
    for (uint32_t frame = 0; frame < k_fps * k_seconds; frame++) {
        psx_cycle_count += k_guest_hz / k_fps;
        ear.vblank();
    }
    ear.expect_lossless_in_band();
}

// The demo plays its tune for a minute of guest time, the pump and the
// device's pulls at every vblank the machine raises.
TEST(DemoSoak, AMinuteOfTheDemoKeepsTheSpuLosslessAndTheFillInItsBand)
{
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
    psx_audio_open_device();
    ASSERT_NE(sdl_audio_device, 0u);
    SDL_PauseAudioDevice(sdl_audio_device, 1);
    {
        Listener ear(+0.003);
        s_ear = &ear;
        const guest::DiscRun r = guest::run_disc(KV_DEMO_MINUTE_DISC, "demo", "gcc", k_fps * k_seconds + 120);
        s_ear = nullptr;
        EXPECT_TRUE(r.ended);
        ASSERT_FALSE(r.tty.empty());
        EXPECT_EQ(r.tty.back(), "demo: end after 3600 frames");
        EXPECT_GE(r.frames, k_fps * k_seconds);
        ear.expect_lossless_in_band();
    }
    psx_audio_shutdown();
}

}  // namespace

// Every vblank the machine raises, then the host's side of it.
extern "C" void __real_gpu_vblank_tick(void);
extern "C" void __wrap_gpu_vblank_tick(void)
{
    __real_gpu_vblank_tick();
    if (s_ear)
        s_ear->vblank();
}
