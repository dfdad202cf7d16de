// The resampling ring's rules, and the audio pump and gate against SDL's
// dummy driver with the device held paused, so the test itself plays the
// device thread: it calls the device's data callback when it wants frames.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <vector>

#include "frontend/audio/host_audio.h"
#include "frontend/audio/rab.h"
#include "frontend/input/host_volume.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

namespace {

// ---- the resampling ring -------------------------------------------------------------------

RabConfig startup_config(double target_ms = 180)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = 44100;
    // Equal rates give a ratio of 1, so one output frame reads one input frame and the tests can
    // count in frames: the 180 ms target is 180 x 44.1 = 7938 of them.
    c.out_rate = 44100;
    c.phases = 512;
    c.target_ms = target_ms;
    return c;
}

// Owns one ring for the length of a test: the constructor allocates through rab_init and the
// destructor frees. A constructor cannot use ASSERT, so a refused configuration is reported but
// the test goes on with the zeroed state. A copy would free the same state twice, so pass it by
// reference.
struct Ring {
    RabState s{};
    explicit Ring(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), 0); }
    ~Ring() { rab_free(&s); }
    // Pushes frames of a constant level, left and right interleaved. A constant input makes the
    // output easy to predict: whatever position the filter reads from, only the fades can change
    // the level.
    void push_dc(int frames, int16_t l, int16_t r)
    {
        std::vector<int16_t> f(2 * frames);
        for (int i = 0; i < frames; i++)
            f[2 * i] = l, f[2 * i + 1] = r;
        rab_push(&s, f.data(), frames);
    }
    // Returns interleaved samples, so the left sample of frame n is out[2 * n] and the right one
    // follows it.
    std::vector<int16_t> pull(int frames)
    {
        std::vector<int16_t> out(2 * frames);
        rab_pull(&s, out.data(), frames);
        return out;
    }
};

// Each case spoils one field of a configuration that is otherwise accepted, so the returned code
// can be pinned to that field.
TEST(Rab, InitRefusesBadConfigurationsWithTheirCodes)
{
    // The edits are lambdas without captures, which convert to plain function pointers.
    struct Case {
        void (*edit)(RabConfig&);
        int code;
    };
    // Taps fail with the same code for being odd (33) and for being too few (2), and channels fail
    // on both sides of the accepted range (0 and 3).
    const Case cases[] = {
        {[](RabConfig& c) { c.taps = 33; }, 3},     {[](RabConfig& c) { c.taps = 2; }, 3},
        {[](RabConfig& c) { c.phases = 8; }, 4},    {[](RabConfig& c) { c.channels = 3; }, 2},
        {[](RabConfig& c) { c.out_rate = 0; }, 5},  {[](RabConfig& c) { c.in_rate = -1; }, 5},
        {[](RabConfig& c) { c.channels = 0; }, 2},
    };
    for (const Case& k : cases) {
        RabConfig c = startup_config();
        k.edit(c);
        RabState s{};
        EXPECT_EQ(rab_init(&s, &c), k.code);
    }
    RabConfig c = startup_config();
    RabState s{};
    // Either pointer being null gives code 1, a code that no bad field shares.
    EXPECT_EQ(rab_init(nullptr, &c), 1);
    EXPECT_EQ(rab_init(&s, nullptr), 1);
}

TEST(Rab, DefaultsAndTheRingSizeForTheStartUpConfiguration)
{
    RabConfig d;
    rab_config_defaults(&d);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.in_rate, 48000.0);
    EXPECT_EQ(d.taps, 32);
    EXPECT_EQ(d.phases, 32);
    EXPECT_EQ(d.target_ms, 180.0);
    EXPECT_EQ(d.capacity_ms, 280.0);
    EXPECT_EQ(d.max_adjust, 0.005);
    EXPECT_EQ(d.reserved_b, 235.0);
    // The temporary Ring lives to the end of the statement, so its size is read before the
    // destructor frees it. 12382 is 280 ms x 44.1 = 12348 frames plus 34. With a 300 ms target the
    // default capacity would be too small: 15028 is 340 ms x 44.1 = 14994 plus the same 34, so the
    // room grows with the target.
    EXPECT_EQ(Ring(startup_config(180)).s.ring_frames, 12382);
    EXPECT_EQ(Ring(startup_config(300)).s.ring_frames, 15028);
    Ring r(startup_config());
    // The read position does not start at 0: with 32 taps, 15 = 32 / 2 - 1 frames of filter
    // history lie before it. The fill counts in later tests add or subtract these 15 frames.
    EXPECT_EQ(r.s.read_pos, 15.0);
    EXPECT_EQ(r.s.ratio, 1.0);
    // Every phase row of the filter sums to 1.
    for (int p = 0; p < 512; p++) {
        // A row that did not sum to 1 would change the level of a constant signal, and the tests
        // that push 8000 and expect exactly 8000 back would fail. The row length 32 is the default
        // number of taps, the 512 rows are the phases that startup_config sets.
        double sum = 0;
        for (int j = 0; j < 32; j++)
            sum += r.s.coeffs[p * 32 + j];
        ASSERT_NEAR(sum, 1.0, 1e-5) << p;
    }
}

