#pragma once
// Cross-validation of the tree classifier over a manifest, the same way the histogram classifier is measured:
// per fold, trees fitted on the other folds' training recordings (channel 0, one row per score of the station's
// cadence), the fold's eval scenes run through the station's own chain on all four channels and the alert rule,
// the fold's border chosen on the other folds' held-out background scenes only. Then the final model on every
// training recording, its border chosen on all folds' held-out scenes. Runs on the trainer's thread, with worker
// threads for feature extraction and the library's threads while fitting.

#include "tools/train/crossval.h"
#include "tools/train/cv_report.h"
#include "tools/train/manifest.h"

#include "detection/detect_config.h"

#include <ostream>
#include <vector>

namespace train {

// Writes a.treesOut (the final model) and, with a.foldDir, trees-fold-K.json and trees-borders.txt ("K BORDER"
// lines, then "final BORDER"). Prints its part of the report to `out`. Returns false with one line on `err`.
bool RunTreesCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg,
                             const std::vector<TManifestEntry> &entries, TClassifierRun &run, std::ostream &out,
                             std::ostream &err);

// Writes `text` to `path` through a temporary file renamed into place. False when it cannot be written.
bool WriteFileAtomically(const std::string &path, const std::string &text);

} // namespace train
