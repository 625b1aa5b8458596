// Choosing the classifier in detect.json: old files read as the histogram classifier, the tree classifier's
// model is checked at start-up like the training file, and its chain scores on the histogram classifier's cadence.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/channel_detector.h"
#include "detection/detection_check.h"
#include "detection/gbt/mel_comb.h"
#include "detection_test_support.h"

namespace {

using detection::TDetectConfig;

TEST(ClassifierChoice, DetectJsonSelectsTheClassifierAndOldFilesKeepTheHistogram) {
  dtest::TTempFile old("choice_old.json", R"({"pvcalk":{"NFFT":1024},"detect":{"js_train_fname":"t.json"}})");
  TDetectConfig c;
  c.ReadFromJson(old.Path());
  EXPECT_FALSE(c.UsesTrees());
  EXPECT_EQ(c.trees_fname, "");

  dtest::TTempFile trees("choice_trees.json",
                         R"({"detect":{"classifier":"trees","trees_fname":"m.json","js_train_fname":"t.json"}})");
  c.ReadFromJson(trees.Path());
  EXPECT_TRUE(c.UsesTrees());
  EXPECT_EQ(c.trees_fname, "m.json");

  dtest::TTempFile wrongType("choice_wrong.json", R"({"detect":{"classifier":1}})");
  c.ReadFromJson(wrongType.Path());
  EXPECT_FALSE(c.UsesTrees()) << "a value of the wrong kind reads as absent";
}

// A named operating point replaces "border"; a name without a usable border is refused at start-up, never taken
// as 0 (alerts on silence) or a negative value (autocalibration).
TEST(ClassifierChoice, SensitivityPicksItsBorderAndBadNamesAreRefused) {
  const auto read = [](const std::string &detect) {
    std::string text = R"({"detect":{"border":0.5,)";
    text.append(detect).append("}}");
    dtest::TTempFile f("choice_sensitivity.json", text);
    TDetectConfig c;
    c.ReadFromJson(f.Path());
    return c;
  };
  const std::string table = R"("sensitivities":{"strict":0.9999,"balanced":0.998,"sensitive":0.9})";
  TDetectConfig c = read(R"("sensitivity":"balanced",)" + table); // "border" 0.5 is none of them: kept
  EXPECT_DOUBLE_EQ(c.border, 0.5);
  EXPECT_EQ(c.sensitivity, "");
  EXPECT_EQ(c.sensitivityProblem, "");
  EXPECT_EQ(c.sensitivityProblem, "");

  c = read(table); // no name: "border" as before
  EXPECT_DOUBLE_EQ(c.border, 0.5);
  EXPECT_EQ(c.sensitivity, "");

  // As the trainer writes it ("border" one of the named borders), the name picks: switching it alone switches.
  const auto written = [&](const std::string &name, const std::string &border) {
    std::string text = R"({"detect":{"border":)";
    text.append(border).append(R"(,"sensitivity":")").append(name).append(R"(",)").append(table).append("}}");
    dtest::TTempFile f("choice_written.json", text);
    TDetectConfig w;
    w.ReadFromJson(f.Path());
    return w;
  };
  c = written("strict", "0.998");
  EXPECT_DOUBLE_EQ(c.border, 0.9999);
  EXPECT_EQ(c.sensitivity, "strict");
  // A border set by hand is kept, and no name is in force: the site's own, or a negative one (autocalibration).
  for (const char *own : {"0.97", "-1"}) {
    c = written("strict", own);
    EXPECT_DOUBLE_EQ(c.border, std::stod(own)) << own;
    EXPECT_EQ(c.sensitivity, "") << own;
    EXPECT_EQ(c.sensitivityProblem, "") << own;
  }

  for (const std::string &bad : std::vector<std::string>{
           R"("sensitivity":"paranoid",)" + table, R"("sensitivity":"x")", R"("sensitivity":1,)" + table,
           R"("sensitivity":"neg","sensitivities":{"neg":-1})", R"("sensitivity":"zero","sensitivities":{"zero":0})",
           R"("sensitivity":"text","sensitivities":{"text":"0.9"})"}) {
    c = read(bad);
    EXPECT_NE(c.sensitivityProblem, "") << bad;
    EXPECT_DOUBLE_EQ(c.border, 0.5) << bad;
    detection::TClassifierData d;
    const std::string why = detection::CheckClassifierSetup(c, d, false, "s/detect.json");
    EXPECT_EQ(why.rfind("s/detect.json: \"sensitivity\"", 0), 0u) << why;
  }
  c = read(R"("sensitivity":"paranoid",)" + table);
  EXPECT_NE(c.sensitivityProblem.find("strict, balanced, sensitive"), std::string::npos) << c.sensitivityProblem;
}

class CheckClassifierSetupTest : public testing::Test {
protected:
  dtest::TTempFile model_{"choice_model.json"};

