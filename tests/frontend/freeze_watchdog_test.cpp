// The freeze watchdog's judgement of a window and its dump policy: which
// wedge two samples 19 intervals apart show, and which wedge samples of a
// run get a dump (one per class, escalation, suppression, failures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/freeze_watchdog.h"

namespace {

// Feeds hand-made samples and wedge kinds to the watchdog's functions and compares the answers.
// One table alters a baseline sample and classifies it against the original; another plays
// sequences of kinds through a fresh FreezeDumpPolicy, reports an outcome for each dump it asks
// for, and checks the counters. The two mdec functions stand in for the query whether the movie
// decoder is busy.
int mdec_idle(uint32_t) { return 0; }
int mdec_busy(uint32_t) { return 1; }

TEST(FreezeWatchdog, TwoSamplesAreJudgedByFramesReentriesAndWhereTheGuestStands)
{
    HeartbeatSample then;
    then.frame = 100;
    then.reentry_blocks = 5;
    then.current_func = 0x1234;
    then.last_store_pc = 0x80010000;
    then.dirty_insns = 7;
    // Copies the baseline, moves it on 30 frames and then applies the change, so a case can still
    // override the frame. With no further change the guest looks stuck in one place while frames
    // advance, which is the spin case; the others differ from that.
    const auto with = [&](auto change) {
        HeartbeatSample now = then;
        now.frame = then.frame + 30;
        change(now);
        return now;
    };
    // The storm limit is 20000 re-entries per frame: 30 * 20001 over 30 frames is above it, while
    // 30 * 20000 + 29 still divides down to 20000. Cases that set dirty_insns to 8 do so because
    // interpreted progress rules out a spin, leaving the condition under test to decide alone.
    const struct {
        const char* name;
        HeartbeatSample now;
        int (*mdec)(uint32_t);
        int kind;
    } cases[] = {
        {"no frame", with([](HeartbeatSample& s) { s.frame = 100; }), mdec_idle, k_wedge_hard_freeze},
        {"frames back", with([](HeartbeatSample& s) { s.frame = 90; }), mdec_idle, k_wedge_hard_freeze},
        {"storm", with([](HeartbeatSample& s) { s.reentry_blocks = 5 + 30 * 20001; }), mdec_idle,
         k_wedge_reentry_storm},
        {"no storm at the limit", with([](HeartbeatSample& s) { s.reentry_blocks = 5 + 30 * 20000 + 29; s.dirty_insns = 8; }),
         mdec_idle, k_wedge_none},
        {"slow", with([](HeartbeatSample& s) { s.frame = 109; s.dirty_insns = 8; }), mdec_idle, k_wedge_slow_frames},
        {"spin", with([](HeartbeatSample&) {}), mdec_idle, k_wedge_spin_freeze},
        {"spin, a movie plays", with([](HeartbeatSample&) {}), mdec_busy, k_wedge_none},
        {"another function", with([](HeartbeatSample& s) { s.current_func = 0x99; }), mdec_idle, k_wedge_none},
        {"another store", with([](HeartbeatSample& s) { s.last_store_pc = 0x80010004; }), mdec_idle, k_wedge_none},
        {"interpreted", with([](HeartbeatSample& s) { s.dirty_insns = 8; }), mdec_idle, k_wedge_none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freeze_classify(c.now, then, c.mdec), c.kind) << c.name;
}

// One run's wedge samples through the policy: the kind seen, whether the
// dump asked for succeeds; the answers and the counters after.
struct Step {
    int kind;
    int ok = 1;  // the outcome of a dump the policy asked for
};
// A result is recorded only when the policy asked for a dump, so a step's ok has no effect where
// the answer is 0. The policy is changed in place, which lets the caller read its counters
// afterwards.
std::vector<int> through(FreezeDumpPolicy& p, const std::vector<Step>& steps, int fatal_seen = 0)
{
    std::vector<int> answers;
    for (const Step& s : steps) {
        const int a = freeze_dump_policy_observe(&p, s.kind, fatal_seen);
        answers.push_back(a);
        if (a)
            freeze_dump_policy_record_result(&p, s.ok);
    }
    return answers;
}
std::vector<Step> healthy(int n) { return std::vector<Step>(size_t(n), Step{k_wedge_none}); }
// Joins step lists, and answer lists alike, so that the table can put a healthy stretch between
// two wedges.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FreezeWatchdog, EachClassGetsOneAutomaticDumpPerRun)
{
    // Kinds are plain numbers here: 1 is the hard freeze, 3 slow frames, 4 the fatal kind and 5
    // the spin. Repeats within one episode get 0 without counting as suppressed. Twenty healthy
    // samples end an episode, so a later soft wedge adds 1 to suppressed; after 19 it still
    // belongs to the old episode and adds nothing. A hard freeze gets its own dump even after a
    // soft one.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> answers;
        uint32_t written, failed, suppressed;
    } cases[] = {
        {"a hard freeze that stays", {{1}, {1}, {1}}, {1, 0, 0}, 1, 0, 0},
        {"slow frames turning hard", {{3}, {3}, {1}, {1}}, {1, 0, 1, 0}, 2, 0, 0},
        {"a second soft episode after recovery", std::vector<Step>{{3}} + healthy(20) + std::vector<Step>{{5}},
         std::vector<int>{1} + std::vector<int>(20, 0) + std::vector<int>{0}, 1, 0, 1},
        {"19 healthy samples do not end the episode", std::vector<Step>{{3}} + healthy(19) + std::vector<Step>{{5}},
         std::vector<int>{1} + std::vector<int>(20, 0), 1, 0, 0},
        {"a hard class after a soft dump", std::vector<Step>{{2}} + healthy(20) + std::vector<Step>{{1}},
         std::vector<int>{1} + std::vector<int>(20, 0) + std::vector<int>{1}, 2, 0, 0},
        {"failures ask again until the third", {{1, 0}, {1, 0}, {1, 0}, {1}}, {1, 1, 1, 0}, 0, 3, 1},
        {"a failure then a success", {{5, 0}, {5, 1}, {5}}, {1, 1, 0}, 1, 1, 0},
        {"the fatal kind is never automatic", {{4}, {4}}, {0, 0}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreezeDumpPolicy p;
        EXPECT_EQ(through(p, c.steps), c.answers);
        EXPECT_EQ(p.dumps_written, c.written);
        EXPECT_EQ(p.dumps_failed, c.failed);
        EXPECT_EQ(p.suppressed, c.suppressed);
        // Once its result is recorded, a request must not stay pending, whether the dump succeeded
        // or failed.
        EXPECT_EQ(p.requested_kind, 0u);
    }
    FreezeDumpPolicy p;
    EXPECT_EQ(through(p, {{1}, {3}}, 1), (std::vector<int>{0, 0})) << "a fatal reason stops them for good";
    EXPECT_EQ(freeze_dump_policy_observe(nullptr, 1, 0), 0);
}

TEST(FreezeWatchdog, DumpNamesFitIn128Bytes)
{
    char name[256];
    ASSERT_TRUE(freeze_dump_format_path(name, sizeof name, "psx-runtime", 1798367833LL, 7));
    EXPECT_EQ(std::string(name), "psx_freeze_dump_psx-runtime_1798367833_7.json");
    // The fixed parts take 25 characters and the terminator one, which leaves 128 - 25 - 1 = 102
    // for the program name. One more is refused although the buffer holds 256 bytes, so the limit
    // does not depend on the buffer; a buffer that is too small is refused as well.
    const std::string longest(128 - std::string("psx_freeze_dump__1_0.json").size() - 1, 'b');
    EXPECT_TRUE(freeze_dump_format_path(name, sizeof name, longest.c_str(), 1, 0));
    EXPECT_FALSE(freeze_dump_format_path(name, sizeof name, (longest + "b").c_str(), 1, 0));
    EXPECT_FALSE(freeze_dump_format_path(name, 10, "psx-runtime", 1, 0));
    EXPECT_EQ(std::string(freeze_wedge_kind_name(5)), "spin_freeze");
    EXPECT_EQ(std::string(freeze_wedge_kind_name(9)), "unknown");
}

}  // namespace
