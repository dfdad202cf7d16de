// Host crash handling on Linux: sigaction with SA_SIGINFO, and an
// alternate signal stack per thread that asks for one (mapped with a guard
// page below it, so that a handler that overflows it faults rather than
// writing over a neighbour).
#include "platform/crash_signals.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace KestravinV4 {

namespace {

// Formatting the report and walking the stack take a few pages; the
// sanitizers' own frames take more.
constexpr size_t k_handler_stack_bytes = 256 * 1024;
constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

HostCrashHandlers s_handlers{};
thread_local bool s_thread_prepared = false;

// x86-64 page-fault error bits: the access was a write, an instruction fetch.
constexpr unsigned long k_pf_write = 0x2, k_pf_fetch = 0x10;
constexpr long k_trap_page_fault = 14;

void on_fault(int sig, siginfo_t* info, void* context)
{
    HostFault f;
    f.signal = sig;
    f.code = info->si_code;
    f.thread_id = host_thread_id();
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    f.pc = static_cast<uintptr_t>(g[REG_RIP]);
    f.sp = static_cast<uintptr_t>(g[REG_RSP]);
    f.rax = static_cast<uintptr_t>(g[REG_RAX]);
    f.rcx = static_cast<uintptr_t>(g[REG_RCX]);
    f.rdx = static_cast<uintptr_t>(g[REG_RDX]);
    f.r8 = static_cast<uintptr_t>(g[REG_R8]);
    f.r9 = static_cast<uintptr_t>(g[REG_R9]);
    // Only a page fault says what was tried and where; a protection fault
    // (a non-canonical address) or a signal sent by kill says neither.
    if (sig == SIGSEGV && info->si_code > 0 && g[REG_TRAPNO] == k_trap_page_fault) {
        const auto err = static_cast<unsigned long>(g[REG_ERR]);
        f.memory = true;
        f.access = (err & k_pf_fetch) ? HostFaultAccess::execute
                   : (err & k_pf_write) ? HostFaultAccess::write
                                        : HostFaultAccess::read;
        f.data_address = reinterpret_cast<uintptr_t>(info->si_addr);
    }
    if (s_handlers.fault)
        s_handlers.fault(f);
    host_crash_end_by_signal(sig);
}

void on_abort(int sig)
{
    if (s_handlers.abort)
        s_handlers.abort(sig);
    host_crash_end_by_signal(sig);
}

}  // namespace

bool host_crash_thread_prepare()
{
    if (s_thread_prepared)
        return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, k_handler_stack_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED)
        return false;
    mprotect(map, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(map) + page;
    ss.ss_size = k_handler_stack_bytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(map, k_handler_stack_bytes + page);
        return false;
    }
    // The mapping lives as long as the thread; a thread's end does not
    // give it back (threads that ask for one live for the run).
    s_thread_prepared = true;
    return true;
}

bool host_crash_handlers_install(const HostCrashHandlers& handlers)
{
    s_handlers = handlers;
    bool ok = host_crash_thread_prepare();
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = on_fault;
    for (int sig : k_fault_signals)
        ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    struct sigaction ab{};
    sigemptyset(&ab.sa_mask);
    ab.sa_flags = SA_ONSTACK;
    ab.sa_handler = on_abort;
    ok = sigaction(SIGABRT, &ab, nullptr) == 0 && ok;
    return ok;
}

void host_crash_end_by_signal(int sig)
{
    struct sigaction dfl{};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Only a signal whose default action is not to end the process (none
    // of those handled here) comes back.
    _exit(128 + sig);
}

bool host_stop_signals_install(void (*handler)(int))
{
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handler;
    const bool a = sigaction(SIGINT, &sa, nullptr) == 0;
    const bool b = sigaction(SIGTERM, &sa, nullptr) == 0;
    return a && b;
}

long host_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace KestravinV4
