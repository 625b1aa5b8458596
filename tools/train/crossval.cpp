/*
 * Cross-validates the histogram classifier over a manifest whose recordings carry folds, and
 * optionally the trees classifier as well. TCrossValidation::Run reads the manifest and extracts
 * features on worker threads. It fits one model per fold with that fold left out, plus a final
 * model. It chooses each fold's border on the other folds' background eval scenes, then scores
 * every eval scene with its own fold's model. Optionally it saves the fold models, and then it
 * reports. RunCrossValidation picks the classifiers from a.classifier, prints the category tables
 * and ends with a JSON summary naming the classifier to ship.
 */
#include "tools/train/crossval.h"

#include "tools/train/audio.h"
#include "tools/train/manifest.h"
#include "tools/train/model.h"
#include "tools/train/report_text.h"
#include "tools/train/station.h"
#include "tools/train/trees_crossval.h"

#include "detection/dtc_v2/detector.h"
#include "detection/pvc2/pvc_geometry.h"
#include "engines/desc_maker.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

namespace train {

// Records must arrive in time order because TDescMaker keeps state between calls. An event is a
// step into Detected_Drone from any other level, so a run of consecutive top records counts once.
TAlertOutcome SummariseAlerts(const std::vector<std::array<double, 4>> &records, const std::vector<double> &timesS,
                              double border) {
  TAlertOutcome o;
  TDescMaker desc;
  int previous = TDescMaker::kNoDrone;
  for (std::size_t n = 0; n < records.size(); ++n) {
    const int level = desc.Update(records[n], border);
    for (double s : records[n]) {
      if (std::isfinite(s)) {
        o.maxScore = std::max(o.maxScore, s);
      }
    }
    ++o.records;
    const bool top = level == TDescMaker::kDetectedDrone;
    // The first three records (n < 3) still feed the state machine and maxScore, but they stay out
    // of counted and detected.
    if (n >= 3) {
      ++o.counted;
      o.detected += top ? 1 : 0;
    }
    if (top && previous != TDescMaker::kDetectedDrone) {
      ++o.events;
      if (o.firstDetectedS < 0.0) {
        // When timesS is shorter than records, the first detection is reported at 0 s.
        o.firstDetectedS = n < timesS.size() ? timesS[n] : 0.0;
      }
    }
    previous = level;
  }
  return o;
}

// The time in seconds at which record n's last sample arrives. For example, NN 4, KK 2, n 0, hop
// 512, NFFT 1024 and F_Smp 16000 give vector 7, and (1024 + 3584) / 16000 = 0.288 s.
double ScoreTimeS(const detection::TDetectConfig &c, int hop, std::size_t n) {
  const double vector = static_cast<double>(c.NN) * c.KK - 1.0 + static_cast<double>(n) * c.KK;
  return (c.NFFT + vector * hop) / c.F_Smp;
}

bool ReadManifestEntries(const std::string &path, std::vector<TManifestEntry> &entries, std::string &error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    error = "cannot read the manifest " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseManifest(text.str(), entries, error)) {
    error = path + ": " + error;
    return false;
  }
  // A manifest that parses but tags no recording with a fold is refused here, so callers can rely
  // on at least one fold.
  if (FoldCount(entries) == 0) {
    error = path + ": no recording has a fold: nothing to cross-validate";
    return false;
  }
  return true;
}

// Each index is claimed exactly once through the atomic counter. Each worker writes only its own
// errors slot, so no lock is needed. The calling thread is one of the `threads` workers. The error
// returned is the first in manifest order, not the first to occur.
std::string LoadEntriesInParallel(const std::vector<TManifestEntry> &entries, int jobs, const std::string &manifestPath,
                                  const std::function<std::string(std::size_t)> &load) {
  std::vector<std::string> errors(entries.size());
  std::atomic<std::size_t> next{0}; // the only thing the workers share
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= entries.size()) {
        return;
      }
      errors[i] = load(i);
    }
  };
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  // When jobs is zero or negative, one worker runs per hardware thread, and at least one.
  const auto threads = static_cast<unsigned>(jobs > 0 ? jobs : static_cast<int>(hw));
  {
    std::vector<std::jthread> pool;
    for (unsigned j = 1; j < threads; ++j) {
      pool.emplace_back(work);
    }
    work();
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!errors[i].empty()) {
      return manifestPath + " line " + std::to_string(entries[i].line) + ": " + errors[i];
    }
  }
  return "";
}

