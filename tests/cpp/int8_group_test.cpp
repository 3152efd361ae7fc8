/*
 * Checks the int8 group codec and what is built on it: single tokens, the packed token list, the
 * recency map and the tiered store. Floats are cut into groups of 32, and each group gets one
 * scale, its largest magnitude over 127, plus one signed code per value. Encoded tokens go into a
 * list, lists go into the store's tier by cell id, and a fetch returns decoded floats from the
 * decoded cache, the tier or a loader, in that order. Random tests use fixed seeds, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "retrieval/key_view.hpp"
#include "retrieval/lru_map.hpp"
#include "retrieval/quantization/int8_group.hpp"
#include "retrieval/token_store.hpp"

namespace kvl {
namespace {

// The 40 values run from -20 to 19. Group 0 holds -20 to 11, so its scale is 20/127; group 1 holds
// 12 to 19, so its scale is 19/127. Rounding to the nearest code bounds the round-trip error by
// half of the group's own scale.
TEST(Int8Group, FortyElementsUseTwoGroupsAndRoundTrip) {
    std::vector<float> x(40);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) - 20.0f;
    const Int8GroupToken t = int8_group_encode(x, 40);
    EXPECT_EQ(t.dim, 40u);
    ASSERT_EQ(t.codes.size(), 64u);
    ASSERT_EQ(t.scales.size(), 2u);
    // The second group has only 8 real values; its other 24 codes are padding and must be zero.
    for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(t.codes[i], 0) << i;
    EXPECT_EQ(t.scales[0], 20.0f / 127.0f);
    EXPECT_EQ(t.scales[1], 19.0f / 127.0f);
    const auto back = int8_group_decode(t, 40);
    ASSERT_EQ(back.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(back[i], x[i], t.scales[i / 32] / 2) << i;
    // Decoding needs the exact length of the token, so asking for 41 yields nothing rather than a
    // padded result.
    EXPECT_TRUE(int8_group_decode(t, 41).empty());
}

// The maximum has a floor of 1e-12, so an all-zero group divides 0 by a positive scale and gets
// code 0. With a scale of 0 the division would be 0/0, a NaN.
TEST(Int8Group, AllZeroGroupKeepsAPositiveScaleAndDecodesToZeros) {
    const Int8GroupToken t = int8_group_encode(std::vector<float>(32, 0.0f), 32);
    ASSERT_EQ(t.scales.size(), 1u);
    EXPECT_EQ(t.scales[0], 1e-12f / 127.0f);
    for (auto c : t.codes) EXPECT_EQ(c, 0);
    for (float v : int8_group_decode(t, 32)) EXPECT_EQ(v, 0.0f);
}

TEST(Int8Group, HalvesRoundAwayFromZero) {
    // Max 127 makes the scale 1, so 0.5 and -0.5 are exact halves of the scale.
    const Int8GroupToken t = int8_group_encode(std::vector<float>{127.0f, 0.5f, -0.5f, 0.49f}, 4);
    EXPECT_EQ(t.scales[0], 1.0f);
    EXPECT_EQ(t.codes[1], 1);
    EXPECT_EQ(t.codes[2], -1);
    EXPECT_EQ(t.codes[3], 0);
}

// Recomputes each code from the returned scale: divide, round halves away from zero, clamp to
// -127..127, and map NaN to 0.
TEST(Int8Group, CodesMatchTheDefinitionOnTiesAndAwkwardValues) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 0.49999997f, -0.49999997f,
                              1e-45f, 1e30f};
    // The lengths sit on both sides of a group boundary: 31 and 32 fill one group of codes, while
    // 33 needs two, so 64 codes with 31 of them padding.
    for (std::size_t dim : {1, 31, 32, 33, 128}) {
        for (int round = 0; round < 50; ++round) {
            std::vector<float> x(dim);
            for (float& v : x) {
                // Of 8 picks, 0 to 3 give a uniform value, 4 a special one, and 5 to 7 a multiple
                // of 0.5 between -63.5 and 63.5.
                const int pick = static_cast<int>(rng() % 8);
                // Multiples of 0.5 with a maximum of 127 land exactly on halves of the scale.
                v = pick < 4 ? u(rng) : pick < 5 ? specials[rng() % std::size(specials)]
                                                 : static_cast<float>(static_cast<int>(rng() % 255) - 127) * 0.5f;
            }
            // Gives group 0 a maximum of 127, and so a scale of 1, unless a larger special value
            // landed in the same group.
            if (round % 2 == 0) x[0] = 127.0f;
            const Int8GroupToken t = int8_group_encode(x, dim);
            ASSERT_EQ(t.codes.size(), (dim + 31) / 32 * 32);
            for (std::size_t i = 0; i < t.codes.size(); ++i) {
                std::int8_t want = 0;
                if (i < dim) {
                    const float q = x[i] / t.scales[i / 32];
                    // The NaN test has to come before the cast: clamp passes NaN through, and
                    // converting NaN to an integer is undefined. It also covers infinity over an
                    // infinite scale, which is NaN.
                    want = std::isnan(q) ? 0 : static_cast<std::int8_t>(std::clamp(std::round(q), -127.0f, 127.0f));
                }
                ASSERT_EQ(t.codes[i], want) << "dim " << dim << " i " << i << " x " << (i < dim ? x[i] : 0.0f);
            }
        }
    }
}

// Every encoder this process may run against the baseline, bit for bit, on whole groups that mix
// exact ties, NaNs of both signs, infinities, subnormals and huge values, with all-zero groups.
TEST(Int8Group, EveryVariantMatchesTheBaselineBitForBit) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              0.0f, -0.0f, 0.49999997f, 1e-45f, 1e-13f, 3e38f};
    // These are group counts, not lengths, since the kernels take whole groups and the padding is
    // done before them.
    for (std::size_t groups : {1, 2, 3, 7}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<float> x(groups * 32);
            for (float& v : x) {
                const int pick = static_cast<int>(rng() % 8);
                v = pick < 4 ? u(rng) : pick < 5 ? specials[rng() % std::size(specials)]
                                                 : static_cast<float>(static_cast<int>(rng() % 255) - 127) * 0.5f;
            }
            // A zero first group exercises the floor on the maximum; the next round's 127 instead
            // aims for a scale of 1, where multiples of 0.5 are exact ties.
            if (round % 3 == 0) std::fill(x.begin(), x.begin() + 32, 0.0f);
            if (round % 3 == 1) x[0] = 127.0f;
            std::vector<float> want_scales(groups);
            std::vector<std::int8_t> want(groups * 32);
            int8_group_detail::encode_groups_baseline(x.data(), groups, want_scales.data(), want.data());
            for (const auto& variant : int8_group_detail::available_variants()) {
                // The outputs start with values other than zero, so a kernel that skips a slot
                // leaves -1 or 99 behind instead of a zero that could pass as a correct result.
                std::vector<float> scales(groups, -1.0f);
                std::vector<std::int8_t> codes(groups * 32, 99);
                variant.kernel(x.data(), groups, scales.data(), codes.data());
                ASSERT_EQ(codes, want) << variant.name << " groups " << groups << " round " << round;
                // Comparing bytes is stricter than comparing floats, which would accept 0.0 for
                // -0.0.
                ASSERT_EQ(std::memcmp(scales.data(), want_scales.data(), groups * sizeof(float)), 0)
                    << variant.name << " groups " << groups << " round " << round;
            }
        }
    }
}

// Five floats against a dimension of 4 are not truncated; the whole token becomes empty, with dim
// 0 as its mark.
TEST(Int8Group, LengthMismatchEncodesAsEmptyToken) {
    const Int8GroupToken t = int8_group_encode(std::vector<float>(5, 1.0f), 4);
    EXPECT_EQ(t.dim, 0u);
    EXPECT_TRUE(t.codes.empty());
    EXPECT_TRUE(t.scales.empty());
}

TEST(Int8Group, NonFiniteValuesGiveDefinedCodes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest magnitude other than NaN is 254, so the scale is 254/127 = 2 and 254 itself maps
    // to 127.
    const Int8GroupToken a = int8_group_encode(std::vector<float>{nan, 254.0f, -1.0f}, 3);
    EXPECT_EQ(a.scales[0], 2.0f);  // NaN does not enter the maximum
    EXPECT_EQ(a.codes[0], 0);
    EXPECT_EQ(a.codes[1], 127);
    // Infinity does enter the maximum, which makes the scale infinite; the finite 1.0 then divides
    // to 0.
    const Int8GroupToken b = int8_group_encode(std::vector<float>{inf, 1.0f, -inf}, 3);
    EXPECT_EQ(b.codes[0], 0);  // inf / inf
    EXPECT_EQ(b.codes[1], 0);
    // A hand-built token that claims more than it holds decodes to nothing instead of overreading.
    Int8GroupToken bad;
    // A dim of 64 calls for 64 codes and 2 scales, but only 32 and 1 are present.
    bad.dim = 64;
    bad.codes.assign(32, 1);
    bad.scales.assign(1, 1.0f);
    EXPECT_TRUE(int8_group_decode(bad, 64).empty());
}

TEST(Int8GroupTokenList, PacksTokensAndDecodesThemInOrder) {
    Int8GroupTokenList list;
    list.reserve(3, 40);
    std::vector<float> a(40, 1.0f), b(40, -2.0f);
    list.append(a, 40);
    list.append(b, 40);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.token(1).codes, int8_group_encode(b, 40).codes);
    std::vector<float> out;
    ASSERT_TRUE(list.decode_all(40, out));
    // Each 40-float token is stored as 64 codes, yet decoding drops the padding: 2 * 40 = 80
    // floats, with the last value of b at index 79.
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[79], -2.0f);
    // decode_all succeeds only if every token has the requested length, so one empty token is
    // enough to make a list of 40-float tokens fail.
    EXPECT_FALSE(list.decode_all(32, out));
    list.append(std::vector<float>(3, 1.0f), 40);  // mismatch: stored as an empty token
    EXPECT_EQ(list.token(2).dim, 0u);
    EXPECT_FALSE(list.decode_all(40, out));
}

TEST(Int8GroupTokenList, A128FloatTokenCosts144BytesAndLengthsOnlyOnceTheyDiffer) {
    Int8GroupTokenList list;
    list.reserve(16, 128);
    for (int i = 0; i < 16; ++i) list.append(std::vector<float>(128, 0.25f), 128);
    // The expected total of 2304 bytes leaves no room for per-token lengths, and reserve was given
    // the exact count, so there is no spare capacity to count either.
    EXPECT_EQ(list.heap_bytes(), 16u * 144u);  // 128 codes + 4 scales * 4
    EXPECT_TRUE(list.uniform(128));
    // A token of another length: from then on each token's length is kept, and read back.
    list.append(std::vector<float>(40, 0.25f), 128);
    list.append(std::vector<float>(128, 0.5f), 128);
    EXPECT_EQ(list.size(), 18u);
    EXPECT_FALSE(list.uniform(128));
    EXPECT_EQ(list.token(15).dim, 128u);
    EXPECT_EQ(list.token(16).dim, 0u);
    EXPECT_EQ(list.token(17).dim, 128u);
    // Reading the token after the empty one shows that its codes are still found although the
    // tokens no longer have equal sizes.
    EXPECT_EQ(list.token(17).codes, int8_group_encode(std::vector<float>(128, 0.5f), 128).codes);
    std::vector<float> out;
    EXPECT_FALSE(list.decode_all(128, out));
}

// --- tiered store ---------------------------------------------------------------------------

Int8TierEntry entry(const std::vector<std::vector<float>>& tokens, std::size_t dim) {
    // A vector whose length is not dim is kept as an empty token, not rejected; one store test
    // relies on this to plant an entry that cannot be decoded.
    auto list = std::make_shared<Int8GroupTokenList>();
    for (const auto& t : tokens) list->append(t, dim);
    return list;
}

// Serves keys from memory and counts the calls, so a test can tell whether a fetch reached the
// loader. The counter is mutable because load is const.
struct CountingLoader : KeyLoader {
    std::vector<std::vector<float>> keys;  // by cell id
    mutable std::atomic<int> calls{0};
    std::optional<std::vector<float>> load(CellId id) const override {
        ++calls;
        // An id past the end and an empty key both report a miss, but they have already been
        // counted as calls.
        if (id >= keys.size() || keys[id].empty()) return std::nullopt;
        return keys[id];
    }
};

// Builds the header form with every token float equal to value; a key without the header would be
// refused by the store's loader path.
std::vector<float> encoded_key(float value, std::size_t n_tokens, std::size_t dim) {
    return build_per_token_key(std::vector<float>(n_tokens * dim, value), dim);
}

// The recency map against a plain list model under random gets, puts, replacements and erases:
// same members, same recency order, same evictions. Keys that differ only above bit 16 (as cell
// ids of one layer do) share their low bits, which must not pile them onto one probe run.
TEST(LruMap, BehavesAsAListOrderedByRecency) {
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{40}, std::size_t{1000}}) {
        LruMap<std::uint64_t, std::shared_ptr<int>> map(capacity);
        std::list<std::pair<std::uint64_t, int>> model;  // most recently used first
        std::mt19937 rng(static_cast<unsigned>(capacity) + 7);
        std::uniform_int_distribution<int> op(0, 9);
        // About twice as many keys as the capacity, so hits, misses and evictions all occur often;
        // capacity 3 draws from 12 keys, 0 to 11.
        std::uniform_int_distribution<std::uint64_t> pick(0, capacity * 2 + 5);
        auto in_model = [&](std::uint64_t key) {
            return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        };
        for (int step = 0; step < 20000; ++step) {
            const std::uint64_t key = (pick(rng) << 16) | 0xFFFE;
            const int o = op(rng);
            // Looked up before the map changes, so it holds the state the map's answer is compared
            // with. Splicing a list keeps the iterator valid.
            auto it = in_model(key);
            if (o < 4) {  // get
                std::shared_ptr<int>* got = map.get(key);
                ASSERT_EQ(got != nullptr, it != model.end()) << step;
                // A hit counts as a use and moves the entry to the front; a miss changes nothing.
                if (got) {
                    ASSERT_EQ(**got, it->second);
                    model.splice(model.begin(), model, it);
                }
            } else if (o < 8) {  // put: insert or replace
                map.put(key, std::make_shared<int>(step));
                // Replacing a value also makes it the most recent and evicts nothing, even when
                // the map is full.
                if (it != model.end()) {
                    it->second = step;
                    model.splice(model.begin(), model, it);
                } else if (capacity > 0) {
                    // The oldest entry leaves before the new one enters, so the size never exceeds
                    // the capacity. With capacity 0 a put stores nothing.
                    if (model.size() == capacity) model.pop_back();
                    model.emplace_front(key, step);
                }
            } else {  // erase, present or not
                map.erase(key);
                if (it != model.end()) model.erase(it);
            }
            ASSERT_EQ(map.size(), model.size());
            ASSERT_EQ(map.contains(key), in_model(key) != model.end());
        }
        std::vector<int> order;
        // for_each has to visit from most to least recently used, the same direction as the model.
        map.for_each([&](const std::shared_ptr<int>& v) { order.push_back(*v); });
        std::vector<int> want;
        for (const auto& e : model) want.push_back(e.second);
        EXPECT_EQ(order, want) << "capacity " << capacity;
    }
}

// An erased or evicted value is released at once, not when its room is reused.
TEST(LruMap, ReleasesValuesOnEraseAndEviction) {
    LruMap<std::uint64_t, std::shared_ptr<int>> map(2);
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
    map.put(1, a);
    map.put(2, b);
    map.put(3, c);  // evicts 1
    // A count of 1 means only the local pointer is left; c, still in the map, has 2.
    EXPECT_EQ(a.use_count(), 1);
    map.erase(2);
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(c.use_count(), 2);
}

TEST(TieredTokenStore, FetchWalksDecodedCacheTierAndLoader) {
    TieredTokenStore store(8, 8);
    CountingLoader loader;
    loader.keys = {encoded_key(3.0f, 2, 4), encoded_key(5.0f, 1, 4)};
    // The tier and the loader hold different values for cell 0, so reading 2.0 rather than 3.0
    // below shows which one answered.
    store.tier_put(0, entry({{1, 1, 1, 1}, {2, 2, 2, 2}}, 4));

    const TokenBuffer a = store.fetch(0, &loader, 4);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 8u);
    EXPECT_EQ((*a)[4], 2.0f);
    EXPECT_EQ(loader.calls, 0);
    EXPECT_TRUE(store.decoded_contains(0));

    const TokenBuffer b = store.fetch(1, &loader, 4);  // not in the tier: from storage
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::vector<float>(4, 5.0f));
    EXPECT_EQ(loader.calls, 1);
    EXPECT_FALSE(store.tier_contains(1));  // loaded keys never enter the tier
    store.fetch(1, &loader, 4);
    EXPECT_EQ(loader.calls, 1);  // second fetch from the decoded cache

    EXPECT_FALSE(store.fetch(2, &loader, 4));  // nowhere
    // A dimension of 0 gives nothing, even though cell 0 is already in the decoded cache.
    EXPECT_FALSE(store.fetch(0, &loader, 0));
}

TEST(TieredTokenStore, WrongDimensionFallsThroughToTheLoaderWhichRefusesIt) {
    TieredTokenStore store(8, 8);
    CountingLoader loader;
    // Key 0 has a header but tokens of length 3; key 1 has the right number of floats but no
    // header.
    loader.keys = {encoded_key(1.0f, 1, 3), {1.0f, 2.0f, 3.0f, 4.0f}};
    store.tier_put(0, entry({{1, 2, 3}}, 4));  // encoded against 4: a mismatch token
    EXPECT_FALSE(store.fetch(0, &loader, 4));
    EXPECT_EQ(loader.calls, 1);
    EXPECT_FALSE(store.fetch(1, &loader, 4));  // a plain stored key is never served by the loader
    // A failed fetch leaves no entry behind in the decoded cache.
    EXPECT_FALSE(store.decoded_contains(0));
}

TEST(TieredTokenStore, TierEvictsLeastRecentlyUsedCell) {
    TieredTokenStore store(2, 8);
    CountingLoader loader;
    loader.keys = {encoded_key(9.0f, 1, 2)};
    for (CellId c : {0, 1, 2}) store.tier_put(c, entry({{1, 2}}, 2));
    EXPECT_FALSE(store.tier_contains(0));
    EXPECT_TRUE(store.tier_contains(1));
    EXPECT_TRUE(store.tier_contains(2));
    // Eviction from the tier does not lose the cell: the fetch falls back to the loader's 9.0.
    const TokenBuffer a = store.fetch(0, &loader, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], 9.0f);
    EXPECT_EQ(loader.calls, 1);
    store.tier_put(1, entry({{7, 7}}, 2));  // replace keeps the size
    EXPECT_EQ(store.tier_size(), 2u);
    store.tier_remove(1);
    // Removing a cell that is not in the tier has no effect.
    store.tier_remove(42);
    EXPECT_EQ(store.tier_size(), 1u);
}

TEST(TieredTokenStore, DecodedCacheHolds512CellsAndBuffersOutliveEviction) {
    TieredTokenStore store(DEFAULT_INT8_TIER_CAPACITY, DEFAULT_DECODED_CACHE_CAPACITY);
    for (CellId c = 0; c < 513; ++c) store.tier_put(c, entry({{static_cast<float>(c), 1.0f}}, 2));
    // With no loader, each fetch can be served only from the tier or the decoded cache, so the
    // tier must hold all 513 cells.
    const TokenBuffer first = store.fetch(0, nullptr, 2);
    for (CellId c = 1; c < 513; ++c) ASSERT_TRUE(store.fetch(c, nullptr, 2));
    EXPECT_EQ(store.decoded_size(), 512u);
    // The 513th decoded cell pushes out cell 0, the least recently used one.
    EXPECT_FALSE(store.decoded_contains(0));
    EXPECT_TRUE(store.decoded_contains(1));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[1], 1.0f);  // still readable after eviction
}

TEST(TieredTokenStore, ConcurrentFetchesAgree) {
    TieredTokenStore store(64, 4);  // a small decoded cache forces evictions during the run
    for (CellId c = 0; c < 32; ++c) store.tier_put(c, entry({{static_cast<float>(c), 2.0f, 3.0f}}, 3));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // As 7 and 32 share no factor, each thread passes through all 32 cells, and t
                // shifts the threads against each other.
                const CellId c = static_cast<CellId>((i * 7 + t) % 32);
                const TokenBuffer b = store.fetch(c, nullptr, 3);
                // The largest scale is 31/127, about 0.244, so rounding costs at most about 0.122.
                // A limit of 0.2 allows that and still tells neighbouring cells apart.
                if (!b || b->size() != 3 || std::fabs((*b)[0] - static_cast<float>(c)) > 0.2f) ++bad;
            }
        });
    }
    // The threads use the store and the counter by reference, so they must finish before the count
    // is read and the locals are destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kvl
