// The render thread and its command ring (R): a single-producer,
// single-consumer byte ring, the thread that replays it, and the hand-over
// of the GL context between the two sides.
//
// The positions are published with full-barrier exchanges once a record is
// written (producer) or executed (consumer); the other side reads them
// without a lock. The lock is held only around waits and wake-ups, never
// while a record executes. A side about to wait sets its flag (sleeping,
// producer waiting) with a full barrier under the lock and then re-checks
// its condition; the other side publishes, then reads the flag. One of the
// two always sees the other, so no wake-up is lost.
//
// Commits wake a sleeping render thread only every 128 KiB or 256 records;
// frame ends, drains, acquires and blocked producers always wake it.
#include "render/gl/gl_rt_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"

namespace {

constexpr uint64_t k_wake_bytes = 0x20000;
constexpr uint64_t k_wake_records = 256;
// Polls made before the render thread takes the lock and sleeps, so a short gap between records
// costs no wake-up.
constexpr int k_spin_polls = 4096;

// A counter with one writer and readers anywhere: no locked increment.
void bump(std::atomic<uint64_t>& c, uint64_t by)
{
    // The separate load and store would lose counts with a second writer; frames_consumed, which
    // both sides add to, uses fetch_add instead.
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct RtState {
    uint8_t* ring = nullptr;
    uint64_t size = 0, mask = 0;
    // From here on everything is cleared at start.
    int32_t max_ahead = 1;
    RtExecFn execute = nullptr;
    RtContextFn context = nullptr;
    void* user = nullptr;
    RtTickFn tick = nullptr;
    uint64_t next_tick = 0;  // the render thread's alone once it runs
    // wpos is moved by the producer, rpos by the render thread. wpos - rpos is the bytes queued,
    // padding included: 0 is empty and size is full, so the two cannot be confused.
    std::atomic<uint64_t> wpos{0}, rpos{0};
    std::atomic<uint64_t> frames_produced{0}, frames_consumed{0};
    std::atomic<int32_t> sleeping{0}, producer_waiting{0}, running{0};
    std::mutex lock;
    std::condition_variable work, progress;
    // The producer writes both requests and the render thread answers with parked. All three
    // change under the lock once the thread runs, because the waits test them there.
    std::atomic<int32_t> acquire_req{0}, stop_req{0}, parked{0};
    // The producer's own.
    uint64_t open_pos = 0, open_size = 0;
    int32_t open = 0;
    uint64_t bytes_since_wake = 0, records_since_wake = 0;
    uint32_t seq = 0;
    std::atomic<int32_t> held{0};
    struct {
        std::atomic<uint64_t> records{0}, bytes{0}, acquires{0}, releases{0}, oversize{0};
        std::atomic<uint64_t> frames_ahead_waits{0}, ring_full_waits{0};
        std::atomic<uint64_t> frames_ahead_wait_ns{0}, ring_full_wait_ns{0}, acquire_wait_ns{0};
        std::atomic<uint64_t> high_water{0};
        std::atomic<uint64_t> busy_ns{0}, idle_ns{0}, backpressure{0};
    } st;
    RtAcquireEvent log[RT_ACQUIRE_LOG] = {};
    // Counts on past RT_ACQUIRE_LOG; the slot is the count modulo the log's length, so the newest
    // entry overwrites the oldest.
    uint64_t log_count = 0;
    std::thread thread;
};

RtState R;
thread_local int32_t t_on_render_thread = 0;

void reset_state()
{
    R.max_ahead = 1;
    R.execute = nullptr;
    R.context = nullptr;
    R.user = nullptr;
    R.tick = nullptr;
    R.next_tick = 0;
    for (auto* a : {&R.wpos, &R.rpos, &R.frames_produced, &R.frames_consumed, &R.st.records, &R.st.bytes,
                    &R.st.acquires, &R.st.releases, &R.st.oversize, &R.st.frames_ahead_waits,
                    &R.st.ring_full_waits, &R.st.frames_ahead_wait_ns, &R.st.ring_full_wait_ns,
                    &R.st.acquire_wait_ns, &R.st.high_water, &R.st.busy_ns, &R.st.idle_ns,
                    &R.st.backpressure})
        a->store(0);
    for (auto* f : {&R.sleeping, &R.producer_waiting, &R.running, &R.acquire_req, &R.stop_req, &R.parked, &R.held})
        f->store(0);
    R.open_pos = R.open_size = 0;
    R.open = 0;
    R.bytes_since_wake = R.records_since_wake = 0;
    R.seq = 0;
    std::memset(R.log, 0, sizeof R.log);
    R.log_count = 0;
}

// The returned header is contiguous: positions are multiples of 16, so at least 16 bytes remain
// before the ring's end.
RtCommandHeader* header_at(uint64_t pos) { return reinterpret_cast<RtCommandHeader*>(R.ring + (pos & R.mask)); }

void wake_render()
{
    if (R.sleeping.load()) {
        // Taking the lock keeps the notify from falling between the sleeper's last check of its
        // condition and its wait.
        std::lock_guard<std::mutex> lk(R.lock);
        R.work.notify_all();
    }
}

// The producer side's wait: the render thread woken first, then the
// condition re-checked under the lock after every wake-up.
template <class Done>
void producer_wait(Done done)
{
    // The render thread is being woken here anyway, so the commit thresholds start counting
    // afresh.
    R.bytes_since_wake = 0;
    R.records_since_wake = 0;
    wake_render();
    std::unique_lock<std::mutex> lk(R.lock);
    R.producer_waiting.exchange(1);
    while (!done())
        R.progress.wait(lk);
    R.producer_waiting.exchange(0);
}

// rpos may move on right after it is read, which only frees more room, so a true result stays true
// for the producer.
bool fits(uint64_t need) { return R.wpos.load(std::memory_order_relaxed) + need - R.rpos.load() <= R.size; }

void drain_now()
{
    // An open record is not part of the target, since wpos moves only at commit.
    const uint64_t target = R.wpos.load(std::memory_order_relaxed);
    if (R.rpos.load() == target)
        return;
    producer_wait([target] { return R.rpos.load() >= target; });
}

bool ring_empty(uint64_t rp) { return R.wpos.load() == rp; }

void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Each pass runs a due tick, then at most one record, and starts over, so ticks stay on time while
// the ring is busy. Only an empty ring leads to polling and then to sleep, and parking and
// stopping are handled on that path alone.
void render_main()
{
    t_on_render_thread = 1;
    R.context(R.user, 1);
    bool has_context = true;
    uint64_t rp = R.rpos.load(std::memory_order_relaxed);
    for (;;) {
        if (R.tick && R.next_tick) {
            const uint64_t now = rt_now_ns();
            if (now >= R.next_tick) {
                // Cleared first so that a deadline set by rt_tick_at during the call can be told
                // apart. If none was set, next_tick - 1 wraps to the largest value and any nonzero
                // result is taken; otherwise the result must be earlier than the one set.
                R.next_tick = 0;
                const uint64_t next = R.tick(R.user, now);
                // A deadline set during the call by rt_tick_at wins when earlier.
                if (next != 0 && R.next_tick - 1 >= next)
                    R.next_tick = next;
                R.st.busy_ns.fetch_add(rt_now_ns() - now);
            }
        }
        // The acquire load pairs with the producer's exchange of wpos, which makes the record's
        // bytes visible before they are read.
        if (R.wpos.load(std::memory_order_acquire) != rp) {
            const uint64_t t0 = rt_now_ns();
            const RtCommandHeader* h = header_at(rp);
            // Opcode 0 does not reach the callback: a frame end is counted, and padding just moves
            // the position on.
            if (h->opcode != 0)
                R.execute(R.user, h, h + 1);
            else if (h->flags & RT_FLAG_FRAME_END)
                R.frames_consumed.fetch_add(1);
            // The size must be read before rpos is published, because from then on the producer
            // may overwrite the header. Publishing after the execution is also what lets a drain
            // mean executed, not merely fetched.
            rp += h->size;
            R.rpos.exchange(rp);
            R.st.busy_ns.fetch_add(rt_now_ns() - t0);
            if (R.producer_waiting.load()) {
                std::lock_guard<std::mutex> lk(R.lock);
                R.progress.notify_all();
            }
            continue;
        }
        bool changed = false;
        for (int i = 0; i < k_spin_polls && !changed; i++) {
            changed = R.wpos.load(std::memory_order_acquire) != rp;
            spin_pause();
        }
        if (changed)
            continue;

        // Idle time starts after the polling, so polling counts as neither busy nor idle, while
        // time spent parked counts as idle.
        const uint64_t idle0 = rt_now_ns();
        std::unique_lock<std::mutex> lk(R.lock);
        R.sleeping.exchange(1);
        while (ring_empty(rp) && !R.stop_req.load() && !R.acquire_req.load()) {
            if (R.tick && R.next_tick) {
                const uint64_t now = rt_now_ns();
                if (now < R.next_tick) {
                    // Rounded up so that the thread does not wake just short of the deadline:
                    // 1,500,000 ns left gives a wait of 2 ms.
                    const uint64_t ms = (R.next_tick - now + 999999) / 1000000;
                    R.work.wait_for(lk, std::chrono::milliseconds(ms < 1 ? 1 : ms));
                }
                break;  // the tick may be due
            }
            R.work.wait(lk);
        }
        R.sleeping.exchange(0);
        // A request is honoured only on an empty ring, so queued records are replayed before the
        // context is handed over.
        if (R.acquire_req.load() && ring_empty(rp)) {
            lk.unlock();
            // The callback runs without the lock, and parked is set only afterwards, so the
            // acquirer cannot make the context current while this thread still has it.
            R.context(R.user, 0);
            has_context = false;
            lk.lock();
            R.parked.store(1);
            R.progress.notify_all();
            while (R.acquire_req.load() && !R.stop_req.load())
                R.work.wait(lk);
            R.parked.store(0);
            // On a stop the holder keeps the context, so it must not be taken back here.
            if (!R.stop_req.load()) {
                lk.unlock();
                R.context(R.user, 1);
                has_context = true;
                lk.lock();
            }
        }
        // A stop takes effect only once the ring is empty; otherwise the loop goes round again for
        // the remaining records.
        const bool done = R.stop_req.load() && ring_empty(rp);
        lk.unlock();
        R.st.idle_ns.fetch_add(rt_now_ns() - idle0);
        if (done)
            break;
    }
    // False only when the thread was stopped while parked, the context being with the holder.
    if (has_context)
        R.context(R.user, 0);
    t_on_render_thread = 0;
}

}  // namespace

extern "C" {

// ---- start and stop ----------------------------------------------------------------------

int32_t rt_start(const RtConfig* config)
{
    if (!config || R.running.load() || !config->execute || !config->context)
        return 0;
    const uint64_t n = config->ring_bytes;
    // Masking a position gives its offset only for a power of two; n & (n - 1) is 0 for exactly
    // those.
    if (n < RT_RING_MIN || (n & (n - 1)) != 0)
        return 0;
    auto* ring = static_cast<uint8_t*>(std::aligned_alloc(64, n));
    if (!ring)
        return 0;
    // Comes after the checks and the allocation, so a start refused above leaves the last run's
    // statistics readable.
    reset_state();
    R.ring = ring;
    R.size = n;
    R.mask = n - 1;
    R.max_ahead = config->max_frames_ahead < 2 ? 1 : config->max_frames_ahead;
    R.execute = config->execute;
    R.context = config->context;
    R.user = config->user;
    R.tick = config->tick;
    // Must come before the thread exists, since render_main takes the context as its first act.
    R.context(R.user, 0);
    R.running.store(1);
    try {
        R.thread = std::thread(render_main);
    } catch (const std::system_error&) {
        // Undoes the start in full: the caller has its context back and a later start may try
        // again.
        R.running.store(0);
        R.context(R.user, 1);
        std::free(R.ring);
        R.ring = nullptr;
        return 0;
    }
    return 1;
}

int32_t rt_stop(void)
{
    if (!R.running.load())
        return 0;
    // Read before held is cleared below. A holder has already drained the ring and has the
    // context, so both the drain and the hand-back are skipped for it.
    const bool was_held = R.held.load() != 0;
    if (!was_held)
        drain_now();
    {
        std::lock_guard<std::mutex> lk(R.lock);
        // Clearing the request and setting the stop under one lock lets a parked thread leave its
        // wait and see the stop at once, without taking the context.
        R.acquire_req.store(0);
        R.stop_req.store(1);
        R.work.notify_all();
    }
    R.thread.join();
    R.running.store(0);
    R.held.store(0);
    if (!was_held)
        R.context(R.user, 1);
    std::free(R.ring);
    R.ring = nullptr;
    return 1;
}

// ---- recording ------------------------------------------------------------------------------

void* rt_cmd_begin(uint32_t opcode, uint16_t flags, uint32_t payload)
{
    // Only the low 16 bits count, so 0x10000 is refused just like 0.
    const uint16_t op = static_cast<uint16_t>(opcode & 0xFFFF);
    if (op == 0 || !R.running.load(std::memory_order_relaxed) || R.open)
        return nullptr;
    // Header plus payload rounded up to 16: payload 0 gives 16, 1 to 16 give 32, and 17 gives 48.
    // The 64-bit sum cannot wrap for a payload near the 32-bit limit.
    const uint64_t s = (uint64_t(payload) + 31) & ~uint64_t(15);
    // Padding is always shorter than the record it precedes, so with s at most half the ring, pad
    // + s fits once the ring is empty and the wait below can end.
    if (s > R.size / 2) {
        bump(R.st.oversize, 1);
        return nullptr;
    }
    uint64_t w = R.wpos.load(std::memory_order_relaxed);
    const uint64_t o = w & R.mask;
    // In a ring of 1,048,576 bytes, a 48-byte record at offset 1,048,544 would cross the end: pad
    // is 32, 80 bytes must be free, and the record starts at offset 0.
    const uint64_t pad = o + s > R.size ? R.size - o : 0;
    if (!fits(pad + s)) {
        bump(R.st.ring_full_waits, 1);
        const uint64_t t0 = rt_now_ns();
        producer_wait([pad, s] { return fits(pad + s); });
        bump(R.st.ring_full_wait_ns, rt_now_ns() - t0);
        R.st.backpressure.fetch_add(1);
    }
    // The padding is written but not yet published; the commit moves wpos past it and the record
    // together.
    if (pad) {
        *header_at(w) = RtCommandHeader{static_cast<uint32_t>(pad), 0, 0, 0, 0};
        w += pad;
    }
    RtCommandHeader* h = header_at(w);
    *h = RtCommandHeader{static_cast<uint32_t>(s), op, flags, payload, R.seq++};
    R.open_pos = w;
    R.open_size = s;
    R.open = 1;
    return h + 1;
}

void rt_cmd_commit(void)
{
    if (!R.open)
        return;
    R.open = 0;
    const uint64_t w = R.open_pos + R.open_size;
    R.wpos.exchange(w);
    bump(R.st.records, 1);
    bump(R.st.bytes, R.open_size);
    // rpos may be slightly out of date here, so the figure can exceed the true fill. Unlike the
    // byte count, it includes padding.
    const uint64_t used = w - R.rpos.load(std::memory_order_relaxed);
    if (used > R.st.high_water.load(std::memory_order_relaxed))
        R.st.high_water.store(used, std::memory_order_relaxed);
    R.bytes_since_wake += R.open_size;
    R.records_since_wake++;
    if (R.bytes_since_wake >= k_wake_bytes || R.records_since_wake >= k_wake_records) {
        R.bytes_since_wake = 0;
        R.records_since_wake = 0;
        wake_render();
    }
}

void rt_frame_end(void)
{
    if (!R.running.load(std::memory_order_relaxed))
        return;
    // Counted before the marker is published, so the render thread cannot count a frame as
    // consumed before it was produced.
    R.frames_produced.fetch_add(1);
    // The render thread is parked and would not reach a marker, so the frame is counted as
    // consumed right here.
    if (R.held.load(std::memory_order_relaxed)) {
        R.frames_consumed.fetch_add(1);
        return;
    }
    // A marker is exactly 16 bytes and so needs no padding at any position.
    if (!fits(16))
        producer_wait([] { return fits(16); });
    const uint64_t w = R.wpos.load(std::memory_order_relaxed);
    *header_at(w) = RtCommandHeader{16, 0, RT_FLAG_FRAME_END, 0, R.seq++};
    R.wpos.exchange(w + 16);
    R.bytes_since_wake = 0;
    R.records_since_wake = 0;
    wake_render();
    // With max_ahead 1, the first frame end leaves a difference of 1 and returns; the second makes
    // it 2 and waits until the first marker has been replayed.
    const auto too_many = [] {
        return R.frames_produced.load() - R.frames_consumed.load() > uint64_t(R.max_ahead);
    };
    if (too_many()) {
        bump(R.st.frames_ahead_waits, 1);
        const uint64_t t0 = rt_now_ns();
        producer_wait([&too_many] { return !too_many(); });
        bump(R.st.frames_ahead_wait_ns, rt_now_ns() - t0);
        R.st.backpressure.fetch_add(1);
    }
}

void rt_drain(void)
{
    if (!R.running.load(std::memory_order_relaxed) || R.held.load(std::memory_order_relaxed))
        return;
    drain_now();
}

// ---- acquire and release ----------------------------------------------------------------------

void rt_acquire(const char* reason)
{
    if (!R.running.load(std::memory_order_relaxed) || R.held.load(std::memory_order_relaxed))
        return;
    const uint64_t t0 = rt_now_ns();
    // Draining comes before the request and is part of the measured wait.
    drain_now();
    {
        std::lock_guard<std::mutex> lk(R.lock);
        R.acquire_req.store(1);
        R.work.notify_all();
    }
    producer_wait([] { return R.parked.load() != 0; });
    R.context(R.user, 1);
    R.held.store(1);
    const uint64_t waited = rt_now_ns() - t0;
    bump(R.st.acquires, 1);
    bump(R.st.acquire_wait_ns, waited);
    R.log[R.log_count % RT_ACQUIRE_LOG] = RtAcquireEvent{R.frames_produced.load(), waited, reason ? reason : "?"};
    R.log_count++;
}

void rt_release(void)
{
    if (!R.running.load(std::memory_order_relaxed) || !R.held.load(std::memory_order_relaxed))
        return;
    // Released before the request is cleared, because the render thread may take the context as
    // soon as it wakes.
    R.context(R.user, 0);
    {
        std::lock_guard<std::mutex> lk(R.lock);
        R.acquire_req.store(0);
        R.work.notify_all();
    }
    // Does not wait for the render thread to resume. If an acquire follows before it has woken,
    // parked is still 1 and the thread simply stays parked.
    R.held.store(0);
    bump(R.st.releases, 1);
}

// ---- query state ---------------------------------------------------------------------------------

int32_t rt_running(void) { return R.running.load(std::memory_order_relaxed); }
int32_t rt_held(void) { return R.held.load(std::memory_order_relaxed); }
int32_t rt_on_render_thread(void) { return t_on_render_thread; }
uint64_t rt_now_ns(void) { return KestravinV4::host_clock_mono_ns(); }

void rt_tick_at(uint64_t deadline_ns)
{
    // next_tick is a plain field of the render thread, so calls from other threads are turned
    // away.
    if (deadline_ns == 0 || !t_on_render_thread || (R.next_tick != 0 && R.next_tick <= deadline_ns))
        return;
    R.next_tick = deadline_ns;
}

int64_t rt_frames_ahead(void)
{
    // Produced 5 and consumed 2 gives 2. The counters are read separately, so the difference may
    // come out negative and is then reported as 0.
    const int64_t d = int64_t(R.frames_produced.load() - R.frames_consumed.load()) - 1;
    return d > 0 ? d : 0;
}

uint64_t rt_render_idle_ns(void) { return R.st.idle_ns.load(std::memory_order_relaxed); }
uint64_t rt_backpressure_events(void) { return R.st.backpressure.load(std::memory_order_relaxed); }

// ---- statistics -----------------------------------------------------------------------------------

void rt_get_stats(RtStats* out)
{
    if (!out)
        return;
    *out = RtStats{};
    // Each counter is loaded on its own, so figures taken while the ring runs need not belong to
    // the same instant.
    const auto rd = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    out->records = rd(R.st.records);
    out->bytes = rd(R.st.bytes);
    out->frames_produced = rd(R.frames_produced);
    out->frames_consumed = rd(R.frames_consumed);
    out->acquires = rd(R.st.acquires);
    out->releases = rd(R.st.releases);
    out->oversize = rd(R.st.oversize);
    out->frames_ahead_waits = rd(R.st.frames_ahead_waits);
    out->ring_full_waits = rd(R.st.ring_full_waits);
    out->frames_ahead_wait_ns = rd(R.st.frames_ahead_wait_ns);
    out->ring_full_wait_ns = rd(R.st.ring_full_wait_ns);
    out->acquire_wait_ns = rd(R.st.acquire_wait_ns);
    out->render_busy_ns = rd(R.st.busy_ns);
    out->render_idle_ns = rd(R.st.idle_ns);
    out->ring_high_water = rd(R.st.high_water);
    out->max_frames_ahead = R.max_ahead;
    out->running = R.running.load(std::memory_order_relaxed);
    out->held = R.held.load(std::memory_order_relaxed);
}

int32_t rt_acquire_events(RtAcquireEvent* out, int32_t capacity)
{
    if (!out || capacity < 1 || R.log_count == 0)
        return 0;
    uint64_t n = R.log_count < RT_ACQUIRE_LOG ? R.log_count : RT_ACQUIRE_LOG;
    n = n < uint64_t(capacity) ? n : uint64_t(capacity);
    // Walks back from the newest: with 70 logged, entry 0 comes from slot 69 % 64 = 5 and entry 63
    // from slot 6, the oldest one kept.
    for (uint64_t i = 0; i < n; i++)
        out[i] = R.log[(R.log_count - 1 - i) % RT_ACQUIRE_LOG];
    return static_cast<int32_t>(n);
}

}  // extern "C"
