// Host fibers: cooperative execution contexts of one thread, each with its own
// stack; control moves between them only by an explicit switch. The guest
// machine's legacy thread mode runs every guest thread on one of these.
#pragma once

#include <cstddef>

namespace KestravinV4 {

struct HostFiber;
using HostFiberEntry = void (*)(void* param);

// ---- the thread's own fiber ----------------------------------------------
// Makes the calling thread a fiber (its current stack becomes the fiber's).
// When it already is one, sets *already and returns the current fiber. Null
// only when the record cannot be allocated.
HostFiber* host_fiber_convert_thread(bool* already);
// The running fiber of this thread, null before conversion.
HostFiber* host_fiber_current();

// ---- fibers with their own stack -------------------------------------------
// A fiber that starts in entry(param) on the first switch to it; null when the
// stack cannot be mapped. entry must never return: it switches away for good.
HostFiber* host_fiber_create(std::size_t stack_bytes, HostFiberEntry entry, void* param);
// Suspends the running fiber and resumes `to`. Switching to the running fiber
// does nothing.
void host_fiber_switch(HostFiber* to);
// Frees a fiber made by host_fiber_create; null and the running fiber are ignored.
void host_fiber_destroy(HostFiber* fiber);

}  // namespace KestravinV4
