/*
 * Cross-validates the tree classifier over a manifest and writes its models. Run derives the
 * feature settings, then loads every entry's sound into feature rows in parallel. It fits one
 * model per fold on the other folds' training rows, plus a final model, and scores each eval scene
 * with its fold's model. It then chooses borders from those scores, fits and scores the held-out
 * sources, saves the files and reports. loaded_, models_ and borders_ are shared state filled in
 * that order: scoring needs the models, the borders need the scores, and the held-out sources and
 * Save need the borders.
 */
#include "tools/train/trees_crossval.h"

#include "tools/train/audio.h"
#include "tools/train/border_estimate.h"
#include "tools/train/report_text.h"
#include "tools/train/source_holdout.h"
#include "tools/train/trees_fit.h"

#include "detection/gbt/mel_comb.h"
#include "detection/gbt/tree_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

namespace train {

// The temporary file sits beside `path`, so the rename stays within one directory and readers see
// either the old file or the whole new one. On any failure the temporary is removed and `path` is
// left as it was.
bool WriteFileAtomically(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    // The stream lives in its own scope, so it is closed before the rename and all of the text is
    // in the file when it is moved into place.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f.good()) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  // std::filesystem::rename replaces a file already at `path`.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

namespace {

// Rows of one channel: the feature rows the station's tree chain computes, in order, flat.
struct TRows {
  // Row-major features, dim_ floats per row; Count divides by the row length, so a partial
  // trailing row would not be counted.
  std::vector<float> values;
  std::size_t Count(std::size_t dim) const { return values.size() / dim; }
};

// Load routes the rows by entries_[i].train: train holds rows only for training entries, channels
// only for eval entries. seconds is the recording's length, which turns false rises into a rate
// per hour.
struct TLoadedScene {
  TRows train;                             // channel 0 (train entries)
  std::vector<TRows> channels;             // the four channels (eval entries)
  std::vector<std::vector<double>> scores; // eval entries: per channel, by the model that scores the scene
  double seconds = 0.0;
};

class TTreesCrossValidation {
public:
  TTreesCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg,
                        const std::vector<TManifestEntry> &entries, std::ostream &out, std::ostream &err)
      : a_(a), cfg_(cfg), entries_(entries), out_(out), err_(err), dim_(gbt::TMelCombFeatures::FeatureCount()) {}

  // models_ has folds_ + 1 slots: slot k for fold k, the last for the final model fitted with fold
  // -1.
  bool Run(TClassifierRun &run) {
    // The settings are checked before any sound is read, so a bad detect.json costs no loading
    // time.
    std::string why = gbt::DeriveMelCombSettings(cfg_, settings_);
    if (!why.empty()) {
      return Fail("detect.json: " + why);
    }
    if (!Load()) {
      return false;
    }
    folds_ = FoldCount(entries_);
    models_.resize(static_cast<std::size_t>(folds_) + 1);
    for (int k = 0; k <= folds_; ++k) {
      if (!FitOne(k == folds_ ? -1 : k, models_[static_cast<std::size_t>(k)])) {
        return false;
      }
    }
    ScoreEval();
    ChooseBorders(run);
    if (!HeldOutSources(run)) {
      return false;
    }
    if (!Save()) {
      return false;
    }
    run.name = "trees";
    Report(run);
    return true;
  }

private:
  bool Fail(const std::string &line) const {
    err_ << "ormelin_train: trees: " << line << "\n";
    return false;
  }

  bool Load() {
    // Sized before the parallel load, so each callback writes only its own slot and the vector
    // never reallocates while workers write.
    loaded_.resize(entries_.size());
    const std::string why = LoadEntriesInParallel(entries_, a_.jobs, a_.manifestPath, [this](std::size_t i) {
      TLoadedScene &l = loaded_[i];
      // A train entry keeps one TRows, which a later channel callback would overwrite, and the
      // channel number is ignored. An eval entry gains one TRows per callback, in the order the
      // callbacks arrive.
      return ReadEntrySound(
          entries_[i], cfg_.F_Smp,
          [&](int, const std::vector<double> &samples) {
            (entries_[i].train ? l.train : l.channels.emplace_back()) = Rows(samples);
          },
          l.seconds);
    });
    // Returns true on success; otherwise Fail prints the one line and returns false.
    return why.empty() || Fail(why);
  }

  TRows Rows(const std::vector<double> &samples) const {
    // A new feature processor per call, so no state carries from one recording or channel into the
    // next.
    gbt::TMelCombFeatures f(cfg_);
    TRows r;
    f.PushSamples(samples.data(), samples.size(),
                  [&](const float *row) { r.values.insert(r.values.end(), row, row + dim_); });
    return r;
  }

  // rows and recordings count what the model was trained on, index 0 target and 1 background, for
  // the report.
  struct TModel {
    gbt::TTreeModel trees;
    std::size_t rows[2] = {0, 0};
    std::size_t recordings[2] = {0, 0};
  };

  bool FitOne(int fold, TModel &m) {
    return FitOn(TrainingOf(entries_, fold), fold < 0 ? std::string("the final model") : "fold " + std::to_string(fold),
                 m);
  }

  // Share of the drone class's weight that taught recordings (site-target*: a user's own drone, often one
  // minute) get when there are some: a minute must count against hundreds of training recordings.
  static constexpr double kTaughtShare = 0.25;

  // rfind at position 0 is a prefix test: only target entries whose category begins with
  // site-target count as taught.
  static bool Taught(const TManifestEntry &e) { return e.target && e.category.rfind("site-target", 0) == 0; }

  bool FitOn(const std::vector<std::size_t> &training, const std::string &which, TModel &m) {
    TTreeTrainingSet set;
    set.dim = dim_;
    std::size_t taughtRows = 0;
    for (const std::size_t i : training) {
      const int c = entries_[i].target ? 0 : 1;
      m.rows[c] += loaded_[i].train.Count(dim_);
      m.recordings[c] += 1;
      taughtRows += Taught(entries_[i]) ? loaded_[i].train.Count(dim_) : 0;
    }
    // A class with no rows leaves nothing to weigh against. This happens when every recording of
    // that class is shorter than one feature window.
    if (m.rows[0] == 0 || m.rows[1] == 0) {
      return Fail("no " + std::string(m.rows[0] == 0 ? "target" : "background") + " rows to train " + which +
                  " on (recordings shorter than one window?)");
    }
    // Both classes weigh the same in all (the background recordings outnumber the drones several times), and
    // within each class every category weighs the same: the few recordings of engines, saws and insects, the
    // sounds most like a drone, count as much as the many of quiet outdoor scenes, and the many synthetic
    // multirotors as much as the fifteen real flights. Taught drones take kTaughtShare of the drone class
    // whatever their length.
    std::map<std::string, std::size_t> catRows[2];
    // Taught recordings stay out of the categories because they get their own share below.
    for (const std::size_t i : training) {
      if (!Taught(entries_[i])) {
        catRows[entries_[i].target ? 0 : 1][entries_[i].category] += loaded_[i].train.Count(dim_);
      }
    }
    double cats[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
      for (const auto &[name, rows] : catRows[c]) {
        // Only categories that produced rows are counted, so a category whose recordings all fell
        // short of a window does not dilute the others.
        cats[c] += rows > 0 ? 1.0 : 0.0;
      }
    }
    const auto total = static_cast<double>(m.rows[0] + m.rows[1]);
    // With no taught rows the share is 0 and the other drones keep the whole drone half. With
    // taught rows but no other drone category it is 1 and the taught rows carry that half.
    // Otherwise it is kTaughtShare.
    const double taughtShare = taughtRows == 0 ? 0.0 : cats[0] == 0.0 ? 1.0 : kTaughtShare;
    // Each class sums to half of total, split evenly among its categories. Example without taught
    // drones: one drone category of 200 rows and background categories of 300 and 100 rows give
    // total 600. Drone rows weigh 0.5*600/1/200 = 1.5 (sum 300); the 300-row category weighs
    // 0.5*600/2/300 = 0.5 (sum 150) and the 100-row one 1.5 (sum 150).
    const auto weightOf = [&](const TManifestEntry &e) {
      if (Taught(e)) {
        return static_cast<float>(0.5 * total * taughtShare / static_cast<double>(taughtRows));
      }
      const int c = e.target ? 0 : 1;
      const double share = e.target ? 1.0 - taughtShare : 1.0;
      return static_cast<float>(0.5 * total * share / cats[c] / static_cast<double>(catRows[c][e.category]));
    };
    // total is the number of rows added below, so this reserves exactly their floats.
    set.rows.reserve(static_cast<std::size_t>(total) * dim_);
    for (const std::size_t i : training) {
      const TRows &r = loaded_[i].train;
      const float w = weightOf(entries_[i]);
      for (std::size_t n = 0; n < r.Count(dim_); ++n) {
        set.Add(r.values.data() + n * dim_, entries_[i].target, w);
      }
    }
    // A positive jobs count also sets the library's fitting threads; otherwise the thread count of
    // the given options stays.
    TTreeFitOptions o = a_.trees;
    if (a_.jobs > 0) {
      o.threads = a_.jobs;
    }
    const std::string why = FitTrees(set, o, gbt::kFeatureSetName, gbt::TMelCombFeatures::FeatureNames(), m.trees);
    if (!why.empty()) {
      return Fail(which + ": " + why);
    }
    // The station reads the model back from its file: score with what it will read.
    gbt::TTreeModel loaded;
    // A round trip through the station's parser: a failure here means the station could not load
    // this model either.
    const std::string back = loaded.Parse(m.trees.ToJson());
    if (!back.empty()) {
      return Fail(which + ": the fitted model does not read back: " + back);
    }
    m.trees = std::move(loaded);
    return true;
  }

  // Entries with a negative fold are scored by the final model, whose slot folds_ is the last of
  // models_.
  int ModelOf(std::size_t entry) const { return entries_[entry].fold < 0 ? folds_ : entries_[entry].fold; }

  // One score per feature row of each channel, in row order, from the given model's Predict.
  std::vector<std::vector<double>> ScoreChannels(const gbt::TTreeModel &m, const TLoadedScene &l) const {
    std::vector<std::vector<double>> scores;
    for (const TRows &ch : l.channels) {
      std::vector<double> s(ch.Count(dim_));
      for (std::size_t n = 0; n < s.size(); ++n) {
        s[n] = m.Predict(ch.values.data() + n * dim_);
      }
      scores.push_back(std::move(s));
    }
    return scores;
  }

  // Only eval entries get scores; training entries keep an empty scores vector.
  void ScoreEval() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].train) {
        loaded_[i].scores = ScoreChannels(models_[static_cast<std::size_t>(ModelOf(i))].trees, loaded_[i]);
      }
    }
  }

  // The records of four channel scores as the synchronisation joins them (the n-th score of each channel).
  static std::vector<std::array<double, 4>> Records(const std::vector<std::vector<double>> &scores) {
    // n starts at the largest size_t and shrinks to the shortest channel, so the records stop
    // where any channel runs out. With no channels there are 0 records.
    std::size_t n = scores.empty() ? 0 : std::numeric_limits<std::size_t>::max();
    for (const auto &s : scores) {
      n = std::min(n, s.size());
    }
    std::vector<std::array<double, 4>> records(n);
    for (std::size_t r = 0; r < n; ++r) {
      // Slots past the number of channels keep the zero they were value-initialised with.
      for (std::size_t k = 0; k < 4 && k < scores.size(); ++k) {
        records[r][k] = scores[k][r];
      }
    }
    return records;
  }

  TAlertOutcome OutcomeOf(const std::vector<std::vector<double>> &scores, double border) const {
    const auto records = Records(scores);
    std::vector<double> times(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
      // Record r is the score at sample firstScoreAt + r * scoreEvery, in seconds. Example: with
      // firstScoreAt 16000 and scoreEvery 4000 at 16000 Hz, record 3 falls at (16000 + 12000) /
      // 16000 = 1.75 s.
      times[r] = static_cast<double>(settings_.firstScoreAt + static_cast<std::int64_t>(r) * settings_.scoreEvery) /
                 settings_.sampleRateHz;
    }
    return SummariseAlerts(records, times, border);
  }

  TAlertOutcome Outcome(std::size_t entry, double border) const { return OutcomeOf(loaded_[entry].scores, border); }

  // The share of `folds`' background records at Detected_Drone stays within `maxShare` at `border`.
  bool ShareAllowed(const std::vector<int> &folds, double border, double maxShare) const {
    // Counts are pooled over all scenes before dividing, so long scenes weigh more than short
    // ones. With nothing counted the share is 0 and any border passes.
    std::size_t counted = 0, detected = 0;
    for (const int f : folds) {
      for (const std::size_t i : EvaluationOf(entries_, f)) {
        if (!entries_[i].target) {
          const TAlertOutcome o = Outcome(i, border);
          counted += o.counted;
          detected += o.detected;
        }
      }
    }
    const double share = counted == 0 ? 0.0 : static_cast<double>(detected) / static_cast<double>(counted);
    return share <= maxShare;
  }

  // The lowest border (a probability) that keeps the share of `folds`' false records within `maxShare`: logits
  // from the top down in steps of 0.1 until the first that does not, then bisection against it.
  double LowestForShare(const std::vector<int> &folds, double maxShare) const {
    // Logit 16 is the fallback. If even that fails, both ends of the bisection are 16 and
    // Logistic(16) is returned.
    double feasible = 16.0;
    double infeasible = std::numeric_limits<double>::quiet_NaN();
    // If every step down to logit -8 keeps the share, infeasible stays NaN, the bisection is
    // skipped and the lowest tested logit is returned.
    for (double t = 16.0; t >= -8.0; t -= 0.1) {
      if (ShareAllowed(folds, Logistic(t), maxShare)) {
        feasible = t;
      } else {
        infeasible = t;
        break;
      }
    }
    if (std::isfinite(infeasible)) {
      // Twelve halvings shrink the 0.1 gap to 0.1/4096, about 2.4e-5 in logit, and the feasible
      // end is what is returned.
      for (int i = 0; i < 12; ++i) {
        const double mid = 0.5 * (feasible + infeasible);
        (ShareAllowed(folds, Logistic(mid), maxShare) ? feasible : infeasible) = mid;
      }
    }
    return Logistic(feasible);
  }

  // The smoothed false-rise model of `folds`' background scenes, each by its own fold's model.
  TFalseRiseModel RiseModel(const std::vector<int> &folds) const {
    // One peak level per background scene, from that scene's records, and the total time in hours
    // are what FitFalseRises fits.
    std::vector<double> peaks;
    double seconds = 0.0;
    for (const int f : folds) {
      for (const std::size_t i : EvaluationOf(entries_, f)) {
        if (!entries_[i].target) {
          peaks.push_back(ScenePeakLevel(Records(loaded_[i].scores)));
          seconds += loaded_[i].seconds;
        }
      }
    }
    return FitFalseRises(peaks, seconds / 3600.0);
  }

  // The border for at most `maxShare` false records and `rises` estimated false rises per hour (< 0: no limit).
  double BorderFor(const std::vector<int> &folds, double maxShare, double rises) const {
    // Both limits must hold, so the higher of the two borders is kept.
    double b = LowestForShare(folds, maxShare);
    if (rises >= 0.0) {
      b = std::max(b, LowestBorderForRate(RiseModel(folds), rises));
    }
    return b;
  }

  void ChooseBorders(TClassifierRun &run) {
    // Indexed like models_: fold k's border at k and the final border last.
    run.borders.assign(static_cast<std::size_t>(folds_) + 1, 0.0);
    std::vector<int> all(static_cast<std::size_t>(folds_));
    std::iota(all.begin(), all.end(), 0);
    for (int k = 0; k < folds_; ++k) {
      std::vector<int> others;
      for (int f = 0; f < folds_; ++f) {
        if (f != k) {
          others.push_back(f);
        }
      }
      // Each fold's border is chosen without that fold's scenes, so its outcome below measures a
      // border it did not influence.
      run.borders[static_cast<std::size_t>(k)] = BorderFor(others, a_.maxFalseAlarm, a_.maxFalseRises);
    }
    run.borders.back() = BorderFor(all, a_.maxFalseAlarm, a_.maxFalseRises);
    // The operating points detect.json offers by name: the balanced one is the border just chosen; the others
    // allow a quarter and five times its false rises (and a half and five times its false records).
    const double rises = a_.maxFalseRises >= 0.0 ? a_.maxFalseRises : 2.0;
    run.sensitivities = {
        {"strict", BorderFor(all, 0.5 * a_.maxFalseAlarm, 0.25 * rises)},
        {"balanced", run.borders.back()},
        {"sensitive", BorderFor(all, 5.0 * a_.maxFalseAlarm, 5.0 * rises)},
    };
    // Kept for the report's rise estimate at each named border.
    riseModel_ = RiseModel(all);
    for (int k = 0; k < folds_; ++k) {
      for (const std::size_t i : EvaluationOf(entries_, k)) {
        // Each fold's eval scenes are judged at that fold's border. Entries of fold -1 are judged
        // at the final border in the loop below.
        run.cv.push_back({i, k, loaded_[i].seconds, Outcome(i, run.borders[static_cast<std::size_t>(k)])});
      }
    }
    for (const std::size_t i : EvaluationOf(entries_, -1)) {
      run.final.push_back({i, folds_, loaded_[i].seconds, Outcome(i, run.borders.back())});
    }
    // Kept for Save, which writes them to trees-borders.txt.
    borders_ = run.borders;
  }

  // Each held-out source: a model fitted without any of its sounds scores its eval scenes at every named border.
  bool HeldOutSources(TClassifierRun &run) {
    for (const THeldOutSource &source : a_.heldOutSources) {
      // A source with no eval scenes is reported and skipped rather than failing the run.
      const THeldOutSplit split = SplitForSource(entries_, source);
      if (split.eval.empty()) {
        out_ << "  held-out source " << source.name << ": no eval scenes, skipped\n";
        continue;
      }
      TModel m;
      // Fitted only on the split's training entries, with the same class and category weighting as
      // the fold models.
      if (!FitOn(split.train, "held-out source " + source.name, m)) {
        return false;
      }
      THeldOutSourceRun r;
      r.name = source.name;
      // The run is labelled target or background by its first eval scene.
      r.target = entries_[split.eval.front()].target;
      r.byBorder.resize(run.sensitivities.size());
      for (const std::size_t i : split.eval) {
        const auto scores = ScoreChannels(m.trees, loaded_[i]);
        for (std::size_t b = 0; b < run.sensitivities.size(); ++b) {
          // Each eval scene is scored once, then judged at every named border in the order of
          // run.sensitivities.
          r.byBorder[b].push_back({i, 0, loaded_[i].seconds, OutcomeOf(scores, run.sensitivities[b].second)});
        }
      }
      run.heldOutSources.push_back(std::move(r));
      if (a_.verbose) {
        out_ << "  held-out source " << source.name << ": trained on " << m.recordings[0] << " target and "
             << m.recordings[1] << " background recordings, scored " << split.eval.size() << " scenes\n";
      }
    }
    return true;
  }

  static std::string Exact(double v) {
    char buf[64];
    // %.17g prints enough digits for the text to read back as the same double.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  bool Save() const {
    // The final model is written first. Without foldDir nothing else is written, and a failure
    // midway leaves the files already written in place.
    if (!a_.treesOut.empty() && !WriteFileAtomically(a_.treesOut, models_.back().trees.ToJson())) {
      return Fail("cannot write the tree model " + a_.treesOut);
    }
    if (a_.foldDir.empty()) {
      return true;
    }
    std::string borders;
    for (int k = 0; k < folds_; ++k) {
      const std::string path = a_.foldDir + "/trees-fold-" + std::to_string(k) + ".json";
      if (!WriteFileAtomically(path, models_[static_cast<std::size_t>(k)].trees.ToJson())) {
        return Fail("cannot write " + path);
      }
      // One "K BORDER" line per fold, then a "final BORDER" line.
      borders += std::to_string(k) + " " + Exact(borders_[static_cast<std::size_t>(k)]) + "\n";
    }
    borders += "final " + Exact(borders_.back()) + "\n";
    if (!WriteFileAtomically(a_.foldDir + "/trees-borders.txt", borders)) {
      return Fail("cannot write " + a_.foldDir + "/trees-borders.txt");
    }
    return true;
  }

  // What other borders would give, every eval scene by its fold's model: how the drones found trade against
  // false alarms, to judge a border chosen for a stated false-rise rate.
  void OperatingPoints() const {
    out_ << "  border  flight records  flight+bg6 records  flights alerted  false records  false rises/h\n";
    // Logits 0 to 10 in steps of 2, which are borders of 0.5, about 0.881, 0.982, 0.9975, 0.99966
    // and 0.99995.
    for (const double logit : {0.0, 2.0, 4.0, 6.0, 8.0, 10.0}) {
      const double b = 1.0 / (1.0 + std::exp(-logit));
      std::vector<TScoredScene> scenes;
      for (int k = 0; k < folds_; ++k) {
        for (const std::size_t i : EvaluationOf(entries_, k)) {
          scenes.push_back({i, k, loaded_[i].seconds, Outcome(i, b)});
        }
      }
      // Figures per category over every fold's eval scenes. The background categories are summed
      // into bg, and each one that has rises is named with its count.
      const auto cats = CategoryFigures(entries_, scenes);
      TCategoryFigures bg;
      std::string worst;
      for (const auto &[name, c] : cats) {
        if (!c.target) {
          bg.counted += c.counted;
          bg.detected += c.detected;
          bg.events += c.events;
          bg.seconds += c.seconds;
          if (c.events > 0) {
            worst += " " + name + ":" + std::to_string(c.events);
          }
        }
      }
      // A category absent from the manifest prints "-".
      const auto share = [&](const char *name) {
        const auto it = cats.find(name);
        return it == cats.end() ? std::string("-") : Percent(it->second.RecordShare());
      };
      const auto alerted = [&](const char *name) {
        const auto it = cats.find(name);
        return it == cats.end() ? std::string("-")
                                : std::to_string(it->second.alerted) + "/" + std::to_string(it->second.recordings);
      };
      out_ << "  " << Short(b) << "  " << share("flight") << "  " << share("flight+bg6") << "  " << alerted("flight")
           << "  " << Fixed(100.0 * bg.RecordShare(), 2) << " %  " << Fixed(bg.RisesPerHour(), 1)
           << (worst.empty() ? "" : "  (rises:" + worst + ")") << "\n";
    }
  }

  // Reads models_, run's borders and riseModel_, so it runs only after ChooseBorders.
  void Report(const TClassifierRun &run) const {
    out_ << "tree classifier: features \"" << gbt::kFeatureSetName << "\" (" << dim_ << " per row, a row every "
         << settings_.scoreEvery << " samples over the latest " << settings_.windowFrames << " frames of "
         << settings_.frameLen << "), " << a_.trees.rounds << " rounds of depth " << a_.trees.maxDepth << ", eta "
         << a_.trees.eta << "\n";
    for (int k = 0; k <= folds_; ++k) {
      const TModel &m = models_[static_cast<std::size_t>(k)];
      out_ << "  " << (k == folds_ ? "final model" : "fold " + std::to_string(k)) << ": " << m.recordings[0]
           << " target recordings (" << m.rows[0] << " rows), " << m.recordings[1] << " background (" << m.rows[1]
           << " rows), " << m.trees.TreeCount() << " trees, border " << Short(run.borders[static_cast<std::size_t>(k)])
           << (k == folds_ ? " (chosen on every fold's held-out records)" : " (chosen on the other folds)") << "\n";
    }
    out_ << "  false rises of the background by every fold's model: " << riseModel_.peaksLogit.size() << " scenes, "
         << Fixed(riseModel_.hours * 60.0, 1) << " min; estimate above logit " << Fixed(riseModel_.threshold, 2)
         << " an exponential tail of scale " << Fixed(riseModel_.scale, 2) << " fitted to the " << riseModel_.tailCount
         << " highest peaks\n";
    for (const auto &[name, border] : run.sensitivities) {
      out_ << "  sensitivity " << name << ": border " << Short(border) << " (estimated "
           << Fixed(EstimatedRisesPerHour(riseModel_, border), 2) << " false rises per hour)\n";
    }
    OperatingPoints();
    if (a_.verbose) {
      for (const TScoredScene &s : run.cv) {
        const TManifestEntry &e = entries_[s.entry];
        const TAlertOutcome &o = s.outcome;
        out_ << "    trees fold " << e.fold << " " << e.category << " " << o.detected << " of " << o.counted
             << " records at Detected_Drone, first "
             << (o.firstDetectedS < 0.0 ? std::string("never") : Fixed(o.firstDetectedS, 2) + " s") << ", " << o.events
             << " rises, max score " << Short(o.maxScore) << "  " << e.path << "\n";
      }
    }
    if (!a_.treesOut.empty()) {
      out_ << "wrote " << a_.treesOut << "\n";
    }
  }

  // References to the caller's arguments, settings, manifest and streams. RunTreesCrossValidation
  // builds and runs the object within one expression, so they outlive it.
  const TCrossValidationArgs &a_;
  const detection::TDetectConfig &cfg_;
  const std::vector<TManifestEntry> &entries_;
  std::ostream &out_;
  std::ostream &err_;
  // Features per row, fixed by the feature processor and used to cut every flat row vector.
  const std::size_t dim_;
  // Filled by DeriveMelCombSettings at the start of Run; gives the score times and the cadence in
  // the report.
  gbt::TMelCombSettings settings_;
  std::vector<TLoadedScene> loaded_;
  int folds_ = 0;
  std::vector<TModel> models_; // fold 0 .. K-1, then the final model
  std::vector<double> borders_;
  TFalseRiseModel riseModel_; // every fold's background by its fold's model
};

} // namespace

// An exception thrown anywhere in the run becomes one line on err and a false return, the same as
// the other failures.
bool RunTreesCrossValidation(const TCrossValidationArgs &a, const detection::TDetectConfig &cfg,
                             const std::vector<TManifestEntry> &entries, TClassifierRun &run, std::ostream &out,
                             std::ostream &err) {
  try {
    return TTreesCrossValidation(a, cfg, entries, out, err).Run(run);
  } catch (const std::exception &e) {
    err << "ormelin_train: trees: " << e.what() << "\n";
    return false;
  }
}

} // namespace train
