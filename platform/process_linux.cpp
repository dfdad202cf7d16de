// Child processes through fork and execve. Both pipe ends are close-on-exec,
// so the child holds only the write end it was given as its output and
// error, and the read end reaches end-of-file when it (and anything it
// started) has exited. The child lowers its own priority before it execs
// (no spawn attribute sets one), so not one instruction of the program runs
// above it; what it starts later inherits it. Between fork and exec the
// child makes only async-signal-safe calls, and an exec that fails comes
// back through a close-on-exec pipe, so a missing program is an error of
// the call, not an exit status.
//
// A child awaited with our own standard output and error is made by
// posix_spawn too: the caller's other threads run on meanwhile.
//
// A child that runs beside us is made by posix_spawn (another thread may be
// anywhere meanwhile, so nothing runs between a fork and an exec here) as
// the leader of a new process group, which the group kill and the priority
// reach as a whole: the group is lowered right after the spawn, so what it
// started in that moment is lowered with it. The watcher's end comes from a
// pidfd of the child besides the pipe, so a grandchild that keeps the pipe
// open cannot hold the reader after the child is gone; and the child stays
// unreaped until it is released, so its group id is never another's when
// the group is killed.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

int host_child_run_waited(const std::vector<std::string>& argv, int* start_error)
{
    if (start_error)
        *start_error = 0;
    if (argv.empty()) {
        if (start_error)
            *start_error = EINVAL;
        return -1;
    }
    std::vector<std::string> copy = argv;
    std::vector<char*> args = pointers(copy);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        if (start_error)
            *start_error = err;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

std::string host_program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos)
        return {};
    const std::string dirs = path;
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        if (end > at) {
            const std::string candidate = dirs.substr(at, end - at) + "/" + name;
            struct stat st{};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        at = end + 1;
    }
    return {};
}

int host_process_id() { return int(getpid()); }

int host_child_start(const HostChildSpec& spec, HostChild* child)
{
    *child = HostChild{};
    if (spec.argv.empty())
        return 0;
    std::vector<std::string> argv = spec.argv, env = spec.env;
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!spec.dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
    // Our threads' blocked and ignored signals are no business of the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return 0;
    }
    if (spec.below_normal) {
        errno = 0;
        const int ours = getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            setpriority(PRIO_PGRP, pid, ours + k_below_normal_nice);
    }
    child->pid = pid;
    child->out_fd = fds[0];
    // By the system call: the C library's declaration lacks C linkage here.
    child->exit_fd = (int)syscall(SYS_pidfd_open, pid, 0);
    return 1;
}

long host_child_read(HostChild* child, char* buf, std::size_t n)
{
    if (child->out_fd < 0)
        return 0;
    for (;;) {
        pollfd p[2] = {{child->out_fd, POLLIN, 0}, {child->exit_fd, POLLIN, 0}};
        if (poll(p, child->exit_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // What the child wrote before it ended is in the pipe by then: the
        // pipe goes first, and the child's end counts only once it is empty.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = read(child->out_fd, buf, n);
            if (got >= 0)
                return got;
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (p[1].revents)
            return 0;
    }
}

int host_child_wait(HostChild* child)
{
    if (child->pid <= 0)
        return -1;
    siginfo_t info{};
    while (waitid(P_PID, (id_t)child->pid, &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            return -1;
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? 128 + info.si_status : -1;
}

void host_child_kill_group(const HostChild* child)
{
    if (child->pid > 0)
        kill(-child->pid, SIGKILL);
}

void host_child_release(HostChild* child)
{
    if (child->out_fd >= 0)
        close(child->out_fd);
    if (child->exit_fd >= 0)
        close(child->exit_fd);
    if (child->pid > 0) {
        int status = 0;
        while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    *child = HostChild{};
}

}  // namespace KestravinV4
