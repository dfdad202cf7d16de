// Runs a built program as a child process (an argument vector, never a
// shell) and hands back its exit status and everything it wrote; on request
// it sends the program a signal while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kv_test {

struct ProgramResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    int term_signal = 0;  // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;
    double ms_to_exit_after_signal = -1;  // -1 when no signal was sent
};

// A signal sent once after_text (when not empty) has appeared on the
// program's standard error and after_ms have passed since its start. A
// program still running kill_after_ms after the signal, or still without
// the text after text_wait_ms, is killed, so that a test fails instead of
// hanging.
struct SignalPlan {
    int number = 0;  // 0: none
    int after_ms = 0;
    std::string after_text;
    int kill_after_ms = 10000;
    int text_wait_ms = 60000;
    // Called with everything read so far after each read, while the
    // program runs (a test acting on what it printed).
    std::function<void(const std::string& out, const std::string& err)> on_output;
};

// env: variables to set (an empty value unsets); everything else is
// inherited. cwd: the child's working directory (empty: ours). The child
// starts with SIGINT and SIGTERM at their default actions, whatever ours.
inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env = {},
                                 const std::filesystem::path& cwd = {}, const SignalPlan& signal_plan = {})
{
    using clock = std::chrono::steady_clock;
    const auto ms_since = [](clock::time_point t) {
        return std::chrono::duration<double, std::milli>(clock::now() - t).count();
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('='))))
            env_text.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (!v.empty())
            env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    ProgramResult r;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const clock::time_point started = clock::now();
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    clock::time_point signalled{};
    bool sent = false, killed = false;
    while (open_count > 0) {
        int wait_ms = -1;
        if (signal_plan.number && !sent) {
            const bool seen = signal_plan.after_text.empty() || r.err.find(signal_plan.after_text) != std::string::npos;
            const double left = signal_plan.after_ms - ms_since(started);
            if (seen && left <= 0) {
                kill(pid, signal_plan.number);
                signalled = clock::now();
                sent = true;
            } else if (!seen && ms_since(started) > signal_plan.text_wait_ms) {
                kill(pid, SIGKILL);
                sent = killed = true;
            } else {
                wait_ms = seen ? int(left) + 1 : 50;
            }
        }
        if (sent && !killed) {
            const double left = signal_plan.kill_after_ms - ms_since(signalled);
            if (left <= 0) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = int(left) + 1;
            }
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                if (signal_plan.on_output)
                    signal_plan.on_output(r.out, r.err);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (sent)
        r.ms_to_exit_after_signal = ms_since(signalled);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.term_signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    return r;
}

// What a program wrote, line by line (without the line ends).
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        v.push_back(l);
    return v;
}

}  // namespace kv_test
