// The audio trace: four counting taps at fixed points of the audio path
// (SPU output, CD input, host output, the SPU's dry voice sum) and a ring of
// notable steps (register writes, pumps, underruns, mutes, CD pushes, DMA),
// so a developer can see where audio is lost. It never changes the audio.
// Tap 2 is fed from the audio callback thread; the counters are plain
// words, and a reader may see a tap's fields from slightly different moments.
// The emulation thread's taps (0, 1, 3) also keep their newest frames, so
// a stretch of them can be written out as a WAV file; tap 2 keeps none,
// as its feeder is another thread.
#include <cstdio>

#include <sndfile.h>

#include "runtime/spu/spu_internal.h"

// ---- state ---------------------------------------------------------------------------------
namespace {

struct Tap {
    uint64_t frames, nonzero, audible;
    uint32_t peak;
};
Tap s_taps[AUDIO_TAPS];
// Frame n of a keeping tap is at n mod AUDIO_TRACE_PCM_FRAMES.
int16_t s_pcm[AUDIO_TAPS][AUDIO_TRACE_PCM_FRAMES][2];
bool keeps_pcm(uint32_t tap) { return tap < AUDIO_TAPS && tap != AUDIO_TAP_HOST; }
uint32_t s_tap_rate[AUDIO_TAPS] = {44100, 44100, 44100, 44100};

AudioTraceEvent s_events[AUDIO_TRACE_RING];
uint64_t s_event_head = 0;

uint64_t s_pump_calls = 0, s_pump_skips = 0, s_underruns = 0, s_mute_events = 0, s_unmute_events = 0;
uint32_t s_queue_hiwater = 0;
int32_t s_queue_lowater = -1;
uint32_t s_noted_frame = 0;

constexpr uint32_t k_audible = 256;

}  // namespace

extern "C" {

void audio_trace_init(void)
{
    for (Tap& t : s_taps)
        t = Tap{};
    s_event_head = 0;
    s_pump_calls = s_pump_skips = s_underruns = s_mute_events = s_unmute_events = 0;
    s_queue_hiwater = 0;
    s_queue_lowater = -1;
    s_noted_frame = 0;
}

void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate)
{
    if (tap < AUDIO_TAPS && rate != 0)
        s_tap_rate[tap] = rate;
}

uint32_t audio_trace_tap_rate(uint32_t tap) { return tap < AUDIO_TAPS ? s_tap_rate[tap] : 44100; }

void audio_trace_note_frame(uint32_t frame) { s_noted_frame = frame; }

void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count)
{
    if (!frames || tap >= AUDIO_TAPS || count < 1)
        return;
    Tap& t = s_taps[tap];
    uint64_t nonzero = 0, audible = 0;
    uint32_t peak = t.peak;
    for (int32_t i = 0; i < count; i++) {
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        const uint32_t al = uint32_t(l < 0 ? -l : l), ar = uint32_t(r < 0 ? -r : r);
        const uint32_t m = al > ar ? al : ar;
        nonzero += m > 0;
        audible += m > k_audible;
        peak = m > peak ? m : peak;
    }
    t.nonzero += nonzero;
    t.audible += audible;
    t.peak = peak;
    if (keeps_pcm(tap)) {
        const int32_t keep = count < int32_t(AUDIO_TRACE_PCM_FRAMES) ? count : int32_t(AUDIO_TRACE_PCM_FRAMES);
        const uint64_t first = t.frames + uint64_t(count - keep);
        for (int32_t i = 0; i < keep; i++) {
            int16_t* at = s_pcm[tap][(first + uint64_t(i)) % AUDIO_TRACE_PCM_FRAMES];
            at[0] = frames[2 * (count - keep + i)];
            at[1] = frames[2 * (count - keep + i) + 1];
        }
    }
    t.frames += uint64_t(count);
}

void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b)
{
    AudioTraceEvent& e = s_events[s_event_head & (AUDIO_TRACE_RING - 1)];
    e.seq = s_event_head;
    e.smp = s_taps[AUDIO_TAP_SPU_OUT].frames;
    e.frame = s_noted_frame;
    e.kind = uint16_t(kind);
    e.zero = 0;
    e.a = a;
    e.b = b;
    s_event_head++;
    switch (kind) {
    case AUDIO_EV_RENDER:
        s_pump_calls++;
        if (b > s_queue_hiwater)
            s_queue_hiwater = b;
        if (s_queue_lowater < 0 || b < uint32_t(s_queue_lowater))
            s_queue_lowater = int32_t(b);
        break;
    case AUDIO_EV_SKIP:
        s_pump_skips++;
        break;
    case AUDIO_EV_UNDERRUN:
        s_underruns++;
        break;
    case AUDIO_EV_MUTE:
        s_mute_events++;
        break;
    case AUDIO_EV_UNMUTE:
        s_unmute_events++;
        break;
    default:
        break;
    }
}

void audio_trace_get_stats(AudioTraceStats* out)
{
    if (!out)
        return;
    AudioTraceStats st{};
    for (uint32_t t = 0; t < AUDIO_TAPS; t++) {
        st.frames[t] = s_taps[t].frames;
        st.nonzero[t] = s_taps[t].nonzero;
        st.audible[t] = s_taps[t].audible;
        st.peak[t] = s_taps[t].peak;
    }
    st.pump_calls = s_pump_calls;
    st.pump_skips = s_pump_skips;
    st.underruns = s_underruns;
    st.queue_hiwater = s_queue_hiwater;
    st.queue_lowater = s_queue_lowater < 0 ? 0 : uint32_t(s_queue_lowater);
    st.mutes = s_mute_events;
    st.unmutes = s_unmute_events;
    st.events = s_event_head;
    *out = st;
}

uint64_t audio_trace_tap_total(uint32_t tap) { return tap < AUDIO_TAPS ? s_taps[tap].frames : 0; }

uint64_t audio_trace_events_total(void) { return s_event_head; }

uint32_t audio_trace_events_get(AudioTraceEvent* dst, uint32_t n)
{
    return spu_ring_copy_newest(s_events, AUDIO_TRACE_RING, s_event_head, dst, n);
}

int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, int64_t count)
{
    if (!keeps_pcm(tap) || !path || !*path)
        return -1;
    const uint64_t total = s_taps[tap].frames;
    const uint64_t oldest = total > AUDIO_TRACE_PCM_FRAMES ? total - AUDIO_TRACE_PCM_FRAMES : 0;
    if (start < 0)
        start = int64_t(oldest);
    if (uint64_t(start) < oldest || uint64_t(start) >= total || count < 0)
        return -1;
    const uint64_t held = total - uint64_t(start);
    const uint64_t n = count == 0 || uint64_t(count) > held ? held : uint64_t(count);
    SF_INFO info{};
    info.samplerate = int(s_tap_rate[tap]);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f)
        return -1;
    bool ok = true;
    for (uint64_t done = 0; ok && done < n;) {
        // Up to the ring's end at a time: the frames lie contiguous there.
        const uint64_t at = (uint64_t(start) + done) % AUDIO_TRACE_PCM_FRAMES;
        const uint64_t run = n - done < AUDIO_TRACE_PCM_FRAMES - at ? n - done : AUDIO_TRACE_PCM_FRAMES - at;
        ok = sf_writef_short(f, &s_pcm[tap][at][0], sf_count_t(run)) == sf_count_t(run);
        done += run;
    }
    ok = sf_close(f) == 0 && ok;
    if (!ok) {
        std::remove(path);
        return -1;
    }
    return int64_t(n);
}

}  // extern "C"
