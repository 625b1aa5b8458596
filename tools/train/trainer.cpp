/*
 * Command-line trainer for the station's histogram classifier. RunTrainer parses the arguments
 * with ParseTrainerArgs, then TTrainerRun takes one of two paths. With a manifest, it loads the
 * settings and any held-out sources file and hands the run to RunCrossValidation. Otherwise it
 * walks a fixed chain: load detect.json and derive the geometry, check the output path, read and
 * featurise every recording, mark held-out recordings, fit, choose a border, save and report. Each
 * step that fails writes one line to the error stream; usage errors exit 2 and thrown exceptions
 * exit 1. evalT_, evalB_ and report_ point into recs_, so recs_ must not grow once Evaluate
 * starts.
 */
#include "tools/train/trainer.h"

#include "tools/train/audio.h"
#include "tools/train/crossval.h"
#include "tools/train/fit.h"
#include "tools/train/report_text.h"
#include "tools/train/roc.h"
#include "tools/train/split.h"
#include "tools/train/station.h"

#include "detection/detect_config.h"
#include "detection/dtc_v2/detector.h"
#include "detection/dtc_v2/training_res.h"
#include "detection/pvc2/pvc_geometry.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

namespace train {
namespace {

// Printed to the output stream for --help or -h, which then exits 0.
constexpr const char *kUsage =
    "usage: ormelin_train --settings DIR/ --target FILE... --background FILE... --out FILE [options]\n"
    "       ormelin_train --settings DIR/ --manifest FILE --out FILE [options]\n"
    "Fits the training file of the station's histogram classifier to target and background recordings\n"
    "(WAV, FLAC; any rate, resampled to detect.json's F_Smp) and reports held-out figures.\n"
    "  --settings DIR/              directory holding detect.json (features, M, window)\n"
    "  --target FILE...             recordings of the sound to detect\n"
    "  --background FILE...         recordings of everything else\n"
    "  --out FILE                   training file to write (only when training succeeds)\n"
    "  --holdout FILE...            hold exactly these target/background recordings out of training\n"
    "  --holdout-share X            share of each class's recordings held out at random (default 0.25;\n"
    "                               0: none, figures are then on the training recordings)\n"
    "  --seed N                     seed of the random hold-out choice (default 1)\n"
    "  --report-background FILE...  further background recordings, only scored and reported apart\n"
    "  --nm N                       histogram bins per projected dimension (default 16)\n"
    "  --powcount P                 power terms per feature, 1 to 4 (default 1: linear projection)\n"

    "  --signed-weights             bins the background favours weigh negatively (summed evidence)\n"
    "  --channel K                  channel (from 0) to take from multichannel files\n"
    "  --max-false-alarm X          false-alarm share allowed at the recommended border (default 0.01)\n"
    "  --verbose                    figures per recording\n"
    "  --manifest FILE              cross-validated training from a recording list (lines CLASS ROLE FOLD\n"
    "                               GROUPS CATEGORY PATH, see scripts/make_training): one model per fold\n"
    "                               scored on the fold's four-channel eval recordings with the alert rule,\n"
    "                               then the final model on every train recording; --max-false-alarm is\n"
    "                               then the share of background records at Detected_Drone\n"
    "  --jobs N                     feature-extraction threads with --manifest (default: one per processor)\n"
    "  --fold-dir DIR               with --manifest: also write each fold's training file (fold-K.json) and\n"
    "                               the borders (borders.txt: \"K BORDER\" per fold, \"final BORDER\"); for the\n"
    "                               trees trees-fold-K.json and trees-borders.txt\n"
    "  --classifier C               with --manifest: histogram (default), trees, or both side by side\n"
    "  --trees-out FILE             with --manifest: the tree model to write (trees or both; with trees alone\n"
    "                               --out names it when --trees-out is not given)\n"
    "  --max-false-rises R          with --manifest: also at most R rises to Detected_Drone per hour of the\n"
    "                               other folds' background at the chosen border (default: no limit)\n"
    "  --holdout-sources FILE       with --manifest and the trees: also fit a model without each source of the\n"
    "                               file (lines NAME PREFIX..., groups starting with a PREFIX) and score its\n"
    "                               scenes at the final model's named borders (strict, balanced, sensitive)\n"
    "  --tree-rounds N, --tree-depth N, --tree-eta X, --tree-colsample X\n"
    "                               boosting rounds (default 500), tree depth (4), learning rate (0.1), share\n"
    "                               of the features each tree may use (0.8)\n"
    "The last line of the report is one JSON object with detection_rate, false_alarm_rate, auc, border.\n"
    "Exit status: 0 done, 1 bad input, 2 usage error.\n";

// Train recordings feed the fit. HeldOut ones are scored for the figures and the border choice.
// Report ones are scored only at the final border and never influence it.
enum class TRole { Train, HeldOut, Report };

// One input file or, after SplitInTime, one part of it. features keeps every vector, non-finite
// ones included; nonFinite counts what Fit drops. scores holds the result of the last
// ScoreRecording call at whatever border that was.
struct TRecording {
  std::string name;
  bool target = false;
  TRole role = TRole::Train;
  TFeatureSet features;
  std::size_t nonFinite = 0;
  double seconds = 0.0;
  std::vector<double> scores;
};

// The whole string must parse. Trailing text, an empty string, a leading '+', inf and nan all
// fail; for example, "0.5x" and "nan" are refused.
bool ParseDouble(const std::string &s, double &v) {
  const char *end = s.data() + s.size();
  const auto res = std::from_chars(s.data(), end, v);
  return res.ec == std::errc() && res.ptr == end && std::isfinite(v);
}

// A value outside T's range fails with result_out_of_range instead of wrapping. For an unsigned T,
// a leading '-' fails too.
template <typename T> bool ParseInt(const std::string &s, T &v) {
  const char *end = s.data() + s.size();
  const auto res = std::from_chars(s.data(), end, v);
  return res.ec == std::errc() && res.ptr == end;
}

std::string Border(double v) { return Short(v); }

// Scores of the evaluated recordings of one class, pooled.
std::vector<double> Pool(const std::vector<TRecording *> &recs) {
  std::vector<double> all;
  for (const TRecording *r : recs) {
    all.insert(all.end(), r->scores.begin(), r->scores.end());
  }
  return all;
}

// Holds one run's state; each private step reads fields that earlier steps set, so Run's order is
// required. LoadSettings fills cfg_, geom_, fit_ and windowVectors_, which every later step uses.
// Fit sets t_, with which Evaluate scores. Report reads the results of all of them.
class TTrainerRun {
public:
  TTrainerRun(const TTrainerArgs &a, std::ostream &out, std::ostream &err) : a_(a), out_(out), err_(err) {}

