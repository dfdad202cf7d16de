// Host time: a monotonic clock and sleeps. The clock never goes backwards and
// is unaffected by changes of the wall-clock time.
#pragma once

#include <cstdint>

namespace KestravinV4 {

// Nanoseconds since an arbitrary fixed point.
uint64_t host_clock_mono_ns();
// Sleeps at least ns nanoseconds (0 returns at once); an interrupted sleep
// resumes for the time left.
void host_sleep_ns(uint64_t ns);

}  // namespace KestravinV4
