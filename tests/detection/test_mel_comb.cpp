// The tree classifier's window features against straightforward computations of their formulas (direct DFT,
// naive triangular weights, sorted medians, a cosine-sum cepstrum), plus their cadence, settings and edge cases.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/gbt/mel_comb.h"
#include "detection_test_support.h"

namespace gbt {

// Reads the per-frame state the rows are built from.
class TMelCombFeaturesPeer {
public:
  // Static readers of the features' internal state, so tests can check per-frame results between
  // rows.
  static const std::vector<double> &Mel(const TMelCombFeatures &f) { return f.mel_; }
  static const std::vector<double> &Power(const TMelCombFeatures &f) { return f.power_; }
  static const std::vector<double> &White(const TMelCombFeatures &f) { return f.white_; }
  static std::int32_t WhiteLo(const TMelCombFeatures &f) { return f.wLo_; }
  static std::int64_t Frames(const TMelCombFeatures &f) { return f.frames_; }
  static double LastF0Log2(const TMelCombFeatures &f) {
    // scalarRing_ holds one entry per window frame at slot frame % windowFrames, so the latest
    // frame, number frames_ - 1, sits at (frames_ - 1) % windowFrames; with 53 window frames,
    // frames_ = 54 reads slot 0.
    return f.scalarRing_[static_cast<std::size_t>((f.frames_ - 1) % f.s_.windowFrames)].f0Log2;
  }
  // The window's mean log power spectrum, dB, bins 0 .. frameLen / 2.
  static std::vector<double> MeanLogSpectrum(const TMelCombFeatures &f) {
    std::vector<double> m(f.logSum_.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
      // logSum_ holds the window's summed log spectra scaled by 2^20; dividing by 2^20 and by the
      // window's frame count gives the mean in dB.
      m[k] = f.logSum_[k] / (1048576.0 * f.s_.windowFrames);
    }
    return m;
  }
};

} // namespace gbt

namespace {

using gbt::TMelCombFeatures;
using gbt::TMelCombFeaturesPeer;
using Peer = TMelCombFeaturesPeer;

// Sample rate used to synthesise the test series and to turn quefrencies and tone frequencies into
// samples.
constexpr double kFs = 37500.0;
constexpr double kFloor = 1e-3; // added to every power before its logarithm

// The station's shipped cadence (NFFT 2048, hop 512, KK 10, NN 11).
detection::TDetectConfig Shipped() { return dtest::TreesConfig("unused.json"); }

std::size_t Index(const std::string &name) {
  const auto &n = TMelCombFeatures::FeatureNames();
  // A name absent from the list gives FeatureNames().size().
  return static_cast<std::size_t>(std::find(n.begin(), n.end(), name) - n.begin());
}

// Harmonic series of fundamentals f0s (amplitude 3000 / h, h <= harmonics) plus Gaussian noise, 16-bit values.
std::vector<double> Series(std::size_t n, const std::vector<double> &f0s, int harmonics, double noise,
                           unsigned seed = 3, double fs = kFs) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, noise);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = nd(gen);
    for (const double f0 : f0s) {
      for (int h = 1; h <= harmonics; ++h) {
        // Harmonic h starts at phase h radians.
        v += 3000.0 / h * std::sin(2.0 * std::numbers::pi * f0 * h * static_cast<double>(i) / fs + h);
      }
    }
    x[i] = std::round(v);
  }
  return x;
}

// Every row of x fed in blocks of `block`, with the count of samples consumed when each completed.
std::vector<std::vector<float>> Rows(TMelCombFeatures &f, const std::vector<double> &x, std::size_t block,
                                     std::vector<std::int64_t> *at = nullptr) {
  std::vector<std::vector<float>> rows;
  std::int64_t consumed = 0;
  for (std::size_t pos = 0; pos < x.size();) {
    const std::size_t n = std::min(block, x.size() - pos);
    std::size_t done = 0;
    while (done < n) {
      bool ready = false;
      // Consume may take fewer samples than offered, stopping where a row completes, so the row is
      // read before more is fed and the loop offers the rest again.
      const std::size_t used = f.Consume(x.data() + pos + done, n - done, ready);
      done += used;
      consumed += static_cast<std::int64_t>(used);
      if (ready) {
        rows.push_back(f.Row());
        if (at != nullptr) {
          // at records the running total of consumed samples at each row, which does not depend on
          // the block size.
          at->push_back(consumed);
        }
      }
    }
    pos += n;
  }
  return rows;
}

// ---- Settings ---------------------------------------------------------------------------------------------