  int Run() {
    if (!a_.manifest.empty()) {
      // The manifest path shares only the settings and output checks with the plain path; reading,
      // splitting, fitting and reporting happen inside RunCrossValidation.
      if (!LoadSettings() || !CheckOutput()) {
        return 1;
      }
      TCrossValidationArgs cv;
      cv.manifestPath = a_.manifest;
      cv.out = a_.out;
      cv.maxFalseAlarm = a_.maxFalseAlarm;
      cv.jobs = a_.jobs;
      cv.foldDir = a_.foldDir;
      cv.verbose = a_.verbose;
      cv.classifier = a_.classifier;
      cv.maxFalseRises = a_.maxFalseRises;
      // With --classifier trees and no --trees-out, the tree model goes to --out. Otherwise
      // --trees-out is passed on as given, empty or not.
      cv.treesOut = a_.treesOut.empty() && a_.classifier == "trees" ? a_.out : a_.treesOut;
      cv.trees.rounds = a_.treeRounds;
      cv.trees.maxDepth = a_.treeDepth;
      cv.trees.eta = a_.treeEta;
      cv.trees.colsample = a_.treeColsample;
      if (!a_.holdoutSources.empty()) {
        std::ifstream in(a_.holdoutSources);
        if (!in.is_open()) {
          return Fail("cannot read the sources file " + a_.holdoutSources);
        }
        std::ostringstream text;
        // The whole sources file is read into memory and parsed as text, so an error names the
        // file and then the parser's line.
        text << in.rdbuf();
        std::string why;
        if (!ParseHeldOutSources(text.str(), cv.heldOutSources, why)) {
          return Fail(a_.holdoutSources + ": " + why);
        }
      }
      return RunCrossValidation(cv, cfg_, fit_, out_, err_);
    }
    // The && chain stops at the first step that returns false, and that step has already written
    // its error line.
    if (!LoadSettings() || !CheckOutput() || !ReadRecordings() || !AssignHoldout() || !Fit() || !Evaluate()) {
      return 1;
    }
    // Save runs only after the fit, the classifier's checks and the evaluation all passed.
    if (!saved_.Save(a_.out)) {
      return Fail("cannot write the training file " + a_.out);
    }
    Report();
    return 0;
  }

private:
  // Writes one prefixed line to the error stream and returns false, so that a bool step can end
  // with return Fail(...).
  bool Fail(const std::string &line) {
    err_ << "ormelin_train: " << line << "\n";
    return false;
  }

