// Tests of the trainer against the station's own code: the saved training file loads and scores in the
// station's classifier the way the trainer weighed it, held-out scoring equals the station's channel chain,
// and the program handles good and bad input (exit status, message, no partial file).

#include "tools/train/crossval.h"
#include "tools/train/cv_report.h"
#include "tools/train/fit.h"
#include "tools/train/model.h"
#include "tools/train/station.h"
#include "tools/train/trainer.h"

#include "detection/channel_detector.h"
#include "detection/detect_config.h"
#include "detection/dtc_v2/detector.h"
#include "detection/dtc_v2/training_res.h"
#include "detection/gbt/tree_detector.h"
#include "detection/gbt/tree_model.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using train::TFeatureSet;

// Sample rate of every recording the tests write and of TestConfig's F_Smp. It equals the F_Smp in
// kDetectJson, so the written settings and the in-process config describe the same rate. Only the
// 48000 Hz file in TakesNamedHoldoutResampledAndMultichannelInput is expected to be reported as
// resampled.
constexpr int kRate = 37500;

// Settings the feature processor accepts, with a short window so that a few seconds give many scores.
constexpr const char *kDetectJson = R"({
  "pvcalk": {"NFFT": 1024, "OverlapFFT": 0.5, "N_MFCC": 6, "JJ": 12, "F_max": 10000, "F_mid": 2000,
             "F_min": 200, "F_Smp": 37500, "MF_Wnd": 30},
  "detect": {"js_train_fname": "train.json", "border": 0.5, "KK": 5, "KN": 5, "NN": 4, "M": 2,
             "IsDynamicNet": %DYN%}
})";

// Mirrors kDetectJson field by field with IsDynamicNet set from the argument. The detectors and
// CheckTrainingData built here then run on the parameters the trainer reads from the written file.
// Changing a value in one place and not the other makes the two sides test different
// configurations. With NN 4 and KK 5, one score covers 20 feature vectors.
detection::TDetectConfig TestConfig(bool dynamic) {
  detection::TDetectConfig c;
  c.NFFT = 1024;
  c.OverlapFFT = 0.5;
  c.N_MFCC = 6;
  c.JJ = 12;
  c.F_max = 10000;
  c.F_mid = 2000;
  c.F_min = 200;
  c.F_Smp = kRate;
  c.MF_Wnd = 30;
  c.border = 0.5;
  c.KK = 5;
  c.KN = 5;
  c.NN = 4;
  c.M = 2;
  c.IsDynamicNet = dynamic;
  return c;
}

TFeatureSet Cloud(std::size_t count, double shift, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  TFeatureSet set(8);
  std::vector<double> x(8);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      // Each element is a mean offset, applied to the first three dimensions only, plus unit
      // normal noise. The noise is scaled by 0.3 + shift only in dimension 4.
      x[j] = (j < 3 ? shift : 0.0) + normal(gen) * (j == 4 ? 0.3 + shift : 1.0);
    }
    set.Append(x.data());
  }
  return set;
}

// Drone-like sound: a harmonic series on f0 with a slow wobble, over weak noise, in the 16-bit range.
std::vector<double> Harmonic(double f0, double seconds, std::uint32_t seed) {
  // Fixed seed: the same call always produces the same samples, which the byte-for-byte
  // reproducibility checks depend on.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<double> s(static_cast<std::size_t>(seconds * kRate));
  double phase = 0.0;
  for (std::size_t n = 0; n < s.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    // The phase is accumulated sample by sample rather than computed as f0·t, because the
    // frequency varies over time. At f0 = 180 the step is about 2π·180/37500 ≈ 0.0302 rad. That
    // step swings by ±1% at 0.7 Hz.
    phase += 2.0 * std::numbers::pi * f0 * (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 0.7 * t)) / kRate;
    double v = 0.0;
    // Harmonics with 1/k amplitudes give a sawtooth-like spectrum. For the highest f0 used, 240
    // Hz, harmonic 25 lies at 6000 Hz. That is below the settings' F_max of 10000 and the 18750 Hz
    // Nyquist limit.
    for (int k = 1; k <= 25; ++k) {
      v += std::sin(k * phase) / k;
    }
    // The peak stays well inside ±32767 before the noise is added. WriteWav clamps anyway, so an
    // occasional overshoot only clips.
    s[n] = 5000.0 * v + noise(gen);
  }
  return s;
}

// Background-like sound: white noise, optionally coloured by a leaky integrator.
std::vector<double> Noise(double seconds, double leak, std::uint32_t seed) {
  // Seeded like Harmonic, so every run writes identical background files.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 3000.0);
  std::vector<double> s(static_cast<std::size_t>(seconds * kRate));
  double state = 0.0;
  for (double &v : s) {
    // A first-order recursion. Leak 0 gives white noise; values near 1 push the energy toward low
    // frequencies.
    state = leak * state + noise(gen);
    // The output gain (1 − leak + 0.05) offsets the integrator's growth in level and stays
    // positive even at leak 1. Worked example for leak 0: σ = 3000·1.05 = 3150. For leak 0.9: the
    // state's σ is 3000/√(1−0.81) ≈ 6880, which the 0.15 gain brings to about 1030.
    v = state * (1.0 - leak + 0.05);
  }
  return s;
}

// Writes 16-bit PCM with one WAV channel per inner vector. Every channel is read for
// channels[0].size() samples, so all channels must be at least that long.
void WriteWav(const fs::path &path, const std::vector<std::vector<double>> &channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT here returns only from this helper. The calling test goes on with the failure
  // recorded.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames(channels[0].size() * channels.size());
  for (std::size_t n = 0; n < channels[0].size(); ++n) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      // Frames are interleaved: with 4 channels, sample 10 of channel 1 goes to index 10·4 + 1 =
      // 41. Values are clamped before the cast so out-of-range values saturate at the 16-bit
      // limits.
      frames[n * channels.size() + c] = static_cast<short>(std::clamp(channels[c][n], -32768.0, 32767.0));
    }
  }
  // The count passed is frames per channel, not the total number of shorts in the buffer.
  sf_writef_short(f, frames.data(), static_cast<sf_count_t>(channels[0].size()));
  sf_close(f);
}