// Train entries read channel 0 only; eval entries read all four channels, in order. Exceptions
// from reading become the returned error line. `seconds` is set only on success, from the last
// channel read.
std::string ReadEntrySound(const TManifestEntry &e, int rateHz,
                           const std::function<void(int, const std::vector<double> &)> &use, double &seconds) {
  std::vector<double> samples;
  TAudioInfo info;
  std::string error;
  try {
    for (int ch = 0; ch < (e.train ? 1 : 4); ++ch) {
      if (!ReadChannel(e.path, ch, rateHz, samples, info, error)) {
        return error;
      }
      // The channel count is checked after channel 0 is read, so `use` never sees a
      // non-four-channel eval recording.
      if (!e.train && info.channels != 4) {
        return e.path + " has " + std::to_string(info.channels) +
               " channels: an eval recording must be a four-channel recording of the array";
      }
      use(ch, samples);
    }
  } catch (const std::exception &ex) {
    return ex.what();
  }
  seconds = static_cast<double>(samples.size()) / rateHz;
  return "";
}

namespace {

// A negative fold prints as '-'.
std::string FoldName(int f) { return f < 0 ? std::string("-") : std::to_string(f); }

// Only one of train and channels is filled, depending on whether the entry is a train or an eval
// entry.
struct TLoaded {
  TFeatureSet train;                 // channel 0 (train entries)
  std::vector<TFeatureSet> channels; // the four channels (eval entries)
  double seconds = 0.0;
  std::size_t nonFinite = 0;
};

struct TTally {
  std::size_t counted = 0;
  std::size_t detected = 0;
  double Share() const { return counted == 0 ? 0.0 : static_cast<double>(detected) / static_cast<double>(counted); }
  std::size_t events = 0;
  double seconds = 0.0;
  void Add(const TAlertOutcome &o, double s) {
    counted += o.counted;
    detected += o.detected;
    events += o.events;
    seconds += s;
  }
  // For example, 3 events in 1800 s give 3 * 3600 / 1800 = 6 rises an hour. An empty tally gives
  // 0.
  double RisesPerHour() const { return seconds > 0.0 ? static_cast<double>(events) * 3600.0 / seconds : 0.0; }
};

// Whether the background tally of the other folds allows a border: record share and, when limited, rises per hour.
bool Allowed(const TTally &t, const TCrossValidationArgs &a) {
  // A negative maxFalseRises turns the rate limit off, leaving only the record share.
  return t.Share() <= a.maxFalseAlarm && (a.maxFalseRises < 0.0 || t.RisesPerHour() <= a.maxFalseRises);
}

class TCrossValidation {
public:
  TCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg, const TFitOptions &fit,
                   std::ostream &out, std::ostream &err)
      : a_(a), cfg_(cfg), fit_(fit), out_(out), err_(err) {}

  // Fold index -1 selects the final model's training data and fills the last slot of models_.
  // Borders are chosen before SaveFolds because borders.txt needs them.
  int Run() {
    if (!ReadManifest() || !Load()) {
      return 1;
    }
    folds_ = FoldCount(entries_);
    models_.resize(static_cast<std::size_t>(folds_) + 1);
    for (int k = 0; k <= folds_; ++k) {
      if (!FitOne(k == folds_ ? -1 : k, models_[static_cast<std::size_t>(k)])) {
        return 1;
      }
    }
    ChooseBorders();
    if (!a_.foldDir.empty() && !SaveFolds()) {
      return 1;
    }
    if (!models_.back().saved.Save(a_.out)) {
      return Fail("cannot write the training file " + a_.out);
    }
    Report();
    return 0;
  }

  const std::vector<TManifestEntry> &Entries() const { return entries_; }
  // Borders, cross-validated scenes and final scenes come out in the same order as models_.
  TClassifierRun Result() const { return TClassifierRun{"histogram", borders_, cv_, final_, {}, {}}; }

private:
  // seconds and recordings are indexed 0 for target and 1 for background. All scoring uses
  // `loaded`, so figures match what the station sees after reading the file back.
  struct TModel {
    dtc_v2::TTrainingRes saved;  // as written to a file
    dtc_v2::TTrainingRes loaded; // as the station reads it back
    double seconds[2] = {0.0, 0.0};
    std::size_t recordings[2] = {0, 0};
  };

