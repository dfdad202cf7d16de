// Video timing and frame pacing: the standard's three values and how the
// guest chooses it, the pacer's sleeps and catch-up on the host clock, the
// in-between presentation schedule, the flip cadence and the ordering-table
// notes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/clock.h"
#include "runtime/gpu/gpu.h"

extern "C" {
// The linker's --wrap option for psx_host_sleep_ms binds this name to the real function and sends
// calls to psx_host_sleep_ms to the __wrap_ version below. Without that option the name stays
// unresolved.
void __real_psx_host_sleep_ms(uint32_t ms);
}

namespace {

uint32_t s_sleeps = 0;

}  // namespace

// Counts each sleep and still performs it, so the pacer tests see real waiting times. A test that
// checks the count first sets s_sleeps to 0, because the counter runs on across tests.
extern "C" void __wrap_psx_host_sleep_ms(uint32_t ms)
{
    s_sleeps++;
    __real_psx_host_sleep_ms(ms);
}

namespace {

constexpr uint64_t kHz = 1000000000u;  // the pacer's counter: nanoseconds
constexpr uint64_t kMs = kHz / 1000;

class VideoTiming : public ::testing::Test {
protected:
    // The chosen standard is global to the process, so each test puts NTSC back for the next one,
    // even after a failed assertion.
    void TearDown() override { psx_video_timing_set_pal(0); }
};

TEST_F(VideoTiming, TheStandardSetsFrameAndScanlineLengthsAndCountsItsChanges)
{
    ASSERT_EQ(psx_video_timing_is_pal(), 0);
    // The three values are held separately and do not multiply out: 263 lines of 2146 cycles make
    // 564398, 82 short of the frame. PAL's 314 x 2157 = 677298 is 78 short of 677376.
    EXPECT_EQ(g_psx_vblank_cycles, 564480u);
    EXPECT_EQ(g_psx_hblank_cycles, 2146u);
    EXPECT_EQ(g_psx_lines_per_frame, 263u);
    // Compared relative to this reading, since earlier tests in the same process may already have
    // moved the counter.
    const uint32_t gen = psx_video_timing_generation();
    EXPECT_EQ(psx_video_timing_set_pal(1), 1);
    // The return value tells whether the standard changed. 7 means PAL again, so it returns 0 and
    // the generation moves once, not twice, for these two calls.
    EXPECT_EQ(psx_video_timing_set_pal(7), 0) << "any non-zero value is PAL";
    EXPECT_EQ(psx_video_timing_generation(), gen + 1);
    EXPECT_EQ(g_psx_vblank_cycles, 677376u);
    EXPECT_EQ(g_psx_hblank_cycles, 2157u);
    EXPECT_EQ(g_psx_lines_per_frame, 314u);
    EXPECT_EQ(psx_video_timing_set_pal(0), 1);
    EXPECT_EQ(g_psx_vblank_cycles, 564480u);
    EXPECT_EQ(psx_video_timing_generation(), gen + 2);
}

TEST_F(VideoTiming, TheGuestChoosesTheStandardWithGp1DisplayModeAndResetReturnsToNtsc)
{
    gpu_write_gp1(0x08000008u);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    // 0x37 sets bits 0, 1, 2, 4 and 5 and leaves bit 3 clear; 0x3F below adds only bit 3.
    gpu_write_gp1(0x08000037u);
    EXPECT_EQ(psx_video_timing_is_pal(), 0) << "bit 3 alone decides";
    gpu_write_gp1(0x0800003Fu);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
}

TEST_F(VideoTiming, SleepsAreCutOneMillisecondShortAndSkippedBelowTwo)
{
    // The time left is cut to whole milliseconds and one is taken off: 10 ms gives 9, 1.9 ms gives
    // 1 - 1 = 0. With max_ticks of 4 ms, 100 ms left counts as 4 and gives 3. A deadline already
    // past must be caught before the unsigned subtraction, which would wrap. In the last row the
    // result saturates at UINT64_MAX.
    const struct {
        uint64_t now, deadline, frequency, max_ticks, ms;
        const char* what;
    } cases[] = {
        {0, 1900 * 1000, kHz, UINT64_MAX, 0, "1.9 ms left"},
        {0, 10 * kMs, kHz, UINT64_MAX, 9, "10 ms left"},
        {5, 5, kHz, UINT64_MAX, 0, "at the deadline"},
        {9, 5, kHz, UINT64_MAX, 0, "past it"},
        {0, 10 * kMs, 0, UINT64_MAX, 0, "no counter frequency"},
        {0, 100 * kMs, kHz, 4 * kMs, 3, "at most max_ticks considered"},
        {0, UINT64_MAX, 1, UINT64_MAX, UINT64_MAX, "no overflow of ticks x 1000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.frequency, c.max_ticks), c.ms) << c.what;
}

TEST_F(VideoTiming, ThePacerWaitsForItsDeadlineAndAdvancesByOnePeriod)
{
    FramePacer p{};
    const uint64_t t0 = KestravinV4::host_clock_mono_ns();
    const uint64_t first = frame_pacer_wait(&p, 20.0);
    EXPECT_GE(first, t0 + 20 * kMs) << "the first call starts from now";
    // The deadline is a clock reading taken inside the call plus 20 ms, so a later reading plus 20
    // ms bounds it from above.
    EXPECT_LT(first, KestravinV4::host_clock_mono_ns() + 20 * kMs);
    s_sleeps = 0;
    // This call waits until `first` and returns the deadline after it. The exact sum shows that
    // the period is added to the old deadline, not to the time of waking, so oversleeping does not
    // accumulate.
    const uint64_t second = frame_pacer_wait(&p, 20.0);
    EXPECT_EQ(second, first + 20 * kMs);
    EXPECT_GE(KestravinV4::host_clock_mono_ns(), first) << "returned at its deadline, not before";
    EXPECT_GT(s_sleeps, 0u);
}

TEST_F(VideoTiming, ALatePacerCatchesUpButTwelvePeriodsLateRestartsFromNow)
{
    const uint64_t now = KestravinV4::host_clock_mono_ns();
    // The deadline lies 30 ms in the past. One call moves it 10 ms, to 20 ms in the past, so later
    // calls can go on catching up without waiting.
    FramePacer late{now - 3 * 10 * kMs};
    EXPECT_EQ(frame_pacer_wait(&late, 10.0), now - 2 * 10 * kMs) << "three periods late: one step, no wait";
    // 20 periods of 10 ms exceed the limit of twelve, so the backlog is dropped and the next
    // deadline is a full period from now.
    FramePacer very_late{now - 20 * 10 * kMs};
    const uint64_t next = frame_pacer_wait(&very_late, 10.0);
    EXPECT_GE(next, now + 10 * kMs);
    // The extra tick keeps the strict comparison true when both clock readings are equal.
    EXPECT_LT(next, KestravinV4::host_clock_mono_ns() + 10 * kMs + 1);
}

TEST_F(VideoTiming, APeriodBelowTwoMillisecondsOnlySpins)
{
    FramePacer p{};
    // Sets the first deadline, so the five calls that are counted each have one to wait for. At
    // most 1.5 ms is ever left, which gives a sleep of 0.
    frame_pacer_wait(&p, 1.5);
    s_sleeps = 0;
    for (int i = 0; i < 5; i++)
        frame_pacer_wait(&p, 1.5);
    EXPECT_EQ(s_sleeps, 0u);
    // next_deadline is already one period ahead, so taking off 1.5 ms gives the deadline the last
    // call waited for.
    EXPECT_GE(KestravinV4::host_clock_mono_ns(), p.next_deadline - 1500 * 1000);
}

TEST_F(VideoTiming, TheScheduleAcceptsOnlyUsableRates)
{
    // The output rate may equal the source rate but not be lower. A slot must also last at least
    // one tick: 100 ticks per second cannot hold 144 slots, while 1000 ticks for 1000 slots is
    // just enough.
    const struct {
        uint64_t frequency;
        double source, output;
        int ok;
    } cases[] = {
        {kHz, 30, 144, 1},  {kHz, 60, 60, 1},     {kHz, 60, 30, 0},  {0, 30, 60, 0},
        {kHz, 0.5, 60, 0},  {kHz, 30, 1001, 0},   {kHz, NAN, 60, 0}, {kHz, 30, INFINITY, 0},
        {100, 30, 144, 0},  {1000, 30, 1000, 1},
    };
    for (const auto& c : cases) {
        // Filled with non-zero values so that the zeroing on refusal can be seen.
        FrameInterpolationSchedule s{1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, c.frequency, c.source, c.output), c.ok)
            << c.source << " -> " << c.output << " at " << c.frequency;
        if (!c.ok) {
            EXPECT_EQ(s.period, 0.0);
            EXPECT_EQ(s.anchor, 0.0) << "zeroed";
        }
    }
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, kHz, 30, 60), 0);
}

