// Host fibers on ucontext. Each created fiber owns an mmap'd stack with a
// guard page below it, so an overflow faults instead of corrupting a neighbour.
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace KestravinV4 {

struct HostFiber {
    ucontext_t uc;
    void* map = nullptr;      // whole mapping, guard page included; null for a converted thread
    std::size_t map_bytes = 0;
    HostFiberEntry entry = nullptr;
    void* param = nullptr;
};

static thread_local HostFiber* s_current = nullptr;

// makecontext passes int arguments only: the fiber pointer travels in two halves.
static void fiber_trampoline(unsigned lo, unsigned hi)
{
    auto* f = reinterpret_cast<HostFiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
    f->entry(f->param);
    // An entry that returns has nowhere to go: the thread's other fibers may
    // still be suspended on their own stacks.
    std::fputs("host fiber: entry returned\n", stderr);
    std::abort();
}

HostFiber* host_fiber_convert_thread(bool* already)
{
    if (already)
        *already = s_current != nullptr;
    if (s_current)
        return s_current;
    auto* f = new (std::nothrow) HostFiber;
    if (!f)
        return nullptr;
    s_current = f;
    return f;
}

HostFiber* host_fiber_current() { return s_current; }

HostFiber* host_fiber_create(std::size_t stack_bytes, HostFiberEntry entry, void* param)
{
    if (!entry || stack_bytes == 0)
        return nullptr;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (stack_bytes > SIZE_MAX - 2 * page)
        return nullptr;
    const std::size_t stack = (stack_bytes + page - 1) / page * page;
    const std::size_t total = stack + page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, total);
        return nullptr;
    }
    auto* f = new (std::nothrow) HostFiber;
    if (!f || getcontext(&f->uc) != 0) {
        delete f;
        munmap(map, total);
        return nullptr;
    }
    f->map = map;
    f->map_bytes = total;
    f->entry = entry;
    f->param = param;
    f->uc.uc_stack.ss_sp = static_cast<char*>(map) + page;
    f->uc.uc_stack.ss_size = stack;
    f->uc.uc_link = nullptr;
    const auto bits = reinterpret_cast<std::uintptr_t>(f);
    makecontext(&f->uc, reinterpret_cast<void (*)()>(fiber_trampoline), 2, static_cast<unsigned>(bits),
                static_cast<unsigned>(bits >> 32));
    return f;
}

void host_fiber_switch(HostFiber* to)
{
    HostFiber* from = s_current;
    if (!to || !from || to == from)
        return;
    s_current = to;
    swapcontext(&from->uc, &to->uc);
}

void host_fiber_jump_leave(HostFiber*) {}

HostFiber* host_fiber_jump_arrive(HostFiber* to)
{
    HostFiber* left = s_current;
    if (!to || !left || left == to)
        return nullptr;
    s_current = to;
    return left;
}

void host_fiber_destroy(HostFiber* fiber)
{
    if (!fiber || fiber == s_current || !fiber->map)
        return;
    munmap(fiber->map, fiber->map_bytes);
    delete fiber;
}

}  // namespace KestravinV4
