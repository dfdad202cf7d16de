// Scheduling priority of the calling thread, for background workers that
// must yield to the emulation and render threads.
#pragma once

namespace KestravinV4 {

// Lowers the calling thread below normal (a few steps, as a background job
// runs); nothing happens when the system refuses.
void host_thread_set_below_normal();

}  // namespace KestravinV4