TEST_F(VideoTiming, AFrameBegunAtThePreviousEndContinuesFromItOneLaterRestarts)
{
    FrameInterpolationSchedule s{};
    const uint64_t f = 3000;  // ticks per second: 30 fps source periods of 100
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, f, 30, 60), 1);
    EXPECT_EQ(s.frame_start, 1000.0);
    EXPECT_EQ(s.frame_end, 1100.0);
    // At 60 Hz a slot is 3000 / 60 = 50 ticks, and the first lies one slot after the frame start,
    // not on it.
    EXPECT_EQ(s.next_slot, 1050.0);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1101, f, 30, 60), 1);
    EXPECT_EQ(s.frame_start, 1100.0) << "no gap between source frames";
    EXPECT_EQ(s.frame_end, 1200.0);
    // 401 ticks after the previous end, one more than four periods of 100.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1200 + 401, f, 30, 60), 1);
    EXPECT_EQ(s.frame_start, 1601.0) << "more than four periods later: from now";
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 1701u);
}

TEST_F(VideoTiming, TheScheduleHandsOutEachSlotOfAFrameWithItsBlendFraction)
{
    FrameInterpolationSchedule s{};
    // The blend runs from 0.25 to 0.75 over ticks 1000 to 1100. The slot at 1050 is halfway, 0.25
    // + 0.5 x 0.5 = 0.5, and the slot on the frame's end still belongs to the frame and gets 0.75.
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 1000, 3000, 30, 60, 0.25, 0.75), 1);
    uint64_t t = 0;
    float fr = 0;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1000, &t, &fr), 1);
    EXPECT_EQ(t, 1050u);
    EXPECT_FLOAT_EQ(fr, 0.5f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1060, &t, &fr), 1);
    EXPECT_EQ(t, 1100u);
    EXPECT_FLOAT_EQ(fr, 0.75f);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1100, &t, &fr), 0) << "the frame has no slot left";

    // A blend that would run backwards holds at its start.
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 5000, 3000, 30, 60, 0.6, 0.2), 1);
    EXPECT_EQ(s.blend_to, 0.6);
}