TEST(Rab, SilenceUntilPrimedWithoutUnderrunsThenTheSignalFadesIn)
{
    Ring r(startup_config());
    r.push_dc(4000, 8000, -8000);  // 90 ms: below the target
    const std::vector<int16_t> early = r.pull(1024);
    EXPECT_EQ(early, std::vector<int16_t>(2048, 0));
    // Waiting for the first fill is not an underrun: the counter must stay at 0, or every start
    // would look like a dropout in the statistics.
    EXPECT_EQ(r.s.underruns, 0u);
    EXPECT_FALSE(r.s.primed);
    // 9000 frames have now been pushed, about 204 ms, which is past the 180 ms target, so the next
    // pull primes the ring.
    r.push_dc(5000, 8000, -8000);
    const std::vector<int16_t> out = r.pull(1024);
    EXPECT_TRUE(r.s.primed);
    EXPECT_GT(out[0], 0);
    EXPECT_LT(out[0], 200);  // the first frame of a 3 ms fade-in
    // 3 ms are 132.3 frames, so at frame 200 the fade-in is over and the level must be exact. The
    // first frame has gained only about 1 / 132 of 8000, some 60, hence the bound of 200 above.
    EXPECT_EQ(out[2 * 200], 8000);
    EXPECT_EQ(out[2 * 200 + 1], -8000);
}

TEST(Rab, AFullRingSacrificesItsOldestFrameForEachNewOne)
{
    Ring r(startup_config());
    const double start = r.s.read_pos;
    // 12382 + 14 = 12396 frames, less the 15 before the read position, leave 12381 to read: one
    // below the ring size, the last push without a loss.
    r.push_dc(int(r.s.ring_frames) + 14, 1, 1);  // just full: the read position starts 15 ahead
    EXPECT_EQ(r.s.overrun_drops, 0u);
    r.push_dc(100, 1, 1);
    EXPECT_EQ(r.s.overrun_drops, 100u);
    // Dropping moves the read position forward by one for each lost frame. The writer is never
    // held back, so the pushed total below counts the dropped frames too.
    EXPECT_EQ(r.s.read_pos, start + 100);
    EXPECT_EQ(r.s.pushed, uint64_t(r.s.ring_frames + 14 + 100));
}

// The deadband reaches 1 ms to each side of the 180 ms target. An error of 0.5 ms is taken as
// zero, an error of exactly 1 ms is not.
TEST(Rab, TheDeadbandIsOpenAtItsEdges)
{
    // At 1000 Hz in, a frame is a millisecond: the fill is exact.
    for (const auto& [fill, zero] : {std::pair{181.0, false}, {180.5, true}, {179.0, false}, {179.5, true}}) {
        RabConfig c = startup_config();
        c.in_rate = c.out_rate = 1000;
        Ring r(c);
        // The 15 extra frames make up for the starting read position. For 180.5 this is int(361) /
        // 2 + 15 = 195 frames, 180 of them readable, and moving the read position back by half a
        // frame gives 180.5.
        r.push_dc(int(fill * 2) / 2 + 15, 0, 0);
        if (fill != std::floor(fill))
            r.s.read_pos -= 0.5;  // half a frame more
        // A pull is what measures the fill, and it does so before it takes its own frame, since
        // the exact value is expected below. Fills and halves are exact in binary, so they can be
        // compared with EXPECT_EQ.
        r.pull(1);
        EXPECT_EQ(r.s.fill_ms, fill);
        EXPECT_EQ(r.s.err_filtered == 0, zero) << fill;
    }
}

