// Host fibers: switches between the thread's own fiber and created ones,
// non-local jumps onto another fiber's stack, and, in AddressSanitizer
// builds, that a frame live across a switch is still checked.
#include <gtest/gtest.h>

#include <csetjmp>
#include <vector>

#include "platform/fiber.h"

using namespace KestravinV4;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_asan = true;
#else
constexpr bool k_asan = false;
#endif

HostFiber* s_main = nullptr;
std::vector<int> s_trace;

HostFiber* main_fiber()
{
    bool already = false;
    HostFiber* f = host_fiber_convert_thread(&already);
    if (!s_main)
        s_main = f;
    return f;
}

void ping(void* param)
{
    for (int i = 0;; i++) {
        s_trace.push_back(*static_cast<int*>(param) + i);
        host_fiber_switch(s_main);
    }
}

TEST(HostFiber, SwitchesResumeEachFiberWhereItLeft)
{
    HostFiber* self = main_fiber();
    ASSERT_NE(self, nullptr);
    bool already = false;
    EXPECT_EQ(host_fiber_convert_thread(&already), self);
    EXPECT_TRUE(already);
    int base = 100;
    HostFiber* f = host_fiber_create(64 * 1024, ping, &base);
    ASSERT_NE(f, nullptr);
    s_trace.clear();
    for (int i = 0; i < 3; i++) {
        host_fiber_switch(f);
        s_trace.push_back(i);
    }
    EXPECT_EQ(s_trace, (std::vector<int>{100, 0, 101, 1, 102, 2}));
    EXPECT_EQ(host_fiber_current(), self);
    host_fiber_switch(self);  // to the running fiber: nothing happens
    host_fiber_destroy(self);  // the running fiber is not destroyed
    host_fiber_destroy(f);
    EXPECT_EQ(host_fiber_create(0, ping, nullptr), nullptr);
    EXPECT_EQ(host_fiber_create(4096, nullptr, nullptr), nullptr);
}

// A fiber that leaves by a longjmp onto the main fiber's stack.
jmp_buf s_landing;
void jump_home(void*)
{
    s_trace.push_back(1);
    host_fiber_jump_leave(s_main);
    longjmp(s_landing, 1);
}

TEST(HostFiber, AJumpOntoAnotherStackMakesItsFiberCurrentAndNamesTheOneLeft)
{
    HostFiber* self = main_fiber();
    HostFiber* f = host_fiber_create(64 * 1024, jump_home, nullptr);
    ASSERT_NE(f, nullptr);
    s_trace.clear();
    if (setjmp(s_landing) == 0) {
        host_fiber_switch(f);
        FAIL() << "the fiber jumps, it never switches back";
    }
    EXPECT_EQ(host_fiber_current(), f) << "a jump is no switch: the layer must be told";
    EXPECT_EQ(host_fiber_jump_arrive(self), f);
    EXPECT_EQ(host_fiber_current(), self);
    EXPECT_EQ(host_fiber_jump_arrive(self), nullptr) << "a jump that stayed on one stack left nothing";
    host_fiber_destroy(f);
    // The thread runs on as before.
    int base = 7;
    HostFiber* g = host_fiber_create(64 * 1024, ping, &base);
    host_fiber_switch(g);
    EXPECT_EQ(s_trace, (std::vector<int>{1, 7}));
    host_fiber_destroy(g);
}

// In a created fiber, a frame that is live across a switch to the main fiber
// and back overruns its buffer after the switch.
[[gnu::noinline]] void store_at(volatile char* p, int index) { p[index] = 1; }

[[gnu::noinline]] void overrun_after_switch(int index)
{
    volatile char buf[16];
    for (auto& c : buf)
        c = 0;
    host_fiber_switch(s_main);
    store_at(buf, index);
}

void overrun_entry(void*)
{
    overrun_after_switch(16);
    for (;;)
        host_fiber_switch(s_main);
}

TEST(HostFiberDeathTest, AFrameLiveAcrossASwitchIsStillCheckedByTheSanitizer)
{
    if (!k_asan)
        GTEST_SKIP() << "only an AddressSanitizer build checks stack frames";
    EXPECT_DEATH(
        {
            main_fiber();
            HostFiber* f = host_fiber_create(64 * 1024, overrun_entry, nullptr);
            host_fiber_switch(f);
            host_fiber_switch(f);
        },
        "stack-buffer-overflow");
}

}  // namespace