TEST_F(VideoTiming, ADueSlotSkipsTheOnesThatWereMissed)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, 3000, 30, 120), 1);  // slots every 25
    uint64_t t = 0;
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1020, 1e9, &t), 0) << "not yet";
    // Slots 1025 and 1050 are passed over for 1075. The query only settles on the slot; consume
    // then moves next_slot on by 25, to 1100.
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1080, 1e9, &t), 1);
    EXPECT_EQ(t, 1075u) << "the last slot not after now";
    frame_interpolation_schedule_consume(&s);
    EXPECT_EQ(s.next_slot, 1100.0);
    // Slot 1100 is not after now (1110), but it lies beyond the limit of 1090, so it is not handed
    // out.
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1110, 1090.0, &t), 0) << "after the limit";
}

TEST_F(VideoTiming, TheFlipTrackerLearnsTheCadenceFromTheIntervalsBetweenFlips)
{
    FrameFlipTracker t;
    frame_flip_tracker_reset(&t);
    // -1 is never a valid fraction, so a value that was not written would show.
    double now_f = -1, next_f = -1;
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 1, &now_f, &next_f), 0u);
    EXPECT_EQ(t.cadence, 1u) << "the first flip gives no interval";
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &now_f, &next_f), 1u);
    // Flips now come every second vblank, so the interval is 2. The call returns the vblanks since
    // the flip, n, and the fractions run from n / 2 to (n + 1) / 2.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(frame_flip_tracker_vblank(&t, 1, &now_f, &next_f), 0u);
        EXPECT_EQ(t.cadence, 2u);
        EXPECT_EQ(now_f, 0.0);
        EXPECT_EQ(next_f, 0.5);
        EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &now_f, &next_f), 1u);
        EXPECT_EQ(now_f, 0.5);
        EXPECT_EQ(next_f, 1.0);
    }
    EXPECT_EQ(t.flip_count, 4);
    // With the flipless vblank that ended the loop above, the next flip comes after an interval of
    // 12, which is held to 4.
    for (int i = 0; i < 10; i++)
        frame_flip_tracker_vblank(&t, 0, &now_f, &next_f);
    frame_flip_tracker_vblank(&t, 1, &now_f, &next_f);
    EXPECT_EQ(t.cadence, 4u) << "at most 4";
    // Without a tracker the fractions cover a whole frame, 0 to 1.
    EXPECT_EQ(frame_flip_tracker_vblank(nullptr, 1, &now_f, &next_f), 0u);
    EXPECT_EQ(now_f, 0.0);
    EXPECT_EQ(next_f, 1.0);
}

TEST_F(VideoTiming, OrderingTableNotesKeepOnlyWordAddressesOfTheirWindow)
{
    // The return value does not tell whether the note was kept: this address is refused, yet the
    // call returns the address 0x100 below it.
    EXPECT_EQ(psx_qv_note_wood_batch_ot(0x800F0102u), 0x800F0002u);
    EXPECT_EQ(psx_qv_wood_batch_ot(), 0u) << "not a multiple of 4";
    psx_qv_note_wood_batch_ot(0x800F8000u);
    EXPECT_EQ(psx_qv_wood_batch_ot(), 0u) << "past the window";
    psx_qv_note_wood_batch_ot(0x800F0100u);
    EXPECT_EQ(psx_qv_wood_batch_ot(), 0x800F0100u);
    psx_qv_note_wood_batch_ot_tagged(0x800F0200u, 0x5F584F42u);  // "BOX_"
    EXPECT_EQ(psx_qv_wood_batch_ot(), 0x800F0200u);
    psx_qv_note_wood_batch_ot_tagged(0x800F0300u, 0x45444F43u);  // "CODE"
    // The tag outranks the order of arrival: this later GLOW note does not replace the address
    // noted under CODE.
    psx_qv_note_wood_batch_ot_tagged(0x800F0400u, 0x574F4C47u);  // "GLOW"
    EXPECT_EQ(psx_qv_wood_batch_ot(), 0x800F0300u) << "CODE first";
    // The last word below 0x800F8000, the address refused above, is still inside.
    psx_qv_note_sibling_ot_hint(0x800F7FFCu);
    EXPECT_EQ(psx_qv_sibling_ot_hint(), 0x800F7FFCu);
}

}  // namespace
