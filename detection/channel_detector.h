#pragma once
// The pure detection chain of one channel, with the classifier detect.json selects: the feature processor
// followed by the histogram classifier, or the mel/comb window features followed by the gradient-boosted trees.
// Fed samples, it reports each new score; both chains score on the same cadence. The detector thread runs it
// on live blocks; the offline tools run the very same object on recorded sound, so both compute identical
// numbers. Owned and called by one thread.

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "detection/detect_config.h"
#include "detection/dtc_v2/detector.h"
#include "detection/dtc_v2/training_res.h"
#include "detection/gbt/tree_detector.h"
#include "detection/pvc2/pvc_processor.h"

namespace detection {

class TChannelDetector {
public:
  // The histogram classifier. Throws what the processor and the classifier throw for unusable settings or
  // training data (std::length_error "invalid FFT size", std::invalid_argument with a one-line reason).
  TChannelDetector(const TDetectConfig &c, const dtc_v2::TTrainingRes &t, bool denseBinWeights);
  // The tree classifier. Throws std::invalid_argument with a one-line reason for unusable settings or a model
  // of other features.
  TChannelDetector(const TDetectConfig &c, const gbt::TTreeModel &trees);

  // Consumes one sample; returns true and sets `score` when the classifier produced a new score.
  bool PushSample(double x, double &score);

  // The same as PushSample on each of x[0 .. n), calling onScore(score) for every new score, in order.
  template <typename F> void PushSamples(const double *x, std::size_t n, F &&onScore) {
    PushSamplesIndexed(x, n, [&onScore](double s, std::size_t) { onScore(s); });
  }

  // The same, calling onScore(score, i) with the index i < n of the sample that completed the score.
  template <typename F> void PushSamplesIndexed(const double *x, std::size_t n, F &&onScore) {
    if (trees_) {
      trees_->PushSamplesIndexed(x, n, [&](double s, std::size_t i) {
        record_.score = s;
        record_.detected = s >= border_ ? 1 : 0;
        onScore(s, i);
      });
      return;
    }
    std::size_t done = 0;
    while (done < n) {
      feature_.clear();
      bool framed = false;
      done += proc_->ProcSamples(x + done, n - done, feature_, framed);
      if (framed) {
        dtc_v2::TResRecord r;
        if (classifier_->proc_one_pvector(feature_, r)) {
          record_ = r;
          onScore(r.score, done - 1);
        }
      }
    }
  }

  bool UsesTrees() const { return trees_ != nullptr; }
  // The histogram chain's parts (only when !UsesTrees()).
  pvc2::TPVC_Processor &Processor() {
    assert(proc_);
    return *proc_;
  }
  dtc_v2::TDetector &Classifier() {
    assert(classifier_);
    return *classifier_;
  }
  // The record of the latest score (score and detected flag).
  const dtc_v2::TResRecord &LastRecord() const { return record_; }

private:
  std::optional<pvc2::TPVC_Processor> proc_;
  std::optional<dtc_v2::TDetector> classifier_;
  std::unique_ptr<gbt::TTreeChannelDetector> trees_;
  double border_ = 0.0;
  std::vector<double> feature_;
  dtc_v2::TResRecord record_;
};

} // namespace detection
