// Host audio output: the SDL device wrapper, start and stop, the pump that
// moves the SPU's frames into the resampling ring (or, in the legacy mode,
// into the device's queue), the per-vblank gate with its mute, sink and
// fades, and the device-thread callback.
//
// Two threads meet here. The emulation thread runs the pump, the gate and
// the statistics; SDL's audio thread runs the feed and the ring's pull. The
// only shared state is the ring: the pump holds the device lock for the
// whole push, and SDL holds the same lock while it runs the feed, so push
// and pull never overlap and the emulation thread never holds the lock
// while it renders. The callback allocates nothing and logs nothing.
#include "frontend/audio/host_audio.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/input/host_volume.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/spu/spu.h"
#include "state/netplay.h"
#include "state/selfcheck.h"

extern "C" {
// 0 means that no device is open; the pump then still takes the SPU's frames but discards them.
uint32_t sdl_audio_device = 0;
int32_t g_audio_freq = 44100;
// Stays 0 until a device has been opened.
int32_t g_audio_host_rate = 0;
// Fill level the resampling ring aims for; read when the device is opened.
int32_t g_audio_buffer_ms = 180;
// Set to 1 to make the next pump throw away the pending SPU output; the pump resets it.
int g_audio_cycle_resync = 0;
// Asks the pump to take the ring's current underrun count as its new baseline, so that the gap of
// a mute or resync is not reported.
int g_audio_unmute_resync = 0;
uint8_t g_turbo_audio_sink_enabled = 0;
uint8_t g_turbo_audio_sink_active = 0;
// Frames discarded while the sink runs, including those cut off above the pump's buffer size.
uint64_t g_turbo_audio_sink_frames = 0;
uint64_t g_legacy_underruns = 0;
}

