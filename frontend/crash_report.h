// The last-run report and the crash line: how every run leaves an account
// of its end. psx_last_run_report.json, in the writable-state directory,
// holds the reason and the exit origin, the build and the time, the guest's
// CPU and memory around its return address, the runtime's diagnostic rings
// and a guess at the host stack from the call sites found on it. It holds
// nothing from the environment or the settings. The exit
// handler writes it at a normal end, psx_fatal_halt at a fatal stop, the
// crash handlers at a crash. psx_crash.txt holds the one message of a CPU
// trap or scheduler stop.
//
// Most members come from the overlay loader, the debug
// server's rings and the machine core's diagnostics. Where an owner offers
// nothing yet, its members carry zeros and empty lists; only the optional
// stack, crossing and call-entry profiles are then left out.
//
// The report is written once per process: the first writer takes it and
// every later one (a crash in the exit handlers, a second fatal stop)
// leaves the file as the first wrote it. It is built in one static buffer
// with snprintf and written with plain system calls, and allocates nothing,
// so a crash handler on its own stack can write it. The report's file is
// written twice: a checkpoint before the host stack is scanned, complete
// but for that member, then the whole, each to a temporary name moved over
// the report.
#pragma once

#include <atomic>
#include <cstddef>

namespace KestravinV4 {
struct HostFault;
}

// The report's files: formats tools read.
inline constexpr const char* k_crash_report_file = "psx_last_run_report.json";
inline constexpr const char* k_crash_line_file = "psx_crash.txt";

// The report buffer: its text may use all but the last byte.
inline constexpr size_t k_crash_report_bytes = 8388608;
// Longest source of the escaped texts, in bytes.
inline constexpr size_t k_crash_reason_max = 382;
inline constexpr size_t k_crash_autocompile_reason_max = 638;
inline constexpr size_t k_crash_module_path_max = 518;

// The first fatal reason (a fatal stop, a crash signal): null until one
// happens. Once set, the exit handler leaves the report alone and the
// heartbeat shows it. Any thread.
extern std::atomic<const char*> g_psx_fatal_reason;

// name in the files' directory (psx_crash_trace_set_directory) into out;
// false when it does not fit. Safe in a handler.
bool crash_file_path(char* out, size_t cap, const char* name);

extern "C" {

// ---- where the files go ------------------------------------------------------------------
// The directory the report, the crash line, the heartbeat file and the freeze
// dumps are written to: the working directory until start-up names the
// writable-state directory. Call from one thread; handlers may read it at
// any time.
void psx_crash_trace_set_directory(const char* dir);

// ---- install -------------------------------------------------------------------------------
// Installs, once: the stop request's handlers for SIGINT and SIGTERM; the
// crash handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on their
// own stack; and the exit handler. Start-up calls it before it registers
// its own exit handlers, so the report is written after the options are
// saved and the cards flushed.
void psx_crash_trace_install_handlers(void);

// ---- the exit origin ---------------------------------------------------------------------------
// Why the process is ending ("sdl_window_close", "signal_sigint", ...;
// "unknown" until set). The text must live until exit; null is ignored. A
// lock-free store: a signal handler may make it.
void psx_crash_trace_set_exit_origin(const char* text);
const char* psx_crash_trace_exit_origin(void);

// ---- the report ----------------------------------------------------------------------------------
// Builds and writes the report (the first call of the process only). fault
// is the crash handler's record of the interrupted context, or null; with
// one the report holds the "seh" member and the host stack is scanned from
// the fault's stack pointer, else from the caller's.
void psx_crash_trace_dump(const char* reason, const KestravinV4::HostFault* fault);
// Records reason as the fatal reason unless one is set; returns the one
// that holds.
const char* psx_crash_trace_record_fatal(const char* reason);

// ---- the crash line ------------------------------------------------------------------------------
// psx_crash.txt: text and a line end, replacing the file; nothing when it
// cannot be created. The traps write it just before the fatal halt.
void psx_crash_trace_crash_line(const char* text);

// ---- the handlers --------------------------------------------------------------------------------
// SIGABRT: the report with reason "signal_6", the fatal dump; the process
// then ends by the signal.
void psx_signal_handler(int signal);
// A fault: the report with reason "seh" and the fault's member, the fatal
// dump; the process then ends by the signal.
void psx_seh_handler(const KestravinV4::HostFault& fault);
// At exit, when no fatal reason is set: the report with reason "atexit".
void psx_atexit_handler(void);

}  // extern "C"