  bool LoadSettings() {
    std::string dir = a_.settingsDir;
    // A missing trailing slash is added, so "cfg" and "cfg/" both lead to cfg/detect.json.
    if (!dir.empty() && dir.back() != '/') {
      dir += '/';
    }
    detectPath_ = dir + "detect.json";
    // A directory named detect.json is refused as well as a file that cannot be opened, before
    // ReadFromJson is tried.
    if (!std::ifstream(detectPath_).is_open() || std::filesystem::is_directory(detectPath_)) {
      return Fail("cannot read the settings file " + detectPath_);
    }
    cfg_.ReadFromJson(detectPath_);
    // The checks stop at the first complaint: geometry, then classifier settings, then fit
    // options. The fit options need M and IsDynamicNet from the loaded config.
    std::string why = pvc2::DeriveGeometry(cfg_, geom_);
    if (why.empty()) {
      why = dtc_v2::CheckClassifierSettings(cfg_);
    }
    if (why.empty()) {
      fit_.M = cfg_.M;
      fit_.NM = a_.nm;
      fit_.PowCount = a_.powcount;
      fit_.signedWeights = a_.signedWeights;
      fit_.edges = cfg_.IsDynamicNet;
      why = CheckFitOptions(fit_);
    }
    if (!why.empty()) {
      return Fail(detectPath_ + ": " + why);
    }
    // One classifier window is NN x KK feature vectors; for example, NN 8 and KK 4 give 32. Both
    // factors are widened before multiplying. Fit needs at least that many vectors per class, and
    // Evaluate uses the figure for the minimum recording length.
    windowVectors_ = static_cast<std::size_t>(cfg_.NN) * static_cast<std::size_t>(cfg_.KK);
    return true;
  }

  // Checks only that the parent directory exists and that the path itself is not a directory;
  // whether the file can really be written shows at Save. It runs before any recording is read, so
  // a bad --out fails early. A bare name such as "out.json" is checked against the current
  // directory.
  bool CheckOutput() {
    const std::filesystem::path p(a_.out);
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    // The error_code overloads turn a failed status query into false instead of an exception.
    if (!std::filesystem::is_directory(parent, ec)) {
      return Fail("cannot write the training file " + a_.out + ": no directory " + parent.string());
    }
    if (std::filesystem::is_directory(p, ec)) {
      return Fail("cannot write the training file " + a_.out + ": it is a directory");
    }
    return true;
  }

  // Any read failure ends the whole run. Samples come back at F_Smp, so seconds is the length at
  // that rate; for example, 96000 samples at 48000 Hz give 2 s. Only the features are kept.
  bool ReadOne(const std::string &path, bool target, TRole role) {
    std::vector<double> samples;
    TAudioInfo info;
    std::string error;
    if (!ReadChannel(path, a_.channel, cfg_.F_Smp, samples, info, error)) {
      return Fail(error);
    }
    TRecording rec;
    rec.name = path;
    rec.target = target;
    rec.role = role;
    rec.seconds = static_cast<double>(samples.size()) / cfg_.F_Smp;
    rec.features = ExtractFeatures(cfg_, samples);
    rec.nonFinite = CountNonFinite(rec.features);
    if (info.resampled && a_.verbose) {
      out_ << "resampled " << path << " from " << info.rateHz << " Hz to " << cfg_.F_Smp << " Hz\n";
    }
    recs_.push_back(std::move(rec));
    return true;
  }

  // Targets first, then backgrounds, then report recordings. This order is the order of recs_,
  // which the verbose listing follows.
  bool ReadRecordings() {
    for (const auto &p : a_.target) {
      if (!ReadOne(p, true, TRole::Train)) {
        return false;
      }
    }
    for (const auto &p : a_.background) {
      if (!ReadOne(p, false, TRole::Train)) {
        return false;
      }
    }
    for (const auto &p : a_.reportBackground) {
      if (!ReadOne(p, false, TRole::Report)) {
        return false;
      }
    }
    return true;
  }

  // A class with a single recording and no named hold-out keeps the recording's head for training and holds
  // its tail out; the vectors whose frames straddle the cut are left out of both.
  void SplitInTime(std::size_t index, double share) {
    TRecording &whole = recs_[index];
    const std::size_t count = whole.features.Count();
    // For example, 1000 vectors with share 0.25 and HopsBack 3 give a tail of 250 and a head of
    // 1000 - 250 - 3 = 747. The tail starts at vector 750, and vectors 747 to 749 are dropped.
    const auto tailCount = static_cast<std::size_t>(std::lround(share * static_cast<double>(count)));
    const auto straddle = static_cast<std::size_t>(geom_.HopsBack);
    // A tail that rounds to zero, or one that leaves no head after the straddle, keeps the
    // recording whole and in training. Evaluate then falls back to training figures for that
    // class.
    if (tailCount == 0 || tailCount + straddle >= count) {
      return;
    }
    const std::size_t headCount = count - tailCount - straddle;
    TRecording tail;
    tail.name = whole.name + " (last " + Fixed(100.0 * share, 0) + " %)";
    tail.target = whole.target;
    tail.role = TRole::HeldOut;
    tail.features = TFeatureSet(whole.features.dim);
    tail.features.values.assign(whole.features.values.begin() +
                                    static_cast<std::ptrdiff_t>((count - tailCount) * whole.features.dim),
                                whole.features.values.end());
    tail.nonFinite = CountNonFinite(tail.features);
    tail.seconds = whole.seconds * static_cast<double>(tailCount) / static_cast<double>(count);
    // The head is cut only after the tail was copied from the same buffer; swapping these steps
    // would lose the tail.
    whole.features.values.resize(headCount * whole.features.dim);
    whole.nonFinite = CountNonFinite(whole.features);
    // The tail's seconds are proportional to its vectors, and the head keeps the rest, so the
    // straddle's time is counted in the head.
    whole.seconds -= tail.seconds;
    whole.name += " (first " + Fixed(100.0 * (1.0 - share), 0) + " %)";
    // whole is not touched after this push_back, which may move recs_ and invalidate the
    // reference.
    recs_.push_back(std::move(tail));
  }