  std::string Check(const TDetectConfig &c) {
    detection::TClassifierData d;
    d.Load(c);
    return detection::CheckClassifierSetup(c, d, false, "settings/detect.json");
  }
};

TEST_F(CheckClassifierSetupTest, AcceptsAGoodModelAndDescribesIt) {
  std::ofstream(model_.Path()) << dtest::SmallTreeModel().ToJson();
  const TDetectConfig c = dtest::TreesConfig(model_.Path());
  EXPECT_EQ(Check(c), "");
  detection::TClassifierData d;
  d.Load(c);
  const std::string line = detection::DescribeClassifier(c, d);
  EXPECT_NE(line.find("classifier: trees"), std::string::npos) << line;
  EXPECT_NE(line.find("2 trees"), std::string::npos) << line;
}

TEST_F(CheckClassifierSetupTest, RefusesEachFaultWithOneLineNamingTheFile) {
  TDetectConfig c = dtest::TreesConfig(model_.Path());
  c.classifier = "forest";
  EXPECT_EQ(Check(c), R"(settings/detect.json: "classifier" "forest" must be "histogram" or "trees")");

  c = dtest::TreesConfig("/nonexistent/trees.json");
  std::string why = Check(c);
  EXPECT_EQ(why.rfind("/nonexistent/trees.json: tree model", 0), 0U) << why;

  c = dtest::TreesConfig(model_.Path());
  std::ofstream(model_.Path()) << R"({"format":"something-else","version":1})";
  why = Check(c);
  EXPECT_EQ(why.rfind(model_.Path() + ": tree model", 0), 0U) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos);

  // A model of another feature layout (an older build's) must be trained again, not misread.
  gbt::TTreeModel foreign;
  foreign.Reset("melcomb-0", gbt::TMelCombFeatures::FeatureCount(), 0.0, gbt::TMelCombFeatures::FeatureNames());
  foreign.AddTree({gbt::TTreeModel::TNode{-1, 0.0F, -1, -1, true, 1.0F}});
  std::ofstream(model_.Path()) << foreign.ToJson();
  why = Check(c);
  EXPECT_NE(why.find("melcomb-0"), std::string::npos) << why;

  std::ofstream(model_.Path()) << dtest::SmallTreeModel().ToJson();
  c.trees_fname.clear();
  why = Check(c);
  EXPECT_NE(why.find("\"trees_fname\""), std::string::npos) << why;

  c = dtest::TreesConfig(model_.Path());
  c.KK = 0;
  why = Check(c);
  EXPECT_EQ(why.rfind("settings/detect.json: ", 0), 0U) << why;
}

TEST(TreeChain, ScoresTheModelOnEveryRowAtTheHistogramCadence) {
  const TDetectConfig c = dtest::TreesConfig("unused.json");
  const std::vector<double> x = dtest::HarmonicPlusNoise(37500 * 4, 180.0, 3000.0, 300.0, 5, 20000);
  gbt::TMelCombFeatures features(c);
  std::vector<std::vector<float>> rows;
  features.PushSamples(x.data(), x.size(),
                       [&](const float *row) { rows.emplace_back(row, row + gbt::TMelCombFeatures::FeatureCount()); });
  ASSERT_GE(rows.size(), 10U);
  // Split the first tree at the median of the feature that varies most over the rows, so the scores move.
  std::int32_t best = 0;
  float spread = -1.0F;
  for (std::size_t j = 0; j < rows.front().size(); ++j) {
    float lo = rows.front()[j], hi = lo;
    for (const auto &r : rows) {
      lo = std::min(lo, r[j]);
      hi = std::max(hi, r[j]);
    }
    if (hi - lo > spread) {
      spread = hi - lo;
      best = static_cast<std::int32_t>(j);
    }
  }
  std::vector<float> column;
  for (const auto &r : rows) {
    column.push_back(r[static_cast<std::size_t>(best)]);
  }
  std::nth_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(column.size() / 2), column.end());
  const gbt::TTreeModel model = dtest::SmallTreeModel(best, column[column.size() / 2], 1, 0.0F);
  std::vector<double> want;
  for (const auto &r : rows) {
    want.push_back(model.Predict(r.data()));
  }

  // Blocks of 400 samples as the detector thread feeds them; the scores come at the histogram chain's samples.
  detection::TChannelDetector chain(c, model);
  ASSERT_TRUE(chain.UsesTrees());
  std::vector<double> got;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < x.size(); i += 400) {
    const std::size_t n = std::min<std::size_t>(400, x.size() - i);
    chain.PushSamples(x.data() + i, n, [&](double s) {
      got.push_back(s);
      EXPECT_EQ(chain.LastRecord().detected, s >= c.border ? 1 : 0);
    });
  }
  EXPECT_EQ(got, want);

  // Sample by sample: the same scores, completed at 57856 + 5120 n samples.
  detection::TChannelDetector single(c, model);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = 0.0;
    if (single.PushSample(x[i], s)) {
      at.push_back(i + 1);
    }
  }
  ASSERT_EQ(at.size(), want.size());
  for (std::size_t n = 0; n < at.size(); ++n) {
    EXPECT_EQ(at[n], 57856U + 5120U * n) << n;
  }
  bool varied = false;
  for (const double s : want) {
    varied = varied || s != want.front();
    EXPECT_TRUE(std::isfinite(s));
  }
  EXPECT_TRUE(varied) << "the on/off tone must move the scores, or the test proves little";
}

TEST(TreeChain, RefusesAModelOfAnotherLayout) {
  const TDetectConfig c = dtest::TreesConfig("unused.json");
  gbt::TTreeModel m;
  m.Reset(gbt::kFeatureSetName, 3, 0.0, {"a", "b", "c"});
  m.AddTree({gbt::TTreeModel::TNode{-1, 0.0F, -1, -1, true, 1.0F}});
  EXPECT_THROW(detection::TChannelDetector(c, m), std::invalid_argument);
}

} // namespace
