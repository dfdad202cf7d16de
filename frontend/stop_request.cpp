// The stop request: one atomic word the signal handler sets, and the exit
// origin the last-run report names. The handler does nothing else a signal
// may interrupt badly (no stdio, no allocation, no exit handlers): the run
// ends on the emulation thread.
#include "frontend/stop_request.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "frontend/crash_report.h"
#include "platform/crash_signals.h"

namespace {

std::atomic<int> s_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler's one store must be lock-free");

void on_stop_signal(int sig)
{
    int none = 0;
    if (!s_stop_signal.compare_exchange_strong(none, sig))
        std::_Exit(128 + sig);
    psx_crash_trace_set_exit_origin(sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_soft");
}

}  // namespace

extern "C" {

void stop_request_install(void)
{
    static bool s_installed = false;
    if (s_installed)
        return;
    s_installed = true;
    // Even where the process was started ignoring SIGINT (a background job
    // of a script): any run ends on either.
    KestravinV4::host_stop_signals_install(on_stop_signal);
}

int stop_request_signal(void) { return s_stop_signal.load(); }

int stop_request_exit_status(void)
{
    const int sig = stop_request_signal();
    return sig ? 128 + sig : 0;
}

const char* stop_request_name(void)
{
    switch (stop_request_signal()) {
    case 0: return "";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

}  // extern "C"