  bool AssignHoldout() {
    if (!a_.holdout.empty()) {
      for (const auto &h : a_.holdout) {
        for (TRecording &r : recs_) {
          // Matching is by the exact path string given on the command line. A report recording is
          // never moved to HeldOut even if named.
          if (r.role != TRole::Report && r.name == h) {
            r.role = TRole::HeldOut;
          }
        }
      }
    } else {
      const double share = a_.holdoutShare.value_or(kDefaultHoldoutShare);
      for (const bool target : {true, false}) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < recs_.size(); ++i) {
          if (recs_[i].role == TRole::Train && recs_[i].target == target) {
            members.push_back(i);
          }
        }
        // A lone recording of a class is split in time rather than held out whole, which would
        // leave the class nothing to train on. With share 0 it stays whole.
        if (members.size() == 1 && share > 0.0) {
          SplitInTime(members[0], share);
          continue;
        }
        // Different streams for the two classes, so their choices are not mirror images.
        const std::uint32_t seed = target ? a_.seed : a_.seed ^ 0x9e3779b9U;
        // ChooseHoldout returns positions within members, which are mapped back to indices of
        // recs_ here.
        for (const std::size_t k : ChooseHoldout(members.size(), share, seed)) {
          recs_[members[k]].role = TRole::HeldOut;
        }
      }
    }
    // This runs after either choice, so it catches a --holdout list that names every recording of
    // a class as well as a random choice that took them all.
    for (const bool target : {true, false}) {
      const bool any = std::any_of(recs_.begin(), recs_.end(),
                                   [&](const TRecording &r) { return r.target == target && r.role == TRole::Train; });
      if (!any) {
        return Fail(std::string("every ") + (target ? "target" : "background") +
                    " recording is held out: nothing is left to train on");
      }
    }
    return true;
  }

  bool Fit() {
    const std::size_t dim = static_cast<std::size_t>(cfg_.N_MFCC) + 2;
    TFeatureSet sets[2] = {TFeatureSet(dim), TFeatureSet(dim)};
    for (const TRecording &r : recs_) {
      if (r.role == TRole::Train) {
        // Index 0 is target and 1 is background, in sets, dropped_, trainSeconds_ and
        // trainVectors_ alike.
        const int c = r.target ? 0 : 1;
        // Non-finite vectors are left out of the fit here and only counted in dropped_, which the
        // error text and the report show.
        AppendFinite(r.features, sets[c]);
        dropped_[c] += r.nonFinite;
        trainSeconds_[c] += r.seconds;
      }
    }
    for (int c = 0; c < 2; ++c) {
      // At least one window and never fewer than two vectors; for example, with NN x KK of 1, two
      // vectors are still required.
      if (sets[c].Count() < std::max<std::size_t>(windowVectors_, 2)) {
        return Fail(std::string("too little ") + (c == 0 ? "target" : "background") + " training data: " +
                    std::to_string(sets[c].Count()) + " usable feature vectors (" + Fixed(trainSeconds_[c], 1) +
                    " s of sound, " + std::to_string(dropped_[c]) + " non-finite vectors dropped); at least " +
                    std::to_string(windowVectors_) + " (one window of NN x KK vectors) are needed");
      }
      trainVectors_[c] = sets[c].Count();
    }
    std::string error;
    // The target set goes first and the background set second. model_ and fitReport_ are only
    // meaningful when this returns true.
    if (!FitModel(sets[0], sets[1], fit_, model_, fitReport_, error)) {
      return Fail(error);
    }
    // Evaluate exactly what the station will read back from the file.
    saved_ = ToTrainingRes(model_);
    t_ = AsLoaded(saved_, cfg_.IsDynamicNet);
    // The file must serve both deliverables: the sorted-index lookup and the dense table.
    for (const bool dense : {false, true}) {
      // Both lookups must accept the data, and the first refusal ends the run before anything is
      // saved.
      const std::string why = dtc_v2::CheckTrainingData(cfg_, t_, dense);
      if (!why.empty()) {
        return Fail("the classifier refuses the fitted data: " + why);
      }
    }
    return true;
  }

  // Rescores every evaluated recording at border, overwrites its scores and pools them per class.
  // Report recordings are not touched.
  void ScoreAll(double border, std::vector<double> &ts, std::vector<double> &bs) {
    ts.clear();
    bs.clear();
    for (TRecording *r : evalT_) {
      r->scores = ScoreRecording(cfg_, t_, border, r->features);
    }
    for (TRecording *r : evalB_) {
      r->scores = ScoreRecording(cfg_, t_, border, r->features);
    }
    ts = Pool(evalT_);
    bs = Pool(evalB_);
  }

