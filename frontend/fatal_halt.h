// The fatal halt: how every fatal condition of the machine core ends the
// process. Until start-up's crash report exists the halt only remembers its
// reason and ends the process with status 1.
#pragma once

extern "C" {

// Never returns. A null reason is remembered as "(fatal)".
[[noreturn]] void psx_fatal_halt(const char* reason);

// Writes psx_last_run_report.json with the given reason (exc may be null).
// A stand-in until the crash report is built: it writes nothing.
void psx_crash_trace_dump(const char* reason, const void* exc);

// Registers the crash trace's exit handler, which runs after every handler
// registered later (so after the game options and card flushes) and writes
// the last-run report. The signal handlers come with the crash report.
void psx_crash_trace_install_handlers(void);

// Starts the freeze watchdog's heartbeat thread under the given name. The
// watchdog comes with the freeze dumps; until then nothing watches.
void freeze_heartbeat_start(const char* name);

}  // extern "C"
