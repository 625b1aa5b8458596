/*
 * Checks that a tree model was trained on this build's feature layout and count, and refuses to
 * build a channel detector around one that was not.
 */
#include "detection/gbt/tree_detector.h"

#include <stdexcept>
#include <utility>

namespace gbt {

std::string CheckTreeModel(const TTreeModel &m) {
  if (m.Empty()) {
    return "holds no trees";
  }
  if (m.FeatureSet() != kFeatureSetName) {
    return "was trained on features \"" + m.FeatureSet() + "\", this station computes \"" + kFeatureSetName +
           "\": train it again";
  }
  if (m.FeatureCount() != TMelCombFeatures::FeatureCount()) {
    return "expects " + std::to_string(m.FeatureCount()) + " features, this station computes " +
           std::to_string(TMelCombFeatures::FeatureCount());
  }
  return "";
}

TTreeChannelDetector::TTreeChannelDetector(const detection::TDetectConfig &c, TTreeModel model)
    : features_(c), model_(std::move(model)) {
  // features_ is built first, so unusable settings throw their own reason before the model is
  // checked.
  const std::string why = CheckTreeModel(model_);
  if (!why.empty()) {
    throw std::invalid_argument("tree model " + why);
  }
}

} // namespace gbt
