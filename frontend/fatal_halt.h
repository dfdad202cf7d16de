// The fatal halt: how every fatal condition of the machine core ends the
// process, with the last-run report and the fatal freeze dump.
#pragma once

#include "frontend/crash_report.h"
#include "frontend/freeze_watchdog.h"

extern "C" {

// Never returns. The first call records the reason ("(fatal)" for null) as
// the fatal reason, writes the report with it and asks for the fatal dump;
// every call then ends the process with status 1.
[[noreturn]] void psx_fatal_halt(const char* reason);

}  // extern "C"
