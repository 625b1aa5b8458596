/*
 * Checks the detection settings and the selected classifier's trained data before any chain is
 * built, and turns the first problem found into one line naming the file. CheckClassifierSetup
 * rejects an unknown classifier name or a sensitivity problem first. It then hands the histogram
 * case to CheckDetectionSetup and checks the tree case itself. TClassifierData::Load has to run
 * first, so the check sees what a detector thread reads; DescribeClassifier then reports the
 * choice.
 */
#include "detection/detection_check.h"

#include <filesystem>
#include <fstream>

#include "detection/dtc_v2/detector.h"
#include "detection/gbt/mel_comb.h"
#include "detection/gbt/tree_detector.h"
#include "detection/pvc2/pvc_geometry.h"

namespace detection {

std::string ResolveTrainingPath(const std::string &fname, const std::string &settingsDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty, absolute or already reachable name is returned as given; the settings directory is
  // only a fallback.
  if (fname.empty() || fs::path(fname).is_absolute() || fs::exists(fname, ec)) {
    return fname;
  }
  const std::string candidate = settingsDir + fname;
  // When neither exists, the unchanged name is returned, not the candidate.
  return fs::exists(candidate, ec) ? candidate : fname;
}

std::string CheckDetectionSetup(const TDetectConfig &c, const dtc_v2::TTrainingRes &t, bool denseBinWeights,
                                const std::string &detectPath, const std::string &trainPath) {
  pvc2::TPvcGeometry g;
  // Geometry comes before the classifier settings; the first failing check wins and later ones are
  // skipped.
  std::string why = pvc2::DeriveGeometry(c, g);
  if (why.empty()) {
    why = dtc_v2::CheckClassifierSettings(c);
  }
  if (why.empty() && c.js_train_fname.empty()) {
    why = "\"js_train_fname\" is missing, empty or not a string";
  }
  if (!why.empty()) {
    return detectPath + ": " + why;
  }

  std::error_code ec;
  std::ifstream probe;
  // A directory is never opened, so it is reported as a training file that cannot be opened.
  if (!std::filesystem::is_directory(trainPath, ec)) {
    probe.open(trainPath);
  }
  if (!probe.is_open()) {
    return trainPath + R"(: training file cannot be opened ("js_train_fname" ")" + c.js_train_fname + "\")";
  }
  // Every field empty means the load found nothing, which is reported apart from data that fails
  // the detailed check below.
  if (t.maxX.empty() && t.minX.empty() && t.X0.empty() && t.w.empty() && t.aabb.empty() && t.pp.empty() &&
      t.ind.empty() && t.NM == 0) {
    return trainPath + ": holds no training data (empty, not valid JSON, or none of the expected keys)";
  }
  why = dtc_v2::CheckTrainingData(c, t, denseBinWeights);
  return why.empty() ? why : trainPath + ": " + why;
}

void TClassifierData::Load(const TDetectConfig &c) {
  // Both are reset, so data from an earlier load does not outlive a switch of classifier.
  Training = dtc_v2::TTrainingRes();
  Trees = gbt::TTreeModel();
  TreesError.clear();
  if (c.UsesTrees()) {
    // An empty name is reported without a read; otherwise the loader's message becomes TreesError.
    TreesError = c.trees_fname.empty() ? std::string("no file name") : Trees.Load(c.trees_fname);
  } else {
    Training.Load(c.js_train_fname, c.IsDynamicNet);
  }
}

std::string CheckClassifierSetup(const TDetectConfig &c, const TClassifierData &d, bool denseBinWeights,
                                 const std::string &detectPath) {
  // An empty name is accepted and selects the histogram classifier, since only "trees" selects the
  // trees.
  if (!c.classifier.empty() && c.classifier != TDetectConfig::kHistogramClassifier && !c.UsesTrees()) {
    return detectPath + R"(: "classifier" ")" + c.classifier + R"(" must be ")" + TDetectConfig::kHistogramClassifier +
           R"(" or ")" + TDetectConfig::kTreesClassifier + "\"";
  }
  if (!c.sensitivityProblem.empty()) {
    return detectPath + ": " + c.sensitivityProblem;
  }
  if (!c.UsesTrees()) {
    return CheckDetectionSetup(c, d.Training, denseBinWeights, detectPath, c.js_train_fname);
  }
  pvc2::TPvcGeometry g;
  std::string why = pvc2::DeriveGeometry(c, g);
  if (why.empty()) {
    gbt::TMelCombSettings s;
    why = gbt::DeriveMelCombSettings(c, s);
  }
  if (why.empty() && c.trees_fname.empty()) {
    why = "\"trees_fname\" is missing, empty or not a string";
  }
  if (!why.empty()) {
    return detectPath + ": " + why;
  }
  if (!d.TreesError.empty()) {
    return c.trees_fname + ": tree model " + d.TreesError + R"( ("trees_fname" ")" + c.trees_fname + "\")";
  }
  why = gbt::CheckTreeModel(d.Trees);
  return why.empty() ? why : c.trees_fname + ": tree model " + why;
}

std::string DescribeClassifier(const TDetectConfig &c, const TClassifierData &d) {
  const std::string point = c.sensitivity.empty() ? std::string() : ", sensitivity \"" + c.sensitivity + "\"";
  if (!c.UsesTrees()) {
    return "classifier: histogram, training file " + c.js_train_fname + point;
  }
  return "classifier: trees, model " + c.trees_fname + " (" + std::to_string(d.Trees.TreeCount()) + " trees, " +
         std::to_string(d.Trees.NodeCount()) + " nodes, " + std::to_string(d.Trees.FeatureCount()) + " features \"" +
         d.Trees.FeatureSet() + "\")" + point;
}

} // namespace detection
