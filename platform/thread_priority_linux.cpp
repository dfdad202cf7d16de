// Linux threads have their own nice value: setpriority on the thread's id
// changes that thread alone.
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace KestravinV4 {

// Below normal relative to the process, as for background child processes.
static constexpr int k_below_normal_nice = 5;

void host_thread_set_below_normal()
{
    const id_t tid = id_t(syscall(SYS_gettid));
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        setpriority(PRIO_PROCESS, tid, ours + k_below_normal_nice);
}

}  // namespace KestravinV4
