// The host layer's crash services: the fault handler's record (the access
// tried and its address, also for a thread whose stack is used up), the
// address-space map and symbol names, and stack samples of a thread taken
// from another (with the give-up of a thread that does not answer).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/address_space.h"
#include "platform/crash_signals.h"
#include "platform/thread_sample.h"
#include "tests/support/fault_access.h"

using namespace KestravinV4;

namespace {

// The handler's record on standard error, with write() alone.
void print_fault(const HostFault& f)
{
    char line[160];
    static const char* const names[] = {"none", "read", "write", "execute"};
    // The access value picks the name, so the names must keep the enum's order. A write to 0x40
    // prints "fault 11 write 0x40", SIGSEGV being 11 on Linux.
    const int n = std::snprintf(line, sizeof line, "fault %d %s 0x%llx\n", f.signal,
                                names[static_cast<int>(f.access)], static_cast<unsigned long long>(f.data_address));
    if (n > 0)
        (void)!write(2, line, static_cast<size_t>(n));
}

// Uses up the stack: each call holds at least the 512 bytes of pad, and reading pad[0] after the
// inner call returns keeps the frame live, so the recursion cannot become a loop. Volatile stops
// pad from being dropped.
__attribute__((noinline)) int recurse(volatile int* depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    if (*depth < 0)  // never: the stack ends first
        return pad[0];
    return recurse(depth) + pad[0];
}

TEST(CrashHost, TheFaultRecordSaysWhatWasTriedAndWhereAndTheProcessEndsByTheSignal)
{
    // Each statement runs in a child process, so the handlers are never installed in the test
    // process itself; the threadsafe style starts the binary afresh for that child instead of only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host_crash_handlers_install({print_fault, nullptr});
            kv_test::fault_write(0x40);
        },
        ::testing::KilledBySignal(SIGSEGV), "fault 11 write 0x40\n");
    // _Exit is reached only if the read does not fault; the child then ends with an exit code
    // instead of the signal, and the expectation fails.
    EXPECT_EXIT(
        {
            host_crash_handlers_install({print_fault, nullptr});
            std::_Exit(kv_test::fault_read(0));
        },
        ::testing::KilledBySignal(SIGSEGV), "fault 11 read 0x0\n");
    // A thread whose stack is used up: the handler runs on its own.
    EXPECT_EXIT(
        {
            host_crash_handlers_install({print_fault, nullptr});
            volatile int depth = 0;
            recurse(&depth);
        },
        ::testing::KilledBySignal(SIGSEGV), "fault 11 write 0x");
}

// Only the function's address is used, for the map and symbol lookups; noinline and the volatile
// arithmetic give it a body of its own, long enough for code + 2 to fall inside.
volatile int s_calls = 0;
__attribute__((noinline)) void a_function_of_the_program()
{
    s_calls = s_calls + 1;
    s_calls = s_calls * 3;
}

TEST(CrashHost, TheMapKnowsStacksCodeAndTheProgramsOwnFunctionNames)
{
    static HostRegionTable table;
    ASSERT_TRUE(host_regions_read(&table));
    int local = 0;
    const HostRegion* stack = host_region_find(&table, reinterpret_cast<uintptr_t>(&local));
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(stack->read && stack->write);
    EXPECT_FALSE(stack->exec);
    const auto code = reinterpret_cast<uintptr_t>(&a_function_of_the_program);
    const HostRegion* text = host_region_find(&table, code);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->exec);
    EXPECT_NE(std::strstr(host_region_path(&table, text), "test_platform"), nullptr);
    EXPECT_EQ(host_region_find(&table, 0x10), nullptr);

    const HostImageText& image = host_image_text();
    ASSERT_TRUE(image.known);
    // The text bounds are offsets from the image base, the upper one exclusive, so the base is
    // taken off the code address before comparing.
    EXPECT_EQ(image.base, text->module_base);
    EXPECT_GE(code - image.base, image.text_lo);
    EXPECT_LT(code - image.base, image.text_hi);

    HostSymbol sym;
    // Two bytes into the function, the lookup must still find its start and report the 2 as
    // displacement. The name is searched, not compared whole, since it may carry its namespace.
    ASSERT_TRUE(host_symbol_lookup(code + 2, &sym));
    EXPECT_NE(sym.name.find("a_function_of_the_program"), std::string::npos) << sym.name;
    EXPECT_EQ(sym.displacement, 2u);
    EXPECT_EQ(sym.module_base, image.base);
    EXPECT_NE(sym.module.find("test_platform"), std::string::npos) << sym.module;
}

// Handshake between sampler and target: at 1 the target is parked with signals open, 2 lets it go
// on to block them, at 3 it is parked again after unblocking, and 4 lets it end.
std::atomic<int> s_step{0};

// Waits while the step stays at step.
__attribute__((noinline)) void parked_in_a_known_function(int step)
{
    while (s_step.load() == step)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asm volatile("");
}

// True when at least one frame resolves to a symbol containing what; frames without a symbol are
// passed over.
bool names(const uintptr_t* frames, int n, const char* what)
{
    for (int i = 0; i < n; i++) {
        HostSymbol sym;
        if (host_symbol_lookup(frames[i], &sym) && sym.name.find(what) != std::string::npos)
            return true;
    }
    return false;
}

TEST(CrashHost, AThreadIsSampledFromAnotherAndOneThatDoesNotAnswerIsGivenUp)
{
    std::atomic<bool> registered{false}, blocked{false}, unblock{false};
    std::thread target([&] {
        registered = host_thread_sampler_register();
        EXPECT_FALSE(host_thread_sampler_ready()) << "the thread itself takes no sample";
        s_step = 1;
        parked_in_a_known_function(1);
        // Now with every signal held back, until the sampler gave up.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        blocked = true;
        while (!unblock)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);  // the late signal arrives here
        s_step = 3;
        parked_in_a_known_function(3);
    });
    while (s_step.load() != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(registered);
    ASSERT_TRUE(host_thread_sampler_ready());
    uintptr_t frames[k_host_sample_frames];
    int n = host_thread_sample(frames, k_host_sample_frames, 2000);
    ASSERT_GT(n, 1);
    EXPECT_TRUE(names(frames, n, "parked_in_a_known_function"));
    EXPECT_EQ(host_thread_sample(frames, 0, 100), -1);
    EXPECT_EQ(host_thread_sample(frames, 1, 2000), 1) << "cut to what was asked for";

    s_step = 2;
    // A request made before blocked is set could still be answered, so the sampler waits for it.
    while (!blocked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(host_thread_sample(frames, k_host_sample_frames, 50), -1);
    unblock = true;
    // A pending signal is delivered before pthread_sigmask returns, so by step 3 the late one has
    // been handled.
    while (s_step.load() != 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = host_thread_sample(frames, k_host_sample_frames, 2000);
    EXPECT_GT(n, 1) << "a given-up request does not block the next";
    s_step = 4;
    target.join();
}

}  // namespace
