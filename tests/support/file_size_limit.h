// A write that fails part way, made on purpose: while a FileSizeLimit
// lives, the process cannot make any file longer than the limit (a write
// past it fails with EFBIG instead of raising SIGXFSZ). Privileges do not
// lift it, so it makes a disk that fills up even for a test run as root.
#pragma once

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace kv_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace kv_test
