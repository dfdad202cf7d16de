// Video timing and frame pacing: the NTSC/PAL frame and scanline lengths the
// vblank clock and the root counters count in, the host frame pacer, the
// schedule of in-between presentations of one source frame, the tracker of
// the game's flip cadence, and two per-title ordering-table notes.
//
// The pacer runs on the host's monotonic clock in nanoseconds: its
// performance counter, at a frequency of 1e9.
#include <cmath>

#include "platform/clock.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/gpu/gpu.h"

extern "C" {
// ---- video timing --------------------------------------------------------------
uint32_t g_psx_vblank_cycles = PSX_NTSC_VBLANK_CYCLES;
uint32_t g_psx_hblank_cycles = PSX_NTSC_HBLANK_CYCLES;
uint32_t g_psx_lines_per_frame = PSX_NTSC_LINES;
}
// The standard in effect follows the GPU's video_mode (GP1 0x08, its reset
// and a snapshot load set it through psx_video_timing_set_pal).
static int s_pal = 0;
// Steps once for each real switch between standards, so a reader that keeps the last value it saw
// can tell that the cycle lengths changed.
static uint32_t s_generation = 0;

// ---- ordering-table notes --------------------------------------------------------
static uint32_t s_qv_wood_batch_ot = 0;
static uint32_t s_qv_sibling_ot_hint = 0;
// Slots follow the order of k_tags. Zero means not noted yet, which no address inside the window
// can equal.
static uint32_t s_qv_tagged[3] = {0, 0, 0};  // "CODE", "GLOW", "BOX_"

static constexpr uint64_t k_perf_frequency = 1000000000u;
// A pacer this many periods behind gives up catching up.
static constexpr uint64_t k_pacer_late_periods = 12;

static uint64_t perf_counter() { return KestravinV4::host_clock_mono_ns(); }

static double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Nearest tick of a non-negative time; 0 for anything else.
static uint64_t nearest_tick(double t)
{
    // Negated so that a NaN, which fails every comparison, also gives 0.
    if (!(t > 0.0))
        return 0;
    // The largest double below 2^64. Converting 2^64 or more to uint64_t is undefined, so the
    // result saturates from here up.
    if (t >= 18446744073709549568.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(t + 0.5);
}

extern "C" {

// ---- video timing ------------------------------------------------------------------

int psx_video_timing_set_pal(int pal)
{
    const int p = pal != 0;
    // Setting the standard already in effect leaves the lengths and the generation alone; the
    // return value says whether anything changed.
    if (p == s_pal)
        return 0;
    s_pal = p;
    g_psx_vblank_cycles = p ? PSX_PAL_VBLANK_CYCLES : PSX_NTSC_VBLANK_CYCLES;
    g_psx_hblank_cycles = p ? PSX_PAL_HBLANK_CYCLES : PSX_NTSC_HBLANK_CYCLES;
    g_psx_lines_per_frame = p ? PSX_PAL_LINES : PSX_NTSC_LINES;
    s_generation++;
    return 1;
}

int psx_video_timing_is_pal(void) { return s_pal; }
uint32_t psx_video_timing_generation(void) { return s_generation; }

// ---- frame pacing ----------------------------------------------------------------------

uint64_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t max_ticks)
{
    if (now >= deadline || frequency == 0)
        return 0;
    const uint64_t left = deadline - now;
    // 128 bits wide, so that multiplying by 1000 cannot overflow for a large tick count.
    const unsigned __int128 ticks = left < max_ticks ? left : max_ticks;
    const unsigned __int128 t = ticks * 1000u / frequency;
    // One millisecond is held back for the caller to spin through, since a sleep may overrun. With
    // 16,700,000 ticks left at 1e9, t is 16 and the answer 15; below 2 nothing is worth sleeping.
    if (t < 2)
        return 0;
    return t - 1 > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(t - 1);
}

uint64_t frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    if (!pacer)
        return 0;
    const uint64_t frequency = k_perf_frequency;
    // A period that is not a positive number of ticks paces nothing.
    const double p = period_ms / 1000.0 * static_cast<double>(frequency);
    // NaN, negative and sub-tick periods fail the test and become 0; the upper bound keeps the
    // cast inside 64 bits.
    const uint64_t period = p >= 1.0 && p < 1.8e19 ? static_cast<uint64_t>(p) : 0;
    const uint64_t now = perf_counter();
    const uint64_t deadline = pacer->next_deadline;
    uint64_t next;
    // A zero deadline marks the first call. Dividing the lateness instead of multiplying the
    // period avoids overflow: with a period of 16,666,666 ticks, being 199,999,992 or more behind
    // restarts the schedule from now.
    if (deadline == 0 || (now >= deadline && (now - deadline) / k_pacer_late_periods >= period)) {
        next = now + period;
    } else if (now >= deadline) {
        // Slightly late: no wait, and the deadline moves by one period from the old one rather
        // than from now, so the following calls wait less until the lost time is made up.
        next = deadline + period;
    } else {
        // The clock is read again after each sleep, because a sleep can end early or late.
        for (uint64_t c = perf_counter(); c < deadline; c = perf_counter()) {
            const uint64_t ms = frame_pacing_sleep_ms(c, deadline, frequency, period);
            if (ms == 0)
                break;
            psx_host_sleep_ms(ms > 1000000u ? 1000000u : static_cast<uint32_t>(ms));
        }
        // Spins through the last stretch, which is too short to sleep accurately.
        while (perf_counter() < deadline) {
        }
        next = deadline + period;
    }
    pacer->next_deadline = next;
    return next;
}