  bool Fail(const std::string &line) const {
    err_ << "ormelin_train: " << line << "\n";
    return false;
  }

  // Each fold's model and border, so that the station's own programs (ormelin_replay) can measure the fold's
  // eval recordings again: fold-K.json, and borders.txt with one line "K BORDER" per fold and "final BORDER".
  bool SaveFolds() const {
    std::ofstream borders(a_.foldDir + "/borders.txt");
    for (int k = 0; k < folds_; ++k) {
      const std::string path = a_.foldDir + "/fold-" + std::to_string(k) + ".json";
      if (!models_[static_cast<std::size_t>(k)].saved.Save(path)) {
        return Fail("cannot write " + path);
      }
      // Borders are written with %.17g so that reading them back gives the same double.
      borders << k << " " << Exact(borders_[static_cast<std::size_t>(k)]) << "\n";
    }
    borders << "final " << Exact(borders_.back()) << "\n";
    borders.flush();
    if (!borders.good()) {
      return Fail("cannot write " + a_.foldDir + "/borders.txt");
    }
    return true;
  }

  static std::string Exact(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  bool ReadManifest() {
    std::string error;
    return ReadManifestEntries(a_.manifestPath, entries_, error) || Fail(error);
  }

  // Reads every file and runs the station's feature processor over it, on worker threads.
  bool Load() {
    // loaded_ is sized before the workers start, so no worker's write can move another's element.
    loaded_.resize(entries_.size());
    const std::string why = LoadEntriesInParallel(entries_, a_.jobs, a_.manifestPath, [this](std::size_t i) {
      TLoaded &l = loaded_[i];
      return ReadEntrySound(
          entries_[i], cfg_.F_Smp,
          [&](int, const std::vector<double> &samples) {
            // For eval entries the channel index is ignored: ReadEntrySound calls this once per
            // channel in order, so push_back keeps channel k at index k.
            if (entries_[i].train) {
              l.train = ExtractFeatures(cfg_, samples);
              l.nonFinite = CountNonFinite(l.train);
            } else {
              l.channels.push_back(ExtractFeatures(cfg_, samples));
            }
          },
          l.seconds);
    });
    return why.empty() || Fail(why);
  }

  bool FitOne(int fold, TModel &m) {
    const std::size_t dim = static_cast<std::size_t>(cfg_.N_MFCC) + 2;
    TFeatureSet sets[2] = {TFeatureSet(dim), TFeatureSet(dim)};
    // Class 0 holds target recordings and class 1 background. Only finite feature vectors are
    // pooled, while every recording's seconds still count.
    for (const std::size_t i : TrainingOf(entries_, fold)) {
      const int c = entries_[i].target ? 0 : 1;
      AppendFinite(loaded_[i].train, sets[c]);
      m.seconds[c] += loaded_[i].seconds;
      m.recordings[c] += 1;
    }
    const std::string which = fold < 0 ? std::string("the final model") : "fold " + std::to_string(fold);
    const auto window = static_cast<std::size_t>(cfg_.NN) * static_cast<std::size_t>(cfg_.KK);
    for (int c = 0; c < 2; ++c) {
      // Each class needs at least NN * KK vectors, and never fewer than 2.
      if (sets[c].Count() < std::max<std::size_t>(window, 2)) {
        return Fail("too little " + std::string(c == 0 ? "target" : "background") + " training data for " + which +
                    ": " + std::to_string(sets[c].Count()) + " usable feature vectors; at least " +
                    std::to_string(window) + " are needed");
      }
    }
    TTrainModel model;
    TFitReport report; // the simple run's diagnostics; the cross-validated report measures instead
    std::string error;
    if (!FitModel(sets[0], sets[1], fit_, model, report, error)) {
      return Fail(which + ": " + error);
    }
    m.saved = ToTrainingRes(model);
    m.loaded = AsLoaded(m.saved, cfg_.IsDynamicNet);
    // The fitted data must pass the classifier's check in both values of the dense flag, or this
    // fold fails the whole run.
    for (const bool dense : {false, true}) {
      const std::string why = dtc_v2::CheckTrainingData(cfg_, m.loaded, dense);
      if (!why.empty()) {
        return Fail("the classifier refuses the data fitted for " + which + ": " + why);
      }
    }
    return true;
  }

  // Each of the four channels is scored on its own at `border`. Records are cut to the shortest
  // channel, so records[r][k] is channel k's r-th score.
  TAlertOutcome Score(std::size_t entry, int model, double border) const {
    const TLoaded &l = loaded_[entry];
    const dtc_v2::TTrainingRes &t = models_[static_cast<std::size_t>(model)].loaded;
    std::vector<std::vector<double>> scores;
    std::size_t n = std::numeric_limits<std::size_t>::max();
    for (const TFeatureSet &ch : l.channels) {
      scores.push_back(ScoreRecording(cfg_, t, border, ch));
      n = std::min(n, scores.back().size());
    }
    std::vector<std::array<double, 4>> records(n);
    std::vector<double> times(n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < 4; ++k) {
        records[r][k] = scores[k][r];
      }
      // Uses hop_, so ChooseBorders must set it before any scoring.
      times[r] = ScoreTimeS(cfg_, hop_, r);
    }
    return SummariseAlerts(records, times, border);
  }

