// Auto-capture: at most once per cool-down, while the interpreter is busy
// in written RAM, a snapshot of all RAM is written on a background thread
// and its capture handed to the code provider for a compile run. Captures
// that bring nothing new (same signature, no new native candidates) stretch
// the cool-down, up to 128 times. Emulation thread, except the writer.
#include <atomic>
#include <cstdio>
#include <thread>

#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_capture_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/thread_priority.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_memory.h"

// Drives auto-capture from one tick per guest VBlank, as a chain of stages: a finished write is
// collected, a failed write retried, a pending provider request tried, and only when none of these
// is outstanding is interpreter activity sampled for a new capture. The emulation thread and the
// writer share one snapshot job, handed over through s_autocap_write_state, and the tick reads the
// job's signature only after it has seen k_write_done and joined the thread. That signature then
// becomes the pending provider request. A request that would repeat the last accepted one is
// dropped and lengthens the cool-down instead.
extern uint64_t s_frame_count;

namespace kv_overlay {
namespace {

// The values index k_names in overlay_autocapture_gate_name, so both must change together.
enum Gate : int {
    k_gate_none = 0,
    k_gate_write_join = 1,
    k_gate_write_retry = 2,
    k_gate_provider_pending = 3,
    k_gate_disabled = 4,
    k_gate_write_busy = 5,
    k_gate_interval = 6,
};
// The emulation thread sets running and idle; the writer's only transition is to done, as its last
// act.
enum WriteState : int { k_write_idle = 0, k_write_running = 1, k_write_done = 2 };

// Frames and milliseconds are paired limits here and in the cool-down: a gate holds only while
// both are unreached, so whichever runs out first opens it.
constexpr uint64_t k_sample_frames = 120, k_sample_ms = 2000;
constexpr uint64_t k_cooldown_frames = 300, k_cooldown_ms = 5000;
constexpr uint64_t k_min_dispatches = 128, k_min_insns = 100000;
constexpr uint64_t k_retry_frames_per_attempt = 6, k_retry_frames_max = 60;
// The back-off doubles while it is at most this, so it stops at 128.
constexpr uint32_t k_backoff_doubling_limit = 64;

int s_autocap_enabled = 0;
std::atomic<int> s_autocap_write_state{k_write_idle};
// Non-null with an idle state means a write that failed and waits for its retry frame.
CaptureSnapshot* s_autocap_write_job = nullptr;
std::thread* s_autocap_write_thread = nullptr;  // never destroyed running (an exit without the shutdown steps)
// 0 means no request is waiting, which works because a successful write never leaves signature 0.
uint64_t s_autocap_provider_sig_pending = 0;
uint64_t s_autocap_provider_retry_frame = 0;
uint32_t s_autocap_provider_attempts = 0;
uint64_t s_autocap_last_check = 0;
uint64_t s_autocap_last_check_ms = 0;
uint64_t s_autocap_last_sample_ms = 0;
uint64_t s_autocap_last_disp = 0;
uint64_t s_autocap_last_insns = 0;
uint64_t s_autocap_last_delta = 0;
uint64_t s_autocap_last_insns_delta = 0;
bool s_autocap_sampled = false;
uint64_t s_autocap_next_ok = 0;
uint64_t s_autocap_next_ok_ms = 0;
uint32_t s_autocap_backoff = 1;
uint64_t s_autocap_futile = 0;
// The signature and registered count at the last accepted request; the initial 0 cannot match,
// because a pending signature of 0 is turned away first.
uint64_t s_autocap_sig_at_req = 0;
int32_t s_autocap_reg_at_req = -1;
uint64_t s_autocap_triggers = 0;
int s_autocap_gate_hit = k_gate_none;

uint64_t now_ms() { return KestravinV4::host_clock_mono_ns() / 1000000u; }

// Grows by 6 frames per attempt up to 60: attempt 3 waits 18 frames, attempt 10 and later ones 60.
uint64_t retry_delay(uint32_t attempts)
{
    const uint64_t d = k_retry_frames_per_attempt * attempts;
    return d < k_retry_frames_max ? d : k_retry_frames_max;
}

void writer_main(CaptureSnapshot* job)
{
    KestravinV4::host_thread_set_below_normal();
    job->sig = write_and_commit_snapshot(*job, "autocap");
    // Stored after the signature, so a tick that loads k_write_done also sees the result.
    s_autocap_write_state.store(k_write_done);
}

bool writer_start(CaptureSnapshot* job)
{
    // Set before the thread exists: set afterwards, it could overwrite the k_write_done of a fast
    // writer, and the tick would never collect the job.
    s_autocap_write_state.store(k_write_running);
    try {
        s_autocap_write_thread = new std::thread(writer_main, job);
    } catch (...) {
        // Allocation or thread creation failed; the caller still owns the job and decides whether
        // to keep it.
        s_autocap_write_state.store(k_write_idle);
        return false;
    }
    return true;
}

// Blocks until the writer has finished and does nothing without a thread. The write state is left
// alone, so each caller sets it afterwards.
void writer_join()
{
    if (s_autocap_write_thread) {
        s_autocap_write_thread->join();
        delete s_autocap_write_thread;
        s_autocap_write_thread = nullptr;
    }
}

// Ends in one of three ways: the pending signature is dropped as futile, kept for a later retry,
// or accepted and cleared. A missing or busy provider costs no attempt, so the next tick asks
// again.
void provider_request_try(const CodeProvider* provider, uint64_t frame)
{
    if (s_autocap_provider_sig_pending == 0 || frame < s_autocap_provider_retry_frame)
        return;
    if (!provider || (provider->busy && provider->busy()))
        return;
    const int32_t registered = overlay_loader_registered_count();
    if (s_autocap_provider_sig_pending == s_autocap_sig_at_req && registered == s_autocap_reg_at_req) {
        // The toolchain has seen this capture and nothing came of it.
        s_autocap_futile++;
        // Doubled before use: the first futile capture gives 2, so 600 frames or 10 seconds; at
        // 128 the wait is 38400 frames or 640 seconds.
        if (s_autocap_backoff <= k_backoff_doubling_limit)
            s_autocap_backoff *= 2;
        s_autocap_next_ok = frame + k_cooldown_frames * s_autocap_backoff;
        s_autocap_next_ok_ms = now_ms() + k_cooldown_ms * s_autocap_backoff;
        s_autocap_provider_sig_pending = 0;
        return;
    }
    // A refusal keeps the signature pending, which also holds back new samples until a request is
    // accepted or found futile.
    if (!provider->request || !provider->request()) {
        s_autocap_provider_attempts++;
        s_autocap_provider_retry_frame = frame + retry_delay(s_autocap_provider_attempts);
        return;
    }
    s_autocap_backoff = 1;
    s_autocap_sig_at_req = s_autocap_provider_sig_pending;
    s_autocap_reg_at_req = registered;
    s_autocap_triggers++;
    s_autocap_provider_sig_pending = 0;
}

}  // namespace

void autocapture_reset()
{
    // Joined before the job is deleted, because the writer still reads from it.
    writer_join();
    delete s_autocap_write_job;
    s_autocap_write_job = nullptr;
    s_autocap_write_state.store(k_write_idle);
    s_autocap_enabled = 0;
    s_autocap_provider_sig_pending = s_autocap_provider_retry_frame = 0;
    s_autocap_provider_attempts = 0;
    s_autocap_last_check = s_autocap_last_check_ms = s_autocap_last_sample_ms = 0;
    s_autocap_last_disp = s_autocap_last_insns = s_autocap_last_delta = s_autocap_last_insns_delta = 0;
    s_autocap_sampled = false;
    s_autocap_next_ok = s_autocap_next_ok_ms = 0;
    s_autocap_backoff = 1;
    s_autocap_futile = 0;
    s_autocap_sig_at_req = 0;
    s_autocap_reg_at_req = -1;
    s_autocap_triggers = 0;
    s_autocap_gate_hit = k_gate_none;
}

}  // namespace kv_overlay