  bool Evaluate() {
    for (TRecording &r : recs_) {
      if (r.role == TRole::HeldOut) {
        (r.target ? evalT_ : evalB_).push_back(&r);
      } else if (r.role == TRole::Report) {
        report_.push_back(&r);
      }
    }
    heldOut_ = !evalT_.empty() && !evalB_.empty();
    // Without recordings held out of a class its training recordings stand in (and the report says so).
    for (const bool target : {true, false}) {
      auto &eval = target ? evalT_ : evalB_;
      if (eval.empty()) {
        for (TRecording &r : recs_) {
          if (r.role == TRole::Train && r.target == target) {
            eval.push_back(&r);
          }
        }
      }
    }

    // Resting window (no detection ever grows it): the classifier's plain ranking, for the ROC area.
    std::vector<double> ts;
    std::vector<double> bs;
    ScoreAll(std::numeric_limits<double>::max(), ts, bs);
    if (ts.empty() || bs.empty()) {
      // Minimum length for one score; for example, NFFT 1024, 32 window vectors and hop 512 at
      // 16000 Hz give (1024 + 31 x 512) / 16000 = 1.056 s.
      const double need = (cfg_.NFFT + static_cast<double>(windowVectors_ - 1) * geom_.Hop) / cfg_.F_Smp;
      return Fail(std::string("the evaluated ") + (ts.empty() ? "target" : "background") +
                  " recordings give no score: a recording needs at least " + Fixed(need, 2) +
                  " s of sound (NN x KK feature vectors)");
    }
    auc_ = RocAuc(ts, bs);
    // Starts at 0, so with all resting scores negative the fallback ceiling below is built from 0.
    double restingMax = 0.0;
    for (double s : ts)
      restingMax = std::max(restingMax, s);
    for (double s : bs)
      restingMax = std::max(restingMax, s);

    // The border changes the scores (a detection grows the next window), so each candidate is measured with
    // the classifier running at that very border; the candidate with the most detections within the
    // false-alarm limit wins.
    struct TTry {
      double border;
      TRates rates;
    };
    std::vector<TTry> tries;
    // The first candidate comes from the resting scores. Each pass rescores at the candidate and
    // asks RecommendBorder again on the new scores, for at most 12 tries.
    double border = RecommendBorder(ts, bs, a_.maxFalseAlarm);
    for (int i = 0; i < 12; ++i) {
      ScoreAll(border, ts, bs);
      tries.push_back({border, RatesAt(ts, bs, border)});
      const double next = RecommendBorder(ts, bs, a_.maxFalseAlarm);
      // Stops as soon as the proposal repeats an earlier try, whether as a fixed point or a cycle,
      // because rescoring there would give the same figures again. The comparison is exact on
      // doubles.
      if (std::any_of(tries.begin(), tries.end(), [next](const TTry &x) { return x.border == next; })) {
        break;
      }
      border = next;
    }
    const TTry *best = nullptr;
    for (const TTry &x : tries) {
      // Most detections first, then fewest false alarms, then the higher border.
      const auto key = [](const TTry &y) { return std::make_tuple(y.rates.detection, -y.rates.falseAlarm, y.border); };
      if (x.rates.falseAlarm <= a_.maxFalseAlarm && (best == nullptr || key(x) > key(*best))) {
        best = &x;
      }
    }
    if (best != nullptr) {
      border_ = best->border;
    } else {
      // Persistence lifts scores above every candidate; raise the border until the limit holds. Above the
      // highest resting score nothing is ever detected, so the loop ends there at the latest.
      border_ = tries.back().border;
      for (int i = 0; i < 200; ++i) {
        // Each step multiplies by 1.25 but is capped just above the highest resting score; for
        // example, 0.4 with restingMax 1.0 goes 0.5, 0.625, ... up to 1.01. The 1e-9 keeps the cap
        // above zero when restingMax is 0.
        border_ = std::min(border_ * 1.25, restingMax * 1.01 + 1e-9);
        ScoreAll(border_, ts, bs);
        if (RatesAt(ts, bs, border_).falseAlarm <= a_.maxFalseAlarm) {
          break;
        }
      }
    }
    // Final rescore at the chosen border: it leaves every evaluated recording's scores at border_,
    // which the verbose listing reads.
    ScoreAll(border_, ts, bs);
    rates_ = RatesAt(ts, bs, border_);
    targetScores_ = ts.size();
    backgroundScores_ = bs.size();

    // Report recordings are scored only at the chosen border, so they never affect the choice.
    for (TRecording *r : report_) {
      r->scores = ScoreRecording(cfg_, t_, border_, r->features);
    }
    reportScores_ = Pool(report_);
    return true;
  }