  // Whether the background eval scenes of `folds` (each by its own fold's model) stay within the false-alarm
  // limits at `border`.
  bool FalseAllowed(const std::vector<int> &folds, double border) const {
    TTally t;
    for (const int f : folds) {
      for (const std::size_t i : EvaluationOf(entries_, f)) {
        if (!entries_[i].target) {
          t.Add(Score(i, f, border), loaded_[i].seconds);
        }
      }
    }
    return Allowed(t, a_);
  }

  // The lowest border whose false-alarm share on `folds` stays within the limit: a log grid from the top down
  // to 1/1000 of it, then bisection against the next lower grid point. The classifier's persistence makes the
  // share not strictly monotone in the border; the grid keeps the search from stopping in a local dip.
  double LowestFeasible(const std::vector<int> &folds, double top) const {
    // The ratio is 1e-3^(1/24), about 0.75, so grid point 24 is top / 1000. The walk stops at the
    // first disallowed point. Ten geometric bisections then close in between it and the last
    // allowed one.
    constexpr int kGrid = 24;
    const double ratio = std::pow(1e-3, 1.0 / kGrid);
    // If every grid point is allowed, the result is top / 1000. If the first one fails, the result
    // is top itself.
    double feasible = top;
    double infeasible = 0.0;
    for (int g = 1; g <= kGrid; ++g) {
      const double b = top * std::pow(ratio, g);
      if (FalseAllowed(folds, b)) {
        feasible = b;
      } else {
        infeasible = b;
        break;
      }
    }
    if (infeasible > 0.0) {
      for (int i = 0; i < 10; ++i) {
        const double mid = std::sqrt(feasible * infeasible);
        (FalseAllowed(folds, mid) ? feasible : infeasible) = mid;
      }
    }
    return feasible;
  }

  void ChooseBorders() {
    pvc2::TPvcGeometry geom;
    pvc2::DeriveGeometry(cfg_, geom);
    hop_ = geom.Hop;
    // Above every resting score of every background scene nothing can be detected: the search starts there.
    double top = 0.0;
    for (int f = 0; f < folds_; ++f) {
      for (const std::size_t i : EvaluationOf(entries_, f)) {
        top = std::max(top, Score(i, f, std::numeric_limits<double>::max()).maxScore);
      }
    }
    // The 1% margin lifts the start above the highest score. The 1e-9 keeps it positive when every
    // score is 0, which would otherwise leave the geometric grid stuck at 0.
    top = top * 1.01 + 1e-9;
    borders_.resize(static_cast<std::size_t>(folds_) + 1);
    std::vector<int> all(static_cast<std::size_t>(folds_));
    std::iota(all.begin(), all.end(), 0);
    for (int k = 0; k < folds_; ++k) {
      std::vector<int> others;
      for (int f = 0; f < folds_; ++f) {
        if (f != k) {
          others.push_back(f);
        }
      }
      // Fold k's own scenes take no part in choosing its border, so its cross-validated figures
      // are measured on scenes that set neither its model nor its border.
      borders_[static_cast<std::size_t>(k)] = LowestFeasible(others, top);
    }
    // The final border uses every fold's background scenes, each scored by its own fold's model,
    // not by the final model.
    borders_.back() = LowestFeasible(all, top);
    for (int k = 0; k < folds_; ++k) {
      for (const std::size_t i : EvaluationOf(entries_, k)) {
        cv_.push_back({i, k, loaded_[i].seconds, Score(i, k, borders_[static_cast<std::size_t>(k)])});
      }
    }
    // Fold -1 eval scenes are scored by the final model, at index folds_.
    for (const std::size_t i : EvaluationOf(entries_, -1)) {
      final_.push_back({i, folds_, loaded_[i].seconds, Score(i, folds_, borders_.back())});
    }
  }

