/*
 * Checks how a salience becomes an importance and a tier at write time, and how an entry then
 * moves both. Reads raise importance and elapsed days shrink it; either can change the tier, whose
 * promotion and demotion limits differ. The table keeps entries by id and gives neutral factors
 * for an absent one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/governance.hpp"

namespace kvl {
namespace {

TEST(Governance, WriteImportanceAndTier) {
    struct Case {
        float salience, importance;
        Tier tier;
    };
    // Importance is salience plus 5, held to at most 100; a negative or NaN salience counts as 0,
    // hence 5.
    const Case cases[] = {
        {95, 100, Tier::Core}, {80, 85, Tier::Core},         {60, 65, Tier::Validated},
        {59.9f, 64.9f, Tier::Draft}, {-10, 5, Tier::Draft}, {NAN, 5, Tier::Draft},
        {1e30f, 100, Tier::Core},
    };
    for (const auto& c : cases) {
        float imp = importance_at_write(c.salience);
        EXPECT_FLOAT_EQ(imp, c.importance) << c.salience;
        EXPECT_EQ(tier_at_write(imp), c.tier) << c.salience;
    }
}

TEST(Governance, HysteresisTable) {
    struct Case {
        Tier from;
        float importance;
        Tier to;
    };
    // Promotion needs 65 or 85, demotion a value below 35 or 60, so 60 keeps Core but would not
    // earn it; Core at 34.9 falls two tiers at once.
    const Case cases[] = {
        {Tier::Draft, 64.9f, Tier::Draft},         {Tier::Draft, 65, Tier::Validated},
        {Tier::Draft, 85, Tier::Core},             {Tier::Validated, 85, Tier::Core},
        {Tier::Validated, 35, Tier::Validated},    {Tier::Validated, 34.9f, Tier::Draft},
        {Tier::Core, 60, Tier::Core},              {Tier::Core, 59.9f, Tier::Validated},
        {Tier::Core, 34.9f, Tier::Draft},
    };
    for (const auto& c : cases) EXPECT_EQ(reevaluate_tier(c.from, c.importance), c.to) << c.importance;
}

TEST(Governance, SecondReadOfA60DraftPromotesToValidated) {
    GovernanceEntry e({60, 0, Tier::Draft});
    EXPECT_EQ(e.access().tier, Tier::Draft);  // 63
    auto v = e.access();                      // 66
    EXPECT_FLOAT_EQ(v.importance, 66);
    EXPECT_EQ(v.tier, Tier::Validated);
    for (int i = 0; i < 20; ++i) v = e.access();
    EXPECT_FLOAT_EQ(v.importance, 100);
}

TEST(Governance, DecayAppliesOncePerWholeDayCrossed) {
    GovernanceEntry e({85, 0, Tier::Core});
    e.advance_days(0.4f);
    e.advance_days(0.4f);
    EXPECT_FLOAT_EQ(e.get().importance, 85);
    e.advance_days(0.4f);  // crosses 1.0
    EXPECT_FLOAT_EQ(e.get().importance, 85 * 0.995f);

    GovernanceEntry six({85, 0, Tier::Core});
    // Six days in one call decay six times, to about 82.5: under the 85 that earns Core, yet above
    // the 60 that keeps it.
    six.advance_days(6);
    EXPECT_NEAR(six.get().importance, 85 * std::pow(0.995, 6), 1e-3);
    EXPECT_EQ(six.get().tier, Tier::Core);
    six.advance_days(70);  // 85 * 0.995^76 ~ 58.2
    EXPECT_EQ(six.get().tier, Tier::Validated);
    six.advance_days(150);  // ~27.3
    EXPECT_EQ(six.get().tier, Tier::Draft);
}

TEST(Governance, HugeAdvanceIsCappedAndNegativeOnlyRestoresRecency) {
    GovernanceEntry e({100, 0, Tier::Core});
    e.advance_days(20000);
    // Decay stops at 10000 steps, though 20000 days were passed.
    EXPECT_FLOAT_EQ(e.get().importance, std::max(100 * powi_f32(0.995f, 10000), 0.0f));
    e.advance_days(-20000);
    EXPECT_FLOAT_EQ(e.get().age_days, 0);
    EXPECT_FLOAT_EQ(recency_factor(e.get().age_days), 1);
    EXPECT_NEAR(recency_factor(30), std::exp(-1.0), 1e-6);
    EXPECT_FLOAT_EQ(recency_factor(-5), 1);
}

TEST(Governance, PowiMatchesRepeatedSquaring) {
    EXPECT_FLOAT_EQ(powi_f32(0.995f, 0), 1.0f);
    EXPECT_FLOAT_EQ(powi_f32(0.995f, 1), 0.995f);
    float sq = 0.995f * 0.995f;
    // Compared exactly, so the cube must round as x times the rounded square.
    EXPECT_EQ(powi_f32(0.995f, 3), 0.995f * sq);
}

TEST(Governance, TableAccessWithoutEntryIsNeutral) {
    GovernanceTable t;
    auto a = t.access(3);
    EXPECT_EQ(a.recency, 1);
    EXPECT_EQ(a.multiplier, 1);
    EXPECT_EQ(a.tier, Tier::Draft);
    t.set(3, {64, 0, Tier::Draft});
    // This access adds 3, and 67 passes the 65 limit, so the answer already carries Validated and
    // its 1.1 multiplier.
    a = t.access(3);
    EXPECT_EQ(a.tier, Tier::Validated);
    EXPECT_FLOAT_EQ(a.multiplier, 1.1f);
    EXPECT_FALSE(t.peek(4).has_value());
}

}  // namespace
}  // namespace kvl