TEST(TMelCombSettings, FollowsTheHistogramClassifiersCadence) {
  gbt::TMelCombSettings s;
  ASSERT_EQ(gbt::DeriveMelCombSettings(Shipped(), s), "");
  EXPECT_EQ(s.firstScoreAt, 57856); // 2048 + (11 * 10 - 1) * 512
  // One row every KK hops: 10 x 512 = 5120 samples.
  EXPECT_EQ(s.scoreEvery, 5120);
  EXPECT_EQ(s.windowFrames, 53); // frames complete at 4096 + f * 1024 <= 57856
  EXPECT_EQ(s.bandHiHz, 12000.0);

  detection::TDetectConfig c = Shipped();
  // A second cadence: rate 16000, band top 7000, hop 1024, KK 2, NN 3.
  c.F_Smp = 16000;
  c.F_max = 7000;
  c.OverlapFFT = 0.5; // hop 1024
  c.KK = 2;
  c.NN = 3;
  ASSERT_EQ(gbt::DeriveMelCombSettings(c, s), "");
  // 2048 + (3 x 2 - 1) x 1024 = 7168, by the same formula as the shipped case.
  EXPECT_EQ(s.firstScoreAt, 2048 + 5 * 1024);
  // KK hops of 1024.
  EXPECT_EQ(s.scoreEvery, 2048);
  // Frames complete at 4096 + f x 1024, which stays within 7168 for f = 0 .. 3: four frames.
  EXPECT_EQ(s.windowFrames, 4);
  EXPECT_DOUBLE_EQ(s.bandHiHz, 7200.0);
}

TEST(TMelCombSettings, RefusesUnusableSettingsNamingTheKey) {
  struct TCase {
    const char *why;
    void (*edit)(detection::TDetectConfig &);
    const char *expect;
  };
  // Each case changes one key of the shipped settings; the refusal must start with that key
  // quoted, followed by its value.
  const TCase cases[] = {
      {"rate too low", [](detection::TDetectConfig &c) { c.F_Smp = 6000, c.F_max = 2900, c.F_mid = 1000; },
       "\"F_Smp\" 6000"},
      {"rate too high", [](detection::TDetectConfig &c) { c.F_Smp = 200000; }, "\"F_Smp\" 200000"},
      {"no KK", [](detection::TDetectConfig &c) { c.KK = 0; }, "\"KK\" 0"},
      {"negative NN", [](detection::TDetectConfig &c) { c.NN = -2; }, "\"NN\" -2"},
      {"window too short", [](detection::TDetectConfig &c) { c.NN = 1, c.KK = 2; }, "\"NN\" 1"},
      {"window too long", [](detection::TDetectConfig &c) { c.NN = 100000, c.KK = 100000; }, "\"NN\" 100000"},
      {"geometry", [](detection::TDetectConfig &c) { c.NFFT = 1000; }, "\"NFFT\" 1000"},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.why);
    detection::TDetectConfig c = Shipped();
    tc.edit(c);
    gbt::TMelCombSettings s;
    const std::string why = gbt::DeriveMelCombSettings(c, s);
    EXPECT_EQ(why.rfind(tc.expect, 0), 0u) << why;
    // The reason is a single line.
    EXPECT_EQ(why.find('\n'), std::string::npos);
    // The constructor must refuse the same settings with std::invalid_argument carrying exactly
    // the derived reason.
    try {
      TMelCombFeatures f(c);
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(std::string(e.what()), why);
    }
  }
}

// ---- Cadence ----------------------------------------------------------------------------------------------

TEST(TMelCombFeatures, CadenceMatchesHistogramClassifierWhateverTheBlocks) {
  const detection::TDetectConfig c = Shipped();
  // Long enough for four rows plus 700 samples, short of a fifth row.
  const std::vector<double> x = Series(57856 + 3 * 5120 + 700, {170.0}, 8, 300.0);
  std::vector<std::vector<float>> first;
  // Blocks range from one sample to the whole series at once.
  for (const std::size_t block : {1u, 400u, 5000u, 100000u}) {
    SCOPED_TRACE(block);
    TMelCombFeatures f(c);
    std::vector<std::int64_t> at;
    const auto rows = Rows(f, x, block, &at);
    // Rows complete at the same consumed-sample counts whatever the block size.
    ASSERT_EQ(at, (std::vector<std::int64_t>{57856, 57856 + 5120, 57856 + 2 * 5120, 57856 + 3 * 5120}));
    if (first.empty()) {
      first = rows;
      continue;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t i = 0; i < rows[r].size(); ++i) {
        // Bit for bit: the same frames at the same samples, whatever the blocks.
        EXPECT_EQ(std::memcmp(&rows[r][i], &first[r][i], sizeof(float)), 0) << "row " << r << " feature " << i;
      }
    }
  }
  // PushSamples hands on the same rows.
  TMelCombFeatures f(c);
  std::size_t n = 0;
  // Each row passed to the callback must equal, in order, the row obtained through Consume and
  // Row.
  f.PushSamples(x.data(), x.size(), [&](const float *row) {
    ASSERT_LT(n, first.size());
    EXPECT_TRUE(std::equal(row, row + first[n].size(), first[n].begin()));
    ++n;
  });
  EXPECT_EQ(n, first.size());
}