TEST(Rab, AnUnderrunHoldsTheLastFrameAndFadesItOutOver3Ms)
{
    Ring r(startup_config());
    // 8000 frames less the 15 are just over 181 ms, enough to prime on the first pull. The eight
    // pulls ask for 8192 frames, so the last of them runs dry.
    r.push_dc(8000, 10000, 10000);
    std::vector<int16_t> out;
    for (int i = 0; i < 8; i++)
        out = r.pull(1024);  // drains the ring
    EXPECT_GT(r.s.underruns, 0u);
    const uint64_t before = r.s.underruns;
    out = r.pull(200);
    // An underrun is counted for each frame that had no data, not once for each pull.
    EXPECT_EQ(r.s.underruns, before + 200);
    EXPECT_EQ(out[0], 0);  // faded out while it drained
    // Data returns: it fades back in, and the fade out after it takes 3 ms.
    r.push_dc(2000, 10000, 10000);
    // 2000 frames are only 45 ms, far below the target, yet sound comes back: an underrun does not
    // send the ring back to priming.
    out = r.pull(1024);
    EXPECT_EQ(out[2 * 300], 10000);
    // The 32 taps reach 16 frames past the whole part of the read position. With the write
    // position exactly there, the last frame the filter needs is missing, so the next pull
    // underruns at once from full level.
    r.s.write_pos = uint64_t(std::floor(r.s.read_pos)) + 16;  // nothing more to read
    out = r.pull(200);
    EXPECT_LT(out[2 * 60], 10000);
    EXPECT_GT(out[2 * 60], 0);
    EXPECT_EQ(out[2 * 133], 0);  // 1 / (44100 x 0.003) a frame: silent after 133
}

TEST(Rab, AFullerRingReadsFasterWithinTheCorrectionLimit)
{
    Ring r(startup_config());
    // The pushes in the loop replace what the pulls take, so the fill stays high while the
    // smoothed error, and with it the correction, builds up. One pull would see only the start of
    // that.
    r.push_dc(12000, 100, 100);  // 272 ms, well above the target
    for (int i = 0; i < 200; i++) {
        r.pull(64);
        r.push_dc(64, 100, 100);
    }
    EXPECT_GT(r.s.correction, 0.0);
    EXPECT_LE(r.s.correction, 0.005);
    EXPECT_GT(r.s.ratio, 1.0);
    RabStats st;
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.correction, r.s.correction);
    // pulled counts output frames. With the ratio above 1 the ring has read slightly more input
    // than these 12800.
    EXPECT_EQ(st.pulled, 200u * 64u);
}

// ---- the pump and the gate -------------------------------------------------------------------

class AudioPump : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The hint has to be set before the device is opened, as SDL chooses its driver when audio
        // starts. The one device and its ring serve all tests of the suite, so state carries over
        // from test to test and SetUp has to settle it.
        SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
        psx_audio_open_device();
        ASSERT_NE(sdl_audio_device, 0u);
        // With the device paused no other thread moves the ring, which is why the helpers can read
        // its fields without the audio lock.
        SDL_PauseAudioDevice(sdl_audio_device, 1);  // the test pulls
        ASSERT_NE(psx_audio_drc(), nullptr);
    }
    static void TearDownTestSuite() { psx_audio_shutdown(); }

    void SetUp() override
    {
        // The clock goes back to zero before the SPU starts, so that the cycles render adds later
        // are the only time that passes.
        psx_cycle_count = 0;
        g_psx_cyc_batch = 0;
        spu_init();
        spu_catch_up();
        // A steady output: CD audio of a constant value through the mixer.
        spu_write(SPU_REG_BASE + 0x180, 0x3FFF);
        // The main volume of 0x3FFF shows up in render as the factor 0x7FFE, twice the register
        // value. A change to these registers needs the same change in render's formula.
        spu_write(SPU_REG_BASE + 0x182, 0x3FFF);
        spu_write(SPU_REG_BASE + 0x1B0, 0x7FFF);
        spu_write(SPU_REG_BASE + 0x1B2, 0x7FFF);
        spu_write(SPU_REG_BASE + 0x1AA, 0x8001);
        // The host volume is global, and the volume test leaves it at 0; without this line later
        // tests would compare silence.
        host_volume_set(100);
        // The pump takes what is pending and the flush clears any rest, so frame counts in a test
        // start from an empty output.
        sdl_audio_pump(0);  // settle the state of earlier tests
        spu_output_flush();
        audio_trace_init();
    }

    // n frames of constant CD audio rendered into the SPU's output ring.
    static int16_t render(uint32_t n, int16_t value = 20000)
    {
        // Returns the sample the mixer is expected to give, before the host volume. Advancing the
        // clock is only a promise of frames: they are mixed when the pump or spu_catch_up next
        // brings the SPU up to date.
        std::vector<int16_t> cd(2 * n, value);
        spu_cd_audio_push(cd.data(), int32_t(n));
        psx_cycle_count += uint64_t(n) * SPU_CYCLES_PER_SAMPLE;
        // Both volume steps shift right, which rounds down. 20000 becomes 19999 and then 19997; -3
        // stays -3.
        return int16_t((((value * 0x7FFF) >> 15) * 0x7FFE) >> 15);
    }
    // The last n frames the pump put into the ring, as 16-bit samples.
    static std::vector<int16_t> delivered(uint32_t n)
    {
        // Reads the left channel only. write_pos grows without wrapping and is reduced by the ring
        // size at each access, so n must not exceed the frames written so far or the size of the
        // ring. Stored samples are floats where 1.0 stands for 32768.
        const RabState* s = psx_audio_drc();
        std::vector<int16_t> out;
        for (uint64_t f = s->write_pos - n; f < s->write_pos; f++)
            out.push_back(int16_t(std::lround(s->ring[(f % uint64_t(s->ring_frames)) * 2] * 32768.0f)));
        return out;
    }
    // A running total over the whole suite, so tests compare two readings of it.
    static uint64_t pushed() { return psx_audio_drc()->pushed; }
    static std::vector<AudioTraceEvent> events()
    {
        std::vector<AudioTraceEvent> ev(64);
        ev.resize(audio_trace_events_get(ev.data(), 64));
        return ev;
    }
};

