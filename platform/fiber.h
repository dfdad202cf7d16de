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
// The top (base) of a created fiber's stack; null for a converted thread.
void* host_fiber_stack_top(const HostFiber* fiber);

// ---- non-local jumps between fiber stacks ------------------------------------
// A longjmp from one fiber's stack onto another's bypasses the switch, so the
// layer is told: host_fiber_jump_leave(to) right before the jump and
// host_fiber_jump_arrive(to) right after landing on `to`'s stack. arrive
// makes `to` the running fiber and returns the fiber the jump left (null when
// the jump stayed on one stack). That fiber's stack is abandoned: it must never
// be switched to again, only destroyed. Both do nothing before conversion.
void host_fiber_jump_leave(HostFiber* to);
HostFiber* host_fiber_jump_arrive(HostFiber* to);

}  // namespace KestravinV4