// ---- in-between presentation schedule -----------------------------------------------

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s)
{
    if (s)
        *s = FrameInterpolationSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                       double source_fps, double output_fps)
{
    return frame_interpolation_schedule_begin_phase(s, now, frequency, source_fps, output_fps, 0.0, 1.0);
}

int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                             double source_fps, double output_fps, double blend_from,
                                             double blend_to)
{
    if (!s)
        return 0;
    const double f = static_cast<double>(frequency);
    // A refused rate pair also clears the schedule, so the previous frame's anchor is lost and the
    // next accepted call starts from its own now.
    if (frequency == 0 || !std::isfinite(source_fps) || !std::isfinite(output_fps) || source_fps < 1.0 ||
        source_fps > 1000.0 || output_fps > 1000.0 || source_fps > output_fps || f / source_fps < 1.0 ||
        f / output_fps < 1.0) {
        *s = FrameInterpolationSchedule{};
        return 0;
    }
    const double source_period = f / source_fps, output_period = f / output_fps;
    const double t = static_cast<double>(now);
    const double a = s->anchor;
    double start, end;
    // Starts afresh when there is no anchor, when it lies more than one source period ahead, or
    // when it is over four behind (about 133 ms at 30 fps).
    if (a <= 0.0 || a > t + source_period || t > a + 4.0 * source_period) {
        start = t;
        end = t + source_period;
        // Only a fresh start places the slot; a continued frame keeps next_slot, so the output
        // rhythm runs on across source frames.
        s->next_slot = t + output_period;
    } else {
        // The previous frame's end is this one's start: no gap, no overlap.
        start = a;
        end = a + source_period;
    }
    s->anchor = end;
    s->frame_end = end;
    s->frame_start = start;
    s->period = output_period;
    s->blend_from = clamp01(blend_from);
    const double to = clamp01(blend_to);
    s->blend_to = to > s->blend_from ? to : s->blend_from;
    // Skips missed slots by whole periods, which keeps the phase: with a period of 10, a slot at
    // 100 and now at 135, it moves by 30 to 130.
    if (t >= s->next_slot + output_period)
        s->next_slot += std::floor((t - s->next_slot) / output_period) * output_period;
    return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* time, float* fraction)
{
    // The half tick absorbs rounding error, so a slot meant to fall on the frame's end still
    // counts. From a fresh start, 30 to 60 fps gives two slots, at fractions 0.5 and 1.0.
    if (!s || !(s->period > 0.0) || s->next_slot > s->frame_end + 0.5)
        return 0;
    double t = s->next_slot;
    s->next_slot += s->period;
    const double n = static_cast<double>(now);
    // A late slot is moved to now, and the fraction follows the moved time, though next_slot has
    // advanced by just one period.
    if (t < n)
        t = n;
    if (t > s->frame_end)
        t = s->frame_end;
    const double span = s->frame_end - s->frame_start;
    const double f = span > 0.0 ? clamp01((t - s->frame_start) / span) : 1.0;
    if (time)
        *time = nearest_tick(t);
    if (fraction)
        *fraction = static_cast<float>(s->blend_from + (s->blend_to - s->blend_from) * f);
    return 1;
}

