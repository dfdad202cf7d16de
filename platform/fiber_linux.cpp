// Host fibers on ucontext. Each created fiber owns an mmap'd stack with a
// guard page below it, so an overflow faults instead of corrupting a neighbour.
//
// In AddressSanitizer builds every change of stack is announced to the
// sanitizer (its fiber-switch calls), so it checks each fiber's frames
// against that fiber's own stack. The switch itself then bypasses the
// sanitizer's swapcontext wrapper, which would otherwise wipe the shadow of
// the target stack and with it the checks of every frame live on it.
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KV_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_FIBER_ASAN 1
#endif
#endif
#ifndef KV_FIBER_ASAN
#define KV_FIBER_ASAN 0
#endif
#if KV_FIBER_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace KestravinV4 {

struct HostFiber {
    ucontext_t uc{};
    void* map = nullptr;      // whole mapping, guard page included; null for a converted thread
    std::size_t map_bytes = 0;
    HostFiberEntry entry = nullptr;
    void* param = nullptr;
    // The stack as the sanitizer is told of it; a converted thread's is
    // learnt when it first switches away.
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;  // the sanitizer's, saved while the fiber is suspended
};

static thread_local HostFiber* s_current = nullptr;
static thread_local HostFiber* s_switching_from = nullptr;

// ---- sanitizer announcements ---------------------------------------------------

#if KV_FIBER_ASAN
using SwapContextFn = int (*)(ucontext_t*, const ucontext_t*);

static SwapContextFn libc_swapcontext()
{
    static const SwapContextFn fn = [] {
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* sym = libc ? dlsym(libc, "swapcontext") : nullptr;
        return sym ? reinterpret_cast<SwapContextFn>(sym) : &swapcontext;
    }();
    return fn;
}

// `from` leaves its stack for `to`'s; for good when its frames are abandoned.
static void announce_leave(HostFiber* from, const HostFiber* to, bool for_good)
{
    __sanitizer_start_switch_fiber(for_good ? nullptr : &from->fake_stack, to->stack_bottom, to->stack_size);
}

// Running on `self`'s stack again, having come from `from`.
static void announce_arrive(HostFiber* self, HostFiber* from)
{
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(self->fake_stack, &bottom, &size);
    self->fake_stack = nullptr;
    if (from && !from->map && !from->stack_bottom) {
        from->stack_bottom = bottom;
        from->stack_size = size;
    }
}

// Frames left by a jump, or by a fiber that is gone, keep their poisoned
// redzones in the shadow; a later stack there must not inherit them.
static void unpoison(const void* bottom, std::size_t size) { __asan_unpoison_memory_region(bottom, size); }

static void swap(HostFiber* from, HostFiber* to) { libc_swapcontext()(&from->uc, &to->uc); }
#else
static void announce_leave(HostFiber*, const HostFiber*, bool) {}
static void announce_arrive(HostFiber*, HostFiber*) {}
static void unpoison(const void*, std::size_t) {}
static void swap(HostFiber* from, HostFiber* to) { swapcontext(&from->uc, &to->uc); }
#endif

// makecontext passes int arguments only: the fiber pointer travels in two halves.
static void fiber_trampoline(unsigned lo, unsigned hi)
{
    auto* f = reinterpret_cast<HostFiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
    announce_arrive(f, s_switching_from);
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
    f->stack_bottom = f->uc.uc_stack.ss_sp;
    f->stack_size = stack;
    unpoison(f->stack_bottom, f->stack_size);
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
    s_switching_from = from;
    announce_leave(from, to, false);
    swap(from, to);
    // Resumed: whoever switched here set s_switching_from to itself.
    announce_arrive(from, s_switching_from);
}

void host_fiber_jump_leave(HostFiber* to)
{
    HostFiber* from = s_current;
    if (!to || !from || to == from)
        return;
    announce_leave(from, to, true);
}

HostFiber* host_fiber_jump_arrive(HostFiber* to)
{
    HostFiber* left = s_current;
    if (!to || !left || left == to)
        return nullptr;
    s_current = to;
    announce_arrive(to, left);
    // Below the landing frame lie the frames `to` had when it last switched
    // away; they are dead now.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    const char* bottom = static_cast<const char*>(to->stack_bottom);
    if (bottom && here > bottom && static_cast<std::size_t>(here - bottom) <= to->stack_size)
        unpoison(bottom, static_cast<std::size_t>(here - bottom));
    return left;
}

void* host_fiber_stack_top(const HostFiber* fiber)
{
    if (!fiber || !fiber->map)
        return nullptr;
    return static_cast<char*>(fiber->map) + fiber->map_bytes;
}

void host_fiber_destroy(HostFiber* fiber)
{
    if (!fiber || fiber == s_current || !fiber->map)
        return;
    unpoison(fiber->stack_bottom, fiber->stack_size);
    munmap(fiber->map, fiber->map_bytes);
    delete fiber;
}

}  // namespace KestravinV4
