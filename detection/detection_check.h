#pragma once
// Start-up checks of the detection settings and the training file, run by main before any engine thread
// starts (and again by each detector thread before it builds its chain). Pure functions, any thread.

#include <string>

#include "detection/detect_config.h"
#include "detection/dtc_v2/training_res.h"
#include "detection/gbt/tree_model.h"

namespace detection {

// The training file to read: a relative `fname` that does not exist in the working directory is looked up
// in `settingsDir` (which ends with a separator) too, and that path is returned when it exists; otherwise
// `fname` is returned unchanged.
std::string ResolveTrainingPath(const std::string &fname, const std::string &settingsDir);

// "" when the processor and the classifier can run on the settings `c` (read from `detectPath`) and the
// training data `t` (read from `trainPath`) with the chosen bin-weight lookup; otherwise one line naming
// the file, the key and the value, e.g. `detect.json: "NFFT" 1000 must be a power of two >= 8`.
std::string CheckDetectionSetup(const TDetectConfig &c, const dtc_v2::TTrainingRes &t, bool denseBinWeights,
                                const std::string &detectPath, const std::string &trainPath);

// The trained data of the selected classifier, read as a detector thread reads it: the histogram classifier's
// training file (js_train_fname) or the tree model (trees_fname). Only the selected one is read.
struct TClassifierData {
  dtc_v2::TTrainingRes Training;
  gbt::TTreeModel Trees;
  std::string TreesError; // why the tree model could not be read ("" when it was)
  void Load(const TDetectConfig &c);
};

// "" when the selected classifier can run on the settings `c` (read from `detectPath`) and the data `d` (read
// from the file names in `c`), otherwise one line naming the file, the key and the value. The histogram
// classifier's check is CheckDetectionSetup; the tree classifier needs the feature processor's cadence settings
// and a tree model of this build's features.
std::string CheckClassifierSetup(const TDetectConfig &c, const TClassifierData &d, bool denseBinWeights,
                                 const std::string &detectPath);

// One line saying which classifier runs on what, for the start-up output and --check.
std::string DescribeClassifier(const TDetectConfig &c, const TClassifierData &d);

} // namespace detection
