// Child processes through fork and execve. Both pipe ends are close-on-exec,
// so the child holds only the write end it was given as its output and
// error, and the read end reaches end-of-file when it (and anything it
// started) has exited. The child lowers its own priority before it execs
// (no spawn attribute sets one), so not one instruction of the program runs
// above it; what it starts later inherits it. Between fork and exec the
// child makes only async-signal-safe calls, and an exec that fails comes
// back through a close-on-exec pipe, so a missing program is an error of
// the call, not an exit status.
#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace KestravinV4 {

// Below normal, as a background job runs, relative to ours: it yields to
// whatever the player does meanwhile but keeps a fair share of the machine.
static constexpr int k_below_normal_nice = 5;

int host_child_run(const std::vector<std::string>& argv, bool below_normal, std::size_t chunk,
                   HostChildOutputFn on_output, void* ctx)
{
    if (argv.empty() || chunk == 0)
        return -1;
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    int ours = 0;
    if (below_normal) {
        errno = 0;
        ours = getpriority(PRIO_PROCESS, 0);
        if (errno != 0)
            below_normal = false;
    }
    int fds[2], exec_fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(exec_fds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(fds[1], 1) >= 0 && dup2(fds[1], 2) >= 0) {
            if (below_normal)
                setpriority(PRIO_PROCESS, 0, ours + k_below_normal_nice);
            execve(args[0], args.data(), environ);
        }
        const int e = errno;
        ssize_t ignored = write(exec_fds[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    close(exec_fds[1]);
    if (pid < 0) {
        close(fds[0]);
        close(exec_fds[0]);
        return -1;
    }
    int exec_errno = 0;
    ssize_t got;
    while ((got = read(exec_fds[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(exec_fds[0]);
    if (got > 0) {
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }

    std::vector<char> buf(chunk);
    for (;;) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n > 0) {
            if (on_output)
                on_output(ctx, buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace KestravinV4