TEST(TMelCombFeatures, NamesMatchTheRow) {
  const auto &names = TMelCombFeatures::FeatureNames();
  EXPECT_EQ(names.size(), TMelCombFeatures::FeatureCount());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names.front(), "mel_mean_00");
  // The spreads start at index 40, so the first 40 entries are the band means.
  EXPECT_EQ(names[40], "mel_std_00");
  TMelCombFeatures f(Shipped());
  // Row() already has the full length before any sample is fed.
  EXPECT_EQ(f.Row().size(), names.size());
}

// ---- Mel levels against a direct DFT and naive triangular weights --------------------------------------------

// Direct DFT power of the Hann-windowed frame x[0 .. N), bins 0 .. kMax.
std::vector<double> DirectPower(const double *x, int N, int kMax) {
  // Cosine and sine tables for angle 2 pi i / N; the term for k and m is looked up at (k m) mod N,
  // which keeps the angles exact for large k m.
  std::vector<double> c(N), s(N);
  for (int i = 0; i < N; ++i) {
    c[i] = std::cos(2.0 * std::numbers::pi * i / N);
    s[i] = std::sin(2.0 * std::numbers::pi * i / N);
  }
  std::vector<double> p(kMax + 1);
  for (int k = 0; k <= kMax; ++k) {
    double re = 0.0, im = 0.0;
    for (int m = 0; m < N; ++m) {
      // Periodic Hann window, 0.5 - 0.5 cos(2 pi m / N).
      const double w = 0.5 - 0.5 * c[m];
      const int at = static_cast<int>((static_cast<long>(k) * m) % N);
      re += w * x[m] * c[at];
      im -= w * x[m] * s[at];
    }
    // Unnormalised |X_k|^2; the tight dB tolerance in the test requires the features to use the
    // same scale.
    p[k] = re * re + im * im;
  }
  return p;
}

// 40 triangular bands equally spaced in mel from 100 Hz to hiHz, weights evaluated at each bin's frequency.
std::vector<double> NaiveMel(const std::vector<double> &p, double fs, double hiHz) {
  // The mel scale 2595 log10(1 + f / 700) and its inverse.
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  // 42 band edges equally spaced in mel give 41 steps; band b rises from edge b to its peak at
  // edge b + 1 and falls to edge b + 2.
  const double step = (mel(hiHz) - mel(100.0)) / 41;
  std::vector<double> levels;
  for (int b = 0; b < 40; ++b) {
    const double lo = hz(mel(100.0) + b * step), ctr = hz(mel(100.0) + (b + 1) * step);
    const double hi = hz(mel(100.0) + (b + 2) * step);
    double e = 0.0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      // Bin k's frequency for a 4096-point frame, e.g. bin 100 at 37500 Hz is 915.5 Hz.
      const double f = k * fs / 4096;
      double w = 0.0;
      // Weight 0 at lo, 1 at the centre, back to 0 at hi; bins outside the triangle add nothing.
      if (f > lo && f <= ctr) {
        w = (f - lo) / (ctr - lo);
      } else if (f > ctr && f < hi) {
        w = (hi - f) / (hi - ctr);
      }
      e += w * p[k];
    }
    // kFloor keeps the logarithm finite for a silent band.
    levels.push_back(10.0 * std::log10(e + kFloor));
  }
  return levels;
}

TEST(TMelCombFeatures, MelLevelsMatchDirectComputation) {
  for (const int rate : {37500, 16000}) {
    SCOPED_TRACE(rate);
    detection::TDetectConfig c = Shipped();
    c.F_Smp = rate;
    // Caps F_max at rate / 2 - 100, i.e. 7900 Hz at 16000.
    c.F_max = std::min(c.F_max, rate / 2 - 100);
    TMelCombFeatures f(c);
    const double hiHz = f.Settings().bandHiHz;
    // Exactly four frames: the first completes at 4096 samples, each further one 1024 samples
    // later.
    const std::vector<double> x = Series(4096 + 3 * 1024, {230.0}, 10, 500.0, 5, rate);
    bool ready = false;
    ASSERT_EQ(f.Consume(x.data(), x.size(), ready), x.size());
    ASSERT_EQ(Peer::Frames(f), 4);
    // The last frame is the final 4096 samples; bins up to two past the band top cover every
    // nonzero weight.
    const auto p = DirectPower(x.data() + x.size() - 4096, 4096, static_cast<int>(hiHz * 4096 / rate) + 2);
    const auto ref = NaiveMel(p, rate, hiHz);
    const auto &got = Peer::Mel(f);
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t b = 0; b < ref.size(); ++b) {
      EXPECT_NEAR(got[b], ref[b], 1e-6) << "band " << b; // dB
    }
  }
}

