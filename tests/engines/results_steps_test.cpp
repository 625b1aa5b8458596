/*
 * Tests the alert level TDescMaker derives from runs of per-channel scores, and the JSON records
 * THybridResults and TAutocalibrResults build from four scores. A score counts as high only when
 * it is strictly above the border. Three highs in a row on one channel raise the level to 2, and
 * low scores bring it back down step by step. THybridResults keeps the last direction until
 * another is set, while TAutocalibrResults always reports alert -2 with a border 5 percent above
 * the largest score seen.
 */
#include "engines/desc_maker.h"
#include "engines/hybrid_steps.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Scores of NaN, which must count as low.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Four scores with `score` on one channel and zero on the others.
std::array<double, 4> OnlyChannel(int channel, double score) {
  std::array<double, 4> q{0.0, 0.0, 0.0, 0.0};
  q[static_cast<std::size_t>(channel)] = score;
  return q;
}

} // namespace

TEST(TDescMaker, ThreeHighScoresInARowDetectThenLevelDecaysOverTwoLowOnes) {
  for (int channel = 0; channel < 4; ++channel) {
    TDescMaker d;
    std::vector<int> levels;
    // Traced: the first high gives 1, the second still 1, the third 2, then each low drops one
    // level, giving 1 and 0.
    for (const double s : {0.002, 0.002, 0.002, 0.0, 0.0}) {
      levels.push_back(d.Update(OnlyChannel(channel, s), 0.001));
      EXPECT_EQ(d.Level, levels.back());
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 2, 1, 0})) << "channel " << channel;
  }
}

TEST(TDescMaker, ScoreEqualToBorderOrNaNCountsAsLow) {
  TDescMaker d;
  EXPECT_EQ(d.Update({0.001, kNaN, 0.001, kNaN}, 0.001), 0);
  EXPECT_EQ(d.Update({0.001, kNaN, 0.001, kNaN}, 0.001), 0);
  EXPECT_EQ(d.Update({0.001, kNaN, 0.001, kNaN}, 0.001), 0);
  // After scores equal to the border or NaN, channels 0 and 1 hold no high bit in their history.
  EXPECT_TRUE(d.Hist[0].none() && d.Hist[1].none());
}

TEST(TDescMaker, HighestChannelDecidesAndAGapBreaksTheRun) {
  TDescMaker d;
  EXPECT_EQ(d.Update({0.5, 0.0, 0.0, 0.0}, 0.1), 1);
  EXPECT_EQ(d.Update({0.5, 0.0, 0.0, 0.5}, 0.1), 1);
  EXPECT_EQ(d.Update({0.0, 0.0, 0.0, 0.5}, 0.1), 1); // channel 0 broke its run; channel 3 has two
  EXPECT_EQ(d.Update({0.5, 0.0, 0.0, 0.5}, 0.1), 2); // channel 3: three in a row; channel 0: high, low, high
  // Channel 0's bits record high, low, high: the gap kept it from three in a row.
  EXPECT_EQ(d.Hist[0].to_ulong(), 0b101U);
  EXPECT_EQ(d.Update({0.5, 0.0, 0.0, 0.0}, 0.1), 1);
}

TEST(THybridResults, MessagesCarryScoresLevelBorderAndLatestDirection) {
  THybridResults r(0.001);
  // Before any SetDirection the record's dirs are 0.0 and 45.0.
  EXPECT_EQ(r.OnScores({0.002, 0.0, 0.0, 0.0}),
            R"({"alert":1,"brd":0.001,"dots":[0.002,0.0,0.0,0.0],"dirs":[0.0,45.0]})");
  EXPECT_EQ(r.OnScores({0.002, 0.0, 0.0, 0.0}).substr(0, 10), R"({"alert":1)");
  r.SetDirection(123.25);
  EXPECT_EQ(r.OnScores({0.002, 0.0, 0.0, 0.0}),
            R"({"alert":2,"brd":0.001,"dots":[0.002,0.0,0.0,0.0],"dirs":[123.25,45.0]})");
  EXPECT_EQ(r.Level(), 2);
  // With low scores the alert steps down from 2 to 1 to 0 while the last direction stays in the
  // record.
  EXPECT_EQ(r.OnScores({0.0, 0.0, 0.0, 0.0}).substr(0, 10), R"({"alert":1)");
  EXPECT_EQ(r.OnScores({0.0, 0.0, 0.0, 0.0}),
            R"({"alert":0,"brd":0.001,"dots":[0.0,0.0,0.0,0.0],"dirs":[123.25,45.0]})");
  // "ReportPolar" 1: the polar angle replaces 45.0; a block without a direction is sent as null.
  r.SetDirection(-30.5, 62.75);
  EXPECT_EQ(r.OnScores({0.0, 0.0, 0.0, 0.0}),
            R"({"alert":0,"brd":0.001,"dots":[0.0,0.0,0.0,0.0],"dirs":[-30.5,62.75]})");
  r.SetDirection(std::nan(""), std::nan(""));
  // NaN angles are written as JSON null.
  EXPECT_EQ(r.OnScores({0.0, 0.0, 0.0, 0.0}), R"({"alert":0,"brd":0.001,"dots":[0.0,0.0,0.0,0.0],"dirs":[null,null]})");
}

TEST(TAutocalibrResults, BorderIsFivePercentAboveTheLargestScoreSeen) {
  TAutocalibrResults r(-1.0);
  // The border is 1.05 * 0.5 = 0.525.
  EXPECT_EQ(r.OnScores({0.2, 0.5, 0.1, 0.3}), R"({"alert":-2,"brd":0.525,"dots":[0.2,0.5,0.1,0.3],"dirs":[0.0,45.0]})");
  r.OnScores({0.4, 0.4, 0.4, 0.4});
  EXPECT_DOUBLE_EQ(r.Record().brd, 0.525);
  r.OnScores({0.1, kNaN, 0.9, 0.2});
  // The NaN on channel 1 is skipped and 0.9 becomes the new largest score.
  EXPECT_DOUBLE_EQ(r.Record().brd, 1.05 * 0.9);
  EXPECT_EQ(r.Record().alert, -2);
  EXPECT_EQ(r.Record().dirs, (std::vector<double>{0.0, 45.0}));
}

TEST(TAutocalibrResults, NegativeAndNaNScoresLeaveTheBorderAtZero) {
  TAutocalibrResults r(-1.0);
  r.OnScores({-0.2, -0.5, kNaN, -0.3});
  r.OnScores({kNaN, kNaN, kNaN, kNaN});
  // The maximum starts at 0.0, and neither negative nor NaN scores raise it.
  EXPECT_EQ(r.MaxScore(), 0.0);
  EXPECT_EQ(r.Record().brd, 0.0);
  EXPECT_EQ(r.Record().alert, -2);
}
