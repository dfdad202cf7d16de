// The fatal halt. The process ends without the exit handlers: the halt may
// come from deep inside guest code, on a fiber stack or with half-updated
// state that destructors must not see; the report is written here instead.
#include "frontend/fatal_halt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "platform/clock.h"

extern "C" {

void psx_fatal_halt(const char* reason)
{
    static std::atomic<bool> s_halted{false};
    if (!s_halted.exchange(true)) {
        const char* why = reason ? reason : "(fatal)";
        psx_crash_trace_record_fatal(why);
        psx_crash_trace_dump(why, nullptr);
        freeze_heartbeat_fatal_dump(why);
    }
    // A listening debug server keeps the halted process for post-mortem
    // queries of its rings; otherwise nothing keeps it.
    int listening = 0;
    unsigned port = 0;
    debug_server_get_status(&listening, &port, nullptr);
    if (listening) {
        std::fprintf(stderr,
                     "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %u for post-mortem "
                     "ring queries.\n",
                     reason ? reason : "(fatal)", port);
        std::fflush(nullptr);
        for (;;) {
            debug_server_poll();
            KestravinV4::host_sleep_ns(1'000'000);
        }
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // extern "C"
