// Stack samples of one thread taken from another. The sampler signals the
// registered thread; its handler walks the frames of the code it
// interrupted, records their instruction addresses and returns, so the
// thread is held only for that walk. The sampler holds no lock while it
// waits, and names the addresses (address_space.h) only after the thread
// runs again.
#pragma once

#include <cstdint>

namespace KestravinV4 {

// Frames one sample records at most.
constexpr int k_host_sample_frames = 128;

// Makes the calling thread the one sampled (the first call only; later
// calls return the first one's result). False when its handler cannot be
// installed: no sample is then ever taken.
bool host_thread_sampler_register();
// True when a thread is registered and the caller is another one.
bool host_thread_sampler_ready();
// Up to max (at most k_host_sample_frames) instruction addresses of the
// registered thread: where it was interrupted first, then one return
// address per frame outward, while the stack pointer moves up. -1 when no
// sample can be taken (not ready, or no answer within timeout_ms).
int host_thread_sample(uintptr_t* out, int max, unsigned timeout_ms);

}  // namespace KestravinV4
