/*
 * Builds one channel's chain for either classifier and passes single samples through the batch
 * path, so both feeds score alike.
 */
#include "detection/channel_detector.h"

namespace detection {

TChannelDetector::TChannelDetector(const TDetectConfig &c, const dtc_v2::TTrainingRes &t, bool denseBinWeights)
    : border_(c.border) {
  proc_.emplace(c);
  classifier_.emplace(c, t, denseBinWeights);
  // Reserved once, so clearing the feature vector for each frame reuses its storage.
  feature_.reserve(static_cast<std::size_t>(proc_->FeatureLength()));
}

TChannelDetector::TChannelDetector(const TDetectConfig &c, const gbt::TTreeModel &trees)
    : trees_(std::make_unique<gbt::TTreeChannelDetector>(c, trees)), border_(c.border) {}

bool TChannelDetector::PushSample(double x, double &score) {
  bool got = false;
  PushSamples(&x, 1, [&](double s) {
    score = s;
    got = true;
  });
  return got;
}

} // namespace detection
