// The latency ring: for each of the last 4096 frames, when the host sampled
// input, when pacing let the frame go, and when its buffer swap began and
// ended, from the host's monotonic clock. The per-VBlank work opens and
// stamps a frame's record, the present paths stamp the swap; a stamp is a
// clock read and a store. The readers summarise or list the newest frames.
#include <algorithm>
#include <cstdio>

#include "debug/debug_hooks.h"
#include "platform/clock.h"
#include "platform/text_append.h"

namespace {

// Stamps are nanoseconds.
constexpr double k_ticks_per_us = 1000.0;

// One frame's stamps. The frame number is stored with them because slots are reused, and held()
// compares it to tell a live record from one a later frame has replaced.
struct LatencyRecord {
    uint64_t input, paced, swap_begin, swap_end;  // 0: not stamped
    uint64_t frame;
};

LatencyRecord s_ring[LATENCY_RING_RECORDS];
// Frames opened so far, and so the number the next frame gets; the frame being stamped is s_head -
// 1.
uint64_t s_head = 0;
char s_backend[16] = "";
int s_present_mode = 0;
// Shared scratch for the summary: each metric's samples are gathered here, then sorted and printed
// by put_metric before the next metric overwrites them.
double s_samples[LATENCY_RING_RECORDS];

uint64_t now(void) { return KestravinV4::host_clock_mono_ns(); }

// Frame n's record while it is still held.
const LatencyRecord* held(uint64_t n)
{
    const LatencyRecord& r = s_ring[n % LATENCY_RING_RECORDS];
    // The n < s_head test matters before the first frame: the zeroed slot 0 already carries frame
    // number 0 and would otherwise pass for frame 0.
    return n < s_head && r.frame == n ? &r : nullptr;
}

// The oldest frame of the newest `frames`, stopping at 0: with s_head 1000, asking for 240 starts
// at 760; with s_head 100 it starts at 0. A count below 1 means the fallback.
uint64_t first_of(int frames, int fallback)
{
    const uint64_t want = static_cast<uint64_t>(frames < 1 ? fallback : frames);
    return s_head > want ? s_head - want : 0;
}

using Text = KestravinV4::TextAppend;

// b - a in microseconds, or false when either is missing or b runs back.
bool span_us(uint64_t a, uint64_t b, double* out)
{
    if (a == 0 || b == 0 || b < a)
        return false;
    *out = static_cast<double>(b - a) / k_ticks_per_us;
    return true;
}

void put_metric(Text& t, const char* name, int n)
{
    double mean = 0, lo = 0, hi = 0, p50 = 0, p95 = 0;
    if (n > 0) {
        // Sorts in place, so the ends become the minimum and maximum and a percentile is a plain
        // index: for n = 240, p50 is sample 120 and p95 sample 228. The factors are below 1, which
        // keeps the index under n.
        std::sort(s_samples, s_samples + n);
        double sum = 0;
        for (int i = 0; i < n; i++)
            sum += s_samples[i];
        mean = sum / n;
        lo = s_samples[0];
        hi = s_samples[n - 1];
        p50 = s_samples[static_cast<int>(n * 0.5)];
        p95 = s_samples[static_cast<int>(n * 0.95)];
    }
    t.add("\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}", name,
          mean, lo, hi, p50, p95, n);
}

// Microseconds from base, or -1.0 for a stamp that was not taken. The difference is read as
// signed, so a stamp 500 ns before base gives -0.5 and not a huge number.
double relative_us(uint64_t stamp, uint64_t base)
{
    if (stamp == 0)
        return -1.0;
    return static_cast<double>(static_cast<int64_t>(stamp - base)) / k_ticks_per_us;
}

}  // namespace

extern "C" {

void latency_ring_frame_begin(void)
{
    LatencyRecord& r = s_ring[s_head % LATENCY_RING_RECORDS];
    // Zeroing the other stamps keeps the times of the slot's previous frame from showing up as
    // this frame's.
    r = {now(), 0, 0, 0, s_head};
    s_head++;
}

// Stamps the newest frame: kind 1 is paced, 2 swap begin, 3 swap end. A repeated mark replaces the
// earlier one, and a mark before the first frame_begin is dropped.
void latency_ring_mark(uint32_t kind)
{
    if (s_head == 0 || kind < 1 || kind > 3)
        return;
    LatencyRecord& r = s_ring[(s_head - 1) % LATENCY_RING_RECORDS];
    const uint64_t t = now();
    if (kind == 1)
        r.paced = t;
    else if (kind == 2)
        r.swap_begin = t;
    else
        r.swap_end = t;
}

void latency_ring_restamp_input(void)
{
    if (s_head != 0)
        s_ring[(s_head - 1) % LATENCY_RING_RECORDS].input = now();
}

void latency_ring_set_backend(const char* name)
{
    if (!name)
        return;
    std::snprintf(s_backend, sizeof s_backend, "%s", name);
}

void latency_ring_set_present_mode(int mode) { s_present_mode = mode; }

size_t latency_ring_summary_json(char* buffer, size_t size, int frames)
{
    Text t{buffer, size, 0};
    if (buffer && size)
        buffer[0] = 0;
    t.add("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_present_mode,
          static_cast<unsigned long long>(s_head));
    const uint64_t first = first_of(frames, 240);
    enum { k_period, k_to_swap, k_block, k_to_paced };
    static const char* const k_names[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
    for (int m = k_period; m <= k_to_paced; m++) {
        int n = 0;
        // The bound on n keeps the samples inside s_samples.
        for (uint64_t f = first; f < s_head && n < static_cast<int>(LATENCY_RING_RECORDS); f++) {
            const LatencyRecord* r = held(f);
            if (!r)
                continue;
            double us = 0;
            bool ok = false;
            if (m == k_period) {
                // The period needs the frame before, which may lie just outside the window; if it
                // is no longer held, this frame gives no sample.
                const LatencyRecord* prev = f > 0 ? held(f - 1) : nullptr;
                ok = prev && span_us(prev->input, r->input, &us);
            } else if (m == k_to_swap) {
                ok = span_us(r->input, r->swap_begin, &us);
            } else if (m == k_block) {
                ok = span_us(r->swap_begin, r->swap_end, &us);
            } else {
                ok = span_us(r->input, r->paced, &us);
            }
            // Frames lacking a stamp are left out, so n can differ between metrics.
            if (ok)
                s_samples[n++] = us;
        }
        if (m != k_period)
            t.add(",");
        put_metric(t, k_names[m], n);
    }
    t.add("}");
    return t.len;
}

size_t latency_ring_dump_json(char* buffer, size_t size, int frames)
{
    Text t{buffer, size, 0};
    if (buffer && size)
        buffer[0] = 0;
    t.add("[");
    bool any = false;
    uint64_t base = 0;
    // Runs from old to new and stops when fewer than 128 bytes remain, so a short buffer loses the
    // newest frames.
    for (uint64_t f = first_of(frames, 120); f < s_head && size - t.len >= 128; f++) {
        const LatencyRecord* r = held(f);
        if (!r)
            continue;
        // The first listed frame's input is time zero for the whole list.
        if (!any)
            base = r->input;
        t.add("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", any ? "," : "",
              static_cast<unsigned long long>(f), relative_us(r->input, base), relative_us(r->paced, base),
              relative_us(r->swap_begin, base), relative_us(r->swap_end, base));
        any = true;
    }
    t.add("]");
    return t.len;
}

}  // extern "C"
