// The host stack of the running code: how much of it is in use, measured
// from the real base of the stack it runs on (the thread's own, or the
// fiber's). Deep alternation between interpreted and native guest code nests
// on it and is bounded by this measure.
#pragma once

#include <cstddef>

namespace KestravinV4 {

// Bytes between the base of the running stack and the caller's frame.
std::size_t host_stack_in_use();

}  // namespace KestravinV4
