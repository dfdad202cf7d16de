// The launch-timing ring: parents of nested scopes and of scopes on other
// threads, the order records are appended in, the wrap past 256 records,
// the label cut, and the stage names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mods/launch_timing.h"

namespace {

using KestravinV4::HostLaunchTimingScope;

// Gives the call room for a full ring, then shrinks the vector to the count it reports as copied,
// so the entries run oldest first and back() is the scope closed last. total receives the count of
// records appended so far in this process; the tests take it as a baseline, because the ring is
// shared by the whole process and they do not clear it.
std::vector<HostLaunchTimingEntry> latest(uint64_t* total = nullptr)
{
    std::vector<HostLaunchTimingEntry> out(HOST_LAUNCH_TIMING_RING);
    out.resize(host_launch_timing_snapshot(out.data(), out.size(), total, nullptr));
    return out;
}

TEST(LaunchTiming, AnInnerScopeNamesItsOuterOneAndIsAppendedFirst)
{
    // The ids are copied out while the scopes are open, since a record reaches the ring when its
    // scope closes and the scope objects are gone by the time the ring is read.
    uint64_t outer_id = 0, inner_id = 0;
    {
        HostLaunchTimingScope outer(1);
        outer_id = outer.record().scope_id;
        EXPECT_EQ(outer.record().parent_id, 0u) << "nothing open on this thread";
        {
            HostLaunchTimingScope inner(12);
            inner_id = inner.record().scope_id;
            inner.set_ok(true);
            EXPECT_EQ(inner.record().parent_id, outer_id);
        }
        HostLaunchTimingScope sibling(3);
        EXPECT_EQ(sibling.record().parent_id, outer_id) << "the inner scope's end restored the outer one";
    }
    // This scope is still open when the snapshot is taken, so it has no entry yet and the last
    // three entries are inner, sibling and outer, in the order they closed.
    HostLaunchTimingScope after(2);
    EXPECT_EQ(after.record().parent_id, 0u);

    const std::vector<HostLaunchTimingEntry> got = latest();
    ASSERT_GE(got.size(), 3u);
    const HostLaunchTimingEntry* e = &got[got.size() - 3];
    EXPECT_EQ(e[0].record.scope_id, inner_id);
    EXPECT_EQ(e[0].record.stage, 12u);
    EXPECT_EQ(e[0].record.ok, 1u);
    EXPECT_EQ(e[1].record.stage, 3u);
    EXPECT_EQ(e[2].record.scope_id, outer_id);
    // The outer scope had no set_ok call, so its record keeps 0.
    EXPECT_EQ(e[2].record.ok, 0u);
    EXPECT_EQ(e[1].seq + 1, e[2].seq);
    // Both comparisons allow equality, because scopes this short can share a start or a duration
    // when counted in microseconds.
    EXPECT_GE(e[2].record.duration_us, e[0].record.duration_us);
    EXPECT_LE(e[2].record.start_us, e[0].record.start_us);
}

TEST(LaunchTiming, ScopesOnTwoThreadsEachKeepTheirOwnParentsAndEveryIdIsTakenOnce)
{
    uint64_t before = 0;
    latest(&before);
    constexpr int k_rounds = 2000;
    // Each round: an outer scope of the thread's stage and one inside it.
    auto work = [](uint32_t stage, std::vector<std::pair<uint64_t, uint64_t>>* pairs) {
        for (int i = 0; i < k_rounds; i++) {
            // Locals are destroyed in reverse order, so a round appends the inner record and then
            // the outer one: 2 records in each of 2000 rounds on 2 threads makes 8000, the 4 *
            // k_rounds expected below.
            HostLaunchTimingScope outer(stage);
            HostLaunchTimingScope inner(stage);
            // Each thread fills a vector of its own, and the vectors are read after both joins, so
            // the pairs need no lock.
            pairs->push_back({outer.record().scope_id, inner.record().parent_id});
        }
    };
    std::vector<std::pair<uint64_t, uint64_t>> a, b;
    // It stays open to the end of the test, so its close is not part of the total below. Were the
    // open scope shared between threads, the workers' outer scopes would carry its id as their
    // parent.
    HostLaunchTimingScope open_here(0);  // not a parent of the other threads' scopes
    std::thread ta(work, 4, &a), tb(work, 5, &b);
    ta.join();
    tb.join();
    std::set<uint64_t> ids;
    for (const auto* v : {&a, &b})
        for (const auto& [outer, parent] : *v) {
            EXPECT_EQ(parent, outer);
            EXPECT_TRUE(ids.insert(outer).second) << "id " << outer << " handed out twice";
        }
    uint64_t total = 0;
    const std::vector<HostLaunchTimingEntry> got = latest(&total);
    EXPECT_EQ(total, before + 4 * k_rounds) << "every close was counted";
    ASSERT_EQ(got.size(), HOST_LAUNCH_TIMING_RING);
    for (size_t i = 0; i < got.size(); i++) {
        // The window is the last 256 sequence numbers: with a total of 8000 it runs from 7745 to
        // 8000.
        EXPECT_EQ(got[i].seq, total - HOST_LAUNCH_TIMING_RING + 1 + i);
        EXPECT_TRUE(got[i].record.stage == 4 || got[i].record.stage == 5);
        EXPECT_NE(got[i].record.parent_id, open_here.record().scope_id);
    }
}

TEST(LaunchTiming, TheRingKeepsTheLatest256RecordsEachAtItsSequenceMinusOne)
{
    uint64_t before = 0;
    latest(&before);
    // The scope is the whole loop body, so it closes on each pass and 300 records are appended one
    // after another. The modulo keeps the stage within 0 to 15.
    for (int i = 0; i < 300; i++)
        HostLaunchTimingScope scope(uint32_t(i % 16));
    uint64_t total = 0, first = 0;
    // The buffer is larger than the ring, so the ring and not the buffer limits the copy to 256.
    std::vector<HostLaunchTimingEntry> got(300);
    got.resize(host_launch_timing_snapshot(got.data(), got.size(), &total, &first));
    ASSERT_EQ(total, before + 300);
    // The last output counts the records already overwritten: after 300 in a fresh process it is
    // 44, and the oldest one left has sequence number 45.
    EXPECT_EQ(first, total - 256);
    ASSERT_EQ(got.size(), 256u);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i].seq, total - 255 + i);
    if (before == 0) {  // a process of its own, as under ctest
        EXPECT_EQ(got.front().seq, 45u);
    }
    const auto& ring = KestravinV4::host_launch_timing_ring();
    // A record's slot follows from its sequence number alone: 256 sits in slot 255, 257 wraps to
    // slot 0, and 300 lands in slot 43, just before the oldest record, 45, in slot 44.
    for (const HostLaunchTimingEntry& e : got)
        ASSERT_EQ(ring.entries[(e.seq - 1) % 256].seq, e.seq);
    EXPECT_EQ(got.back().record.stage, 299u % 16);

    // A short buffer gets the latest ones, oldest first.
    HostLaunchTimingEntry three[3];
    ASSERT_EQ(host_launch_timing_snapshot(three, 3, nullptr, nullptr), 3u);
    EXPECT_EQ(three[0].seq, total - 2);
    EXPECT_EQ(three[2].seq, total);
}