  void Report() {
    out_ << "settings: " << detectPath_ << " (F_Smp " << cfg_.F_Smp << " Hz, NFFT " << cfg_.NFFT << ", hop "
         << geom_.Hop << ", N_MFCC " << cfg_.N_MFCC << ", M " << cfg_.M << ", window NN " << cfg_.NN << " x KK "
         << cfg_.KK << ", KN " << cfg_.KN << (cfg_.IsDynamicNet ? ", edge tables" : "") << ")\n";
    for (const bool target : {true, false}) {
      std::size_t train = 0;
      std::size_t held = 0;
      for (const TRecording &r : recs_) {
        // Report recordings are not counted. held includes the tail that SplitInTime created.
        if (r.target == target && r.role != TRole::Report) {
          (r.role == TRole::Train ? train : held) += 1;
        }
      }
      out_ << (target ? "target" : "background") << ": " << train << " recordings for training ("
           << Fixed(trainSeconds_[target ? 0 : 1], 1) << " s, " << trainVectors_[target ? 0 : 1] << " feature vectors, "
           << dropped_[target ? 0 : 1] << " non-finite dropped), " << held << " held out\n";
    }
    for (const TRecording &r : recs_) {
      if (r.role == TRole::HeldOut) {
        out_ << "  held out: " << (r.target ? "target     " : "background ") << r.name << "\n";
      }
    }
    out_ << "projection: " << fit_.M << " of " << fitReport_.rank << " independent directions, PowCount "
         << fit_.PowCount << "\n";
    for (std::size_t k = 0; k < fitReport_.directions.size(); ++k) {
      const auto &d = fitReport_.directions[k];
      out_ << "  dimension " << k << ": separation " << Fixed(d.separation, 2) << " (target " << Fixed(d.targetMean, 2)
           << " sd " << Fixed(d.targetSd, 2) << ", background " << Fixed(d.backgroundMean, 2) << " sd "
           << Fixed(d.backgroundSd, 2) << ")\n";
    }
    out_ << "histogram: NM " << fit_.NM << ", " << fitReport_.rewardedBins << " rewarded bins of "
         << fitReport_.occupiedBins << " occupied; inside the bounds: target " << Percent(fitReport_.targetInBounds)
         << ", background " << Percent(fitReport_.backgroundInBounds) << "\n";
    if (!heldOut_) {
      out_ << "no recordings of a class held out: its figures below come from its training recordings (optimistic)\n";
    }
    out_ << "evaluated scores: target " << targetScores_ << " (" << evalT_.size() << " recordings), background "
         << backgroundScores_ << " (" << evalB_.size() << " recordings)\n";
    out_ << "recommended border " << Border(border_) << " (false alarms at most " << Percent(a_.maxFalseAlarm)
         << "): detection rate " << Percent(rates_.detection) << ", false-alarm rate " << Percent(rates_.falseAlarm)
         << ", ROC area " << Fixed(auc_, 4) << "\n";
    if (!report_.empty()) {
      // RatesAt with an empty target list is used only for its false-alarm share of the report
      // scores at border_.
      out_ << "report background: " << reportScores_.size() << " scores (" << report_.size()
           << " recordings), false-alarm rate "
           << (reportScores_.empty() ? std::string("n/a") : Percent(RatesAt({}, reportScores_, border_).falseAlarm))
           << " at border " << Border(border_) << "\n";
    }
    if (a_.verbose) {
      for (const TRecording &r : recs_) {
        // The mean is summed score by score, each divided by the count. A recording without scores
        // leaves mean and max at 0, and its rates line is skipped. Training recordings of a class
        // that had held-out ones were never scored.
        double mean = 0.0;
        double top = 0.0;
        for (double s : r.scores) {
          mean += s / static_cast<double>(r.scores.size());
          top = std::max(top, s);
        }
        const char *role = r.role == TRole::Train ? "train   " : (r.role == TRole::HeldOut ? "held out" : "report  ");
        out_ << "  " << (r.target ? "target     " : "background ") << role << " " << Fixed(r.seconds, 1) << " s, "
             << r.features.Count() << " vectors (" << r.nonFinite << " non-finite)";
        if (!r.scores.empty()) {
          // An empty background list makes RatesAt give this recording's share of scores at or
          // above the border.
          const TRates rr = RatesAt(r.scores, {}, border_);
          out_ << ", " << r.scores.size() << " scores, mean " << Fixed(mean, 3) << ", max " << Fixed(top, 3) << ", "
               << Percent(rr.detection) << " >= border";
        }
        out_ << "  " << r.name << "\n";
      }
    }
    out_ << "wrote " << a_.out << "\n";

    // The usage promises the first four keys; held_out, the score counts and the report-background
    // figures follow them on the same line.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("detection_rate");
    w.Double(rates_.detection);
    w.Key("false_alarm_rate");
    w.Double(rates_.falseAlarm);
    w.Key("auc");
    w.Double(auc_);
    w.Key("border");
    w.Double(border_);
    w.Key("held_out");
    w.Bool(heldOut_);
    w.Key("target_scores");
    w.Uint64(targetScores_);
    w.Key("background_scores");
    w.Uint64(backgroundScores_);
    if (!report_.empty()) {
      w.Key("report_background_scores");
      w.Uint64(reportScores_.size());
      if (!reportScores_.empty()) {
        w.Key("report_background_false_alarm_rate");
        w.Double(RatesAt({}, reportScores_, border_).falseAlarm);
      }
    }
    w.EndObject();
    out_ << sb.GetString() << "\n";
  }

