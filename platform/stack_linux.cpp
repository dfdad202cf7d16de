// The running stack's base: a created fiber's mapping, else the thread's
// stack as the thread library describes it (read once per thread).
#include "platform/stack.h"

#include <pthread.h>

#include <cstdint>

#include "platform/fiber.h"

namespace KestravinV4 {

static std::uintptr_t thread_stack_base()
{
    static thread_local std::uintptr_t s_base = 0;
    if (s_base == 0) {
        pthread_attr_t attr;
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                s_base = reinterpret_cast<std::uintptr_t>(addr) + size;
            pthread_attr_destroy(&attr);
        }
    }
    return s_base;
}

std::size_t host_stack_in_use()
{
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t base = 0;
    if (HostFiber* f = host_fiber_current())
        base = reinterpret_cast<std::uintptr_t>(host_fiber_stack_top(f));
    if (base == 0)
        base = thread_stack_base();
    return base > here ? base - here : 0;
}

}  // namespace KestravinV4
