// The audio trace's taps, event ring and counters.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/spu/spu.h"

namespace {

class AudioTrace : public ::testing::Test {
protected:
    void SetUp() override { audio_trace_init(); }
};

TEST_F(AudioTrace, TapsCountFramesSilenceAudibilityAndPeaks)
{
    const int16_t frames[] = {-32768, 0, 0, 0, 100, -256, 0, 257};
    audio_trace_pcm(AUDIO_TAP_HOST, frames, 4);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[2], 4u);
    EXPECT_EQ(st.nonzero[2], 3u);
    EXPECT_EQ(st.audible[2], 2u);  // 32768 and 257; 256 is not above the line
    EXPECT_EQ(st.peak[2], 32768u);
    EXPECT_EQ(audio_trace_tap_total(2), 4u);
    EXPECT_EQ(audio_trace_tap_total(4), 0u);

    audio_trace_pcm(4, frames, 4);
    audio_trace_pcm(0, nullptr, 4);
    audio_trace_pcm(0, frames, 0);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[0], 0u);
}

TEST_F(AudioTrace, TapRatesStartAt44100AndIgnoreBadSettings)
{
    audio_trace_set_tap_rate(2, 48000);
    audio_trace_set_tap_rate(2, 0);
    audio_trace_set_tap_rate(7, 22050);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000u);
    EXPECT_EQ(audio_trace_tap_rate(7), 44100u);
    audio_trace_init();
    EXPECT_EQ(audio_trace_tap_rate(2), 48000u);  // rates survive a reset
    audio_trace_set_tap_rate(2, 44100);
}

TEST_F(AudioTrace, TheRingKeepsTheNewestEventsOldestFirst)
{
    audio_trace_note_frame(77);
    const int16_t f[2] = {1, 1};
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, f, 1);
    for (uint32_t i = 0; i < AUDIO_TRACE_RING + 1; i++)
        audio_trace_event(AUDIO_EV_REG, i, 0);
    EXPECT_EQ(audio_trace_events_total(), AUDIO_TRACE_RING + 1u);
    std::vector<AudioTraceEvent> ev(600000);
    ev.resize(audio_trace_events_get(ev.data(), 600000));
    ASSERT_EQ(ev.size(), AUDIO_TRACE_RING);
    EXPECT_EQ(ev[0].a, 1u);  // the very first was overwritten
    EXPECT_EQ(ev[0].seq, 1u);
    EXPECT_EQ(ev.back().a, AUDIO_TRACE_RING);
    EXPECT_EQ(ev.back().frame, 77u);
    EXPECT_EQ(ev.back().smp, 1u);
    EXPECT_EQ(ev.back().kind, AUDIO_EV_REG);
    EXPECT_EQ(audio_trace_events_get(ev.data(), 2), 2u);
    EXPECT_EQ(ev[1].a, AUDIO_TRACE_RING);
}

TEST_F(AudioTrace, PumpEventsMoveTheQueueWatermarksAndCountersCountTheirKinds)
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 0u);  // no pump yet
    audio_trace_event(AUDIO_EV_RENDER, 100, 40);
    audio_trace_event(AUDIO_EV_RENDER, 100, 0);
    audio_trace_event(AUDIO_EV_RENDER, 100, 90);
    for (uint32_t k : {AUDIO_EV_SKIP, AUDIO_EV_UNDERRUN, AUDIO_EV_UNDERRUN, AUDIO_EV_MUTE, AUDIO_EV_UNMUTE})
        audio_trace_event(k, 0, 0);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_calls, 3u);
    EXPECT_EQ(st.queue_lowater, 0u);
    EXPECT_EQ(st.queue_hiwater, 90u);
    EXPECT_EQ(st.pump_skips, 1u);
    EXPECT_EQ(st.underruns, 2u);
    EXPECT_EQ(st.mutes, 1u);
    EXPECT_EQ(st.unmutes, 1u);
    EXPECT_EQ(st.events, 8u);
    EXPECT_EQ(audio_trace_dump_wav(0, "x.wav"), -1);
}

}  // namespace
