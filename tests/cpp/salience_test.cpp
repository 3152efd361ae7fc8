// Salience modes: the rule that turns a mode and a given salience into the effective salience,
// and the engine applying it on every write path against the key it stores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine.hpp"
#include "engine/governance.hpp"
#include "retrieval/key_view.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

// An encoded key whose token part is `tokens` (one token of tokens.size() values).
std::vector<float> key_of(std::vector<float> tokens) { return build_per_token_key(tokens, tokens.size()); }

// One row of the table: the mode, the encoded key it reads, the salience passed in and the result
// expected. The name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct Case {
    const char* name;
    SalienceMode mode;
    std::vector<float> key;
    float given;
    float expected;
};

class ResolveSalience : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveSalience, GivesTheEffectiveSalience) {
    const Case& c = GetParam();
    float got = resolve_salience(c.mode, c.key, c.given);
    // NaN compares unequal to everything, itself included, so an expected NaN needs its own check.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got));
    else
        EXPECT_FLOAT_EQ(got, c.expected);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// The given salience is 7 in these rows, so a result of 7 shows that the key was not used: in mode
// Given, and when a key has a header but no token values. For the capped L2 row the unscaled
// result is sqrt(9 + 16) / 2 = 2.5. A NaN among the values spoils the whole L2 sum, while Max
// passes over it and takes 0.5.
INSTANTIATE_TEST_SUITE_P(
    Modes, ResolveSalience,
    ::testing::Values(
        Case{"GivenKeepsTheSalience", SalienceMode::Given, key_of({3.0f, 4.0f}), 7.0f, 7.0f},
        // sqrt(0.09 + 0.16) over 2 values = 0.25, times the scale.
        Case{"L2IsTheNormOverTheCountScaled", SalienceMode::L2, key_of({0.3f, 0.4f}), 7.0f, 0.25f * SALIENCE_SCALE},
        Case{"L2IsCapped", SalienceMode::L2, key_of({3.0f, 4.0f}), 7.0f, SALIENCE_CAP},
        Case{"MaxIsTheLargestMagnitudeScaled", SalienceMode::Max, key_of({0.25f, -0.5f}), 7.0f, 0.5f * SALIENCE_SCALE},
        Case{"MaxIsCapped", SalienceMode::Max, key_of({0.5f, -2.5f}), 7.0f, SALIENCE_CAP},
        Case{"MaxSkipsNan", SalienceMode::Max, key_of({kNan, 0.5f}), 7.0f, 0.5f * SALIENCE_SCALE},
        Case{"L2PassesNanThrough", SalienceMode::L2, key_of({kNan, 0.5f}), 7.0f, kNan},
        Case{"HeaderOnlyKeyKeepsTheSalience", SalienceMode::L2, std::vector<float>(ENCODING_HEADER_SIZE, 1.0f), 7.0f,
             7.0f}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(SalienceInEngine, TokenMatrixWriteResolvesAgainstTheKeyItBuilds) {
    scratch::ScratchDir dir;
    auto e = Engine::open(dir.path() / "e");
    std::vector<float> tokens = {0.1f, -0.2f, 0.3f, 0.05f, 0.4f, -0.1f};
    // The six values are two tokens of width 3. The engine builds the key itself from this matrix,
    // so the expected salience comes from the same per-token encoding; the 90 is passed along, but
    // mode L2 replaces it.
    const float expected = resolve_salience(SalienceMode::L2, build_per_token_key(tokens, 3), 90.0f);
    PackId p = e->mem_write_pack_tokens(1, tokens, 2, 3, {}, 90.0f, std::nullopt, SalienceMode::L2);
    EXPECT_FLOAT_EQ(*e->pack_importance(p), importance_at_write(expected));
    // Without a mode argument the given 90 is used.
    PackId given = e->mem_write_pack_tokens(1, tokens, 2, 3, {}, 90.0f, std::nullopt);
    EXPECT_FLOAT_EQ(*e->pack_importance(given), importance_at_write(90.0f));
}

TEST(SalienceInEngine, EveryPackWritePathResolvesTheMode) {
    scratch::ScratchDir dir;
    auto e = Engine::open(dir.path() / "e");
    PackWrite w;
    w.owner = 1;
    w.retrieval_key = key_of({0.5f, -0.25f});
    w.salience = 90.0f;
    w.salience_mode = SalienceMode::Max;
    const float expected = importance_at_write(0.5f * SALIENCE_SCALE);
    EXPECT_FLOAT_EQ(*e->pack_importance(e->mem_write_pack(w)), expected);
    // The same write goes through the batch call twice; each copy must reach the importance of the
    // single write, with 0.5 as the largest magnitude in the key.
    std::vector<PackId> ids = e->mem_write_batch_packs({w, w});
    for (PackId id : ids) EXPECT_FLOAT_EQ(*e->pack_importance(id), expected);
}

}  // namespace
}  // namespace kvl