using namespace kv_overlay;

extern "C" {

int overlay_autocapture_set_enabled(int on)
{
    s_autocap_enabled = on ? 1 : 0;
    return s_autocap_enabled;
}

// Outstanding work comes before the enabled check, so switching auto-capture off stops new
// captures but still lets a started one reach the provider.
void overlay_autocapture_tick(void)
{
    const uint64_t frame = s_frame_count;
    const CodeProvider* provider = code_provider_active();
    if (s_autocap_write_state.load() == k_write_done) {
        s_autocap_gate_hit = k_gate_write_join;
        writer_join();
        s_autocap_write_state.store(k_write_idle);
        CaptureSnapshot* job = s_autocap_write_job;
        // The signature is copied out before the job is deleted, and the first request goes out in
        // this same tick.
        if (job && job->sig != 0) {
            s_autocap_write_job = nullptr;
            s_autocap_provider_sig_pending = job->sig;
            s_autocap_provider_retry_frame = frame;
            s_autocap_provider_attempts = 0;
            provider_request_try(provider, frame);
            delete job;
        } else if (job) {
            // The job is kept because the evidence was dropped when its writer started; a new
            // snapshot would not contain it.
            job->attempts++;
            job->retry_frame = frame + retry_delay(job->attempts);
        }
        return;
    }
    if (s_autocap_write_job && s_autocap_write_state.load() == k_write_idle) {
        s_autocap_gate_hit = k_gate_write_retry;
        CaptureSnapshot* job = s_autocap_write_job;
        if (frame >= job->retry_frame) {
            job->sig = 0;
            if (!writer_start(job)) {
                job->attempts++;
                job->retry_frame = frame + retry_delay(job->attempts);
            }
        }
        return;
    }
    if (s_autocap_provider_sig_pending != 0) {
        s_autocap_gate_hit = k_gate_provider_pending;
        provider_request_try(provider, frame);
        return;
    }
    if (!s_autocap_enabled || !capture_store_active()) {
        s_autocap_gate_hit = k_gate_disabled;
        return;
    }
    // The writer may go from running to done between the loads in this tick; either value waits
    // for the next tick to collect it.
    if (s_autocap_write_state.load() != k_write_idle) {
        s_autocap_gate_hit = k_gate_write_busy;
        return;
    }
    const uint64_t ms = now_ms();
    if (s_autocap_sampled && frame - s_autocap_last_check < k_sample_frames &&
        ms - s_autocap_last_sample_ms < k_sample_ms) {
        s_autocap_gate_hit = k_gate_interval;
        return;
    }
    s_autocap_sampled = true;
    s_autocap_last_check = frame;
    s_autocap_last_check_ms = ms;
    s_autocap_last_sample_ms = ms;
    // Later exits leave the gate at none: a sample was taken, whether or not it led to a capture.
    s_autocap_gate_hit = k_gate_none;
    s_autocap_last_delta = g_dirty_window_dispatches - s_autocap_last_disp;
    s_autocap_last_insns_delta = g_dirty_ram_insns_run - s_autocap_last_insns;
    s_autocap_last_disp = g_dirty_window_dispatches;
    s_autocap_last_insns = g_dirty_ram_insns_run;

    // Either measure is enough: 128 dispatches with few instructions pass, and so do 100000
    // instructions in a handful of dispatches.
    if (s_autocap_last_delta < k_min_dispatches && s_autocap_last_insns_delta < k_min_insns)
        return;
    // The sample is already used up here, so the next try comes an interval later and counts only
    // the activity since this one.
    if (cdrom_load_in_progress() || (provider && provider->busy && provider->busy()))
        return;
    if (frame < s_autocap_next_ok && ms < s_autocap_next_ok_ms)
        return;
    // Armed before the snapshot is made, so a failed allocation also waits out the cool-down. A
    // futile result later replaces it with the stretched one.
    s_autocap_next_ok = frame + k_cooldown_frames;
    s_autocap_next_ok_ms = ms + k_cooldown_ms;
    CaptureSnapshot* job = capture_snapshot_create(0, g_psx_ram_size);
    if (!job)
        return;
    s_autocap_write_job = job;
    // On failure the evidence stays in place, since it is dropped only once a writer holds the
    // copy.
    if (!writer_start(job)) {
        s_autocap_write_job = nullptr;
        delete job;
        return;
    }
    // The next capture holds only evidence gathered after this one.
    capture_evidence_drop_all();
}

void overlay_autocapture_shutdown(void)
{
    if (s_autocap_write_state.load() != k_write_idle || s_autocap_write_thread) {
        writer_join();
        delete s_autocap_write_job;
        s_autocap_write_job = nullptr;
    }
    s_autocap_write_state.store(k_write_idle);
}

void overlay_capture_wait_pending(void)
{
    writer_join();
    if (CaptureSnapshot* job = s_autocap_write_job) {
        s_autocap_write_job = nullptr;
        // A job without a signature is still unwritten, so the preserve queue takes it over; it is
        // deleted here only when the queue refuses it.
        if (job->sig == 0 && !preserve_enqueue(job)) {
            std::fprintf(stderr, "kestravin: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            delete job;
        } else if (job->sig != 0) {
            delete job;
        }
    }
    s_autocap_write_state.store(k_write_idle);
    // Stopped last, because stopping drains the queue and so writes a job handed over just above.
    preserve_writer_stop();
}

void overlay_autocapture_get_status(int* enabled, uint64_t* triggers, uint64_t* last_dispatch_delta)
{
    if (enabled)
        *enabled = s_autocap_enabled;
    if (triggers)
        *triggers = s_autocap_triggers;
    if (last_dispatch_delta)
        *last_dispatch_delta = s_autocap_last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return s_autocap_last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint64_t* futile)
{
    if (backoff)
        *backoff = s_autocap_backoff;
    if (futile)
        *futile = s_autocap_futile;
}

const char* overlay_autocapture_gate_name(void)
{
    static const char* const k_names[] = {"none", "write-join", "write-retry", "provider-pending",
                                          "disabled", "write-busy", "interval"};
    const int g = s_autocap_gate_hit;
    return g >= 0 && g < int(sizeof k_names / sizeof k_names[0]) ? k_names[g] : "none";
}

// Gives 0 before the first sample, so 0 alone does not show that a sample was just taken.
uint64_t overlay_autocapture_ms_since_sample(void)
{
    if (!s_autocap_sampled)
        return 0;
    const uint64_t ms = now_ms();
    return ms >= s_autocap_last_sample_ms ? ms - s_autocap_last_sample_ms : 0;
}

void overlay_autocapture_get_gates(int* capture_active, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* provider_pending, uint32_t* provider_attempts)
{
    if (capture_active)
        *capture_active = capture_store_active() ? 1 : 0;
    if (write_state)
        *write_state = s_autocap_write_state.load();
    if (job_pending)
        *job_pending = s_autocap_write_job ? 1 : 0;
    // The attempt count changes only in the tick while no writer runs, so it can be read during a
    // write.
    if (job_attempts)
        *job_attempts = s_autocap_write_job ? s_autocap_write_job->attempts : 0;
    if (provider_pending)
        *provider_pending = s_autocap_provider_sig_pending != 0 ? 1 : 0;
    if (provider_attempts)
        *provider_attempts = s_autocap_provider_attempts;
}

}  // extern "C"