namespace {

// ---- the device wrapper ------------------------------------------------------------------
SDL_AudioDeviceID s_audio_stream = 0;
// Atomic because the device thread reads it in the feed while the emulation thread sets and clears
// it. Null with an open device also means queue mode, which the queue functions test.
std::atomic<PsxAudioPullFn> s_audio_callback{nullptr};
void* s_audio_userdata = nullptr;

// In bytes: 4096 frames of 16-bit stereo.
constexpr int k_feed_chunk = 16384;

// ---- the resampling ring -----------------------------------------------------------------
RabState s_drc{};
// Set with release order after rab_init, so a thread that sees 1 also sees the initialised ring.
std::atomic<int> s_drc_ready{0};

// ---- the pump --------------------------------------------------------------------------------
constexpr uint32_t k_pump_frames = 2048;
// Shared by the pump and the mute fade-out, both on the emulation thread. Two samples per frame.
int16_t sdl_audio_buf[k_pump_frames * 2];
constexpr int32_t k_fade_frames = 1764;  // 40 ms at 44100 Hz
// Frames still to fade in; 0 means full level. A fade may run over several pumps.
int32_t sdl_audio_fadein_left = 0;
// Set by the first queued block, so an empty queue before any sound does not count as an underrun.
int had_audio = 0;
uint64_t prev_underruns = 0;
// 35280 bytes is 200 ms of 44100 Hz stereo 16-bit: a fuller queue skips.
constexpr uint32_t k_legacy_queue_limit = 35281;

// ---- the gate -----------------------------------------------------------------------------------
int s_audio_gate = 0;  // 0 play, 1 muted, 2 sink
uint8_t s_muted = 0;
// Live calls still to wait before a mute is lifted.
int32_t s_hangover = 0;
uint8_t s_sink_was_active = 0;
constexpr int32_t k_mute_hangover = 8;

// Starts SDL's audio on the dummy driver, which keeps a device's timing
// without sound hardware.
bool init_dummy_audio()
{
    // SDL picks its driver when the subsystem starts, so it has to be shut down before the hint
    // can take effect.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

bool start_audio_subsystem()
{
    if (SDL_WasInit(SDL_INIT_AUDIO))
        return true;
    // Falls back to the dummy driver when no real one starts.
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 || init_dummy_audio();
}

// The delivery of steps 11 and 12 of the pump: into the device's queue in
// the legacy mode, else into the ring under the device lock.
void deliver(const int16_t* frames, uint32_t count, bool legacy)
{
    if (legacy) {
        // The host tap is taken here in legacy mode. In ring mode sdl_drc_callback takes it, after
        // resampling.
        audio_trace_pcm(AUDIO_TAP_HOST, frames, int32_t(count));
        psx_sdl_audio_queue(sdl_audio_device, frames, count * 4);
        had_audio = 1;
        return;
    }
    // The lock covers just the push, so the device thread waits as briefly as possible.
    psx_sdl_audio_lock(sdl_audio_device);
    rab_push(&s_drc, frames, int(count));
    psx_sdl_audio_unlock(sdl_audio_device);
}

bool can_deliver(bool legacy) { return sdl_audio_device != 0 && (legacy || s_drc_ready.load()); }

// The cast drops the fraction: 101 at gain 0.5 becomes 50.
inline int16_t scale_sample(int16_t s, float gain) { return int16_t(float(s) * gain); }

}  // namespace

extern "C" {

// ---- the device wrapper ------------------------------------------------------------------

void psx_sdl3_audio_feed(void* user, uint8_t* stream, int additional)
{
    PsxAudioPullFn cb = s_audio_callback.load(std::memory_order_acquire);
    int done = 0;
    while (cb && done < additional) {
        const int chunk = additional - done < k_feed_chunk ? additional - done : k_feed_chunk;
        cb(user, stream + done, chunk);
        done += chunk;
        // Loaded again for each chunk, so a callback cleared in the middle of a request is not
        // called again.
        cb = s_audio_callback.load(std::memory_order_acquire);
    }
    if (done < additional)
        std::memset(stream + done, 0, size_t(additional - done));
}

uint32_t psx_sdl_audio_open(const PsxSdlAudioRequest* request, PsxSdlAudioRequest* obtained)
{
    // One device at a time: a second open fails with 0 until the first is closed.
    if (!request || s_audio_stream)
        return 0;
    // Stored before the device exists, so the feed has its callback from its first run.
    s_audio_callback.store(request->callback, std::memory_order_release);
    s_audio_userdata = request->userdata;
    SDL_AudioSpec want{}, have{};
    want.freq = request->rate;
    want.format = SDL_AudioFormat(request->format);
    want.channels = request->channels;
    want.samples = request->buffer_frames;
    // With no callback given, SDL's own stays null and the device works from SDL's queue.
    if (request->callback) {
        want.callback = psx_sdl3_audio_feed;
        want.userdata = request->userdata;
    }
    // No change is allowed: SDL converts to whatever the device uses.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    const char* driver = SDL_GetCurrentAudioDriver();
    // One retry on the dummy driver, unless that is the driver that just failed.
    if (dev == 0 && !(driver && std::strcmp(driver, "dummy") == 0) && init_dummy_audio())
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0) {
        s_audio_callback.store(nullptr);
        s_audio_userdata = nullptr;
        return 0;
    }
    s_audio_stream = dev;
    if (obtained) {
        *obtained = PsxSdlAudioRequest{};
        // Since SDL converts to the device's format, the requested values are the ones the caller
        // works with.
        obtained->rate = request->rate;
        obtained->format = request->format;
        obtained->channels = request->channels;
        obtained->buffer_frames = request->buffer_frames;
    }
    return dev;
}

int psx_sdl_audio_resume(uint32_t)
{
    if (!s_audio_stream)
        return -1;
    // SDL opens devices paused, so no sound starts before this call. The device argument is
    // ignored in favour of the one open device.
    SDL_PauseAudioDevice(s_audio_stream, 0);
    return 0;
}

void psx_sdl_audio_close(void)
{
    // SDL waits for a running callback before the close returns, so the pointers below can be
    // cleared afterwards.
    if (s_audio_stream)
        SDL_CloseAudioDevice(s_audio_stream);
    s_audio_stream = 0;
    s_audio_callback.store(nullptr);
    s_audio_userdata = nullptr;
}

void psx_sdl_audio_clear(void)
{
    // Applies to queue mode; with a callback SDL's queue is not in use.
    if (s_audio_stream && !s_audio_callback.load())
        SDL_ClearQueuedAudio(s_audio_stream);
}

uint32_t psx_sdl_audio_queued_size(void)
{
    return s_audio_stream && !s_audio_callback.load() ? SDL_GetQueuedAudioSize(s_audio_stream) : 0;
}

int psx_sdl_audio_queue(uint32_t, const void* bytes, uint32_t length)
{
    // Refused while a callback is set, because the device then pulls its data through the feed.
    if (!s_audio_stream || s_audio_callback.load())
        return -1;
    return SDL_QueueAudio(s_audio_stream, bytes, length) == 0 ? 0 : -1;
}

void psx_sdl_audio_lock(uint32_t)
{
    // While this is held SDL does not run the device's callback, which is what keeps ring pushes
    // and pulls apart.
    if (s_audio_stream)
        SDL_LockAudioDevice(s_audio_stream);
}

void psx_sdl_audio_unlock(uint32_t)
{
    if (s_audio_stream)
        SDL_UnlockAudioDevice(s_audio_stream);
}

// ---- start and stop --------------------------------------------------------------------------

void psx_audio_open_device(void)
{
    audio_trace_init();
    if (start_audio_subsystem()) {
        const bool legacy = audio_legacy_mode();
        PsxSdlAudioRequest req{};
        req.rate = g_audio_freq;
        req.format = AUDIO_S16LSB;
        req.channels = 2;
        // About 23 ms at 44100 Hz.
        req.buffer_frames = 1024;
        req.pull = legacy ? 0 : 1;
        req.callback = legacy ? nullptr : sdl_drc_callback;
        PsxSdlAudioRequest got{};
        sdl_audio_device = psx_sdl_audio_open(&req, &got);
        if (sdl_audio_device) {
            if (!legacy) {
                RabConfig c;
                rab_config_defaults(&c);
                // The SPU side is fixed at 44100 Hz; the ring resamples to the device's rate.
                c.in_rate = 44100.0;
                c.out_rate = got.rate;
                c.phases = 512;
                c.target_ms = g_audio_buffer_ms;
                // If this fails the ready flag stays 0: the callback plays silence and the pump
                // discards its frames.
                if (rab_init(&s_drc, &c) == RAB_OK)
                    s_drc_ready.store(1, std::memory_order_release);
            }
            g_audio_host_rate = got.rate;
            audio_trace_set_tap_rate(AUDIO_TAP_HOST, uint32_t(got.rate));
            // Resumed last, after the ring has been set up.
            psx_sdl_audio_resume(sdl_audio_device);
        }
    }
    psx_audio_install_pumps();
}

void psx_audio_install_pumps(void)
{
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    spu_set_output_gate(spu_output_suppressed);
    // Pumps once straight away unless muted; gate 2 makes that a sink pump.
    if (s_audio_gate != 1)
        sdl_audio_pump(s_audio_gate == 2);
}

void psx_audio_shutdown(void)
{
    psx_sdl_audio_clear();
    psx_sdl_audio_close();  // the callback thread has stopped when this returns
    sdl_audio_device = 0;
    // The ring is freed after the device is closed, since the callback reads it. The exchange
    // makes a second shutdown skip the free.
    if (s_drc_ready.exchange(0))
        rab_free(&s_drc);
}

// ---- the device thread's pull ----------------------------------------------------------------

void sdl_drc_callback(void*, uint8_t* buffer, int length)
{
    // Silence until the ring is ready.
    if (!s_drc_ready.load(std::memory_order_acquire)) {
        std::memset(buffer, 0, size_t(length));
        return;
    }
    int16_t* frames = reinterpret_cast<int16_t*>(buffer);
    // Four bytes make one 16-bit stereo frame.
    rab_pull(&s_drc, frames, length / 4);
    audio_trace_pcm(AUDIO_TAP_HOST, frames, length / 4);
}

// True for a non-empty value that does not begin with 0: "1" and "yes" count, "0" and "01" do not.
int psx_audio_legacy_value(const char* v) { return v && v[0] != '\0' && v[0] != '0'; }

int audio_legacy_mode(void)
{
    // The environment is read once and the answer kept, so the mode cannot change during a run.
    static int v = -1;
    if (v < 0)
        v = psx_audio_legacy_value(std::getenv("KESTRAVIN_AUDIO_LEGACY"));
    return v;
}

// ---- the pump ------------------------------------------------------------------------------------

void sdl_audio_pump(int sink)
{
    const bool legacy = audio_legacy_mode();
    bool ok = false;
    uint32_t traced_fill = 0;
    if (!sink) {
        if (legacy && sdl_audio_device) {
            const uint32_t q = psx_sdl_audio_queued_size();
            traced_fill = q;
            // An empty queue after earlier sound is an underrun; it is counted and delivery goes
            // on.
            if (q == 0 && had_audio) {
                g_legacy_underruns++;
                audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
                ok = true;
            } else if (q >= k_legacy_queue_limit) {
                // ok stays false, so this block is dropped and the queue's delay does not grow.
                audio_trace_event(AUDIO_EV_SKIP, q, 0);
            } else {
                ok = true;
            }
        } else if (!legacy && sdl_audio_device && s_drc_ready.load()) {
            const uint64_t u = s_drc.underruns;
            // After an unmute or resync the count is taken over without an event.
            if (g_audio_unmute_resync) {
                prev_underruns = u;
                g_audio_unmute_resync = 0;
            } else if (u > prev_underruns) {
                audio_trace_event(AUDIO_EV_UNDERRUN, uint32_t(u - prev_underruns), 1);
                prev_underruns = u;
            }
            traced_fill = uint32_t(rab_fill_ms(&s_drc));
            ok = true;
        }
    }

    spu_catch_up();
    if (g_audio_cycle_resync == 1) {
        // A resync discards the pending frames and ends this pump. Legacy mode also empties the
        // device's queue; otherwise the underrun baseline is renewed at a later pump.
        spu_output_flush();
        g_audio_cycle_resync = 0;
        if (legacy && sdl_audio_device)
            psx_sdl_audio_clear();
        else
            g_audio_unmute_resync = 1;
        return;
    }

    uint32_t n = spu_output_available();
    if (n == 0)
        return;
    // The buffer holds 2048 frames: with 3000 pending, 952 are dropped before the pop.
    if (n > k_pump_frames) {
        spu_output_drop(n - k_pump_frames);
        if (sink)
            g_turbo_audio_sink_frames += n - k_pump_frames;
        n = k_pump_frames;
    }
    audio_trace_event(AUDIO_EV_RENDER, n, traced_fill);
    const uint32_t count = spu_output_pop(sdl_audio_buf, n);
    if (sink) {
        g_turbo_audio_sink_frames += count;
        audio_trace_event(AUDIO_EV_SINK_DROP, count, 0);
        return;
    }
    // Reached after the pop, so these frames are gone even though nothing plays them.
    if (!ok || !sdl_audio_device)
        return;

    // The gain depends on the frames left, so the ramp goes on where the last pump stopped: with
    // 1764 left it starts at 0, with 882 left at 0.5.
    if (sdl_audio_fadein_left > 0) {
        const int32_t f = sdl_audio_fadein_left;
        const uint32_t m = uint32_t(f) < count ? uint32_t(f) : count;
        for (uint32_t i = 0; i < m; i++) {
            const float gain = 1.0f - float(f) / k_fade_frames + float(i) / k_fade_frames;
            sdl_audio_buf[2 * i] = scale_sample(sdl_audio_buf[2 * i], gain);
            sdl_audio_buf[2 * i + 1] = scale_sample(sdl_audio_buf[2 * i + 1], gain);
        }
        sdl_audio_fadein_left -= int32_t(m);
    }
    const int32_t v = host_volume_get();
    // 100 is full volume and needs no scaling; 50 halves each sample.
    if (v < 100) {
        const float gain = float(v) / 100.0f;
        for (uint32_t i = 0; i < 2 * count; i++)
            sdl_audio_buf[i] = scale_sample(sdl_audio_buf[i], gain);
    }
    deliver(sdl_audio_buf, count, legacy);
}

void sdl_audio_pump_midframe(void)
{
    // A closed gate leaves the SPU's frames untouched here.
    if (s_audio_gate == 1)
        return;
    sdl_audio_pump(s_audio_gate == 2);
}

// A self-check window's frames, recorded and then replayed over and over,
// stay out of the host's output.
int spu_output_suppressed(void)
{
    // Installed as the SPU's output gate by psx_audio_install_pumps. A mute closes it as well.
    return psx_netplay_is_resimulating() || psx_selfcheck_resim_active() || s_audio_gate == 1;
}

// ---- the gate ------------------------------------------------------------------------------------

void sdl_audio_update(int live, int turbo)
{
    audio_trace_note_frame(uint32_t(s_frame_count));
    if (!live) {
        if (!s_muted) {
            // Saved before it is cleared: a mute during a fade-in must start from the level
            // reached. With 882 frames left and volume 50 the fade-out starts at 0.25.
            const int32_t f = sdl_audio_fadein_left;
            sdl_audio_fadein_left = 0;
            spu_catch_up();
            const uint32_t n = spu_output_pop(sdl_audio_buf, k_fade_frames);
            const float start = (1.0f - float(f) / k_fade_frames) * float(host_volume_get()) / 100.0f;
            for (uint32_t i = 0; i < n; i++) {
                // Falls in a straight line to 0 on the last frame. A single frame gets 0, which
                // also avoids dividing by zero.
                const float gain = n > 1 ? start * float(n - 1 - i) / float(n - 1) : 0.0f;
                sdl_audio_buf[2 * i] = scale_sample(sdl_audio_buf[2 * i], gain);
                sdl_audio_buf[2 * i + 1] = scale_sample(sdl_audio_buf[2 * i + 1], gain);
            }
            audio_trace_event(AUDIO_EV_MUTE, n, 0);
            const bool legacy = audio_legacy_mode();
            if (n && can_deliver(legacy))
                deliver(sdl_audio_buf, n, legacy);
            s_muted = 1;
        }
        s_audio_gate = 1;
        // Renewed by each call that is not live, so the wait counts from the last of them.
        s_hangover = k_mute_hangover;
        return;
    }

    if (s_muted) {
        // Eight live calls return here with the gate still closed; the ninth lifts the mute. Short
        // live spells thus cause no sound.
        if (s_hangover > 0) {
            s_hangover--;
            return;
        }
        s_muted = 0;
        sdl_audio_fadein_left = k_fade_frames;
        audio_trace_event(AUDIO_EV_UNMUTE, k_fade_frames, 0);
        g_audio_unmute_resync = 1;
    }
    const bool sink = turbo && g_turbo_audio_sink_enabled;
    int gate = 0;
    if (sink) {
        // The event is traced on entry to the sink, not on each frame of it.
        if (!s_sink_was_active) {
            s_sink_was_active = 1;
            audio_trace_event(AUDIO_EV_MUTE, 0, 2);
        }
        g_turbo_audio_sink_active = 1;
        gate = 2;
    } else {
        g_turbo_audio_sink_active = 0;
        // Leaving the sink fades in like an unmute, because the device got none of the sunk
        // frames.
        if (s_sink_was_active) {
            s_sink_was_active = 0;
            sdl_audio_fadein_left = k_fade_frames;
            audio_trace_event(AUDIO_EV_UNMUTE, k_fade_frames, 2);
            g_audio_unmute_resync = 1;
        }
    }
    // Set before the pump and kept, so the mid-frame pump follows the same choice until the next
    // call.
    s_audio_gate = gate;
    sdl_audio_pump(sink);
}

// ---- statistics ------------------------------------------------------------------------------------

int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                        double* correction, int* legacy, int* host_rate)
{
    const bool leg = audio_legacy_mode();
    if (legacy)
        *legacy = leg;
    if (host_rate)
        *host_rate = g_audio_host_rate;
    if (!leg && s_drc_ready.load()) {
        if (fill_ms)
            *fill_ms = s_drc.fill_ms;
        if (target_ms)
            *target_ms = s_drc.cfg.target_ms;
        if (underruns)
            *underruns = s_drc.underruns;
        if (overflow_drops)
            *overflow_drops = s_drc.overrun_drops;
        if (correction)
            *correction = s_drc.correction;
        return 1;
    }
    // 176400 bytes are one second of 44100 Hz 16-bit stereo, so 17640 queued bytes read as 100 ms.
    if (fill_ms)
        *fill_ms = sdl_audio_device ? psx_sdl_audio_queued_size() / 176400.0 * 1000.0 : 0.0;
    if (target_ms)
        *target_ms = 0;
    if (underruns)
        *underruns = g_legacy_underruns;
    if (overflow_drops)
        *overflow_drops = 0;
    if (correction)
        *correction = 0;
    return sdl_audio_device != 0;
}

// Null until the ring is set up, and again after shutdown.
const RabState* psx_audio_drc(void) { return s_drc_ready.load() ? &s_drc : nullptr; }

}  // extern "C"
