// Tests of the trainer's border choice from held-out background (peak levels, the smoothed false-rise estimate)
// and of the held-out-source bookkeeping (no sound of a held-out source on the training side).

#include "tools/train/border_estimate.h"
#include "tools/train/manifest.h"
#include "tools/train/source_holdout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using train::EstimatedRisesPerHour;
using train::FitFalseRises;
using train::Logistic;
using train::Logit;
using train::LowestBorderForRate;
using train::ScenePeakLevel;

using TRecord = std::array<double, 4>;

TEST(ScenePeakLevel, IsTheLargestMinimumOfThreeInARowOnAnyChannel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TRecord> r = {{0.1, 0.9, 0.0, 0.0},
                            {0.2, 0.95, 0.0, 0.0},
                            {0.99, 0.5, 0.0, 0.0},
                            {0.99, 0.97, 0.0, 0.0},
                            {0.98, 0.96, 0.0, 0.0}};
  // Channel 0: runs (0.1,0.2,0.99) (0.2,0.99,0.99) (0.99,0.99,0.98) -> 0.98; channel 1: ... (0.5,0.97,0.96) -> 0.5.
  EXPECT_DOUBLE_EQ(ScenePeakLevel(r), 0.98);
  r[3][0] = nan; // a NaN breaks every run through it: channel 0 keeps (0.1, 0.2, 0.99), channel 1 its 0.5s
  EXPECT_DOUBLE_EQ(ScenePeakLevel(r), 0.5);
  EXPECT_EQ(ScenePeakLevel({{0.9, 0.9, 0.9, 0.9}, {0.9, 0.9, 0.9, 0.9}}), 0.0); // fewer than three records
}

// The peak level is exactly the border below which the alert rule rises: checked against a direct simulation of
// the rule (three flags in a row on one channel) on random scenes.
TEST(ScenePeakLevel, AgreesWithTheAlertRule) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int scene = 0; scene < 50; ++scene) {
    std::vector<TRecord> r(12);
    for (auto &rec : r) {
      for (double &s : rec) {
        s = u(gen);
      }
    }
    const double peak = ScenePeakLevel(r);
    const auto rises = [&](double border) {
      for (std::size_t k = 0; k < 4; ++k) {
        int run = 0;
        for (const auto &rec : r) {
          run = rec[k] > border ? run + 1 : 0;
          if (run >= 3) {
            return true;
          }
        }
      }
      return false;
    };
    EXPECT_TRUE(rises(peak - 1e-12));
    EXPECT_FALSE(rises(peak));
  }
}

TEST(FalseRiseEstimate, CountsPlainlyBelowTheTailAndJoinsItAtItsThreshold) {
  std::vector<double> peaks;
  for (int i = 1; i <= 30; ++i) {
    peaks.push_back(Logistic(0.2 * i)); // logits 0.2 .. 6.0
  }
  const auto m = FitFalseRises(peaks, 0.5, 10);
  ASSERT_EQ(m.tailCount, 10u);
  EXPECT_NEAR(m.threshold, 0.2 * 20, 1e-9); // the 11th highest
  // Plain count well below the threshold: logit 1.0 has the 25 peaks 1.2 .. 6.0 above it.
  EXPECT_NEAR(EstimatedRisesPerHour(m, Logistic(1.0 + 1e-9)), 25 / 0.5, 1e-9);
  // At the threshold the tail gives k; just below it the plain count adds the threshold's own peak.
  EXPECT_NEAR(EstimatedRisesPerHour(m, Logistic(m.threshold)), 10 / 0.5, 1e-6);
  EXPECT_NEAR(EstimatedRisesPerHour(m, Logistic(m.threshold - 1e-9)), 11 / 0.5, 1e-6);
  // The tail's scale is the mean excess of the 10 highest over the threshold: 0.2 x (1 + ... + 10) / 10 = 1.1.
  EXPECT_NEAR(m.scale, 1.1, 1e-9);
  EXPECT_NEAR(EstimatedRisesPerHour(m, Logistic(m.threshold + 2.2)), 10 * std::exp(-2.0) / 0.5, 1e-6);
}

// One clip far above all others must not lift the border above itself, as the plain count would.
TEST(FalseRiseEstimate, OneOutlyingClipDoesNotSetTheBorder) {
  std::vector<double> peaks;
  std::mt19937 gen(3);
  std::normal_distribution<double> n(-2.0, 1.5);
  for (int i = 0; i < 300; ++i) {
    peaks.push_back(Logistic(n(gen)));
  }
  const double hours = 0.5;
  const double before = LowestBorderForRate(FitFalseRises(peaks, hours), 2.0);
  peaks.push_back(Logistic(12.0)); // one chainsaw at 0.999994
  const double after = LowestBorderForRate(FitFalseRises(peaks, hours), 2.0);
  EXPECT_LT(Logit(after), 12.0 - 2.0);
  EXPECT_GT(after, before); // it does widen the tail
  // The plain count (no tail) needs a border above the outlier.
  const double plain = LowestBorderForRate(FitFalseRises(peaks, hours, 0), 0.9 / hours);
  EXPECT_GE(Logit(plain), 12.0 - 1e-6);
}

