// Child processes: an outside program run with an argument vector (never
// through a shell, so no character of an argument means anything to
// anyone but the program), its standard output and standard error read
// through one pipe while it runs.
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

}  // namespace KestravinV4