void ExpectClose(const std::vector<double> &a, const std::vector<double> &b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The tolerance is absolute (1e-14) for values of magnitude up to 1 and relative beyond that.
    // For b = 1000 it becomes 1e-11, enough for the few-ulp differences from rapidjson's parsing.
    EXPECT_NEAR(a[i], b[i], 1e-14 * std::max(1.0, std::abs(b[i]))) << "element " << i;
  }
}

// Expected score of the first window, from the trainer's own binning of each vector.
double ExpectedFirstScore(const train::TTrainModel &m, const detection::TDetectConfig &c, const TFeatureSet &set) {
  // A score window holds NN·KK vectors: 4·5 = 20 with TestConfig. The loop reads rows 0 to 19, so
  // the set must hold at least that many.
  const int window = c.NN * c.KK;
  double k = 0.0;
  double o = 0.0;
  double ppSum = 0.0;
  for (int p : m.pp) {
    ppSum += p;
  }
  std::vector<double> y(static_cast<std::size_t>(m.M));
  for (int i = 0; i < window; ++i) {
    train::Project(m, set.Row(static_cast<std::size_t>(i)), y.data());
    // The trainer's own binning picks the lookup from the model: the third argument is true
    // whenever the model carries mh.
    const std::int64_t bin = train::BinIndex(m, y.data(), !m.mh.empty());
    // A negative bin means the vector fell outside every bin. It adds to neither the hit count k
    // nor the weight sum o.
    if (bin >= 0) {
      k += 1.0;
      o += train::BinWeight(m, bin);
    }
  }
  // Worked example: 20 of 20 vectors binned, weights summing to 10 and ppSum 100 give
  // 20·10/(20·100) = 0.1. Fewer hits lower the score twice, through both k and o.
  return k * o / (window * ppSum);
}

class TempDir : public ::testing::Test {
protected:
  // Each test gets its own directory named from suite, test and process id, so concurrent test
  // processes do not share files. It is wiped first in case an earlier run left it behind, and
  // again in TearDown.
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("ormelin_train_" + std::string(info->test_suite_name()) + "_" + info->name() +
                                        "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  void WriteSettings(bool dynamic = false) {
    std::string text = kDetectJson;
    // Replaces the 5-character "%DYN%" placeholder with 1 or 0. kDetectJson must contain it
    // exactly once, or find returns npos and replace throws.
    text.replace(text.find("%DYN%"), 5, dynamic ? "1" : "0");
    std::ofstream(dir_ / "detect.json") << text;
  }

  // Four target and four background recordings of three seconds.
  void WriteCorpus() {
    // Four distinct fundamentals, and seeds 100+i and 200+i. Every file differs from the others,
    // yet reruns write identical bytes. The background leaks are 0, 0.3, 0.6 and 0.9, from white
    // to strongly low-pass.
    const double f0s[] = {150.0, 180.0, 210.0, 240.0};
    for (int i = 0; i < 4; ++i) {
      WriteWav(dir_ / ("t" + std::to_string(i) + ".wav"), {Harmonic(f0s[i], 3.0, 100 + i)}, kRate);
      WriteWav(dir_ / ("b" + std::to_string(i) + ".wav"), {Noise(3.0, i * 0.3, 200 + i)}, kRate);
    }
  }

  int Run(const std::vector<std::string> &args) {
    // Both streams are cleared before each run, so LastLine and the err_ checks see only this
    // run's output.
    out_.str("");
    err_.str("");
    return train::RunTrainer(args, out_, err_);
  }

  std::vector<std::string> BaseArgs() {
    // The layout is fixed, and the tests rely on it. "--target" is at index 2, with its files from
    // index 3, so inserting at begin()+3 adds targets. "--background" is followed by exactly four
    // files, and RefusesBadInput erases those five elements. The last element is always the --out
    // path.
    return {"--settings",   dir_.string() + "/", "--target",     Path("t0.wav"),    Path("t1.wav"),
            Path("t2.wav"), Path("t3.wav"),      "--background", Path("b0.wav"),    Path("b1.wav"),
            Path("b2.wav"), Path("b3.wav"),      "--out",        Path("train.json")};
  }

  std::string LastLine() const {
    std::string text = out_.str();
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    // Trailing newlines are dropped first so the final non-empty line is returned. With a single
    // line, rfind gives npos, npos + 1 wraps to 0 and the whole text is returned. Empty output
    // yields an empty string.
    return text.substr(text.rfind('\n') + 1);
  }

