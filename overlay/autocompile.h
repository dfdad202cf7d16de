// The overlay autocompile process: the title's compile command run as a
// child, one run at a time, whose output announces the libraries it
// published into the overlay cache. Each is prepared on a worker thread and
// committed to the loader on the emulation thread, at most one per poll;
// failed runs back off, and three in a row leave a sticky degraded reason.
// Callers other than the set-up reach it through the code-provider record.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- limits of the configuration and the child's output ---------------------------
// A command of this many characters or more is refused, not cut.
#define AUTOCOMPILE_CMD_MAX 8192
// A published path of this many characters or more counts as malformed.
#define AUTOCOMPILE_PUBLISHED_PATH 768

// ---- the code provider ----------------------------------------------------------------
// What auto-capture, the VBlank work and the debug server call. One
// instance, named "gcc" whichever back end was chosen.
typedef struct CodeProvider {
    const char* name;
    int (*configured)(void);
    int (*request)(void);
    int (*busy)(void);
    void (*poll)(void);
} CodeProvider;

// Resolves the back end (overlay_backend_resolve) and answers its id.
uint32_t code_provider_init(const char* backend_name, int gcc_available);
const CodeProvider* code_provider_active(void);

// ---- configuration (the set-up thread, once) ------------------------------------------
// The cache directory and capture file the child finds in its environment
// (null reads as empty: not passed). Before autocompile_configure.
void autocompile_set_cache_paths(const char* cache_dir, const char* captures_path);
// Stores the command (run as /bin/sh -c command) and the child's working
// directory (empty: ours) and checks what the command names; a degraded
// configuration still runs. A command of AUTOCOMPILE_CMD_MAX characters or
// more leaves autocompile unconfigured for the process.
void autocompile_configure(const char* command, const char* working_dir);

// ---- runs (emulation thread) ----------------------------------------------------------
int autocompile_configured(void);
// 1 while a run is running or waiting to be reaped; any thread.
int autocompile_busy(void);
// 1 when a C compiler is on PATH (gcc, cc or clang); looked up once.
int autocompile_toolchain_available(void);
// Starts a run: 1 when the child and both its threads run; 0 when none was
// started (not configured, one in progress, backing off, or it failed).
int autocompile_request(void);
// Once per guest VBlank: commits at most one prepared library, then reaps a
// finished run, rescans the cache and judges the run.
void autocompile_poll_main(void);
// Ends the child and everything it started, joins the threads and drops
// every publication not committed yet.
void autocompile_shutdown(void);

// ---- diagnostics ----------------------------------------------------------------------
// One JSON object of the whole state into buf; the formatted length.
int autocompile_status_json(char* buf, size_t size);
// The first degraded reason of the process, or null when there is none.
const char* autocompile_degraded_reason(void);

}  // extern "C"
