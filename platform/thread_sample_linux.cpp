// Thread samples on Linux: a real-time signal sent with pthread_kill, and a
// handler that unwinds with libgcc's _Unwind_Backtrace from its own frame
// through the signal frame into the interrupted code, keeping the frames
// from the interrupted instruction on. libgcc finds each frame's unwind
// table through glibc's _dl_find_object, which takes no lock, so the walk
// cannot wait on a lock the interrupted code holds; it allocates nothing.
// Code without unwind tables (modules compiled by tcc) ends the walk.
#include "platform/thread_sample.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"

namespace KestravinV4 {

namespace {

// The request's state: the sampler moves idle to requested; the handler
// requested to walking to done; the sampler done to idle, or requested
// back to idle when it gives up.
enum : int { k_idle, k_requested, k_walking, k_done };
std::atomic<int> s_state{k_idle};
static_assert(std::atomic<int>::is_always_lock_free);

uintptr_t s_frames[k_host_sample_frames];
int s_count = 0;

pthread_t s_target{};
std::atomic<bool> s_registered{false};
int s_signal = 0;

// The handler's own frames and the signal frame come before the
// interrupted one; room for them besides the frames kept.
constexpr int k_walk_frames = k_host_sample_frames + 16;

struct Walk {
    uintptr_t ip[k_walk_frames];
    uintptr_t cfa[k_walk_frames];
    int n = 0;
};

_Unwind_Reason_Code walk_step(_Unwind_Context* ctx, void* arg)
{
    auto* w = static_cast<Walk*>(arg);
    if (w->n >= k_walk_frames)
        return _URC_END_OF_STACK;
    int before = 0;
    w->ip[w->n] = _Unwind_GetIPInfo(ctx, &before);
    w->cfa[w->n] = _Unwind_GetCFA(ctx);
    w->n++;
    return _URC_NO_REASON;
}

void on_sample(int, siginfo_t*, void* context)
{
    int expected = k_requested;
    if (!s_state.compare_exchange_strong(expected, k_walking))
        return;  // a late signal of a request given up
    const int saved_errno = errno;
    const auto* uc = static_cast<const ucontext_t*>(context);
    const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    Walk w;
    _Unwind_Backtrace(walk_step, &w);
    int first = 0;
    while (first < w.n && w.ip[first] != pc)
        first++;
    int n = 0;
    s_frames[n++] = pc;
    if (first < w.n) {
        for (int i = first + 1; i < w.n && n < k_host_sample_frames; i++) {
            if (w.ip[i] == 0 || w.cfa[i] <= w.cfa[i - 1])
                break;
            s_frames[n++] = w.ip[i];
        }
    }
    s_count = n;
    errno = saved_errno;
    s_state.store(k_done, std::memory_order_release);
}

_Unwind_Reason_Code count_step(_Unwind_Context*, void*) { return _URC_NO_REASON; }

bool register_now()
{
    s_signal = SIGRTMIN + 3;
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    // The crash handlers' stack where the thread has one: the walk must not
    // need room the interrupted code has used up.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sa.sa_sigaction = on_sample;
    if (sigaction(s_signal, &sa, nullptr) != 0)
        return false;
    // The unwinder's first use binds its entry points and reads its tables:
    // done here, not in the handler.
    _Unwind_Backtrace(count_step, nullptr);
    s_target = pthread_self();
    s_registered.store(true, std::memory_order_release);
    return true;
}

}  // namespace

bool host_thread_sampler_register()
{
    static const bool s_ok = register_now();
    return s_ok;
}

bool host_thread_sampler_ready()
{
    return s_registered.load(std::memory_order_acquire) && !pthread_equal(pthread_self(), s_target);
}

int host_thread_sample(uintptr_t* out, int max, unsigned timeout_ms)
{
    if (!host_thread_sampler_ready() || max <= 0)
        return -1;
    // A walk the last sampler gave up on and that ended since is cleared.
    int state = k_done;
    s_state.compare_exchange_strong(state, k_idle);
    state = k_idle;
    if (!s_state.compare_exchange_strong(state, k_requested))
        return -1;
    if (pthread_kill(s_target, s_signal) != 0) {
        s_state.store(k_idle);
        return -1;
    }
    const uint64_t deadline = host_clock_mono_ns() + uint64_t(timeout_ms) * 1000000u;
    for (;;) {
        state = s_state.load(std::memory_order_acquire);
        if (state == k_done)
            break;
        if (state == k_requested && host_clock_mono_ns() >= deadline) {
            // Not begun (the thread blocks the signal, or is not scheduled):
            // given up, unless the walk starts right now.
            if (s_state.compare_exchange_strong(state, k_idle))
                return -1;
            continue;
        }
        host_sleep_ns(50000);
    }
    const int n = s_count < max ? s_count : max;
    for (int i = 0; i < n; i++)
        out[i] = s_frames[i];
    s_state.store(k_idle, std::memory_order_release);
    return n;
}

}  // namespace KestravinV4
