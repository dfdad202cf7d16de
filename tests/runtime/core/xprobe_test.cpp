// The boundary probe (watch lists, per-frame crossings, the trip and its
// JSON), the call/return watch and the per-frame site counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "tests/runtime/core/core_fixture.h"
#include "runtime/core/psx_xprobe.h"

// Feeds the interpreter/compiled boundary probe with hand-made crossings, calls and site steps,
// and reads back its rings, counters and JSON. Time is this frame counter, which the tests set
// themselves: per-frame data is closed only when an event arrives under a new frame number, so the
// order of setting the frame and noting an event matters. The probe's state is global, so the
// fixture resets it on both sides of each test. The trip ends the process and is therefore checked
// through the crash macro.
extern "C" uint64_t s_frame_count;

namespace {

constexpr const char* k_trip_line =
    "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold \xE2\x80\x94 "
    "see xprobe rings)\n";

class Xprobe : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        dirty_ram_xprobe_reset();
        s_frame_count = 0;
    }
    void TearDown() override
    {
        dirty_ram_xprobe_reset();
        s_frame_count = 0;
        corefix::Machine::TearDown();
    }
};

TEST_F(Xprobe, WatchListsStopAtJunkOrAfter32Entries)
{
    // Expected addresses are physical, so 0x8001A954 reads back as 0x0001A954. Commas, blanks,
    // tabs and semicolons separate entries, and decimal works too (48 is 0x30). A token with
    // trailing junk such as 0x20zz is dropped whole, and the valid 0x30 after it is not read.
    struct Case {
        const char* text;
        int32_t count;
        uint32_t first, last;
    } const cases[] = {
        {"0x8001A954,0x80046264", 2, 0x0001A954u, 0x00046264u},
        {"  0x10\t0x20 ; 48;", 3, 0x10u, 48u},
        {"0x10 junk 0x20", 1, 0x10u, 0x10u},
        {"0x10 0x20zz 0x30", 1, 0x10u, 0x10u},
        {"", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Each call replaces the list; entries do not add up from case to case.
        dirty_ram_xprobe_watch_set(c.text);
        EXPECT_EQ(dirty_ram_xprobe_watch_count(), c.count) << (c.text ? c.text : "(null)");
        uint32_t v = 0;
        if (c.count) {
            ASSERT_EQ(dirty_ram_xprobe_watch_get(0, &v), 1);
            EXPECT_EQ(v, c.first);
            ASSERT_EQ(dirty_ram_xprobe_watch_get(c.count - 1, &v), 1);
            EXPECT_EQ(v, c.last);
        }
        // The index just past the end and a negative one are both refused.
        EXPECT_EQ(dirty_ram_xprobe_watch_get(c.count, &v), 0);
        EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, &v), 0);
    }
    // The entries are 4, 8, up to 160. The 32nd is 128 and is kept; the 33rd, 132, is the first
    // one dropped.
    std::string forty;
    for (int i = 1; i <= 40; i++)
        forty += std::to_string(i * 4) + " ";
    dirty_ram_xprobe_watch_set(forty.c_str());
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 32);
    EXPECT_EQ(g_xprobe_watch(0xA0000000u + 128u), 1) << "compared physically";
    EXPECT_EQ(g_xprobe_watch(132u), 0);
}

