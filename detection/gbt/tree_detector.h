#pragma once
// The tree classifier's chain for one channel: mel/comb features of the window, then the trees. Fed samples,
// it reports a score (the drone-class probability) on the histogram classifier's cadence. The detector thread
// runs it on live blocks, the offline tools on recorded sound, so both compute identical numbers. Owned and
// called by one thread.

#include <cstddef>

#include "detection/detect_config.h"
#include "detection/gbt/mel_comb.h"
#include "detection/gbt/tree_model.h"

namespace gbt {

// "" when `m` can score rows of this build's features, else one line (without a file name).
std::string CheckTreeModel(const TTreeModel &m);

class TTreeChannelDetector {
public:
  // Throws std::invalid_argument with a one-line reason for unusable settings or a model of other features.
  TTreeChannelDetector(const detection::TDetectConfig &c, const TTreeModel &model);

  // Calls onScore(score) for every score completed by x[0 .. n), in order.
  template <typename F> void PushSamples(const double *x, std::size_t n, F &&onScore) {
    features_.PushSamples(x, n, [&](const float *row) {
      last_ = model_.Predict(row);
      onScore(last_);
    });
  }

  TMelCombFeatures &Features() { return features_; }
  double LastScore() const { return last_; }

private:
  TMelCombFeatures features_;
  TTreeModel model_;
  double last_ = 0.0;
};

} // namespace gbt
