// The present thread's slots with fake callbacks (no GL): slots go round
// from the current one; with every other slot queued or being shown, a
// submit waits for a present to finish; a slot's done fence comes back when
// the slot is current again; a stop shows everything queued and disposes
// of the done fences nobody took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "render/gl/gl_rt.h"

namespace {

struct Fake {
    std::atomic<bool> gate{true};  // presents wait while closed
    std::mutex lock;
    std::vector<int> shown;          // slots in the order presented
    std::vector<uint64_t> fences;    // the submit fence each present got
    std::vector<uint64_t> disposed;
    std::atomic<int> contexts{0};
};
Fake* g_fake = nullptr;

int32_t ctx(void*, int32_t take)
{
    g_fake->contexts += take ? 1 : -1;
    return 1;
}

uint64_t present(void*, int32_t slot, uint64_t fence)
{
    while (!g_fake->gate.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> g(g_fake->lock);
    g_fake->shown.push_back(slot);
    g_fake->fences.push_back(fence);
    return 1000 + g_fake->shown.size();  // the done fence
}

void dispose(void*, uint64_t fence)
{
    std::lock_guard<std::mutex> g(g_fake->lock);
    g_fake->disposed.push_back(fence);
}

PtStats stats()
{
    PtStats st;
    pt_get_stats(&st);
    return st;
}

TEST(PresentSlots, RefusedConfigurations)
{
    Fake f;
    g_fake = &f;
    const PtConfig bad[] = {
        {1, ctx, present, dispose, nullptr},
        {5, ctx, present, dispose, nullptr},
        {2, nullptr, present, dispose, nullptr},
        {2, ctx, nullptr, dispose, nullptr},
    };
    for (const PtConfig& c : bad)
        EXPECT_EQ(pt_start(&c), 0) << c.slots;
    EXPECT_EQ(pt_start(nullptr), 0);
    EXPECT_EQ(pt_running(), 0);
    EXPECT_EQ(pt_current(), -1);
    uint64_t done = 7;
    EXPECT_EQ(pt_submit(1, &done, nullptr), -1);
    EXPECT_EQ(done, 0u);
}

TEST(PresentSlots, TwoSlotsMakeASecondSubmitWaitForTheFirstPresent)
{
    Fake f;
    g_fake = &f;
    f.gate = false;
    const PtConfig c{2, ctx, present, dispose, nullptr};
    ASSERT_EQ(pt_start(&c), 1);
    EXPECT_EQ(f.contexts.load(), 1);
    EXPECT_EQ(pt_current(), 0);
    uint64_t done = 9;
    EXPECT_EQ(pt_submit(11, &done, nullptr), 1);
    EXPECT_EQ(done, 0u) << "slot 1 was never shown";

    // Slot 0 is being shown (held at the gate): slot 1's submit has no
    // free slot until that present ends.
    std::atomic<int> next{-2};
    uint64_t waited = 0;
    std::thread t([&] { next = pt_submit(12, &done, &waited); });
    // The gate opens only once the submit waits: on a loaded machine the
    // thread may not reach it within any fixed sleep.
    for (int i = 0; i < 10000 && stats().waits == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(next.load(), -2) << "still waiting";
    f.gate = true;
    t.join();
    EXPECT_EQ(next.load(), 0);
    EXPECT_EQ(done, 1001u) << "slot 0's done fence, from its present";
    EXPECT_GT(waited, 0u);
    const PtStats st = stats();
    EXPECT_EQ(st.submits, 2u);
    EXPECT_EQ(st.waits, 1u);
    EXPECT_EQ(st.slots, 2);

    pt_stop();
    EXPECT_EQ(pt_running(), 0);
    EXPECT_EQ(f.contexts.load(), 0) << "the thread gave its context up";
    ASSERT_EQ(f.shown, (std::vector<int>{0, 1})) << "the queued slot shown before the end";
    EXPECT_EQ(f.fences, (std::vector<uint64_t>{11, 12}));
    EXPECT_EQ(f.disposed, (std::vector<uint64_t>{1002})) << "slot 1's done fence, never taken";
    EXPECT_EQ(stats().presents, 2u);
}

TEST(PresentSlots, SlotsGoRoundAndUntakenFencesAreDisposed)
{
    Fake f;
    g_fake = &f;
    const PtConfig c{3, ctx, present, dispose, nullptr};
    ASSERT_EQ(pt_start(&c), 1);
    std::vector<int> current;
    for (int i = 0; i < 6; i++) {
        // Without an output for it, the done fence is disposed of here.
        current.push_back(pt_submit(uint64_t(i + 1), nullptr, nullptr));
    }
    pt_drain();
    EXPECT_EQ(stats().presents, 6u);
    for (int s : current)
        EXPECT_TRUE(s >= 0 && s < 3) << s;
    EXPECT_NE(current[0], 0) << "the next slot after the current one";
    pt_stop();
    std::lock_guard<std::mutex> g(f.lock);
    EXPECT_EQ(f.shown.size(), 6u);
    EXPECT_EQ(f.disposed.size(), 6u) << "every done fence, at a submit or at the stop";
    EXPECT_LE(stats().queued_high, 3) << "never more queued than there are slots";
}

}  // namespace
