// The render thread's ring with fake execute and context callbacks: record
// sizes and refusals, padding at the ring's end, the frames-in-flight
// limit, the acquire log and its holds, stop draining what is queued, the
// tick, and a producer at full speed against a consumer with random delays
// whose records must all arrive whole and in order. The context callback
// checks that at most one thread holds the context at any time.
//
// Only the ring is used here, so that this file and the ring alone can be
// built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "render/gl/gl_rt_ring.h"

namespace {

constexpr uint64_t k_ring = RT_RING_MIN;

struct Executed {
    uint16_t opcode, flags;
    uint32_t payload, seq;
    std::vector<uint8_t> bytes;
};

// What the render thread saw, and who held the context.
struct Fake {
    std::vector<Executed> executed;  // the render thread's until it is stopped or drained
    std::atomic<std::thread::id> owner{};
    std::atomic<int> takes{0}, releases{0}, overlaps{0};
    std::atomic<bool> gate_open{true};
    std::atomic<int> ticks{0};
    bool keep_bytes = true;
    void (*on_exec)(Fake&, const RtCommandHeader*, const uint8_t*) = nullptr;
};

void exec_cb(void* user, const RtCommandHeader* h, const void* payload)
{
    auto& f = *static_cast<Fake*>(user);
    while (!f.gate_open.load())
        std::this_thread::yield();
    const auto* p = static_cast<const uint8_t*>(payload);
    if (f.on_exec)
        f.on_exec(f, h, p);
    Executed e{h->opcode, h->flags, h->payload, h->seq, {}};
    if (f.keep_bytes)
        e.bytes.assign(p, p + h->payload);
    f.executed.push_back(std::move(e));
}

void context_cb(void* user, int32_t take)
{
    auto& f = *static_cast<Fake*>(user);
    const std::thread::id self = std::this_thread::get_id();
    if (take) {
        std::thread::id none{};
        if (!f.owner.compare_exchange_strong(none, self))
            f.overlaps++;
        f.takes++;
    } else {
        std::thread::id mine = self;
        if (!f.owner.compare_exchange_strong(mine, std::thread::id{}))
            f.overlaps++;
        f.releases++;
    }
}

uint64_t tick_cb(void* user, uint64_t)
{
    static_cast<Fake*>(user)->ticks++;
    return 0;
}

class RtRing : public ::testing::Test {
protected:
    Fake fake;
    void SetUp() override { fake.owner = std::this_thread::get_id(); }
    void TearDown() override
    {
        rt_stop();
        EXPECT_EQ(fake.overlaps.load(), 0) << "two threads held the context at once";
    }
    void start(int max_ahead = 2, uint64_t bytes = k_ring)
    {
        RtConfig c{bytes, max_ahead, exec_cb, context_cb, &fake, tick_cb};
        ASSERT_EQ(rt_start(&c), 1);
    }
    // One record whose payload is its length's low byte repeated.
    static void record(uint16_t op, uint32_t payload, uint16_t flags = 0)
    {
        auto* p = static_cast<uint8_t*>(rt_cmd_begin(op, flags, payload));
        ASSERT_NE(p, nullptr);
        std::memset(p, payload & 0xFF, payload);
        rt_cmd_commit();
    }
};

TEST_F(RtRing, StartRefusesBadConfigurations)
{
    struct Case {
        const char* what;
        uint64_t bytes;
        bool execute, context;
    } cases[] = {
        {"below 1 MiB", k_ring / 2, true, true},
        {"not a power of two", k_ring * 3, true, true},
        {"no execute callback", k_ring, false, true},
        {"no context callback", k_ring, true, false},
    };
    for (const Case& c : cases) {
        RtConfig cfg{c.bytes, 2, c.execute ? exec_cb : nullptr, c.context ? context_cb : nullptr, &fake, nullptr};
        EXPECT_EQ(rt_start(&cfg), 0) << c.what;
        EXPECT_EQ(rt_running(), 0) << c.what;
    }
    EXPECT_EQ(rt_start(nullptr), 0);
    EXPECT_EQ(fake.owner.load(), std::this_thread::get_id()) << "a refused start leaves the context with the caller";

    start();
    RtConfig again{k_ring, 2, exec_cb, context_cb, &fake, nullptr};
    EXPECT_EQ(rt_start(&again), 0) << "already running";
    EXPECT_EQ(rt_stop(), 1);
    EXPECT_EQ(rt_stop(), 0);
    EXPECT_EQ(fake.owner.load(), std::this_thread::get_id());
}

TEST_F(RtRing, RecordSizesAndRefusals)
{
    EXPECT_EQ(rt_cmd_begin(1, 0, 4), nullptr) << "not running";
    start();
    struct Case {
        uint32_t payload, size;
    } cases[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}, {100, 128}};
    uint32_t seq = 0;
    for (const Case& c : cases) {
        void* p = rt_cmd_begin(5, 0x0B, c.payload);
        ASSERT_NE(p, nullptr) << c.payload;
        const RtCommandHeader* h = static_cast<const RtCommandHeader*>(p) - 1;
        EXPECT_EQ(h->size, c.size) << c.payload;
        EXPECT_EQ(h->opcode, 5);
        EXPECT_EQ(h->flags, 0x0B);
        EXPECT_EQ(h->payload, c.payload);
        EXPECT_EQ(h->seq, seq++);
        EXPECT_EQ(rt_cmd_begin(6, 0, 0), nullptr) << "a record is already open";
        std::memset(p, int(c.payload), c.payload);
        rt_cmd_commit();
    }
    EXPECT_EQ(rt_cmd_begin(0, 0, 4), nullptr) << "opcode 0";
    EXPECT_EQ(rt_cmd_begin(0x10000, 0, 4), nullptr) << "only the low 16 bits count";
    rt_cmd_commit();  // nothing open: no effect

    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.oversize, 0u) << "refusals other than the size are not counted";
    EXPECT_NE(rt_cmd_begin(7, 0, uint32_t(k_ring / 2 - 16)), nullptr) << "exactly half the ring";
    rt_cmd_commit();
    EXPECT_EQ(rt_cmd_begin(7, 0, uint32_t(k_ring / 2 - 15)), nullptr) << "more than half the ring";
    rt_get_stats(&st);
    EXPECT_EQ(st.oversize, 1u);
    EXPECT_EQ(st.records, 6u);
    EXPECT_EQ(st.bytes, 16u + 32 + 32 + 48 + 128 + k_ring / 2);

    rt_drain();
    ASSERT_EQ(fake.executed.size(), 6u);
    EXPECT_EQ(fake.executed[2].bytes, std::vector<uint8_t>(16, 16)) << "the payload's bytes are executed as written";
}

