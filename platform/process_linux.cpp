// Child processes through posix_spawn. Both pipe ends are close-on-exec,
// so the child holds only the write end it was given as its output and
// error, and the read end reaches end-of-file when it (and anything it
// started) has exited. The priority is lowered right after the spawn: no
// spawn attribute sets it, and a process may always lower another's of its
// own user; what the child starts later inherits it.
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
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

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    if (below_normal) {
        errno = 0;
        const int ours = getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            setpriority(PRIO_PROCESS, static_cast<id_t>(pid), ours + k_below_normal_nice);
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