// Reports the slot without taking it; frame_interpolation_schedule_consume does that. Slots are
// dropped while both now and limit have reached the following one: with a period of 10, a slot at
// 100, now at 125 and limit at 112, the answer is 110.
int frame_interpolation_schedule_due(FrameInterpolationSchedule* s, uint64_t now, double limit, uint64_t* time)
{
    if (!s || !(s->period > 0.0) || !(s->next_slot > 0.0))
        return 0;
    const double n = static_cast<double>(now);
    while (n >= s->next_slot + s->period && limit >= s->next_slot + s->period)
        s->next_slot += s->period;
    if (n < s->next_slot || limit < s->next_slot)
        return 0;
    if (time)
        *time = nearest_tick(s->next_slot);
    return 1;
}

void frame_interpolation_schedule_consume(FrameInterpolationSchedule* s)
{
    if (s && s->period > 0.0)
        s->next_slot += s->period;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s)
{
    return s ? nearest_tick(s->frame_end) : 0;
}

// ---- flip cadence ----------------------------------------------------------------------

void frame_flip_tracker_reset(FrameFlipTracker* t)
{
    if (t)
        *t = FrameFlipTracker{0, 1, 0};
}

// Call once per vblank. It returns the vblanks since the last flip, 0 on the flip itself, and how
// far through the cadence this vblank and the next one lie. At cadence 2 a flip gives 0 and 0.5,
// the vblank after it 0.5 and 1.0, and an overdue flip holds both at 1.0.
uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int flipped, double* fraction_now, double* fraction_next)
{
    double now_f = 0.0, next_f = 1.0;
    uint32_t r = 0;
    if (t) {
        // A zero-filled tracker would otherwise divide by zero below.
        if (t->cadence == 0)
            t->cadence = 1;
        if (flipped) {
            // The first flip gives no interval to learn from.
            if (t->flip_count != 0) {
                const uint32_t v = t->vblanks_since_flip;
                t->cadence = v < 1 ? 1 : (v > 4 ? 4 : v);
            }
            // Sticks at -1, since another step would reach 0 and make the next flip look like the
            // first.
            if (t->flip_count != -1)
                t->flip_count++;
            t->vblanks_since_flip = 0;
        } else {
            r = t->vblanks_since_flip;
        }
        now_f = clamp01(static_cast<double>(r) / t->cadence);
        next_f = clamp01(static_cast<double>(r + 1) / t->cadence);
        if (r <= 0xFFFEu)
            t->vblanks_since_flip = r + 1;
    }
    if (fraction_now)
        *fraction_now = now_f;
    if (fraction_next)
        *fraction_next = next_f;
    return r;
}

int frame_flip_is_new_frame(int flag_a, int flag_b, int flag_c, uint32_t value_1, uint32_t value_2,
                            uint32_t previous_1, uint32_t previous_2)
{
    return flag_a || flag_b || flag_c || value_1 != previous_1 || value_2 != previous_2;
}

// ---- ordering-table notes -----------------------------------------------------------------

// The title keeps these tables word-aligned in one 32 KiB window.
static bool qv_in_window(uint32_t a) { return (a & ~0x7FFCu) == 0x800F0000u; }

// The window's base is returned even for an address that is not noted: 0x800F1234 gives
// 0x800F0000. The mask keeps the two lowest bits, so an unaligned address fails the window test.
uint32_t psx_qv_note_wood_batch_ot(uint32_t address)
{
    if (qv_in_window(address))
        s_qv_wood_batch_ot = address;
    return address & ~0x7FFCu;
}

uint32_t psx_qv_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag)
{
    static constexpr uint32_t k_tags[3] = {0x45444F43u, 0x574F4C47u, 0x5F584F42u};  // "CODE" "GLOW" "BOX_"
    if (qv_in_window(address))
        for (int i = 0; i < 3; i++)
            if (tag == k_tags[i])
                s_qv_tagged[i] = address;
    // Tagged or not, the address also becomes the latest untagged note.
    return psx_qv_note_wood_batch_ot(address);
}

uint32_t psx_qv_note_sibling_ot_hint(uint32_t address)
{
    if (qv_in_window(address))
        s_qv_sibling_ot_hint = address;
    return address & ~0x7FFCu;
}

// A tagged note wins over the untagged one, in slot order, however recent the latter is.
uint32_t psx_qv_wood_batch_ot(void)
{
    for (uint32_t v : s_qv_tagged)
        if (v != 0)
            return v;
    return s_qv_wood_batch_ot;
}

uint32_t psx_qv_sibling_ot_hint(void) { return s_qv_sibling_ot_hint; }

}  // extern "C"