// Two records fill the ring up to 32 bytes before its end; the next one
// (80 bytes) does not fit there, so a 32-byte padding record takes the rest
// and the command starts at offset 0.
TEST_F(RtRing, RecordCrossingTheEndPadsAndWraps)
{
    start();
    auto* first = static_cast<uint8_t*>(rt_cmd_begin(1, 0, uint32_t(k_ring / 2 - 32)));
    ASSERT_NE(first, nullptr);
    uint8_t* const base = first - 16;
    rt_cmd_commit();
    record(2, uint32_t(k_ring / 2 - 32));
    rt_drain();

    auto* p = static_cast<uint8_t*>(rt_cmd_begin(3, 0, 64));
    ASSERT_EQ(p, base + 16) << "the command starts at offset 0";
    RtCommandHeader pad;
    std::memcpy(&pad, base + k_ring - 32, sizeof pad);
    EXPECT_EQ(pad.size, 32u);
    EXPECT_EQ(pad.opcode, 0);
    EXPECT_EQ(pad.flags, 0);
    EXPECT_EQ(pad.payload, 0u);
    EXPECT_EQ(pad.seq, 0u);
    std::memset(p, 0x5A, 64);
    rt_cmd_commit();
    record(4, 8);
    rt_stop();

    ASSERT_EQ(fake.executed.size(), 4u) << "the padding is not executed";
    EXPECT_EQ(fake.executed[2].opcode, 3);
    EXPECT_EQ(fake.executed[2].bytes, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(fake.executed[3].opcode, 4);
    EXPECT_EQ(fake.executed[3].seq, 3u);
}

// With at most one frame in flight the second frame end returns only once
// the render thread has passed the first.
TEST_F(RtRing, SecondFrameEndWaitsForTheFirstWithOneFrameAhead)
{
    start(0);  // below 2: one frame
    fake.gate_open = false;
    record(9, 4);
    rt_frame_end();
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.max_frames_ahead, 1);
    EXPECT_EQ(st.frames_ahead_waits, 0u);

    std::atomic<bool> opened{false}, returned{false};
    bool consumed_first = false;
    std::thread producer([&] {
        rt_frame_end();
        returned = true;
        RtStats s;
        rt_get_stats(&s);
        consumed_first = opened.load() && s.frames_consumed >= 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    opened = true;
    fake.gate_open = true;
    producer.join();
    EXPECT_TRUE(consumed_first);
    rt_get_stats(&st);
    EXPECT_EQ(st.frames_ahead_waits, 1u);
    EXPECT_EQ(st.frames_produced, 2u);
    EXPECT_EQ(rt_backpressure_events(), 1u);
}

TEST_F(RtRing, AcquireLogKeepsTheNewest64NewestFirst)
{
    static char reasons[70][8];
    start();
    for (int i = 0; i < 70; i++) {
        std::snprintf(reasons[i], sizeof reasons[i], "r%d", i);
        rt_frame_end();
        rt_acquire(reasons[i]);
        rt_release();
    }
    RtAcquireEvent ev[100];
    ASSERT_EQ(rt_acquire_events(ev, 100), 64);
    for (int i = 0; i < 64; i++)
        EXPECT_STREQ(ev[i].reason, reasons[69 - i]) << i;
    EXPECT_EQ(ev[0].frame, 70u) << "the frames produced at the acquire";
    EXPECT_EQ(ev[63].frame, 7u);
    EXPECT_EQ(rt_acquire_events(ev, 3), 3);
    EXPECT_STREQ(ev[2].reason, "r67");
    EXPECT_EQ(rt_acquire_events(ev, 0), 0);
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.acquires, 70u);
    EXPECT_EQ(st.releases, 70u);
}

// A hold: everything before it executed, the context with the holder, the
// render thread idle; frame ends only count; acquires do not nest.
TEST_F(RtRing, HoldOwnsTheContextUntilRelease)
{
    start();
    for (int i = 0; i < 10; i++)
        record(uint16_t(10 + i), 12);
    rt_acquire(nullptr);
    EXPECT_EQ(rt_held(), 1);
    EXPECT_EQ(fake.executed.size(), 10u) << "an acquire drains first";
    EXPECT_EQ(fake.owner.load(), std::this_thread::get_id());

    rt_frame_end();
    rt_frame_end();
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.frames_produced, 2u);
    EXPECT_EQ(st.frames_consumed, 2u);
    EXPECT_EQ(rt_frames_ahead(), 0);

    rt_acquire("again");
    rt_acquire("and again");
    RtAcquireEvent ev[4];
    ASSERT_EQ(rt_acquire_events(ev, 4), 1) << "acquires while held are not logged";
    EXPECT_STREQ(ev[0].reason, "?");
    rt_release();
    EXPECT_EQ(rt_held(), 0);
    rt_release();  // not held: nothing
    rt_get_stats(&st);
    EXPECT_EQ(st.releases, 1u);

    record(30, 4);
    rt_drain();
    EXPECT_EQ(fake.executed.size(), 11u) << "one release ends the hold";
}

