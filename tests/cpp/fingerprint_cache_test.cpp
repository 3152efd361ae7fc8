/*
 * Checks which entries a small cache of 64-bit keys and values drops when it is full or shrunk,
 * with reads counting as use.
 */
#include <gtest/gtest.h>

#include "engine/fingerprint_cache.hpp"

namespace kvl {
namespace {

TEST(FingerprintCache, LeastRecentlyUsedIsEvicted) {
    FingerprintCache c(2);
    c.put(1, 10);
    c.put(2, 20);
    EXPECT_EQ(c.get(1), 10u);
    // The read of 1 left 2 as the oldest, so this third entry evicts 2.
    c.put(3, 30);
    EXPECT_FALSE(c.get(2).has_value());
    EXPECT_EQ(c.get(1), 10u);
    EXPECT_EQ(c.get(3), 30u);
    EXPECT_EQ(c.size(), 2u);
}

TEST(FingerprintCache, PutReplacesAndRefreshes) {
    FingerprintCache c(2);
    c.put(1, 10);
    c.put(2, 20);
    c.put(1, 11);
    c.put(3, 30);
    EXPECT_EQ(c.get(1), 11u);
    EXPECT_FALSE(c.get(2).has_value());
}

TEST(FingerprintCache, ShrinkKeepsMostRecent) {
    FingerprintCache c(5);
    for (std::uint64_t i = 1; i <= 5; ++i) c.put(i, i * 10);
    // Moves 2 ahead of 5, so the shrink to two drops 1, 3 and 4.
    c.get(2);
    c.set_capacity(2);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.get(2), 20u);
    EXPECT_EQ(c.get(5), 50u);
}

TEST(FingerprintCache, ReleaseOfAbsentIsANoOp) {
    FingerprintCache c(1);
    c.release(9);
    c.put(9, 1);
    c.release(9);
    EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace kvl