TEST_F(Xprobe, CrossingsArePerFrameAndOnlyWatchedTargetsCount)
{
    dirty_ram_xprobe_watch_set("0x8001A954 0x80040000");
    dirty_ram_xprobe_call_note(&ctx, 0x80050000u, 0x80100000u, 0);   // not watched
    EXPECT_EQ(g_xdet_seq, 0u);
    for (int i = 0; i < 3; i++)
        dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0x80100000u, 1);
    // Frame 0 is summed up only when the next note arrives under another frame, so after the call
    // below one summary exists and frame 1 is still open.
    s_frame_count = 1;
    dirty_ram_xprobe_call_note(&ctx, 0x80040000u, 0x80100004u, 0);
    // Three crossings in frame 0 and one in frame 1; the unwatched call left no detail entry.
    EXPECT_EQ(g_xdet_seq, 4u);
    ASSERT_EQ(g_xsum_seq, 1u);
    EXPECT_EQ(g_xsum[0].frame, 0u);
    EXPECT_EQ(g_xsum[0].crossings, 3u);
    EXPECT_EQ(g_xsum[0].a954, 3u);
    EXPECT_EQ(g_xdet[0].site, 21);
    // The names cover operations 0 to 5, so 6 is what prints as "?" in the JSON below.
    EXPECT_EQ(g_xdet[0].op, 6);
    EXPECT_EQ(dirty_ram_xprobe_tripped(), 0) << "nothing armed";

    char buf[8192];
    const int32_t n = dirty_ram_xprobe_json(buf, sizeof buf);
    const std::string s(buf);
    // The return value is the length without the terminator.
    EXPECT_EQ(n, static_cast<int32_t>(s.size()));
    EXPECT_EQ(s.rfind("{\n    \"tripped\":0,\"trip_frame\":1,\"mixed_depth_now\":0,\n    \"first_depth_frame\":", 0), 0u)
        << s;
    const size_t w = s.find("\n    \"watched\":[{\"f\":0,"), m = s.find("],\n    \"summary\":[{\"f\":0,\"cr\":3,"),
                 d = s.find("],\n    \"detail\":[");
    EXPECT_NE(w, std::string::npos) << s;
    EXPECT_NE(m, std::string::npos) << s;
    EXPECT_NE(d, std::string::npos) << s;
    EXPECT_TRUE(w < m && m < d);
    EXPECT_NE(s.find("\"op\":\"RES\""), std::string::npos);
    EXPECT_NE(s.find("\"op\":\"?\""), std::string::npos) << "the detail list names six operations";
    EXPECT_EQ(s.substr(s.size() - 5), "]\n  }");
    // With too little room the text is cut: the result stays below the size, the terminator sits
    // at that index, and the byte just past the given size is untouched. At size 1 only the
    // terminator fits.
    for (int32_t size : {1, 64, 300}) {
        char small[512];
        std::memset(small, 'x', sizeof small);
        const int32_t k = dirty_ram_xprobe_json(small, size);
        EXPECT_LT(k, size);
        EXPECT_EQ(small[k], '\0');
        EXPECT_EQ(small[size], 'x');
    }
}

// The trip stops the process once a frame crosses more often than armed,
// never before the warm-up frame.
TEST_F(Xprobe, AFrameCrossingMoreOftenThanArmedStopsTheProcess)
{
    dirty_ram_xprobe_watch_set("0x8001A954");
    // The limit is 3 crossings per frame with a warm-up frame of 0. The comparison is strict, so
    // the fourth crossing is the one that trips.
    dirty_ram_xprobe_arm(3, 0, 0);
    for (int i = 0; i < 3; i++)
        dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0, 0);
    EXPECT_EQ(dirty_ram_xprobe_tripped(), 0) << "three crossings pass";
    // The exit(2) is reached only if the fourth crossing does not stop the process.
    EXPECT_CRASH_LINE(
        {
            dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0, 0);
            std::exit(2);
        },
        k_trip_line);

    dirty_ram_xprobe_reset();

    // The watch list and the limit are set up anew after the reset, this time with a warm-up that
    // ends at frame 100.
    dirty_ram_xprobe_watch_set("0x8001A954");
    dirty_ram_xprobe_arm(3, 0, 100);
    // Visits frames 0, 33, 66 and 99. Ten crossings in each are well over the limit of 3, yet even
    // frame 99 must not trip.
    for (uint64_t f = 0; f < 100; f += 33) {
        s_frame_count = f;
        for (int i = 0; i < 10; i++)
            dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0, 0);
    }
    EXPECT_EQ(dirty_ram_xprobe_tripped(), 0);
    // Frame 100 itself is already past the warm-up. Its count starts afresh, so it takes four
    // crossings again.
    EXPECT_CRASH_LINE(
        {
            s_frame_count = 100;
            for (int i = 0; i < 4; i++)
                dirty_ram_xprobe_call_note(&ctx, 0x8001A954u, 0, 0);
            std::exit(2);
        },
        k_trip_line);
}

