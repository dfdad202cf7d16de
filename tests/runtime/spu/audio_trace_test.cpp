// The audio trace's taps, event ring and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sndfile.h>

#include "runtime/spu/spu.h"

namespace {

class AudioTrace : public ::testing::Test {
protected:
    // The trace is shared by the whole program, so each test starts by clearing it.
    void SetUp() override { audio_trace_init(); }
};

TEST_F(AudioTrace, TapsCountFramesSilenceAudibilityAndPeaks)
{
    // Four stereo frames, left then right: (-32768, 0), (0, 0), (100, -256) and (0, 257). A frame
    // counts as nonzero or audible if either channel does, so only the second one is silent.
    const int16_t frames[] = {-32768, 0, 0, 0, 100, -256, 0, 257};
    audio_trace_pcm(AUDIO_TAP_HOST, frames, 4);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[2], 4u);
    EXPECT_EQ(st.nonzero[2], 3u);
    EXPECT_EQ(st.audible[2], 2u);  // 32768 and 257; 256 is not above the line
    // The peak is a magnitude, and 32768 is one more than a signed 16-bit sample can hold, so it
    // has to be kept in a wider type.
    EXPECT_EQ(st.peak[2], 32768u);
    EXPECT_EQ(audio_trace_tap_total(2), 4u);
    EXPECT_EQ(audio_trace_tap_total(4), 0u);

    // A tap number past the last, a null buffer and a count of zero are each ignored.
    audio_trace_pcm(4, frames, 4);
    audio_trace_pcm(0, nullptr, 4);
    audio_trace_pcm(0, frames, 0);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[0], 0u);
}

TEST_F(AudioTrace, TapRatesStartAt44100AndIgnoreBadSettings)
{
    audio_trace_set_tap_rate(2, 48000);
    // A rate of 0 must not replace the 48000 just set, and tap 7 does not exist, so asking for it
    // gives the default.
    audio_trace_set_tap_rate(2, 0);
    audio_trace_set_tap_rate(7, 22050);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000u);
    EXPECT_EQ(audio_trace_tap_rate(7), 44100u);
    audio_trace_init();
    EXPECT_EQ(audio_trace_tap_rate(2), 48000u);  // rates survive a reset
    // Put back by hand: as init keeps the rates, 48000 would otherwise carry over into later
    // tests.
    audio_trace_set_tap_rate(2, 44100);
}

TEST_F(AudioTrace, TheRingKeepsTheNewestEventsOldestFirst)
{
    // The frame number and the one sample frame fed next are stamped on the events that follow, as
    // frame 77 and smp 1.
    audio_trace_note_frame(77);
    const int16_t f[2] = {1, 1};
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, f, 1);
    // One event more than the ring holds, numbered 0 to AUDIO_TRACE_RING, so exactly number 0 is
    // pushed out.
    for (uint32_t i = 0; i < AUDIO_TRACE_RING + 1; i++)
        audio_trace_event(AUDIO_EV_REG, i, 0);
    EXPECT_EQ(audio_trace_events_total(), AUDIO_TRACE_RING + 1u);
    std::vector<AudioTraceEvent> ev(600000);
    // The buffer is larger than the ring; the returned count trims it to what was really
    // delivered.
    ev.resize(audio_trace_events_get(ev.data(), 600000));
    ASSERT_EQ(ev.size(), AUDIO_TRACE_RING);
    EXPECT_EQ(ev[0].a, 1u);  // the very first was overwritten
    EXPECT_EQ(ev[0].seq, 1u);
    EXPECT_EQ(ev.back().a, AUDIO_TRACE_RING);
    EXPECT_EQ(ev.back().frame, 77u);
    EXPECT_EQ(ev.back().smp, 1u);
    EXPECT_EQ(ev.back().kind, AUDIO_EV_REG);
    EXPECT_EQ(audio_trace_events_get(ev.data(), 2), 2u);
    // With room for two, the newest two are given, still oldest first, so the last event is in
    // ev[1].
    EXPECT_EQ(ev[1].a, AUDIO_TRACE_RING);
}

