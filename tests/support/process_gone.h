// Waiting for another process to end, for tests that kill a process group:
// true once pid is gone (reaped by whoever adopted it), within a few seconds.
#pragma once

#include <cerrno>
#include <chrono>
#include <thread>

#include <signal.h>

namespace kv_test {

inline bool process_gone(int pid)
{
    for (int k = 0; k < 300; k++) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace kv_test