TEST(TMelCombFeatures, MelRowIsWindowMeanAndSpreadOfFrameLevels) {
  const detection::TDetectConfig c = Shipped();
  TMelCombFeatures f(c);
  const auto &s = f.Settings();
  // A level that changes over the window, so that both the means and the spreads differ per band.
  std::vector<double> x = Series(static_cast<std::size_t>(s.firstScoreAt), {300.0}, 6, 200.0, 9);
  // The gain rises linearly from 0.2 to about 1.2 across the window.
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] *= 0.2 + static_cast<double>(i) / static_cast<double>(x.size());
  }
  std::vector<std::vector<double>> frames;
  std::size_t pos = 0;
  bool ready = false;
  // Feeds in steps that end at each frame's completion, 4096 + i x 1024, so each frame's mel
  // levels can be copied before the next frame replaces them.
  while (pos < x.size() && !ready) {
    // Up to the next frame's completion (or the row), then read the frame's levels.
    const std::size_t next = std::min<std::size_t>(4096 + frames.size() * 1024, x.size());
    pos += f.Consume(x.data() + pos, next - pos, ready);
    if (static_cast<std::size_t>(Peer::Frames(f)) > frames.size()) {
      frames.push_back(Peer::Mel(f));
    }
  }
  ASSERT_TRUE(ready);
  // The first row comes after exactly windowFrames frames.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(s.windowFrames));
  std::vector<double> mean(40, 0.0);
  double grand = 0.0;
  for (int b = 0; b < 40; ++b) {
    for (const auto &fr : frames) {
      mean[b] += fr[b] / frames.size();
    }
    // grand is the mean over bands of the band means.
    grand += mean[b] / 40;
  }
  for (int b = 0; b < 40; ++b) {
    double ss = 0.0;
    for (const auto &fr : frames) {
      ss += (fr[b] - mean[b]) * (fr[b] - mean[b]);
    }
    // Row entries 0 .. 39 are the band means less the grand mean, 40 .. 79 the population spreads
    // (divided by the frame count).
    EXPECT_NEAR(f.Row()[b], mean[b] - grand, 1e-4) << b;
    EXPECT_NEAR(f.Row()[40 + b], std::sqrt(ss / frames.size()), 1e-4) << b;
  }
}

// ---- Whitening against a sorted median ---------------------------------------------------------------------

TEST(TMelCombFeatures, WhiteningIsLogLevelOverSortedMedian) {
  for (const int rate : {37500, 8000}) {
    SCOPED_TRACE(rate);
    detection::TDetectConfig c = Shipped();
    c.F_Smp = rate;
    // Caps F_max at rate / 2 - 100, and the next line caps F_mid at rate / 4.
    c.F_max = std::min(c.F_max, rate / 2 - 100);
    c.F_mid = std::min(c.F_mid, rate / 4);
    TMelCombFeatures f(c);
    // One frame of two harmonic series with 15 harmonics each.
    const std::vector<double> x = Series(4096, {97.0, 410.0}, 15, 800.0, 11, rate);
    bool ready = false;
    f.Consume(x.data(), x.size(), ready);
    ASSERT_EQ(Peer::Frames(f), 1);
    const auto &p = Peer::Power(f);
    const auto &w = Peer::White(f);
    const int lo = Peer::WhiteLo(f);
    // The whitened range must start at or below 50 Hz and reach the band top.
    ASSERT_LE(lo * rate / 4096.0, 50.0);
    ASSERT_GE((lo + static_cast<int>(w.size()) - 1) * rate / 4096.0, f.Settings().bandHiHz);
    for (int i = 0; i < static_cast<int>(w.size()); ++i) {
      const int k = lo + i;
      std::vector<double> win;
      // 31 bins centred on k, with indices below 0 mirrored to |j|.
      for (int j = k - 15; j <= k + 15; ++j) {
        win.push_back(p[std::abs(j)]); // the spectrum of real samples is even
      }
      std::sort(win.begin(), win.end());
      // Whitened level: the bin's log power minus the log of the window median win[15], both with
      // kFloor added, e.g. a bin ten times its median gives about 10 dB.
      const double ref = 10.0 * std::log10(p[k] + kFloor) - 10.0 * std::log10(win[15] + kFloor);
      ASSERT_NEAR(w[i], ref, 1e-8) << "bin " << k; // dB
    }
  }
}

