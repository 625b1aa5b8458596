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
  TTreeChannelDetector(const detection::TDetectConfig &c, TTreeModel model);

  // Calls onScore(score) for every score completed by x[0 .. n), in order.
  template <typename F> void PushSamples(const double *x, std::size_t n, F &&onScore) {
    PushSamplesIndexed(x, n, [&onScore](double s, std::size_t) { onScore(s); });
  }

  // The same, calling onScore(score, i) with the index i < n of the sample that completed the score.
  template <typename F> void PushSamplesIndexed(const double *x, std::size_t n, F &&onScore) {
    std::size_t done = 0;
    while (done < n) {
      bool ready = false;
      done += features_.Consume(x + done, n - done, ready);
      if (ready) {
        last_ = model_.Predict(features_.Row().data());
        onScore(last_, done - 1);
      }
    }
  }

  TMelCombFeatures &Features() { return features_; }
  double LastScore() const { return last_; }

private:
  TMelCombFeatures features_;
  TTreeModel model_;
  double last_ = 0.0;
};

} // namespace gbt