TEST(FalseRiseEstimate, LowestBorderMeetsTheRateAndIsNonIncreasingInIt) {
  std::vector<double> peaks;
  for (int i = 0; i < 200; ++i) {
    peaks.push_back(Logistic(-4.0 + 0.05 * i));
  }
  const auto m = FitFalseRises(peaks, 1.0);
  double last = 1.0;
  for (const double rate : {0.5, 1.0, 2.0, 5.0, 20.0, 100.0}) {
    const double b = LowestBorderForRate(m, rate);
    EXPECT_LE(EstimatedRisesPerHour(m, b), rate * (1.0 + 1e-9));
    EXPECT_GT(EstimatedRisesPerHour(m, Logistic(Logit(b) - 1e-3)), rate * (1.0 - 1e-6));
    EXPECT_LE(b, last);
    last = b;
  }
  EXPECT_EQ(EstimatedRisesPerHour(FitFalseRises({}, 0.0), 0.5), 0.0);
}

TEST(HeldOutSources, ParsesNamesAndPrefixesAndRefusesBadLines) {
  std::vector<train::THeldOutSource> s;
  std::string why;
  ASSERT_TRUE(train::ParseHeldOutSources("# sources\n\nflight sv_drone_\nloops t05_ t06_\r\n", s, why)) << why;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].name, "loops");
  EXPECT_EQ(s[1].prefixes, (std::vector<std::string>{"t05_", "t06_"}));
  EXPECT_FALSE(train::ParseHeldOutSources("flight\n", s, why));
  EXPECT_NE(why.find("line 1"), std::string::npos) << why;
  EXPECT_FALSE(train::ParseHeldOutSources("a x\na y\n", s, why));
  EXPECT_NE(why.find("named twice"), std::string::npos) << why;
  EXPECT_FALSE(train::ParseHeldOutSources("a x/y\n", s, why));
}

// The split never trains on a sound of the held-out source, not even as another scene's mixing partner, and scores
// exactly the scenes about it.
TEST(HeldOutSources, NoSourceOnBothSides) {
  const std::string manifest = "target train 0 sv_drone_001 flight /a1\n"
                               "target train 0 sv_drone_001+sv_background_003 flight /a2\n"
                               "target eval 0 sv_drone_001 flight /e1\n"
                               "target eval 0 sv_drone_001+sv_background_003 flight+bg6 /e2\n"
                               "target train 1 cf_prop_40000+sv_background_005 propeller /p1\n"
                               "target eval 1 cf_prop_40000 propeller /pe\n"
                               "background train 0 sv_background_003 outdoor /b1\n"
                               "background eval 0 sv_background_003 outdoor /be\n"
                               "background train 1 sv_background_005 outdoor /b2\n"
                               "background eval 1 sv_background_005 outdoor /be2\n"
                               "background train - esc_1-118972-A esc-chainsaw /c1\n";
  std::vector<train::TManifestEntry> entries;
  std::string why;
  ASSERT_TRUE(train::ParseManifest(manifest, entries, why)) << why;
  std::vector<train::THeldOutSource> sources;
  ASSERT_TRUE(
      train::ParseHeldOutSources("flight sv_drone_\noutdoor sv_background_\npropeller cf_prop_\n", sources, why));
  for (const auto &source : sources) {
    const auto split = train::SplitForSource(entries, source);
    std::set<std::string> trained;
    for (const std::size_t i : split.train) {
      ASSERT_TRUE(entries[i].train);
      for (const auto &g : entries[i].groups) {
        EXPECT_FALSE(train::GroupInSource(g, source)) << source.name << " trains on " << entries[i].path;
      }
    }
    for (const std::size_t i : split.eval) {
      ASSERT_FALSE(entries[i].train);
      EXPECT_TRUE(train::GroupInSource(entries[i].groups.front(), source));
    }
    if (source.name == "flight") {
      EXPECT_EQ(split.eval.size(), 2u);
      EXPECT_EQ(split.train.size(), 4u); // /p1 /b1 /b2 /c1: neither /a1 nor /a2
    } else if (source.name == "outdoor") {
      EXPECT_EQ(split.eval.size(), 2u);  // /be /be2, not the flight+bg6 scene (about the flight)
      EXPECT_EQ(split.train.size(), 2u); // /a1 and /c1: /a2 and /p1 carry an outdoor background
    } else {
      EXPECT_EQ(split.eval.size(), 1u);
    }
  }
}

} // namespace