TEST_F(AudioTrace, PumpEventsMoveTheQueueWatermarksAndCountersCountTheirKinds)
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 0u);  // no pump yet
    // The second value is the queue level, and it alone moves the marks: 40, 0 and 90 leave a low
    // of 0 and a high of 90.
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
    // Three render events and the five from the loop.
    EXPECT_EQ(st.events, 8u);
}

// A WAV of a stretch of a tap, read back with libsndfile: the frames the
// tap was fed, across the ring's wrap, at the tap's rate.
TEST_F(AudioTrace, WavDumpsWriteTheTapsNewestFrames)
{
    const std::string path = (std::filesystem::current_path() / "audio_trace_dump.wav").string();
    EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 0), -1) << "nothing held yet";
    // Frame n holds (n, -n): more than the ring, in uneven chunks.
    const uint64_t fed = AUDIO_TRACE_PCM_FRAMES + 1000;
    std::vector<int16_t> chunk;
    for (uint64_t n = 0; n < fed;) {
        const uint64_t len = std::min<uint64_t>(fed - n, 777);
        chunk.clear();
        for (uint64_t i = 0; i < len; i++) {
            // Frame numbers wrap at 16 bits, so frame 40000 is stored as -25536. The comparison
            // further down uses the same casts and therefore still matches.
            chunk.push_back(int16_t(n + i));
            chunk.push_back(int16_t(-int64_t(n + i)));
        }
        audio_trace_pcm(AUDIO_TAP_SPU_OUT, chunk.data(), int32_t(len));
        // The host tap is fed as well, so its refusal at the end cannot be explained by an empty
        // ring.
        audio_trace_pcm(AUDIO_TAP_HOST, chunk.data(), int32_t(len));
        n += len;
    }
    const uint64_t oldest = fed - AUDIO_TRACE_PCM_FRAMES;
    // A start of -1 means the oldest frame held and a count of 0 means up to the newest. A count
    // that runs past the end is cut: 99 frames from three before the end gives 3.
    struct Case {
        int64_t start, count, first, frames;
    } cases[] = {
        {-1, 0, int64_t(oldest), int64_t(AUDIO_TRACE_PCM_FRAMES)},
        {int64_t(fed) - 10, 0, int64_t(fed) - 10, 10},
        {int64_t(AUDIO_TRACE_PCM_FRAMES) - 5, 20, int64_t(AUDIO_TRACE_PCM_FRAMES) - 5, 20},  // across the wrap
        {int64_t(fed) - 3, 99, int64_t(fed) - 3, 3},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(audio_trace_dump_wav(0, path.c_str(), c.start, c.count), c.frames) << c.start;
        // libsndfile expects the format field to be zero when it opens a file for reading.
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        // With a null handle, sf_strerror reports why the open itself failed.
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ASSERT_EQ(info.frames, c.frames);
        std::vector<int16_t> got(size_t(2 * c.frames));
        // The readf calls count frames, not samples, so the buffer needs two values for each frame
        // asked for.
        EXPECT_EQ(sf_readf_short(f, got.data(), c.frames), c.frames);
        sf_close(f);
        for (int64_t i = 0; i < c.frames; i++) {
            ASSERT_EQ(got[size_t(2 * i)], int16_t(c.first + i)) << c.start << " frame " << i;
            ASSERT_EQ(got[size_t(2 * i + 1)], int16_t(-(c.first + i))) << c.start << " frame " << i;
        }
    }
    // Outside what is held, the host tap (another thread's) and a file
    // that cannot be written: no frames, and no file left behind.
    std::filesystem::remove(path);
    // The first start, 999, is one frame older than the oldest held; the second is one past the
    // newest.
    for (const Case& c : {Case{int64_t(oldest) - 1, 0, 0, 0}, Case{int64_t(fed), 0, 0, 0}, Case{0, -1, 0, 0}})
        EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), c.start, c.count), -1) << c.start;
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_HOST, path.c_str(), -1, 0), -1);
    // AUDIO_TAPS is the first number after the valid taps.
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAPS, path.c_str(), -1, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The parent folder does not exist, so the file cannot be created.
    const std::string nowhere = (std::filesystem::current_path() / "no_such_folder" / "x.wav").string();
    EXPECT_EQ(audio_trace_dump_wav(0, nowhere.c_str(), -1, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace
