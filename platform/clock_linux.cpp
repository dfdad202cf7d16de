// Host time on Linux: CLOCK_MONOTONIC and nanosleep.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace KestravinV4 {

uint64_t host_clock_mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void host_sleep_ns(uint64_t ns)
{
    if (ns == 0)
        return;
    // nanosleep wants the nanoseconds below one second: 2500000000 becomes 2 s and 500000000 ns.
    timespec req{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    timespec rem{};
    // An interrupted nanosleep leaves the remaining time in rem; another error ends the loop.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

}  // namespace KestravinV4