TEST_F(Xprobe, TheCallReturnWatchKeepsCallsFromItsWindow)
{
    EXPECT_EQ(callret_armed(), 0);
    EXPECT_EQ(callret_begin(&ctx, 0x80010000u, 0x80020000u), -1);
    // Ending with the -1 that an unwatched call got must be harmless, so a caller can pass the
    // slot on without testing it.
    callret_end(-1, &ctx, 5);
    EXPECT_EQ(g_callret_seq, 0u);
    g_callret_lo = g_callret_hi = 0x80010000u;
    EXPECT_EQ(callret_begin(&ctx, 0x80010000u, 0x80020000u), -1) << "lo = hi is off";
    // The window includes lo and excludes hi: a call at 0x80010100 is ignored, while 0x800100FC,
    // the last word before it, gets slot 0.
    g_callret_hi = 0x80010100u;
    EXPECT_EQ(callret_begin(&ctx, 0x80010100u, 0x80020000u), -1);
    ctx.gpr[16] = 0x16;
    const int32_t slot = callret_begin(&ctx, 0x800100FCu, 0x80020000u);
    ASSERT_EQ(slot, 0);
    // Changed between begin and end, so the entry's after-values can only come from the end call,
    // while s0 was set before begin.
    ctx.gpr[2] = 0x222;
    ctx.pc = 0x80010104u;
    callret_end(slot, &ctx, 5 + 256);
    const CallRetEntry& e = g_callret_ring[0];
    EXPECT_EQ(e.call_pc, 0x800100FCu);
    EXPECT_EQ(e.s0, 0x16u);
    // 5 + 256 = 261: the code is stored whole, not cut to a byte, which would leave 5.
    EXPECT_EQ(e.code, 261u);
    EXPECT_EQ(e.r2_after, 0x222u);
    EXPECT_EQ(e.pc_after, 0x80010104u);
    EXPECT_EQ(e.static_hits, 0u) << "the growth during the call";

    // An interpreted JALR from the window, its callee interpreted because
    // a lockstep replay runs (outcome 1); a JAL is not watched.
    g_ls_replay_active = 1;
    uint32_t next = 0;
    EXPECT_EQ(interp_call_rule(&ctx, 0x80010010u, 0x80030000u, 1, &next), 1);
    EXPECT_EQ(interp_call_rule(&ctx, 0x80010020u, 0x80030000u, 0, &next), 1);
    g_ls_replay_active = 0;
    // The direct begin above and the JALR; the JAL added nothing.
    EXPECT_EQ(g_callret_seq, 2u);
    EXPECT_EQ(g_callret_ring[1].call_pc, 0x80010010u);
    EXPECT_EQ(g_callret_ring[1].code, 1u);
    // The callee is left to the interpreter, so the pc recorded at the end is its entry address.
    EXPECT_EQ(g_callret_ring[1].pc_after, 0x80030000u);
}

TEST_F(Xprobe, SiteCountersKeepTheLast32FramesAndTheirMaximum)
{
    for (uint64_t f = 0; f < 34; f++) {
        s_frame_count = f;
        // Frame f steps f % 5 + 1 times, so the counts cycle through 1 to 5. The maximum is 5, and
        // the last frame, 33, has 33 % 5 + 1 = 4.
        for (uint64_t k = 0; k <= f % 5; k++)
            site_step(&g_site_dd954);
    }
    // Frames 0 to 32 are closed, 33 in all; frame 33 is still the open one and not yet in the
    // history.
    EXPECT_EQ(g_site_dd954.seq, 33u);
    EXPECT_EQ(g_site_dd954.max_per_frame, 5u);
    EXPECT_EQ(g_site_dd954.frame, 33u);
    EXPECT_EQ(g_site_dd954.count, 4u);
    EXPECT_EQ(g_site_dd954.history[0].frame, 32u) << "the 33rd frame overwrote the oldest";

    char buf[8192];
    const int32_t n = dirty_ram_re954_json(buf, sizeof buf);
    const std::string s(buf);
    EXPECT_EQ(n, static_cast<int32_t>(s.size()));
    // This counter was never stepped, and its frame number prints as 0xFFFFFFFF in decimal.
    EXPECT_EQ(s.rfind("  \"reentry_interp_8001A954\":{\"max_per_frame\":0,\"cur_frame\":4294967295,", 0), 0u) << s;
    // Frame 32 took the place of frame 0, so the list begins at the oldest one left: frame 1, with
    // 1 % 5 + 1 = 2 steps.
    const size_t d = s.find("  \"dispatch_8001A954\":{\"max_per_frame\":5,\"cur_frame\":33,\"cur_count\":4,"
                            "\"history\":[{\"f\":1,\"n\":2,");
    EXPECT_NE(d, std::string::npos) << s;
    size_t entries = 0;
    // Counts only up to the next counter's name, so its entries are not added in.
    for (size_t p = s.find("{\"f\":", d); p != std::string::npos && p < s.find("dispatch_80046264");
         p = s.find("{\"f\":", p + 1))
        entries++;
    EXPECT_EQ(entries, 32u);
    EXPECT_NE(s.find("  \"dispatch_80046264\":"), std::string::npos);
    // The text ends in a comma because it is a run of members for a larger JSON object, not an
    // object of its own.
    EXPECT_EQ(s.substr(s.size() - 4), "]},\n");

    char small[200];
    std::memset(small, 'x', sizeof small);
    // The buffer is larger than the size passed, so a write past the 150 bytes would show in the
    // filler.
    const int32_t k = dirty_ram_re954_json(small, 150);
    EXPECT_LT(k, 150);
    EXPECT_EQ(small[150], 'x');
}

}  // namespace