  // Checks the temporary name as well as the final one, so a run that died midway and left its
  // .tmp file also counts as output.
  bool NoOutput() const { return !fs::exists(dir_ / "train.json") && !fs::exists(dir_ / "train.json.tmp"); }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

using StationClassifier = TempDir;

TEST_F(StationClassifier, ScoresSavedFileAsTheTrainerWeighsIt) {
  for (const bool dynamic : {false, true}) {
    const detection::TDetectConfig c = TestConfig(dynamic);
    train::TFitOptions o;
    o.M = c.M;
    // The dynamic case also fits edges, which the loaded model carries as mh.
    o.edges = dynamic;
    train::TTrainModel m;
    train::TFitReport rep;
    std::string error;
    // 3000 shifted target vectors against 3000 unshifted background vectors, seeds 1 and 2. The
    // scoring below uses other seeds so it runs on unseen data.
    ASSERT_TRUE(train::FitModel(Cloud(3000, 1.5, 1), Cloud(3000, 0.0, 2), o, m, rep, error)) << error;
    const dtc_v2::TTrainingRes saved = train::ToTrainingRes(m);
    ASSERT_TRUE(saved.Save(Path("train.json")));

    dtc_v2::TTrainingRes loaded;
    ASSERT_TRUE(loaded.Load(Path("train.json"), dynamic));
    // The station parses numbers with rapidjson's fast default conversion: doubles agree to a few ulps.
    ExpectClose(loaded.maxX, saved.maxX);
    ExpectClose(loaded.minX, saved.minX);
    ExpectClose(loaded.X0, saved.X0);
    ExpectClose(loaded.x00, saved.x00);
    ASSERT_EQ(loaded.w.size(), saved.w.size());
    for (std::size_t r = 0; r < saved.w.size(); ++r) {
      ExpectClose(loaded.w[r], saved.w[r]);
    }
    // Loading sets PowCount itself; it is not compared against the saved value.
    EXPECT_EQ(loaded.PowCount, 1);
    ExpectClose(loaded.aabb, saved.aabb);
    ExpectClose(loaded.mh, saved.mh);
    EXPECT_EQ(loaded.pp, saved.pp);
    EXPECT_EQ(loaded.ind, saved.ind);
    EXPECT_EQ(loaded.NM, saved.NM);
    EXPECT_EQ(loaded.M, saved.M);
    // Exact equality here, unlike ExpectClose above: AsLoaded must reproduce Load's parsed weights
    // bit for bit.
    EXPECT_EQ(train::AsLoaded(saved, dynamic).w, loaded.w) << "AsLoaded gives what Load gives";
    for (const bool dense : {false, true}) {
      // An empty string means the station accepts the data, checked for both the sparse and the
      // dense lookup.
      EXPECT_EQ(dtc_v2::CheckTrainingData(c, loaded, dense), "");
    }

    // The first window's score is the one the trainer predicts from its own binning, for both lookups; the
    // target scores high and the background low.
    const TFeatureSet fresh[2] = {Cloud(400, 1.5, 11), Cloud(400, 0.0, 12)};
    double firstScore[2] = {0.0, 0.0};
    for (const bool dense : {false, true}) {
      for (int cls = 0; cls < 2; ++cls) {
        // A fresh detector for every class and lookup, so no vectors from a previous run are in
        // its window.
        dtc_v2::TDetector det(c, loaded, dense);
        dtc_v2::TResRecord r;
        std::vector<double> v;
        int produced = 0;
        // Exactly one window's worth of vectors (20). The detector must emit exactly one score, on
        // the last of them.
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.NN) * static_cast<std::size_t>(c.KK); ++i) {
          v.assign(fresh[cls].Row(i), fresh[cls].Row(i) + 8);
          produced += det.proc_one_pvector(v, r) ? 1 : 0;
        }
        ASSERT_EQ(produced, 1);
        // The station's score must match the trainer's prediction to within 1e-9. firstScore keeps
        // the dense run's value, which must agree with the same prediction.
        EXPECT_NEAR(r.score, ExpectedFirstScore(m, c, fresh[cls]), 1e-9) << "dynamic " << dynamic;
        firstScore[cls] = r.score;
      }
    }
    // The target's first score must exceed three times the background's, for both the fixed and
    // the dynamic model.
    EXPECT_GT(firstScore[0], 3.0 * firstScore[1]) << "dynamic " << dynamic;
  }
}

TEST(ScoreRecording, MatchesTheStationChannelChain) {
  const detection::TDetectConfig c = TestConfig(false);
  const std::vector<double> target = Harmonic(180.0, 3.0, 1);
  const std::vector<double> background = Noise(3.0, 0.5, 2);
  train::TFeatureSet ft(8);
  train::TFeatureSet fb(8);
  // AppendFinite feeds the extracted features into the training sets; the model fitted here is
  // scored on other sound below.
  train::AppendFinite(train::ExtractFeatures(c, target), ft);
  train::AppendFinite(train::ExtractFeatures(c, background), fb);
  train::TFitOptions o;
  train::TTrainModel m;
  train::TFitReport rep;
  std::string error;
  ASSERT_TRUE(train::FitModel(ft, fb, o, m, rep, error)) << error;
  const dtc_v2::TTrainingRes t = train::ToTrainingRes(m);

  std::vector<double> mixed = Noise(2.0, 0.2, 3);
  const std::vector<double> tail = Harmonic(200.0, 2.0, 4);
  // Two seconds of coloured noise followed by two seconds of a 200 Hz series not seen in training:
  // 150000 samples in all. The scores cross from background to target.
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  // 0.05 is a low border; 1e300 is one no score can reach. The trainer's scores must equal the
  // channel chain's under both borders.
  for (const double border : {0.05, 1e300}) {
    detection::TDetectConfig cb = c;
    cb.border = border;
    detection::TChannelDetector chain(cb, t, false);
    std::vector<double> expected;
    double score = 0.0;
    for (double x : mixed) {
      // PushSample returns true only on samples where the chain finishes a score. Collecting those
      // gives the station's score sequence.
      if (chain.PushSample(x, score)) {
        expected.push_back(score);
      }
    }
    const std::vector<double> got = train::ScoreRecording(c, t, border, train::ExtractFeatures(c, mixed));
    ASSERT_FALSE(expected.empty());
    // Exact equality of doubles: the trainer must run the same arithmetic in the same order as the
    // station's chain.
    EXPECT_EQ(got, expected) << "border " << border;
  }
}

using RunTrainer = TempDir;

