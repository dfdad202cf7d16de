// The fatal halt stand-in: ends the process with status 1. The crash report
// and freeze dump come with start-up; until then psx_crash.txt, written by
// the caller, is the only record.
#include "frontend/fatal_halt.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
static const char* s_halt_reason = nullptr;

void psx_fatal_halt(const char* reason)
{
    if (!s_halt_reason)
        s_halt_reason = reason ? reason : "(fatal)";
    // No exit handlers: the halt may come from deep inside guest code, on a
    // fiber stack or with half-updated state that destructors must not see.
    std::fflush(nullptr);
    std::_Exit(1);
}

void psx_crash_trace_dump(const char*, const void*) {}

static void crash_trace_at_exit(void) { psx_crash_trace_dump("exit", nullptr); }

void freeze_heartbeat_start(const char*) {}

void psx_crash_trace_install_handlers(void)
{
    static bool s_installed = false;
    if (s_installed)
        return;
    s_installed = true;
    std::atexit(crash_trace_at_exit);
}
}
