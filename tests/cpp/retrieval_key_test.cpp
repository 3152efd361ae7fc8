/*
 * Exercises turning a list of token ids and a strategy name into a retrieval key. A state starts
 * without a table; loaded() gives it one whose row i can be recognised from its values, so
 * expected keys are plain rows, their mean, or their product with a projection matrix. Table and
 * projection are held side by side in the state, and replacing one leaves the other in place.
 * Refused input is compared by its exact error text, while ids that leave nothing to read give an
 * empty result instead of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "retrieval/retrieval_key.hpp"

namespace kvl {
namespace {

// Ids 0 to 999 are in range, so 999 is the last usable id and 1000 the first one past the end.
constexpr std::size_t kVocab = 1000;
constexpr std::size_t kHidden = 3;

// Row i is (i, i + 0.5, -i).
std::vector<float> table_weights() {
    std::vector<float> w;
    for (std::size_t i = 0; i < kVocab; ++i) {
        w.push_back(static_cast<float>(i));
        w.push_back(static_cast<float>(i) + 0.5f);
        w.push_back(-static_cast<float>(i));
    }
    return w;
}

std::vector<float> row(std::size_t i) { return {static_cast<float>(i), static_cast<float>(i) + 0.5f, -static_cast<float>(i)}; }

RetrievalKeyState loaded() {
    RetrievalKeyState s;
    s.load_embedding_table(table_weights(), kVocab, kHidden);
    return s;
}

// Runs fn and returns the detail of the InvalidArgument error it throws ("" when none).
template <typename Fn>
std::string invalid_argument_detail(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e.display(), "invalid argument: " + e.text(0));
        return e.text(0);
    }
    // An empty string also stands for a call that did not throw, so comparing it with an expected
    // message fails in that case too.
    return "";
}

using Ids = std::vector<std::int64_t>;

// The missing table is noticed before the name is judged: even "bogus", an error once a table is
// loaded, just gives no key here.
TEST(RetrievalKey, WithoutATableEveryNameGivesNothing) {
    RetrievalKeyState s;
    EXPECT_EQ(s.embedding_table_load_count(), 0u);
    for (const char* name : {"last_token", "mean_pool", "projected", "Last_Token", "bogus"})
        EXPECT_FALSE(s.compute_retrieval_key(Ids{1, 2}, name)) << name;
}

TEST(RetrievalKey, LastTokenTakesTheLastInRangeId) {
    const RetrievalKeyState s = loaded();
    EXPECT_EQ(s.compute_retrieval_key(Ids{5, 2, 99999}, "last_token"), row(2));
    EXPECT_EQ(s.compute_retrieval_key(Ids{-1, 3}, "last_token"), row(3));
    EXPECT_FALSE(s.compute_retrieval_key(Ids{-1, 1000}, "last_token"));
    EXPECT_FALSE(s.compute_retrieval_key(Ids{}, "last_token"));
    EXPECT_EQ(s.compute_retrieval_key(Ids{999}, "last_token"), row(999));
}

TEST(RetrievalKey, MeanPoolCountsRepeatedIds) {
    const RetrievalKeyState s = loaded();
    auto key = s.compute_retrieval_key(Ids{1, 1, 2, -7, 5000}, "mean_pool");
    ASSERT_TRUE(key);
    // The comparison is exact, so the expected mean is built as sum times 1/3 and not as a
    // division, which can round differently. Ids 1, 1, 2 give a first value of (1 + 1 + 2) / 3; -7
    // and 5000 add neither to the sum nor to the count.
    const float inv = 1.0f / 3.0f;
    std::vector<float> expected;
    for (std::size_t j = 0; j < kHidden; ++j) expected.push_back((row(1)[j] + row(1)[j] + row(2)[j]) * inv);
    EXPECT_EQ(*key, expected);
    EXPECT_FALSE(s.compute_retrieval_key(Ids{-1, 1000}, "mean_pool"));
    EXPECT_FALSE(s.compute_retrieval_key(Ids{}, "mean_pool"));
}

TEST(RetrievalKey, ProjectedNeedsAMatchingProjection) {
    RetrievalKeyState s = loaded();
    EXPECT_EQ(invalid_argument_detail([&] { s.compute_retrieval_key(Ids{1}, "projected"); }), RK_NEEDS_PROJECTION);

    // Rows: e0, e1, e2, (1, 1, 1).
    s.set_projection_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, 4, kHidden);
    // The last in-range id is 4, so row (4, 4.5, -4) is multiplied by each matrix row; the last
    // output is 4 + 4.5 - 4 = 4.5.
    EXPECT_EQ(s.compute_retrieval_key(Ids{7, 4, -2}, "projected"), (std::vector<float>{4, 4.5f, -4, 4.5f}));
    EXPECT_FALSE(s.compute_retrieval_key(Ids{-2}, "projected"));

    s.set_projection_matrix(std::vector<float>(8, 1.0f), 2, 4);
    EXPECT_EQ(invalid_argument_detail([&] { s.compute_retrieval_key(Ids{1}, "projected"); }), RK_HIDDEN_MISMATCH);
    // A table of the projection's width makes it usable again; loading keeps the projection.
    s.load_embedding_table(std::vector<float>(8, 0.5f), 2, 4);
    EXPECT_EQ(s.compute_retrieval_key(Ids{1}, "projected"), (std::vector<float>{2, 2}));
}

TEST(RetrievalKey, UnknownStrategyNamesAreRejectedExactly) {
    const RetrievalKeyState s = loaded();
    for (const char* name : {"Last_Token", "LAST_TOKEN", " last_token", "last_token ", "", "mean"}) {
        EXPECT_EQ(invalid_argument_detail([&] { s.compute_retrieval_key(Ids{1}, name); }),
                  "unknown retrieval-key strategy: " + std::string(name) +
                      " (expected last_token | mean_pool | projected)")
            << name;
    }
}

// Only successful loads raise the count. In the wrapping case 2^32 * 2^32 is 2^64, which is 0 in
// 64 bits and equals the length of the empty buffer, so a check on the plain product would accept
// it.
TEST(RetrievalKey, LoadsAreCountedAndBadLengthsChangeNothing) {
    RetrievalKeyState s = loaded();
    s.load_embedding_table(table_weights(), kVocab, kHidden);
    EXPECT_EQ(s.embedding_table_load_count(), 2u);

    EXPECT_EQ(invalid_argument_detail([&] { s.load_embedding_table(std::vector<float>(5), 2, 3); }), RK_WEIGHTS_LENGTH);
    // A product that wraps around to the buffer length is still a mismatch.
    EXPECT_EQ(invalid_argument_detail([&] { s.load_embedding_table(std::vector<float>(0), std::size_t{1} << 32, std::size_t{1} << 32); }),
              RK_WEIGHTS_LENGTH);
    EXPECT_EQ(s.embedding_table_load_count(), 2u);
    EXPECT_EQ(s.table()->vocab_size, kVocab);

    EXPECT_EQ(invalid_argument_detail([&] { s.set_projection_matrix(std::vector<float>(7), 2, 3); }), RK_MATRIX_LENGTH);
    EXPECT_FALSE(s.projection());
}

}  // namespace
}  // namespace kvl
