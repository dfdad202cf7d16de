// Child processes: an outside program run with an argument vector (never
// through a shell, so no character of an argument means anything to
// anyone but the program), its standard output and standard error read
// through one pipe while it runs. Either to its end in one call, or started
// to run beside us in a process group of its own, read and waited for by
// the caller's thread, and ended with everything it started.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace KestravinV4 {

// Receives the child's output as it arrives, at most the chunk size given
// at a time.
using HostChildOutputFn = void (*)(void* ctx, const char* bytes, std::size_t n);

// Runs argv[0] (a path; nothing is looked up) with argv as its arguments,
// its standard input the caller's, its standard output and error into
// on_output in chunks of at most chunk bytes, below normal priority when
// asked; returns when it has exited and the pipe is drained. The result is
// its exit status, 128 + the signal when a signal ended it, or -1 when the
// pipe or the process could not be made.
int host_child_run(const std::vector<std::string>& argv, bool below_normal, std::size_t chunk,
                   HostChildOutputFn on_output, void* ctx);

// Runs argv[0] (a path; nothing is looked up) with argv, our environment and
// working directory, no standard input and our standard output and error,
// and waits for it without a time limit. The result is its exit status,
// 128 + the signal when a signal ended it, 1 when its end cannot be read;
// -1 with *start_error (when given) the errno when it could not be started.
int host_child_run_waited(const std::vector<std::string>& argv, int* start_error);

// The first regular, executable file called name in the directories of
// PATH (empty entries skipped); empty when there is none.
std::string host_program_on_path(const std::string& name);
// This process's id.
int host_process_id();

// ---- a child that runs beside us ---------------------------------------------------
// What to start: argv[0] is a path (nothing is looked up); env is the whole
// environment the child gets, "NAME=value" each (host_env_block makes one
// from ours), so that nothing here ever changes this process's own; dir is
// its working directory, ours when empty.
struct HostChildSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string dir;
    bool below_normal = false;
};
// A started child. Its process id is also its process group's, which holds
// everything it starts unless a program leaves the group on purpose.
struct HostChild {
    int pid = -1;
    int out_fd = -1;    // the output pipe's read end, close-on-exec
    int exit_fd = -1;   // readable once the child has ended (-1: not known)
};

// Starts the child with no standard input and its standard output and error
// into one pipe: 1 when it runs; 0 when the process could not be made (a
// missing program included), -1 when the pipe could not, with nothing left
// open or running.
int host_child_start(const HostChildSpec& spec, HostChild* child);
// Up to n bytes of its output, waiting for them: the byte count; 0 at the
// end, which comes when every holder of the pipe has exited or, sooner,
// when the child has ended and nothing it wrote is left unread (a program
// it left running with the pipe open does not hold the reader); -1 on an
// error.
long host_child_read(HostChild* child, char* buf, std::size_t n);
// Waits for the child to end and answers its status as host_child_run
// does. The child is not reaped, so its group id stays its own until
// host_child_release.
int host_child_wait(HostChild* child);
// Ends the whole group at once: the child and everything it started.
// Harmless once the child has ended, until host_child_release.
void host_child_kill_group(const HostChild* child);
// Closes what is left open and reaps the child, waiting for it if it still
// runs; the record is empty afterwards.
void host_child_release(HostChild* child);

}  // namespace KestravinV4
