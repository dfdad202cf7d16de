// Host crash handling: handlers for the signals that end a process at once
// (a bad memory access, an illegal instruction, an arithmetic fault, abort)
// and for the two requests to stop (SIGINT, SIGTERM).
//
// The crash handlers run on a stack of their own, so that a thread whose
// stack overflowed can still leave its record, and receive the interrupted
// context as a plain record. They may interrupt any code, allocation and
// the stream library included: what they call must be safe there.
#pragma once

#include <cstdint>

namespace KestravinV4 {

// ---- the fault record ------------------------------------------------------------
// What a memory fault tried: from the page-fault error bits the kernel
// reports with the context (write bit, instruction-fetch bit).
enum class HostFaultAccess : uint8_t { none, read, write, execute };

struct HostFault {
    int signal = 0;            // SIGSEGV, SIGBUS, SIGFPE or SIGILL
    int code = 0;              // the signal's sub-code (si_code)
    bool memory = false;       // a bad memory access (SIGSEGV): access and data_address hold
    HostFaultAccess access = HostFaultAccess::none;
    uintptr_t data_address = 0;  // the address the access was made to
    uintptr_t pc = 0, sp = 0;    // the interrupted context
    uintptr_t rax = 0, rcx = 0, rdx = 0, r8 = 0, r9 = 0;
    long thread_id = 0;          // the kernel's id of the faulting thread
};

// ---- install ---------------------------------------------------------------------
struct HostCrashHandlers {
    void (*fault)(const HostFault& fault);  // SIGSEGV, SIGBUS, SIGFPE, SIGILL
    void (*abort)(int signal);              // SIGABRT
};
// Installs both for the whole process and gives the calling thread its
// handler stack. A handler that returns has the process end by its signal
// (host_crash_end_by_signal). False when the system refused one.
bool host_crash_handlers_install(const HostCrashHandlers& handlers);
// Gives the calling thread a handler stack of its own (once; later calls do
// nothing). A thread without one runs the handlers on its own stack.
bool host_crash_thread_prepare();
// Restores the signal's default action and raises it, unblocked: the
// process ends as the signal ends it (a core where the system keeps one).
[[noreturn]] void host_crash_end_by_signal(int signal);

// ---- stop requests ------------------------------------------------------------------
// Installs handler for SIGINT and SIGTERM, also where the process started
// ignoring them. Interrupted system calls resume; while the handler runs,
// both signals wait.
bool host_stop_signals_install(void (*handler)(int signal));

// ---- the thread ----------------------------------------------------------------------
// The kernel's id of the calling thread; safe in a handler.
long host_thread_id();

}  // namespace KestravinV4