  void PrintCategories(const std::map<std::string, TCategoryFigures> &cats) const {
    for (const auto &[name, c] : cats) {
      out_ << "  " << name << ": " << c.recordings << " recordings, " << c.counted << " records, ";
      // Target categories report the share detected and detection delays; background categories
      // report false records and rises per hour.
      if (c.target) {
        out_ << Percent(c.RecordShare()) << " at Detected_Drone";
        if (!c.first.empty()) {
          out_ << ", first after " << Fixed(Quantile(c.first, 0.5), 2) << " s (median), "
               << Fixed(*std::max_element(c.first.begin(), c.first.end()), 2) << " s (latest)";
        }
        out_ << ", " << c.recordings - c.alerted << " never detected\n";
      } else {
        out_ << Percent(c.RecordShare()) << " false Detected_Drone, " << c.events << " false alarms in "
             << Fixed(c.seconds / 60.0, 1) << " min (" << Fixed(c.RisesPerHour(), 1) << " per hour)\n";
      }
    }
  }

  void PrintScenes(const std::vector<TScoredScene> &list) const {
    for (const TScoredScene &s : list) {
      const TManifestEntry &e = entries_[s.entry];
      const TAlertOutcome &o = s.outcome;
      out_ << "    fold " << FoldName(e.fold) << " " << e.category << " "
           << Percent(o.counted == 0 ? 0.0 : static_cast<double>(o.detected) / static_cast<double>(o.counted)) << " of "
           << o.counted << " records at Detected_Drone, first "
           << (o.firstDetectedS < 0.0 ? std::string("never") : Fixed(o.firstDetectedS, 2) + " s") << ", " << o.events
           << " rises, max score " << Short(o.maxScore) << "  " << e.path << "\n";
    }
  }

  void Report() const {
    out_ << "settings: NFFT " << cfg_.NFFT << ", hop " << hop_ << ", band " << cfg_.F_min << "-" << cfg_.F_mid << "-"
         << cfg_.F_max << " Hz, JJ " << cfg_.JJ << ", N_MFCC " << cfg_.N_MFCC << ", MF_Wnd " << cfg_.MF_Wnd << ", M "
         << cfg_.M << ", NM " << fit_.NM << ", PowCount " << fit_.PowCount << ", window NN " << cfg_.NN << " x KK "
         << cfg_.KK << ", KN " << cfg_.KN << (cfg_.IsDynamicNet ? ", edge tables" : "") << "\n";
    out_ << "manifest: " << entries_.size() << " recordings, " << folds_ << " folds\n";
    for (int k = 0; k <= folds_; ++k) {
      const TModel &m = models_[static_cast<std::size_t>(k)];
      out_ << (k == folds_ ? "final model" : "fold " + std::to_string(k)) << ": trained on " << m.recordings[0]
           << " target (" << Fixed(m.seconds[0], 0) << " s) and " << m.recordings[1] << " background ("
           << Fixed(m.seconds[1], 0) << " s) recordings, border " << Short(borders_[static_cast<std::size_t>(k)])
           << (k == folds_ ? " (chosen on every fold's held-out records)" : " (chosen on the other folds)") << "\n";
    }
    TTally t, b;
    // Target and background cross-validated scenes are pooled separately for the two overall
    // shares.
    for (const TScoredScene &s : cv_) {
      (entries_[s.entry].target ? t : b).Add(s.outcome, s.seconds);
    }
    out_ << "cross-validation (each recording scored by the model that never heard it, four channels, alert "
            "rule; false-alarm limit "
         << Percent(a_.maxFalseAlarm) << " of background records):\n";
    const auto cv = CategoryFigures(entries_, cv_);
    PrintCategories(cv);
    out_ << "  all target records " << Percent(t.Share()) << " at Detected_Drone, all background records "
         << Percent(b.Share()) << "\n";
    PrintScenes(cv_);
    const auto fin = CategoryFigures(entries_, final_);
    // The final-model section appears only when some eval scenes are held out of all folds.
    if (!final_.empty()) {
      out_ << "held out of all training, final model at border " << Short(borders_.back()) << ":\n";
      PrintCategories(fin);
      if (a_.verbose) {
        PrintScenes(final_);
      }
    }
    out_ << "wrote " << a_.out << "\n";
  }

