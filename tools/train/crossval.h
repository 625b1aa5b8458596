#pragma once
// Cross-validated training from a manifest (tools/train/manifest.h): one model per fold, fitted without the
// fold's recordings and scored on the fold's eval recordings exactly as the station would score them (the
// feature processor and classifier on each of the four channels, the n-th scores joined into records, the
// union engine's alert rule over the records); the border each fold is measured at is chosen on the other
// folds' held-out records only. A final model is then fitted on every train recording; its border is chosen
// on all folds' held-out records. Runs on the trainer's thread, with worker threads for feature extraction.

#include "tools/train/cv_report.h"
#include "tools/train/fit.h"
#include "tools/train/manifest.h"
#include "tools/train/source_holdout.h"
#include "tools/train/trees_fit.h"

#include "detection/detect_config.h"
#include "detection/dtc_v2/training_res.h"

#include <array>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace train {

// Runs the union engine's alert rule (TDescMaker) over `records`, record n completed at `timesS[n]`.
TAlertOutcome SummariseAlerts(const std::vector<std::array<double, 4>> &records, const std::vector<double> &timesS,
                              double border);

// Scene time (s) at which score n of a channel is complete: the first score needs NN x KK feature vectors, then
// one every KK; feature vector v completes with sample NFFT + v x Hop.
double ScoreTimeS(const detection::TDetectConfig &c, int hop, std::size_t n);

struct TCrossValidationArgs {
  std::string manifestPath;
  std::string out;                      // training file of the final model
  std::string foldDir;                  // when set: each fold's training file (fold-K.json) and borders (borders.txt)
  double maxFalseAlarm = 0.01;          // share of background records at Detected_Drone allowed at the chosen border
  double maxFalseRises = -1.0;          // rises to Detected_Drone per hour of background allowed as well; < 0: no limit
  std::string classifier = "histogram"; // "histogram", "trees" or "both" (trained and reported side by side)
  std::string treesOut;                 // tree model of the final model (trees or both)
  TTreeFitOptions trees;
  std::vector<THeldOutSource> heldOutSources; // trees: each also fitted without it and scored on it
  int jobs = 0;                               // feature-extraction threads; 0: one per processor
  bool verbose = false;
};

// Runs load(i) for every one of `count` manifest entries on `jobs` threads (0: one per processor); each call may
// write only entry i's own results. Returns "" or the first failure, "MANIFEST line N: why".
std::string LoadEntriesInParallel(const std::vector<TManifestEntry> &entries, int jobs, const std::string &manifestPath,
                                  const std::function<std::string(std::size_t)> &load);

// The sound a manifest entry contributes, as the station would receive it at `rateHz`: channel 0 of a train entry
// (a mono recording as it is), all four channels of an eval entry (which must have four), handed to
// use(channel, samples) in order. Sets `seconds` to the length. Returns "" or one line.
std::string ReadEntrySound(const TManifestEntry &e, int rateHz,
                           const std::function<void(int, const std::vector<double> &)> &use, double &seconds);

// Reads and checks the manifest at `path`; false with one line in `error`.
bool ReadManifestEntries(const std::string &path, std::vector<TManifestEntry> &entries, std::string &error);

// The whole run; the report goes to `out` (its last line one JSON object with "border", "detection_rate",
// "false_alarm_rate" and per-category figures of the histogram classifier, or of the trees when only they run;
// with both, the trees' figures under "trees" and the one to ship under "ship"), a failure is one line on `err`.
// Returns the exit status (0 done, 1 bad input). The training file is written only when everything succeeded.
int RunCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg, const TFitOptions &fit,
                       std::ostream &out, std::ostream &err);

} // namespace train