TEST_F(RunTrainer, TrainsOnSeparableRecordingsAndReportsHeldOutFigures) {
  WriteSettings();
  WriteCorpus();
  // Exit status 0 and nothing on err_ for a good run; the summary is expected as JSON on the last
  // line of out_.
  ASSERT_EQ(Run(BaseArgs()), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  rapidjson::Document doc;
  doc.Parse(LastLine().c_str());
  ASSERT_TRUE(doc.IsObject()) << LastLine();
  for (const char *key : {"detection_rate", "false_alarm_rate", "auc", "border"}) {
    ASSERT_TRUE(doc.HasMember(key) && doc[key].IsNumber()) << key;
  }
  // held_out is true because the default run keeps one recording per class aside. The figures
  // below are therefore measured on unseen recordings.
  EXPECT_TRUE(doc["held_out"].GetBool());
  EXPECT_GE(doc["detection_rate"].GetDouble(), 0.9);
  EXPECT_LE(doc["false_alarm_rate"].GetDouble(), 0.01);
  EXPECT_GT(doc["auc"].GetDouble(), 0.95);
  EXPECT_GT(doc["border"].GetDouble(), 0.0);
  // One of four recordings per class is held out by default.
  EXPECT_NE(out_.str().find("target: 3 recordings for training"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("background: 3 recordings for training"), std::string::npos) << out_.str();

  dtc_v2::TTrainingRes t;
  ASSERT_TRUE(t.Load(Path("train.json"), false));
  EXPECT_EQ(dtc_v2::CheckTrainingData(TestConfig(false), t, false), "");
  EXPECT_FALSE(fs::exists(dir_ / "train.json.tmp"));

  // Same seed, same file: the run is reproducible.
  const std::string first = (std::stringstream() << std::ifstream(Path("train.json")).rdbuf()).str();
  ASSERT_EQ(Run(BaseArgs()), 0) << err_.str();
  EXPECT_EQ((std::stringstream() << std::ifstream(Path("train.json")).rdbuf()).str(), first);
}

TEST_F(RunTrainer, TakesNamedHoldoutResampledAndMultichannelInput) {
  WriteSettings(true);
  WriteCorpus();
  // A 48 kHz target and a four-channel file whose channel 1 holds a target sound.
  const std::vector<double> t48 = [] {
    // A 48 kHz, 170 Hz harmonic series with no wobble or noise. Only its rate differs from the
    // corpus, which makes the trainer resample it.
    std::vector<double> s(static_cast<std::size_t>(3.0 * 48000));
    for (std::size_t n = 0; n < s.size(); ++n) {
      double v = 0.0;
      for (int k = 1; k <= 25; ++k) {
        v += std::sin(2.0 * std::numbers::pi * 170.0 * k * static_cast<double>(n) / 48000) / k;
      }
      s[n] = 5000.0 * v;
    }
    return s;
  }();
  WriteWav(dir_ / "t48.wav", {t48}, 48000);
  const std::vector<double> quiet(static_cast<std::size_t>(3 * kRate), 0.0);
  // Four channels: noise, a 190 Hz target and two silent channels. "--channel 1" below picks the
  // target channel.
  WriteWav(dir_ / "quad.wav", {Noise(3.0, 0.1, 9), Harmonic(190.0, 3.0, 10), quiet, quiet}, kRate);
  WriteWav(dir_ / "rb.wav", {Noise(3.0, 0.6, 11)}, kRate);

  std::vector<std::string> args = BaseArgs();
  // Inserted right after "--target", so t48.wav and quad.wav join the target list.
  args.insert(args.begin() + 3, {Path("t48.wav"), Path("quad.wav")});
  // quad.wav and b3.wav are named as the held-out recordings. rb.wav is scored only for the
  // report_background figures.
  args.insert(args.end(), {"--holdout", Path("quad.wav"), Path("b3.wav"), "--channel", "1", "--report-background",
                           Path("rb.wav"), "--verbose"});
  ASSERT_EQ(Run(args), 0) << err_.str();
  const std::string text = out_.str();
  EXPECT_NE(text.find("resampled " + Path("t48.wav") + " from 48000 Hz"), std::string::npos) << text;
  EXPECT_NE(text.find("held out: target     " + Path("quad.wav")), std::string::npos) << text;
  EXPECT_NE(text.find("held out: background " + Path("b3.wav")), std::string::npos) << text;
  EXPECT_NE(text.find("report background: "), std::string::npos) << text;
  rapidjson::Document doc;
  doc.Parse(LastLine().c_str());
  ASSERT_TRUE(doc.IsObject()) << LastLine();
  EXPECT_TRUE(doc.HasMember("report_background_false_alarm_rate"));
  EXPECT_GE(doc["detection_rate"].GetDouble(), 0.9);

  dtc_v2::TTrainingRes t;
  ASSERT_TRUE(t.Load(Path("train.json"), true));
  // Dynamic settings make the saved model carry mh. Its expected size is written as the product
  // 2·17.
  EXPECT_EQ(t.mh.size(), 2U * 17U);
}

TEST_F(RunTrainer, RefusesBadInputWithOneLineAndNoFile) {
  WriteSettings();
  WriteCorpus();
  std::ofstream(dir_ / "garbage.wav") << "not a sound file";
  const std::vector<double> quiet(static_cast<std::size_t>(kRate), 0.0);
  WriteWav(dir_ / "quad.wav", {quiet, quiet, quiet, quiet}, kRate);
  WriteWav(dir_ / "short.wav", {Noise(0.2, 0.0, 5)}, kRate);

  struct TCase {
    const char *what;
    // Status 2 is expected for command-line errors and status 1 for failures found while reading
    // or training on the data.
    std::vector<std::string> extra; // replaces the background list when it starts with "--background"
    int status;
    const char *message;
  };
  const std::vector<TCase> cases = {
      {"unreadable file", {"--background", Path("garbage.wav")}, 1, "garbage.wav: cannot read sound file"},
      {"missing file", {"--background", Path("none.wav")}, 1, "none.wav: cannot read sound file"},
      {"multichannel without --channel", {"--background", Path("quad.wav")}, 1, "choose one with --channel"},
      {"channel beyond the file", {"--channel", "7"}, 0, nullptr},
      {"background class too short", {"--background", Path("short.wav")}, 1, "too little background training data"},
      {"empty class", {"--background"}, 2, "--background needs at least one FILE"},
      {"unknown option", {"--frobnicate"}, 2, "unknown argument --frobnicate"},
      {"bad number", {"--nm", "many"}, 2, "--nm takes"},
      {"holdout not listed", {"--holdout", Path("other.wav")}, 2, "is not among"},
      {"everything held out",
       {"--holdout", Path("b0.wav"), Path("b1.wav"), Path("b2.wav"), Path("b3.wav")},
       1,
       "every background recording is held out"},
      {"file in both classes", {"--report-background", Path("t0.wav")}, 2, "listed twice"},
  };
  for (const TCase &tc : cases) {
    std::vector<std::string> args = BaseArgs();
    // Erasing five elements removes "--background" and its four files. Appending the case's
    // "--background …" then replaces the whole class. For "empty class" this leaves the flag with
    // no file after it.
    if (!tc.extra.empty() && tc.extra[0] == "--background") {
      const auto bg = std::find(args.begin(), args.end(), "--background");
      args.erase(bg, bg + 5);
    }
    args.insert(args.end(), tc.extra.begin(), tc.extra.end());
    // The earlier case's output is removed, so NoOutput reflects only this run.
    fs::remove(dir_ / "train.json");
    const int status = Run(args);
    EXPECT_EQ(status, tc.status) << tc.what << ": " << err_.str();
    // A case with no message only checks the exit status. For "--channel 7" with mono files that
    // status is success.
    if (tc.message == nullptr) {
      continue; // mono files ignore --channel
    }
    EXPECT_NE(err_.str().find(tc.message), std::string::npos) << tc.what << ": " << err_.str();
    const std::string err = err_.str();
    // Every refusal must be exactly one line on err_.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << tc.what << ": " << err;
    EXPECT_TRUE(NoOutput()) << tc.what;
  }

  // Settings the processor cannot run on, or none at all.
  std::ofstream(dir_ / "detect.json") << R"({"pvcalk": {"NFFT": 1000}, "detect": {}})";
  // NFFT 1000 is refused with status 1 and a message naming the settings file and the value. With
  // the file removed, the message changes but the status does not.
  EXPECT_EQ(Run(BaseArgs()), 1);
  EXPECT_NE(err_.str().find("detect.json: \"NFFT\" 1000"), std::string::npos) << err_.str();
  fs::remove(dir_ / "detect.json");
  EXPECT_EQ(Run(BaseArgs()), 1);
  EXPECT_NE(err_.str().find("cannot read the settings file"), std::string::npos) << err_.str();
  EXPECT_TRUE(NoOutput());
}

TEST_F(RunTrainer, FailedRunLeavesAnEarlierTrainingFileUntouched) {
  WriteSettings();
  WriteCorpus();
  std::ofstream(dir_ / "train.json") << "earlier";
  std::vector<std::string> args = BaseArgs();
  // A report-background file that does not exist fails the run only after the other inputs were
  // given, yet train.json must keep "earlier".
  args.insert(args.end(), {"--report-background", Path("missing.wav")});
  EXPECT_EQ(Run(args), 1);
  EXPECT_EQ((std::stringstream() << std::ifstream(Path("train.json")).rdbuf()).str(), "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "train.json.tmp"));

  // An output directory that does not exist is refused before any work.
  args = BaseArgs();
  // The last argument is the --out path; its parent directory does not exist.
  args.back() = Path("nowhere/train.json");
  EXPECT_EQ(Run(args), 1);
  EXPECT_NE(err_.str().find("no directory"), std::string::npos) << err_.str();
}

TEST_F(RunTrainer, SingleRecordingPerClassIsSplitInTime) {
  WriteSettings();
  WriteWav(dir_ / "t.wav", {Harmonic(180.0, 6.0, 1)}, kRate);
  WriteWav(dir_ / "b.wav", {Noise(6.0, 0.3, 2)}, kRate);
  // The settings directory is given without the trailing slash BaseArgs adds, and the run still
  // succeeds.
  ASSERT_EQ(Run({"--settings", dir_.string(), "--target", Path("t.wav"), "--background", Path("b.wav"), "--out",
                 Path("train.json")}),
            0)
      << err_.str();
  // With one recording per class, the default hold-out is the last 25 % of the recording in time.
  EXPECT_NE(out_.str().find("held out: target     " + Path("t.wav") + " (last 25 %)"), std::string::npos) << out_.str();
  rapidjson::Document doc;
  doc.Parse(LastLine().c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_TRUE(doc["held_out"].GetBool());

  // With no hold-out the report says its figures come from the training recordings.
  ASSERT_EQ(Run({"--settings", dir_.string(), "--target", Path("t.wav"), "--background", Path("b.wav"), "--out",
                 Path("train.json"), "--holdout-share", "0"}),
            0)
      << err_.str();
  // With --holdout-share 0 nothing is held out: the report marks its figures "(optimistic)" and
  // held_out becomes false.
  EXPECT_NE(out_.str().find("(optimistic)"), std::string::npos);
  doc.Parse(LastLine().c_str());
  EXPECT_FALSE(doc["held_out"].GetBool());
}

TEST(SummariseAlerts, CountsRecordsAfterTheFirstThreeAndRisesToDetected) {
  const double border = 0.001;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Channel 2 is high from record 1 on; at record 6 it drops for two records, then rises again.
  std::vector<std::array<double, 4>> r;
  for (int n = 0; n < 12; ++n) {
    const bool high = n >= 1 && n != 6 && n != 7;
    // Four channels per record. Channel 1 is NaN throughout, and channel 3 stays under the border.
    // Only channel 2 crosses, at 0.002, so the alert follows channel 2 alone.
    r.push_back({0.0, nan, high ? 0.002 : border, 0.0005});
  }
  std::vector<double> times;
  for (int n = 0; n < 12; ++n) {
    // Record n is stamped 1.5 + 0.25·n s, so record 3 is at 2.25 s.
    times.push_back(1.5 + 0.25 * n);
  }
  const train::TAlertOutcome o = train::SummariseAlerts(r, times, border);
  EXPECT_EQ(o.records, 12U);
  // Twelve records, minus the first three, leave 9 counted.
  EXPECT_EQ(o.counted, 9U);
  // Level 2 at records 3, 4, 5 and again from record 10 (three highs: 8, 9, 10) to 11.
  EXPECT_EQ(o.detected, 5U);
  EXPECT_EQ(o.events, 2U);
  EXPECT_DOUBLE_EQ(o.firstDetectedS, times[3]);
  EXPECT_DOUBLE_EQ(o.maxScore, 0.002); // NaN is no score

  // A score equal to the border is low, as in the union engine; no records, no detection.
  const train::TAlertOutcome flat = train::SummariseAlerts({r.size(), {border, border, border, border}}, times, border);
  EXPECT_EQ(flat.detected, 0U);
  EXPECT_EQ(flat.firstDetectedS, -1.0);
  // An empty record list gives zero records and no failure.
  EXPECT_EQ(train::SummariseAlerts({}, {}, border).records, 0U);
}

TEST(ScoreTimeS, IsWhenTheStationChainEmitsTheScore) {
  detection::TDetectConfig c = TestConfig(false);
  // 512 is NFFT·(1 − OverlapFFT) = 1024·0.5, the step between spectra under TestConfig.
  const int hop = 512;
  // Cut a recording just before and just after the predicted instant of score 7: it must hold 7, then 8 scores.
  const double t7 = train::ScoreTimeS(c, hop, 7);
  train::TTrainModel m;
  m.M = 2;
  // The lambda reports fit failure with EXPECT_TRUE, because ASSERT cannot be used in a function
  // that returns a value. m is captured by reference, so M = 2 set above reaches FitModel.
  const dtc_v2::TTrainingRes t = [&] {
    TFeatureSet ft = Cloud(400, 2.0, 1);
    TFeatureSet fb = Cloud(400, 0.0, 2);
    train::TFitOptions o;
    train::TFitReport rep;
    std::string error;
    EXPECT_TRUE(train::FitModel(ft, fb, o, m, rep, error)) << error;
    return train::ToTrainingRes(m);
  }();
  const std::vector<double> sound = Noise(4.0, 0.2, 7);
  for (const auto &[samples, scores] :
       {std::pair{static_cast<std::size_t>(t7 * kRate) - 1, 7U}, std::pair{static_cast<std::size_t>(t7 * kRate), 8U}}) {
    const std::vector<double> cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(samples));
    // Border 1e300 keeps the scoring independent of alerts; only the number of scores is checked.
    EXPECT_EQ(train::ScoreRecording(c, t, 1e300, train::ExtractFeatures(c, cut)).size(), scores) << samples;
  }
}

// Two folds of harmonic targets and noise backgrounds; each fold's eval scenes are four-channel files.
class RunTrainerManifest : public TempDir {
protected:
  // Writes four pairs of recordings. i % 2 puts pairs 0 and 2 in fold 0 and pairs 1 and 3 in fold
  // 1. Each manifest line reads: class, role, fold, name, category, path. Eval files are
  // four-channel, with targets at 1.03·f0 so they differ from the training sound. The manifest
  // text is returned so tests can append bad lines to it.
  std::string WriteTwoFoldManifest() {
    WriteSettings();
    const double f0s[] = {150.0, 180.0, 210.0, 240.0};
    std::ostringstream man;
    for (int i = 0; i < 4; ++i) {
      const int fold = i % 2;
      const std::string t = "t" + std::to_string(i);
      const std::string b = "b" + std::to_string(i);
      WriteWav(dir_ / (t + ".wav"), {Harmonic(f0s[i], 3.0, 100 + i)}, kRate);
      WriteWav(dir_ / (b + ".wav"), {Noise(3.0, i * 0.3, 200 + i)}, kRate);
      std::vector<std::vector<double>> te, be;
      for (int ch = 0; ch < 4; ++ch) {
        te.push_back(Harmonic(f0s[i] * 1.03, 3.0, 300 + 4 * i + ch));
        be.push_back(Noise(3.0, i * 0.3, 400 + 4 * i + ch));
      }
      WriteWav(dir_ / ("e" + t + ".wav"), te, kRate);
      WriteWav(dir_ / ("e" + b + ".wav"), be, kRate);
      man << "target train " << fold << " " << t << " flight " << Path(t + ".wav") << "\n"
          << "background train " << fold << " " << b << " outdoor " << Path(b + ".wav") << "\n"
          << "target eval " << fold << " " << t << " flight " << Path("e" + t + ".wav") << "\n"
          << "background eval " << fold << " " << b << " outdoor " << Path("e" + b + ".wav") << "\n";
    }
    std::ofstream(dir_ / "manifest.txt") << man.str();
    return man.str();
  }
};

TEST_F(RunTrainerManifest, CrossValidatesPerFoldAndWritesTheFinalModel) {
  std::ostringstream man;
  man << WriteTwoFoldManifest();
  const std::vector<std::string> args = {"--settings", dir_.string() + "/", "--manifest", Path("manifest.txt"),
                                         "--out",      Path("train.json"),  "--jobs",     "2"};
  // Each fold trains on its own two targets, and the final model on all four. The "flight"
  // category covers the four target eval files.
  ASSERT_EQ(Run(args), 0) << err_.str();
  const std::string text = out_.str();
  for (const char *line : {"fold 0: trained on 2 target", "fold 1: trained on 2 target",
                           "final model: trained on 4 target", "flight: 4 recordings"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  rapidjson::Document doc;
  doc.Parse(LastLine().c_str());
  ASSERT_TRUE(doc.IsObject()) << LastLine();
  EXPECT_GT(doc["border"].GetDouble(), 0.0);
  EXPECT_GE(doc["detection_rate"].GetDouble(), 0.9);
  EXPECT_LE(doc["false_alarm_rate"].GetDouble(), 0.01);
  ASSERT_TRUE(doc["cross_validation"].HasMember("flight"));
  // No flight eval recording may go without a detection.
  EXPECT_EQ(doc["cross_validation"]["flight"]["never_detected"].GetUint64(), 0U);
  dtc_v2::TTrainingRes t;
  ASSERT_TRUE(t.Load(Path("train.json"), false));
  EXPECT_EQ(dtc_v2::CheckTrainingData(TestConfig(false), t, false), "");

  // Each fold's model and border for the station's own replay of the fold.
  fs::create_directories(dir_ / "folds");
  std::vector<std::string> withFolds = args;
  // --fold-dir adds one model file per fold and a borders file for the folds and the final model.
  withFolds.insert(withFolds.end(), {"--fold-dir", Path("folds")});
  ASSERT_EQ(Run(withFolds), 0) << err_.str();
  EXPECT_TRUE(t.Load(Path("folds/fold-0.json"), false));
  EXPECT_TRUE(t.Load(Path("folds/fold-1.json"), false));
  std::ifstream borders(dir_ / "folds" / "borders.txt");
  std::string name;
  double border = 0.0;
  std::vector<std::string> names;
  // borders.txt is read as name–border pairs; each border must be positive and the names must be
  // 0, 1 and final, in that order.
  while (borders >> name >> border) {
    names.push_back(name);
    EXPECT_GT(border, 0.0) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "final"}));
  // --fold-dir without --manifest is a command-line error (status 2).
  EXPECT_EQ(Run({"--settings", dir_.string() + "/", "--target", Path("t0.wav"), "--background", Path("b0.wav"), "--out",
                 Path("x.json"), "--fold-dir", Path("folds")}),
            2);
  EXPECT_NE(err_.str().find("--fold-dir needs --manifest"), std::string::npos) << err_.str();

  // Same input, same file, whatever the thread count.
  const std::string first = (std::stringstream() << std::ifstream(Path("train.json")).rdbuf()).str();
  std::vector<std::string> oneJob = args;
  // Replacing the last argument, the value after --jobs, runs with one thread. The output file
  // must match the two-thread run byte for byte.
  oneJob.back() = "1";
  ASSERT_EQ(Run(oneJob), 0) << err_.str();
  EXPECT_EQ((std::stringstream() << std::ifstream(Path("train.json")).rdbuf()).str(), first);

  // A mono eval file, a group leaking across folds, or a manifest beside --target: one line, no file.
  struct TCase {
    std::string extraLine;
    std::vector<std::string> extraArgs;
    int status;
    const char *message;
  };
  const std::vector<TCase> cases = {
      {"target eval 0 t0 flight " + Path("t0.wav"), {}, 1, "an eval recording must be a four-channel recording"},
      {"target train 1 t0+b1 flight " + Path("t1.wav"), {}, 1, "recording t0 is in fold 0"},
      {"", {"--target", Path("t0.wav")}, 2, "--manifest lists every recording"},
      {"", {"--manifest", Path("none.txt")}, 1, "cannot read the manifest"},
  };
  for (const TCase &tc : cases) {
    // The manifest is rewritten from the good text plus one extra line for each case, so bad lines
    // do not pile up across cases.
    std::ofstream(dir_ / "manifest.txt") << man.str() << tc.extraLine << "\n";
    fs::remove(dir_ / "train.json");
    std::vector<std::string> a = args;
    a.insert(a.end(), tc.extraArgs.begin(), tc.extraArgs.end());
    EXPECT_EQ(Run(a), tc.status) << tc.message << ": " << err_.str();
    EXPECT_NE(err_.str().find(tc.message), std::string::npos) << err_.str();
    const std::string err = err_.str();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(NoOutput()) << tc.message;
  }
}

// Both classifiers side by side: each fold's trees and border, the final model readable by the station, the
// figures per category for both, and the classifier to ship.
TEST_F(RunTrainerManifest, CrossValidatesTheTreesBesideTheHistogram) {
  WriteTwoFoldManifest();
  fs::create_directories(dir_ / "folds");
  // Trains the histogram and the trees on the same folds. Tree models and the trees' borders go to
  // their own files. --max-false-rises 0 is passed to the trainer.
  const std::vector<std::string> args = {"--settings",
                                         dir_.string() + "/",
                                         "--manifest",
                                         Path("manifest.txt"),
                                         "--out",
                                         Path("train.json"),
                                         "--jobs",
                                         "2",
                                         "--classifier",
                                         "both",
                                         "--trees-out",
                                         Path("trees.json"),
                                         "--fold-dir",
                                         Path("folds"),
                                         "--tree-rounds",
                                         "40",
                                         "--max-false-rises",
                                         "0"};
  ASSERT_EQ(Run(args), 0) << err_.str();
  const std::string text = out_.str();
  EXPECT_NE(text.find("| category | recordings | histogram: alerted"), std::string::npos) << text;
  EXPECT_NE(text.find("| trees: alerted"), std::string::npos) << text;
  EXPECT_NE(text.find("| flight | 4 | "), std::string::npos) << text;
  rapidjson::Document doc;
  doc.Parse(LastLine().c_str());
  ASSERT_TRUE(doc.IsObject()) << LastLine();
  ASSERT_TRUE(doc.HasMember("trees") && doc["trees"].IsObject());
  const auto &trees = doc["trees"];
  EXPECT_GT(trees["border"].GetDouble(), 0.0);
  EXPECT_LT(trees["border"].GetDouble(), 1.0);
  // Two recordings per class and fold are too few for trees to generalise well; the figures only need to be
  // those of real classification (most flights found), counted per category.
  EXPECT_GE(trees["detection_rate"].GetDouble(), 0.5) << LastLine();
  EXPECT_GE(trees["cross_validation"]["flight"]["alerted"].GetUint64(), 3U);
  EXPECT_TRUE(trees["cross_validation"]["outdoor"].HasMember("false_alarms_per_hour"));
  ASSERT_TRUE(doc.HasMember("ship") && doc["ship"].IsString());

  // The station reads every model the trainer wrote.
  for (const char *file : {"trees.json", "folds/trees-fold-0.json", "folds/trees-fold-1.json"}) {
    gbt::TTreeModel m;
    EXPECT_EQ(m.Load(Path(file)), "") << file;
    EXPECT_EQ(gbt::CheckTreeModel(m), "") << file;
  }
  std::ifstream borders(dir_ / "folds" / "trees-borders.txt");
  std::string name;
  double border = 0.0;
  std::vector<std::string> names;
  while (borders >> name >> border) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "final"}));

  // Same rows, same model bytes.
  const std::string first = (std::stringstream() << std::ifstream(Path("trees.json")).rdbuf()).str();
  // A second run with the same arguments must write identical tree bytes.
  ASSERT_EQ(Run(args), 0) << err_.str();
  EXPECT_EQ((std::stringstream() << std::ifstream(Path("trees.json")).rdbuf()).str(), first);

  // The trees alone: --out names the model.
  ASSERT_EQ(Run({"--settings", dir_.string() + "/", "--manifest", Path("manifest.txt"), "--out", Path("only.json"),
                 "--classifier", "trees", "--tree-rounds", "20"}),
            0)
      << err_.str();
  gbt::TTreeModel only;
  EXPECT_EQ(only.Load(Path("only.json")), "");

  // Trees without a manifest, and an unknown classifier name, are both refused with status 2.
  EXPECT_EQ(Run({"--settings", dir_.string() + "/", "--target", Path("t0.wav"), "--background", Path("b0.wav"), "--out",
                 Path("x.json"), "--classifier", "trees"}),
            2);
  EXPECT_NE(err_.str().find("need --manifest"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"--settings", dir_.string() + "/", "--manifest", Path("manifest.txt"), "--out", Path("x.json"),
                 "--classifier", "forest"}),
            2);
  EXPECT_NE(err_.str().find("--classifier takes histogram, trees or both"), std::string::npos) << err_.str();
}