// The floor is measured on even frames only: an odd frame whitens its own levels against the previous frame's
// median.
TEST(TMelCombFeatures, OddFramesWhitenAgainstThePreviousFloor) {
  TMelCombFeatures f(Shipped());
  const std::vector<double> x = Series(4096 + 1024, {131.0, 523.0}, 12, 700.0, 21);
  bool ready = false;
  f.Consume(x.data(), 4096, ready);
  ASSERT_EQ(Peer::Frames(f), 1);
  // Copied, because the reference would show the second frame's power after the next Consume.
  const std::vector<double> first = Peer::Power(f);
  f.Consume(x.data() + 4096, 1024, ready);
  ASSERT_EQ(Peer::Frames(f), 2);
  const auto &p = Peer::Power(f);
  const auto &w = Peer::White(f);
  const int lo = Peer::WhiteLo(f);
  for (int i = 0; i < static_cast<int>(w.size()); ++i) {
    const int k = lo + i;
    std::vector<double> win;
    for (int j = k - 15; j <= k + 15; ++j) {
      // The median comes from the first frame's power, the level from the second frame's.
      win.push_back(first[std::abs(j)]);
    }
    std::sort(win.begin(), win.end());
    const double ref = 10.0 * std::log10(p[k] + kFloor) - 10.0 * std::log10(win[15] + kFloor);
    ASSERT_NEAR(w[i], ref, 1e-8) << "bin " << k; // dB
  }
}

// ---- Comb, stability, series, cepstrum ---------------------------------------------------------------------

TEST(TMelCombFeatures, CombFindsTheFundamentalAndItsSteadiness) {
  const detection::TDetectConfig c = Shipped();
  // A tolerance of 1/24 octave on log2 frequencies.
  const double octave = 1.0 / 24;
  {
    TMelCombFeatures f(c);
    // Exactly one row's worth of samples, fed in blocks of 400.
    const auto rows = Rows(f, Series(57856, {170.0}, 12, 600.0), 400);
    ASSERT_EQ(rows.size(), 1u);
    const auto &r = rows[0];
    EXPECT_NEAR(Peer::LastF0Log2(f), std::log2(170.0), octave);
    EXPECT_NEAR(r[Index("comb_win_f0")], std::log2(170.0), octave);
    EXPECT_GT(r[Index("comb_win")], 6.0);
    EXPECT_GT(r[Index("f0_stable")], 0.9);
    EXPECT_LT(r[Index("f0_std_oct")], 0.1);
    EXPECT_GT(r[Index("comb_mean")], 6.0);
  }
  {
    TMelCombFeatures f(c);
    // Noise alone: no steady fundamental and a weak comb.
    const auto rows = Rows(f, Series(57856, {}, 0, 600.0), 400);
    ASSERT_EQ(rows.size(), 1u);
    const auto &r = rows[0];
    EXPECT_LT(r[Index("f0_stable")], 0.5);
    EXPECT_GT(r[Index("f0_std_oct")], 0.4);
    EXPECT_LT(r[Index("comb_win")], 2.0);
  }
}

TEST(TMelCombFeatures, CountsUnrelatedSeriesApart) {
  // 233 Hz is no multiple or submultiple of 170 Hz, but its comb shares lines with 170 Hz's, as do the combs of
  // 3/2 x 170 Hz and other fractions: each counts once all the same.
  const detection::TDetectConfig c = Shipped();
  // series_mean is compared with the number of distinct harmonic series in the sound.
  const std::size_t i = Index("series_mean");
  auto count = [&](const std::vector<double> &f0s, int harmonics) {
    TMelCombFeatures f(c);
    const auto rows = Rows(f, Series(57856, f0s, harmonics, 300.0), 400);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? -1.0 : rows[0][i];
  };
  EXPECT_LT(count({}, 0), 0.3);
  EXPECT_NEAR(count({170.0}, 12), 1.0, 0.3);
  // A lower fundamental with more harmonics still counts as one series.
  EXPECT_NEAR(count({85.0}, 30), 1.0, 0.3);
  EXPECT_NEAR(count({170.0, 233.0}, 12), 2.0, 0.3);
  EXPECT_NEAR(count({170.0, 290.0}, 12), 2.0, 0.3);
}