TEST_F(RtRing, StopExecutesEverythingQueued)
{
    start(8);
    fake.on_exec = [](Fake&, const RtCommandHeader* h, const uint8_t*) {
        if (h->seq % 64 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    for (int i = 0; i < 3000; i++) {
        record(1, uint32_t(i % 200));
        if (i % 500 == 499)
            rt_frame_end();
    }
    EXPECT_EQ(rt_stop(), 1);
    EXPECT_EQ(fake.executed.size(), 3000u);
    EXPECT_EQ(fake.owner.load(), std::this_thread::get_id()) << "the context is back with the caller";
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.frames_consumed, 6u);
}

TEST_F(RtRing, StopWhileHeldLeavesTheContextWithTheHolder)
{
    start();
    record(1, 4);
    rt_acquire("hold");
    const int takes = fake.takes.load();
    EXPECT_EQ(rt_stop(), 1);
    EXPECT_EQ(fake.takes.load(), takes) << "the holder already has the context";
    EXPECT_EQ(fake.owner.load(), std::this_thread::get_id());
    EXPECT_EQ(rt_held(), 0);
}

TEST_F(RtRing, TickRunsOnlyForDeadlinesSetOnTheRenderThread)
{
    start();
    rt_tick_at(rt_now_ns());  // not the render thread: ignored
    record(1, 0);
    rt_drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake.ticks.load(), 0);

    fake.on_exec = [](Fake&, const RtCommandHeader* h, const uint8_t*) {
        if (h->opcode == 2)
            rt_tick_at(rt_now_ns() + 2000000);
    };
    record(2, 0);
    rt_drain();
    for (int i = 0; i < 500 && fake.ticks.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fake.ticks.load(), 1) << "a sleeping render thread wakes for its tick";
    EXPECT_EQ(rt_on_render_thread(), 0);
}

