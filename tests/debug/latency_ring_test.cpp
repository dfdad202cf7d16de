// The latency ring on a clock the test sets: the statistics of ten frames
// (nine frame periods, a skipped swap counting nowhere), the dump's missing
// stamps and its window after the ring wrapped, and stamps without a frame.
//
// The host clock is the test's: the link redirects its calls to the
// __wrap_ function below (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_hooks.h"

namespace {
uint64_t s_now_ns = 0;
}

extern "C" uint64_t __wrap__ZN11KestravinV418host_clock_mono_nsEv() { return s_now_ns; }

namespace {

constexpr uint64_t k_ms = 1000000;

std::string summary(int frames)
{
    char buf[2048];
    const size_t len = latency_ring_summary_json(buf, sizeof buf, frames);
    EXPECT_LT(len, 1024u);
    return std::string(buf, len);
}

std::string dump(int frames, size_t size = 1 << 20)
{
    std::string buf(size, '\0');
    buf.resize(latency_ring_dump_json(buf.data(), size, frames));
    return buf;
}

// The frames opened so far, from the summary.
uint64_t frames_opened()
{
    const std::string s = summary(1);
    const size_t at = s.find("\"frames\":");
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + 9));
}

size_t count_of(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Each test runs in a process of its own, or this one first.
TEST(LatencyRing, AStampBeforeAnyFrameDoesNothing)
{
    s_now_ns = 5 * k_ms;
    latency_ring_mark(2);
    latency_ring_restamp_input();
    EXPECT_EQ(dump(0), "[]");
    const std::string s = summary(0);
    EXPECT_NE(s.find("\"frames\":0,"), std::string::npos) << s;
    EXPECT_EQ(count_of(s, "\"n\":0}"), 4u) << s;
    EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0"),
              std::string::npos);
}

TEST(LatencyRing, TenFramesGiveNinePeriodsAndASkippedSwapCountsNowhere)
{
    latency_ring_set_backend("opengl");
    latency_ring_set_present_mode(1);
    const uint64_t base = 1000 * k_ms;
    const uint64_t jitter[10] = {0, 0, 1 * k_ms, 0, 0, 0, 0, 0, 0, 2 * k_ms};
    for (int i = 0; i < 10; i++) {
        const uint64_t input = base + i * 16 * k_ms + jitter[i];
        s_now_ns = input;
        latency_ring_frame_begin();
        s_now_ns = input + 2 * k_ms;
        latency_ring_mark(1);
        if (i == 4)
            continue;  // presented without a swap
        s_now_ns = input + 3 * k_ms;
        latency_ring_mark(2);
        s_now_ns = input + 3 * k_ms + k_ms / 2;
        latency_ring_mark(3);
    }
    latency_ring_mark(4);  // not a stamp

    const std::string s = summary(240);
    EXPECT_EQ(s.rfind("{\"backend\":\"opengl\",\"present_mode\":1,\"frames\":10,", 0), 0u) << s;
    EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":16222.2,\"min_us\":15000.0,\"max_us\":18000.0,\"p50_us\":16000.0,"
                     "\"p95_us\":18000.0,\"n\":9}"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"input_to_swap\":{\"mean_us\":3000.0,\"min_us\":3000.0,\"max_us\":3000.0,\"p50_us\":3000.0,"
                     "\"p95_us\":3000.0,\"n\":9}"),
              std::string::npos);
    EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":500.0,"), std::string::npos);
    EXPECT_NE(s.find("\"input_to_paced\":{\"mean_us\":2000.0,\"min_us\":2000.0,\"max_us\":2000.0,\"p50_us\":2000.0,"
                     "\"p95_us\":2000.0,\"n\":10}}"),
              std::string::npos);
    EXPECT_NE(summary(3).find("\"frame_period\":{\"mean_us\":16666.7,"), std::string::npos)
        << "the newest three: periods into frames 7, 8 and 9";

    const std::string d = dump(0);
    EXPECT_EQ(d.rfind("[{\"f\":0,\"input\":0.0,\"paced\":2000.0,\"swap_begin\":3000.0,\"swap_end\":3500.0},", 0), 0u)
        << d;
    EXPECT_NE(d.find("{\"f\":4,\"input\":64000.0,\"paced\":66000.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}"),
              std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 2), "}]");
    EXPECT_EQ(dump(2).rfind("[{\"f\":8,\"input\":0.0,", 0), 0u) << "relative to the first listed frame";

    // An input sampled again after the frame was paced makes its
    // input-to-paced time run backwards: that sample is left out.
    s_now_ns = base + 200 * k_ms;
    latency_ring_frame_begin();
    s_now_ns += k_ms;
    latency_ring_mark(1);
    s_now_ns += k_ms;
    latency_ring_restamp_input();
    EXPECT_NE(summary(0).find("\"n\":10}}"), std::string::npos) << "input_to_paced still counts ten";
}

TEST(LatencyRing, AWrappedRingListsOnlyTheFramesStillHeld)
{
    for (uint64_t n = frames_opened(); n < 10000; n++) {
        s_now_ns += k_ms;
        latency_ring_frame_begin();
    }
    ASSERT_EQ(frames_opened(), 10000u);
    const std::string d = dump(5000);
    EXPECT_EQ(count_of(d, "{\"f\":"), LATENCY_RING_RECORDS);
    EXPECT_EQ(d.rfind("[{\"f\":5904,", 0), 0u) << d.substr(0, 40);
    EXPECT_EQ(d.find("{\"f\":5903,"), std::string::npos);

    // A small buffer stops with fewer than 128 bytes left and still closes.
    const std::string cut = dump(5000, 400);
    EXPECT_EQ(cut.back(), ']');
    EXPECT_GE(count_of(cut, "{\"f\":"), 2u);
    EXPECT_LT(cut.size(), 400u);
    EXPECT_EQ(latency_ring_dump_json(nullptr, 0, 5), 0u);
    char one[1];
    EXPECT_EQ(latency_ring_summary_json(one, sizeof one, 5), 0u);
    EXPECT_EQ(one[0], '\0');

    // Labels: a long name is cut to 15 bytes, a null one is ignored.
    latency_ring_set_backend("a-much-longer-backend-name");
    latency_ring_set_backend(nullptr);
    EXPECT_EQ(summary(1).rfind("{\"backend\":\"a-much-longer-b\",", 0), 0u);
}

}  // namespace
