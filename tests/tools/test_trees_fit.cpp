// Tests of the tree classifier's fitting: the converted model scores as the library itself does, the same rows
// give the same model, and unusable rows are refused with one line.

#include "tools/train/trees_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using train::TTreeFitOptions;
using train::TTreeTrainingSet;

constexpr std::size_t kDim = 20;

// Rows of kDim features: the class depends on a few of them non-linearly (a product, a threshold, a sum), the
// rest are noise; 5 % of labels flipped, about one value in twelve missing, weights 0.5 .. 2.
TTreeTrainingSet Synthetic(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  TTreeTrainingSet s;
  s.dim = kDim;
  std::vector<float> row(kDim);
  for (std::size_t i = 0; i < count; ++i) {
    for (float &x : row) {
      x = normal(gen);
    }
    const float score = row[0] * row[1] + (row[2] > 0.3F ? 1.0F : -1.0F) + 0.5F * (row[3] + row[4]);
    bool target = score > 0.2F;
    if (unit(gen) < 0.05F) {
      target = !target;
    }
    for (float &x : row) {
      if (unit(gen) < 1.0F / 12.0F) {
        x = std::numeric_limits<float>::quiet_NaN();
      }
    }
    s.Add(row.data(), target, 0.5F + 1.5F * unit(gen));
  }
  return s;
}

std::vector<std::string> Names(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back("f" + std::to_string(i));
  }
  return names;
}

// One library thread: on a busy machine two OpenMP threads that spin while waiting for each other make a fit
// many times slower, and the agreement does not depend on the thread count.
TTreeFitOptions SmallOptions() {
  TTreeFitOptions o;
  o.rounds = 80;
  o.maxDepth = 5;
  o.threads = 1;
  return o;
}

TEST(FitTrees, ConvertedModelScoresAsTheLibrary) {
  const TTreeTrainingSet train = Synthetic(4000, 11);
  const TTreeTrainingSet held = Synthetic(1500, 12);
  gbt::TTreeModel model;
  std::vector<float> library;
  ASSERT_EQ(train::FitTrees(train, SmallOptions(), "melcomb-1", Names(kDim), model, &held, &library), "");
  ASSERT_EQ(library.size(), held.Count());
  EXPECT_EQ(model.TreeCount(), 80U);
  EXPECT_EQ(model.FeatureCount(), kDim);
  EXPECT_EQ(model.FeatureSet(), "melcomb-1");
  EXPECT_EQ(model.FeatureNames(), Names(kDim));

  double worst = 0.0;
  std::size_t right = 0;
  for (std::size_t i = 0; i < held.Count(); ++i) {
    const double p = model.Predict(&held.rows[i * kDim]);
    worst = std::max(worst, std::fabs(p - static_cast<double>(library[i])));
    right += (p > 0.5) == (held.labels[i] == 1.0F) ? 1 : 0;
  }
  EXPECT_LE(worst, 1e-5);
  // Not a property of the converter, but a model that learnt nothing would make the agreement above hollow.
  EXPECT_GT(static_cast<double>(right) / static_cast<double>(held.Count()), 0.8);

  // The model file carries the same scores.
  gbt::TTreeModel back;
  ASSERT_EQ(back.Parse(model.ToJson()), "");
  for (std::size_t i = 0; i < held.Count(); ++i) {
    ASSERT_EQ(back.Margin(&held.rows[i * kDim]), model.Margin(&held.rows[i * kDim]));
  }
}

TEST(FitTrees, SameRowsGiveTheSameModel) {
  const TTreeTrainingSet train = Synthetic(2000, 21);
  TTreeFitOptions o = SmallOptions();
  o.rounds = 20;
  o.threads = 2; // where the library's histogram sums could come out in another order
  gbt::TTreeModel first;
  gbt::TTreeModel second;
  ASSERT_EQ(train::FitTrees(train, o, "melcomb-1", Names(kDim), first), "");
  ASSERT_EQ(train::FitTrees(train, o, "melcomb-1", Names(kDim), second), "");
  EXPECT_EQ(first.ToJson(), second.ToJson());
  o.seed = 2; // row and column sampling follow the seed
  ASSERT_EQ(train::FitTrees(train, o, "melcomb-1", Names(kDim), second), "");
  EXPECT_NE(first.ToJson(), second.ToJson());
}

TEST(FitTrees, RefusesUnusableRowsAndOptions) {
  const TTreeTrainingSet good = Synthetic(200, 31);
  const auto expectRefused = [](const TTreeTrainingSet &s, const TTreeFitOptions &o, std::size_t names,
                                const std::string &fragment, const TTreeTrainingSet *check = nullptr) {
    gbt::TTreeModel model;
    ASSERT_EQ(model.Parse(R"({"format":"ormelin-trees","version":1,"feature_set":"x","features":1,)"
                          R"("base_margin":0,"feature_names":["a"],"trees":[{"feature":[-1],"threshold":[0],)"
                          R"("left":[-1],"right":[-1],"default_left":[0],"value":[1]}]})"),
              "");
    std::vector<float> library{1.0F};
    const std::string why = train::FitTrees(s, o, "melcomb-1", Names(names), model, check, &library);
    EXPECT_NE(why.find(fragment), std::string::npos) << "line: " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_TRUE(model.Empty());
    EXPECT_TRUE(library.empty());
  };
  TTreeFitOptions o = SmallOptions();
  o.rounds = 5;

  TTreeTrainingSet s = good;
  s.dim = 0;
  expectRefused(s, o, 0, "dim 0");
  s = good;
  s.labels.pop_back();
  expectRefused(s, o, kDim, "199 labels");
  s = good;
  s.rows.pop_back();
  expectRefused(s, o, kDim, "not whole rows");
  s = good;
  std::fill(s.labels.begin(), s.labels.end(), 1.0F);
  expectRefused(s, o, kDim, "only one class (drone)");
  s = good;
  for (std::size_t i = 0; i < s.Count(); ++i) { // the drone rows weigh nothing
    s.weights[i] = s.labels[i] == 1.0F ? 0.0F : s.weights[i];
  }
  expectRefused(s, o, kDim, "only one class (background)");
  s = good;
  s.rows[kDim + 2] = std::numeric_limits<float>::infinity();
  expectRefused(s, o, kDim, "row 1 column 2 is infinite");
  expectRefused(good, o, kDim - 1, "19 feature names for 20 columns");

  TTreeTrainingSet check = good;
  check.dim = kDim - 1;
  check.rows.resize(check.dim * 10);
  expectRefused(good, o, kDim, "check rows have 19 columns", &check);

  TTreeFitOptions bad = o;
  bad.rounds = 0;
  expectRefused(good, bad, kDim, "rounds 0");
  bad = o;
  bad.maxDepth = 16; // would pass the model file's node cap
  expectRefused(good, bad, kDim, "depth 16");
}

} // namespace