TEST(TMelCombFeatures, CepstralPeakMatchesCosineSum) {
  const detection::TDetectConfig c = Shipped();
  TMelCombFeatures f(c);
  const auto rows = Rows(f, Series(57856, {170.0}, 30, 300.0), 400);
  ASSERT_EQ(rows.size(), 1u);
  // Real cepstrum of the even log spectrum, term by term, over quefrencies 1 .. 20 ms.
  const std::vector<double> L = Peer::MeanLogSpectrum(f);
  const int N = 4096;
  double best = -1e300;
  int bestQ = 0;
  // Quefrencies from ceil(0.001 x 37500) = 38 to 750 samples, i.e. 1 .. 20 ms.
  for (int q = static_cast<int>(std::ceil(0.001 * kFs)); q <= static_cast<int>(0.020 * kFs); ++q) {
    // For an even spectrum the inverse DFT is a cosine sum: bins 0 and N / 2 occur once, the
    // latter with cos(pi q) = ±1, and every other bin twice.
    double sum = L[0] + ((q % 2 == 0) ? 1.0 : -1.0) * L[N / 2];
    for (int k = 1; k < N / 2; ++k) {
      // Reducing k q mod N keeps the cosine's argument small.
      sum += 2.0 * L[k] * std::cos(2.0 * std::numbers::pi * ((static_cast<long>(k) * q) % N) / N);
    }
    if (sum / N > best) {
      best = sum / N;
      bestQ = q;
    }
  }
  EXPECT_NEAR(rows[0][Index("ceps_peak")], best, 1e-5 * std::max(1.0, std::abs(best)));
  // ceps_f0 is the log2 of the best quefrency's frequency, fs / q.
  EXPECT_FLOAT_EQ(rows[0][Index("ceps_f0")], static_cast<float>(std::log2(kFs / bestQ)));
  EXPECT_NEAR(std::log2(kFs / bestQ), std::log2(170.0), 0.01); // quefrency 220.6 samples
}

// ---- Window shape and movement ------------------------------------------------------------------------------

TEST(TMelCombFeatures, HarmonicShapeMatchesTheSeriesLevels) {
  // Harmonic h at amplitude 3000 / h lies 20 log10 h dB below the first: harmonics 1 .. 3 average 5.19 dB down,
  // 4 .. 12 average 17.56 dB down. The line level is the highest bin near it, so Hann scalloping (<= 1.42 dB)
  // bounds the error.
  const detection::TDetectConfig c = Shipped();
  TMelCombFeatures f(c);
  const auto rows = Rows(f, Series(57856, {170.0}, 30, 30.0), 400);
  ASSERT_EQ(rows.size(), 1u);
  double low = 0.0;
  double high = 0.0;
  // low averages the levels of harmonics 1 .. 3 and high those of 4 .. 12; low - high is about
  // -5.19 + 17.56 = 12.37 dB.
  for (int h = 1; h <= 12; ++h) {
    (h <= 3 ? low : high) += -20.0 * std::log10(h) / (h <= 3 ? 3.0 : 9.0);
  }
  EXPECT_NEAR(rows[0][Index("harm_tilt")], low - high, 1.5);
  // With noise 30 the series stands far above the noise.
  EXPECT_GT(rows[0][Index("hnr_win")], 30.0);

  TMelCombFeatures g(c);
  const auto noise = Rows(g, Series(57856, {}, 0, 600.0), 400);
  ASSERT_EQ(noise.size(), 1u);
  // Noise alone gives a harmonic-to-noise ratio near 0 dB.
  EXPECT_LT(std::abs(noise[0][Index("hnr_win")]), 3.0);
}

TEST(TMelCombFeatures, CountsWindowSeriesAndUnexplainedLines) {
  const detection::TDetectConfig c = Shipped();
  auto row = [&](const std::vector<double> &x) {
    TMelCombFeatures f(c);
    const auto rows = Rows(f, x, 400);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<float>(TMelCombFeatures::FeatureCount(), -1.0F) : rows[0];
  };
  const auto one = row(Series(57856, {170.0}, 12, 300.0));
  // One series of 12 harmonics is counted as exactly one.
  EXPECT_EQ(one[Index("series_win")], 1.0F);
  EXPECT_EQ(one[Index("series2_win")], 0.0F);
  // Harmonics 6 .. 12 of 170 Hz fall within 1 .. 6 kHz, but they belong to the series.
  EXPECT_EQ(one[Index("tonal_count")], 0.0F);
  EXPECT_EQ(one[Index("tonal_max")], 0.0F);

  const auto two = row(Series(57856, {170.0, 233.0}, 12, 300.0));
  EXPECT_EQ(two[Index("series_win")], 2.0F);
  EXPECT_GT(two[Index("series2_win")], 3.0F);

  // A whine at 3.1 kHz beside the series is a line of its own.
  std::vector<double> whine = Series(57856, {170.0}, 12, 300.0);
  for (std::size_t i = 0; i < whine.size(); ++i) {
    // A tone of amplitude 1000 at 3.1 kHz, not a multiple of 170 Hz, rounded like the series.
    whine[i] += std::round(1000.0 * std::sin(2.0 * std::numbers::pi * 3100.0 * static_cast<double>(i) / kFs));
  }
  const auto w = row(whine);
  EXPECT_EQ(w[Index("tonal_count")], 1.0F);
  EXPECT_GT(w[Index("tonal_max")], 10.0F);
  EXPECT_EQ(w[Index("tonal_hi_count")], 0.0F);

  // A motor line at 8.3 kHz: counted in the high band only.
  std::vector<double> motor = Series(57856, {170.0}, 12, 300.0);
  for (std::size_t i = 0; i < motor.size(); ++i) {
    // 8.3 kHz lies above the 1 .. 6 kHz range that tonal_count covers.
    motor[i] += std::round(1000.0 * std::sin(2.0 * std::numbers::pi * 8300.0 * static_cast<double>(i) / kFs));
  }
  const auto hi = row(motor);
  EXPECT_EQ(hi[Index("tonal_count")], 0.0F);
  EXPECT_EQ(hi[Index("tonal_hi_count")], 1.0F);
  EXPECT_GT(hi[Index("tonal_hi_max")], 10.0F);
}