// Under ctest each case has a process of its own, so its ring starts empty.
TEST(LaunchTiming, The257thRecordOverwritesTheFirst)
{
    uint64_t before = 0;
    latest(&before);
    if (before != 0)
        GTEST_SKIP() << "needs a fresh ring";
    for (int i = 0; i < 257; i++)
        HostLaunchTimingScope scope(uint32_t(i % 16));
    // The figures below are absolute and hold because the ring started empty. The scopes are not
    // nested, so they close in the order they opened and the record with sequence number 2 also
    // has scope id 2.
    uint64_t total = 0, overwritten = 0;
    std::vector<HostLaunchTimingEntry> got(300);
    got.resize(host_launch_timing_snapshot(got.data(), uint32_t(got.size()), &total, &overwritten));
    EXPECT_EQ(total, 257u);
    EXPECT_EQ(overwritten, 1u);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got.front().seq, 2u);
    EXPECT_EQ(got.front().record.scope_id, 2u);
    EXPECT_EQ(KestravinV4::host_launch_timing_ring().entries[0].seq, 257u);
    // With no array nothing is copied, the counts still are.
    total = 0;
    EXPECT_EQ(host_launch_timing_snapshot(nullptr, 10, &total, nullptr), 0u);
    EXPECT_EQ(total, 257u);
}

TEST(LaunchTiming, LabelsAreCutTo63CharactersAndTheCutIsFlagged)
{
    {
        const std::string feature70(70, 'x');
        HostLaunchTimingScope plugin(14, "pkg", feature70.c_str());
        EXPECT_STREQ(plugin.record().package, "pkg");
        EXPECT_EQ(std::string(plugin.record().feature), feature70.substr(0, 63));
        EXPECT_EQ(plugin.record().labels_truncated, 1u);
    }
    const std::string exact(63, 'p'), longer(64, 'f');
    {
        HostLaunchTimingScope scope(13);
        // A null feature is stored as an empty label, and 63 characters fit whole, so the flag
        // stays clear.
        scope.set_labels(exact.c_str(), nullptr);
        EXPECT_STREQ(scope.record().package, exact.c_str());
        EXPECT_STREQ(scope.record().feature, "");
        EXPECT_EQ(scope.record().labels_truncated, 0u);
        // A second call replaces both labels, and one label that is too long is enough to raise
        // the flag.
        scope.set_labels("pkg", longer.c_str());
        EXPECT_EQ(std::string(scope.record().feature), longer.substr(0, 63));
        EXPECT_EQ(scope.record().labels_truncated, 1u);
    }
    // The plugin scope closed earlier, so the last entry is the stage 13 scope with the labels it
    // held when it closed.
    const HostLaunchTimingEntry e = latest().back();
    EXPECT_STREQ(e.record.package, "pkg");
    EXPECT_EQ(std::strlen(e.record.feature), 63u);
    EXPECT_EQ(e.record.labels_truncated, 1u);
}

TEST(LaunchTiming, StageNames)
{
    EXPECT_STREQ(host_launch_timing_stage_name(0), "provider_commit");
    EXPECT_STREQ(host_launch_timing_stage_name(1), "runtime_commit");
    EXPECT_STREQ(host_launch_timing_stage_name(12), "overlay_join");
    EXPECT_STREQ(host_launch_timing_stage_name(15), "provider_netplay_commit");
    // 15 is the highest named stage checked here; 16 shows that a number past it still gives a
    // printable text and not a null pointer.
    EXPECT_STREQ(host_launch_timing_stage_name(16), "unknown");
}

}  // namespace