TEST(CategoryFigures, CountsAlertedRecordingsFirstAlertsAndRisesPerHour) {
  // Entries 0 and 1 are flight targets; entries 2 and 3 are rain background. Each scene has 900 s
  // and 100 counted records.
  std::vector<train::TManifestEntry> entries(4);
  entries[0].target = entries[1].target = true;
  entries[0].category = entries[1].category = "flight";
  entries[2].category = entries[3].category = "rain";
  std::vector<train::TScoredScene> scenes(4);
  for (std::size_t i = 0; i < 4; ++i) {
    scenes[i].entry = i;
    scenes[i].seconds = 900.0;
    scenes[i].outcome.counted = 100;
  }
  scenes[0].outcome.detected = 80;
  scenes[0].outcome.firstDetectedS = 1.8;
  scenes[0].outcome.events = 2;
  scenes[2].outcome.detected = 1;
  scenes[2].outcome.events = 1;
  scenes[2].outcome.firstDetectedS = 4.0;
  const auto cats = train::CategoryFigures(entries, scenes);
  const train::TCategoryFigures &f = cats.at("flight");
  // Flight: one of two recordings alerted, 80 of 200 records detected, so AlertedShare is 0.5 and
  // RecordShare 0.4.
  EXPECT_EQ(f.alerted, 1U);
  EXPECT_DOUBLE_EQ(f.AlertedShare(), 0.5);
  EXPECT_DOUBLE_EQ(f.RecordShare(), 0.4);
  const train::TCategoryFigures &r = cats.at("rain");
  // Rain: 1 of 200 records detected gives 0.005. One rise over 2·900 s = half an hour gives 2 per
  // hour.
  EXPECT_DOUBLE_EQ(r.RecordShare(), 0.005);
  EXPECT_DOUBLE_EQ(r.RisesPerHour(), 2.0) << "one rise in half an hour";

  // The expected values fit the element at position p·(n−1) of the sorted list. For {1,2,3} at 0.5
  // that is position 1, giving 2. For 11 values at 0.9, position 9 gives 10. An empty list yields
  // −1.
  EXPECT_DOUBLE_EQ(train::Quantile({3.0, 1.0, 2.0}, 0.5), 2.0);
  EXPECT_DOUBLE_EQ(train::Quantile({1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0}, 0.9), 10.0);
  EXPECT_DOUBLE_EQ(train::Quantile({5.0}, 0.9), 5.0);
  EXPECT_EQ(train::Quantile({}, 0.5), -1.0);
}

} // namespace