// The flattened mel profile is the residual of the least-squares line of the mel levels on the octave of the band
// centres (computed here independently of the row's own slope), so it is the same for a louder sound.
TEST(TMelCombFeatures, FlatMelProfileIsTheResidualOfTheTiltLine) {
  const detection::TDetectConfig c = Shipped();
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  // The same band centres as in the slope test: edge m + 1 of 42 edges equally spaced in mel from
  // 100 Hz to 12 kHz.
  const double step = (mel(12000.0) - mel(100.0)) / 41;
  std::vector<float> quiet;
  for (const double gain : {1.0, 8.0}) {
    SCOPED_TRACE(gain);
    std::vector<double> x = Series(57856, {140.0}, 20, 300.0);
    for (double &v : x) {
      // Scaling every sample by 8 adds 20 log10 8 = 18.06 dB to each band's power, apart from the
      // kFloor offset.
      v *= gain;
    }
    TMelCombFeatures f(c);
    const auto rows = Rows(f, x, 400);
    ASSERT_EQ(rows.size(), 1u);
    // The row's mel_mean_ values are the band means less their mean: fit y = a + b x on them.
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    std::vector<double> xs(40), ys(40);
    for (int m = 0; m < 40; ++m) {
      xs[m] = std::log2(hz(mel(100.0) + (m + 1) * step));
      ys[m] = rows[0][static_cast<std::size_t>(m)];
      sx += xs[m];
      sy += ys[m];
      sxx += xs[m] * xs[m];
      sxy += xs[m] * ys[m];
    }
    // Ordinary least squares with n = 40: b = (n Σxy - Σx Σy) / (n Σxx - (Σx)^2), a = (Σy - b Σx)
    // / n.
    const double b = (40 * sxy - sx * sy) / (40 * sxx - sx * sx);
    const double a = (sy - b * sx) / 40;
    char name[32];
    for (int m = 0; m < 40; ++m) {
      // Builds the names mel_flat_00 .. mel_flat_39.
      std::snprintf(name, sizeof name, "mel_flat_%02d", m);
      EXPECT_NEAR(rows[0][Index(name)], ys[m] - a - b * xs[m], 2e-3) << name;
    }
    if (gain == 1.0) {
      quiet = rows[0];
    } else {
      for (int m = 0; m < 40; ++m) {
        std::snprintf(name, sizeof name, "mel_flat_%02d", m);
        // Louder by 18 dB, the flattened profile must stay within 0.05 dB of the quiet one.
        EXPECT_NEAR(rows[0][Index(name)], quiet[Index(name)], 0.05) << name;
      }
    }
  }
}

