#pragma once
// Detection settings: the "pvcalk" (feature processor) and "detect" (classifier) groups of detect.json.
// One instance, filled by main before any engine thread starts and read-only afterwards.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

namespace detection {

class TDetectConfig {
public:
  bool IsDynamicNet = false;
  // Which classifier scores the channels: "histogram" (the feature processor and histogram classifier, trained
  // into js_train_fname) or "trees" (mel/comb window features and gradient-boosted trees, trained into
  // trees_fname). An absent key reads as empty, which selects the histogram classifier, so older settings
  // files keep working as before.
  std::string classifier = "histogram";
  std::string js_train_fname = "train.json";
  std::string trees_fname = "trees.json";
  double border = 0.001;
  // The named operating point in force ("sensitivity": "strict", "balanced", "sensitive", ...), whose border the
  // trainer wrote into "sensitivities"; it replaces "border" when "border" is one of the named borders (as the
  // trainer writes it). A "border" set by hand to anything else (negative: autocalibration) is kept, and then no
  // name is in force. Empty without one. `sensitivityProblem` says why a named one could not be taken (the
  // start-up check refuses the file with it).
  std::string sensitivity;
  std::string sensitivityProblem;
  std::int32_t M = 2;
  std::int32_t KK = 10;
  std::int32_t NN = 11;
  std::int32_t KN = 12;
  std::int32_t JJ = 12;
  std::int32_t NFFT = 1024;
  double OverlapFFT = 0.5;
  std::int32_t N_MFCC = 6;
  std::int32_t F_max = 10000; // Hz
  std::int32_t F_min = 4000;  // Hz
  std::int32_t F_mid = 100;   // Hz
  std::int32_t F_Smp = 37500; // Hz
  std::int32_t MF_Wnd = 30;

  bool UsesTrees() const { return classifier == kTreesClassifier; }
  static constexpr const char *kHistogramClassifier = "histogram";
  static constexpr const char *kTreesClassifier = "trees";

  // Reads `path` (settings directory + "detect.json"). Unopenable: one message on stderr, fields unchanged.
  // Absent keys, absent groups and values of the wrong type read as zero/false/empty.
  void ReadFromJson(const std::string &path);

private:
  // "sensitivity" and "sensitivities" of the "detect" group (an object value).
  void ReadSensitivity(const rapidjson::Value &detectGroup);
};

} // namespace detection