TEST_F(AudioPump, AnOverFullPumpDropsTheOldestAndDeliversAtMost2048)
{
    // Of the 5000 frames 2952 are dropped and 2048 delivered. The output is empty afterwards: the
    // surplus is not kept for the next pump.
    const int16_t v = render(5000);
    const uint64_t before = pushed();
    sdl_audio_pump(0);
    EXPECT_EQ(pushed() - before, 2048u);
    EXPECT_EQ(spu_output_available(), 0u);
    EXPECT_EQ(delivered(2048), std::vector<int16_t>(2048, v));
    // The last render event decides, since each one overwrites the result.
    bool render_event = false;
    for (const AudioTraceEvent& e : events())
        if (e.kind == AUDIO_EV_RENDER)
            render_event = e.a == 2048;
    EXPECT_TRUE(render_event);
}

TEST_F(AudioPump, TheHostVolumeScalesByTruncationAndOneHundredLeavesSamplesAlone)
{
    for (const auto& [volume, value] : {std::pair{100, 20000}, {50, 20000}, {50, -3}, {33, -20000}}) {
        host_volume_set(volume);
        const int16_t v = render(100, int16_t(value));
        sdl_audio_pump(0);
        // The cast cuts toward zero, unlike the shifts in render, which round down. At volume 33
        // the mixer's -19999 becomes -6599, not -6600.
        const int16_t want = int16_t(float(v) * (float(volume) / 100.0f));
        EXPECT_EQ(delivered(100), std::vector<int16_t>(100, want)) << volume << " " << value;
    }
    host_volume_set(50);
    render(1, 20000);
    sdl_audio_pump(0);
    EXPECT_EQ(delivered(1)[0], 9998);  // 19997 halved, truncated
    render(1, -3);
    sdl_audio_pump(0);
    EXPECT_EQ(delivered(1)[0], -1);  // -1.5 truncated toward zero
    // The adjustment returns the new volume, held to 0..100: 98 + 5 gives 100 and 100 - 200 gives
    // 0.
    EXPECT_EQ(host_volume_adjust(+5), 55);
    host_volume_set(98);
    EXPECT_EQ(host_volume_adjust(+5), 100);
    EXPECT_EQ(host_volume_adjust(-200), 0);
}

TEST_F(AudioPump, AMovieSkipMutesWithAFadeOutThenFadesInAfterTheHangover)
{
    const int16_t v = render(800);
    // The fade is laid over the frames already pending, so it starts at full level and reaches
    // zero on the last of the 800.
    sdl_audio_update(0, 0);  // not live: fade out what is pending
    const std::vector<int16_t> out = delivered(800);
    EXPECT_EQ(out[0], v);
    EXPECT_LT(out[400], v);
    EXPECT_EQ(out[799], 0);
    EXPECT_EQ(spu_output_suppressed(), 1);  // frames rendered now are discarded
    render(500);
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 0u);

    // Eight live updates in a row leave the output muted and the ninth opens it. A short live
    // stretch between two skipped ones therefore stays silent.
    for (int i = 0; i < 8; i++)
        sdl_audio_update(1, 0);  // the hangover: nothing is pumped
    EXPECT_EQ(spu_output_suppressed(), 1);
    const uint64_t before = pushed();
    sdl_audio_update(1, 0);  // unmuted: the fade-in starts
    EXPECT_EQ(spu_output_suppressed(), 0);
    // The fade-in lasts 1764 frames, 40 ms, with a gain of n / 1764 for frame n. 882 frames are
    // the first half of it, so its last frame has a gain of 881 / 1764, about 9987.
    render(882);
    sdl_audio_pump(0);
    EXPECT_EQ(pushed() - before, 882u);
    const std::vector<int16_t> in = delivered(882);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(in[881], int16_t(float(v) * (881.0f / 1764.0f)));
    // The position in the fade survives from one pump to the next: this block goes on at 882 /
    // 1764. Restarting at each pump would never let the sound reach full level.
    render(882);
    sdl_audio_pump(0);
    const std::vector<int16_t> rest = delivered(882);
    EXPECT_EQ(rest[0], int16_t(float(v) * (882.0f / 1764.0f)));
    render(10);
    sdl_audio_pump(0);
    EXPECT_EQ(delivered(10), std::vector<int16_t>(10, v));
}

