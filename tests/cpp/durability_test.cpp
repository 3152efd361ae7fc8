/*
 * Exercises a pair of counters, the last offset issued and the last one known durable, where
 * durable may only rise and may not pass issued. Writers take offsets with issue, a marker
 * advances the durable side, and waiters block until their target is reached or the timeout runs
 * out. The threaded tests check that these rules hold when calls overlap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "storage/durability.hpp"

namespace kvl {
namespace {

using namespace std::chrono_literals;

TEST(DurabilityTracker, FreshTrackerIsAtZeroAndTargetZeroIsReachedAtOnce) {
    DurabilityTracker t;
    EXPECT_EQ(t.issued_offset(), 0u);
    EXPECT_EQ(t.durable_offset(), 0u);
    auto r = t.wait_for_durable(0, 10s);
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(t.debug_string(), "DurabilityTracker { issued: 0, durable: 0 }");
}

TEST(DurabilityTracker, IssueCountsFromOneAndMarkDurableIsCappedByIssued) {
    DurabilityTracker t;
    EXPECT_EQ(t.issue(), 1u);
    EXPECT_EQ(t.issue(), 2u);
    EXPECT_EQ(t.issue(), 3u);
    t.mark_durable(10);
    EXPECT_EQ(t.durable_offset(), 3u);  // never beyond what was issued
    t.mark_durable(1);
    EXPECT_EQ(t.durable_offset(), 3u);  // never backwards
}

TEST(DurabilityTracker, ZeroTimeoutBelowTargetTimesOut) {
    DurabilityTracker t;
    for (int i = 0; i < 4; ++i) t.issue();
    t.mark_durable(4);
    // Offset 5 has not even been issued. Waiting for it is an ordinary timeout, not an error.
    auto r = t.wait_for_durable(5, 0ms);
    EXPECT_FALSE(r.reached);
    EXPECT_GE(r.elapsed, 0ns);
}

TEST(DurabilityTracker, WaitTimesOutWhenNobodyMarksDurable) {
    DurabilityTracker t;
    t.issue();
    t.issue();
    t.mark_durable(1);
    auto r = t.wait_for_durable(2, 20ms);
    EXPECT_FALSE(r.reached);
    EXPECT_GE(r.elapsed, 20ms);  // it returned false only after the timeout
}

TEST(DurabilityTracker, WaiterWakesWhenAnotherThreadMarksDurable) {
    DurabilityTracker t;
    t.issue();
    t.issue();
    t.mark_durable(1);
    std::thread marker([&] {
        std::this_thread::sleep_for(5ms);
        t.mark_durable(1);  // no progress: must not satisfy the waiter
        t.mark_durable(2);
    });
    // The long limit is only a backstop: the wait should end a few milliseconds in, at the second
    // mark. The first mark repeats the current value 1 and must leave the waiter blocked.
    auto r = t.wait_for_durable(2, 60s);
    marker.join();
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(t.durable_offset(), 2u);
}

TEST(DurabilityTracker, ConcurrentIssuersGetDistinctOffsets) {
    DurabilityTracker t;
    constexpr int kPerThread = 10000;
    std::vector<std::uint64_t> a, b;
    // Each thread fills its own vector, and both are read only after the joins, so issue is the
    // only shared call.
    std::thread ta([&] { for (int i = 0; i < kPerThread; ++i) a.push_back(t.issue()); });
    std::thread tb([&] { for (int i = 0; i < kPerThread; ++i) b.push_back(t.issue()); });
    ta.join();
    tb.join();
    std::vector<std::uint64_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    // Sorted, the 20000 offsets must be exactly 1 to 20000; a duplicate or a gap would shift a
    // value away from i + 1.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(DurabilityTracker, ConcurrentMarkersLeaveTheLargestGoal) {
    DurabilityTracker t;
    for (int i = 0; i < 1000; ++i) t.issue();
    // One thread climbs through the odd offsets while the other falls from 1000 to 1. A mark that
    // simply stored its argument could leave a small value behind.
    std::thread ta([&] { for (std::uint64_t i = 1; i <= 1000; i += 2) t.mark_durable(i); });
    std::thread tb([&] { for (std::uint64_t i = 1000; i >= 1; --i) t.mark_durable(i); });
    ta.join();
    tb.join();
    EXPECT_EQ(t.durable_offset(), 1000u);
}

TEST(DurabilityTracker, ObserverSeesBothCountersAfterEachChange) {
    DurabilityTracker t;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    t.set_observer([&](std::uint64_t issued, std::uint64_t durable) { seen.emplace_back(issued, durable); });
    t.issue();
    t.issue();
    t.mark_durable(2);
    // The middle entry shows that issuing alone reports too, with durable still at 0.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {2, 0}, {2, 2}}));
}

}  // namespace
}  // namespace kvl