  const TCrossValidationArgs &a_;
  const detection::TDetectConfig &cfg_;
  const TFitOptions &fit_;
  std::ostream &out_;
  std::ostream &err_;
  std::vector<TManifestEntry> entries_;
  std::vector<TLoaded> loaded_;
  int folds_ = 0;
  int hop_ = 1;
  std::vector<TModel> models_;      // fold 0 .. K-1, then the final model
  std::vector<double> borders_;     // the same order
  std::vector<TScoredScene> cv_;    // every fold's eval scenes by their fold's model
  std::vector<TScoredScene> final_; // the '-' eval scenes by the final model
};

} // namespace

int RunCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg, const TFitOptions &fit,
                       std::ostream &out, std::ostream &err) {
  // "trees" runs only trees, "histogram" runs only histogram, and any other value runs both. When
  // both run, the histogram run is first.
  const bool histogram = a.classifier != "trees";
  const bool trees = a.classifier != "histogram";
  try {
    std::vector<TManifestEntry> entries;
    std::vector<TClassifierRun> runs;
    if (histogram) {
      TCrossValidation cv(a, cfg, fit, out, err);
      if (cv.Run() != 0) {
        return 1;
      }
      entries = cv.Entries();
      runs.push_back(cv.Result());
    } else {
      std::string error;
      // Without the histogram run, the manifest is read here so that trees and the tables still
      // get the entries.
      if (!ReadManifestEntries(a.manifestPath, entries, error)) {
        err << "ormelin_train: " << error << "\n";
        return 1;
      }
    }
    if (trees) {
      runs.emplace_back();
      if (!RunTreesCrossValidation(a, cfg, entries, runs.back(), out, err)) {
        return 1;
      }
    }
    // The pointers are taken only after runs has stopped growing, so no later reallocation can
    // move what they point to.
    std::vector<const TClassifierRun *> list;
    for (const TClassifierRun &r : runs) {
      list.push_back(&r);
    }
    out << "cross-validated figures per category (each recording scored by the model of the fold that never heard "
           "it; borders chosen on the other folds for at most "
        << Percent(a.maxFalseAlarm) << " of background records"
        << (a.maxFalseRises >= 0.0 ? " and " + Fixed(a.maxFalseRises, 1) + " false rises per hour" : std::string())
        << "):\n";
    PrintCategoryTable(out, entries, list, true);
    if (!runs.front().final.empty()) {
      out << "held out of all training, final models:\n";
      PrintCategoryTable(out, entries, list, false);
    }
    for (const TClassifierRun &r : runs) {
      if (!r.heldOutSources.empty()) {
        out << r.name
            << ": each source held out of training entirely (a model fitted without any of its sounds, "
               "scored on its scenes at the final model's named borders):\n";
        PrintHeldOutSourceTable(out, entries, r);
      }
    }
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    // The first run's members sit at the top level of the JSON. With two runs, trees goes under
    // "trees".
    WriteRunMembers(w, entries, runs.front());
    if (runs.size() == 2) {
      w.Key("trees");
      w.StartObject();
      WriteRunMembers(w, entries, runs.back());
      w.EndObject();
      const double h = ShipFigure(entries, runs.front());
      const double t = ShipFigure(entries, runs.back());
      out << "figure (flights alerted and records at Detected_Drone, less 0.02 per false rise per hour): histogram "
          << Fixed(h, 3) << ", trees " << Fixed(t, 3) << "\n";
      w.Key("ship");
      // The higher ShipFigure is shipped, and a tie goes to histogram.
      w.String(t > h ? "trees" : "histogram");
    } else {
      w.Key("classifier");
      w.String(runs.front().name.c_str());
    }
    w.EndObject();
    out << sb.GetString() << "\n";
    return 0;
  } catch (const std::exception &e) {
    err << "ormelin_train: " << e.what() << "\n";
    return 1;
  }
}

} // namespace train