TEST_F(AudioPump, ATurboSinkCountsAndDeliversNothingAndItsEndFadesIn)
{
    // The sink needs both this switch and the second argument of the update below. While it is
    // active, frames are still taken from the SPU and counted, but the ring gets none.
    g_turbo_audio_sink_enabled = 1;
    g_turbo_audio_sink_frames = 0;
    const uint64_t before = pushed();
    render(3000);
    sdl_audio_update(1, 1);
    EXPECT_EQ(g_turbo_audio_sink_frames, 3000u);  // 952 dropped and 2048 popped
    EXPECT_EQ(g_turbo_audio_sink_active, 1);
    render(100);
    sdl_audio_pump_midframe();  // the mid-frame pump sinks too
    EXPECT_EQ(g_turbo_audio_sink_frames, 3100u);
    EXPECT_EQ(pushed(), before);
    // Leaving turbo starts the same fade-in as a skipped movie, so the first delivered frame is 0
    // and the hundredth is still below full level.
    sdl_audio_update(1, 0);
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
    const int16_t v = render(100);
    sdl_audio_pump(0);
    EXPECT_EQ(delivered(100)[0], 0);
    EXPECT_LT(delivered(100)[99], v);
    g_turbo_audio_sink_enabled = 0;
    // Uses up the fade-in. It advances only with delivered frames, so the empty pump in SetUp
    // would not finish it and the next test would start quiet. 1764 frames fit into one pump of
    // 2048.
    render(1764);
    sdl_audio_pump(0);
}

TEST_F(AudioPump, AResyncRequestDiscardsEverythingPending)
{
    render(1000);
    const uint64_t before = pushed();
    // The flag is a request that the pump clears once it has been served, so just one pump
    // discards its frames and the ten rendered afterwards go through.
    g_audio_cycle_resync = 1;
    sdl_audio_pump(0);
    EXPECT_EQ(pushed(), before);
    EXPECT_EQ(spu_output_available(), 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    render(10);
    sdl_audio_pump(0);
    EXPECT_EQ(pushed(), before + 10);
}

TEST_F(AudioPump, TheCallbackPullsTheRingAndCountsTheHostTap)
{
    // 16392 bytes at 4 bytes a frame are 4098 frames: one chunk of 16384 bytes and a rest of 8.
    // The tap has to count both.
    std::vector<uint8_t> buf(4096 * 4 + 8);
    psx_sdl3_audio_feed(nullptr, buf.data(), 4096 * 4 + 8);  // two chunks of at most 16 KiB
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_HOST), 4098u);
    // Each variable starts at a value its check below would refuse, where there is one, so an
    // output the call left unwritten shows up.
    double fill = -1, target = 0, corr = 1;
    uint64_t under = 1, drops = 1;
    int legacy = 1, rate = 0;
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &drops, &corr, &legacy, &rate), 1);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(target, 180.0);
    // Only a lower bound, as the fill depends on what earlier tests left in the shared ring.
    EXPECT_GE(fill, 0.0);
}

TEST(AudioLegacy, OnlyAValueNotEmptyAndNotStartingWithZeroSelectsTheLegacyMode)
{
    // Only the first character is looked at: "0yes" counts as zero, and "no" selects the legacy
    // mode because it is text that does not start with 0.
    EXPECT_EQ(psx_audio_legacy_value(nullptr), 0);
    EXPECT_EQ(psx_audio_legacy_value(""), 0);
    EXPECT_EQ(psx_audio_legacy_value("0"), 0);
    EXPECT_EQ(psx_audio_legacy_value("0yes"), 0);
    EXPECT_EQ(psx_audio_legacy_value("1"), 1);
    EXPECT_EQ(psx_audio_legacy_value("no"), 1);
}

}  // namespace