TEST(TMelCombFeatures, SlopeIsLeastSquaresOfMelLevelsOnOctaves) {
  const detection::TDetectConfig c = Shipped();
  // The same check at two noise levels.
  for (const double noise : {300.0, 3000.0}) {
    SCOPED_TRACE(noise);
    TMelCombFeatures f(c);
    const auto rows = Rows(f, Series(57856, {120.0}, 20, noise), 400);
    ASSERT_EQ(rows.size(), 1u);
    // Band centres: 42 edges equally spaced in mel over 100 Hz .. 12 kHz, centre m + 1.
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double step = (mel(12000.0) - mel(100.0)) / 41;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (int m = 0; m < 40; ++m) {
      const double x = std::log2(hz(mel(100.0) + (m + 1) * step));
      const double y = rows[0][static_cast<std::size_t>(m)];
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double slope = (40 * sxy - sx * sy) / (40 * sxx - sx * sx);
    // A tolerance of 1e-3 relative to the slope, or absolute when the slope is below 1.
    EXPECT_NEAR(rows[0][Index("slope")], slope, 1e-3 * std::max(1.0, std::abs(slope)));
  }
}

TEST(TMelCombFeatures, ReadsEnvelopeModulationAndSteadiness) {
  const detection::TDetectConfig c = Shipped();
  auto row = [&](double depth) {
    // Noise below 2 kHz, its amplitude swinging at 5 Hz with the given depth, plus a steady 170 Hz series.
    std::mt19937 gen(11);
    // lp is a one-pole low-pass of Gaussian noise: each sample moves 30% of the way toward the new
    // draw.
    std::normal_distribution<double> nd(0.0, 2000.0);
    // A noiseless series; all the noise comes from the shaped part.
    const std::vector<double> series = Series(57856, {170.0}, 6, 0.0);
    std::vector<double> x(57856);
    double lp = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      lp += 0.3 * (nd(gen) - lp);
      // The envelope is 1 + depth sin(2 pi 5 t), so with depth 0.9 the noise amplitude swings
      // between 0.1 and 1.9 times its mean.
      const double env = 1.0 + depth * std::sin(2.0 * std::numbers::pi * 5.0 * static_cast<double>(i) / kFs);
      x[i] = std::round(series[i] + 4.0 * env * lp);
    }
    TMelCombFeatures f(c);
    const auto rows = Rows(f, x, 400);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<float>(TMelCombFeatures::FeatureCount(), -1.0F) : rows[0];
  };
  const auto swinging = row(0.9);
  const auto steady = row(0.0);
  // The window's modulation bins lie 36.6 / 53 = 0.69 Hz apart.
  EXPECT_GT(swinging[Index("am_peak")], 0.5F);
  EXPECT_NEAR(swinging[Index("am_peak_hz")], 5.0, 0.7);
  // Without the swing, no modulation peak stands out.
  EXPECT_LT(steady[Index("am_peak")], 0.4F);
  EXPECT_GT(swinging[Index("level_rough")], 2.0F * steady[Index("level_rough")]);
  EXPECT_GT(swinging[Index("rough_b0")], 2.0F * steady[Index("rough_b0")]);
  EXPECT_GT(swinging[Index("flux")], steady[Index("flux")]);
  // The 170 Hz series is steady, so its fundamental barely jitters.
  EXPECT_LT(steady[Index("f0_jitter")], 0.02F);
}

// ---- Edge inputs -------------------------------------------------------------------------------------------

TEST(TMelCombFeatures, RowsStayFiniteForAnyInput) {
  // One row plus one row interval: exactly two rows.
  const std::size_t n = 57856 + 5120;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct TCase {
    const char *name;
    double (*sample)(std::size_t);
  };
  const TCase cases[] = {
      {"silence", [](std::size_t) { return 0.0; }},
      {"NaN", [](std::size_t) { return std::numeric_limits<double>::quiet_NaN(); }},
      {"inf", [](std::size_t i) { return (i % 2 ? 1.0 : -1.0) * std::numeric_limits<double>::infinity(); }},
      {"clipping", [](std::size_t i) { return (i / 37) % 2 ? 32767.0 : -32768.0; }},
      {"DC", [](std::size_t) { return 20000.0; }},
      {"tone", [](std::size_t i) { return 10000.0 * std::sin(0.1 * static_cast<double>(i)); }},
      {"huge", [](std::size_t i) { return (i % 3 ? 1e300 : -1e300); }},
      {"denormal", [](std::size_t i) { return i % 2 ? 4e-320 : 0.0; }},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = tc.sample(i);
    }
    TMelCombFeatures f(Shipped());
    const auto rows = Rows(f, x, 400);
    // Every input, even NaN, infinite or huge values, still yields both rows.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto &r : rows) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Each of the row's features must be finite.
        EXPECT_TRUE(std::isfinite(r[i])) << TMelCombFeatures::FeatureNames()[i];
      }
    }
  }
  // Non-finite samples count as 0: the same rows as digital silence there.
  std::vector<double> a = Series(n, {200.0}, 5, 100.0);
  std::vector<double> b = a;
  for (std::size_t i = 1000; i < 30000; i += 7) {
    a[i] = 0.0;
    // At the same positions, a gets zeros and b gets NaN or -infinity.
    b[i] = (i % 2) ? nan : -inf;
  }
  TMelCombFeatures fa(Shipped());
  TMelCombFeatures fb(Shipped());
  // The rows are compared element by element with ==, so they must be equal exactly.
  EXPECT_EQ(Rows(fa, a, 400), Rows(fb, b, 400));
}

} // namespace