// The producer at full speed (small and large records, frame ends, now and
// then an acquire), the consumer with random delays. Every record arrives in
// order and whole. Built with ThreadSanitizer too.
TEST_F(RtRing, StressProducerAgainstSlowConsumer)
{
    start(2);
    fake.keep_bytes = false;
    static std::atomic<uint32_t> bad{0};
    static std::atomic<uint64_t> count{0};
    static uint32_t last_seq;
    bad = 0;
    count = 0;
    last_seq = 0;
    // Sequence numbers rise (frame ends take some too); the payload carries
    // its record's number.
    fake.on_exec = [](Fake&, const RtCommandHeader* h, const uint8_t* p) {
        thread_local std::mt19937 rng(7);
        if (count.load(std::memory_order_relaxed) != 0 && h->seq <= last_seq)
            bad++;
        last_seq = h->seq;
        for (uint32_t i = 0; i < h->payload; i++)
            if (p[i] != uint8_t(h->seq + i))
                bad++;
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const uint32_t r = rng() % 1000;
        if (r < 3)
            std::this_thread::sleep_for(std::chrono::microseconds(r * 100));
        else if (r < 50)
            std::this_thread::yield();
    };
    std::mt19937 rng(1);
    constexpr int k_records = 60000;
    for (int i = 0; i < k_records; i++) {
        const uint32_t n = i % 997 == 0 ? 200000 + rng() % 100000 : rng() % 300;
        auto* p = static_cast<uint8_t*>(rt_cmd_begin(1 + rng() % 41, 0, n));
        ASSERT_NE(p, nullptr);
        const uint32_t seq = (reinterpret_cast<const RtCommandHeader*>(p) - 1)->seq;
        for (uint32_t k = 0; k < n; k++)
            p[k] = uint8_t(seq + k);
        rt_cmd_commit();
        if (i % 200 == 199)
            rt_frame_end();
        if (i % 7001 == 7000) {
            rt_acquire("stress");
            EXPECT_EQ(count.load(), uint64_t(i + 1)) << "an acquire finds everything executed";
            rt_release();
        }
    }
    rt_stop();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(count.load(), uint64_t(k_records));
    RtStats st;
    rt_get_stats(&st);
    EXPECT_EQ(st.records, uint64_t(k_records));
    EXPECT_EQ(st.frames_consumed, st.frames_produced);
    EXPECT_LE(st.ring_high_water, k_ring);
}

}  // namespace