  // Only a reference is kept, so the arguments must outlive the run; RunTrainer holds them on its
  // stack.
  const TTrainerArgs &a_;
  std::ostream &out_;
  std::ostream &err_;
  std::string detectPath_;
  detection::TDetectConfig cfg_;
  pvc2::TPvcGeometry geom_;
  TFitOptions fit_;
  std::size_t windowVectors_ = 0;
  std::vector<TRecording> recs_;
  std::size_t dropped_[2] = {0, 0};
  std::size_t trainVectors_[2] = {0, 0};
  double trainSeconds_[2] = {0.0, 0.0};
  TTrainModel model_;
  TFitReport fitReport_;
  dtc_v2::TTrainingRes saved_; // written to the training file
  dtc_v2::TTrainingRes t_;     // the same as the station reads it back, used for every score
  std::vector<TRecording *> evalT_;
  std::vector<TRecording *> evalB_;
  std::vector<TRecording *> report_;
  bool heldOut_ = false;
  // Stays 0.5 only if Evaluate fails before RocAuc runs.
  double auc_ = 0.5;
  double border_ = 0.0;
  TRates rates_;
  std::size_t targetScores_ = 0;
  std::size_t backgroundScores_ = 0;
  std::vector<double> reportScores_;
};

} // namespace

// Returns "" on success, otherwise the first complaint. a is reset to defaults on every call.
// --help returns at once, so any arguments after it are never checked, while a bad argument before
// it still ends parsing with an error.
std::string ParseTrainerArgs(const std::vector<std::string> &args, TTrainerArgs &a) {
  a = TTrainerArgs{};
  bool haveSeed = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &opt = args[i];
    // Takes following words until one starts with "--"; for example, "--target a.wav b.wav --out
    // x" takes a.wav and b.wav. "-h" after a file option counts as a file.
    auto files = [&](std::vector<std::string> &list) -> std::string {
      const std::size_t before = list.size();
      while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        list.push_back(args[++i]);
      }
      return list.size() == before ? opt + " needs at least one FILE" : "";
    };
    // Takes the next word whatever it is, so "--out --verbose" sets out to "--verbose".
    auto value = [&](std::string &v) -> std::string {
      if (i + 1 >= args.size()) {
        return opt + " needs a value";
      }
      v = args[++i];
      return "";
    };
    std::string v;
    std::string why;
    if (opt == "--help" || opt == "-h") {
      a.help = true;
      return "";
    } else if (opt == "--target") {
      why = files(a.target);
    } else if (opt == "--background") {
      why = files(a.background);
    } else if (opt == "--holdout") {
      why = files(a.holdout);
    } else if (opt == "--report-background") {
      why = files(a.reportBackground);
    } else if (opt == "--settings") {
      why = value(a.settingsDir);
    } else if (opt == "--out") {
      why = value(a.out);
    } else if (opt == "--manifest") {
      why = value(a.manifest);
    } else if (opt == "--fold-dir") {
      why = value(a.foldDir);
    } else if (opt == "--jobs") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.jobs) || a.jobs < 1 || a.jobs > 256)) {
        why = "--jobs takes a thread count from 1 to 256, not " + v;
      }
    } else if (opt == "--classifier") {
      why = value(a.classifier);
      if (why.empty() && a.classifier != "histogram" && a.classifier != "trees" && a.classifier != "both") {
        why = "--classifier takes histogram, trees or both, not " + a.classifier;
      }
    } else if (opt == "--trees-out") {
      why = value(a.treesOut);
    } else if (opt == "--holdout-sources") {
      why = value(a.holdoutSources);
    } else if (opt == "--max-false-rises") {
      why = value(v);
      if (why.empty() && (!ParseDouble(v, a.maxFalseRises) || a.maxFalseRises < 0.0)) {
        why = "--max-false-rises takes a rate per hour >= 0, not " + v;
      }
    } else if (opt == "--tree-rounds") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.treeRounds) || a.treeRounds < 1 || a.treeRounds > 5000)) {
        why = "--tree-rounds takes 1 to 5000, not " + v;
      }
    } else if (opt == "--tree-depth") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.treeDepth) || a.treeDepth < 1 || a.treeDepth > 16)) {
        why = "--tree-depth takes 1 to 16, not " + v;
      }
    } else if (opt == "--tree-colsample") {
      why = value(v);
      if (why.empty() && (!ParseDouble(v, a.treeColsample) || a.treeColsample <= 0.0 || a.treeColsample > 1.0)) {
        why = "--tree-colsample takes a share above 0 up to 1, not " + v;
      }
    } else if (opt == "--tree-eta") {
      why = value(v);
      if (why.empty() && (!ParseDouble(v, a.treeEta) || a.treeEta <= 0.0 || a.treeEta > 1.0)) {
        why = "--tree-eta takes a rate above 0 up to 1, not " + v;
      }
    } else if (opt == "--signed-weights") {
      a.signedWeights = true;
    } else if (opt == "--verbose") {
      a.verbose = true;
    } else if (opt == "--holdout-share") {
      double share = 0.0;
      why = value(v);
      if (why.empty() && (!ParseDouble(v, share) || share < 0.0 || share >= 1.0)) {
        why = "--holdout-share takes a share from 0 to below 1, not " + v;
      }
      // Set even when parsing failed, but a non-empty why ends parsing right after. An explicit 0
      // still counts as given in the conflict checks below.
      a.holdoutShare = share;
    } else if (opt == "--max-false-alarm") {
      why = value(v);
      if (why.empty() && (!ParseDouble(v, a.maxFalseAlarm) || a.maxFalseAlarm < 0.0 || a.maxFalseAlarm >= 1.0)) {
        why = "--max-false-alarm takes a share from 0 to below 1, not " + v;
      }
    } else if (opt == "--seed") {
      why = value(v);
      // Marked before validation, so any --seed counts as given in the conflict checks below.
      haveSeed = true;
      if (why.empty() && !ParseInt(v, a.seed)) {
        why = "--seed takes a non-negative integer below 2^32, not " + v;
      }
    } else if (opt == "--nm") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.nm) || a.nm < 2 || a.nm > 4096)) {
        why = "--nm takes a bin count from 2 to 4096, not " + v;
      }
    } else if (opt == "--powcount") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.powcount) || a.powcount < 1 || a.powcount > 4)) {
        why = "--powcount takes 1 to 4, not " + v;
      }
    } else if (opt == "--channel") {
      why = value(v);
      if (why.empty() && (!ParseInt(v, a.channel) || a.channel < 0)) {
        why = "--channel takes a channel number from 0, not " + v;
      }
    } else {
      why = "unknown argument " + opt;
    }
    if (!why.empty()) {
      return why;
    }
  }
  if (a.settingsDir.empty()) {
    return "--settings DIR/ is missing";
  }
  if (a.out.empty()) {
    return "--out FILE is missing";
  }
  if (!a.foldDir.empty() && a.manifest.empty()) {
    return "--fold-dir needs --manifest";
  }
  if (a.manifest.empty() &&
      (a.classifier != "histogram" || !a.treesOut.empty() || a.maxFalseRises >= 0.0 || !a.holdoutSources.empty())) {
    return "--classifier, --trees-out, --max-false-rises and --holdout-sources need --manifest";
  }
  if (!a.manifest.empty()) {
    if (!a.target.empty() || !a.background.empty() || !a.holdout.empty() || !a.reportBackground.empty() ||
        a.holdoutShare || haveSeed) {
      return "--manifest lists every recording and its fold; it cannot be combined with --target, --background, "
             "--holdout, --holdout-share, --seed or --report-background";
    }
    return "";
  }
  if (a.target.empty()) {
    return "--target FILE... is missing";
  }
  if (a.background.empty()) {
    return "--background FILE... is missing";
  }
  if (!a.holdout.empty() && (a.holdoutShare || haveSeed)) {
    return "--holdout names the held-out recordings; it cannot be combined with --holdout-share or --seed";
  }
  // Only the target, background and report lists are checked against each other; a repeated
  // --holdout name just marks the same recording twice.
  std::set<std::string> seen;
  for (const auto *list : {&a.target, &a.background, &a.reportBackground}) {
    for (const auto &f : *list) {
      if (!seen.insert(f).second) {
        return f + " is listed twice (each recording belongs to one class and role)";
      }
    }
  }
  // Each --holdout must match a target or background path exactly, as AssignHoldout compares the
  // strings as they stand.
  for (const auto &h : a.holdout) {
    if (std::find(a.target.begin(), a.target.end(), h) == a.target.end() &&
        std::find(a.background.begin(), a.background.end(), h) == a.background.end()) {
      return "--holdout " + h + " is not among the --target or --background recordings";
    }
  }
  return "";
}

// Exit 0 after help or a successful run, 2 for a usage error and 1 for a failed run. Help is shown
// only when parsing actually reached --help.
int RunTrainer(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  TTrainerArgs a;
  const std::string usage = ParseTrainerArgs(args, a);
  if (a.help) {
    out << kUsage;
    return 0;
  }
  if (!usage.empty()) {
    err << "ormelin_train: " << usage << " (see --help)\n";
    return 2;
  }
  try {
    // An exception thrown from any step, such as while reading settings or extracting features,
    // becomes one error line and exit 1.
    return TTrainerRun(a, out, err).Run();
  } catch (const std::exception &e) {
    err << "ormelin_train: " << e.what() << "\n";
    return 1;
  }
}

} // namespace train
