// The fatal halt. The process ends without the exit handlers: the halt may
// come from deep inside guest code, on a fiber stack or with half-updated
// state that destructors must not see; the report is written here instead.
#include "frontend/fatal_halt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
    // No debug server listens in this build: nothing keeps the process.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // extern "C"
