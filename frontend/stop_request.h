// The host's requests to end a run: SIGINT (a terminal's Ctrl-C) and
// SIGTERM (kill, the end of a session). The handler only records the
// request and the exit origin ("signal_sigint", "signal_sigterm") the
// last-run report names; the run ends as the user asked, which is no crash,
// so the report's reason is "atexit". The per-frame host work sees it at the next vblank and ends the
// run through start-up's normal end, so that the memory cards and the
// settings are flushed and the run summary printed as at any other end, and
// the process exits with the conventional status: 128 plus the signal (130,
// 143). A second request while that end runs ends the process at once,
// without the exit handlers.
#pragma once

extern "C" {

// Installs the handlers, once. The crash handlers' installation calls it,
// before SDL starts: SDL
// puts its own (which only queue a quit event) only where a signal still
// has its default action.
void stop_request_install(void);

// The signal of the first request, 0 while none came. Any thread.
int stop_request_signal(void);
// 128 plus that signal: the exit status of a run the request ended; 0
// while none came.
int stop_request_exit_status(void);
// The signal's name ("SIGINT", "SIGTERM"), empty while none came.
const char* stop_request_name(void);

}  // extern "C"
